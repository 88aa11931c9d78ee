# Sourced by scripts/test-windows.sh after scripts/windows-service-proof.sh (needs what both set:
# wine, build, pass, fail, WINEPREFIX, root_u, root_w, port, token, api). The self-update swap with
# the real apply-update.cmd, written by the program's own code, run by Wine's cmd.exe against the
# ElvoDentalConnect service through Wine's sc.exe:
#   a. the daemon's own update path (POST /mgmt/update, a release served from here over loopback):
#      the new program proves itself and answers, the old one is kept as the backup;
#   b. a new program that runs as a service but never proves itself (and is slow to stop):
#      rolled back, the old program answers and reports the failure, exit code 2;
#   d. the staged release vanishes before the swap: nothing replaced, the old program runs, exit 1;
#   c. the running program takes five seconds to stop (longer than a fixed pause): the swap waits
#      for STOPPED, the new program proves itself, exit code 0.
# b, c and d run the script straight under `cmd /C` (written by tests/windows/update_prepare.exe,
# which calls the daemon's own function) so that its exit code can be read; the daemon itself
# starts it detached and never sees one.
#
# What Wine cannot do, and how the proof allows for it (each printed as a note when it happens):
#   - Wine 8's findstr.exe is a stub: it prints nothing and always ends with 0, so "sc query |
#     findstr STOPPED" would say "stopped" at once. Windows' findstr ends with 1 when nothing
#     matches, which the script relies on. The proof puts a stand-in findstr (literal search, as
#     Windows' does) into the prefix; the script is not bent around Wine.
#   - Wine has no timeout.exe; the script waits with `ping -n 2 127.0.0.1` anyway (timeout refuses
#     to run without a console, as a service's child has none).
#   - Wine's `sc config` does not change the command line, so the service is deleted and created
#     again to point the daemon at the local release server.

