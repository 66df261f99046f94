#!/usr/bin/env bash
# The transport under ThreadSanitizer: only the network test program is built in this tree, so
# the run stays short. Called by scripts/test.sh after the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export CCACHE_BASEDIR="$(cd .. && pwd)"
export CTEST_OUTPUT_ON_FAILURE=1

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKARN_CORE_ONLY=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build build-tsan -j "$jobs" --target net_test
# setarch -R: this compiler's ThreadSanitizer cannot map its shadow memory under the address
# randomisation of newer kernels.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt" \
  setarch "$(uname -m)" -R ctest --test-dir build-tsan -R '^NetTest\.|^NetLoopback\.' -j "$jobs" --timeout 600
