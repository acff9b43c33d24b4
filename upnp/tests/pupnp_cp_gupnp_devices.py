#!/usr/bin/python3
"""GUPnP root devices that a control point finds, reads and subscribes to.

usage: pupnp_cp_gupnp_devices.py INTERFACE WORKDIR SECONDS KIND...

KIND is "server" (a MediaServer:2 with a ContentDirectory:1 service whose SystemUpdateID is
evented) or "renderer" (a MediaRenderer:1). The devices are announced on INTERFACE and answer
searches. The script prints JSON lines, flushed at once:
  {"event": "ready", "devices": [{"kind", "udn", "location", "event_url"}]}
  {"event": "byebye"} / {"event": "alive"} / {"event": "notified", "value": N}
  {"event": "notify_failed", "error": text}   an event could not be delivered
It watches WORKDIR/control for command files, each removed once done:
  byebye (withdraw the devices), alive (announce them again), notify-N (event
  SystemUpdateID = N), quit. It ends by itself after SECONDS.
"""
import json
import os
import sys
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
DEVICES = {
    "server": ("urn:schemas-upnp-org:device:MediaServer:2",
               "uuid:7c1b2a50-0000-4000-8000-00000000a001", True),
    "renderer": ("urn:schemas-upnp-org:device:MediaRenderer:1",
                 "uuid:7c1b2a50-0000-4000-8000-00000000a002", False),
}
SCPD = """<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<actionList><action><name>GetSystemUpdateID</name><argumentList><argument><name>Id</name>
<direction>out</direction><relatedStateVariable>SystemUpdateID</relatedStateVariable>
</argument></argumentList></action></actionList>
<serviceStateTable><stateVariable sendEvents="yes"><name>SystemUpdateID</name>
<dataType>ui4</dataType></stateVariable></serviceStateTable></scpd>
"""


def description(device_type, udn, with_service):
    services = ""
    if with_service:
        services = ("<serviceList><service><serviceType>%s</serviceType>"
                    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
                    "<SCPDURL>/cds.xml</SCPDURL><controlURL>/cds/control</controlURL>"
                    "<eventSubURL>/cds/event</eventSubURL></service></serviceList>" % CDS)
    return ("<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>%s</deviceType><friendlyName>peer</friendlyName>"
            "<manufacturer>test</manufacturer><modelName>peer</modelName><UDN>%s</UDN>%s"
            "</device></root>\n" % (device_type, udn, services))


def say(record):
    print(json.dumps(record), flush=True)


def main():
    interface, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    kinds = sys.argv[4:]
    www = os.path.join(work, "www")
    control = os.path.join(work, "control")
    os.makedirs(www, exist_ok=True)
    os.makedirs(control, exist_ok=True)
    with open(os.path.join(www, "cds.xml"), "w") as f:
        f.write(SCPD)
    context = GUPnP.Context.new(interface, 0)
    loop = GLib.MainLoop()
    roots = []
    services = []
    state = {"value": 0}
    listed = []
    for kind in kinds:
        device_type, udn, with_service = DEVICES[kind]
        name = kind + ".xml"
        with open(os.path.join(www, name), "w") as f:
            f.write(description(device_type, udn, with_service))
        root = GUPnP.RootDevice.new(context, name, www)
        roots.append(root)
        location = root.get_location()
        event_url = ""
        if with_service:
            service = root.get_service(CDS)

            def on_failed(svc, urls, error):
                say({"event": "notify_failed", "error": error.message})

            service.connect("notify-failed", on_failed)

            services.append(service)
            event_url = location[:location.index("/", len("http://"))] + "/cds/event"
        listed.append({"kind": kind, "udn": udn, "location": location, "event_url": event_url})
    # Ready once GUPnP has read its own SCPDs: a subscription that arrives before that gets no
    # initial event.
    waiting = {"count": len(services)}

    def introspected(svc, result):
        svc.introspect_finish(result)
        waiting["count"] -= 1
        if waiting["count"] == 0:
            say({"event": "ready", "devices": listed})

    for root in roots:
        root.set_available(True)
    for service in services:
        service.introspect_async(None, introspected)
    if not services:
        say({"event": "ready", "devices": listed})

    def poll():
        for command in sorted(os.listdir(control)):
            os.remove(os.path.join(control, command))
            if command == "byebye":
                for root in roots:
                    root.set_available(False)
                say({"event": "byebye"})
            elif command == "alive":
                for root in roots:
                    root.set_available(True)
                say({"event": "alive"})
            elif command.startswith("notify-"):
                state["value"] = int(command[len("notify-"):])
                for service in services:
                    service.notify_value("SystemUpdateID",
                                         GObject.Value(GObject.TYPE_UINT, state["value"]))
                say({"event": "notified", "value": state["value"]})
            elif command == "quit":
                loop.quit()
        return True

    GLib.timeout_add(100, poll)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
