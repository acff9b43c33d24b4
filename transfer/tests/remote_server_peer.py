#!/usr/bin/python3
"""A scripted media server that joins a control point: it announces itself (ssdp:alive to
239.255.255.250:1900 from its address, every half second) and serves its description, its
ContentDirectory SCPD and a few SOAP actions.

usage: remote_server_peer.py CONFIG.json

CONFIG keys: address, port, udn, friendly_name, manufacturer, cap (X_CAP text), dlnacap
(X_DLNACAP text), hdlnkdoc,
scpd_actions (names listed in the ContentDirectory SCPD), upload_profiles
(SupportedUploadProfiles, or null for a fault), sink (GetProtocolInfo Sink), p9e ("ok" answers
"c1,c2"; "hang-first" holds the first X_p9E_GetContainerIDs for hang_seconds, then every one
fails), quiet (a path: no announcement once that file exists), browse_didl (the DIDL-Lite text
that every Browse answers with).
Every request is printed as one JSON line {"method", "path", "action", "user_agent", "t"}
(t: monotonic ms), once serving has begun {"event": "ready"}.
"""
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time

CONFIG = json.load(open(sys.argv[1]))
ADDRESS = CONFIG["address"]
PORT = CONFIG["port"]
BASE = "http://%s:%d" % (ADDRESS, PORT)
SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CMS = "urn:schemas-upnp-org:service:ConnectionManager:1"
ENVELOPE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            ' s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body>'
            '</s:Envelope>')
FAULT = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>501</errorCode>'
         '<errorDescription>Action Failed</errorDescription></UPnPError></detail></s:Fault>')
LOCK = threading.Lock()
P9E_CALLS = [0]


def description():
    extra = ""
    if CONFIG.get("manufacturer"):
        extra += "<manufacturer>%s</manufacturer>" % CONFIG["manufacturer"]
    if CONFIG.get("cap"):
        extra += '<x:CAP xmlns:x="urn:schemas-harlok-com:device-1-0">%s</x:CAP>' % CONFIG["cap"]
    if CONFIG.get("dlnacap"):
        extra += ('<dlna:X_DLNACAP xmlns:dlna="urn:schemas-dlna-org:device-1-0">%s</dlna:X_DLNACAP>'
                  % CONFIG["dlnacap"])
    if CONFIG.get("hdlnkdoc"):
        extra += ('<h:X_HDLNKDOC xmlns:h="urn:schemas-hdlnk-org:device-1-0">%s</h:X_HDLNKDOC>'
                  % CONFIG["hdlnkdoc"])
    services = ""
    for kind, name in ((CDS, "cds"), (CMS, "cms")):
        services += ("<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s"
                     "</serviceId><SCPDURL>/%s.xml</SCPDURL><controlURL>/%s/control</controlURL>"
                     "<eventSubURL>/%s/event</eventSubURL></service>"
                     % (kind, name, name, name, name))
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion>'
            "<major>1</major><minor>0</minor></specVersion><device><deviceType>%s</deviceType>"
            "<friendlyName>%s</friendlyName><UDN>%s</UDN>%s<serviceList>%s</serviceList>"
            "</device></root>" % (SERVER, CONFIG["friendly_name"], CONFIG["udn"], extra,
                                  services))


def scpd(actions):
    return ('<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion>'
            "<major>1</major><minor>0</minor></specVersion><actionList>%s</actionList>"
            "<serviceStateTable><stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_X</name>"
            "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>"
            % "".join("<action><name>%s</name></action>" % a for a in actions))


def answer(action, service, fields):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in fields)
    return ENVELOPE % ('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>'
                       % (action, service, body, action))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def note(self, action=""):
        with LOCK:
            print(json.dumps({"method": self.command, "path": self.path, "action": action,
                              "user_agent": self.headers.get("User-Agent", ""),
                              "t": time.monotonic() * 1000}), flush=True)

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.note()
        if self.path == "/desc.xml":
            self.reply(200, description())
        elif self.path == "/cds.xml":
            self.reply(200, scpd(CONFIG.get("scpd_actions", ["Browse"])))
        elif self.path == "/cms.xml":
            self.reply(200, scpd(["GetProtocolInfo"]))
        else:
            self.reply(404, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        action = self.headers.get("SOAPACTION", "").strip('"').split("#")[-1]
        self.note(action)
        if action == "X_GetDLNAUploadProfiles" and CONFIG.get("upload_profiles") is not None:
            self.reply(200, answer(action, CDS,
                                   [("SupportedUploadProfiles", CONFIG["upload_profiles"])]))
        elif action == "GetProtocolInfo" and "sink" in CONFIG:
            self.reply(200, answer(action, CMS, [("Source", ""), ("Sink", CONFIG["sink"])]))
        elif action == "X_HDLnkGetRecordDestinations":
            self.reply(200, answer(action, CDS, [(
                "RecordDestinationList",
                '&lt;RecordDestinations xmlns="urn:schemas-hdlnk-org"&gt;'
                '&lt;RecordDestination destID="d1" version="1"&gt;HDD&lt;/RecordDestination&gt;'
                '&lt;RecordDestination destID="d2" version="1"&gt;BD&lt;/RecordDestination&gt;'
                "&lt;/RecordDestinations&gt;")]))
        elif action == "X_p9E_GetContainerIDs" and CONFIG.get("p9e") == "ok":
            self.reply(200, answer(action, "urn:schemas-upnp-org:service:ContentDirectory:2",
                                   [("ContainerIDs", "c1,c2")]))
        elif action == "X_p9E_GetContainerIDs" and CONFIG.get("p9e") == "hang-first":
            with LOCK:
                P9E_CALLS[0] += 1
                first = P9E_CALLS[0] == 1
            if first:
                time.sleep(CONFIG.get("hang_seconds", 3))
            self.reply(500, ENVELOPE % FAULT)
        elif action == "Browse" and CONFIG.get("browse_didl"):
            didl = CONFIG["browse_didl"].replace("&", "&amp;").replace("<", "&lt;").replace(
                ">", "&gt;")
            self.reply(200, answer(action, CDS, [("Result", didl), ("NumberReturned", "1"),
                                                 ("TotalMatches", "1"), ("UpdateID", "1")]))
        elif action == "X_TShrCreateTags":
            self.reply(200, answer(action, CDS, []))
        else:
            self.reply(500, ENVELOPE % FAULT)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def announce():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ADDRESS))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    s.bind((ADDRESS, 0))
    text = ("NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nCache-Control: max-age=1800\r\n"
            "Location: %s/desc.xml\r\nNT: %s\r\nNTS: ssdp:alive\r\nServer: t/1 UPnP/1.0 p/1\r\n"
            "USN: %s::%s\r\n\r\n" % (BASE, SERVER, CONFIG["udn"], SERVER)).encode()
    for _ in range(240):
        if CONFIG.get("quiet") and os.path.exists(CONFIG["quiet"]):
            return
        s.sendto(text, ("239.255.255.250", 1900))
        time.sleep(0.5)


server = Server((ADDRESS, PORT), Handler)
threading.Thread(target=announce, daemon=True).start()
print(json.dumps({"event": "ready"}), flush=True)
server.serve_forever()
