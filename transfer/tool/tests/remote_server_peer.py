#!/usr/bin/python3
"""A scripted media server for the TransferTool's remote paths: it announces itself
(ssdp:alive to 239.255.255.250:1900 every half second; once the "quiet" file exists it sends
one ssdp:byebye and falls silent), serves its description and answers the recorder-link
destination actions and Browse from its configuration.

usage: remote_server_peer.py CONFIG.json

CONFIG keys: address, port, udn, friendly_name, dlnacap (X_DLNACAP text), hdlnkdoc,
move_support (X_move_support text), icon (true: one PNG icon at /icon.png), destinations
([[destID, name], ...]), dest_info ({destID: attribute text of RecordDestinationInfo; a destID
missing here is answered with a fault}), browse ({"OBJECTID|FLAG": {"result": DIDL-Lite,
"returned": N, "total": N}}; other Browse requests get a fault 701), quiet (a path), mute (a
path: once it exists, no more announcements and no byebye),
msearch (true: listen for M-SEARCH on 239.255.255.250:1900).
Every request is printed as one JSON line {"method", "path", "action", "object_id",
"browse_flag", "start", "count", "headers" (the request's header names, lower case)};
each M-SEARCH as {"event": "msearch", "st"}; once serving has begun {"event": "ready"}.
"""
import html
import http.server
import json
import os
import re
import socket
import socketserver
import struct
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
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
         '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>')
LOCK = threading.Lock()


def out(line):
    with LOCK:
        print(json.dumps(line), flush=True)


def description():
    extra = ""
    if CONFIG.get("dlnacap"):
        extra += ('<dlna:X_DLNACAP xmlns:dlna="urn:schemas-dlna-org:device-1-0">%s</dlna:X_DLNACAP>'
                  % CONFIG["dlnacap"])
    if CONFIG.get("hdlnkdoc"):
        extra += ('<h:X_HDLNKDOC xmlns:h="urn:schemas-hdlnk-org:device-1-0">%s</h:X_HDLNKDOC>'
                  % CONFIG["hdlnkdoc"])
    if CONFIG.get("move_support"):
        extra += ('<m:X_move_support xmlns:m="urn:schemas-toshiba-co-jp:movemetadata-1-0/">%s'
                  '</m:X_move_support>' % CONFIG["move_support"])
    if CONFIG.get("icon"):
        extra += ("<iconList><icon><mimetype>image/png</mimetype><width>48</width>"
                  "<height>48</height><depth>24</depth><url>/icon.png</url></icon></iconList>")
    services = "".join(
        "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s"
        "</serviceId><SCPDURL>/%s.xml</SCPDURL><controlURL>/%s/control</controlURL>"
        "<eventSubURL>/%s/event</eventSubURL></service>" % (kind, name, name, name, name)
        for kind, name in ((CDS, "cds"), (CMS, "cms")))
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion>'
            "<major>1</major><minor>0</minor></specVersion><device><deviceType>%s</deviceType>"
            "<friendlyName>%s</friendlyName><UDN>%s</UDN>%s<serviceList>%s</serviceList>"
            "</device></root>" % (SERVER, html.escape(CONFIG["friendly_name"]), CONFIG["udn"],
                                  extra, services))


def answer(action, fields):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in fields)
    return ENVELOPE % ('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, CDS, body, action))


def arg(body, name):
    m = re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S)
    return html.unescape(m.group(1)) if m else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        out({"method": "GET", "path": self.path})
        if self.path == "/desc.xml":
            self.reply(200, description())
        elif self.path in ("/cds.xml", "/cms.xml"):
            self.reply(200, '<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
                       "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>"
                       "<action><name>Browse</name></action></actionList></scpd>")
        else:
            self.reply(404, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        action = self.headers.get("SOAPACTION", "").strip('"').split("#")[-1]
        line = {"method": "POST", "path": self.path, "action": action,
                "headers": sorted(k.lower() for k in self.headers.keys())}
        for key, name in (("object_id", "ObjectID"), ("browse_flag", "BrowseFlag"),
                          ("start", "StartingIndex"), ("count", "RequestedCount"),
                          ("dest_id", "RecordDestinationID")):
            value = arg(body, name)
            if value is not None:
                line[key] = value
        out(line)
        if action == "X_HDLnkGetRecordDestinations":
            items = "".join('<RecordDestination destID="%s" version="1">%s</RecordDestination>'
                            % (html.escape(i), html.escape(n))
                            for i, n in CONFIG.get("destinations", []))
            doc = '<RecordDestinations xmlns="urn:schemas-hdlnk-org">%s</RecordDestinations>' % items
            self.reply(200, answer(action, [("RecordDestinationList", html.escape(doc))]))
        elif action == "X_HDLnkGetRecordDestinationInfo":
            attrs = CONFIG.get("dest_info", {}).get(line.get("dest_id", ""))
            if attrs is None:
                self.reply(500, ENVELOPE % (FAULT % (501, "Action Failed")))
                return
            doc = '<RecordDestinationInfo xmlns="urn:schemas-hdlnk-org" %s/>' % attrs
            self.reply(200, answer(action, [("RecordDestinationInfo", html.escape(doc))]))
        elif action == "Browse":
            key = "%s|%s" % (line.get("object_id"), line.get("browse_flag"))
            entry = CONFIG.get("browse", {}).get(key)
            if entry is None:
                self.reply(500, ENVELOPE % (FAULT % (701, "No such object")))
                return
            self.reply(200, answer(action, [("Result", html.escape(entry["result"])),
                                            ("NumberReturned", entry["returned"]),
                                            ("TotalMatches", entry["total"]),
                                            ("UpdateID", 1)]))
        else:
            self.reply(500, ENVELOPE % (FAULT % (401, "Invalid Action")))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def notify(s, nts):
    text = ("NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nCache-Control: max-age=1800\r\n"
            "Location: %s/desc.xml\r\nNT: %s\r\nNTS: %s\r\nServer: t/1 UPnP/1.0 p/1\r\n"
            "USN: %s::%s\r\n\r\n" % (BASE, SERVER, nts, CONFIG["udn"], SERVER)).encode()
    s.sendto(text, ("239.255.255.250", 1900))


def announce():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ADDRESS))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    s.bind((ADDRESS, 0))
    for _ in range(240):
        if CONFIG.get("mute") and os.path.exists(CONFIG["mute"]):
            out({"event": "muted"})
            return
        if CONFIG.get("quiet") and os.path.exists(CONFIG["quiet"]):
            for _ in range(3):
                notify(s, "ssdp:byebye")
            out({"event": "byebye"})
            return
        notify(s, "ssdp:alive")
        time.sleep(0.5)


def listen_msearch():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("239.255.255.250", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(ADDRESS)))
    end = time.monotonic() + 120
    while time.monotonic() < end:
        s.settimeout(max(0.1, end - time.monotonic()))
        try:
            data, _ = s.recvfrom(4096)
        except socket.timeout:
            break
        text = data.decode("latin-1")
        if text.startswith("M-SEARCH"):
            st = re.search(r"(?im)^ST:\s*(.*?)\r?$", text)
            out({"event": "msearch", "st": st.group(1) if st else ""})


server = Server((ADDRESS, PORT), Handler)
if CONFIG.get("msearch"):
    threading.Thread(target=listen_msearch, daemon=True).start()
threading.Thread(target=announce, daemon=True).start()
out({"event": "ready"})
server.serve_forever()
