#!/usr/bin/env bash
# Cross-builds the Windows program (elvoconnect.exe) and its tests with mingw-w64, then proves them
# under Wine, in a private WINEPREFIX with one persistent wineserver:
#   1. the cross-built unit tests;
#   2. `elvoconnect.exe daemon` registered with Wine's sc.exe as ElvoDentalConnect, started, its
#      management API driven from here over loopback, and stopped with `sc stop` within 10 s;
#   3. the self-update swap: the program's own apply-update.cmd run by Wine's cmd.exe against that
#      service (scripts/windows-update-proof.sh, which lists what it allows for under Wine);
#   4. an install by installdemo.exe against devcloud, and the uninstall (windows-install-proof.sh);
#   5. `elvoconnect.exe` in GUI mode without Edge or Chrome (browsers planted where the user can
#      write do not count): the message box, then exit code 0;
#   6. the HTTP client over Schannel on an office network: the presented certificate read without a
#      request, a cloud whose clock is off (scripts/windows-network-proof.sh);
#   7. the executable as built: GUI subsystem, its manifest, version information and icon, only
#      Known DLLs in the normal import table (scripts/check-windows-exe.py);
#   8. the setup window with a stand-in for Edge that behaves as Chromium-family browsers do when
#      started elevated, the second start, and the wizard's bridge end to end
#      (scripts/windows-window-proof.sh);
#   9. the program signed: a throw-away certificate authority and two code-signing certificates
#      (scripts/windows-test-certs.sh), the build fixes the first one's subject as its publisher
#      (ELVO_PUBLISHER) and signs elvoconnect.exe with it (scripts/sign-windows.sh), the signature
#      checked with `osslsigncode verify` and the resources with check-windows-exe.py on the signed
#      file; the daemon refuses updates by another publisher, unsigned or changed after signing
#      (scripts/windows-signing-proof.sh), and swaps in one by its publisher (the update proof).
# Prints "windows: N passed, N failed" last; exits non-zero when anything failed.
#
# What Wine cannot do, and how the checks allow for it:
#   - `sc qc` fails and `tasklist` prints nothing under Wine: the checks never ask them; the
#     service's state is read with `sc query`, and the process through the management API.
#   - Wine has no NTFS: ACLs, reparse points other than symbolic links and alternate streams are
#     not there, so the tests that need them skip (GTEST_SKIP) with the reason; the skips are
#     printed, never hidden.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
need=(wine wine64 curl jq osslsigncode openssl)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
if ((${#missing[@]})); then
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "==> windows: dependencies"
start=$(date +%s)
# ELVO_WINDEPS_PREFIX names an already built prefix (a build tree configured with it stays warm).
prefix=${ELVO_WINDEPS_PREFIX:-$(scripts/windows-deps.sh)}
echo "    (ready in $(($(date +%s) - start)) s: $prefix)"

# ---- throw-away signing certificates ---------------------------------------------------------------
# This build fixes the first certificate's subject as the program's publisher; the second one
# stands for anybody else's. The build signs elvoconnect.exe when it links it (ELVO_SIGN_PFX).
test_publisher="/O=ElvoDental Connect Test/CN=ElvoDental Connect Test"
other_publisher="/O=Other Publisher Test/CN=Other Publisher Test"
certs=$(mktemp -d /tmp/elvo-certs.XXXXXX)
ELVO_SIGN_PASSWORD=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
export ELVO_SIGN_PASSWORD
scripts/windows-test-certs.sh "$certs" "$test_publisher" "$other_publisher"
trap 'rm -rf "$certs"' EXIT  # until the full clean-up below takes over
export ELVO_SIGN_PFX="$certs/ours.pfx"
unset ELVO_SIGN_TIMESTAMP_URL  # no timestamp server is reached from a test

echo "==> windows: configure and build"
cmake --preset windows -DELVO_WINDEPS_PREFIX="$prefix" -DELVO_PUBLISHER="$test_publisher" >/dev/null
cmake --build --preset windows
build=build/windows
# Signed again here with this run's certificate: the build signs only a program it links, and one
# linked in an earlier run carries that run's certificate.
scripts/sign-windows.sh "$build/elvoconnect.exe"

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "    ok: $*"; }
fail() { failed=$((failed + 1)); echo "    FAILED: $*"; }

echo "==> windows: elvoconnect.exe signed"
if out=$(osslsigncode verify -in "$build/elvoconnect.exe" -CAfile "$certs/ca.pem" 2>&1) && grep -q '^Succeeded' <<<"$out"; then
  if grep -qF "Subject: $test_publisher" <<<"$out" && grep -qi 'sha256' <<<"$out"; then
    pass "osslsigncode verify: signed by $test_publisher, SHA-256"
  else
    fail "osslsigncode verify: not signed by $test_publisher with SHA-256:"; sed 's/^/      /' <<<"$out"
  fi
else
  fail "osslsigncode verify:"; sed 's/^/      /' <<<"$out"
fi

# ---- Wine: a private prefix and one wineserver for the whole run ----------------------------------
wine=/usr/lib/wine/wine64
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/elvo-wine.XXXXXX)
export WINEDEBUG=-all WINEARCH=win64
# No Gecko or Mono prompts; no window system needed for console programs and services.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
devcloud_pid=""
update_cloud_pid=""
cleanup() {
  local rc=$?
  [ -n "$devcloud_pid" ] && kill "$devcloud_pid" 2>/dev/null || true
  [ -n "$update_cloud_pid" ] && kill "$update_cloud_pid" 2>/dev/null || true
  WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null || true
  WINEPREFIX=$WINEPREFIX wineserver -w 2>/dev/null || true
  rm -rf "$certs"
  if [ -n "${ELVO_KEEP_WINEPREFIX:-}" ]; then echo "kept $WINEPREFIX"; else rm -rf "$WINEPREFIX"; fi
  exit $rc
}
trap cleanup EXIT INT TERM
echo "==> windows: Wine prefix $WINEPREFIX"
wineserver -p
"$wine" wineboot -i >/dev/null 2>&1
# A service started by the services.exe that wineboot left running fails to start (1053) under
# Wine 8; one that the service manager starts on demand works. So the prefix's programs end here
# and come back when first asked.
wineserver -k || true
wineserver -w || true
wineserver -p
winpath() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
# Wine makes one desktop (explorer.exe /desktop) per wineserver, on the display of the first program
# that needs a window, and keeps it. A unit test or a command run before may have made it without
# a display, where no window shows; a proof that shows windows starts from a wineserver of its own.
fresh_desktop() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p
}
# A private X display for a proof that shows windows: sets proof_display and proof_xvfb_pid once the
# server answers. A busy machine can take seconds to start one; a proof must not run on none.
private_display() {
  local size=$1 dispfile
  proof_display="" proof_xvfb_pid=""
  dispfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp 3>"$dispfile" >/dev/null 2>&1 &
  proof_xvfb_pid=$!
  for _ in $(seq 300); do
    if [ -s "$dispfile" ] && DISPLAY=":$(head -n1 "$dispfile")" xdpyinfo >/dev/null 2>&1; then
      proof_display=":$(head -n1 "$dispfile")"
      break
    fi
    kill -0 "$proof_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$dispfile"
  [ -n "$proof_display" ] && return 0
  kill "$proof_xvfb_pid" 2>/dev/null || true
  wait "$proof_xvfb_pid" 2>/dev/null || true
  return 1
}

