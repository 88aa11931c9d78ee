# Sourced by scripts/test-windows.sh (uses its $wine, $build, pass and fail): elvoconnect.exe in GUI
# mode on a Windows without Edge or Chrome (a fresh Wine prefix has neither) must show the message
# box that says so, not crash, and end with exit code 0 once it is answered "No" (Yes would open
# the download page). Needs an X display of its own for Wine's windows.

browser_proof() {
  if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    fail "GUI mode without a browser: Xvfb or xdotool missing (scripts/install-deps.sh installs them)"
    return
  fi
  local dispfile xvfb_pid display out err exe_pid win rc=""
  dispfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dispfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -s "$dispfile" ] && break; sleep 0.1; done
  display=":$(head -n1 "$dispfile")"
  rm -f "$dispfile"
  out=$(mktemp)
  err=$(mktemp)
  # No browser named from outside, no Edge or Chrome in the prefix: the program must find none.
  # Wine's msgbox trace prints the box's text on standard error.
  env -u ELVO_BROWSER -u ELVO_SHELL DISPLAY="$display" WINEDEBUG=-all,trace+msgbox \
    "$wine" "$build/elvoconnect.exe" >"$out" 2>"$err" &
  exe_pid=$!
  win=$(DISPLAY="$display" timeout 60 xdotool search --sync --name '^ElvoDental Connect$' 2>/dev/null | head -n1 || true)
  if [ -n "$win" ]; then
    pass "GUI mode without a browser: the message box \"ElvoDental Connect\" shows"
    if grep -q 'MSGBOX_OnInit.*Microsoft Edge, which is not installed on this computer.*download page' "$err"; then
      pass "GUI mode without a browser: the box says Edge is missing and offers the download page"
    else
      fail "GUI mode without a browser: the box's text is not the expected one"; grep MSGBOX "$err" | sed 's/^/      /'
    fi
    # "No": the keyboard answer of a Yes/No message box.
    DISPLAY="$display" xdotool windowactivate --sync "$win" key --clearmodifiers n 2>/dev/null ||
      DISPLAY="$display" xdotool key --window "$win" n 2>/dev/null || true
  else
    fail "GUI mode without a browser: no message box within 60 s"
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
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -f "$out" "$err"
}
browser_proof
