#!/usr/bin/python3
"""A GUPnP control point that walks a media server's whole ContentDirectory tree.

usage: mediaserverd_gupnp_walk.py INTERFACE SECONDS [--page N] [--max N] [--get DIR]
                                  [--search CRITERIA] [--repeat ID COUNT]

For the first MediaServer:1 found on INTERFACE it browses "0" and every container below it
(BrowseDirectChildren, filter "*", pages of --page objects) through its ContentDirectory proxy
and reads each Result with GUPnP-AV's DIDL-Lite parser, stopping after --max objects. With
--get DIR every item's first resource is fetched with a Range of a few bytes from its middle,
"getcontentFeatures.dlna.org: 1" and the transfer mode its DLNA flags offer (Streaming, else
Interactive, else Background); the answer's contentFeatures.dlna.org is read back through
GUPnP-AV's protocolInfo parser and compared with the resource's, and the body with the same
bytes of the files in DIR of the length Content-Range names. --search calls Search on "0" with
CRITERIA. --repeat browses the children of ID COUNT more times (the latency figure).

It prints one JSON object:
  {"udn", "objects": [{"id", "parent", "title", "class", "container", "ref_id", "album_art",
      "uri", "protocol_info", "size", "resources": [{"uri", "protocol_info", "profile"}],
      "get": {"status", "range", "content_range",
      "transfer_mode", "asked_mode", "content_features", "same_profile", "same_operation",
      "same_flags", "same_mime", "body_length", "body_matches"}}],
   "browse": {"calls", "mean_ms", "median_ms", "p95_ms", "max_ms", "total_mismatch": [ids]},
   "search": {"total", "returned", "ids", "classes"}, "repeat": {same as browse},
   "errors": [text]}
or {"error": text} when no server answered. It gives up after SECONDS.
"""
import argparse
import json
import os
import statistics
import sys
import time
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


def parse(didl):
    objects = []

    def found(_, obj):
        record = {"id": obj.get_id(), "parent": obj.get_parent_id(), "title": obj.get_title(),
                  "class": obj.get_upnp_class(),
                  "container": isinstance(obj, GUPnPAV.DIDLLiteContainer),
                  "ref_id": obj.get_ref_id() if isinstance(obj, GUPnPAV.DIDLLiteItem) else None,
                  "album_art": obj.get_album_art()}
        resources = obj.get_resources()
        if resources:
            info = resources[0].get_protocol_info()
            record["uri"] = resources[0].get_uri()
            record["protocol_info"] = info.to_string() if info else None
            record["size"] = resources[0].get_size64()
            record["_info"] = info
            record["resources"] = [
                {"uri": r.get_uri(),
                 "protocol_info": r.get_protocol_info().to_string() if r.get_protocol_info() else None,
                 "profile": r.get_protocol_info().get_dlna_profile() if r.get_protocol_info() else None}
                for r in resources]
        objects.append(record)

    parser = GUPnPAV.DIDLLiteParser.new()
    parser.connect("object-available", found)
    parser.parse_didl(didl)
    return objects


class Client:
    def __init__(self, proxy):
        self.proxy = proxy
        self.latencies = []

    def call(self, name, arguments, outs):
        names = [n for n, _, _ in arguments]
        values = [value(t, v) for _, t, v in arguments]
        action = GUPnP.ServiceProxyAction.new_from_list(name, names, values)
        start = time.monotonic()
        self.proxy.call_action(action, None)
        ok, results = action.get_result_list([n for n, _ in outs], [t for _, t in outs])
        elapsed = time.monotonic() - start
        if not ok:
            raise RuntimeError("no %s result" % name)
        return results, elapsed

    def browse(self, object_id, start, count):
        (didl, returned, total), elapsed = self.call("Browse", [
            ("ObjectID", GObject.TYPE_STRING, object_id),
            ("BrowseFlag", GObject.TYPE_STRING, "BrowseDirectChildren"),
            ("Filter", GObject.TYPE_STRING, "*"),
            ("StartingIndex", GObject.TYPE_UINT, start),
            ("RequestedCount", GObject.TYPE_UINT, count),
            ("SortCriteria", GObject.TYPE_STRING, "")],
            [("Result", GObject.TYPE_STRING), ("NumberReturned", GObject.TYPE_UINT),
             ("TotalMatches", GObject.TYPE_UINT)])
        self.latencies.append(elapsed)
        return parse(didl), returned, total

    def search(self, criteria):
        (didl, returned, total), _ = self.call("Search", [
            ("ContainerID", GObject.TYPE_STRING, "0"),
            ("SearchCriteria", GObject.TYPE_STRING, criteria),
            ("Filter", GObject.TYPE_STRING, "*"),
            ("StartingIndex", GObject.TYPE_UINT, 0),
            ("RequestedCount", GObject.TYPE_UINT, 0),
            ("SortCriteria", GObject.TYPE_STRING, "")],
            [("Result", GObject.TYPE_STRING), ("NumberReturned", GObject.TYPE_UINT),
             ("TotalMatches", GObject.TYPE_UINT)])
        objects = parse(didl)
        return {"total": total, "returned": returned, "ids": [o["id"] for o in objects],
                "classes": sorted({o["class"] for o in objects})}


def figures(latencies):
    if not latencies:
        return {"calls": 0}
    ms = sorted(x * 1000 for x in latencies)
    return {"calls": len(ms), "mean_ms": round(statistics.mean(ms), 3),
            "median_ms": round(statistics.median(ms), 3),
            "p95_ms": round(ms[min(len(ms) - 1, int(len(ms) * 0.95))], 3),
            "max_ms": round(ms[-1], 3)}


