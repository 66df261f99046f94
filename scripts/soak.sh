#!/usr/bin/env bash
# The soak run: the real window (the real page, a `local` build with the test seams) under Xvfb,
# signed in through veskarn-catalog as a user would, the page polling as it does, add-on rows
# ticked and unticked, then a burst of concurrent large and small calls from the page, then the
# flood: 2,000 heavy calls in flight at once (messages just under 1 MiB, the largest legal profile
# import and imports past any legal one), with light calls sent amid them and after them. The
# program must still run and answer at the end, every light call must be answered within the times
# below, and at the end its resident memory, threads and open descriptors must be within the bounds
# below of their values after sign-in.
#
#   scripts/soak.sh [--minutes N] [--installs M] [--idle] [--asan] [--flood-only]
#
#   --minutes N   how long the page polls and ticks before the burst (default 3)
#   --installs M  an install of everything, then an uninstall of one add-on, in turn every M minutes
#   --idle        no ticking: only the page's own polling until the burst
#   --asan        the program built with the address and undefined-behaviour sanitizers
#                 (build-local-asan/); any report of theirs fails the run
#   --flood-only  no sign-in, no polling and no burst: the flood alone (scripts/flood.sh runs it
#                 again and again)
#
# The long run: scripts/soak.sh --minutes 30 --installs 5. The sanitizer run:
# scripts/soak.sh --asan --idle --minutes 5.
#
# The figures go to standard output and to <tree>/soak/figures.txt; the screen at the end to
# <tree>/soak/end.png. scripts/test.sh runs the 3-minute soak; the longer ones are run by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=3
installs=0
idle=0
asan=0
flood_only=0
while (($#)); do
  case "$1" in
    --minutes) minutes="${2:?--minutes needs a number}"; shift ;;
    --installs) installs="${2:?--installs needs a number}"; shift ;;
    --idle) idle=1 ;;
    --asan) asan=1 ;;
    --flood-only) flood_only=1 ;;
    *) echo "usage: scripts/soak.sh [--minutes N] [--installs M] [--idle] [--asan] [--flood-only]" >&2; exit 2 ;;
  esac
  shift
done

# Bounds of growth from the figures after sign-in to those at the end. The worker pool's idle
# threads end after 30 s and are waited for; a few threads of the web engine and the bridge's
# admission thread may start later than the sign-in. A thread or a descriptor lost per call, or
# the burst's messages kept, would pass these by far (1,100 calls, 100 of them near 1 MiB).
rss_bound_kib=$((160 * 1024))
threads_bound=16
fds_bound=16
# The flood's bounds, far above what an idle machine needs (hang detectors, not timings): the
# slowest light call as the page sees it after the flood, and the slowest light call in the
# program, from its message to its answer, amid the heavy ones and after them. In the program a
# light call waits for no heavy message's admission, only for the GTK thread; the engine hands the
# program the page's messages one by one on that thread, in the order they were posted, so amid the
# heavy ones a light call is answered only as fast as the GTK thread gets through those before it,
# which is how the machine shares its cores between the page's process, posting 2 GiB as fast as
# it can, and this one (on two busy cores, up to 17 s). A GTK thread that stops serving passes the
# bound by far. As the page sees it, a light call amid the flood waits mostly for the page's own
# thread and the engine's channel: that figure is only told. That the program itself admits light
# calls before heavy ones, and holds at most 64 MiB of heavy messages and 8 MiB of light ones, its
# own tests show.
# The resident memory at the flood's peak is only told too: the engine keeps in this process every
# message the page has posted and the GTK thread has not yet taken, where no bound of the program's
# reaches, and how many that is depends on the same sharing of the cores (+0.2 GiB over the figure
# after sign-in on idle cores; on two busy ones +0.8 to +2.0 GiB, the whole flood and more). That
# the program keeps none of the messages it took, the figures at the end show.
light_ms_bound=5000
light_in_program_ms_bound=60000
heavy_calls=2000

source scripts/demo-build.sh
demo_build veskarn-catalog
site_port="$demo_site_port"
catalog_port="$demo_catalog_port"
if ((asan)); then
  # Ports of its own, so that it can run beside a soak of the ordinary build.
  tree=build-local-asan
  site_port=$((demo_site_port + 10))
  catalog_port=$((demo_catalog_port + 10))
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKARN_ENVIRONMENT=local -DVESKARN_SANITIZE=ON \
    -DVESKARN_BENCHMARKS=OFF -DVESKARN_LOCAL_SITE_PORT="$site_port" -DVESKARN_LOCAL_CATALOG_PORT="$catalog_port" \
    -DVESKARN_TRUSTED_KEYS_FILE="$PWD/$demo_keys/trusted-keys.json" >/dev/null
else
  tree="$demo_tree"
fi
cmake --build "$tree" -j "${VESKARN_JOBS:-4}" --target veskarn-ui-soak
program="$tree/app/shell/veskarn-ui-soak"
out="$tree/soak"
rm -rf "$out"
mkdir -p "$out"
home="$(mktemp -d /tmp/veskarn-soak.XXXXXX)"
pids=()
finish() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap finish EXIT
trap 'exit 130' INT TERM

