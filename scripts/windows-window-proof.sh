# Sourced by scripts/test-windows.sh (uses its $wine, $build, winpath, pass, fail, WINEPREFIX): the
# setup window of elvoconnect.exe under Wine, with tests/windows/browser_standin.exe installed where
# the program looks for Microsoft Edge (C:\Program Files (x86)\Microsoft\Edge\Application).
#
# The stand-in behaves as a Chromium-family browser does on an up-to-date Windows PC at the level
# the program sees it (Wine has no such browser, and Wine never drops a process's rights): started
# without --do-not-de-elevate it starts a copy of itself through the desktop shell, outside the
# program's job object, and ends with 0; whichever process stays loads the page, opens a window of
# the browser's class with the page's title and drives the bridge from a script, writing what it
# saw to msedge.log beside it.
#
#   1. The browser as the program starts it: the switch is on the command line, the stand-in stays
#      in the job, the window opens at 620 x 720 with the page's title, a bound call answers, quit
#      ends both, the profile folder is gone afterwards.
#   2. A browser that relaunches itself all the same (the stand-in ignores the switch): the copy,
#      outside the job, shows the page; the program waits for it rather than reporting that the
#      browser ended; quit ends both.
#   3. A second start while the wizard runs ends with 0, opens no second window and brings the
#      first (minimised) one back.
#   4. The wizard's bridge end to end through the stand-in, with elvoconnect_simoffice.exe (the same
#      program built with the simulated cloud on 127.0.0.1:29481 as its cloud): a code checked, an
#      install stopped as unprovisioned and the customer key check that follows it, a whole install
#      with its progress events and the customer key confirmed, and the uninstall.
#   5. A bcrypt.dll planted beside elvoconnect.exe is not loaded (a control program shows that it
#      would be, were the program not limiting its DLL search).

