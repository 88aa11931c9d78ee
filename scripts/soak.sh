#!/usr/bin/env bash
# Soak of the daemon (not part of the test command; scripts/test.sh runs a 2-minute version): the
# release build in daemon mode on a simulated office server (winsim's services and tools, devcloud
# as the cloud), its watchdog, heartbeat and update check every few seconds instead of minutes and
# hours (ELVO_TIMING), under a steady mix of management requests and hostile local clients for the
# given minutes. Samples the daemon's RSS, USS, private dirty pages, open handles and threads every
# 5 s, prints the curve's start, end and peak, and fails when a bounded one (all but USS) grows
# beyond its allowance after the warm-up or when any request errs (bench/soak.py holds the mix, the bounds and the verdict).
#
#   scripts/soak.sh [minutes, default 30]
#
# Runs in a network namespace of its own where it can (unshare), so the EHR's fixed port 30223 and
# the ports it picks are its own and other work on the machine does not meet them.
set -euo pipefail

cd "$(dirname "$0")/.."
repo=$PWD
minutes=${1:-30}

if [ -z "${ELVO_SOAK_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env ELVO_SOAK_IN_NETNS=1 "$0" "$@"
fi
if [ -n "${ELVO_SOAK_IN_NETNS:-}" ]; then
  ip link set lo up
  echo "soak: in a network namespace of its own"
fi

for tool in python3 curl; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing" >&2; exit 1; }
done

export CCACHE_BASEDIR=$repo CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target elvoconnect winsim devcloud >/dev/null
build=$repo/build/release
exe=$build/elvoconnect

work=$(mktemp -d /tmp/elvo-soak.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${WINSIM_STATE:-}" ]; then "$build/tools/winsim/winsim" stop-all >/dev/null 2>&1 || true; fi
  wait 2>/dev/null || true
  if [ $rc -ne 0 ]; then echo "soak: kept $work"; else rm -rf "$work"; fi
  exit $rc
}
trap cleanup EXIT INT TERM

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
token=soak-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
root=$work/root
mkdir -p "$root/config" "$root/bin" "$work/photos" "$work/state"

# The simulated machine: winsim first on PATH, the Program Files roots, the EHR's API service
# executable and its configuration, the tunnel client in the install root.
export WINSIM_STATE=$work/state
export PATH=$build/winsim-bin:$PATH
export WINSIM_STOP_TIMEOUT_MS=3000
programFiles=$work/ProgramFiles
apiDir="$programFiles/Open Dental/OpenDentalAPIService"
mkdir -p "$apiDir" "$programFiles (x86)"
cp "$build/tools/winsim/winsim" "$apiDir/OpenDentalAPIService.exe"
printf '<?xml version="1.0" encoding="utf-8"?>\n<ConnectionSettings>\n  <DatabaseType>MySql</DatabaseType>\n</ConnectionSettings>\n' \
  >"$apiDir/OpenDentalWebConfig.xml"
cp "$build/tools/winsim/winsim" "$root/bin/cloudflared.exe"
"$root/bin/cloudflared.exe" service install "soak-tunnel-token" >/dev/null 2>&1
sc.exe start cloudflared >/dev/null

# Photos under D:\photos.
head -c $((50 * 1024)) /dev/urandom >"$work/photos/p50k.jpg"
head -c $((1024 * 1024)) /dev/urandom >"$work/photos/p1m.jpg"

# The cloud: heartbeats land here, and the release it offers is the running one, so every update
# check answers "current".
echo "soak" >"$work/release.bin"
"$build/tools/devcloud/devcloud" --port 0 --ready-file "$work/cloud.port" \
  --release-version dev --release-file "$work/release.bin" >"$work/devcloud.out" 2>&1 &
pids+=("$!")
for _ in $(seq 1 100); do [ -s "$work/cloud.port" ] && break; sleep 0.1; done
cloud=http://127.0.0.1:$(cat "$work/cloud.port")

port=$(freeport)
cat >"$root/config/agent.json" <<EOF
{"configVersion":1,"code":"","organizationId":"org_soak","practiceName":"Soak","apiBase":"$cloud",
 "managementToken":"$token","managementPort":$port,"tunnelHostname":"soak.example","targetPort":30223,
 "installRoot":"$root","binaryPath":"$root/bin/elvoconnect.exe","imagesRoot":"D:\\\\photos"}
EOF

timingText="watchdogInterval=2000,heartbeatInterval=3000,updateInterval=10000,edgeProbeTimeout=500,servicePause=200,portPollInterval=200,apiServicePortWait=5000"
env "ProgramFiles=$programFiles" "ProgramW6432=$programFiles" "ProgramFiles(x86)=$programFiles (x86)" \
  WINSIM_DRIVES="D:=$work" ELVO_TIMING="$timingText" \
  "$exe" daemon --install-root "$root" --api-base "$cloud" >/dev/null 2>"$work/daemon.err" &
dpid=$!
pids+=("$dpid")
for _ in $(seq 1 200); do
  curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$port/mgmt/health" >/dev/null && break
  sleep 0.05
done
curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$port/mgmt/health" >/dev/null ||
  { echo "soak: the daemon does not answer" >&2; cat "$work/daemon.err" >&2; exit 1; }

echo "soak: $minutes min against pid $dpid on port $port (machine load $(cut -d' ' -f1-3 /proc/loadavg))"
status=0
python3 bench/soak.py "$dpid" "$port" "$token" "$minutes" "$work" || status=$?

# The shortened intervals were in force: heartbeats arrived every few seconds.
beats=$(curl -s "$cloud/_dev/heartbeats" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
echo "heartbeats received by the cloud: $beats"
if [ "$beats" -lt $((minutes * 60 / 6)) ]; then
  echo "soak: FAILED: too few heartbeats for a 3 s interval" >&2
  status=1
fi
kill -TERM "$dpid"
wait "$dpid" || { echo "soak: the daemon did not stop cleanly" >&2; status=1; }
exit $status
