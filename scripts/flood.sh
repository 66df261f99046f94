#!/usr/bin/env bash
# The flood of page calls, again and again: scripts/soak.sh --flood-only (the real window, 2,000
# heavy messages just under 1 MiB in flight at once with light calls amid and after them, then
# the bound's edge) run N times in a row (default 20). Each run's figures go to a line of
# <tree>/flood/runs.txt: whether the program was still alive at the end, the slowest light call
# in the program and as the page saw it amid the flood and after it, the heavy messages admitted
# and turned away, and the resident memory after start-up and at its highest. Exits non-zero unless every run passed.
#
#   scripts/flood.sh [--runs N] [--asan]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=20
extra=()
while (($#)); do
  case "$1" in
    --runs) runs="${2:?--runs needs a number}"; shift ;;
    --asan) extra+=(--asan) ;;
    *) echo "usage: scripts/flood.sh [--runs N] [--asan]" >&2; exit 2 ;;
  esac
  shift
done
tree=build-local
((${#extra[@]})) && tree=build-local-asan
out="$tree/flood"
rm -rf "$out"
mkdir -p "$out"
passed=0
alive=0
for run in $(seq "$runs"); do
  status=passed
  bash scripts/soak.sh --flood-only "${extra[@]}" >"$out/run-$run.log" 2>&1 || status=failed
  cp "$tree/soak/program.log" "$out/program-$run.log" 2>/dev/null || true
  log="$out/run-$run.log"
  # Only an ended program says so; any other failure leaves it running until the soak ends it.
  if grep -q "soak: the program ended" "$log"; then state=ended; else state=alive; alive=$((alive + 1)); fi
  [[ $status == passed ]] && passed=$((passed + 1))
  amid=$(grep -o 'flood light amid .* slowest [0-9]* ms' "$log" | grep -o '[0-9]* ms$' || echo "? ms")
  after=$(grep -o 'flood light after .* slowest [0-9]* ms' "$log" | grep -o '[0-9]* ms$' || echo "? ms")
  program=$(grep -o 'slowest in the program [0-9]* ms' "$log" | grep -o '[0-9]* ms$' || echo "? ms")
  heavy=$(grep -o '[0-9]* admitted, [0-9]* turned away at once' "$log" || echo "?")
  start=$(grep -o 'after sign-in: rss [0-9]* KiB' "$log" | grep -o '[0-9]* KiB' || echo "?")
  high=$(grep -o 'highest: *rss [0-9]* KiB' "$log" | grep -o '[0-9]* KiB' || echo "?")
  line="run $run: $status, $state; slowest light in the program $program, as the page saw it amid $amid, after $after; heavy $heavy; rss $start, highest $high"
  echo "$line" | tee -a "$out/runs.txt"
  [[ $status == passed ]] || grep '^soak: ' "$log" | tail -1 | sed 's/^/  /' | tee -a "$out/runs.txt"
done
echo "flood: $passed of $runs passed, $alive of $runs alive" | tee -a "$out/runs.txt"
((passed == runs))
