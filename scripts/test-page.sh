#!/usr/bin/env bash
# Builds the page and runs its tests in headless Chromium (Debian's chromium, set up by setup.sh).
# With "build" it only builds (the shell embeds the build output); with "test" it only tests.
set -euo pipefail
step=${1:-all}
cd "$(dirname "$0")/../web"
if [ "$step" != test ]; then
  npm ci --no-audit --no-fund
  npm run build
fi
if [ "$step" != build ]; then
  npm test
fi
