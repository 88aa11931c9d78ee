#!/usr/bin/env bash
# The demo: ElvoDental Connect's setup wizard installs the connector on a simulated Windows office
# server, in its real window.
#
#   scripts/demo.sh                  the install, then the running daemon's status, then clean up
#   scripts/demo.sh --unattended     the same office installed as an IT provider's script does it:
#                                    `install --setup-code`, `status` and its exit code, the same
#                                    install again (it does nothing), then `uninstall`; no window
#   scripts/demo.sh --keep-running   leave the installed daemon (and what it talks to) running
#                                    (with --unattended: the uninstall is left out)
#   scripts/demo.sh --stop DIR       end a demo left running with --keep-running
#
# What it does: installs the build dependencies (scripts/install-deps.sh) and builds the program
# (dev preset), starts the simulated cloud (devcloud) with a ready setup code, a throw-away MariaDB
# holding the EHR's preference rows, and a winsim machine with a simulated Open Dental (Program
# Files tree, OpenDentalAPIService registered and listening on 30223). Then it opens the setup
# window (elvoconnect_simoffice: the program built with that simulated cloud as its built-in one):
#   - with a display (DISPLAY set), on your desktop: you click through the wizard yourself; every
#     screen you reach is saved to demo-output/; the demo goes on when you close the window;
#   - without one, on a private Xvfb display, where the demo clicks through it itself (Get Started,
#     the code typed in lower case with spaces, Enter, the install, the customer key, Close) and
#     saves every screen to demo-output/.
# Afterwards it shows the installed daemon's /mgmt/status and the heartbeats the cloud received, and
# cleans up: the uninstall, every service and process it started, MariaDB and devcloud.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cd "$repo"
build="$repo/build/dev"

code="ELVO-DEMO-00000001"
code_typed="elvo demo 0000 0001"  # as a person might type it; the wizard formats it
practice="Bright Smiles Dental"

bold=""; dim=""; reset=""
if [ -t 1 ]; then bold=$'\033[1m'; dim=$'\033[2m'; reset=$'\033[0m'; fi
say() { printf '\n%s==> %s%s\n' "$bold" "$*" "$reset"; }
note() { printf '    %s\n' "$*"; }
die() { printf '%sdemo: %s%s\n' "$bold" "$*" "$reset" >&2; exit 1; }

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

usage() {
  echo "usage: scripts/demo.sh [--unattended] [--keep-running] | --stop DIR" >&2
  exit 2
}

keep=0
unattended=0
stop_dir=""
while (($#)); do
  case "$1" in
    --keep-running) keep=1 ;;
    --unattended) unattended=1 ;;
    --stop) shift; [ $# -gt 0 ] || usage; stop_dir=$1 ;;
    -h|--help) usage ;;
    *) usage ;;
  esac
  shift
done

# ---- the demo's state: everything cleanup needs, also for a later --stop ------------------------

work=""
devcloud_pid=""
mariadb_started=0
demo_db=""
install_root=""
mysql_socket=""
window_pid=""
xvfb_pid=""
watch_pid=""

save_state() {
  cat >"$work/demo.state" <<STATE
work=$work
devcloud_pid=$devcloud_pid
mariadb_started=$mariadb_started
demo_db=$demo_db
install_root="$install_root"
mysql_socket=$mysql_socket
window_pid=$window_pid
xvfb_pid=$xvfb_pid
STATE
}

