# Sourced by scripts/test-windows.sh (uses its $wine, $build, winpath, pass and fail): elvoconnect.exe
# in GUI mode on a Windows without Edge or Chrome (a fresh Wine prefix has neither) must show the
# message box that says so and offers to install Microsoft Edge, not crash, write why it ended to
# its log, and end with exit code 0 once it is answered "No". Then a second start while a wizard
# holds the lock with no window on this desktop (as one in another user's session does) must say
# in a message box that setup is already running. Needs an X display of its own for Wine's windows.
#
# The program runs with administrator rights, so a browser the user could have put in place does
# not count: the browser stand-in (tests/windows/browser_standin.exe) is planted where the user can
# write (a per-user Chrome under %LOCALAPPDATA%, the user's own App Paths registration of
# msedge.exe, the ELVO_BROWSER variable), and the program must still find no browser and start none
# of them.

browser_proof() {
  if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    fail "GUI mode without a browser: Xvfb or xdotool missing (scripts/install-deps.sh installs them)"
    return
  fi
  local xvfb_pid display out err exe_pid win rc=""
  if ! private_display 1024x768x24; then
    fail "GUI mode without a browser: no X display of its own (Xvfb did not answer within 30 s)"
    return
  fi
  display=$proof_display
  xvfb_pid=$proof_xvfb_pid
  out=$(mktemp)
  err=$(mktemp)
  # Browsers only the user put in place.
  local local_w local_u planted=()
  # Every Wine program here sees the display: the first one that makes a window makes the
  # desktop of the whole run, which would otherwise have none.
  local_w=$(DISPLAY="$display" "$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null </dev/null | tr -d '\r')
  local_u=$("$wine" winepath -u "$local_w" 2>/dev/null | tr -d '\r')
  if [ -n "$local_u" ]; then
    mkdir -p "$local_u/Google/Chrome/Application" "$local_u/Planted"
    cp "$build/tests/windows/browser_standin.exe" "$local_u/Google/Chrome/Application/chrome.exe"
    cp "$build/tests/windows/browser_standin.exe" "$local_u/Planted/msedge.exe"
    planted=("$local_u/Google/Chrome/Application/chrome.log" "$local_u/Planted/msedge.log")
    rm -f "${planted[@]}"
    DISPLAY="$display" "$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /ve /d "$local_w\Planted\msedge.exe" /f \
      >/dev/null 2>&1 </dev/null
  else
    fail "GUI mode without a browser: no %LOCALAPPDATA% to plant a per-user browser in"
  fi
  # No Edge or Chrome where only an administrator can put one: the program must find none.
  # Wine's msgbox trace prints the box's text on standard error.
  env -u ELVO_SHELL ELVO_BROWSER="$local_w\Planted\msedge.exe" DISPLAY="$display" WINEDEBUG=-all,trace+msgbox \
    "$wine" "$build/elvoconnect.exe" >"$out" 2>"$err" &
  exe_pid=$!
  win=$(DISPLAY="$display" timeout 60 xdotool search --sync --name '^ElvoDental Connect$' 2>/dev/null | head -n1 || true)
  if [ -n "$win" ]; then
    pass "GUI mode without a browser: the message box \"ElvoDental Connect\" shows"
    if grep -q 'MSGBOX_OnInit.*Microsoft Edge, which is not installed on this computer.*install it for this computer now' "$err"; then
      pass "GUI mode without a browser: the box says Edge is missing and offers to install it"
    else
      fail "GUI mode without a browser: the box's text is not the expected one"; grep MSGBOX "$err" | sed 's/^/      /'
    fi
    # "No": the keyboard answer of a Yes/No message box.
    DISPLAY="$display" xdotool windowactivate --sync "$win" key --clearmodifiers n 2>/dev/null ||
      DISPLAY="$display" xdotool key --window "$win" n 2>/dev/null || true
  else
    fail "GUI mode without a browser: no message box within 60 s (display $display; what Wine said:)"
    grep -v '^trace:msgbox' "$err" | tail -n 15 | sed 's/^/      /'
  fi
  for _ in $(seq 100); do kill -0 "$exe_pid" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$exe_pid" 2>/dev/null; then
    fail "GUI mode without a browser: the program did not end after the message box was answered"
    kill "$exe_pid" 2>/dev/null || true
  else
    wait "$exe_pid" && rc=0 || rc=$?
    if [ "$rc" = 0 ]; then
      pass "GUI mode without a browser: the program ended with exit code 0"
    else
      fail "GUI mode without a browser: exit code $rc"; sed 's/^/      /' "$err" | tail -n 20
    fi
    if grep -q "no web browser to show the window" "$err" "$out"; then
      pass "GUI mode without a browser: it reports \"no web browser to show the window\""
    else
      fail "GUI mode without a browser: the error was not reported"; sed 's/^/      /' "$err" "$out" | tail -n 20
    fi
    if grep -qs "\[ERROR\] setup ended: no web browser to show the window" \
         "$WINEPREFIX/drive_c/ProgramData/ElvoDental Connect/logs/"elvodental-connect-*.log; then
      pass "GUI mode without a browser: why it ended is in the log under ProgramData"
    else fail "GUI mode without a browser: no log line under ProgramData\\ElvoDental Connect\\logs"; fi
  fi
  if ((${#planted[@]})); then
    local started=""
    for f in "${planted[@]}"; do [ -s "$f" ] && started+=" $f"; done
    if [ -z "$started" ]; then
      pass "GUI mode without a browser: none of the browsers the user planted (per-user Chrome, HKCU App Paths, ELVO_BROWSER) was started"
    else
      fail "GUI mode without a browser: a user-planted browser was started:$started"
    fi
    rm -rf "$local_u/Google" "$local_u/Planted"
    DISPLAY="$display" "$wine" reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /f >/dev/null 2>&1 </dev/null
  fi

  # A wizard in another session: its lock is there, its window is not on this desktop.
  local release hold_pid
  release=$(mktemp -u /tmp/elvo-release.XXXXXX)
  DISPLAY="$display" "$wine" "$build/tests/windows/hold_wizard_lock.exe" "$(winpath "$release")" >/dev/null 2>&1 </dev/null &
  hold_pid=$!
  sleep 2
  env -u ELVO_SHELL DISPLAY="$display" WINEDEBUG=-all,trace+msgbox \
    "$wine" "$build/elvoconnect.exe" >"$out" 2>"$err" </dev/null &
  exe_pid=$!
  win=$(DISPLAY="$display" timeout 60 xdotool search --sync --name '^ElvoDental Connect$' 2>/dev/null | head -n1 || true)
  if [ -n "$win" ] && grep -q 'MSGBOX_OnInit.*setup is already running on this computer' "$err"; then
    pass "second start in another session: a message box says setup is already running on this computer"
  else
    fail "second start in another session: no box saying setup is already running"; grep MSGBOX "$err" | sed 's/^/      /'
  fi
  [ -n "$win" ] && { DISPLAY="$display" xdotool windowactivate --sync "$win" key --clearmodifiers Return 2>/dev/null ||
    DISPLAY="$display" xdotool key --window "$win" Return 2>/dev/null || true; }
  for _ in $(seq 100); do kill -0 "$exe_pid" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$exe_pid" 2>/dev/null; then
    fail "second start in another session: the program did not end after the box"
    kill "$exe_pid" 2>/dev/null || true
  elif wait "$exe_pid"; then
    pass "second start in another session: ended with 0"
  else fail "second start in another session: exit code $?"; fi
  touch "$release"
  wait "$hold_pid" 2>/dev/null || true
  rm -f "$release"

  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -f "$out" "$err"
}
browser_proof
