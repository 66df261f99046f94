#!/usr/bin/env bash
# The demo catalog: makes the demo signing keys if they are missing (in .demo-catalog/, never
# committed), builds veskarn-catalog and its demo data in build-local/ (a `local` build that
# trusts those keys), and serves the site and the catalog in the foreground.
#
#   scripts/demo-catalog.sh [--approve <login>]     (Ctrl-C stops it)
#
# Ports: VESKARN_SITE_PORT (default 8080) and VESKARN_CATALOG_PORT (default 8081), the local
# environment's defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

site_port="${VESKARN_SITE_PORT:-8080}"
catalog_port="${VESKARN_CATALOG_PORT:-8081}"
keys=".demo-catalog"
build="build-local"
export CCACHE_BASEDIR="$(cd .. && pwd)"

configure() {
  local trusted=()
  if [[ -f "$keys/trusted-keys.json" ]]; then
    trusted=(-DVESKARN_TRUSTED_KEYS_FILE="$PWD/$keys/trusted-keys.json")
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKARN_ENVIRONMENT=local \
    -DVESKARN_LOCAL_SITE_PORT="$site_port" -DVESKARN_LOCAL_CATALOG_PORT="$catalog_port" "${trusted[@]}" >/dev/null
}

configure
cmake --build "$build" -j 4 --target veskarn-catalog
if [[ ! -f "$keys/release.key" || ! -f "$keys/attestation.key" || ! -f "$keys/trusted-keys.json" ]]; then
  "$build/tools/catalog/veskarn-catalog" make-keys "$keys"
  # The local build embeds the trusted keys document: configure again now that it exists.
  configure
fi

exec "$build/tools/catalog/veskarn-catalog" serve --data "$build/tools/catalog/demo-data" --keys "$keys" \
  --site-port "$site_port" --catalog-port "$catalog_port" "$@"
