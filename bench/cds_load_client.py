#!/usr/bin/python3
"""Concurrent ContentDirectory clients against a running daemon, for the load figures.

usage: cds_load_client.py [--from ADDRESS,...] CONTROL_URL SECONDS OBJECT_ID...

For each OBJECT_ID, each connection kind (one kept-alive connection per client, or a new
connection per request) and 1, 8, 32 and 128 clients, the clients browse the object's first
100 children for SECONDS. Per level it prints requests per second, the p50 and p99 latency,
the answers refused with 503 and Retry-After (a clean refusal the client retries after a short
pause) and the failures (anything else: other statuses, resets, broken or missing answers),
then one goal line: no failure at any level. With --from, client k connects from the k-th
address of the list (round robin), as the phones, televisions and computers of a home do: the
server caps the connections of one address.
"""
import http.client
import sys
import threading
import time
import urllib.parse

ENVELOPE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            ' s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
            '<ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>'
            '<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>100</RequestedCount>'
            '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>')
HEADERS = {"Content-Type": 'text/xml; charset="utf-8"',
           "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'}
LEVELS = (1, 8, 32, 128)


def percentile(values, p):
    if not values:
        return 0.0
    values.sort()
    return values[min(len(values) - 1, int(p * len(values)))]


def run_level(url, object_id, clients, keep_alive, seconds, sources):
    body = (ENVELOPE % object_id).encode()
    stop = threading.Event()
    lock = threading.Lock()
    tally = {"ok": 0, "refused": 0, "failed": 0, "latencies": [], "reasons": {}}

    def client(k):
        source = (sources[k % len(sources)], 0) if sources else None
        ok = refused = failed = 0
        latencies = []
        reasons = {}

        def fail(why):
            reasons[why] = reasons.get(why, 0) + 1
        conn = None
        while not stop.is_set():
            if conn is None:
                conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30,
                                                  source_address=source)
            sent = time.monotonic()
            try:
                conn.request("POST", url.path, body, HEADERS)
                answer = conn.getresponse()
                text = answer.read()
                if answer.status == 200 and b"BrowseResponse" in text:
                    ok += 1
                    latencies.append((time.monotonic() - sent) * 1000.0)
                elif answer.status == 503 and answer.getheader("Retry-After") is not None:
                    refused += 1
                    time.sleep(0.005)
                else:
                    failed += 1
                    fail("status %d" % answer.status)
                if not keep_alive or answer.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                failed += 1
                fail(type(e).__name__)
                conn.close()
                conn = None
        if conn is not None:
            conn.close()
        with lock:
            tally["ok"] += ok
            tally["refused"] += refused
            tally["failed"] += failed
            tally["latencies"].extend(latencies)
            for why, n in reasons.items():
                tally["reasons"][why] = tally["reasons"].get(why, 0) + n

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    begin = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - begin
    return tally, elapsed


def main():
    args = sys.argv[1:]
    sources = []
    if len(args) >= 2 and args[0] == "--from":
        sources = args[1].split(",")
        args = args[2:]
    if len(args) < 3:
        sys.exit(__doc__)
    url = urllib.parse.urlsplit(args[0])
    seconds = float(args[1])
    failed_total = 0
    for object_id in args[2:]:
        for keep_alive in (True, False):
            for clients in LEVELS:
                tally, elapsed = run_level(url, object_id, clients, keep_alive, seconds,
                                           sources)
                failed_total += tally["failed"]
                print("namespace Browse of %s, %3d clients, %s: %7.1f req/s, p50 %6.1f ms, "
                      "p99 %6.1f ms, 503 %d, failed %d%s"
                      % (object_id, clients, "keep-alive" if keep_alive else "new connections",
                         tally["ok"] / elapsed, percentile(tally["latencies"], 0.5),
                         percentile(tally["latencies"], 0.99), tally["refused"], tally["failed"],
                         "".join(" (%s: %d)" % kv for kv in sorted(tally["reasons"].items()))),
                      flush=True)
    print("goal: no failed Browse from a second namespace at %s clients: %d failed: %s"
          % ("/".join(str(n) for n in LEVELS), failed_total,
             "met" if failed_total == 0 else "not met"))


if __name__ == "__main__":
    main()
