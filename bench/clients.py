#!/usr/bin/env python3
"""Benchmark clients wrk cannot play: many idle kept-alive connections, and one that never reads.

  clients.py hold N PORT TOKEN   open N connections, send one request on each, read its answer,
                                 then keep them all open and idle until killed
  clients.py stuck PORT PATH TOKEN  ask for PATH and never read the answer
"""
import socket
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


if __name__ == "__main__":
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        stuck(int(sys.argv[2]), sys.argv[3], sys.argv[4])
