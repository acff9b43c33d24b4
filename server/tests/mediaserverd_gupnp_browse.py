#!/usr/bin/python3
"""A GUPnP control point that finds a media server and browses some of its containers.

usage: mediaserverd_gupnp_browse.py INTERFACE SECONDS OBJECT_ID...

For the first MediaServer:1 found on INTERFACE it calls Browse (BrowseDirectChildren, filter
"*") on every OBJECT_ID through its ContentDirectory proxy, reads each Result with GUPnP-AV's
DIDL-Lite parser and prints one JSON object:
  {"udn", "friendly_name", "browse": {OBJECT_ID: {"total": n, "objects":
      [{"id", "parent", "title", "class", "container"}]}}}
or {"error": text}. It gives up after SECONDS.
"""
import json
import sys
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


def browse(proxy, object_id):
    names = ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"]
    values = [value(GObject.TYPE_STRING, object_id),
              value(GObject.TYPE_STRING, "BrowseDirectChildren"),
              value(GObject.TYPE_STRING, "*"), value(GObject.TYPE_UINT, 0),
              value(GObject.TYPE_UINT, 0), value(GObject.TYPE_STRING, "")]
    action = GUPnP.ServiceProxyAction.new_from_list("Browse", names, values)
    proxy.call_action(action, None)
    ok, results = action.get_result_list(
        ["Result", "NumberReturned", "TotalMatches"],
        [GObject.TYPE_STRING, GObject.TYPE_UINT, GObject.TYPE_UINT])
    if not ok:
        raise RuntimeError("no Browse result for " + object_id)
    didl, _, total = results
    objects = []
    parser = GUPnPAV.DIDLLiteParser.new()

    def found(_, obj):
        objects.append({"id": obj.get_id(), "parent": obj.get_parent_id(),
                        "title": obj.get_title(), "class": obj.get_upnp_class(),
                        "container": isinstance(obj, GUPnPAV.DIDLLiteContainer)})

    parser.connect("object-available", found)
    parser.parse_didl(didl)
    return {"total": total, "objects": objects}


def main():
    interface, seconds, ids = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    context = GUPnP.Context.new(interface, 0)
    control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaServer:1")
    loop = GLib.MainLoop()
    result = {"error": "no media server found"}

    def available(cp, device):
        if "udn" in result:
            return
        record = {"udn": device.get_udn(), "friendly_name": device.get_friendly_name(),
                  "browse": {}}
        try:
            proxy = device.get_service(CDS)
            if proxy is None:
                raise RuntimeError("no ContentDirectory")
            for object_id in ids:
                record["browse"][object_id] = browse(proxy, object_id)
        except (GLib.Error, RuntimeError) as e:
            record["error"] = str(e)
        result.clear()
        result.update(record)
        loop.quit()

    control_point.connect("device-proxy-available", available)
    control_point.set_active(True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    print(json.dumps(result, ensure_ascii=False), flush=True)
    return 0 if "error" not in result else 1


if __name__ == "__main__":
    sys.exit(main())
