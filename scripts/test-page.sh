#!/usr/bin/env bash
# Builds the page with CMake's page step (npm ci when the lock file changed, then the bundler, into
# build/web/dist) and runs its tests in headless Chromium (Debian's chromium, set up by setup.sh).
# With "build" it only builds; with "test" it only tests the page build/ already holds.
set -euo pipefail
step=${1:-all}
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}"
if [ "$step" != test ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target veskarn-page
fi
if [ "$step" != build ]; then
  cd web
  VESKARN_PAGE_DIST="$PWD/../build/web/dist" npm test
fi
