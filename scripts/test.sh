#!/usr/bin/env bash
# Set-up, build and every test: the page, the normal build with every C++ test, the page's tests
# in headless Chromium, the soak of the real window, then the core tests again under the address
# and undefined-behaviour sanitizers and the transport and the command layer under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# One compiler cache for every build tree of this checkout (and its worktrees).
export CCACHE_BASEDIR="$(cd .. && pwd)"
# The local tree differs from the main one only in the few files that read the environment: with
# the build folder left out of the cache's key, its other objects come from the main tree's.
export CCACHE_NOHASHDIR=true
export CTEST_OUTPUT_ON_FAILURE=1

# The build makes the page too (its CMake step), before the program that embeds it.
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --test-dir build -j "$jobs" --timeout 600

# The local build (build-local/: veskarn-ui and veskarn-catalog only) first, as the README's run
# command makes it: the page tests that drive the real window through a whole first hour look for
# it when they start, and would otherwise be skipped on a fresh clone. The run command's own test
# then brings it up under Xvfb from the top.
(source scripts/demo-build.sh && VESKARN_JOBS="$jobs" demo_build veskarn-ui)
VESKARN_RUN_SMOKE=1 bash scripts/test-page.sh test

# The real window signed in through the demo catalog for 3 minutes with the page polling and rows
# ticked, then a burst of calls: still up and answering, with memory, threads and descriptors
# within their bounds (build-local/; scripts/soak.sh says the bounds).
bash scripts/soak.sh --minutes 3

cmake --preset asan
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L core -j "$jobs" --timeout 900

bash scripts/test-tsan.sh