# A home of its own: data, runtime folder, and a default browser that follows the authorization
# page's redirects back to the program, as a browser would.
mkdir -p "$home/run" "$home/data/applications" "$home/config" "$home/bin"
chmod 700 "$home/run"
cat >"$home/bin/browser" <<'EOF'
#!/bin/sh
exec curl -s -L -o /dev/null --max-time 60 "$1"
EOF
chmod 755 "$home/bin/browser"
printf '[Desktop Entry]\nType=Application\nName=Soak browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$home/bin/browser" >"$home/data/applications/soak-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=soak-browser.desktop\nx-scheme-handler/https=soak-browser.desktop\n' \
  >"$home/config/mimeapps.list"
# A game folder with a Retail and a Forever install, each played by one account.
games="$home/games/World of Warcraft"
for pair in _retail_:wow _classic_era_:wowf; do
  folder="$games/${pair%%:*}"
  mkdir -p "$folder/Interface/AddOns" "$folder/WTF/Account/SOAK/SavedVariables"
  printf 'Product Flavor!STRING:0\n%s\n' "${pair##*:}" >"$folder/.flavor.info"
  printf 'SET gxWindow "1"\n' >"$folder/WTF/Config.wtf"
done

# The catalog, approving every sign-in as ana.
"$demo_catalog" serve --data "$demo_data" --keys "$demo_keys" --site-port "$site_port" \
  --catalog-port "$catalog_port" --approve ana >"$out/catalog.log" 2>&1 &
catalog=$!
pids+=($catalog)
# Start-up waits follow the program (its line, or its end), bounded for two busy cores.
started_within=300
end=$((SECONDS + started_within))
until grep -q '^catalog ' "$out/catalog.log" 2>/dev/null; do
  if ! kill -0 "$catalog" 2>/dev/null || ((SECONDS >= end)); then
    echo "veskarn-catalog did not start (waited $((SECONDS + started_within - end)) s):" >&2
    cat "$out/catalog.log" >&2
    exit 1
  fi
  sleep 0.1
done

exec 3>"$out/display"
# -noreset: the server would reset whenever its last client leaves, dropping one still connecting.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 2>/dev/null &
xvfb=$!
pids+=($xvfb)
exec 3>&-
end=$((SECONDS + started_within))
until [[ -s "$out/display" ]]; do
  if ! kill -0 "$xvfb" 2>/dev/null || ((SECONDS >= end)); then
    echo "Xvfb did not start (waited $((SECONDS + started_within - end)) s)" >&2
    exit 1
  fi
  sleep 0.1
done
display=":$(head -1 "$out/display")"

# The flood's heavy call of 786,200 characters makes a message just under 1 MiB; one light call
# after every 20 heavy ones, and as many again one after the other once they are done.
flood="{\"heavy\":$heavy_calls,\"heavyChars\":786200,\"light\":100,\"lightEveryMs\":20}"
config="{\"minutes\":$minutes,\"tick\":$( ((idle)) && echo false || echo true),\"installEvery\":$installs,\"large\":100,\"largeBytes\":716800,\"tooLargeBytes\":6400000,\"small\":1000,\"settleMs\":15000,\"floodOnly\":$( ((flood_only)) && echo true || echo false),\"flood\":$flood}"
sed "s/__SOAK_CONFIG__/$config/" scripts/soak-page.js >"$home/soak-page.js"
log="$out/program.log"
env DISPLAY="$display" GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 \
  HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  VESKARN_GAME_ROOTS="$games" VESKARN_UI_TRACE_IPC=1 VESKARN_UI_TEST_PAGE_SCRIPT="$home/soak-page.js" \
  ASAN_OPTIONS="detect_leaks=0:log_path=$out/asan" UBSAN_OPTIONS="print_stacktrace=1:log_path=$out/asan" \
  "$program" >"$log" 2>&1 &
app=$!
pids+=($app)

# Resident memory (KiB), threads and open descriptors of the program.
figures() {
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$app/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$app/status")
  fds=$(ls "/proc/$app/fd" | wc -l)
  echo "$rss $threads $fds"
}
# The highest resident memory (KiB) the program has had.
peak() { awk '/^VmHWM:/ {print $2}' "/proc/$app/status"; }
fail() {
  echo "soak: $*" >&2
  tail -40 "$log" >&2
  if compgen -G "$out/asan*" >/dev/null; then cat "$out"/asan* >&2; fi
  exit 1
}
# Waits for a page line in the trace while the program runs.
await_line() {  # <text> <seconds>
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    grep -q "page: $1" "$log" && return 0
    grep -q "page: failed" "$log" && fail "$(grep 'page: failed' "$log")"
    kill -0 "$app" 2>/dev/null || fail "the program ended (status: $(wait "$app"; echo $?))"
    sleep 1
  done
  fail "no \"$1\" in $2 s"
}

