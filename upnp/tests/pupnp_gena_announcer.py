#!/usr/bin/python3
"""Announces the eventing test device on a namespace's link so that a GUPnP control point
finds it: serves a device description (whose ContentDirectory points its eventSubURL at the
stack under test) and an SCPD over HTTP, and multicasts ssdp:alive for them every half
second. Ends by itself after --lifetime seconds.

usage: pupnp_gena_announcer.py --address A --port P --event-url URL --udn UDN
"""

import argparse
import http.server
import socket
import sys
import threading
import time

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
DEVICE = "urn:schemas-upnp-org:device:MediaServer:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>%(device)s</deviceType>
    <friendlyName>Eventing test device</friendlyName>
    <manufacturer>Pemra Tests</manufacturer>
    <modelName>GENA test device</modelName>
    <UDN>%(udn)s</UDN>
    <serviceList>
      <service>
        <serviceType>%(cds)s</serviceType>
        <serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>
        <SCPDURL>/cds.xml</SCPDURL>
        <controlURL>/cds/control</controlURL>
        <eventSubURL>%(event)s</eventSubURL>
      </service>
    </serviceList>
  </device>
</root>
"""

SCPD = """<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList/>
  <serviceStateTable>
    <stateVariable sendEvents="yes"><name>SystemUpdateID</name><dataType>ui4</dataType></stateVariable>
    <stateVariable sendEvents="yes"><name>ContainerUpdateIDs</name><dataType>string</dataType></stateVariable>
  </serviceStateTable>
</scpd>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=8081)
    parser.add_argument("--event-url", required=True)
    parser.add_argument("--udn", required=True)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    documents = {
        "/desc.xml": DESCRIPTION % {"device": DEVICE, "udn": args.udn, "cds": CDS,
                                    "event": args.event_url},
        "/cds.xml": SCPD,
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            text = documents.get(self.path)
            if text is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = text.encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer((args.address, args.port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(args.port, flush=True)

    location = "http://%s:%d/desc.xml" % (args.address, args.port)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    targets = [("upnp:rootdevice", args.udn + "::upnp:rootdevice"),
               (args.udn, args.udn),
               (DEVICE, args.udn + "::" + DEVICE),
               (CDS, args.udn + "::" + CDS)]
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        for nt, usn in targets:
            message = ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                       "CACHE-CONTROL: max-age=1800\r\nLOCATION: %s\r\nNT: %s\r\n"
                       "NTS: ssdp:alive\r\nSERVER: Linux/1 UPnP/1.0 Test/1\r\nUSN: %s\r\n\r\n"
                       % (location, nt, usn))
            sock.sendto(message.encode("latin-1"), ("239.255.255.250", 1900))
        time.sleep(0.5)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
