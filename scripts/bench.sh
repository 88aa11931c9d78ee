#!/usr/bin/env bash
# Benchmark of the management API (not part of the tests): the release build of the daemon side by
# side with nginx (sendfile) and a small Go net/http peer (bench/peer.go) on the same files, wrk on
# loopback. Absolute figures on a shared machine are noise; the ratios within one run are what to
# read. Needs wrk, nginx and Go (Debian's wrk, nginx-light, golang-go) and python3.
#
#   scripts/bench.sh [seconds per run, default 8]
set -euo pipefail

cd "$(dirname "$0")/.."
repo=$PWD
dur=${1:-8}
for tool in wrk nginx go python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

export CCACHE_BASEDIR=$repo CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target elvoconnect >/dev/null
exe=$repo/build/release/elvoconnect

work=$(mktemp -d /tmp/elvo-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  kill "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
token=bench-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
photos=$work/photos
mkdir -p "$photos" "$work/root/config" "$work/nginx-tmp"
# nginx workers run as an unprivileged user: they must reach the files.
chmod 755 "$work" "$photos"
head -c $((50 * 1024)) /dev/urandom >"$photos/p50k.jpg"
head -c $((1024 * 1024)) /dev/urandom >"$photos/p1m.jpg"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$photos/p10m.jpg"
chmod 644 "$photos"/*

dport=$(freeport); gport=$(freeport); nport=$(freeport)
cat >"$work/root/config/agent.json" <<EOF
{"configVersion":1,"code":"","organizationId":"org_bench","practiceName":"Bench","apiBase":"http://127.0.0.1:9",
 "managementToken":"$token","managementPort":$dport,"tunnelHostname":"","targetPort":30222,
 "installRoot":"$work/root","binaryPath":"","imagesRoot":"D:\\\\photos"}
EOF

startDaemon() {
  WINSIM_DRIVES="D:=$work" "$exe" daemon --install-root "$work/root" --api-base http://127.0.0.1:9 \
    >"$work/daemon.out" 2>&1 &
  dpid=$!
  pids+=("$dpid")
}
waitHealth() {  # port
  for _ in $(seq 1 200); do
    curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$1/mgmt/health" >/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nothing answers on port $1" >&2
  return 1
}
rssKiB() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Pages the process has written itself: what it costs the machine (Windows' private working set),
# without the clean pages of shared libraries that RSS also counts.
privKiB() { awk '/^Private_Dirty/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup"; }
threadsOf() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }

startDaemon
(cd bench && GOFLAGS=-mod=mod GOPROXY=off go build -o "$work/peer" .)
"$work/peer" -addr "127.0.0.1:$gport" -token "$token" -root "$photos" &
gpid=$!
pids+=("$gpid")
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nport|g" -e "s|@TOKEN@|$token|g" -e "s|@PHOTOS@|$photos|g" \
  bench/nginx.conf.in >"$work/nginx.conf"
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")
waitHealth "$dport"; waitHealth "$gport"; waitHealth "$nport"
sleep 1

echo "== idle memory after start (KiB): RSS / private dirty"
drss=$(rssKiB "$dpid"); grss=$(rssKiB "$gpid"); dpriv=$(privKiB "$dpid"); gpriv=$(privKiB "$gpid")
nrss=0; npriv=0
for w in $(pgrep -P "$(cat "$work/nginx.pid")"); do
  r=$(rssKiB "$w"); [ "$r" -gt "$nrss" ] && nrss=$r
  p=$(privKiB "$w"); [ "$p" -gt "$npriv" ] && npriv=$p
done
echo "daemon $drss / $dpriv   go $grss / $gpriv   nginx-worker $nrss / $npriv"
echo "daemon maps GUI libraries: $(grep -c -E 'libgtk|libwebkit' "/proc/$dpid/maps" || true)"
idleThreads=$(threadsOf "$dpid")

results=$work/results.txt
: >"$results"
# wrk NAME SERVER CONNECTIONS URL
run() {
  local out
  out=$(wrk -t2 -c"$3" -d"${dur}s" --latency -H "Authorization: Bearer $token" "$4")
  python3 - "$1" "$2" "$out" >>"$results" <<'PY'
import re, sys
name, server, out = sys.argv[1:4]
units = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3, "TB": 1024**4}
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
bps = float(m.group(1)) * units[m.group(2)]
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
errs = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
sock = re.search(r"Socket errors: (.*)", out)
print(f"{name}\t{server}\t{rps:.0f}\t{bps:.0f}\t{p99:.2f}\t{errs.group(1) if errs else 0}\t{sock.group(1) if sock else ''}")
PY
}

dbase=http://127.0.0.1:$dport
gbase=http://127.0.0.1:$gport
nbase=http://127.0.0.1:$nport
photoQuery() { echo "/mgmt/patient-photo?filePath=D%3A%5Cphotos%5C$1"; }
for w in "health 32 /mgmt/health /mgmt/health" \
         "photo50k 16 $(photoQuery p50k.jpg) /photos/p50k.jpg" \
         "photo1m 8 $(photoQuery p1m.jpg) /photos/p1m.jpg" \
         "photo10m 4 $(photoQuery p10m.jpg) /photos/p10m.jpg"; do
  set -- $w
  run "$1" daemon "$2" "$dbase$3"
  run "$1" go "$2" "$gbase$3"
  run "$1" nginx "$2" "$nbase$4"
done

echo "== with 2000 idle kept-alive connections open on the daemon, then on nginx"
python3 bench/clients.py hold 2000 "$dport" "$token" >"$work/hold.out" &
hpid=$!
pids+=("$hpid")
for _ in $(seq 1 600); do grep -q holding "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
run health-2000idle daemon 32 "$dbase/mgmt/health"
idleRss=$(rssKiB "$dpid"); idlePriv=$(privKiB "$dpid")
kill "$hpid"; wait "$hpid" 2>/dev/null || true
python3 bench/clients.py hold 2000 "$nport" "$token" >"$work/hold-nginx.out" &
hpid=$!
pids+=("$hpid")
for _ in $(seq 1 600); do grep -q holding "$work/hold-nginx.out" 2>/dev/null && break; sleep 0.1; done
run health-2000idle nginx 32 "$nbase/mgmt/health"
kill "$hpid"; wait "$hpid" 2>/dev/null || true

echo "== with 1000 hostile local connections open on the daemon"
python3 bench/clients.py hostile 1000 "$dport" >"$work/hostile.out" &
xpid=$!
pids+=("$xpid")
for _ in $(seq 1 600); do grep -q hostile "$work/hostile.out" 2>/dev/null && break; sleep 0.1; done
sleep 2
hostileThreads=$(threadsOf "$dpid")
probe=$(python3 bench/clients.py probe "$dport" "$token" 50)
hostileThreads=$(( $(threadsOf "$dpid") > hostileThreads ? $(threadsOf "$dpid") : hostileThreads ))
hostileRss=$(rssKiB "$dpid")
kill "$xpid"; wait "$xpid" 2>/dev/null || true

echo "== stop with a client that never reads a 10 MiB answer"
python3 bench/clients.py stuck "$dport" "$(photoQuery p10m.jpg)" "$token" >"$work/stuck.out" &
spid=$!
pids+=("$spid")
for _ in $(seq 1 100); do grep -q stuck "$work/stuck.out" 2>/dev/null && break; sleep 0.1; done
sleep 0.5
t0=$(date +%s.%N)
kill -TERM "$dpid"
wait "$dpid" && dexit=0 || dexit=$?
t1=$(date +%s.%N)
stopSecs=$(python3 -c "print(f'{$t1 - $t0:.2f}')")
kill "$spid"; wait "$spid" 2>/dev/null || true
stoppedLine=$(grep -c "daemon stopped" "$work"/root/logs/*.log 2>/dev/null || true)

echo
echo "machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" "$drss" "$grss" "$nrss" "$idleRss" "$stopSecs" "$dexit" "$stoppedLine" \
  "$dpriv" "$gpriv" "$npriv" "$idlePriv" "$idleThreads" "$hostileThreads" "$hostileRss" "$probe" <<'PY'
import sys
path, drss, grss, nrss, idle_rss, stop_secs, dexit, stopped = sys.argv[1:9]
dpriv, gpriv, npriv, idle_priv, idle_threads, hostile_threads, hostile_rss, probe = sys.argv[9:17]
mib = lambda kib: int(kib) / 1024
rows = [l.rstrip("\n").split("\t") for l in open(path) if l.strip()]
fig = {(r[0], r[1]): r for r in rows}
print(f"{'workload':<18}{'server':<8}{'req/s':>10}{'MB/s':>10}{'p99 ms':>9}{'non-2xx':>9}  socket errors")
for r in rows:
    print(f"{r[0]:<18}{r[1]:<8}{float(r[2]):>10.0f}{float(r[3])/1e6:>10.0f}{float(r[4]):>9.2f}{r[5]:>9}  {r[6]}")
def ratio(w, a, b, col=2):
    return float(fig[(w, a)][col]) / max(float(fig[(w, b)][col]), 1e-9)
print()
print("ratios (target):")
# Tail latency with wrk and the servers on the same processors is mostly the scheduler's: nginx,
# beside it, shows what the machine allows.
print(f"  health     daemon/go req/s      {ratio('health','daemon','go'):.2f}  (>= 1.3), daemon p99 {float(fig[('health','daemon')][4]):.2f} ms (<= 3; nginx {float(fig[('health','nginx')][4]):.2f} ms)")
print(f"  photo 50k  daemon/go req/s      {ratio('photo50k','daemon','go'):.2f}  (>= 1.0)")
print(f"  photo 1m   daemon/nginx bytes/s {ratio('photo1m','daemon','nginx',3):.2f}  (>= 0.95)")
print(f"  photo 10m  daemon/nginx bytes/s {ratio('photo10m','daemon','nginx',3):.2f}  (>= 0.95)")
print(f"  idle       private dirty: daemon {mib(dpriv):.1f} MiB, go {mib(gpriv):.1f} MiB, nginx worker {mib(npriv):.1f} MiB  (daemon <= go)")
print(f"             RSS:           daemon {mib(drss):.1f} MiB, go {mib(grss):.1f} MiB, nginx worker {mib(nrss):.1f} MiB")
h = fig[('health-2000idle','daemon')]
hn = fig[('health-2000idle','nginx')]
print(f"  2000 idle  daemon health p99 {float(h[4]):.2f} ms (<= 5; nginx {float(hn[4]):.2f} ms), {float(h[2]):.0f} req/s, RSS {mib(idle_rss):.1f} MiB (<= 25), private dirty {mib(idle_priv):.1f} MiB")
print(f"  1000 hostile  daemon threads {hostile_threads} (idle {idle_threads}), authorised health one by one: {probe} (max <= 50 ms), RSS {mib(hostile_rss):.1f} MiB")
print(f"  stop with a client that never reads: {stop_secs} s (<= 10.5), exit {dexit}, 'daemon stopped' lines {stopped}")
PY