((flood_only)) || await_line "signed in" 600
await_line "baseline" 600
read -r rss0 threads0 fds0 < <(figures)
echo "after sign-in: rss ${rss0} KiB, threads ${threads0}, descriptors ${fds0}" | tee "$out/figures.txt"
await_line "done" $(( (flood_only ? 0 : minutes * 60 + 900) + 300 ))
peak1=$(peak)
kill -0 "$app" 2>/dev/null || fail "the program ended after the burst"
# The worker pool's threads end after 30 s of idleness (on a busy machine, some time after).
for _ in $(seq 300); do
  read -r rss1 threads1 fds1 < <(figures)
  ((threads1 <= threads0 + threads_bound)) && break
  sleep 1
done
# The engine's allocator gives the flood's freed pages back to the system over some seconds, not
# at once; what the program kept never goes. The figure is the first within the bound, or the
# last of two minutes.
settle_end=$((SECONDS + 120))
while :; do
  read -r rss1 threads1 fds1 < <(figures)
  ((rss1 <= rss0 + rss_bound_kib || SECONDS >= settle_end)) && break
  sleep 2
done
echo "at the end:    rss ${rss1} KiB, threads ${threads1}, descriptors ${fds1} ($((SECONDS + 120 - settle_end)) s to settle)" |
  tee -a "$out/figures.txt"
echo "highest:       rss ${peak1} KiB" | tee -a "$out/figures.txt"
grep 'page: ' "$log" | sed 's/^.*page: /  page: /' | tee -a "$out/figures.txt"
DISPLAY="$display" import -window root "$out/end.png" || true
echo "screen at the end: $out/end.png"

kill -0 "$app" 2>/dev/null || fail "the program ended"
grep -q 'page: answers after the burst: Veskarn UI' "$log" || fail "no answer after the burst"
if ((!flood_only)); then
  grep "page: burst small " "$log" | grep -qv "rejected\|failed" || fail "small calls of the burst were not answered"
fi
# Every heavy message of the flood admitted and refused by its command, or turned away at once
# (the one more turned away is the import far past the bound).
flood_trace=$(sed -n '/page: flood start/,$p' "$log")
admitted=$(grep -c "ipc section_remember refused invalid_request" <<<"$flood_trace" || true)
turned_away=$(($(grep -c "ipc ? rejected: IPC message too large" <<<"$flood_trace" || true) - 1))
echo "flood:         ${heavy_calls} heavy messages: ${admitted} admitted, ${turned_away} turned away at once" |
  tee -a "$out/figures.txt"
((admitted + turned_away == heavy_calls)) || fail "heavy messages of the flood unaccounted for"
# Every light call of the flood answered by its command, none turned away or lost, within the
# bounds (as the page sees it, after the flood only).
in_program=$(grep -oE "ipc (app_info|session_state|app_update_state|window_asks) ok \([0-9]+ ms\)" <<<"$flood_trace" |
  grep -oE "[0-9]+ ms" | sort -n | tail -1)
echo "light calls:   slowest in the program ${in_program:-?}" | tee -a "$out/figures.txt"
[[ -n "$in_program" ]] || fail "no light call of the flood answered in the program's trace"
((${in_program% ms} <= light_in_program_ms_bound)) ||
  fail "a light call waited ${in_program} in the program (bound ${light_in_program_ms_bound} ms)"
for when in amid after; do
  line=$(grep "page: flood light $when " "$log") || fail "no light calls $when the flood"
  [[ "$line" =~ ok=100\ slowest\ ([0-9]+)\ ms ]] || fail "light calls $when the flood: ${line#*page: }"
  [[ $when == amid ]] || ((BASH_REMATCH[1] <= light_ms_bound)) ||
    fail "a light call $when the flood took ${BASH_REMATCH[1]} ms (bound ${light_ms_bound} ms)"
done
# At the bound the command layer answers, never the bridge; far past it the bridge turns it away.
grep -q "page: bound legal \(ok\|refused\)$" "$log" || fail "the largest legal import did not reach its command"
grep -q "page: bound legal+1 refused$" "$log" || fail "one character past the largest legal import was not refused by its command"
grep -q "page: bound past rejected: IPC message too large$" "$log" || fail "an import far too large was not turned away"
if ((asan)) && compgen -G "$out/asan*" >/dev/null; then
  cat "$out"/asan* >&2
  fail "the sanitizers reported"
fi
# The address sanitizer keeps freed memory in quarantine: its resident memory says nothing here.
((asan || rss1 <= rss0 + rss_bound_kib)) || fail "resident memory grew from ${rss0} to ${rss1} KiB (bound +${rss_bound_kib})"
((threads1 <= threads0 + threads_bound)) || fail "threads grew from ${threads0} to ${threads1} (bound +${threads_bound})"
((fds1 <= fds0 + fds_bound)) || fail "descriptors grew from ${fds0} to ${fds1} (bound +${fds_bound})"
if ((flood_only)); then
  echo "soak: the program stayed up and answered (the flood)"
else
  echo "soak: the program stayed up and answered ($minutes minutes, then the burst and the flood)"
fi