wp_window_proof() {
  if ! command -v Xvfb >/dev/null; then
    fail "setup window: Xvfb missing (scripts/install-deps.sh installs it)"
    return
  fi
  local xvfb_pid display
  if ! private_display 1280x1024x24; then
    fail "setup window: no X display of its own (Xvfb did not answer within 30 s)"
    return
  fi
  display=$proof_display
  xvfb_pid=$proof_xvfb_pid
  # Every Wine program of this proof sees the display (the first window makes the desktop).
  export DISPLAY="$display"

  local work edge_u log
  work=$(mktemp -d /tmp/elvo-window-proof.XXXXXX)
  edge_u="$WINEPREFIX/drive_c/Program Files (x86)/Microsoft/Edge/Application"
  mkdir -p "$edge_u"
  cp "$build/tests/windows/browser_standin.exe" "$edge_u/msedge.exe"
  log="$edge_u/msedge.log"
  # jq over the stand-in's log (one JSON object per line, Wine may add carriage returns).
  wp_q() { tr -d '\r' <"$log" | jq -s "$@"; }
  wp_run() { # <seconds> <exe> [env...]: runs the program in the foreground, prints its exit code
    local secs=$1 exe=$2
    shift 2
    env -u ELVO_BROWSER -u ELVO_SHELL DISPLAY="$display" "$@" timeout "$secs" "$wine" "$exe" \
      >"$work/out" 2>"$work/err" </dev/null
    echo $?
  }

  # The desktop shell the stand-in relaunches through: an explorer.exe outside the program's job,
  # as Windows' shell always is. Wine runs its own only while a desktop is up, so the stand-in
  # plays it (--keep-desktop), under that name.
  mkdir -p "$work/shell"
  cp "$build/tests/windows/browser_standin.exe" "$work/shell/explorer.exe"
  "$wine" "$work/shell/explorer.exe" "--keep-desktop=$(winpath "$work/desktop.stop")" >/dev/null 2>&1 </dev/null &
  local keeper_pid=$!

  # ---- 1. the browser as the program starts it ----------------------------------------------------
  rm -f "$log"
  local rc
  rc=$(wp_run 120 "$build/elvoconnect.exe")
  if [ "$rc" = 0 ]; then pass "setup window: elvoconnect.exe ran the window and ended with 0"; else
    fail "setup window: exit code $rc"; sed 's/^/      /' "$work/err" | tail -n 20; fi
  if [ ! -s "$log" ]; then
    fail "setup window: the stand-in browser was never started"
  else
    if wp_q -e '[.[] | select(.what == "start")] | length == 1 and (.[0].args | index("--do-not-de-elevate")) != null
                and .[0].inJob == true and .[0].copy == false' >/dev/null; then
      pass "setup window: the browser was started once, with --do-not-de-elevate, inside the program's job"
    else fail "setup window: the browser's start: $(wp_q -c '[.[] | select(.what == "start")]')"; fi
    if wp_q -e 'any(.[]; .what == "relaunched")' >/dev/null; then
      fail "setup window: the browser relaunched itself although told not to"; fi
    if wp_q -e 'any(.[]; .what == "launch" and .status == 303 and (.cookieFlags | test("HttpOnly"))
                and (.cookieFlags | test("SameSite=Strict")))' >/dev/null; then
      pass "setup window: the launch address set the session cookie (HttpOnly, SameSite=Strict)"
    else fail "setup window: launch: $(wp_q -c '[.[] | select(.what == "launch")]')"; fi
    if wp_q -e 'any(.[]; .what == "page" and .status == 200 and .title == "ElvoDental Connect" and .bridge
                and (.policy | startswith("default-src '"'none'"'")))' >/dev/null; then
      pass "setup window: the page came with the bridge, the title \"ElvoDental Connect\" and its content policy"
    else fail "setup window: page: $(wp_q -c '[.[] | select(.what == "page")]')"; fi
    if wp_q -e 'any(.[]; .what == "window" and .title == "ElvoDental Connect" and .width == 620 and .height == 720)' \
         >/dev/null; then
      pass "setup window: the window opened at 620 x 720"
    else fail "setup window: window: $(wp_q -c '[.[] | select(.what == "window")]')"; fi
    if wp_q -e 'any(.[]; .what == "answer" and .method == "IsWindows" and .reply.ok == true and .reply.v == true)' \
         >/dev/null; then
      pass "setup window: a bound call (IsWindows) answered true"
    else fail "setup window: no answer to IsWindows: $(wp_q -c '[.[] | select(.what == "answer" or .what == "no-answer")]')"; fi
    if wp_q -e 'any(.[]; .what == "close-event") and any(.[]; .what == "exit")' >/dev/null; then
      pass "setup window: quit closed the window and ended the browser"
    else fail "setup window: the browser did not end on quit"; fi
    local profile_w profile_u
    profile_w=$(wp_q -r '[.[] | select(.what == "exit")][0].profile // empty')
    profile_u=$("$wine" winepath -u "$profile_w" 2>/dev/null | tr -d '\r')
    if [ -n "$profile_w" ] && [ -n "$profile_u" ] && [ ! -e "$profile_u" ]; then
      pass "setup window: the browser's profile folder was removed"
    else fail "setup window: profile folder \"$profile_w\" is still there"; fi
  fi

  # ---- 2. a browser that relaunches itself outside the job all the same ------------------------------
  rm -f "$log"
  rc=$(wp_run 120 "$build/elvoconnect.exe" ELVO_STANDIN_IGNORE_SWITCH=1)
  if [ "$rc" = 0 ]; then pass "relaunching browser: elvoconnect.exe ended with 0"; else
    fail "relaunching browser: exit code $rc"; sed 's/^/      /' "$work/err" | tail -n 20; fi
  if [ -s "$log" ] && wp_q -e '[.[] | select(.what == "start")] | length == 2 and .[0].inJob == true and .[0].copy == false
                                and .[1].copy == true and .[1].inJob == false' >/dev/null &&
     wp_q -e 'any(.[]; .what == "relaunched")' >/dev/null; then
    pass "relaunching browser: the first process ended with 0 after starting a copy outside the job"
  else fail "relaunching browser: starts: $(wp_q -c '[.[] | select(.what == "start" or .what == "relaunched" or .what == "relaunch-failed")]' 2>/dev/null)"; fi
  # The copy is no child of the program's: it ends on its own once told to close.
  local copy_done='([.[] | select(.what == "start" and .copy == true)][0].pid) as $copy
         | any(.[]; .pid == $copy and .what == "answer" and .method == "IsWindows" and .reply.v == true)
           and any(.[]; .pid == $copy and .what == "exit")'
  for _ in $(seq 75); do
    [ -s "$log" ] && wp_q -e "$copy_done" >/dev/null 2>&1 && break
    sleep 0.2
  done
  if [ -s "$log" ] && wp_q -e "$copy_done" >/dev/null; then
    pass "relaunching browser: the copy's window reached the program, and quit ended it"
  else fail "relaunching browser: the copy did not get through: $(wp_q -c '[.[] | select(.copy == true or .what == "answer" or .what == "exit")]' 2>/dev/null)"; fi
  if grep -q "the browser ended before it showed the window" "$work/err" "$work/out"; then
    fail "relaunching browser: the program reported that the browser ended"; fi

  # ---- 3. a second start while the wizard runs ---------------------------------------------------------
  rm -f "$log" "$work/release"
  local release_w first_pid
  release_w=$(winpath "$work/release")
  jq -n --arg f "$release_w" '[{call: "IsWindows"}, {waitFile: $f}, {quit: true}]' >"$work/hold.json"
  env -u ELVO_BROWSER -u ELVO_SHELL DISPLAY="$display" ELVO_STANDIN_MINIMIZE=1 \
    ELVO_STANDIN_SCRIPT="$(winpath "$work/hold.json")" \
    timeout 180 "$wine" "$build/elvoconnect.exe" >"$work/out1" 2>"$work/err1" </dev/null &
  first_pid=$!
  local ready='any(.[]; .what == "answer") and any(.[]; .what == "minimized")'
  for _ in $(seq 300); do
    [ -s "$log" ] && wp_q -e "$ready" >/dev/null 2>&1 && break
    sleep 0.2
  done
  if wp_q -e "$ready" >/dev/null 2>&1; then
    rc=$(wp_run 60 "$build/elvoconnect.exe")
    if [ "$rc" = 0 ]; then pass "second start: ended with 0 while the first wizard runs"; else
      fail "second start: exit code $rc"; fi
    if wp_q -e '[.[] | select(.what == "start")] | length == 1' >/dev/null; then
      pass "second start: no second browser window was opened"
    else fail "second start: the browser was started again: $(wp_q -c '[.[] | select(.what == "start")]')"; fi
    local restored=""
    for _ in $(seq 50); do
      wp_q -e 'any(.[]; .what == "restored")' >/dev/null && { restored=1; break; }
      sleep 0.2
    done
    if [ -n "$restored" ]; then pass "second start: the first wizard's minimised window was brought back"; else
      fail "second start: the first wizard's window was not brought back"; fi
  else
    fail "second start: the first wizard never answered or was not minimised: $(tr -d '\r' <"$log" 2>/dev/null | tail -n 5)"
  fi
  touch "$work/release"
  if wait "$first_pid"; then pass "second start: the first wizard went on and ended with 0"; else
    fail "second start: the first wizard ended with $?"; sed 's/^/      /' "$work/err1" | tail -n 10; fi

  # ---- 4. the wizard's bridge end to end, against the simulated cloud --------------------------------
  wp_wizard_flow

  # ---- 5. a DLL planted beside the program -------------------------------------------------------------
  wp_planted_dll
  touch "$work/desktop.stop"
  wait "$keeper_pid" 2>/dev/null || true
  rm -f "$edge_u/msedge.exe" "$log"
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  unset DISPLAY
  rm -rf "$work"
}

