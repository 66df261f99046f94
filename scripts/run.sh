#!/usr/bin/env bash
# The README's run command: sets everything up (Debian packages, a `local` build in build-local/
# that trusts the demo signing keys, its page built by its CMake step), serves the demo catalog in
# the background, makes a demo game folder under the application's data folder, and starts Veskarn UI on it. The catalog
# stops when the application ends or on Ctrl-C. Run again while the program runs, it brings the
# open window forward instead.
#
#   scripts/run.sh [--approve <login>] [--smoke [--screenshot <file.png>]]
#
#   --approve <login>   the demo site signs every sign-in in as this account at once (ana or mira)
#   --smoke             stops once the page has drawn its first screen (for tests under Xvfb);
#                       --screenshot writes the screen to a PNG at that moment
#
# Ports: VESKARN_SITE_PORT (default 8080) and VESKARN_CATALOG_PORT (default 8081).
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
screenshot=""
approve=()
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    --screenshot) screenshot="${2:?--screenshot needs a file}"; shift ;;
    --approve) approve=(--approve "${2:?--approve needs a login}"); shift ;;
    *) echo "usage: scripts/run.sh [--approve <login>] [--smoke [--screenshot <file.png>]]" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }

source scripts/demo-build.sh
program="$demo_tree/app/shell/veskarn-ui"

# The application's data folder, as the program finds it.
identifier="$(sed -n 's/^ *"identifier": *"\([^"]*\)".*/\1/p' app/shell/config/veskarn-ui.json)"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
[[ "$data_home" == /* ]] || data_home="$HOME/.local/share"
data="$data_home/$identifier"

# Veskarn UI already runs (its one-instance lock is held, by an earlier run or otherwise): nothing
# is rebuilt under it and no second catalog is started; the program started here hands over to
# the running one, which comes forward, and ends.
lock="$data/$identifier.lock"
if [[ -x "$program" && -f "$lock" && ! -L "$lock" ]] && ! flock -n "$lock" true 2>/dev/null; then
  say "Veskarn UI is already running: bringing its window forward (quit it first to rebuild and restart)"
  exec "$program"
fi

say "Debian packages"
bash scripts/setup.sh

say "The local build (build-local/, the page included) and the demo signing keys (.demo-catalog/)"
demo_build veskarn-ui

(umask 077 && mkdir -p "$data")

# The demo game: a World of Warcraft folder with a Retail and a Forever install, each played by a
# few accounts. Made once; the application's changes to it are kept between runs.
games="$data/demo-game/World of Warcraft"
# Each account as <name>[:<realm>/<character>,...]: a game keeps one folder per character under
# its realm, and its key bindings once they were changed in game (the ones with characters here).
make_install() {  # <folder> <product code> <account>...
  local folder="$games/$1" product="$2"
  shift 2
  [[ -f "$folder/.flavor.info" ]] && return
  mkdir -p "$folder/Interface/AddOns"
  printf 'Product Flavor!STRING:0\n%s\n' "$product" >"$folder/.flavor.info"
  local entry
  for entry in "$@"; do
    local account="${entry%%:*}" characters="" character
    [[ "$entry" == *:* ]] && characters="${entry#*:}"
    local saved="$folder/WTF/Account/$account/SavedVariables"
    mkdir -p "$saved"
    printf '\nBlizzard_ConsoleVariables = {\n\t["version"] = 1,\n}\n' >"$saved/Blizzard_ConsoleVariables.lua"
    printf '\nDetailsDB = {\n\t["profile"] = "%s",\n}\n' "$account" >"$saved/Details.lua"
    printf 'SET autoLootDefault "1"\n' >"$folder/WTF/Account/$account/config-cache.wtf"
    if [[ -n "$characters" ]]; then
      printf 'BINDINGMODE 0\nbind ESCAPE TOGGLEGAMEMENU\nbind SHIFT-M TOGGLEWORLDMAP\n' >"$folder/WTF/Account/$account/bindings-cache.wtf"
      IFS=, read -ra characters <<<"$characters"
      for character in "${characters[@]}"; do
        mkdir -p "$folder/WTF/Account/$account/$character"
      done
    fi
  done
  printf 'SET gxWindow "1"\nSET graphicsQuality "7"\nSET farclip "1500"\n' >"$folder/WTF/Config.wtf"
}
make_install _retail_ wow "ANA:Silvermoon/Anareth,Silvermoon/Anwen,Argent Dawn/Anabelle" "MIRA:Argent Dawn/Mirakest" 12345678#1
make_install _classic_era_ wowf "ANA:Mankrik/Anareth" MIRA

# The catalog in the background, stopped with the application or on Ctrl-C.
catalog_log="$demo_tree/run-catalog.log"
"$demo_catalog" serve --data "$demo_data" --keys "$demo_keys" \
  --site-port "$demo_site_port" --catalog-port "$demo_catalog_port" "${approve[@]}" >"$catalog_log" 2>&1 &
catalog_pid=$!
app_pid=""
stop() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  kill "$catalog_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

for _ in $(seq 100); do
  grep -q '^catalog ' "$catalog_log" 2>/dev/null && break
  if ! kill -0 "$catalog_pid" 2>/dev/null; then
    echo "veskarn-catalog did not start (is port $demo_site_port or $demo_catalog_port taken?):" >&2
    cat "$catalog_log" >&2
    exit 1
  fi
  sleep 0.1
done
site="$(sed -n 's/^site //p' "$catalog_log" | head -1)"
catalog="$(sed -n 's/^catalog //p' "$catalog_log" | head -1)"

cat <<EOF

Veskarn UI (local build: $program)
  data folder        $data
  demo game folder   $games  (_retail_ and _classic_era_)
  demo site          $site   (sign-in; the accounts: ana, supporter; mira, admin)
  demo catalog       $catalog  (its log: $catalog_log)
  keys               $PWD/$demo_keys
Quit from the tray menu (or, on a desktop without a tray, close the window and choose Quit),
or press Ctrl-C here, to stop both.
Signing in opens the demo site in your browser; when none opens, the window shows the sign-in
address to copy and it is printed here too.

EOF

export VESKARN_GAME_ROOTS="$games"
if ((smoke)); then
  # Until the page's first draw, then stop: the window came up.
  log="$demo_tree/run-smoke.log"
  VESKARN_UI_TRACE_IPC=1 "$program" >"$log" 2>&1 &
  app_pid=$!
  for _ in $(seq 600); do
    if grep -q '\] drawn$' "$log"; then
      sleep 1
      [[ -z "$screenshot" ]] || import -window root "$screenshot"
      echo "The window came up and drew its page."
      exit 0
    fi
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "The window did not draw its page:" >&2
  cat "$log" >&2
  exit 1
fi

"$program" &
app_pid=$!
wait "$app_pid"
