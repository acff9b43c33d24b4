#!/ usr / bin / env python3
"""A ContentDirectory that answers Browse, as another media server does, for the transfer
manager's download tests.

It listens on --host at a free port and prints "READY <port>" on a line of its own. Every POST
is answered with a BrowseResponse whose Result is the DIDL-Lite text of the file --didl, with
"@ID@" replaced by the requested ObjectID. For every request it prints one line
"REQUEST <json>" with the ObjectID and the header lines (names in lower case). It serves until
SIGTERM or --timeout.
"""

import argparse
import html
import http.server
import json
import re
import signal
import sys
import threading

BODY_MAX = 65536


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--didl", required=True)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()
    with open(args.didl, encoding="utf-8") as f:
        didl = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = min(int(self.headers.get("Content-Length", "0")), BODY_MAX)
            body = self.rfile.read(length).decode("utf-8", "replace")
            m = re.search(r"<ObjectID>([^<]*)</ObjectID>", body)
            object_id = html.unescape(m.group(1)) if m else ""
            headers = {k.lower(): v for k, v in self.headers.items()}
            print("REQUEST " + json.dumps({"id": object_id, "headers": headers}), flush=True)
            result = html.escape(didl.replace("@ID@", object_id))
            answer = (
                '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
                'envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                '<u:BrowseResponse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
                "<Result>" + result + "</Result><NumberReturned>1</NumberReturned>"
                "<TotalMatches>1</TotalMatches><UpdateID>1</UpdateID></u:BrowseResponse>"
                "</s:Body></s:Envelope>"
            ).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer((args.host, 0), Handler)
    print("READY %d" % server.server_address[1], flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *unused: stop.set())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    stop.wait(args.timeout)
    server.shutdown()
    sys.exit(0)


if __name__ == "__main__":
    main()
