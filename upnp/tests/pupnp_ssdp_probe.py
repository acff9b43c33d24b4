#!/usr/bin/python3
"""Crafted M-SEARCH requests against a device, and the answers each one gets.

usage: pupnp_ssdp_probe.py DEVICE_ADDRESS OWN_ADDRESS OFF_SUBNET_ADDRESS UDN
       pupnp_ssdp_probe.py --flood DEVICE_ADDRESS OWN_ADDRESS COUNT DESCRIPTION_URL
       pupnp_ssdp_probe.py --ipv6 DEVICE_ADDRESS OWN_ADDRESS INTERFACE

The first form sends every case of CASES at once, each from a socket of its own, collects the
answers for 3 seconds and prints one JSON object: {case: [{"t": seconds after sending, "from":
"ip:port", "text": answer}, ...]}.

The second form sends COUNT searches for ssdp:all in a burst, then fetches DESCRIPTION_URL
while the answers arrive, collects answers for 9 seconds and prints {"answers": count,
"http_status": status, "answers_after_http": answers that arrived after the HTTP answer}.

The third form sends, over IPv6 from OWN_ADDRESS, a search for ssdp:all to the group FF02::C on
INTERFACE and a unicast search without MX to DEVICE_ADDRESS, and prints {"all": [...],
"unicast_without_mx": [...]} as the first form does.
"""
import json
import select
import socket
import sys
import threading
import time
import urllib.request

GROUP = ("239.255.255.250", 1900)
MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:%d"
CONTENT_DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory:1"


def msearch(host, st, mx=1, man='"ssdp:discover"'):
    lines = ["M-SEARCH * HTTP/1.1", "HOST: " + host, "MAN: " + man]
    if mx is not None:
        lines.append("MX: %d" % mx)
    lines.append("ST: " + st)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def open_socket(address, port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    return s


def collect(sockets, seconds, start):
    """Answers per socket until SECONDS after START."""
    answers = {s: [] for s in sockets}
    while True:
        left = seconds - (time.monotonic() - start)
        if left <= 0:
            return answers
        ready, _, _ = select.select(list(sockets), [], [], left)
        for s in ready:
            data, sender = s.recvfrom(4096)
            answers[s].append({"t": time.monotonic() - start, "from": "%s:%d" % (sender[0], sender[1]),
                               "text": data.decode("utf-8", "replace")})


def probe(device, own, off_subnet, udn):
    group_host = "239.255.255.250:1900"
    cases = {
        "all": (open_socket(own), GROUP, msearch(group_host, "ssdp:all")),
        "rootdevice": (open_socket(own), GROUP, msearch(group_host, "upnp:rootdevice")),
        "udn": (open_socket(own), GROUP, msearch(group_host, udn)),
        "older_version": (open_socket(own), GROUP, msearch(group_host, MEDIA_SERVER % 1)),
        "newer_version": (open_socket(own), GROUP, msearch(group_host, MEDIA_SERVER % 3)),
        "service": (open_socket(own), GROUP, msearch(group_host, CONTENT_DIRECTORY)),
        "man_unquoted": (open_socket(own), GROUP,
                         msearch(group_host, "ssdp:all", man="ssdp:discover")),
        "multicast_without_mx": (open_socket(own), GROUP, msearch(group_host, "ssdp:all", None)),
        "other_host": (open_socket(own), GROUP, msearch("10.1.2.3:1900", "ssdp:all")),
        "port_1900": (open_socket(own, 1900), GROUP, msearch(group_host, "ssdp:all")),
        "off_subnet": (open_socket(off_subnet), GROUP, msearch(group_host, "ssdp:all")),
        "unicast_without_mx": (open_socket(own), (device, 1900),
                               msearch(device + ":1900", "upnp:rootdevice", None)),
    }
    start = time.monotonic()
    for s, destination, request in cases.values():
        s.sendto(request, destination)
    answers = collect([c[0] for c in cases.values()], 3.0, start)
    print(json.dumps({name: answers[c[0]] for name, c in cases.items()}))


def probe6(device, own, interface):
    def open6():
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind((own, 0))
        index = socket.if_nametoindex(interface)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
        return s, index

    group_socket, index = open6()
    unicast_socket, _ = open6()
    cases = {
        "all": (group_socket, ("ff02::c", 1900, 0, index), msearch("[FF02::C]:1900", "ssdp:all")),
        "unicast_without_mx": (unicast_socket, (device, 1900),
                               msearch("[%s]:1900" % device, "upnp:rootdevice", None)),
    }
    start = time.monotonic()
    for s, destination, request in cases.values():
        s.sendto(request, destination)
    answers = collect([c[0] for c in cases.values()], 3.0, start)
    print(json.dumps({name: answers[c[0]] for name, c in cases.items()}))


def flood(device, own, count, url):
    s = open_socket(own)
    request = msearch("239.255.255.250:1900", "ssdp:all")
    start = time.monotonic()
    for _ in range(count):
        s.sendto(request, GROUP)
    result = {}

    def fetch():
        with urllib.request.urlopen(url, timeout=5) as r:
            r.read()
            result["status"] = r.status
        result["t"] = time.monotonic() - start

    client = threading.Thread(target=fetch)
    client.start()
    answers = collect([s], 9.0, start)[s]
    client.join()
    http_time = result.get("t", 1e9)
    print(json.dumps({"answers": len(answers), "http_status": result.get("status", 0),
                      "answers_after_http": sum(1 for a in answers if a["t"] > http_time)}))


if __name__ == "__main__":
    if sys.argv[1] == "--flood":
        flood(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "--ipv6":
        probe6(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        probe(*sys.argv[1:5])
