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
for s in conns:
    data = s.recv(4096)
    if data.startswith(b"HTTP/1.1 200"):
        ok += 1
print(f"idle connections open: {len(conns)}, answered: {ok}", flush=True)
sys.stdin.read()
