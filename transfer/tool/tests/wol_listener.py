#!/usr/bin/python3
"""Listens for Wake-on-LAN datagrams on UDP port 2304 of every address (broadcast allowed) and
prints one JSON line per datagram: {"src", "dst" (the destination address of the datagram),
"len", "hex", "t" (monotonic ms)}; {"event": "ready"} once bound. Ends by itself after the
seconds given (default 20).

usage: wol_listener.py [SECONDS]
"""
import json
import socket
import sys
import time

LIFETIME = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s.bind(("0.0.0.0", 2304))
print(json.dumps({"event": "ready"}), flush=True)
end = time.monotonic() + LIFETIME
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, ancillary, _, sender = s.recvmsg(2048, 256)
    except socket.timeout:
        break
    dst = ""
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
            dst = socket.inet_ntoa(value[8:12])
    print(json.dumps({"src": sender[0], "dst": dst, "len": len(data), "hex": data.hex(),
                      "t": int(time.monotonic() * 1000)}), flush=True)
