#!/usr/bin/env bash
# Builds the page and runs its tests in headless Chromium (Debian's chromium, set up by setup.sh).
set -euo pipefail
cd "$(dirname "$0")/../web"
npm ci --no-audit --no-fund
npm run build
npm test
