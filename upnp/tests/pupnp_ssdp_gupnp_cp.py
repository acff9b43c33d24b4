#!/usr/bin/python3
"""A GUPnP control point that finds a device, reads its description and one SCPD.

usage: pupnp_ssdp_gupnp_cp.py INTERFACE TARGET SCPD_SERVICE_TYPE SECONDS

Looks for TARGET on INTERFACE; for the first device found it introspects the service of
SCPD_SERVICE_TYPE and prints one JSON object: {"udn", "device_type", "friendly_name",
"model_name", "location", "presentation_url", "services": [{"type", "id", "scpd_url"}],
"actions": [...], "variables": [...]} (or {"error": text}). It gives up after SECONDS.
"""
import json
import sys
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GUPnP  # noqa: E402


def main():
    interface, target, scpd_type, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    context = GUPnP.Context.new(interface, 0)
    control_point = GUPnP.ControlPoint.new(context, target)
    loop = GLib.MainLoop()
    result = {"error": "no device found"}

    def introspected(service, res, record):
        try:
            introspection = service.introspect_finish(res)
            record["actions"] = [a.name for a in introspection.list_actions()]
            record["variables"] = [v.name for v in introspection.list_state_variables()]
        except GLib.Error as e:
            record["error"] = "introspection: " + e.message
        result.clear()
        result.update(record)
        loop.quit()

    def available(cp, proxy):
        if "udn" in result:
            return
        record = {
            "udn": proxy.get_udn(),
            "device_type": proxy.get_device_type(),
            "friendly_name": proxy.get_friendly_name(),
            "model_name": proxy.get_model_name(),
            "location": proxy.get_location(),
            "presentation_url": proxy.get_presentation_url(),
            "services": [],
        }
        result.clear()
        result.update(record)
        chosen = None
        for service in proxy.list_services():
            record["services"].append({"type": service.get_service_type(),
                                       "id": service.get_id(),
                                       "scpd_url": service.get_scpd_url()})
            if service.get_service_type() == scpd_type:
                chosen = service
        if chosen is None:
            record["error"] = "no service " + scpd_type
            loop.quit()
            return
        chosen.introspect_async(None, introspected, record)

    control_point.connect("device-proxy-available", available)
    control_point.set_active(True)
    GLib.timeout_add(int(float(seconds) * 1000), loop.quit)
    loop.run()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
