#!/usr/bin/env python3
"""Opens N keep-alive connections, sends one request on each, then holds them
idle until stdin closes or a signal arrives."""
import socket
import sys

host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
conns = []
req = b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"
for i in range(count):
    s = socket.create_connection((host, port))
    s.sendall(req)
    conns.append(s)
ok = 0
other = {}
for s in conns:
    data = s.recv(4096)
    if data.startswith(b"HTTP/1.1 200"):
        ok += 1
    else:
        # A burst beyond the probe lane's queue is answered 503 by design.
        status = data[9:12].decode("ascii", "replace") if data else "none"
        other[status] = other.get(status, 0) + 1
rest = "".join(f", {k}: {v}" for k, v in sorted(other.items()))
print(f"idle connections open: {len(conns)}, answered: {ok}{rest}", flush=True)
sys.stdin.read()
