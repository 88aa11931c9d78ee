# Sourced by scripts/test-windows.sh (needs: wine, winpath, build, pass, fail, WINEPREFIX).
# An install run by the Windows build of the install driver (tools/installdemo) against devcloud on
# Linux loopback, then the installed service driven over loopback, then the uninstall.
#
# What Wine cannot do, and how this run allows for it:
#   - `sc query` of a service that does not exist exits 1 with no output under Wine (Windows prints
#     "FAILED 1060", which the program takes as "not installed"). The preflight asks about the EHR's
#     API service, so a stand-in is registered under its name (never started); the port the EHR
#     listens on is a plain listener here on Linux.
#   - `tasklist` prints nothing, so the preflight sees no EHR processes: it only reports them.
#   - `sc qc` fails: the start type is then left out of the report, which is all it is used for.
#   - No access lists are kept on files (the protected install root is proven on Windows only).
#   - The tunnel client is a stand-in (tests/windows/tunnel_client_stub.cpp) that registers itself as
#     the cloudflared service and runs as one; it opens no tunnel.
# The EHR's fixed port 30223 is taken under /tmp/elvo-ehr-ports.lock so that other runs on this
# machine do not collide; the services registered here (ElvoDentalConnect, cloudflared and the EHR
# stand-in) are removed at the end.

echo "==> windows: an install by installdemo.exe against devcloud, and the uninstall"
ip_root_w='C:\ProgramData\ElvoDental Install Proof'
ip_root_u="$WINEPREFIX/drive_c/ProgramData/ElvoDental Install Proof"
ip_work=$(mktemp -d /tmp/elvo-install-proof.XXXXXX)
ip_freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

ip_devcloud=build/dev/tools/devcloud/devcloud
if [ ! -x "$ip_devcloud" ]; then
  cmake --preset dev >/dev/null && cmake --build --preset dev --target devcloud >/dev/null
fi

ip_mport=$(ip_freeport)
ip_tunnel_token="wine-tunnel-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
ip_stub_w=$(winpath "$PWD/$build/tests/windows/tunnel_client_stub.exe")
jq -n --argjson mport "$ip_mport" --arg tok "$ip_tunnel_token" '{seed: 1216, codes: [{code: "ELVO-WINE-00000012",
  practiceName: "Wine Dental", tunnelHostname: "wine.tunnel.example", token: $tok, customerKeyStatus: "assigned",
  managementPort: $mport}]}' >"$ip_work/scenario.json"
"$ip_devcloud" --port 0 --ready-file "$ip_work/port" --scenario "$ip_work/scenario.json" \
  --tunnel-client-file "$build/tests/windows/tunnel_client_stub.exe" >"$ip_work/devcloud.out" 2>&1 </dev/null &
ip_devcloud_pid=$!
for _ in $(seq 100); do [ -s "$ip_work/port" ] && break; sleep 0.1; done
ip_dport=$(cat "$ip_work/port" 2>/dev/null || true)
ip_url=$(grep -o 'tunnel client [^ ]*' "$ip_work/devcloud.out" | cut -d' ' -f3)
ip_sha=$(grep -o 'sha256 [0-9a-f]*' "$ip_work/devcloud.out" | cut -d' ' -f2)

exec 8>/tmp/elvo-ehr-ports.lock
flock 8
python3 -c 'import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 30223)); s.listen(16); time.sleep(900)' </dev/null >/dev/null 2>&1 &
ip_ehr_pid=$!

if [ -n "$ip_dport" ] && [ -n "$ip_sha" ]; then pass "devcloud on 127.0.0.1:$ip_dport serves the tunnel client"; else
  fail "devcloud did not start"; sed 's/^/      /' "$ip_work/devcloud.out"; fi
"$wine" sc create OpenDentalAPIService binPath= "\"$ip_stub_w\" tunnel run" >/dev/null 2>&1 </dev/null ||
  fail "sc create of the EHR API service stand-in"

# The install, as the setup window runs it; the managed copy is the cross-built program.
"$wine" "$build/tools/installdemo/installdemo.exe" --api-base "http://127.0.0.1:$ip_dport" \
  --code ELVO-WINE-00000012 --install-root "$ip_root_w" --tunnel-url "$ip_url" --tunnel-sha256 "$ip_sha" \
  --binary "$(winpath "$PWD/$build/elvoconnect.exe")" </dev/null >"$ip_work/install.out" 2>&1
ip_rc=$?
tr -d '\r' <"$ip_work/install.out" >"$ip_work/install.txt"
if [ "$ip_rc" = 0 ] && grep -q '100%  complete' "$ip_work/install.txt"; then
  pass "installdemo.exe: the install completed"
else
  fail "installdemo.exe exited $ip_rc"; sed 's/^/      /' "$ip_work/install.txt"
  tail -30 "$ip_root_u"/logs/elvodental-connect-*.log 2>/dev/null | tr -d '\r' | sed 's/^/      /'
fi
for step in preflight resolve customer_key_check harvest download service_install service_start activate \
            install_managed_binary save_config daemon_install daemon_start; do
  grep -Eq "^\[[#.]+\] +[0-9]+%  $step +done" "$ip_work/install.txt" || { fail "no done event for $step"; break; }
