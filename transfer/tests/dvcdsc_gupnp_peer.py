#!/usr/bin/python3
"""A GUPnP root device serving a description, or a GUPnP control point reporting its URLs.

usage: dvcdsc_gupnp_peer.py device INTERFACE DESCRIPTION_FILE SECONDS
       dvcdsc_gupnp_peer.py cp INTERFACE SECONDS

The control point looks for root devices on INTERFACE and prints, for the first one found, one
JSON object: {"location", "devices": [{"udn", "type", "services": [{"type", "scpd", "control",
"event"}]}]} with every embedded device after its parent, or {"error": text}.
"""
import json
import os
import sys
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GUPnP  # noqa: E402


def device(interface, path, seconds):
    context = GUPnP.Context.new(interface, 0)
    root = GUPnP.RootDevice.new(context, os.path.basename(path), os.path.dirname(path))
    root.set_available(True)
    print("location", root.get_location(), flush=True)
    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(seconds, loop.quit)
    loop.run()


def describe(info):
    record = {"udn": info.get_udn(), "type": info.get_device_type(), "services": []}
    for s in info.list_services():
        record["services"].append({
            "type": s.get_service_type(),
            "scpd": s.get_scpd_url(),
            "control": s.get_control_url(),
            "event": s.get_event_subscription_url(),
        })
    out = [record]
    for d in info.list_devices():
        out.extend(describe(d))
    return out


def control_point(interface, seconds):
    context = GUPnP.Context.new(interface, 0)
    cp = GUPnP.ControlPoint.new(context, "upnp:rootdevice")
    loop = GLib.MainLoop()
    result = {"error": "no device found"}

    def available(_cp, proxy):
        result.clear()
        result["location"] = proxy.get_location()
        result["devices"] = describe(proxy)
        loop.quit()

    cp.connect("device-proxy-available", available)
    cp.set_active(True)
    GLib.timeout_add_seconds(seconds, loop.quit)
    loop.run()
    print(json.dumps(result), flush=True)


def main():
    if sys.argv[1] == "device":
        device(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        control_point(sys.argv[2], int(sys.argv[3]))


if __name__ == "__main__":
    main()
