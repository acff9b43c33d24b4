#!/usr/bin/python3
"""GSSDP's resource browser as an independent SSDP control point.

usage: pupnp_ssdp_gssdp_browse.py INTERFACE TARGET SECONDS

Browses for TARGET on INTERFACE (it searches and listens to announcements) and prints one JSON
line per event as it happens, flushed at once:
  {"event": "available", "usn": USN, "locations": [...]}
  {"event": "unavailable", "usn": USN}
It ends by itself after SECONDS.
"""
import json
import sys
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP  # noqa: E402


def main():
    interface, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    client = GSSDP.Client.new(interface)
    browser = GSSDP.ResourceBrowser.new(client, target)

    def emit(record):
        print(json.dumps(record), flush=True)

    browser.connect("resource-available",
                    lambda b, usn, locations: emit({"event": "available", "usn": usn,
                                                    "locations": list(locations)}))
    browser.connect("resource-unavailable",
                    lambda b, usn: emit({"event": "unavailable", "usn": usn}))
    browser.set_active(True)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
