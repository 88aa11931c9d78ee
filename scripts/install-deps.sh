#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent: packages that
# are already present are skipped by apt, and apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libcpp-httplib-dev libboost-dev nlohmann-json3-dev libpugixml-dev
  libssl-dev libmariadb-dev libfmt-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  mariadb-server mariadb-client
  xvfb xauth x11-utils imagemagick xdotool chromium
  curl jq procps psmisc
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm come with the machine image on our hosts; Debian's packages are the fallback.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
