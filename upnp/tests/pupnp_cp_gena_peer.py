#!/usr/bin/python3
"""A scripted GENA service for the control point's subscription tests.

usage: pupnp_cp_gena_peer.py ADDRESS WORKDIR SECONDS

Serves event URLs /event and /event2 on ADDRESS (a port of its own). Prints JSON lines:
  {"event": "ready", "port": port}
  {"event": "subscribe", "path", "sid", "callback", "nt", "timeout"}     a new subscription
  {"event": "renew", "path", "sid", "timeout", "answer_sid"}
  {"event": "unsubscribe", "path", "sid"}
  {"event": "notify", "sid", "seq", "status"}     a NOTIFY sent, with the answer's status
Files in WORKDIR steer the answers, read at each request:
  timeout         the TIMEOUT granted for /event ("Second-300" when absent)
  timeout2        the same for /event2
  plan-N          SEQ values sent, one NOTIFY each, 0.2 s apart, after the N-th SUBSCRIBE
                  (comma-separated; "0" when absent)
  renew-mismatch  renewals are answered with another SID
It ends by itself after SECONDS.
"""
import http.client
import http.server
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
STATE = {"subscriptions": 0}


def say(record):
    with LOCK:
        print(json.dumps(record), flush=True)


def setting(work, name, default):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return default
    with open(path) as f:
        return f.read().strip()


def notify(callback, sid, seqs):
    url = urllib.parse.urlsplit(callback.strip("<>"))
    for seq in seqs:
        time.sleep(0.2)
        body = ('<?xml version="1.0"?>\n<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">'
                "<e:property><Value>%d</Value></e:property></e:propertyset>\n" % seq).encode()
        status = 0
        try:
            c = http.client.HTTPConnection(url.hostname, url.port, timeout=5)
            c.request("NOTIFY", url.path or "/", body=body,
                      headers={"NT": "upnp:event", "NTS": "upnp:propchange", "SID": sid,
                               "SEQ": str(seq), "Content-Type": 'text/xml; charset="utf-8"'})
            status = c.getresponse().status
            c.close()
        except OSError:
            pass
        say({"event": "notify", "sid": sid, "seq": seq, "status": status})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_SUBSCRIBE(self):
        work = self.server.work
        timeout = setting(work, "timeout" if self.path == "/event" else "timeout2",
                          "Second-300")
        sid = self.headers.get("SID")
        if self.path not in ("/event", "/event2"):
            self.answer(404)
            return
        if sid:
            answer_sid = sid
            if os.path.exists(os.path.join(work, "renew-mismatch")):
                answer_sid = "uuid:mismatch"
            say({"event": "renew", "path": self.path, "sid": sid, "timeout":
                 self.headers.get("TIMEOUT"), "answer_sid": answer_sid})
            self.answer(200, [("SID", answer_sid), ("TIMEOUT", timeout)])
            return
        with LOCK:
            STATE["subscriptions"] += 1
            n = STATE["subscriptions"]
        sid = "uuid:peer-%d" % n
        callback = self.headers.get("CALLBACK", "")
        say({"event": "subscribe", "path": self.path, "sid": sid, "callback": callback,
             "nt": self.headers.get("NT"), "timeout": self.headers.get("TIMEOUT")})
        self.answer(200, [("SID", sid), ("TIMEOUT", timeout)])
        plan = [int(x) for x in setting(work, "plan-%d" % n, "0").split(",") if x]
        threading.Thread(target=notify, args=(callback, sid, plan), daemon=True).start()

    def do_UNSUBSCRIBE(self):
        say({"event": "unsubscribe", "path": self.path, "sid": self.headers.get("SID")})
        self.answer(200)


def main():
    address, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    http.server.ThreadingHTTPServer.address_family = (
        socket.AF_INET6 if ":" in address else socket.AF_INET)
    server = http.server.ThreadingHTTPServer((address, 0), Handler)
    server.daemon_threads = True
    server.work = work
    say({"event": "ready", "port": server.server_address[1]})
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(seconds)


if __name__ == "__main__":
    main()
