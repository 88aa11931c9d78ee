# Sourced by scripts/test-windows.sh (needs: wine, winpath, build, pass, fail, WINEPREFIX).
# The commands an IT provider's scripts run, as the Windows program: their exit codes with the
# output going to a file, the Event Log source a starting daemon registers and an event written
# through it, and the uninstall that removes the source and the Apps & Features entry.
#
# What Wine cannot do, and how this run allows for it:
#   - Wine keeps no Event Log to read back: ReportEventW hands each event's text to its debug
#     channel "eventlog" (errors as err:eventlog), which is what is checked here.
#   - Wine runs every program with administrator rights, so the refusal without them is proven
#     on the Linux host only (tests/cli_test.cpp).
#   - A console window (an interactive cmd prompt) cannot be driven here: the output checked is the
#     one a script or a management tool collects, a file.

echo "==> windows: the commands for scripts, the Event Log source and the Apps & Features entry"
cp_work=$(mktemp -d /tmp/elvo-commands-proof.XXXXXX)
cp_root_w='C:\ProgramData\ElvoDental Commands Proof'
cp_uninstall_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\ElvoDentalConnect'
cp_source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ElvoDentalConnect'

# A usage error and the status of a root where nothing is installed, with the output in a file.
cp_rc=0
"$wine" "$build/elvoconnect.exe" install --setup-code </dev/null >"$cp_work/usage.txt" 2>&1 || cp_rc=$?
if [ "$cp_rc" = 2 ] && tr -d '\r' <"$cp_work/usage.txt" | grep -q '^flag needs an argument: -setup-code$'; then
  pass "install without a code's value: exit code 2, the problem in the output file"
else
  fail "install --setup-code: exit code $cp_rc"; sed 's/^/      /' "$cp_work/usage.txt"
fi
cp_rc=0
"$wine" "$build/elvoconnect.exe" status --install-root "$cp_root_w" </dev/null >"$cp_work/status.txt" 2>&1 || cp_rc=$?
if [ "$cp_rc" = 2 ] && tr -d '\r' <"$cp_work/status.txt" | grep -qF "ElvoDental Connect is not installed in $cp_root_w"; then
  pass "status where nothing is installed: exit code 2"
else
  fail "status where nothing is installed: exit code $cp_rc"; sed 's/^/      /' "$cp_work/status.txt"
fi

# A daemon that cannot read its configuration: the source registered, the start failure (1002)
# written through it.
cp_rc=0
WINEDEBUG=err+eventlog "$wine" "$build/elvoconnect.exe" daemon --install-root "$cp_root_w" </dev/null \
  >"$cp_work/daemon.txt" 2>&1 || cp_rc=$?
if "$wine" reg query "$cp_source_key" /v EventMessageFile </dev/null 2>/dev/null | tr -d '\r' | grep -qi 'elvoconnect.exe'; then
  pass "the daemon registered the event source ElvoDentalConnect with itself as the message file"
else
  fail "no event source ElvoDentalConnect in the registry"
fi
if [ "$cp_rc" = 1 ] && tr -d '\r' <"$cp_work/daemon.txt" | grep -q 'err:eventlog.*ElvoDental Connect daemon could not start'; then
  pass "the failed start written through the source as an error event"
else
  fail "no error event for the failed start (exit code $cp_rc)"; sed 's/^/      /' "$cp_work/daemon.txt"
fi

# The uninstall removes the source and the Apps & Features entry (here one put in place by hand, as
# an install leaves it; the install itself is proven to write it in windows-install-proof.sh).
"$wine" reg add "$cp_uninstall_key" /v DisplayName /t REG_SZ /d "ElvoDental Connect" /f </dev/null >/dev/null 2>&1
cp_rc=0
"$wine" "$build/elvoconnect.exe" uninstall --install-root "$cp_root_w" </dev/null >"$cp_work/uninstall.txt" 2>&1 || cp_rc=$?
if [ "$cp_rc" = 0 ] && tr -d '\r' <"$cp_work/uninstall.txt" | grep -q '100% complete done: Uninstalled'; then
  pass "uninstall: exit code 0, one line per step"
else
  fail "uninstall: exit code $cp_rc"; sed 's/^/      /' "$cp_work/uninstall.txt"
fi
if "$wine" reg query "$cp_source_key" </dev/null >/dev/null 2>&1; then fail "the event source is still registered"; else
  pass "the uninstall removed the event source"; fi
if "$wine" reg query "$cp_uninstall_key" </dev/null >/dev/null 2>&1; then fail "the Apps & Features entry is still there"; else
  pass "the uninstall removed the Apps & Features entry"; fi
rm -rf "$cp_work"
