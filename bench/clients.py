#!/usr/bin/env python3
"""Benchmark clients wrk cannot play: many idle kept-alive connections, one that never reads,
hostile local programs, and a prober that times single requests.

  clients.py hold N PORT TOKEN   open N connections, send one request on each, read its answer,
                                 then keep them all open and idle until killed
  clients.py stuck PORT PATH TOKEN  ask for PATH and never read the answer
  clients.py hostile N PORT      open N connections as a local program without the token would:
                                 heads that never end, bodies to unknown paths that trickle, and
                                 clients that ask again and again without reading; prints
                                 "hostile N" once all are open, then trickles a byte a second on
                                 each until killed
  clients.py probe PORT TOKEN COUNT  COUNT authorised health requests, one connection each, one
                                 after another; prints the slowest and the median in ms and the
                                 number that failed
"""
import socket
import statistics
import sys
import time


def request(path, token):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n\r\n").encode()


def hold(n, port, token):
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request("/mgmt/health", token))
        s.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        conns.append(s)
    print(f"holding {len(conns)}", flush=True)
    while True:
        time.sleep(3600)


def stuck(port, path, token):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(request(path, token))
    print("stuck", flush=True)
    while True:
        time.sleep(3600)


def hostile(n, port):
    trickling = []
    pipelined = "".join(f"GET /nope{i} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" for i in range(20000)).encode()
    opened = 0
    for i in range(n):
        s = socket.socket()
        if i % 3 == 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        kind = i % 3
        try:
            if kind == 0:  # a head that never ends
                s.send(b"GET /mgmt/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            elif kind == 1:  # a large body to an unknown path, a little of it sent
                s.send(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\nxx")
            else:  # asks without end and never reads
                s.send(pipelined)
        except BlockingIOError:
            pass
        trickling.append((s, kind))
        opened += 1
    print(f"hostile {opened}", flush=True)
    while True:
        time.sleep(1)
        for s, kind in trickling:
            try:
                if kind == 0:
                    s.send(b"a")
                elif kind == 1:
                    s.send(b"x")
            except OSError:
                pass


def probe(port, token, count):
    times = []
    failed = 0
    for _ in range(count):
        t0 = time.perf_counter()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(request("/mgmt/health", token))
            data = b""
            while not data.endswith(b"}"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            s.close()
            if not data.startswith(b"HTTP/1.1 200"):
                failed += 1
        except OSError:
            failed += 1
        times.append((time.perf_counter() - t0) * 1000)
    print(f"max {max(times):.2f} median {statistics.median(times):.2f} failed {failed}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "hostile":
        hostile(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "probe":
        probe(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    else:
        stuck(int(sys.argv[2]), sys.argv[3], sys.argv[4])
