# Sourced by scripts/test-windows.sh (needs: wine, winpath, build, pass, fail, WINEPREFIX).
# Installs elvoconnect.exe by hand into the Wine drive, registers it with Wine's sc.exe as the
# ElvoDentalConnect service, starts it and drives its management API from Linux over loopback.

root_w='C:\ProgramData\ElvoDental Connect'
root_u="$WINEPREFIX/drive_c/ProgramData/ElvoDental Connect"
images_u="$WINEPREFIX/drive_c/Imágenes clínicas"   # a non-ASCII images folder on the Wine drive
images_w='C:\Imágenes clínicas'
mkdir -p "$root_u/bin" "$root_u/config" "$images_u/p1"
cp "$build/elvoconnect.exe" "$root_u/bin/elvoconnect.exe"
printf '\xff\xd8\xff\xe0wine-photo-bytes' >"$images_u/p1/photo.jpg"
echo "outside the images folder" >"$WINEPREFIX/drive_c/secret.txt"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
# The cloud is a closed loopback port: the daemon's calls to it fail, which it logs and survives.
jq -n --arg token "$token" --argjson port "$port" --arg root "$root_w" \
  '{configVersion: 1, code: "WINE01", organizationId: "org-wine", practiceName: "Wine Dental",
    apiBase: "http://127.0.0.1:9", managementToken: $token, managementPort: $port,
    tunnelHostname: "wine.example.invalid", targetPort: 30222, installRoot: $root,
    binaryPath: ($root + "\\bin\\elvoconnect.exe")}' >"$root_u/config/agent.json"

api() {  # method path [curl args...]
  local m=$1 p=$2; shift 2
  curl -sS --max-time 10 -X "$m" -H "Authorization: Bearer $token" "$@" "http://127.0.0.1:$port$p"
}
status_of() { api GET /mgmt/status -o /dev/null -w '%{http_code}' 2>/dev/null || echo 000; }

# Wine's sc.exe prints nothing on success (Windows prints "[SC] CreateService SUCCESS"): its exit
# status is what tells.
if sc_out=$("$wine" sc create ElvoDentalConnect binPath= "\"$root_w\\bin\\elvoconnect.exe\" daemon -install-root \"$root_w\" -api-base http://127.0.0.1:9" 2>&1); then
  pass "sc create ElvoDentalConnect"
else
  fail "sc create: $sc_out"
fi
# Judged by what follows (the port answering, sc query). In a fresh prefix Wine's first service
# start can fail with a time-out (1053) although the program is sound; the start is tried up to three
# times and the number of tries is printed.
up=0
for attempt in 1 2 3; do
  "$wine" sc start ElvoDentalConnect >"$WINEPREFIX/sc-start.out" 2>&1 || true
  for _ in $(seq 75); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/mgmt/health" 2>/dev/null)" != 000 ]; then up=1; break; fi
    sleep 0.2
  done
  if ((up)); then echo "      started on try $attempt"; break; fi
  echo "      try $attempt: $(tr -d '\r' <"$WINEPREFIX/sc-start.out" | grep -E 'STATE|EXIT_CODE' | tr -s ' ' | tr '\n' ' ')"
done
if ((up)); then pass "the service answers on 127.0.0.1:$port"; else
  fail "the service never answered"; ls -la "$root_u/logs" 2>/dev/null || true
  tail -20 "$root_u/logs/elvoconnect-daemon.log" 2>/dev/null | sed 's/^/      /' || true
fi

if "$wine" sc query ElvoDentalConnect 2>&1 | tr -d '\r' | grep -q 'RUNNING'; then pass "sc query: RUNNING"; else fail "sc query does not say RUNNING"; fi

body=$(api GET /mgmt/health || true)
if echo "$body" | jq -e '.ok == true' >/dev/null 2>&1; then pass "GET /mgmt/health: $body"; else fail "GET /mgmt/health: $body"; fi
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/mgmt/status")
if [ "$code" = 401 ]; then pass "GET /mgmt/status without the token: 401"; else fail "status without token: $code"; fi
body=$(api GET /mgmt/status || true)
if echo "$body" | jq -e 'type == "object"' >/dev/null 2>&1; then pass "GET /mgmt/status"; else fail "GET /mgmt/status: $body"; fi
body=$(api GET /mgmt/config || true)
if echo "$body" | jq -e '.organizationId == "org-wine"' >/dev/null 2>&1; then pass "GET /mgmt/config"; else fail "GET /mgmt/config: $body"; fi
if echo "$body" | grep -q "$token"; then fail "GET /mgmt/config shows the management token"; fi

# Two saves: the second replaces an existing agent.json, which a plain rename cannot on Windows.
for attempt in 1 2; do
  body=$(api POST /mgmt/config -H 'Content-Type: application/json' \
         --data "$(jq -n --arg r "$images_w" '{imagesRoot: $r}')" || true)
  if echo "$body" | jq -e '.ok == true' >/dev/null 2>&1 &&
     jq -e --arg r "$images_w" '.imagesRoot == $r' "$root_u/config/agent.json" >/dev/null 2>&1; then
    pass "POST /mgmt/config #$attempt rewrites agent.json"
  else
    fail "POST /mgmt/config #$attempt: $body"; cat "$root_u/config/agent.json"
  fi
done

