#!/usr/bin/env bash
# Builds the libraries the Windows program links, from Debian's source packages, with the
# mingw-w64 posix toolchain, into a cache folder outside the tree:
#   $ELVO_WINDEPS_CACHE (default /var/cache/elvo-windeps)/<name>-<version>/{include,lib}
# A library whose folder is complete (it holds a .done stamp) is reused as it is, so only the first
# run pays for the builds. Prints the prefix folder (one line, on stdout) that the windows preset
# takes as ELVO_WINDEPS_PREFIX: every library's folder is merged into it.
#
# Header-only libraries (nlohmann-json, fmt in header-only mode, cpp-httplib, Boost) are staged by
# copying just their own folders from the Debian packages, never the host's whole include folder.
set -euo pipefail

cache=${ELVO_WINDEPS_CACHE:-/var/cache/elvo-windeps}
host=x86_64-w64-mingw32
jobs=${ELVO_WINDEPS_JOBS:-2}
log() { echo "windows-deps: $*" >&2; }

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

# ---- toolchain and source access ---------------------------------------------------------------
need=(mingw-w64 g++-mingw-w64-x86-64-posix cmake ninja-build dpkg-dev googletest
      nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libboost-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# apt-get source needs deb-src entries; add them for the mirror the machine already uses.
srcfile=/etc/apt/sources.list.d/elvo-deb-src.sources
fresh_src=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  log "adding deb-src entries ($srcfile)"
  tmp=$(mktemp)
  # Every enabled deb822 "Types: deb" stanza, repeated as deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN{RS="";ORS="\n\n"} /(^|\n)Types:[^\n]*deb/ && !/Enabled: *no/ {sub(/Types:[^\n]*/,"Types: deb-src"); print}' "$f"
  done >"$tmp"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$tmp.list"
  fi
  "${as_root[@]}" install -m 0644 "$tmp" "$srcfile"
  if [ -s "$tmp.list" ]; then "${as_root[@]}" install -m 0644 "$tmp.list" /etc/apt/sources.list.d/elvo-deb-src.list; fi
  rm -f "$tmp" "$tmp.list"
  fresh_src=1
fi
if ((${#missing[@]})) || ((fresh_src)); then
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q >&2
  if ((${#missing[@]})); then
    "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
fi

"${as_root[@]}" mkdir -p "$cache"
if [ ! -w "$cache" ]; then "${as_root[@]}" chown "$(id -u):$(id -g)" "$cache"; fi
mkdir -p "$cache/src"

cat >"$cache/toolchain.cmake" <<TC
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
TC

# The newest version of a source package that the mirror really serves (a security suite can list
# a version whose files are not there yet). Downloads it into $cache/src and prints the version.
fetch_source() {
  local pkg=$1 v
  for v in $(apt-cache showsrc --only-source "$pkg" | awk '/^Version:/{print $2}' | sort -rV | uniq); do
    local plain=${v#*:}
    if compgen -G "$cache/src/${pkg}_${plain}.dsc" >/dev/null; then echo "$v"; return 0; fi
    if (cd "$cache/src" && apt-get source --download-only -q "$pkg=$v" >&2 2>/dev/null); then
      echo "$v"; return 0
    fi
    log "$pkg $v is listed but not served; trying an older version"
  done
  log "no source of $pkg could be downloaded"; return 1
}

cmake_build() {  # src-dir build-dir prefix [cmake args...]
  local src=$1 bld=$2 prefix=$3; shift 3
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$cache/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$bld" -j "$jobs" >&2
  cmake --install "$bld" >&2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dirs=()

# ---- pugixml -------------------------------------------------------------------------------------
v=$(fetch_source pugixml); d="$cache/pugixml-${v#*:}"
if [ ! -e "$d/.done" ]; then
  log "building pugixml $v"; rm -rf "$d"
  (cd "$work" && dpkg-source -x "$cache/src/pugixml_${v#*:}.dsc" pugixml >&2)
  cmake_build "$work/pugixml" "$work/pugixml-build" "$d" -DPUGIXML_BUILD_TESTS=OFF
  touch "$d/.done"
fi
dirs+=("$d")

# ---- libcurl: Schannel with the system certificate store, HTTP and HTTPS only ---------------------
v=$(fetch_source curl); d="$cache/curl-${v#*:}"
if [ ! -e "$d/.done" ]; then
  log "building curl $v"; rm -rf "$d"
  (cd "$work" && dpkg-source -x "$cache/src/curl_${v#*:}.dsc" curl >&2)
  cmake_build "$work/curl" "$work/curl-build" "$d" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DENABLE_UNICODE=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  touch "$d/.done"
fi
dirs+=("$d")

# ---- MariaDB Connector/C with Schannel TLS (only libmariadb from the server's source) -----------
v=$(fetch_source mariadb); plain=${v#*:}; d="$cache/libmariadb-$plain"
if [ ! -e "$d/.done" ]; then
  log "building libmariadb from mariadb $v"; rm -rf "$d"
  upstream=${plain%%-*}
  mkdir -p "$work/mariadb"
  tar -xzf "$cache/src/mariadb_${upstream}.orig.tar.gz" -C "$work/mariadb" --strip-components=1 \
    --wildcards '*/libmariadb/*'
  cmake_build "$work/mariadb/libmariadb" "$work/libmariadb-build" "$d" \
    -DWITH_SSL=SCHANNEL -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF -DWITH_EXTERNAL_ZLIB=OFF \
    -DCLIENT_PLUGIN_DIALOG=STATIC -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC \
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=STATIC -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF \
    -DCLIENT_PLUGIN_REMOTE_IO=OFF -DCLIENT_PLUGIN_PVIO_NPIPE=STATIC -DCLIENT_PLUGIN_PVIO_SHMEM=STATIC
  touch "$d/.done"
fi
dirs+=("$d")

# ---- GoogleTest (Debian ships its source) --------------------------------------------------------
v=$(dpkg-query -W -f='${Version}' googletest); d="$cache/googletest-${v#*:}"
if [ ! -e "$d/.done" ]; then
  log "building googletest $v"; rm -rf "$d"
  cmake_build /usr/src/googletest "$work/gtest-build" "$d" -Dgtest_disable_pthreads=OFF
  touch "$d/.done"
fi
dirs+=("$d")

# ---- cpp-httplib: Debian's -dev header is the split one (its code lives in the shared library),
# so the source package's single header, which carries the code, is staged instead.
v=$(fetch_source cpp-httplib); d="$cache/cpp-httplib-${v#*:}"
if [ ! -e "$d/.done" ]; then
  log "staging cpp-httplib $v"; rm -rf "$d"
  (cd "$work" && dpkg-source -x "$cache/src/cpp-httplib_${v#*:}.dsc" httplib >&2)
  mkdir -p "$d/include"; cp "$work/httplib/httplib.h" "$d/include/"
  touch "$d/.done"
fi
dirs+=("$d")

# ---- header-only libraries, staged folder by folder ----------------------------------------------
stage_headers() {  # name package paths-under-/usr/include...
  local name=$1 pkg=$2; shift 2
  local ver; ver=$(dpkg-query -W -f='${Version}' "$pkg"); local dd="$cache/$name-${ver#*:}"
  if [ ! -e "$dd/.done" ]; then
    log "staging $name $ver"; rm -rf "$dd"; mkdir -p "$dd/include"
    local p; for p in "$@"; do cp -a "/usr/include/$p" "$dd/include/"; done
    touch "$dd/.done"
  fi
  dirs+=("$dd")
}
stage_headers nlohmann-json nlohmann-json3-dev nlohmann
stage_headers fmt libfmt-dev fmt
boost_dir=$(readlink -f /usr/include/boost)
stage_headers boost "$(dpkg-query -S "$boost_dir/version.hpp" | cut -d: -f1)" boost

# ---- one prefix for the build: every library's files, merged as symbolic links ------------------
# The prefix keeps one path (builds and their compiler caches see the same include folder); its
# links are laid anew whenever the set of library folders changes.
prefix="$cache/prefix"
if [ "$(cat "$prefix/.done" 2>/dev/null)" != "$(printf '%s\n' "${dirs[@]}")" ]; then
  rm -rf "$prefix"; mkdir -p "$prefix/include" "$prefix/lib"
  for dd in "${dirs[@]}"; do
    for sub in include lib; do
      if [ -d "$dd/$sub" ]; then cp -rs --remove-destination "$dd/$sub/." "$prefix/$sub/"; fi
    done
  done
  printf '%s\n' "${dirs[@]}" >"$prefix/.done"
fi
echo "$prefix"
