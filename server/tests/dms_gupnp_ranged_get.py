#!/usr/bin/python3
"""A GUPnP control point that plays part of an item: it finds a media server, reads the item's
first resource with BrowseMetadata and GUPnP-AV's DIDL-Lite parser, and fetches a byte range
of it with the DLNA request headers.

usage: dms_gupnp_ranged_get.py INTERFACE SECONDS OBJECT_ID FIRST LAST LOCAL_FILE

The GET asks for bytes FIRST-LAST with "getcontentFeatures.dlna.org: 1" and
"transferMode.dlna.org: Streaming". The answer's contentFeatures.dlna.org is read back through
GUPnP-AV's protocolInfo parser and compared with the resource's protocolInfo; the body is
compared with the same bytes of LOCAL_FILE (the file the server stores). It prints one JSON
object:
  {"uri", "protocol_info", "status", "content_type", "content_range", "transfer_mode",
   "content_features", "same_profile", "same_operation", "same_flags", "same_mime",
   "body_length", "body_matches"}
or {"error": text}. It gives up after SECONDS.
"""
import json
import sys
import urllib.error
import urllib.request
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GObject, GUPnP, GUPnPAV  # noqa: E402

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"


def value(gtype, v):
    x = GObject.Value()
    x.init(gtype)
    x.set_value(v)
    return x


def first_resource(proxy, object_id):
    names = ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"]
    values = [value(GObject.TYPE_STRING, object_id),
              value(GObject.TYPE_STRING, "BrowseMetadata"),
              value(GObject.TYPE_STRING, "*"), value(GObject.TYPE_UINT, 0),
              value(GObject.TYPE_UINT, 0), value(GObject.TYPE_STRING, "")]
    action = GUPnP.ServiceProxyAction.new_from_list("Browse", names, values)
    proxy.call_action(action, None)
    ok, results = action.get_result_list(["Result"], [GObject.TYPE_STRING])
    if not ok:
        raise RuntimeError("no Browse result for " + object_id)
    found = []
    parser = GUPnPAV.DIDLLiteParser.new()
    parser.connect("object-available", lambda _, obj: found.extend(obj.get_resources()))
    parser.parse_didl(results[0])
    if not found:
        raise RuntimeError("the object has no resource")
    return found[0]


def ranged_get(resource, first, last, local_file):
    info = resource.get_protocol_info()
    request = urllib.request.Request(resource.get_uri(), headers={
        "Range": "bytes=%d-%d" % (first, last),
        "getcontentFeatures.dlna.org": "1",
        "transferMode.dlna.org": "Streaming",
    })
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            status, headers, body = answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as e:
        status, headers, body = e.code, e.headers, e.read()
    features = headers.get("contentFeatures.dlna.org", "")
    mime = headers.get("Content-Type", "")
    answered = GUPnPAV.ProtocolInfo.new_from_string("http-get:*:%s:%s" % (mime, features))
    with open(local_file, "rb") as f:
        f.seek(first)
        expected = f.read(last - first + 1)
    return {
        "uri": resource.get_uri(), "protocol_info": info.to_string(), "status": status,
        "content_type": mime, "content_range": headers.get("Content-Range", ""),
        "transfer_mode": headers.get("transferMode.dlna.org", ""),
        "content_features": features,
        "same_profile": answered.get_dlna_profile() == info.get_dlna_profile(),
        "same_operation": int(answered.get_dlna_operation()) == int(info.get_dlna_operation()),
        "same_flags": int(answered.get_dlna_flags()) == int(info.get_dlna_flags()),
        "same_mime": mime == info.get_mime_type(),
        "body_length": len(body), "body_matches": body == expected,
    }


def main():
    interface, seconds, object_id = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    first, last, local_file = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
    context = GUPnP.Context.new(interface, 0)
    control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaServer:1")
    loop = GLib.MainLoop()
    result = {"error": "no media server found"}

    def available(cp, device):
        if "error" not in result:
            return
        try:
            proxy = device.get_service(CDS)
            if proxy is None:
                raise RuntimeError("no ContentDirectory")
            record = ranged_get(first_resource(proxy, object_id), first, last, local_file)
        except (GLib.Error, RuntimeError, OSError) as e:
            record = {"error": str(e)}
        result.clear()
        result.update(record)
        loop.quit()

    control_point.connect("device-proxy-available", available)
    control_point.set_active(True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    print(json.dumps(result), flush=True)
    return 0 if "error" not in result else 1


if __name__ == "__main__":
    sys.exit(main())