echo "==> windows: the self-update swap under Wine's cmd.exe and sc.exe"
update_proof_start=$SECONDS
tw="$build/tests/windows"
bin_u="$root_u/bin"
bin_w="$root_w\\bin"
work_u=$(mktemp -d "$WINEPREFIX/drive_c/update-proof.XXXXXX")
work_w="C:\\$(basename "$work_u")"
sha() { sha256sum "$1" 2>/dev/null | cut -d' ' -f1; }
mtime() { stat -c %Y "$1" 2>/dev/null || echo 0; }
health_code() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "Authorization: Bearer $token" "http://127.0.0.1:$port/mgmt/health" 2>/dev/null || echo 000; }
wait_health() {  # seconds
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    [ "$(health_code)" = 200 ] && return 0
    sleep 0.2
  done
  return 1
}
svc_state() { "$wine" sc query ElvoDentalConnect 2>&1 | tr -d '\r' | grep -Eo 'RUNNING|STOPPED|START_PENDING|STOP_PENDING' | head -1; }
wait_state() {  # state seconds
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    [ "$(svc_state)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
# Stops the service and waits for STOPPED; prints how long the stop took (Wine's stop times vary).
stop_service() {  # what
  local t0 end
  t0=$(date +%s.%N)
  "$wine" sc stop ElvoDentalConnect >/dev/null 2>&1
  wait_state STOPPED 30
  local rc=$?
  echo "      $1: sc stop -> $( ((rc == 0)) && echo STOPPED || echo "still $(svc_state)") after $(printf "%.2f" "$(echo "$(date +%s.%N) - $t0" | bc)") s"
  return $rc
}
# Runs a batch file under Wine's cmd.exe; sets run_rc and run_secs.
run_cmd() {
  local t0=$SECONDS
  "$wine" cmd /C "$1" >"$WINEPREFIX/run.out" 2>&1 </dev/null
  run_rc=$?
  run_secs=$((SECONDS - t0))
}
wait_event() {  # exact message: the daemon reports a failed update just after it starts
  local end=$((SECONDS + 10))
  while ((SECONDS < end)); do
    error_events | grep -qxF "$1" && return 0
    sleep 0.5
  done
  return 1
}
# Writes the script through the daemon's own function (update_prepare.exe); sets script_w to its
# Windows path, or fails the case.
prepare() {  # case version
  script_w=$("$wine" "$tw/update_prepare.exe" "$root_w" "$bin_w\\elvoconnect-update.exe" "$2" 2>&1 | tr -d '\r')
  if [ "$script_w" = "$bin_w\\apply-update.cmd" ] && [ -f "$bin_u/apply-update.cmd" ]; then return 0; fi
  fail "$1: update_prepare.exe: $script_w"
  return 1
}
error_events() { api GET /mgmt/status 2>/dev/null | jq -r '.events[]? | select(.level == "ERROR") | .message' 2>/dev/null; }
daemon_log() { tr -d '\r' <"$root_u/logs/elvoconnect-daemon.log" 2>/dev/null; }
show_log() { echo "      daemon log (last lines):"; daemon_log | tail -15 | sed 's/^/        /'; }
# Waits (at most 20 s) until the daemon that runs now has ended its first watchdog pass, whose last
# line names the EHR's port. A stop in the middle of that pass, while its sc.exe children run, is
# the service proof's case; here, once in about twenty stops, Wine's service manager never took the
# STOPPED report of a daemon stopped that way (the daemon had logged "daemon stopped" and every
# thread of ours had ended; its service thread waited for services.exe's answer), which would make
# the swap cases below about Wine rather than about the script.
settle() {
  local end=$((SECONDS + 20))
  while ((SECONDS < end)); do
    daemon_log | awk '/daemon started/ {seen = 0} /EHR target port/ {seen = 1} END {exit !seen}' && return 0
    sleep 0.2
  done
  echo "      note: the daemon's first watchdog pass had not ended after 20 s"
}

# ---- the constructs the script relies on, as Wine's cmd.exe runs them -------------------------------
"$wine" sc query ElvoDentalConnect >/dev/null 2>&1  # the service is STOPPED after the service proof
printf '%s\r\n' '@echo off' 'echo abc| findstr /L /C:"xyz" >nul' 'echo nomatch=%ERRORLEVEL%' >"$work_u/stubcheck.cmd"
run_cmd "$work_w\\stubcheck.cmd"
if tr -d '\r' <"$WINEPREFIX/run.out" | grep -q '^nomatch=0$'; then
  echo "      note: Wine's findstr says \"found\" when nothing matches (Windows' ends with 1); a stand-in findstr is put into this prefix"
  cp "$tw/findstr_standin.exe" "$WINEPREFIX/drive_c/windows/system32/findstr.exe"
  "$wine" reg add 'HKCU\Software\Wine\DllOverrides' /v findstr.exe /d native /f >/dev/null 2>&1
fi
printf '%s\r\n' '@echo off' 'setlocal' \
  'sc.exe query ElvoDentalConnect | findstr /L /C:"STOPPED" >nul' 'echo stopped=%ERRORLEVEL%' \
  'sc.exe query ElvoDentalConnect | findstr /L /C:"RUNNING" >nul' 'echo running=%ERRORLEVEL%' \
  'if not errorlevel 1 (echo notel1=yes) else (echo notel1=no)' \
  ">\"$work_w\\marker file\" echo word" \
  'ping -n 2 127.0.0.1 >nul' 'echo ping=%ERRORLEVEL%' \
  "copy /Y \"$work_w\\absent\" \"$work_w\\copied\" >nul 2>&1" 'echo copy=%ERRORLEVEL%' \
  'if errorlevel 1 (' '  echo block=entered' ')' \
  'set /a polls=0' 'set /a polls+=1' 'set /a polls+=1' 'if %polls% GEQ 2 echo geq=yes' \
  "start \"\" /B \"$work_w\\started.cmd\"" 'ping -n 2 127.0.0.1 >nul' \
  'set rc=7' 'del /f /q "%~f0" >nul 2>&1 & exit %rc%' >"$work_u/constructs.cmd"
printf '%s\r\n' '@echo off' ">\"$work_w\\started\" echo started" 'exit /b 0' >"$work_u/started.cmd"
t0=$(date +%s.%N)
run_cmd "$work_w\\constructs.cmd"
out=$(tr -d '\r' <"$WINEPREFIX/run.out")
check_out() {  # expected-line label
  if grep -qx "$1" <<<"$out"; then pass "cmd.exe: $2"; else fail "cmd.exe: $2 (wanted $1; got: $(tr '\n' ' ' <<<"$out"))"; fi
}
check_out 'stopped=0' 'sc query | findstr /L /C:"STOPPED" finds a stopped service (ERRORLEVEL 0)'
check_out 'running=1' 'sc query | findstr /L /C:"RUNNING" on a stopped service: ERRORLEVEL 1'
check_out 'notel1=no' '"if not errorlevel 1" after a failed findstr'
check_out 'ping=0' 'ping -n 2 127.0.0.1 (ERRORLEVEL 0)'
check_out 'copy=1' 'a failed copy sets ERRORLEVEL 1'
check_out 'block=entered' '"if errorlevel 1 (" block'
check_out 'geq=yes' 'set /a counting and "if %polls% GEQ"'
if [ "$(tr -d '\r\n ' <"$work_u/marker file" 2>/dev/null)" = word ]; then pass 'cmd.exe: >"file" echo word'; else fail 'cmd.exe: >"file" echo word'; fi
if [ -f "$work_u/started" ]; then pass 'cmd.exe: start "" /B runs a batch file'; else fail 'cmd.exe: start "" /B did not run the batch file'; fi
if [ "$run_rc" = 7 ] && [ ! -e "$work_u/constructs.cmd" ]; then
  pass "cmd.exe: the self-delete line (del \"%~f0\" & exit %rc%) removes the script and ends with its code (7)"
else
  fail "cmd.exe: self-delete line: exit $run_rc, script $( [ -e "$work_u/constructs.cmd" ] && echo still there || echo gone)"
fi
secs=$(echo "$(date +%s.%N) - $t0" | bc)
if [ "$(echo "$secs >= 1.5" | bc)" = 1 ]; then pass "cmd.exe: the two pings waited ${secs} s in all"; else fail "cmd.exe: two one-second pauses took only ${secs} s"; fi
printf '%s\r\n' '@echo off' 'timeout /t 1 /nobreak >nul' 'echo timeout=%ERRORLEVEL%' >"$work_u/timeout.cmd"
run_cmd "$work_w\\timeout.cmd"
if ! tr -d '\r' <"$WINEPREFIX/run.out" | grep -qx 'timeout=0'; then
  echo "      note: Wine has no working timeout.exe ($(tr -d '\r' <"$WINEPREFIX/run.out" | tail -1)); the script does not use it"
fi

# ---- the service, pointed at a release server on loopback -------------------------------------------
cloud_u="$work_u/cloud"
mkdir -p "$cloud_u/api" "$cloud_u/rel"
cport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$cloud_u" "$cport" >"$WINEPREFIX/cloud.log" 2>&1 &
update_cloud_pid=$!
stop_service "before registering again" || fail "the service did not stop before registering again"
"$wine" sc delete ElvoDentalConnect >/dev/null 2>&1
if sc_out=$("$wine" sc create ElvoDentalConnect binPath= "\"$root_w\\bin\\elvoconnect.exe\" daemon -install-root \"$root_w\" -api-base http://127.0.0.1:$cport" 2>&1); then
  pass "the service registered again with the release server at 127.0.0.1:$cport"
else
  fail "sc create (again): $sc_out"
fi
up=0
for attempt in 1 2 3; do
  "$wine" sc start ElvoDentalConnect >/dev/null 2>&1
  if wait_health 15; then up=1; break; fi
  echo "      start try $attempt: no answer"
done
if ((up)); then pass "the daemon answers before the update"; else fail "the daemon never answered before the update"; show_log; fi

orig_u="$work_u/elvoconnect-orig.exe"
cp "$bin_u/elvoconnect.exe" "$orig_u"
orig_hash=$(sha "$orig_u")
running_version=$(api GET /mgmt/status 2>/dev/null | jq -r '.version // empty')
echo "      running version: ${running_version:-unknown}"

# ---- a. the daemon's own update path: the new program proves itself -----------------------------------
# The new release is the same program with bytes appended (a PE file ignores them): its digest tells
# which one runs. It reports the same version; the health marker and the file prove the swap. The
# build fixes a publisher, so the release is signed by it afresh, the appended bytes included.
rel_u="$cloud_u/rel/elvoconnect-new.exe"
osslsigncode remove-signature -in "$orig_u" -out "$rel_u" >/dev/null 2>&1 || cp "$orig_u" "$rel_u"
printf 'ELVO-WINE-UPDATE-PROOF-RELEASE' >>"$rel_u"
scripts/sign-windows.sh "$rel_u" 2>/dev/null || fail "a: signing the release failed"
new_hash=$(sha "$rel_u")
jq -n --arg h "$new_hash" --argjson n "$(stat -c %s "$rel_u")" \
  '{version: "9.9.1-wine", builtAt: "2026-01-01T00:00:00Z", gitCommit: "wine", filename: "elvoconnect.exe",
    path: "/rel/elvoconnect-new.exe", sha256: $h, sizeBytes: $n}' >"$cloud_u/api/version"
marker_before=$(mtime "$bin_u/update-ok")
sleep 1  # marker times are whole seconds
t_a=$(date +%s)
body=$(api POST /mgmt/update --max-time 60 -w ' %{http_code}' 2>&1)
if [ "${body##* }" = 202 ] && echo "${body% *}" | jq -e '.status == "scheduled"' >/dev/null 2>&1; then
  pass "a: POST /mgmt/update downloads the release and schedules the swap (202)"
else
  fail "a: POST /mgmt/update: $body"; show_log
fi
# The script deletes itself when it has finished, either way.
end=$((SECONDS + 150))
while ((SECONDS < end)) && [ -e "$bin_u/apply-update.cmd" ]; do sleep 0.5; done
echo "      a: the script finished after $(($(date +%s) - t_a)) s"
if [ ! -e "$bin_u/apply-update.cmd" ]; then pass "a: apply-update.cmd ran and deleted itself"; else fail "a: apply-update.cmd still there after 150 s"; fi
if wait_health 30; then pass "a: the new program answers after the swap"; else fail "a: nothing answers after the swap"; show_log; fi
if [ "$(sha "$bin_u/elvoconnect.exe")" = "$new_hash" ]; then pass "a: elvoconnect.exe is the new release"; else fail "a: elvoconnect.exe is not the new release"; fi
if [ "$(sha "$bin_u/elvoconnect-old.exe")" = "$orig_hash" ]; then pass "a: the old program is kept as elvoconnect-old.exe"; else fail "a: no backup of the old program"; fi
if [ "$(mtime "$bin_u/update-ok")" -ge "$t_a" ] && [ "$(mtime "$bin_u/update-ok")" -gt "$marker_before" ] &&
   [ "$(tr -d '\r\n' <"$bin_u/update-ok")" = "$running_version" ]; then
  pass "a: the health marker is fresh and names $(tr -d '\r\n' <"$bin_u/update-ok")"
else
  fail "a: health marker not fresh (mtime $(mtime "$bin_u/update-ok"), update at $t_a)"
fi
if [ ! -e "$bin_u/elvoconnect-update.exe" ] && [ ! -e "$bin_u/update-attempt" ] && [ ! -e "$bin_u/update-failed" ]; then
  pass "a: the staged release and the attempt record are removed once proven"
else
  fail "a: left behind: $(cd "$bin_u" && ls elvoconnect-update.exe update-attempt update-failed 2>/dev/null | tr '\n' ' ')"
fi
if [ "$(svc_state)" = RUNNING ]; then pass "a: sc query: RUNNING"; else fail "a: sc query: $(svc_state)"; fi
want="update to 9.9.1-wine is signed by $test_publisher"
if daemon_log | grep -F "$want" | grep -q INFO; then pass "a: the daemon checked the publisher: \"$want\""; else fail "a: no INFO line \"$want\""; show_log; fi

# ---- b. a new program that never proves itself ------------------------------------------------------
before_hash=$(sha "$bin_u/elvoconnect.exe")
rm -f "$bin_u/stub-stopped"
cp "$tw/stub_service.exe" "$bin_u/elvoconnect-update.exe"
stub_hash=$(sha "$tw/stub_service.exe")
settle
if prepare b 9.9.2-never; then
  run_cmd "$script_w"
else
  run_rc="(not run)" run_secs=0
fi
echo "      b: the script ended after $run_secs s"
if [ "$run_rc" = 2 ]; then pass "b: the script ends with exit code 2"; else fail "b: exit code $run_rc (want 2)"; fi
if [ -e "$bin_u/stub-stopped" ]; then pass "b: the unproven program was stopped (slowly) before the old one went back"; else fail "b: the unproven program never finished stopping"; fi
if wait_health 30; then pass "b: the old program answers after the rollback"; else fail "b: nothing answers after the rollback"; show_log; fi
if [ "$(sha "$bin_u/elvoconnect.exe")" = "$before_hash" ]; then pass "b: elvoconnect.exe is the old program again"; else fail "b: elvoconnect.exe is not the old program"; fi
if [ "$(sha "$bin_u/elvoconnect-update.exe")" = "$stub_hash" ]; then pass "b: the staged release is kept for a retry"; else fail "b: the staged release is gone"; fi
want="update to 9.9.2-never failed its health check; rolled back to $running_version"
if wait_event "$want"; then pass "b: /mgmt/status has the ERROR event \"$want\""; else fail "b: no ERROR event \"$want\" (events: $(error_events | tr '\n' '|'))"; fi
if daemon_log | grep -F "$want" | grep -q ERROR; then pass "b: the daemon log has the ERROR line"; else fail "b: the daemon log lacks the ERROR line"; show_log; fi
if [ ! -e "$bin_u/update-failed" ] && [ ! -e "$bin_u/apply-update.cmd" ]; then pass "b: the failure record was read; the script deleted itself"; else fail "b: update-failed or apply-update.cmd left behind"; fi

echo "      note: a new program that crashes at start is proven through winsim only (tests/update_swap_test.cpp): like b it costs the script's whole 60-round wait"

# ---- d. the staged release vanishes before the swap ------------------------------------------------
before_hash=$(sha "$bin_u/elvoconnect.exe")
cp "$orig_u" "$bin_u/elvoconnect-update.exe"
settle
if prepare d 9.9.3-vanished; then
  rm -f "$bin_u/elvoconnect-update.exe"
  run_cmd "$script_w"
else
  run_rc="(not run)" run_secs=0
fi
echo "      d: the script ended after $run_secs s"
if [ "$run_rc" = 1 ]; then pass "d: the script ends with exit code 1"; else fail "d: exit code $run_rc (want 1)"; fi
if wait_health 30; then pass "d: the old program answers"; else fail "d: nothing answers"; show_log; fi
if [ "$(sha "$bin_u/elvoconnect.exe")" = "$before_hash" ]; then pass "d: elvoconnect.exe was not replaced"; else fail "d: elvoconnect.exe changed"; fi
want="update to 9.9.3-vanished failed: the staged release vanished before the swap; still running $running_version"
if wait_event "$want"; then pass "d: /mgmt/status has the ERROR event"; else fail "d: no ERROR event \"$want\" (events: $(error_events | tr '\n' '|'))"; fi

# ---- c. the running program is slow to stop ------------------------------------------------------------
# The stub service (five seconds to stop) stands in as the running program; the real program is the
# new release.
settle
stop_service "c, before the stand-in" || fail "c: the daemon did not stop"
cp "$tw/stub_service.exe" "$bin_u/elvoconnect.exe"
rm -f "$bin_u/stub-stopped"
"$wine" sc start ElvoDentalConnect >/dev/null 2>&1
if wait_state RUNNING 20; then pass "c: the slow-to-stop stand-in runs as the service"; else fail "c: the stand-in does not run: $(svc_state)"; fi
cp "$orig_u" "$bin_u/elvoconnect-update.exe"
marker_before=$(mtime "$bin_u/update-ok")
sleep 1
t_c=$(date +%s)
if prepare c 9.9.4-slowstop; then
  run_cmd "$script_w"
else
  run_rc="(not run)" run_secs=0
fi
echo "      c: the script ended after $run_secs s"
if [ "$run_rc" = 0 ]; then pass "c: the script ends with exit code 0"; else fail "c: exit code $run_rc (want 0)"; tr -d '\r' <"$WINEPREFIX/run.out" | tail -5; fi
if [ -e "$bin_u/stub-stopped" ]; then pass "c: the swap waited until the slow program had stopped"; else fail "c: the slow program never finished stopping"; fi
if wait_health 30; then pass "c: the new program answers"; else fail "c: nothing answers"; show_log; fi
if [ "$(sha "$bin_u/elvoconnect.exe")" = "$orig_hash" ] && [ "$(sha "$bin_u/elvoconnect-old.exe")" = "$stub_hash" ]; then
  pass "c: the new program is in place, the slow one kept as the backup"
else
  fail "c: the files are not as swapped"
fi
if [ "$(mtime "$bin_u/update-ok")" -ge "$t_c" ] && [ "$marker_before" -lt "$t_c" ]; then
  pass "c: the earlier marker was replaced by a fresh one"
else
  fail "c: health marker not fresh"
fi

stop_service "the end" || fail "the daemon did not stop at the end"
kill "$update_cloud_pid" 2>/dev/null
wait "$update_cloud_pid" 2>/dev/null
update_cloud_pid=""
echo "      (the update proof took $((SECONDS - update_proof_start)) s)"
