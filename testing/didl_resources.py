#!/usr/bin/env python3
"""Parses a DIDL-Lite document with GUPnP-AV, the reference parser of the tests.

Reads the document from the file given and prints one JSON object: for each item its id and,
for each resource, the protocolInfo text and what GUPnP-AV reads from it (protocol, network,
MIME type, DLNA profile, DLNA operation and flags as numbers), or the parser's error.
"""

import json
import sys

import gi

gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GUPnPAV  # noqa: E402


def resource(res):
    info = res.get_protocol_info()
    out = {"uri": res.get_uri()}
    if info is None:
        out["error"] = "no protocolInfo"
        return out
    out.update({"protocol_info": info.to_string(), "protocol": info.get_protocol(),
                "network": info.get_network(), "mime_type": info.get_mime_type(),
                "dlna_profile": info.get_dlna_profile(),
                "dlna_operation": int(info.get_dlna_operation()),
                "dlna_flags": int(info.get_dlna_flags())})
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        didl = f.read()
    items = []
    parser = GUPnPAV.DIDLLiteParser.new()

    def found(_, obj):
        items.append({"id": obj.get_id(),
                      "resources": [resource(r) for r in obj.get_resources()]})

    parser.connect("item-available", found)
    try:
        parser.parse_didl(didl)
    except GLib.Error as e:
        print(json.dumps({"error": str(e)}))
        return 0
    print(json.dumps({"items": items}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