# A drive letter no drive of the machine answers to (as a drive mapped at a user's logon is for the
# service) is refused, saying to use a UNC path, and agent.json keeps the folder in force.
body=$(api POST /mgmt/config -H 'Content-Type: application/json' -w '\n%{http_code}' \
       --data '{"imagesRoot":"Y:\\OpenDentImages"}' || true)
if [ "$(tail -1 <<<"$body")" = 400 ] && head -1 <<<"$body" | jq -e '.error | test("^imagesRoot is on a drive the background service cannot use .*use a UNC path")' >/dev/null 2>&1 &&
   jq -e --arg r "$images_w" '.imagesRoot == $r' "$root_u/config/agent.json" >/dev/null 2>&1; then
  pass "POST /mgmt/config with an unmapped drive letter: 400, use a UNC path"
else
  fail "POST /mgmt/config with an unmapped drive letter: $body"
fi

body=$(api GET '/mgmt/logs?lines=20' || true)
if echo "$body" | grep -q 'imagesRoot provisioned'; then pass "GET /mgmt/logs shows the daemon's own lines"; else fail "GET /mgmt/logs: $body"; fi

got=$(api GET /mgmt/patient-photo -G --data-urlencode "filePath=$images_w\\p1\\photo.jpg" | od -An -c | tr -d ' \n' || true)
want=$(od -An -c "$images_u/p1/photo.jpg" | tr -d ' \n')
if [ "$got" = "$want" ]; then pass "GET /mgmt/patient-photo serves a photo from the Wine drive"; else fail "patient-photo: got $got"; fi
code=$(api GET /mgmt/patient-photo -G --data-urlencode 'filePath=C:\secret.txt' -o /dev/null -w '%{http_code}' || true)
if [ "$code" = 403 ] || [ "$code" = 400 ]; then pass "a path outside the images folder is refused ($code)"; else fail "outside path: $code"; fi
code=$(api GET /mgmt/patient-photo -G --data-urlencode "filePath=$images_w\\..\\secret.txt" -o /dev/null -w '%{http_code}' || true)
if [ "$code" = 403 ] || [ "$code" = 400 ]; then pass "a .. escape is refused ($code)"; else fail ".. escape: $code"; fi

# The support report: every probe (sc.exe, DNS, TCP, the free space) run by the Windows program,
# within its bound, and the token nowhere in it.
body=$(api GET /mgmt/diagnostics --max-time 15 || true)
if echo "$body" | jq -e '(.services | length) == 3 and .services[0].name == "ElvoDentalConnect" and
     .services[0].running == true and (.installRoot.freeBytes > 0) and (.network | length) == 4 and
     (.os.version | test("Windows|Wine")) and .elapsedMs < 10000' >/dev/null 2>&1 &&
   ! echo "$body" | grep -q "$token"; then
  pass "GET /mgmt/diagnostics ($(echo "$body" | jq -r '.os.version'), $(echo "$body" | jq -r '.elapsedMs') ms)"
else
  fail "GET /mgmt/diagnostics: $body"
fi

t0=$(date +%s.%N)
"$wine" sc stop ElvoDentalConnect >/dev/null 2>&1 || true
stopped=0
for _ in $(seq 100); do
  if "$wine" sc query ElvoDentalConnect 2>&1 | tr -d '\r' | grep -q 'STOPPED'; then stopped=1; break; fi
  sleep 0.1
done
t1=$(date +%s.%N)
secs=$(echo "$t1 - $t0" | bc)
if ((stopped)) && [ "$(echo "$secs < 10" | bc)" = 1 ]; then pass "sc stop: STOPPED after ${secs} s"; else
  fail "sc stop: not stopped after ${secs} s"
  tail -15 "$root_u/logs/elvoconnect-daemon.log" 2>/dev/null | sed 's/^/      /' || true
fi
# The daemon says it stopped only once every worker has ended, so nothing may follow that line.
last=$(tail -1 "$root_u/logs/elvoconnect-daemon.log" 2>/dev/null | tr -d '\r')
if [[ $last == *"ElvoDental Connect daemon stopped" ]]; then pass "the daemon's last log line: daemon stopped"; else
  fail "the daemon's last log line: $last"
fi
if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/mgmt/health" 2>/dev/null)" = 000 ]; then
  pass "the port is closed after the stop"
else
  fail "the daemon still answers after sc stop"
fi

# Started by hand (from a console or a script) rather than by the service manager, the daemon is
# turned away by the service dispatcher and runs in the foreground, printing its lines.
fg_out="$WINEPREFIX/daemon-foreground.out"
"$wine" "$root_u/bin/elvoconnect.exe" daemon --install-root "$root_w" --api-base http://127.0.0.1:9 \
  >"$fg_out" 2>&1 </dev/null &
fg_pid=$!
up=0
for _ in $(seq 100); do
  if [ "$(status_of)" = 200 ]; then up=1; break; fi
  sleep 0.2
done
if ((up)) && tr -d '\r' <"$fg_out" | grep -q '\[INFO\] ElvoDental Connect daemon started$'; then
  pass "started by hand, the daemon runs in the foreground and prints its lines"
else
  fail "the daemon started by hand: $(tr -d '\r' <"$fg_out" | head -5)"
fi
kill "$fg_pid" 2>/dev/null || true
wait "$fg_pid" 2>/dev/null || true
for _ in $(seq 50); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/mgmt/health" 2>/dev/null)" = 000 ] && break
  sleep 0.2
done
