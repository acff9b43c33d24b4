#!/usr/bin/python3
"""A scripted recorder for the download-source probe.

usage: dvcdsc_probe_peer.py ADDRESS PORT MODE

MODE: "no-p9e" (the SCPD lacks X_p9E_GetContainerIDs), "fail" (every action answers 500),
"ok" (X_p9E_GetContainerIDs answers "c1,c2"), "bdz" (Browse returns one object). In every mode
but "fail" the three X_HDLnk actions answer with two destinations, a recordable destination
with its capacities and the container "rec-1".
Every request is printed as one JSON line {"method", "path", "action", "user_agent", "body",
"t"} (t: monotonic ms).
"""
import http.server
import json
import sys
import time

MODE = sys.argv[3]
SCPD_ACTIONS = ["Browse"] + ([] if MODE == "no-p9e" else ["X_p9E_GetContainerIDs"])
ENVELOPE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            ' s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body>'
            '</s:Envelope>')
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def note(self, action="", body=""):
        print(json.dumps({"method": self.command, "path": self.path, "action": action,
                          "user_agent": self.headers.get("User-Agent", ""), "body": body,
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
        actions = "".join("<action><name>%s</name></action>" % a for a in SCPD_ACTIONS)
        self.reply(200, '<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
                        "<actionList>%s</actionList></scpd>" % actions)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        action = self.headers.get("SOAPACTION", "").strip('"').split("#")[-1]
        self.note(action, body)
        if MODE == "fail":
            fault = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError'
                     '</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
                     '<errorCode>501</errorCode><errorDescription>Action Failed'
                     '</errorDescription></UPnPError></detail></s:Fault>')
            self.reply(500, ENVELOPE % fault)
        elif action.startswith("X_HDLnk"):
            out = {
                "X_HDLnkGetRecordDestinations": (
                    "RecordDestinationList",
                    '&lt;RecordDestinations xmlns="urn:schemas-hdlnk-org"&gt;'
                    '&lt;RecordDestination destID="d1" version="1"&gt;HDD&lt;/RecordDestination&gt;'
                    '&lt;RecordDestination destID="d2" version="1"&gt;BD&lt;/RecordDestination&gt;'
                    "&lt;/RecordDestinations&gt;"),
                "X_HDLnkGetRecordDestinationInfo": (
                    "RecordDestinationInfo",
                    '&lt;RecordDestinationInfo xmlns="urn:schemas-hdlnk-org" recordable="yes" '
                    'availableCapacity="1000" totalCapacity="5000"/&gt;'),
                "X_HDLnkGetRecordContainerID": ("ContainerID", "rec-1"),
            }[action]
            self.reply(200, ENVELOPE % ('<u:%sResponse xmlns:u="%s"><%s>%s</%s></u:%sResponse>'
                                        % (action, CDS, out[0], out[1], out[0], action)))
        elif action == "X_p9E_GetContainerIDs":
            self.reply(200, ENVELOPE % ('<u:X_p9E_GetContainerIDsResponse xmlns:u="%s">'
                                        "<ContainerIDs>c1,c2</ContainerIDs>"
                                        "</u:X_p9E_GetContainerIDsResponse>" % CDS))
        else:
            result = ('&lt;DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"&gt;'
                      '&lt;container id="AllVideoTakes" parentID="0" restricted="1"&gt;'
                      "&lt;/container&gt;&lt;/DIDL-Lite&gt;")
            self.reply(200, ENVELOPE % ('<u:BrowseResponse xmlns:u="%s"><Result>%s</Result>'
                                        "<NumberReturned>1</NumberReturned><TotalMatches>1"
                                        "</TotalMatches><UpdateID>1</UpdateID></u:BrowseResponse>"
                                        % (CDS, result)))


http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
