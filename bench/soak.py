#!/usr/bin/env python3
"""The soak's traffic and its measurements (scripts/soak.sh sets up the machine and runs this).

  soak.py PID PORT TOKEN MINUTES WORKDIR

Drives the daemon PID on 127.0.0.1:PORT with a steady mix for MINUTES: health and status polls,
the log tail, photo downloads, configuration saves, repairs and tunnel restarts (each allowed once
every five minutes and answered 429 in between), update checks, the EHR API service stopped now
and then so that the watchdog and the repairs have work, and hostile local clients coming and
going. Every few seconds it samples the daemon's RSS, USS (private pages), private dirty pages,
open handles and threads. Fails when a request errs (a transport error, an unexpected status, a
photo of the wrong length) or when a sample after the warm-up exceeds the warm-up's peak by more
than the allowance.

USS is shown but not bounded: a shared library's clean pages count as private whenever no other
process on the machine happens to map that library, so on a busy machine USS swings by megabytes
while RSS stays put. The program's own memory is its dirty private pages, and those are bounded.
"""
import http.client
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time

SAMPLE_EVERY = 5.0
# Growth allowed after the warm-up over the peak seen during it.
ALLOWANCE = {"rss_kib": 4 * 1024, "dirty_kib": 4 * 1024, "handles": 32, "threads": 4}