# The program usually runs from the Downloads folder, elevated. A bcrypt.dll planted beside it
# (tests/windows/planted_dll.cpp, which writes a marker when loaded) must not be loaded, although
# the setup window uses bcrypt (its random secrets). Windows loads the DLL it finds; Wine takes its
# own built-in bcrypt even from the program's folder unless told to prefer a native one, so both
# runs prefer native DLLs for bcrypt; the control program, which imports bcrypt the ordinary way,
# shows that the plant is then loaded.
wp_planted_dll() {
  local dir_u="$WINEPREFIX/drive_c/users/Public/Downloads/planted" marker_w rc
  mkdir -p "$dir_u"
  cp "$build/tests/windows/planted/bcrypt.dll" "$build/tests/windows/planted_control.exe" "$build/elvoconnect.exe" "$dir_u/"
  marker_w=$(winpath "$work/planted.marker")
  rm -f "$work/planted.marker"
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;bcrypt=n,b" ELVO_PLANTED_MARKER="$marker_w" \
    "$wine" "$dir_u/planted_control.exe" >/dev/null 2>&1 </dev/null
  if [ ! -s "$work/planted.marker" ]; then
    fail "planted DLL: the control program did not load the planted bcrypt.dll, so the check below would prove nothing"
  else
    pass "planted DLL: a program importing bcrypt.dll the ordinary way loads the one planted beside it"
    rm -f "$work/planted.marker" "$log"
    rc=$(wp_run 120 "$dir_u/elvoconnect.exe" WINEDLLOVERRIDES="$WINEDLLOVERRIDES;bcrypt=n,b" ELVO_PLANTED_MARKER="$marker_w")
    if [ "$rc" = 0 ] && wp_q -e 'any(.[]; .what == "answer" and .reply.v == true)' >/dev/null 2>&1; then
      pass "planted DLL: elvoconnect.exe run from that folder showed its window (bcrypt in use)"
    else fail "planted DLL: elvoconnect.exe from that folder: exit code $rc"; fi
    if [ -s "$work/planted.marker" ]; then
      fail "planted DLL: elvoconnect.exe loaded the planted $(tr -d '\0' <"$work/planted.marker")"
    else pass "planted DLL: elvoconnect.exe did not load the bcrypt.dll planted beside it"; fi
  fi
  rm -rf "$dir_u"
}

