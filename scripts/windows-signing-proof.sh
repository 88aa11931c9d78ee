# Sourced by scripts/test-windows.sh after scripts/windows-update-proof.sh (needs what the service
# and update proofs set: wine, winpath, build, pass, fail, WINEPREFIX, root_u, root_w, port, token,
# api, the update proof's helpers; and certs, test_publisher, other_publisher), which then calls
# signing_refusals at once and signing_probes last of all: the first Wine program that makes a
# window makes the desktop of the whole run, and the window proofs need theirs made with a display,
# so the programs here that run on the user's desktop wait until those are done. The build fixes
# test_publisher as its publisher; the daemon, running as the ElvoDentalConnect service, must
# refuse every update that is not signed by it:
#   - POST /mgmt/update offering, in turn, a release signed by the other certificate, an unsigned
#     one and one changed after signing: each refused with the ERROR event "update to %s refused:
#     %s", the staged file deleted, no script written, the old program running (signing_refusals);
#   - the throw-away root put into the prefix's trusted roots (LocalMachine\Root), as an
#     administrator would add a company root, and the program's own signature reader
#     (signature_probe.exe) on each release, to show the system's answer apart from the daemon's
#     (signing_probes).
# A release signed by the publisher is swapped in by the update proof's case a.
#
# What Wine cannot decide as Windows does (printed as a note when it happens):
#   - Wine 8's WinVerifyTrust accepts a signature whose chain ends in a root that is not trusted;
#     Windows answers CERT_E_UNTRUSTEDROOT. A certificate of the publisher's name issued by a
#     stranger's root is therefore only probed here; that the daemon refuses what Windows answers
#     for it is the unit test of the decision (tests/publisher_test.cpp). For the same reason the
#     root's trust, added after the refusals, changes nothing the daemon decides under Wine.

echo "==> windows: updates only from the build's publisher"
signing_proof_start=$SECONDS
tw="$build/tests/windows"
bin_u="$root_u/bin"
sig_u=$(mktemp -d "$WINEPREFIX/drive_c/signing-proof.XXXXXX")
sig_w="C:\\$(basename "$sig_u")"

# ---- the releases: the program itself, told apart by bytes appended before signing --------------------
base_u="$sig_u/base.exe"
osslsigncode remove-signature -in "$build/elvoconnect.exe" -out "$base_u" >/dev/null 2>&1 || cp "$build/elvoconnect.exe" "$base_u"
make_release() {  # name pfx-or-empty
  cp "$base_u" "$sig_u/$1.exe"
  printf 'ELVO-SIGNING-PROOF-%s' "$1" >>"$sig_u/$1.exe"
  if [ -n "$2" ]; then ELVO_SIGN_PFX=$2 scripts/sign-windows.sh "$sig_u/$1.exe" 2>/dev/null || fail "signing $1 failed"; fi
}
make_release ours "$certs/ours.pfx"
make_release other "$certs/other.pfx"
make_release unsigned ""
make_release changed "$certs/ours.pfx"
# One byte of the program's code, after the signature was made.
printf '\x90' | dd of="$sig_u/changed.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
# The publisher's very name, but issued by a root nobody trusts.
ELVO_SIGN_PASSWORD=$ELVO_SIGN_PASSWORD scripts/windows-test-certs.sh "$certs/stranger" "$test_publisher" "/O=Unused/CN=Unused"
make_release stranger "$certs/stranger/ours.pfx"