class Mix:
    def __init__(self, port, token, workdir, deadline):
        self.port = port
        self.token = token
        self.workdir = workdir
        self.deadline = deadline
        self.lock = threading.Lock()
        self.counts = {}
        self.errors = []

    def note(self, name, ok, detail="", label=""):
        with self.lock:
            c = self.counts.setdefault(name, {"ok": 0, "err": 0, "labels": {}})
            c["ok" if ok else "err"] += 1
            if ok and label:
                c["labels"][label] = c["labels"].get(label, 0) + 1
            if not ok and len(self.errors) < 50:
                self.errors.append(f"{time.strftime('%H:%M:%S')} {name}: {detail}")

    def request(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Authorization": f"Bearer {self.token}"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            data = res.read()
            return res.status, data, res.getheader("Content-Length")
        finally:
            conn.close()

    def every(self, name, period, fn):
        def loop():
            time.sleep(random.uniform(0, period))
            while time.time() < self.deadline:
                label = ""
                try:
                    result = fn()
                    ok, detail = result[0], result[1]
                    label = result[2] if len(result) > 2 else ""
                except Exception as e:  # a transport error is an error of the run
                    ok, detail = False, repr(e)
                self.note(name, ok, detail, label)
                time.sleep(period)
        t = threading.Thread(target=loop, daemon=True)
        t.start()
        return t

    # ---- the requests and what each may answer ----

    def expect(self, method, path, statuses, body=None, timeout=60):
        status, data, _ = self.request(method, path, body, timeout)
        return status in statuses, f"status {status}: {data[:120]!r}", str(status)

    def photo(self, name, size):
        path = "/mgmt/patient-photo?filePath=D%3A%5Cphotos%5C" + name
        status, data, length = self.request("GET", path)
        ok = status == 200 and len(data) == size and length == str(size)
        return ok, f"status {status}, {len(data)} bytes of {size}"

    def config_save(self):
        # Two spellings of one folder: each request really saves, and photos stay served.
        root = random.choice(["D:\\\\photos", "d:\\\\Photos"])
        return self.expect("POST", "/mgmt/config", {200}, body='{"imagesRoot":"%s"}' % root)

    def stop_ehr_service(self):
        out = subprocess.run(["sc.exe", "stop", "OpenDentalAPIService"], capture_output=True, text=True)
        # Stopped, or not running at that moment (1062): both leave work for the watchdog.
        return out.returncode == 0 or "1062" in out.stdout, out.stdout.strip()[:120]

    def hostile(self):
        socks = []
        for i in range(60):
            s = socket.socket()
            s.connect(("127.0.0.1", self.port))
            s.setblocking(False)
            try:
                if i % 3 == 0:
                    s.send(b"GET /mgmt/health HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                elif i % 3 == 1:
                    s.send(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nxx")
                else:
                    s.send(b"".join(b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" for _ in range(3000)))
            except BlockingIOError:
                pass
            socks.append(s)
        time.sleep(random.uniform(2, 8))
        for s in socks:
            s.close()
        return True, ""


def sample(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["rss_kib"] = int(line.split()[1])
            elif line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
    uss = dirty = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Clean:") or line.startswith("Private_Dirty:"):
                uss += int(line.split()[1])
            if line.startswith("Private_Dirty:") or line.startswith("SwapPss:"):
                dirty += int(line.split()[1])
    out["uss_kib"] = uss
    out["dirty_kib"] = dirty
    out["handles"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out


def main():
    pid, port, token, minutes, workdir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
    seconds = minutes * 60
    warmup = max(30.0, seconds * 0.2)
    start = time.time()
    mix = Mix(port, token, workdir, start + seconds)

    mix.every("health", 0.05, lambda: mix.expect("GET", "/mgmt/health", {200}))
    mix.every("status", 0.2, lambda: mix.expect("GET", "/mgmt/status", {200}))
    mix.every("config", 1.0, lambda: mix.expect("GET", "/mgmt/config", {200}))
    mix.every("logs", 2.0, lambda: mix.expect("GET", "/mgmt/logs", {200}))
    mix.every("photo 50 KiB", 0.1, lambda: mix.photo("p50k.jpg", 50 * 1024))
    mix.every("photo 1 MiB", 0.5, lambda: mix.photo("p1m.jpg", 1024 * 1024))
    mix.every("config save", 3.0, mix.config_save)
    mix.every("restart", 20.0, lambda: mix.expect("POST", "/mgmt/restart", {200, 429}, timeout=120))
    mix.every("repair", 20.0, lambda: mix.expect("POST", "/mgmt/repair", {200, 429}, timeout=120))
    mix.every("update", 30.0, lambda: mix.expect("POST", "/mgmt/update", {200, 429}, timeout=300))
    mix.every("EHR service stopped", 45.0, mix.stop_ehr_service)
    mix.every("hostile clients", 10.0, mix.hostile)

    samples = []
    while True:
        now = time.time()
        try:
            s = sample(pid)
        except FileNotFoundError:
            print("soak: the daemon ended during the run", flush=True)
            return 1
        s["t"] = now - start
        samples.append(s)
        if len(samples) % 12 == 1:
            print(f"  {s['t']:6.0f} s  RSS {s['rss_kib'] / 1024:6.1f} MiB  USS {s['uss_kib'] / 1024:6.1f} MiB  "
                  f"dirty {s['dirty_kib'] / 1024:6.1f} MiB  "
                  f"handles {s['handles']:4d}  threads {s['threads']:3d}", flush=True)
        if now - start >= seconds:
            break
        time.sleep(SAMPLE_EVERY)
    time.sleep(2)  # the last requests finish

    failed = False
    print()
    print(f"requests ({seconds / 60:.0f} min):")
    for name, c in sorted(mix.counts.items()):
        labels = ", ".join(f"{k}: {v}" for k, v in sorted(c["labels"].items()))
        print(f"  {name:<22} {c['ok']:7d} ok  {c['err']:4d} errors  {labels}")
        failed = failed or c["err"] > 0
    for e in mix.errors:
        print(f"  error: {e}")

    warm = [s for s in samples if s["t"] <= warmup]
    after = [s for s in samples if s["t"] > warmup]
    print()
    print(f"resources (warm-up {warmup:.0f} s; allowed over the warm-up's peak: RSS and private dirty +4 MiB, "
          f"handles +32, threads +4):")
    mib = lambda v: f"{v / 1024:.1f} MiB"
    units = {"rss_kib": ("RSS", mib), "uss_kib": ("USS", mib), "dirty_kib": ("dirty", mib),
             "handles": ("handles", str), "threads": ("threads", str)}
    for key, (label, fmt) in units.items():
        peak_warm = max(s[key] for s in warm)
        peak = max(s[key] for s in samples)
        peak_after = max((s[key] for s in after), default=peak_warm)
        verdict = "ok" if key in ALLOWANCE else "shown"
        if key in ALLOWANCE and peak_after > peak_warm + ALLOWANCE[key]:
            verdict = "GREW"
            failed = True
        print(f"  {label:<8} start {fmt(samples[0][key]):>10}  end {fmt(samples[-1][key]):>10}  "
              f"peak {fmt(peak):>10}  warm-up peak {fmt(peak_warm):>10}  after {fmt(peak_after):>10}  {verdict}")
    with open(os.path.join(workdir, "samples.json"), "w") as f:
        json.dump(samples, f)
    print()
    print("soak: FAILED" if failed else "soak: passed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