# Runs a command inside the simulated machine: winsim tools first on PATH, the winsim state, and
# the Program Files folders (one of whose names bash cannot export).
in_machine() {
  env "PATH=$build/winsim-bin:$PATH" "WINSIM_STATE=$work/winsim" \
    "ProgramFiles=$work/machine/Program Files" "ProgramW6432=$work/machine/Program Files" \
    "ProgramFiles(x86)=$work/machine/Program Files (x86)" "$@"
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ -n "$work" ] && [ -d "$work" ] || exit "$rc"
  if ((keep)) && ((rc == 0)); then
    say "Leaving the demo running"
    note "daemon management API: http://127.0.0.1:$(cat "$work/mgmt.port" 2>/dev/null || echo '?')/mgmt/status"
    note "install root:          $install_root"
    note "stop it with:          scripts/demo.sh --stop $work"
    exit 0
  fi
  say "Cleaning up"
  for pid in $watch_pid $window_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  # Only what is still installed (the unattended demo has uninstalled already).
  if [ -n "$install_root" ] && { [ -d "$install_root/bin" ] || [ -d "$install_root/config" ]; } &&
     [ -x "$build/tools/installdemo/installdemo" ]; then
    in_machine "$build/tools/installdemo/installdemo" --uninstall --install-root "$install_root" || true
  fi
  if [ -d "$work/winsim" ]; then
    in_machine sc.exe stop OpenDentalAPIService >/dev/null 2>&1 || true
    in_machine "$build/tools/winsim/winsim" stop-all >/dev/null 2>&1 || true
  fi
  if [ -n "$devcloud_pid" ]; then
    kill "$devcloud_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$devcloud_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$devcloud_pid" 2>/dev/null || true
    wait "$devcloud_pid" 2>/dev/null || true
  fi
  if [ -n "$demo_db" ] && [ -n "$mysql_socket" ]; then
    mariadb --no-defaults --socket="$mysql_socket" --user=root -e "DROP DATABASE IF EXISTS \`$demo_db\`" \
      >/dev/null 2>&1 || true
  fi
  local db_note="demo database dropped"
  if ((mariadb_started)); then
    scripts/mariadb-test-server.sh stop >/dev/null 2>&1 || true
    db_note="MariaDB stopped"
  fi
  rm -rf "$work"
  note "services and devcloud stopped, $db_note, $work removed"
  exit "$rc"
}

if [ -n "$stop_dir" ]; then
  [ -f "$stop_dir/demo.state" ] || die "$stop_dir is not a demo left running"
  # shellcheck disable=SC1091
  . "$stop_dir/demo.state"
  keep=0
  trap cleanup EXIT INT TERM
  exit 0
fi

# ---- 1. dependencies and build ----------------------------------------------------------------

say "Installing what the build needs (scripts/install-deps.sh)"
./scripts/install-deps.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/elvo-demo.XXXXXX")
trap cleanup EXIT INT TERM

say "Building the program, winsim, devcloud and the demo's tools (dev preset; first build takes a while)"
if ! { cmake --preset dev && cmake --build --preset dev -j2 --target elvoconnect elvoconnect_simoffice winsim devcloud \
         installdemo wizard_walkthrough; } \
    >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  die "the build failed (whole log above, last 40 lines)"
fi
note "done"

# ---- 2. the simulated office and cloud --------------------------------------------------------

port_busy 30223 && die "port 30223 is in use; the simulated EHR API service needs it (tests running?)"
port_busy 30222 && die "port 30222 is in use; stop whatever listens there first"
# The window's built-in cloud: the simulated one, on the port the build fixed.
cloud_port=$(sed -n 's/^ELVO_SIMOFFICE_CLOUD_PORT:[A-Z]*=//p' "$build/CMakeCache.txt")
tunnel_client="$build/simoffice/cloudflared-windows-amd64.exe"
[ -n "$cloud_port" ] && [ -x "$tunnel_client" ] || die "the build has no elvoconnect_simoffice settings"
port_busy "$cloud_port" && die "port $cloud_port (the simulated cloud) is in use (the window tests running?)"
mgmt_port=9090
while port_busy "$mgmt_port"; do mgmt_port=$((mgmt_port + 1)); done
echo "$mgmt_port" >"$work/mgmt.port"

say "Starting a throw-away MariaDB for the EHR database"
if scripts/mariadb-test-server.sh status >/dev/null 2>&1; then
  note "a MariaDB test server is already running; using it (it stays running afterwards)"
  eval "$(scripts/mariadb-test-server.sh start 2>/dev/null)"
else
  eval "$(scripts/mariadb-test-server.sh start)"
  mariadb_started=1
