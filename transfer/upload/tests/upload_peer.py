#!/usr/bin/python3
"""A scripted destination of uploads: a ContentDirectory that answers CreateObject and
X_HDLnkGetRecordContainerID, a scheduled-recording service (X_CreateRecordSchedule,
X_DeleteRecordSchedule) and the import URIs that take the POSTs.

usage: upload_peer.py CONFIG.json

CONFIG keys: address, port, store (directory that receives the posted bodies),
faults (CreateObject answers this fault code the first fault_count times; fault_count -1:
always), import_host (host named in the import URIs; default address), ifo (the answer carries
dlna:importIfoFileURI), import_uri (the content's import URI instead of this server's), post ("ok", "507": answers 507 instead of 100, "slow": reads slowly),
schedule ("ok" answers "SCH1", anything else is the fault code), container (ContainerID of
X_HDLnkGetRecordContainerID).
Every request is printed as one JSON line {"method", "path", "action", "t" (monotonic ms),
"headers" (names in lower case), "body" (SOAP requests), "length" (posted bytes)}; once serving
has begun {"event": "ready", "port"} (a port of 0 in CONFIG takes a free one).
"""
import html
import http.server
import json
import os
import socketserver
import sys
import threading
import time

CONFIG = json.load(open(sys.argv[1]))
ADDRESS = CONFIG["address"]
PORT = CONFIG["port"]
IMPORT_BASE = None  # set once the port is known
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
XSRS = "urn:schemas-xsrs-org:service:X_ScheduledRecordingExt:1"
ENVELOPE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            ' s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body>'
            '</s:Envelope>')
FAULT = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%s</errorCode>'
         '<errorDescription>refused</errorDescription></UPnPError></detail></s:Fault>')
LOCK = threading.Lock()
CREATES = [0]


def answer(action, service, fields):
    body = "".join("<%s>%s</%s>" % (k, html.escape(v), k) for k, v in fields)
    return ENVELOPE % ('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>'
                       % (action, service, body, action))


def created():
    ifo = (' dlna:importIfoFileURI="%s/import/ifo"' % IMPORT_BASE) if CONFIG.get("ifo") else ""
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" '
            'xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/">'
            '<item id="new1" parentID="up" restricted="0"><dc:title>t</dc:title>'
            '<upnp:class>object.item.videoItem</upnp:class>'
            '<res protocolInfo="http-get:*:video/mpeg:*" importUri="%s"%s/>'
            '</item></DIDL-Lite>' % (CONFIG.get("import_uri", IMPORT_BASE + "/import/content"),
                                     ifo))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self, action="", body="", length=None):
        line = {"method": self.command, "path": self.path, "action": action,
                "t": time.monotonic() * 1000,
                "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        if length is not None:
            line["length"] = length
        with LOCK:
            print(json.dumps(line), flush=True)

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def handle_expect_100(self):
        if CONFIG.get("post") == "507" and self.path.startswith("/import/"):
            self.note("expect")
            self.send_response(507)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return False
        return super().handle_expect_100()

    def do_POST(self):
        if self.path.startswith("/import/"):
            return self.imported()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        action = self.headers.get("SOAPACTION", "").strip('"').split("#")[-1]
        self.note(action, body)
        if action == "CreateObject":
            with LOCK:
                CREATES[0] += 1
                n = CREATES[0]
            limit = CONFIG.get("fault_count", 0)
            if CONFIG.get("faults") and (limit < 0 or n <= limit):
                self.reply(500, ENVELOPE % (FAULT % CONFIG["faults"]))
            else:
                self.reply(200, answer(action, CDS, [("ObjectID", "new1"), ("Result", created())]))
        elif action == "X_HDLnkGetRecordContainerID":
            self.reply(200, answer(action, CDS, [("ContainerID", CONFIG.get("container", "rec-1"))]))
        elif action == "X_CreateRecordSchedule":
            if CONFIG.get("schedule", "ok") == "ok":
                self.reply(200, answer(action, XSRS, [("RecordScheduleID", "SCH1"),
                                                      ("Result", ""), ("UpdateID", "1")]))
            else:
                self.reply(500, ENVELOPE % (FAULT % CONFIG["schedule"]))
        elif action == "X_DeleteRecordSchedule":
            self.reply(200, answer(action, XSRS, []))
        else:
            self.reply(500, ENVELOPE % (FAULT % "401"))

    def imported(self):
        length = int(self.headers.get("Content-Length", "0"))
        name = os.path.join(CONFIG["store"], self.path.rsplit("/", 1)[-1])
        got = 0
        with open(name, "wb") as out:
            while got < length:
                piece = self.rfile.read(min(65536, length - got))
                if not piece:
                    break
                out.write(piece)
                got += len(piece)
                if CONFIG.get("post") == "slow":
                    time.sleep(0.05)
        self.note("import", "", got)
        self.send_response(201 if got == length else 400)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server((ADDRESS, PORT), Handler)
IMPORT_BASE = "http://%s:%d" % (CONFIG.get("import_host", ADDRESS), server.server_address[1])
print(json.dumps({"event": "ready", "port": server.server_address[1]}), flush=True)
threading.Timer(CONFIG.get("lifetime", 400), server.shutdown).start()
server.serve_forever()
