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
source scripts/demo-build.sh

demo_build

exec "$demo_catalog" serve --data "$demo_data" --keys "$demo_keys" \
  --site-port "$demo_site_port" --catalog-port "$demo_catalog_port" "$@"