def walk(client, page, limit, deadline, errors):
    objects, total_mismatch = [], []
    queue, seen = ["0"], {"0"}
    while queue and len(objects) < limit and time.monotonic() < deadline:
        container = queue.pop(0)
        start, expected = 0, None
        while len(objects) < limit and time.monotonic() < deadline:
            found, returned, total = client.browse(container, start, page)
            if expected is None:
                expected = total
            if returned != len(found):
                errors.append("%s: NumberReturned %d, %d objects" % (container, returned,
                                                                      len(found)))
            for o in found:
                if o["parent"] != container:
                    errors.append("%s: parent %s under %s" % (o["id"], o["parent"], container))
                if o["container"] and o["id"] not in seen:
                    seen.add(o["id"])
                    queue.append(o["id"])
            objects.extend(found)
            start += len(found)
            if not found or start >= total:
                break
        if expected is not None and start != expected:
            total_mismatch.append(container)
    if queue:
        errors.append("walk cut short with %d containers left" % len(queue))
    return objects, total_mismatch


def transfer_mode(info):
    flags = int(info.get_dlna_flags()) if info else 0
    if flags & int(GUPnPAV.DLNAFlags.STREAMING_TRANSFER_MODE):
        return "Streaming"
    if flags & int(GUPnPAV.DLNAFlags.INTERACTIVE_TRANSFER_MODE):
        return "Interactive"
    return "Background"


def local_bytes(folder, length, first, last):
    """The bytes first..last of every file in folder (recursively) whose length is length."""
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.getsize(path) == length:
                with open(path, "rb") as f:
                    f.seek(first)
                    yield f.read(last - first + 1)


def ranged_get(item, folder):
    info, size = item.get("_info"), item.get("size", -1)
    first = max(size, 1) // 3
    last = first + 15 if size <= 0 else min(size - 1, first + 15)
    mode = transfer_mode(info)
    request = urllib.request.Request(item["uri"], headers={
        "Range": "bytes=%d-%d" % (first, last),
        "getcontentFeatures.dlna.org": "1",
        "transferMode.dlna.org": mode,
    })
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            status, headers, body = answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as e:
        status, headers, body = e.code, e.headers, e.read()
    except (urllib.error.URLError, OSError) as e:
        return {"status": 0, "error": str(e)}
    features = headers.get("contentFeatures.dlna.org", "")
    mime = headers.get("Content-Type", "")
    content_range = headers.get("Content-Range", "")
    record = {"status": status, "range": "bytes=%d-%d" % (first, last),
              "content_range": content_range,
              "transfer_mode": headers.get("transferMode.dlna.org", ""), "asked_mode": mode,
              "content_features": features, "content_type": mime, "body_length": len(body)}
    answered = GUPnPAV.ProtocolInfo.new_from_string("http-get:*:%s:%s" % (mime, features))
    if info is not None and answered is not None:
        record.update({
            "same_profile": answered.get_dlna_profile() == info.get_dlna_profile(),
            "same_operation": int(answered.get_dlna_operation()) == int(info.get_dlna_operation()),
            "same_flags": int(answered.get_dlna_flags()) == int(info.get_dlna_flags()),
            "same_mime": mime == info.get_mime_type()})
    length = -1
    if "/" in content_range:
        try:
            length = int(content_range.rsplit("/", 1)[1])
        except ValueError:
            pass
    record["body_matches"] = length > 0 and any(
        body == expected for expected in local_bytes(folder, length, first, last))
    return record


def run(proxy, args, deadline):
    client = Client(proxy)
    errors = []
    objects, total_mismatch = walk(client, args.page, args.max, deadline, errors)
    result = {"objects": objects, "errors": errors,
              "browse": dict(figures(client.latencies), total_mismatch=total_mismatch)}
    if args.get is not None:
        for o in objects:
            if o["container"] or time.monotonic() >= deadline:
                continue
            if "uri" not in o:
                errors.append("%s: no resource" % o["id"])
                continue
            o["get"] = ranged_get(o, args.get)
    if args.search is not None:
        result["search"] = client.search(args.search)
    if args.repeat is not None:
        client.latencies = []
        object_id, count = args.repeat[0], int(args.repeat[1])
        for _ in range(count):
            if time.monotonic() >= deadline:
                break
            client.browse(object_id, 0, args.page)
        result["repeat"] = figures(client.latencies)
    for o in objects:
        o.pop("_info", None)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("interface")
    parser.add_argument("seconds", type=float)
    parser.add_argument("--page", type=int, default=50)
    parser.add_argument("--max", type=int, default=2000)
    parser.add_argument("--get")
    parser.add_argument("--search")
    parser.add_argument("--repeat", nargs=2)
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds
    context = GUPnP.Context.new(args.interface, 0)
    control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaServer:1")
    loop = GLib.MainLoop()
    result = {"error": "no media server found"}

    def available(_cp, device):
        if "udn" in result:
            return
        record = {"udn": device.get_udn()}
        try:
            proxy = device.get_service(CDS)
            if proxy is None:
                raise RuntimeError("no ContentDirectory")
            record.update(run(proxy, args, deadline))
        except (GLib.Error, RuntimeError) as e:
            record["error"] = str(e)
        result.clear()
        result.update(record)
        loop.quit()

    control_point.connect("device-proxy-available", available)
    control_point.set_active(True)
    GLib.timeout_add(int(args.seconds * 1000), loop.quit)
    loop.run()
    print(json.dumps(result, ensure_ascii=False), flush=True)
    return 0 if "error" not in result else 1


if __name__ == "__main__":
    sys.exit(main())
