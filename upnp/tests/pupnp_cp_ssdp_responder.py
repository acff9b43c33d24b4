#!/usr/bin/python3
"""Plays the devices that answer a control point's M-SEARCH requests.

usage: pupnp_cp_ssdp_responder.py INTERFACE_ADDRESS ANSWERS_FILE SECONDS

Joins 239.255.255.250:1900 on the interface and prints one JSON line per datagram received:
  {"t": seconds since the start, "from": "ip:port", "text": the datagram}
The first line is {"t": 0, "from": "", "text": "listening"}. For the first copy of every
M-SEARCH (a sender and ST not seen before) it sends each text of ANSWERS_FILE (a JSON list of
strings) to the sender, unicast, from a socket of its own. It ends by itself after SECONDS.
"""
import json
import select
import socket
import sys
import time


def main():
    address, answers_file, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    with open(answers_file) as f:
        answers = json.load(f)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    membership = socket.inet_aton("239.255.255.250") + socket.inet_aton(address)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind((address, 0))
    print(json.dumps({"t": 0, "from": "", "text": "listening"}), flush=True)
    seen = set()
    start = time.monotonic()
    while True:
        left = seconds - (time.monotonic() - start)
        if left <= 0:
            break
        ready, _, _ = select.select([s], [], [], left)
        if not ready:
            continue
        data, sender = s.recvfrom(4096)
        text = data.decode("utf-8", "replace")
        print(json.dumps({"t": time.monotonic() - start, "from": "%s:%d" % sender,
                          "text": text}), flush=True)
        if not text.startswith("M-SEARCH"):
            continue
        st = ""
        for line in text.split("\r\n"):
            if line.lower().startswith("st:"):
                st = line[3:].strip()
        if (sender, st) in seen:
            continue
        seen.add((sender, st))
        for answer in answers:
            out.sendto(answer.encode(), sender)


if __name__ == "__main__":
    main()