fi
# shellcheck disable=SC1090
. "$ELVO_TEST_MYSQL_ENV"
mysql_socket=$ELVO_TEST_MYSQL_SOCKET
demo_db="elvo_test_demo_$$"
save_state
mariadb --no-defaults --socket="$mysql_socket" --user=root <<SQL
CREATE DATABASE \`$demo_db\`;
CREATE TABLE \`$demo_db\`.preference (PrefNum BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  PrefName VARCHAR(255) NULL, ValueString TEXT NULL);
CREATE TABLE \`$demo_db\`.program (ProgramNum BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ProgName VARCHAR(100) NULL, Enabled TINYINT NULL);
INSERT INTO \`$demo_db\`.preference (PrefName, ValueString) VALUES
  ('RegistrationKey', 'DEMO1234REGKEY56'), ('PracticeTitle', '$practice (Open Dental)');
INSERT INTO \`$demo_db\`.program (ProgName, Enabled) VALUES ('FHIR', 0);
SQL
note "database $demo_db on 127.0.0.1:$ELVO_TEST_MYSQL_PORT with the EHR's preference and program rows"

say "Preparing the simulated Windows machine with Open Dental"
mkdir -p "$work/winsim" "$work/machine/Program Files (x86)"
api_dir="$work/machine/Program Files/Open Dental/OpenDentalAPIService"
mkdir -p "$api_dir"
cp "$build/tools/winsim/winsim" "$api_dir/OpenDentalAPIService.exe"
cat >"$api_dir/OpenDentalWebConfig.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<ConnectionSettings>
  <DatabaseType>MySql</DatabaseType>
  <DatabaseConnection>Server=127.0.0.1;Port=$ELVO_TEST_MYSQL_PORT;Database=$demo_db;User Id=$ELVO_TEST_MYSQL_USER;Password=$ELVO_TEST_MYSQL_PASSWORD</DatabaseConnection>
</ConnectionSettings>
XML
in_machine sc.exe create OpenDentalAPIService binPath= "\"$api_dir/OpenDentalAPIService.exe\"" start= auto \
  DisplayName= OpenDentalAPIService >/dev/null
in_machine sc.exe start OpenDentalAPIService >/dev/null
for _ in $(seq 100); do port_busy 30223 && break; sleep 0.1; done
port_busy 30223 || die "the simulated OpenDentalAPIService did not start listening on 30223"
note "OpenDentalAPIService registered and running, listening on 127.0.0.1:30223"

say "Starting the simulated cloud (devcloud)"
cat >"$work/scenario.json" <<JSON
{
  "seed": 20260703,
  "codes": [
    {"code": "$code", "practiceName": "$practice", "tunnelHostname": "bright-smiles.tunnel.example",
     "customerKeyStatus": "ready", "validateOkAfter": 3, "managementPort": $mgmt_port}
  ],
  "tunnelClient": {"file": "$tunnel_client"}
}
JSON
"$build/tools/devcloud/devcloud" --port "$cloud_port" --ready-file "$work/devcloud.port" --scenario "$work/scenario.json" \
  >"$work/devcloud.log" 2>&1 &
devcloud_pid=$!
save_state
for _ in $(seq 100); do [ -s "$work/devcloud.port" ] && break; sleep 0.1; done
[ -s "$work/devcloud.port" ] || { cat "$work/devcloud.log" >&2; die "devcloud did not start"; }
api_base="http://127.0.0.1:$(cat "$work/devcloud.port")"
note "cloud API at $api_base, setup code $code ($practice); it accepts the customer key on its third check"

# ---- 3a. the install as an IT provider's script runs it -------------------------------------------

install_root="$work/ProgramData/ElvoDental Connect"

# One of the program's commands inside the simulated machine, its output indented, its exit code
# shown and returned.
command_step() {
  local rc=0
  in_machine env "PROGRAMDATA=$work/ProgramData" "$build/elvoconnect_simoffice" "$@" >"$work/command.out" 2>&1 || rc=$?
  sed 's/^/    /' "$work/command.out"
  note "${bold}exit code $rc${reset}"
  return "$rc"
}

if ((unattended)); then
  save_state
  say "elvoconnect install --setup-code \"$code_typed\" --install-root … --wait-for-customer-key 2"
  command_step install --setup-code "$code_typed" --install-root "$install_root" --wait-for-customer-key 2 ||
    die "the unattended install failed; its log is in $install_root/logs"

  say "elvoconnect status (what monitoring polls)"
  rc=1
  for _ in $(seq 30); do
    rc=0
    in_machine env "PROGRAMDATA=$work/ProgramData" "$build/elvoconnect_simoffice" status \
      --install-root "$install_root" >/dev/null 2>&1 || rc=$?
    ((rc == 0)) && break
    sleep 0.5
  done
  command_step status --install-root "$install_root" || true

  say "The same install again, as a provider's script runs it at every check-in"
  command_step install --setup-code "$code" --install-root "$install_root" ||
    die "the repeated install failed"
  note "devcloud saw $(curl -fsS "$api_base/_dev/requests" | jq '[.[] | select(.path == "/api/resolve")] | length') resolution(s) in all"

  if ((keep)); then
    note "--keep-running: the install stays; remove it with scripts/demo.sh --stop $work"
    exit 0
  fi
  say "elvoconnect uninstall"
  command_step uninstall --install-root "$install_root" || die "the unattended uninstall failed"
  command_step status --install-root "$install_root" || true
  exit 0
fi

# ---- 3. the install, in the setup window ---------------------------------------------------------

shot_dir="$repo/demo-output"
rm -rf "$shot_dir"
mkdir -p "$shot_dir"
save_state

# The window runs inside the simulated machine, with its install root under the demo's folder.
open_window() {
  in_machine env "DISPLAY=$1" "PROGRAMDATA=$work/ProgramData" "$build/elvoconnect_simoffice" \
    >"$work/window.log" 2>&1 &
  window_pid=$!
  save_state
}

if [ -n "${DISPLAY:-}" ]; then
  say "Opening the setup window on your display ($DISPLAY)"
  note "click through it: Get Started, then the setup code ${bold}$code${reset} (any letter case, spaces or dashes),"
  note "Continue, and wait on the customer key screen until the simulated office's key is accepted."
  note "Every screen you reach is saved to demo-output/. Close the window to go on."
  open_window "$DISPLAY"
  "$build/tests/wizard_walkthrough" --watch --out "$shot_dir" &
  watch_pid=$!
  save_state
  printf '    waiting for you to finish in the window and close it …\n'
  wait "$window_pid" 2>/dev/null || true
  window_pid=""
  wait "$watch_pid" 2>/dev/null || true
  watch_pid=""
  save_state
  if [ ! -f "$install_root/config/agent.json" ]; then
    note "the window closed before an install finished; nothing to show"
    exit 0
  fi
else
  say "Clicking through the setup window on a private display (no DISPLAY set)"
  for n in $(seq 140 180); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { xdisplay=":$n"; break; }
  done
  Xvfb "$xdisplay" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  save_state
  for _ in $(seq 50); do DISPLAY=$xdisplay xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  open_window "$xdisplay"
  if ! DISPLAY=$xdisplay "$build/tests/wizard_walkthrough" --drive "$code_typed" --out "$shot_dir"; then
    tail -20 "$work/window.log" >&2
    die "the walk through the window did not finish; its screens are in demo-output/, the install log in $install_root/logs"
  fi
  wait "$window_pid" 2>/dev/null || true
  window_pid=""
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
  save_state
fi
note "screenshots: $(cd "$shot_dir" && ls ./*.png 2>/dev/null | sed 's|^\./||' | tr '\n' ' ')"

# ---- 4. the running daemon --------------------------------------------------------------------

say "The installed background service"
in_machine sc.exe query ElvoDentalConnect | tr -d '\r' | grep -E 'SERVICE_NAME|STATE' | sed 's/^ */    /'
in_machine sc.exe qc ElvoDentalConnect | tr -d '\r' | grep -E 'BINARY_PATH_NAME' | sed 's/^ */    /'

# The token goes to curl through a header file, never onto a command line or the screen.
header="$work/auth.header"
(umask 077 && printf 'Authorization: Bearer %s\n' "$(jq -r .managementToken "$install_root/config/agent.json")" \
  >"$header")
status_url="http://127.0.0.1:$mgmt_port/mgmt/status"
printf '    waiting for the daemon'"'"'s management API …\n'
for _ in $(seq 200); do
  curl -fsS -o /dev/null -H @"$header" "http://127.0.0.1:$mgmt_port/mgmt/health" 2>/dev/null && break
  sleep 0.1
done
# The first heartbeat goes out right after the start; give the watchdog's first pass a moment too,
# so that the status shows it.
printf '    waiting for the first heartbeat …\n'
for _ in $(seq 100); do
  [ "$(curl -fsS "$api_base/_dev/heartbeats" | jq length)" -gt 0 ] && break
  sleep 0.2
done
for _ in $(seq 10); do
  [ "$(curl -fsS -H @"$header" "$status_url" | jq -r .lastCheck)" != "0001-01-01T00:00:00Z" ] && break
  sleep 0.3
done

say "GET $status_url (bearer token from agent.json)"
curl -fsS -H @"$header" "$status_url" | jq .
note "${dim}devcloud received $(curl -fsS "$api_base/_dev/heartbeats" | jq length) heartbeat(s) from the daemon${reset}"

# ---- 5. cleanup happens in the EXIT trap (or is left for --stop with --keep-running) ----------
