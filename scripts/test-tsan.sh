#!/usr/bin/env bash
# ThreadSanitizer over the code that shares state between threads: the transport, and the command
# layer's own (the worker pool, the per-game memories, the work lock, the close policy's waiter,
# the update threads, the pipelined install, the parallel unpacking, the install screen's
# read-ahead and the fingerprint pass's helpers). Only those test programs are built in this tree,
# so the run stays short.
# Called by scripts/test.sh after the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export CCACHE_BASEDIR="$(cd .. && pwd)"
export CTEST_OUTPUT_ON_FAILURE=1

targets=(net_test command_frame_test memory_test account_commands_test shell_update_threads_test
  addons_install_test archive_test addons_status_test curseforge_fingerprint_test)
# The tsan preset's tree and flags, with the command layer too (its tests above need it).
cmake --preset tsan -DVESKARN_CORE_ONLY=OFF -DVESKARN_BENCHMARKS=OFF
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
# setarch -R: this compiler's ThreadSanitizer cannot map its shadow memory under the address
# randomisation of newer kernels.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt" \
  setarch "$(uname -m)" -R ctest --test-dir build-tsan \
  -R '^NetTest\.|^NetLoopback\.|^Invoke\.|^WorkerPool\.|^ReplyWriter\.|^Selected\.|^GameFolder\.|^Memories\.|^WorkLock\.|^AddonsMemoryStart\.|^ClosePolicy\.|^Threads\.|^Groups\.|^ArchiveExtract\.|^Compare\.|^FolderFingerprint\.' \
  -j "$jobs" --timeout 600