done
if grep -rqF "$ip_tunnel_token" "$ip_work/install.txt" "$ip_root_u/logs" 2>/dev/null; then
  fail "the tunnel token reached the install's output or a log"
else
  pass "the tunnel token is in no output and no log"
fi

ip_cfg="$ip_root_u/config/agent.json"
if jq -e --argjson p "$ip_mport" '.managementPort == $p and .organizationId != "" and (.installRoot | test("Install Proof"))' \
     "$ip_cfg" >/dev/null 2>&1; then pass "agent.json written under the install root"; else fail "agent.json: $(cat "$ip_cfg" 2>/dev/null)"; fi
[ -f "$ip_root_u/bin/elvoconnect.exe" ] && [ -f "$ip_root_u/bin/cloudflared.exe" ] &&
  pass "bin holds elvoconnect.exe and cloudflared.exe" || fail "bin: $(ls "$ip_root_u/bin" 2>&1)"
# The Apps & Features entry, whose uninstall string runs the installed program's uninstall.
ip_entry_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\ElvoDentalConnect'
ip_entry=$("$wine" reg query "$ip_entry_key" </dev/null 2>/dev/null | tr -d '\r')
if grep -q 'DisplayName.*ElvoDental Connect' <<<"$ip_entry" &&
   grep -qF "QuietUninstallString    REG_SZ    \"$ip_root_w\\bin\\elvoconnect.exe\" uninstall --install-root \"$ip_root_w\"" <<<"$ip_entry" &&
   grep -q 'NoRepair.*0x1' <<<"$ip_entry"; then
  pass "the Apps & Features entry, its uninstall string running the installed program's uninstall"
else
  fail "the Apps & Features entry: $(tr -s ' \n' ' ' <<<"$ip_entry")"
fi

for svc in cloudflared ElvoDentalConnect; do
  if "$wine" sc query "$svc" </dev/null 2>&1 | tr -d '\r' | grep -q RUNNING; then pass "sc query $svc: RUNNING"; else
    fail "sc query $svc does not say RUNNING"; fi
done
ip_token=$(jq -r '.managementToken // empty' "$ip_cfg" 2>/dev/null)
ip_health=""
for _ in $(seq 100); do
  ip_health=$(curl -s --max-time 5 -H "Authorization: Bearer $ip_token" "http://127.0.0.1:$ip_mport/mgmt/health" 2>/dev/null) && [ -n "$ip_health" ] && break
  sleep 0.2
done
if echo "$ip_health" | jq -e '.ok == true' >/dev/null 2>&1; then pass "the installed daemon answers on 127.0.0.1:$ip_mport"; else
  fail "the installed daemon never answered: $ip_health"; fi
ip_body=$(curl -s --max-time 10 -H "Authorization: Bearer $ip_token" "http://127.0.0.1:$ip_mport/mgmt/config" 2>/dev/null)
if echo "$ip_body" | jq -e '.organizationId != null' >/dev/null 2>&1; then pass "GET /mgmt/config with the installed token"; else
  fail "GET /mgmt/config: $ip_body"; fi
if [ -n "$ip_token" ] && grep -rqF "$ip_token" "$ip_root_u/logs" 2>/dev/null; then fail "a log holds the management token"; fi

# The uninstall removes both services and the program's files.
"$wine" "$build/tools/installdemo/installdemo.exe" --uninstall --install-root "$ip_root_w" </dev/null \
  >"$ip_work/uninstall.out" 2>&1
ip_rc=$?
if [ "$ip_rc" = 0 ] && tr -d '\r' <"$ip_work/uninstall.out" | grep -q '100%  complete'; then pass "installdemo.exe --uninstall"; else
  fail "uninstall exited $ip_rc"; tr -d '\r' <"$ip_work/uninstall.out" | sed 's/^/      /'; fi
for svc in cloudflared ElvoDentalConnect; do
  # Wine's sc.exe answers a missing service with exit status 1 and no output.
  if ip_q=$("$wine" sc query "$svc" </dev/null 2>&1) || echo "$ip_q" | grep -q 'STATE'; then
    fail "$svc is still registered: $(echo "$ip_q" | tr -d '\r' | tr -s ' \n' ' ')"
  else
    pass "$svc is no longer registered"
  fi
done
[ ! -e "$ip_root_u/bin" ] && pass "bin removed" || fail "bin is still there"
if "$wine" reg query "$ip_entry_key" </dev/null >/dev/null 2>&1; then fail "the Apps & Features entry is still there"; else
  pass "the uninstall removed the Apps & Features entry"; fi
if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$ip_mport/mgmt/health" 2>/dev/null)" = 000 ]; then
  pass "the daemon's port is closed after the uninstall"; else fail "the daemon still answers after the uninstall"; fi

# Whatever happened above, nothing of this run stays registered or running.
for svc in ElvoDentalConnect cloudflared OpenDentalAPIService; do
  "$wine" sc stop "$svc" </dev/null >/dev/null 2>&1 || true
  "$wine" sc delete "$svc" </dev/null >/dev/null 2>&1 || true
done
kill "$ip_ehr_pid" "$ip_devcloud_pid" 2>/dev/null || true
wait "$ip_ehr_pid" "$ip_devcloud_pid" 2>/dev/null || true
flock -u 8
exec 8>&-
rm -rf "$ip_work"