# ---- 1. unit tests ---------------------------------------------------------------------------------
echo "==> windows: unit tests under Wine"
# A suite that hangs fails after this long instead of holding up the whole run; a sound suite takes
# seconds, a loaded machine a few times that.
unit_timeout=${ELVO_WINE_TEST_TIMEOUT:-300}
for exe in "$build"/tests/windows/*_test.exe; do
  name=$(basename "$exe" .exe)
  out=$(mktemp)
  rc=0
  timeout -k 10 "$unit_timeout" "$wine" "$exe" --gtest_color=no >"$out" 2>&1 || rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    fail "$name (still running after $unit_timeout s, so ended; the test it was in:)"
    tr -d '\r' <"$out" | grep '^\[ RUN      \]' | tail -1 | sed 's/^/      /' || true
    tail -20 "$out" | sed 's/^/      /'
  elif [ "$rc" = 0 ]; then
    pass "$name ($(grep -Eo '\[  PASSED  \] [0-9]+ tests?' "$out" | grep -Eo '[0-9]+') cases$(grep -q '\[  SKIPPED \]' "$out" && echo ", some skipped under Wine"))"
    # Each skip with its reason, so nothing is left out silently.
    tr -d '\r' <"$out" | grep -A1 ': Skipped$' | grep -v ': Skipped$\|^--$' | sed 's/^/      skipped: /' || true
  else
    fail "$name"; sed 's/^/      /' "$out"
  fi
  rm -f "$out"
done

# ---- 2. the daemon as a Windows service ----------------------------------------------------------------
echo "==> windows: elvoconnect.exe daemon as the ElvoDentalConnect service"
# Every check below counts its own failure; none may end the run early.
set +e
. scripts/windows-service-proof.sh
. scripts/windows-update-proof.sh
. scripts/windows-signing-proof.sh
signing_refusals
# The install registers the service afresh (Wine's `sc config` cannot repoint an existing one).
"$wine" sc delete ElvoDentalConnect >/dev/null 2>&1 </dev/null || true
. scripts/windows-install-proof.sh
. scripts/windows-commands-proof.sh
echo "==> windows: elvoconnect.exe in GUI mode without a browser"
fresh_desktop
. scripts/windows-browser-proof.sh
. scripts/windows-network-proof.sh
echo "==> windows: elvoconnect.exe as built and signed"
exe_check=$(python3 scripts/check-windows-exe.py "$build/elvoconnect.exe" 2>&1)
exe_rc=$?
while IFS= read -r line; do
  case "$line" in
    "    ok: "*) pass "${line#    ok: }" ;;
    "    FAILED: "*) fail "${line#    FAILED: }" ;;
    *) echo "      $line" ;;
  esac
done <<<"$exe_check"
if [ "$exe_rc" != 0 ] && ! grep -q "FAILED" <<<"$exe_check"; then fail "check-windows-exe.py exited $exe_rc"; fi
echo "==> windows: the setup window with a stand-in browser"
fresh_desktop
. scripts/windows-window-proof.sh
# Last, as before the window proofs started wineservers of their own: the signature reader needs
# no window, and nothing after it does either.
signing_probes
set -e

echo "windows: $passed passed, $failed failed"
((failed == 0))
