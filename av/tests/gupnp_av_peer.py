#!/usr/bin/python3
"""Independent DIDL-Lite and protocolInfo peer for the AV tests, built on GUPnP-AV.

usage: gupnp_av_peer.py write     < JSON list of object descriptions  > DIDL-Lite text
       gupnp_av_peer.py parse     < DIDL-Lite text                     > JSON list of objects
       gupnp_av_peer.py protocol  < protocolInfo values, one a line    > JSON list of results

An object description is a JSON object with the keys
  type ("item" or "container"), id, parentID, restricted (bool), title, class,
  and optionally creator, artist, album, genre, date, childCount, searchable (bool),
  dlnaManaged (int), res (list of {uri, protocolInfo, size, duration (seconds), bitrate,
  width, height, sampleFrequency, nrAudioChannels, bitsPerSample, colorDepth}) and
  desc (list of {id, type, nameSpace, content}).
"parse" prints the same keys for every object GUPnP-AV reports; a desc's content is the XML
inside the element as GUPnP-AV keeps it in its tree.
"""
import json
import re
import sys
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GUPnPAV  # noqa: E402

RES_INT_FIELDS = {
    "bitrate": ("set_bitrate", "get_bitrate"),
    "sampleFrequency": ("set_sample_freq", "get_sample_freq"),
    "nrAudioChannels": ("set_audio_channels", "get_audio_channels"),
    "bitsPerSample": ("set_bits_per_sample", "get_bits_per_sample"),
    "colorDepth": ("set_color_depth", "get_color_depth"),
    "width": ("set_width", "get_width"),
    "height": ("set_height", "get_height"),
}
TEXT_FIELDS = {
    "creator": ("set_creator", "get_creator"),
    "artist": ("set_artist", "get_artist"),
    "album": ("set_album", "get_album"),
    "genre": ("set_genre", "get_genre"),
    "date": ("set_date", "get_date"),
}


def write(objects):
    writer = GUPnPAV.DIDLLiteWriter.new(None)
    for o in objects:
        obj = writer.add_item() if o["type"] == "item" else writer.add_container()
        obj.set_id(o["id"])
        obj.set_parent_id(o["parentID"])
        obj.set_restricted(o["restricted"])
        obj.set_title(o["title"])
        obj.set_upnp_class(o["class"])
        for key, (setter, _) in TEXT_FIELDS.items():
            if key in o:
                getattr(obj, setter)(o[key])
        if "childCount" in o:
            obj.set_child_count(o["childCount"])
        if "searchable" in o:
            obj.set_searchable(o["searchable"])
        if "dlnaManaged" in o:
            obj.set_dlna_managed(GUPnPAV.OCMFlags(o["dlnaManaged"]))
        for r in o.get("res", []):
            res = obj.add_resource()
            res.set_uri(r["uri"])
            res.set_protocol_info(GUPnPAV.ProtocolInfo.new_from_string(r["protocolInfo"]))
            if "size" in r:
                res.set_size64(r["size"])
            if "duration" in r:
                res.set_duration(r["duration"])
            for key, (setter, _) in RES_INT_FIELDS.items():
                if key in r:
                    getattr(res, setter)(r[key])
        for d in o.get("desc", []):
            desc = obj.add_descriptor()
            desc.set_id(d["id"])
            desc.set_metadata_type(d["type"])
            desc.set_name_space(d["nameSpace"])
            desc.set_content(d["content"])
    return writer.get_string()


DESC_RE = re.compile(r"<desc\b([^>]*)>(.*?)</desc>", re.S)
ATTR_RE = re.compile(r'([\w:]+)="([^"]*)"')


def descriptors(obj):
    # GUPnP-AV hands out its tree of the object; the desc blocks are read from that tree's
    # serialisation so that child elements are seen as well as text.
    out = []
    for attrs, content in DESC_RE.findall(obj.get_xml_string()):
        a = dict(ATTR_RE.findall(attrs))
        out.append({"id": a.get("id"), "type": a.get("type"), "nameSpace": a.get("nameSpace"),
                    "content": content})
    return out


def describe(obj):
    o = {
        "type": "container" if isinstance(obj, GUPnPAV.DIDLLiteContainer) else "item",
        "id": obj.get_id(),
        "parentID": obj.get_parent_id(),
        "restricted": obj.get_restricted(),
        "title": obj.get_title(),
        "class": obj.get_upnp_class(),
    }
    for key, (_, getter) in TEXT_FIELDS.items():
        value = getattr(obj, getter)()
        if value is not None:
            o[key] = value
    if o["type"] == "container":
        if obj.get_child_count() >= 0:
            o["childCount"] = obj.get_child_count()
        o["searchable"] = obj.get_searchable()
    managed = int(obj.get_dlna_managed())
    if managed:
        o["dlnaManaged"] = managed
    res_list = []
    for res in obj.get_resources():
        r = {"uri": res.get_uri(), "protocolInfo": res.get_protocol_info().to_string()}
        if res.get_size64() >= 0:
            r["size"] = res.get_size64()
        if res.get_duration() >= 0:
            r["duration"] = res.get_duration()
        for key, (_, getter) in RES_INT_FIELDS.items():
            value = getattr(res, getter)()
            # GUPnP-AV reports an absent resolution as 0 and other absent numbers as -1.
            if value > 0 or (value == 0 and key not in ("width", "height")):
                r[key] = value
        res_list.append(r)
    if res_list:
        o["res"] = res_list
    desc = descriptors(obj)
    if desc:
        o["desc"] = desc
    return o


def parse(text):
    objects = []
    parser = GUPnPAV.DIDLLiteParser.new()
    parser.connect("object-available", lambda _, obj: objects.append(describe(obj)))
    parser.parse_didl(text)
    return objects


def protocol(lines):
    out = []
    for line in lines:
        try:
            p = GUPnPAV.ProtocolInfo.new_from_string(line)
        except GLib.Error:
            out.append({"ok": False})
            continue
        out.append({
            "ok": True,
            "protocol": p.get_protocol(),
            "network": p.get_network(),
            "mime": p.get_mime_type(),
            "profile": p.get_dlna_profile(),
            "operation": int(p.get_dlna_operation()),
            "conversion": int(p.get_dlna_conversion()),
            "flags": int(p.get_dlna_flags()),
            "speeds": list(p.get_play_speeds() or []),
        })
    return out


def main():
    command = sys.argv[1]
    data = sys.stdin.read()
    if command == "write":
        sys.stdout.write(write(json.loads(data)))
    elif command == "parse":
        json.dump(parse(data), sys.stdout)
    elif command == "protocol":
        json.dump(protocol([line for line in data.split("\n") if line]), sys.stdout)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
