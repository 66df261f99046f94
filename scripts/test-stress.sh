#!/usr/bin/env bash
# Runs the C++ suite of build/ several times on a machine made busy on purpose, to find the tests
# that pass only when the machine is quick: ctest at twice the cores this process may use, with a
# busy loop per core beside it. Each run prints the tests that failed and how; the end sums up.
# Pin it to reproduce a small machine: taskset -c 0,1 scripts/test-stress.sh --runs 5
# Not part of the test command; build first (cmake --build --preset default).
set -uo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/test-stress.sh [--runs N] [-- ctest arguments…]"; }

runs=5
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:-}"; shift 2 || { usage >&2; exit 2; } ;;
    --runs=*) runs="${1#*=}"; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; extra=("$@"); break ;;
    *) usage >&2; exit 2 ;;
  esac
done
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then usage >&2; exit 2; fi
if [ ! -f build/CTestTestfile.cmake ]; then
  echo "no build/ tree: run cmake --preset default && cmake --build --preset default first" >&2
  exit 2
fi

cores=$(nproc)  # the cores this process may use: nproc follows taskset
jobs=$((cores * 2))
out="build/stress/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"

# The load: one busy loop per core, inheriting this process's cores. They end with the script,
# however it ends.
loops=()
suite=""
stop_load() {
  # A run cut short takes its ctest along (ctest ends the tests it started).
  [ -n "$suite" ] && kill "$suite" 2>/dev/null && wait "$suite" 2>/dev/null
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done
  loops=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$cores"); do
  ( while :; do :; done ) &
  loops+=($!)
done

# The output of one test in ctest's log of a run (ctest -j keeps each test's output whole there).
test_output() {
  awk -v name="$2" '
    $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); inside = ($0 == name); next }
    inside && /^<end of output>$/ { inside = 0; next }
    inside' "$1"
}

# How a test failed: GoogleTest's failure lines with what follows each (the values compared, the
# message), else the last lines of its output (a crash, a sanitizer's report, a hang).
how_it_failed() {
  local text="$1" failures
  failures=$(printf '%s\n' "$text" | awk '
    / Failure$/ || /^unknown file: Failure/ || /C\+\+ exception/ { n = 12 }
    /^\[  FAILED  \]|^\[       OK \]/ { n = 0 }
    n > 0 { print; n-- }' | head -n 40)
  if [ -n "$failures" ]; then printf '%s\n' "$failures"; else printf '%s\n' "$text" | tail -n 15; fi
}

declare -A tally=()
total_failed=0
runs_failed=0
echo "stress: $runs run(s) of the C++ suite, ctest -j $jobs on $cores core(s), $cores busy loop(s) beside it; logs in $out"
for run in $(seq "$runs"); do
  started=$(date +%s)
  # In the background, so that a signal to this script is taken at once, not after the run.
  ctest --test-dir build -j "$jobs" --timeout 1500 "${extra[@]}" >"$out/run-$run.txt" 2>&1 &
  suite=$!
  wait "$suite"
  status=$?
  suite=""
  cp build/Testing/Temporary/LastTest.log "$out/run-$run.log" 2>/dev/null
  seconds=$(($(date +%s) - started))
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$out/run-$run.txt" | tail -n 1)
  # "  12 - Suite.Name (Failed)" under "The following tests FAILED:"
  mapfile -t failed < <(sed -n '/^The following tests FAILED:/,$p' "$out/run-$run.txt" |
    sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \(([^)]+)\)( .*)?$/\1\t\2/p')
  echo
  echo "== run $run of $runs: ${summary:-ctest ended with status $status} (${seconds} s)"
  if [ "${#failed[@]}" -eq 0 ] && [ "$status" -ne 0 ]; then
    tail -n 20 "$out/run-$run.txt"
    failed=("(ctest itself)	status $status")
  fi
  [ "${#failed[@]}" -gt 0 ] && runs_failed=$((runs_failed + 1))
  for entry in "${failed[@]}"; do
    name="${entry%%	*}"
    total_failed=$((total_failed + 1))
    tally["$name"]=$((${tally["$name"]:-0} + 1))
    echo "-- FAILED: $name (${entry#*	})"
    how_it_failed "$(test_output "$out/run-$run.log" "$name")" | sed 's/^/   /'
  done
done

echo
echo "== summary: $runs run(s) on $cores core(s) at ctest -j $jobs beside $cores busy loop(s)"
echo "   runs with a failure: $runs_failed of $runs; failed tests: $total_failed"
for name in "${!tally[@]}"; do echo "   ${tally[$name]}x $name"; done | sort -rn
echo "   logs: $out"
[ "$total_failed" -eq 0 ]
