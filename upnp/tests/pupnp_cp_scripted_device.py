#!/usr/bin/python3
"""A scripted device for the device manager's tests: crafted SSDP datagrams and an HTTP server
that serves descriptions, answers 404, or never answers.

usage: pupnp_cp_scripted_device.py WORKDIR SECONDS ADDRESS...

Serves WORKDIR/www/NAME for "GET /NAME" on every ADDRESS (IPv4 or IPv6), each on a port of
its own; "/slow*" is accepted and never answered; anything else is 404. Prints JSON lines,
flushed at once:
  {"event": "ready", "ports": {ADDRESS: port}}
  {"event": "get", "address": ADDRESS, "path": path, "status": status}
  {"event": "sent", "name": command file name}
It watches WORKDIR/control for command files (taken in name order, each removed once done):
a JSON list of datagrams {"from": source address, "to": group or address, "interface": name
(IPv6 only), "text": datagram}, each sent to port 1900 from an ephemeral port of the source
address. It ends by itself after SECONDS.
"""
import http.server
import json
import os
import socket
import sys
import threading
import time

LOCK = threading.Lock()


def say(record):
    with LOCK:
        print(json.dumps(record), flush=True)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, www):
        self.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.www = www
        self.label = address
        super().__init__((address, 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.lstrip("/")
        if name.startswith("slow"):
            say({"event": "get", "address": self.server.label, "path": self.path,
                 "status": 0})
            time.sleep(10)
            return
        path = os.path.join(self.server.www, name)
        if "/" in name or not os.path.isfile(path):
            say({"event": "get", "address": self.server.label, "path": self.path,
                 "status": 404})
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        say({"event": "get", "address": self.server.label, "path": self.path, "status": 200})
        self.send_response(200)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def send(datagrams):
    for d in datagrams:
        v6 = ":" in d["from"]
        s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
        if v6:
            index = socket.if_nametoindex(d["interface"])
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
            s.bind((d["from"], 0))
            s.sendto(d["text"].encode(), (d["to"], 1900, 0, index))
        else:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(d["from"]))
            s.bind((d["from"], 0))
            s.sendto(d["text"].encode(), (d["to"], 1900))
        s.close()


def main():
    work, seconds, addresses = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    www = os.path.join(work, "www")
    control = os.path.join(work, "control")
    os.makedirs(www, exist_ok=True)
    os.makedirs(control, exist_ok=True)
    ports = {}
    for address in addresses:
        server = Server(address, www)
        ports[address] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    say({"event": "ready", "ports": ports})
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for name in sorted(os.listdir(control)):
            if not name.endswith(".json"):
                continue
            path = os.path.join(control, name)
            with open(path) as f:
                datagrams = json.load(f)
            os.remove(path)
            send(datagrams)
            say({"event": "sent", "name": name})
        time.sleep(0.05)


if __name__ == "__main__":
    main()
