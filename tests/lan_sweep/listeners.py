#!/usr/bin/python3
"""Listens on the LAN port of each address given; prints "PORT 47821"."""
import socket
import sys
import time

socks = []
for addr in sys.argv[1:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 47821))
    s.listen(64)
    socks.append(s)
print("PORT 47821", flush=True)
while True:
    time.sleep(60)