signing_probes() {
  echo "==> windows: the signature reader under Wine, and the throw-away root trusted"
  if out=$("$wine" "$tw/trust_root.exe" "$(winpath "$certs/ca.cer")" 2>&1); then
    pass "the throw-away root is in the prefix's trusted roots"
  else
    fail "trust_root.exe: $out"
  fi

  # ---- the system's answer, as the program reads it --------------------------------------------------------
  probe() { "$wine" "$tw/signature_probe.exe" "$sig_w\\$1.exe" 2>&1 | tr -d '\r'; }
  org=${test_publisher#/O=}; org=${org%%/CN=*}; cn=${test_publisher##*/CN=}
  other_org=${other_publisher#/O=}; other_org=${other_org%%/CN=*}; other_cn=${other_publisher##*/CN=}
  check_probe() {  # name expected-prefix
    local got
    got=$(probe "$1")
    if [[ "$got" == "$2"* ]]; then pass "signature_probe: $1: $got"; else fail "signature_probe: $1: got \"$got\", want \"$2...\""; fi
  }
  check_probe ours "valid | $org | $cn |"
  check_probe other "valid | $other_org | $other_cn |"
  check_probe unsigned "unsigned |"
  check_probe changed "invalid |"
  got=$(probe stranger)
  if [[ "$got" == "invalid |"* ]]; then
    pass "signature_probe: stranger's root: $got"
  else
    echo "      note: Wine's WinVerifyTrust accepts a chain to an untrusted root ($got); Windows answers CERT_E_UNTRUSTEDROOT (0x800b0109), which the daemon refuses as \"signature invalid\" (tests/publisher_test.cpp)"
  fi

}

signing_refusals() {
  # ---- the daemon refuses each through its own update path ----------------------------------------------
  sig_cloud_u="$sig_u/cloud"
  mkdir -p "$sig_cloud_u/api" "$sig_cloud_u/rel"
  sport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  python3 -m http.server --bind 127.0.0.1 --directory "$sig_cloud_u" "$sport" >"$WINEPREFIX/signing-cloud.log" 2>&1 &
  update_cloud_pid=$!
  # The install proof's uninstall may have removed the service already.
  if "$wine" sc query ElvoDentalConnect >/dev/null 2>&1 </dev/null; then
    stop_service "signing proof, before registering again" || fail "the service did not stop before the signing proof"
  fi
  "$wine" sc delete ElvoDentalConnect >/dev/null 2>&1 </dev/null
  if sc_out=$("$wine" sc create ElvoDentalConnect binPath= "\"$root_w\\bin\\elvoconnect.exe\" daemon -install-root \"$root_w\" -api-base http://127.0.0.1:$sport" 2>&1); then
    pass "the service registered with the release server at 127.0.0.1:$sport"
  else
    fail "sc create (signing proof): $sc_out"
  fi
  installed_hash=$(sha "$bin_u/elvoconnect.exe")

  # The reason of "signature invalid" goes on with the system's own text, so the ERROR is compared
  # by its beginning.
  refuse_case() {  # name version reason-or-its-beginning
    local name=$1 version=$2 want="update to $2 refused: $3" body up=0
    # A fresh daemon for each offer: a remote update is allowed once in five minutes per run.
    for attempt in 1 2 3; do
      "$wine" sc start ElvoDentalConnect >/dev/null 2>&1
      if wait_health 15; then up=1; break; fi
    done
    if ((!up)); then fail "$name: the daemon did not answer before the offer"; show_log; return; fi
    cp "$sig_u/$name.exe" "$sig_cloud_u/rel/$name.exe"
    jq -n --arg v "$version" --arg p "/rel/$name.exe" --arg h "$(sha "$sig_u/$name.exe")" \
      '{version: $v, builtAt: "2026-01-01T00:00:00Z", gitCommit: "wine", filename: "elvoconnect.exe",
        path: $p, sha256: $h, sizeBytes: 0}' >"$sig_cloud_u/api/version"
    body=$(api POST /mgmt/update --max-time 60 -w ' %{http_code}' 2>&1)
    if [ "${body##* }" = 500 ] && echo "${body% *}" | jq -e --arg w "$want" '.error | startswith($w)' >/dev/null 2>&1; then
      pass "$name: POST /mgmt/update refused (500): $want"
    else
      fail "$name: POST /mgmt/update: $body (want 500 and \"$want\")"; show_log
    fi
    if error_events | awk -v w="$want" 'index($0, w) == 1 {found = 1} END {exit !found}'; then pass "$name: /mgmt/status has the ERROR event"; else fail "$name: no ERROR event \"$want\" (events: $(error_events | tr '\n' '|'))"; fi
    if [ ! -e "$bin_u/elvoconnect-update.exe" ] && [ ! -e "$bin_u/apply-update.cmd" ]; then
      pass "$name: the staged file is deleted and no script was written"
    else
      fail "$name: left behind: $(cd "$bin_u" && ls elvoconnect-update.exe apply-update.cmd 2>/dev/null | tr '\n' ' ')"
    fi
    if [ "$(health_code)" = 200 ] && [ "$(svc_state)" = RUNNING ] && [ "$(sha "$bin_u/elvoconnect.exe")" = "$installed_hash" ]; then
      pass "$name: the old program keeps running"
    else
      fail "$name: health $(health_code), $(svc_state), elvoconnect.exe $([ "$(sha "$bin_u/elvoconnect.exe")" = "$installed_hash" ] && echo unchanged || echo replaced)"
    fi
    settle
    stop_service "$name, after the offer" || fail "$name: the daemon did not stop"
  }
  refuse_case other 9.9.5-other "signed by another publisher ($other_publisher)"
  refuse_case unsigned 9.9.6-unsigned "unsigned"
  refuse_case changed 9.9.7-changed "signature invalid: "

  kill "$update_cloud_pid" 2>/dev/null
  wait "$update_cloud_pid" 2>/dev/null
  update_cloud_pid=""
  echo "      (the signing proof took $((SECONDS - signing_proof_start)) s)"
}
