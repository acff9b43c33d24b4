#!/usr/bin/python3
"""Scripted GENA subscriber's callback server for the eventing tests.

Listens on the given address (port 0: any free port) and prints the port on the first line of
standard output. Every NOTIFY it receives is answered with --status (200 by default) and
printed as one JSON line: {"path", "sid", "seq", "nt", "nts", "content_type", "variables",
"body"}, the variables read from the property set with the standard library's XML parser
(an independent reading of what the stack writes). The server ends by itself after --lifetime
seconds.
"""

import argparse
import http.server
import json
import sys
import threading
import xml.etree.ElementTree as ET

EVENT_NS = "{urn:schemas-upnp-org:event-1-0}"
STATUS = 200
LOCK = threading.Lock()


def variables(body):
    result = {}
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        return {"(error)": str(e)}
    if root.tag != EVENT_NS + "propertyset":
        return {"(error)": "root " + root.tag}
    for prop in root:
        if prop.tag != EVENT_NS + "property":
            continue
        for var in prop:
            result[var.tag] = var.text or ""
    return result


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_NOTIFY(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length).decode("utf-8", "replace")
        record = {
            "path": self.path,
            "sid": self.headers.get("SID", ""),
            "seq": self.headers.get("SEQ", ""),
            "nt": self.headers.get("NT", ""),
            "nts": self.headers.get("NTS", ""),
            "content_type": self.headers.get("Content-Type", ""),
            "variables": variables(body),
            "body": body,
        }
        self.send_response(STATUS)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        with LOCK:
            print(json.dumps(record), flush=True)


def main():
    global STATUS
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    STATUS = args.status
    server = http.server.ThreadingHTTPServer((args.address, args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
