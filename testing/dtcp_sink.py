#!/usr/bin/env python3
"""A DTCP-IP sink for tests against the DRM library's stand-in.

It runs the stand-in's text hand-shake with a source's AKE port, then fetches a protected
resource over HTTP/1.1 and takes the protected body apart: the stand-in's cipher is the
identity, so unwrapping is undoing the chunked coding, keeping each chunk's size because a
DTCP source sends one protected packet per chunk.

The hand-shake (one line each way, CRLF, at most 64 bytes):
  sink   -> "DTCP-STANDIN/1.0 AKE COPY" or "DTCP-STANDIN/1.0 AKE MOVE"
  source -> "DTCP-STANDIN/1.0 OK " and the exchange-key label as two hex digits,
            or "DTCP-STANDIN/1.0 ERROR"
For a move the AKE connection stays open until the sink commits: "COMMIT " and the label in
two hex digits, answered by "COMMITTED".

Prints one JSON object on stdout: the label, the status, the answer's header lines (names in
lower case), the chunk sizes, the body's byte count, whether the body ended with the last
chunk, and the commitment's answer. Exits 0 when the exchange ran (whatever the HTTP status),
2 on a hand-shake refusal, 3 on a broken connection before the answer's head.
"""

import argparse
import json
import socket
import sys
import time
import urllib.parse

PROTOCOL = "DTCP-STANDIN/1.0"
TIMEOUT = 10.0


def read_line(sock, buffer):
    """One CRLF-ended line from the socket, bounded in size; None at the end of input."""
    while b"\r\n" not in buffer:
        if len(buffer) > 65536:
            raise ValueError("line too long")
        data = sock.recv(65536)
        if not data:
            return None
        buffer.extend(data)
    at = buffer.index(b"\r\n")
    line = bytes(buffer[:at])
    del buffer[: at + 2]
    return line.decode("latin-1")


def read_exact(sock, buffer, n):
    while len(buffer) < n:
        data = sock.recv(max(65536, n - len(buffer)))
        if not data:
            return None
        buffer.extend(data)
    out = bytes(buffer[:n])
    del buffer[:n]
    return out


def hand_shake(host, port, kind):
    sock = socket.create_connection((host, port), timeout=TIMEOUT)
    sock.sendall(f"{PROTOCOL} AKE {kind}\r\n".encode())
    line = read_line(sock, bytearray())
    prefix = f"{PROTOCOL} OK "
    if line is None or not line.startswith(prefix) or len(line) != len(prefix) + 2:
        sock.close()
        return None, None
    label = int(line[len(prefix):], 16)
    if kind == "COPY":
        sock.close()
        return label, None
    return label, sock


def commit(sock, label):
    sock.sendall(f"COMMIT {label:02x}\r\n".encode())
    line = read_line(sock, bytearray())
    sock.close()
    return line


def fetch(url, method, headers, out_path, stop_after, hold, bind):
    """The answer: status, header lines, chunk sizes, body bytes, whether it ended cleanly."""
    u = urllib.parse.urlsplit(url)
    sock = socket.create_connection((u.hostname, u.port or 80), timeout=TIMEOUT,
                                    source_address=(bind, 0) if bind else None)
    path = u.path + ("?" + u.query if u.query else "")
    request = f"{method} {path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nConnection: close\r\n"
    for h in headers:
        request += h + "\r\n"
    sock.sendall((request + "\r\n").encode("latin-1"))
    buffer = bytearray()
    status_line = read_line(sock, buffer)
    if status_line is None:
        sock.close()
        return None
    answer = {"status": int(status_line.split(" ")[1]), "headers": {}, "chunks": [],
              "bytes": 0, "complete": False}
    while True:
        line = read_line(sock, buffer)
        if line is None:
            sock.close()
            return answer
        if line == "":
            break
        name, _, value = line.partition(":")
        answer["headers"][name.strip().lower()] = value.strip()
    chunked = answer["headers"].get("transfer-encoding", "").lower() == "chunked"
    if method == "HEAD" or answer["status"] in (204, 304) or not chunked:
        if method != "HEAD" and answer["status"] not in (204, 304):
            # Not chunked: the body ends with the connection.
            body = bytes(buffer)
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                body += data
            answer["bytes"] = len(body)
            if out_path:
                with open(out_path, "wb") as f:
                    f.write(body)
        answer["complete"] = True
        sock.close()
        return answer
    out = open(out_path, "wb") if out_path else None
    try:
        while True:
            size_line = read_line(sock, buffer)
            if size_line is None:
                break
            size = int(size_line.split(";")[0], 16)
            if size == 0:
                read_line(sock, buffer)  # the empty line after the last chunk
                answer["complete"] = True
                break
            data = read_exact(sock, buffer, size)
            if data is None or read_line(sock, buffer) != "":
                break
            answer["chunks"].append(size)
            answer["bytes"] += size
            if out:
                out.write(data)
            if hold and len(answer["chunks"]) == 1:
                # A client that stops reading for a while.
                time.sleep(hold)
            if stop_after is not None and answer["bytes"] >= stop_after:
                # A client that goes away in the middle of the stream.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                break
    finally:
        if out:
            out.close()
        sock.close()
    return answer


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--ake", help="host:port of the source's AKE listener (no hand-shake without)")
    p.add_argument("--move", action="store_true", help="a MOVE exchange; BLKMove.dtcp.com is sent")
    p.add_argument("--label", help="BLKMove.dtcp.com value to send instead of the exchanged one")
    p.add_argument("--method", default="GET")
    p.add_argument("--header", action="append", default=[], help="an extra request header line")
    p.add_argument("--out", help="file that receives the unwrapped body")
    p.add_argument("--stop-after", type=int, help="close the connection after this many bytes")
    p.add_argument("--hold", type=float, help="seconds to stop reading after the first chunk")
    p.add_argument("--bind", help="local address of the HTTP connection")
    p.add_argument("--no-commit", action="store_true", help="do not commit a move")
    p.add_argument("url")
    args = p.parse_args()

    result = {"label": None, "commit": None}
    ake = None
    headers = list(args.header)
    if args.ake:
        host, _, port = args.ake.rpartition(":")
        label, ake = hand_shake(host.strip("[]"), int(port), "MOVE" if args.move else "COPY")
        if label is None:
            print(json.dumps({"error": "hand-shake refused"}))
            return 2
        result["label"] = label
        if args.move and args.label is None:
            headers.append(f"BLKMove.dtcp.com: {label:02x}")
    if args.label is not None:
        headers.append(f"BLKMove.dtcp.com: {args.label}")
    begun = time.monotonic()
    answer = fetch(args.url, args.method, headers, args.out, args.stop_after, args.hold,
                   args.bind)
    if answer is None:
        print(json.dumps({"error": "no answer"}))
        return 3
    result.update(answer)
    result["seconds"] = time.monotonic() - begun
    if ake is not None:
        if answer["complete"] and answer["status"] == 200 and not args.no_commit:
            result["commit"] = commit(ake, result["label"])
        else:
            ake.close()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
