#!/usr/bin/env bash
# Installs what the build needs, builds every test preset and runs every test.
#   scripts/test.sh              dev, asan and tsan presets, then the Windows build under Wine
#   scripts/test.sh dev          only the named presets
# Starts the throw-away MariaDB server and, without a display, Xvfb; stops both on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
if ((${#presets[@]} == 0)); then presets=(dev asan tsan); fi

./scripts/install-deps.sh

# ccache keys on paths relative to the checkout, so another clone (CI's) reuses this machine's cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

cleanup() {
  local rc=$?
  if [ -x scripts/mariadb-test-server.sh ]; then scripts/mariadb-test-server.sh stop >/dev/null 2>&1 || true; fi
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  exit $rc
}
trap cleanup EXIT INT TERM

if [ -x scripts/mariadb-test-server.sh ]; then
  # shellcheck disable=SC1090
  eval "$(scripts/mariadb-test-server.sh start)"
fi

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
  done
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi

./scripts/test-frontend.sh

for preset in "${presets[@]}"; do
  echo "==> $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "==> $preset: test"
  ctest --preset "$preset"
done

./scripts/fuzz.sh

# Two minutes of the release daemon under a steady mix (scripts/soak.sh alone runs thirty).
if (($# == 0)); then ./scripts/soak.sh 2; fi

# The Windows program, cross-built and proven under Wine; a named preset list runs only those.
if (($# == 0)); then ./scripts/test-windows.sh; fi
