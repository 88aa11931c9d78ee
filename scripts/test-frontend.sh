#!/usr/bin/env bash
# The wizard page's own tests, run once whatever the presets: type check and build, the Vitest
# unit tests, then the browser tests in Debian's Chromium, which save a screenshot of every screen
# to build/frontend-screenshots/.
set -euo pipefail
cd "$(dirname "$0")/../frontend"

# npm ci only when node_modules is missing or older than the lock file.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run build --silent >/dev/null
npx vitest run
CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" node --test --test-concurrency=1 --test-reporter=spec tests/browser/
