#!/usr/bin/python3
"""Records the SSDP datagrams of the group 239.255.255.250:1900 on one interface.

usage: pupnp_ssdp_listen.py INTERFACE_ADDRESS SECONDS

Prints one JSON line per datagram as it arrives, flushed at once:
  {"t": seconds since the start (monotonic), "from": "ip:port", "text": the datagram}
It ends by itself after SECONDS.
"""
import json
import select
import socket
import sys
import time


def main():
    address, seconds = sys.argv[1], float(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    membership = socket.inet_aton("239.255.255.250") + socket.inet_aton(address)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    print(json.dumps({"t": 0, "from": "", "text": "listening"}), flush=True)
    start = time.monotonic()
    while True:
        left = seconds - (time.monotonic() - start)
        if left <= 0:
            break
        ready, _, _ = select.select([s], [], [], left)
        if not ready:
            continue
        data, sender = s.recvfrom(4096)
        print(json.dumps({"t": time.monotonic() - start, "from": "%s:%d" % sender,
                          "text": data.decode("utf-8", "replace")}), flush=True)


if __name__ == "__main__":
    main()
