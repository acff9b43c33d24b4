#!/usr/bin/python3
"""A scripted ContentDirectory control URL for the command-line tools' tests.

usage: soap_fake.py PORT_FILE LOG_FILE

Listens on 127.0.0.1 (an ephemeral port, written to PORT_FILE), answers every POST by its
SOAPACTION and appends each request's method, headers and body to LOG_FILE as one JSON line.
Answers: X_GetSharedFolderList "/a,/b"; X_GetSharedFileTypeList "mp3,jpg" / "audio/mpeg,image/jpeg";
X_SyncStatus "RUNNING", "/a", -5; X_GetLanguage "ja"; a Path, FileExtensionList or Language of
"fault" or "fr" gets a 500 SOAP fault 720; every other action an empty response.
"""
import http.server
import json
import re
import sys

URN = "urn:schemas-upnp-org:service:ContentDirectory:1"
OUTPUTS = {
    "X_GetSharedFolderList": "<PathList>/a,/b</PathList>",
    "X_GetSharedFileTypeList":
        "<FileExtensionList>mp3,jpg</FileExtensionList><MimeTypeList>audio/mpeg,image/jpeg</MimeTypeList>",
    "X_SyncStatus": "<Status>RUNNING</Status><Path>/a</Path><Progress>-5</Progress>",
    "X_GetLanguage": "<Language>ja</Language>",
}


def envelope(inner):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body>'
            '</s:Envelope>' % inner).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with open(sys.argv[2], "a") as log:
            log.write(json.dumps({"headers": dict(self.headers.items()), "body": body}) + "\n")
        action = self.headers.get("SOAPACTION", "").strip('"').split("#")[-1]
        if re.search(r">(fault|fr)<", body):
            data = envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError'
                            '</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
                            '<errorCode>720</errorCode><errorDescription>Cannot process the request'
                            '</errorDescription></UPnPError></detail></s:Fault>')
            status = 500
        else:
            data = envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>'
                            % (action, URN, OUTPUTS.get(action, ""), action))
            status = 200
        self.send_response(status)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
