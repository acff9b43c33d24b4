#!/usr/bin/env python3
"""A DTCP-IP upload receiver for tests against the DRM library's stand-in.

It listens on a loopback port for one HTTP POST of a protected recording, as a server that
the box exports to: it reads the request head, runs the stand-in's hand-shake as sink with the
host and port that the Content-Type names (DTCP1HOST, DTCP1PORT), answers the interim
"100 Continue" (for a move with the exchange-key label in BLKMove.dtcp.com), reads the chunked
body (the stand-in's cipher is the identity: unwrapping is undoing the chunked coding, one
protected packet per chunk), answers the final status and, for a move, commits.

The hand-shake is the one of dtcp_sink.py beside this file.

Prints "READY <port>" on a line of its own once it listens, then, after the one exchange, one
JSON object: the request line's parts, the request header lines (names in lower case), the
hand-shake's label, the chunk sizes, the body's byte count, whether the body ended with its
last chunk, and the commitment's answer. Exits 0 when a request was read, 3 when none came in
time.
"""

import argparse
import json
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dtcp_sink  # noqa: E402

MAX_HEAD = 65536
REASONS = {100: "Continue", 200: "OK", 201: "Created", 400: "Bad Request",
           500: "Internal Server Error", 507: "Insufficient Storage"}


def content_type_params(value):
    """The parameters of a Content-Type value, names in lower case."""
    params = {}
    for part in value.split(";")[1:]:
        name, _, v = part.partition("=")
        params[name.strip().lower()] = v.strip()
    return params


def status_line(code):
    return f"HTTP/1.1 {code} {REASONS.get(code, 'Status')}\r\n"


def read_head(sock, buffer):
    """Request line and header lines, names in lower case."""
    line = dtcp_sink.read_line(sock, buffer)
    if line is None:
        return None
    method, _, rest = line.partition(" ")
    path, _, version = rest.partition(" ")
    head = {"method": method, "path": path, "version": version, "headers": {}}
    size = len(line)
    while True:
        line = dtcp_sink.read_line(sock, buffer)
        if line is None:
            return None
        size += len(line)
        if size > MAX_HEAD:
            raise ValueError("head too long")
        if line == "":
            return head
        name, _, value = line.partition(":")
        head["headers"][name.strip().lower()] = value.strip()


def read_body(sock, buffer, result, args):
    """The chunked body; false when the connection is dropped on purpose."""
    out = open(args.out, "wb") if args.out else None
    try:
        while True:
            size_line = dtcp_sink.read_line(sock, buffer)
            if size_line is None:
                return True
            size = int(size_line.split(";")[0], 16)
            if size == 0:
                dtcp_sink.read_line(sock, buffer)  # the empty line after the last chunk
                result["complete"] = True
                return True
            data = dtcp_sink.read_exact(sock, buffer, size)
            if data is None or dtcp_sink.read_line(sock, buffer) != "":
                return True
            result["chunks"].append(size)
            result["bytes"] += size
            if out:
                out.write(data)
            if args.stop_after is not None and result["bytes"] >= args.stop_after:
                # A receiver that goes away in the middle of the body.
                return False
    finally:
        if out:
            out.close()


def serve(conn, args):
    buffer = bytearray()
    head = read_head(conn, buffer)
    if head is None:
        return {"error": "no request"}
    result = dict(head)
    result.update({"label": None, "chunks": [], "bytes": 0, "complete": False,
                   "commit": None, "hand_shake": None})
    params = content_type_params(head["headers"].get("content-type", ""))
    result["params"] = params
    if args.interim is not None:
        # A receiver that answers at once instead of continuing.
        conn.sendall((status_line(args.interim) + "Content-Length: 0\r\n\r\n").encode())
        return result
    ake = None
    kind = "MOVE" if args.move else "COPY"
    try:
        label, ake = dtcp_sink.hand_shake(params.get("dtcp1host", ""),
                                          int(params.get("dtcp1port", "0")), kind)
    except (OSError, ValueError):
        label = None
    result["hand_shake"] = label is not None
    if label is None:
        conn.sendall((status_line(500) + "Content-Length: 0\r\n\r\n").encode())
        return result
    result["label"] = label
    if args.delay:
        # A receiver whose key exchange takes a while; the sender sends nothing meanwhile, so
        # input now is its going away.
        readable, _, _ = select.select([conn], [], [], args.delay)
        if readable:
            result["gone"] = True
            return result
    interim = status_line(100)
    if args.label is not None:
        interim += f"BLKMove.dtcp.com: {args.label}\r\n"
    elif args.move and not args.no_label:
        interim += f"BLKMove.dtcp.com: {label:02x}\r\n"
    interim += "transfermode.dlna.org: Background\r\n\r\n"
    conn.sendall(interim.encode())
    if not read_body(conn, buffer, result, args):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        if ake is not None:
            ake.close()
        return result
    if not result["complete"]:
        # The sender went away or ended the body early: nothing to answer.
        if ake is not None:
            ake.close()
        return result
    conn.sendall((status_line(args.final) + "Content-Length: 0\r\n\r\n").encode())
    if ake is not None:
        if 200 <= args.final < 300 and not args.no_commit:
            result["commit"] = dtcp_sink.commit(ake, label)
        else:
            ake.close()
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=0, help="loopback port (0: any free one)")
    p.add_argument("--move", action="store_true", help="a MOVE hand-shake; the 100 names it")
    p.add_argument("--label", help="BLKMove.dtcp.com value to send instead of the exchanged one")
    p.add_argument("--no-label", action="store_true", help="no BLKMove.dtcp.com for a move")
    p.add_argument("--interim", type=int, help="answer this status instead of 100, read nothing")
    p.add_argument("--final", type=int, default=201, help="status after the body")
    p.add_argument("--out", help="file that receives the unwrapped body")
    p.add_argument("--stop-after", type=int, help="drop the connection after this many bytes")
    p.add_argument("--delay", type=float, help="seconds to wait before the 100")
    p.add_argument("--no-commit", action="store_true", help="do not commit a move")
    p.add_argument("--wait", type=float, default=30.0, help="seconds to wait for the request")
    args = p.parse_args()

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(1)
    server.settimeout(args.wait)
    print(f"READY {server.getsockname()[1]}", flush=True)
    try:
        conn, peer = server.accept()
    except socket.timeout:
        print(json.dumps({"error": "no request"}))
        return 3
    server.close()
    conn.settimeout(dtcp_sink.TIMEOUT * 3)
    try:
        result = serve(conn, args)
    except (OSError, ValueError) as e:
        result = {"error": str(e)}
    result["peer"] = peer[0]
    conn.close()
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