wp_wizard_flow() {
  local sim="$build/tests/windows/elvoconnect_simoffice.exe"
  local devcloud=build/dev/tools/devcloud/devcloud
  if [ ! -x "$devcloud" ]; then
    cmake --preset dev >/dev/null && cmake --build --preset dev --target devcloud >/dev/null
  fi
  local cport mport token scen
  cport=$(sed -n 's/^ELVO_WIN_SIMOFFICE_CLOUD_PORT:STRING=//p' "$build/CMakeCache.txt")
  mport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  token="wine-window-tunnel-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  scen="$work/scenario.json"
  jq -n --argjson mport "$mport" --arg tok "$token" '{seed: 1218, codes: [
      {code: "ELVO-WINE-00000019", practiceName: "Waiting Wine Dental", customerKeyStatus: "unprovisioned"},
      {code: "ELVO-WINE-00000018", practiceName: "Wine Window Dental", tunnelHostname: "wine-window.tunnel.example",
       token: $tok, customerKeyStatus: "ready", validateOkAfter: 2, managementPort: $mport}]}' >"$scen"
  # The simulated cloud's port is fixed into the program; other runs on this machine wait their turn.
  exec 7>"/tmp/elvo-simoffice-$cport.lock"
  flock 7
  "$devcloud" --port "$cport" --ready-file "$work/cport" --scenario "$scen" \
    --tunnel-client-file "$build/tests/windows/tunnel_client_stub.exe" >"$work/devcloud.out" 2>&1 </dev/null &
  local devcloud_pid=$!
  for _ in $(seq 100); do [ -s "$work/cport" ] && break; sleep 0.1; done
  # The EHR: its API port as a listener here, its API service as a never-started stand-in.
  exec 8>/tmp/elvo-ehr-ports.lock
  flock 8
  python3 -c 'import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 30223)); s.listen(16); time.sleep(900)' </dev/null >/dev/null 2>&1 &
  local ehr_pid=$!
  "$wine" sc create OpenDentalAPIService binPath= "\"$(winpath "$PWD/$build/tests/windows/tunnel_client_stub.exe")\" tunnel run" \
    >/dev/null 2>&1 </dev/null || true

  jq -n '[
    {call: "ValidateCode", args: ["ELVO-WINE-00000019"]},
    {call: "ValidateCustomerKey"},
    {call: "StartInstall", args: ["ELVO-WINE-00000019", false]},
    {call: "ValidateCustomerKey"},
    {call: "StartInstall", args: ["ELVO-WINE-00000018", false]},
    {call: "ValidateCustomerKey", until: true, tries: 5, pause: 500},
    {call: "GetInstallRoot"},
    {call: "Uninstall"},
    {quit: true}]' >"$work/wizard.json"
  rm -f "$log"
  local rc
  if [ -s "$work/cport" ]; then
    rc=$(wp_run 600 "$sim" ELVO_STANDIN_SCRIPT="$(winpath "$work/wizard.json")")
  else
    rc="devcloud did not start: $(cat "$work/devcloud.out")"
  fi
  # The answers in the order the page asked.
  wp_answer() { wp_q -c "[.[] | select(.what == \"answer\")][$1].reply"; }
  if [ "$rc" = 0 ]; then pass "wizard through the stand-in: elvoconnect_simoffice.exe ended with 0"; else
    fail "wizard through the stand-in: $rc"; sed 's/^/      /' "$work/err" | tail -n 20; fi
  if [ -s "$log" ]; then
    if wp_q -e '[.[] | select(.what == "answer")][0].reply | .ok == true and .v.practiceName == "Waiting Wine Dental"
                and (.v | keys_unsorted) == ["practiceName", "tunnelHostname"]' >/dev/null; then
      pass "wizard: ValidateCode answered with the practice"
    else fail "wizard: ValidateCode: $(wp_answer 0)"; fi
    if wp_q -e '[.[] | select(.what == "answer")][1].reply | .ok == false and .e == "no active install session"' >/dev/null; then
      pass "wizard: ValidateCustomerKey before an install: \"no active install session\""
    else fail "wizard: first ValidateCustomerKey: $(wp_answer 1)"; fi
    if wp_q -e '[.[] | select(.what == "answer")][2].reply | .ok == true and .v.unprovisioned == true
                and .v.practiceName == "Waiting Wine Dental" and (.v | has("activationToken") | not)' >/dev/null; then
      pass "wizard: the install of an unprovisioned practice stopped as unprovisioned, without the activation token"
    else fail "wizard: unprovisioned StartInstall: $(wp_answer 2)"; fi
    if wp_q -e '[.[] | select(.what == "answer")][3].reply | .e != "no active install session"' >/dev/null; then
      pass "wizard: the key check after it reached the cloud: $(wp_q -r '[.[] | select(.what == "answer")][3].reply | .e // .v')"
    else fail "wizard: the key check after the unprovisioned install: $(wp_answer 3)"; fi
    if wp_q -e '[.[] | select(.what == "answer")][4].reply | .ok == true and .v.unprovisioned == false
                and .v.practiceName == "Wine Window Dental"' >/dev/null &&
       wp_q -e 'any(.[]; .what == "event" and .name == "install:progress" and .payload.step == "complete"
                and .payload.status == "done" and .payload.percent == 100)' >/dev/null; then
      pass "wizard: a whole install through the bridge, its progress events up to \"complete\""
    else fail "wizard: whole install: $(wp_answer 4); last events: $(wp_q -c '[.[] | select(.what == "event")] | .[-3:]')"; fi
    if wp_q -e '[.[] | select(.what == "answer" and .method == "ValidateCustomerKey")] | .[-1].reply.v == true' >/dev/null; then
      pass "wizard: the customer key was confirmed by polling"
    else fail "wizard: the customer key was never confirmed: $(wp_q -c '[.[] | select(.method == "ValidateCustomerKey")] | .[-1]')"; fi
    if wp_q -e '[.[] | select(.what == "answer" and .method == "Uninstall")][0].reply.ok == true' >/dev/null &&
       wp_q -e 'any(.[]; .what == "event" and .name == "uninstall:progress" and .payload.percent == 100)' >/dev/null; then
      pass "wizard: the uninstall through the bridge, with its progress events"
    else fail "wizard: uninstall: $(wp_q -c '[.[] | select(.method == "Uninstall")]')"; fi
    local root_u
    root_u=$("$wine" winepath -u "$(wp_q -r '[.[] | select(.method == "GetInstallRoot")][0].reply.v')" 2>/dev/null | tr -d '\r')
    if grep -rqF "$token" "$log" "$work/out" "$work/err" "$root_u/logs" 2>/dev/null; then
      fail "wizard: the tunnel token reached the page, the program's output or a log"
    else pass "wizard: the tunnel token is in no page answer, output or log"; fi
  else
    fail "wizard: the stand-in browser never started"
  fi
  for svc in ElvoDentalConnect cloudflared OpenDentalAPIService; do
    "$wine" sc stop "$svc" </dev/null >/dev/null 2>&1 || true
    "$wine" sc delete "$svc" </dev/null >/dev/null 2>&1 || true
  done
  kill "$ehr_pid" "$devcloud_pid" 2>/dev/null || true
  wait "$ehr_pid" "$devcloud_pid" 2>/dev/null || true
  flock -u 8
  exec 8>&-
  flock -u 7
  exec 7>&-
}

wp_window_proof
