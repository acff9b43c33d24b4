#!/usr/bin/python3
"""A GUPnP control point that subscribes to a ContentDirectory's recorder-link list.

usage: gupnp_hdrl_subscriber.py INTERFACE SECONDS

Finds a ContentDirectory:1 on INTERFACE, asks to be told of X_RecordDestinationList and
subscribes. Prints one JSON line per happening, flushed at once: {"found": event subscription
URL}, {"variable": name, "value": text} for every value an event brought, {"lost": message}
when GUPnP gives the subscription up. Ends after SECONDS.
"""
import json
import sys
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"


def say(record):
    print(json.dumps(record), flush=True)


def main():
    interface, seconds = sys.argv[1], float(sys.argv[2])
    context = GUPnP.Context.new(interface, 0)
    control_point = GUPnP.ControlPoint.new(context, CDS)
    loop = GLib.MainLoop()
    proxies = []

    def changed(proxy, name, value, *unused):
        say({"variable": name, "value": value})

    def lost(proxy, error):
        say({"lost": error.message})

    def available(cp, proxy):
        if proxies:
            return
        proxies.append(proxy)
        say({"found": proxy.get_event_subscription_url()})
        proxy.add_notify("X_RecordDestinationList", GObject.TYPE_STRING, changed, None)
        proxy.connect("subscription-lost", lost)
        proxy.set_subscribed(True)

    control_point.connect("service-proxy-available", available)
    control_point.set_active(True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
