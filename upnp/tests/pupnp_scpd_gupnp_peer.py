#!/usr/bin/python3
"""Independent UPnP service for the SCPD, SOAP fault and action codec tests, built on GUPnP.

usage: pupnp_scpd_gupnp_peer.py OUTDIR SCPD [BROWSE_REQUEST BROWSE_RESULT]

Serves SCPD as the ContentDirectory:1 service of a GUPnP root device on 127.0.0.1 (an
ephemeral port; the device is never announced, so no SSDP is sent) and, talking to it over
HTTP like any control point, writes into OUTDIR:
  scpd.xml            the SCPD as GUPnP serves it
  introspection.json  GUPnP's own reading of it: {"actions": [...], "variables": [{name,
                      send_events, type (GType name), default, minimum, maximum, step (texts
                      or null), allowed: [...]}]}
  fault.xml           the body GUPnP answers to DestroyObject, which fails with UPnP error 701
                      "No such object"; fault_status holds the HTTP status
With BROWSE_REQUEST (a SOAP body) it also POSTs that body as a Browse request; the handler
writes the six arguments as GUPnP reads them into browse_args.json and answers with the text
of BROWSE_RESULT as Result, NumberReturned 1, TotalMatches 4294967295 and UpdateID 7, whose
body lands in browse_response.xml (browse_response_status holds the HTTP status).
The script ends by itself after at most 20 seconds.
"""
import json
import os
import shutil
import sys
import threading
import urllib.error
import urllib.request
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import Gio, GLib, GObject, GSSDP, GUPnP  # noqa: E402

SERVICE_TYPE = "urn:schemas-upnp-org:service:ContentDirectory:1"
DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>
<friendlyName>peer</friendlyName><manufacturer>test</manufacturer><modelName>peer</modelName>
<UDN>uuid:5e1f0c4e-0000-4000-8000-00000000c0de</UDN>
<serviceList><service><serviceType>%s</serviceType>
<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cds.xml</SCPDURL>
<controlURL>/cds/control</controlURL><eventSubURL>/cds/event</eventSubURL></service>
</serviceList></device></root>
""" % SERVICE_TYPE
BROWSE_IN = ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount",
             "SortCriteria"]
BROWSE_IN_TYPES = [GObject.TYPE_STRING] * 3 + [GObject.TYPE_UINT] * 2 + [GObject.TYPE_STRING]


def text_of(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def field(info, name):
    # GUPnP leaves the range of a non-numeric variable unset, which Python cannot read.
    try:
        return text_of(getattr(info, name))
    except TypeError:
        return None


def main():
    out, scpd = sys.argv[1], sys.argv[2]
    browse_request = sys.argv[3] if len(sys.argv) > 4 else None
    browse_result = open(sys.argv[4], "rb").read().decode() if browse_request else None
    www = os.path.join(out, "www")
    os.makedirs(www, exist_ok=True)
    shutil.copyfile(scpd, os.path.join(www, "cds.xml"))
    with open(os.path.join(www, "description.xml"), "w") as f:
        f.write(DESCRIPTION)

    context = GUPnP.Context.new_for_address(
        Gio.InetAddress.new_from_string("127.0.0.1"), 0, GSSDP.UDAVersion.VERSION_1_0)
    device = GUPnP.RootDevice.new(context, "description.xml", www)
    service = device.get_service(SERVICE_TYPE)
    base = "http://127.0.0.1:%d" % context.get_port()
    loop = GLib.MainLoop()
    results = {}

    def on_destroy(svc, action):
        action.return_error(701, "No such object")

    def on_browse(svc, action):
        values = action.get_values(BROWSE_IN, BROWSE_IN_TYPES)
        with open(os.path.join(out, "browse_args.json"), "w") as f:
            json.dump(dict(zip(BROWSE_IN, [text_of(v) for v in values])), f)
        action.set_values(["Result", "NumberReturned", "TotalMatches", "UpdateID"],
                          [browse_result, GObject.Value(GObject.TYPE_UINT, 1),
                           GObject.Value(GObject.TYPE_UINT, 4294967295),
                           GObject.Value(GObject.TYPE_UINT, 7)])
        action.return_success()

    service.connect("action-invoked::DestroyObject", on_destroy)
    service.connect("action-invoked::Browse", on_browse)

    def post(action, body, name):
        request = urllib.request.Request(
            base + "/cds/control", data=body,
            headers={"Content-Type": 'text/xml; charset="utf-8"',
                     "SOAPACTION": '"%s#%s"' % (SERVICE_TYPE, action)})
        try:
            with urllib.request.urlopen(request, timeout=5) as r:
                status, data = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, data = e.code, e.read()
        with open(os.path.join(out, name + ".xml"), "wb") as f:
            f.write(data)
        with open(os.path.join(out, name + "_status"), "w") as f:
            f.write(str(status))

    def client():
        try:
            with urllib.request.urlopen(base + "/cds.xml", timeout=5) as r:
                with open(os.path.join(out, "scpd.xml"), "wb") as f:
                    f.write(r.read())
            post("DestroyObject",
                 ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
                  'envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
                  '<s:Body><u:DestroyObject xmlns:u="%s"><ObjectID>9</ObjectID>'
                  '</u:DestroyObject></s:Body></s:Envelope>' % SERVICE_TYPE).encode(), "fault")
            if browse_request:
                with open(browse_request, "rb") as f:
                    post("Browse", f.read(), "browse_response")
            results["ok"] = True
        except Exception as e:  # reported through the exit status
            print("client failed: %r" % e, file=sys.stderr)
        finally:
            GLib.idle_add(loop.quit)

    def introspected(info, result):
        try:
            introspection = info.introspect_finish(result)
            variables = []
            for v in introspection.list_state_variables():
                variables.append({
                    "name": v.name, "send_events": bool(v.send_events),
                    "type": GObject.type_name(v.type), "default": field(v, "default_value"),
                    "minimum": field(v, "minimum") if v.is_numeric else None,
                    "maximum": field(v, "maximum") if v.is_numeric else None,
                    "step": field(v, "step") if v.is_numeric else None,
                    "allowed": list(v.allowed_values or [])})
            with open(os.path.join(out, "introspection.json"), "w") as f:
                json.dump({"actions": introspection.list_action_names(),
                           "variables": variables}, f, indent=1)
            threading.Thread(target=client, daemon=True).start()
        except Exception as e:
            print("introspection failed: %r" % e, file=sys.stderr)
            loop.quit()

    service.introspect_async(None, introspected)
    GLib.timeout_add_seconds(20, loop.quit)
    loop.run()
    return 0 if results.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
