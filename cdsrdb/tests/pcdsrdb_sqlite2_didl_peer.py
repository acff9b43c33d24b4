#!/usr/bin/python3
"""Reads a DIDL-Lite result with GUPnP-AV, the independent parser of the result tests.

usage: pcdsrdb_sqlite2_didl_peer.py < DIDL-Lite text

Prints one line per object GUPnP-AV reports, in document order:
    item|container id=... parent=... ref=... restricted=0|1 title=... class=...
        [childCount=...] [creator=...]
and after it one line per resource:
    res uri=... protocolInfo=... [size=...]
Exits with status 1 when GUPnP-AV cannot parse the text.
"""
import sys
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GUPnPAV  # noqa: E402

lines = []


def on_object(parser, obj):
    kind = "container" if isinstance(obj, GUPnPAV.DIDLLiteContainer) else "item"
    fields = [
        kind,
        "id=%s" % obj.get_id(),
        "parent=%s" % obj.get_parent_id(),
        "ref=%s" % (obj.get_ref_id() if kind == "item" and obj.get_ref_id() else ""),
        "restricted=%d" % (1 if obj.get_restricted() else 0),
        "title=%s" % obj.get_title(),
        "class=%s" % obj.get_upnp_class(),
    ]
    if kind == "container" and obj.get_child_count() >= 0:
        fields.append("childCount=%d" % obj.get_child_count())
    if obj.get_creator():
        fields.append("creator=%s" % obj.get_creator())
    lines.append(" ".join(fields))
    for res in obj.get_resources():
        info = res.get_protocol_info()
        text = "res uri=%s protocolInfo=%s" % (res.get_uri(), info.to_string() if info else "")
        if res.get_size64() >= 0:
            text += " size=%d" % res.get_size64()
        lines.append(text)


def main():
    text = sys.stdin.read()
    parser = GUPnPAV.DIDLLiteParser.new()
    parser.connect("object-available", on_object)
    try:
        parser.parse_didl(text)
    except Exception as e:  # GLib.Error
        print("parse error: %s" % e)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
