#!/usr/bin/env python3
"""Parses a DIDL-Lite document with GUPnP-AV, the reference parser of the tests.

Reads the document from the file given and prints one JSON object: for each item its id, its
upnp:class, the object's XML as GUPnP-AV keeps it and the protocolInfo of each resource, or the
parser's error.
"""

import json
import sys

import gi

gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GUPnPAV  # noqa: E402


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        didl = f.read()
    items = []
    parser = GUPnPAV.DIDLLiteParser.new()

    def found(_, obj):
        infos = []
        for res in obj.get_resources():
            info = res.get_protocol_info()
            infos.append(info.to_string() if info is not None else None)
        items.append({"id": obj.get_id(), "class": obj.get_upnp_class(),
                      "xml": obj.get_xml_string(), "protocol_infos": infos})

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
