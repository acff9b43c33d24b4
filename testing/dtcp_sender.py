#!/usr/bin/env python3
"""A DTCP-IP source that uploads a recording by HTTP POST, for tests against the DRM stand-in.

It listens on an AKE port of its own (the address given with --host, a free port), names it
in the Content-Type of the POST (DTCP1HOST, DTCP1PORT) and answers the receiver's hand-shake
there while the request waits. The stand-in's cipher is the identity, so the wrapped body is
the file's bytes.

The hand-shake (one line each way, CRLF, at most 64 bytes):
  sink   -> "DTCP-STANDIN/1.0 AKE COPY" or "DTCP-STANDIN/1.0 AKE MOVE"
  source -> "DTCP-STANDIN/1.0 OK " and the exchange-key label as two hex digits
For a move the connection stays open; the sink's "COMMIT " and the label are answered by
"COMMITTED" (or by "REFUSED" with --refuse-commit).

Prints one JSON object on stdout: the interim answer's status and header lines (names in lower
case), the final status and header lines, the bytes sent, the hand-shakes seen (their kinds),
the label, the commitment line received and whether it was answered. Exits 0 when an answer
came (whatever the HTTP status), 3 when the connection broke before one.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

PROTOCOL = "DTCP-STANDIN/1.0"
TIMEOUT = 40.0
LINE_MAX = 64


def read_line(sock, buffer):
    """One CRLF-ended line, bounded in size; None at the end of input."""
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


class AkeSource:
    """The source side of the hand-shake on a listening socket, one connection at a time."""

    def __init__(self, host, label, refuse_commit):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.label = label
        self.refuse_commit = refuse_commit
        self.kinds = []
        self.commit = None
        self.committed = False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        deadline = time.monotonic() + TIMEOUT
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(TIMEOUT)
            try:
                self.serve(conn)
            except (OSError, ValueError):
                pass
            finally:
                conn.close()

    def serve(self, conn):
        buffer = bytearray()
        line = read_line(conn, buffer)
        if line is None or len(line) > LINE_MAX or not line.startswith(PROTOCOL + " AKE "):
            return
        kind = line[len(PROTOCOL) + 5:]
        self.kinds.append(kind)
        conn.sendall(f"{PROTOCOL} OK {self.label:02x}\r\n".encode())
        if kind != "MOVE":
            return
        # The commitment comes once the receiver stored the recording.
        while not self.stop.is_set():
            conn.settimeout(0.2)
            try:
                line = read_line(conn, buffer)
            except socket.timeout:
                continue
            if line is None:
                return
            self.commit = line
            if line == f"COMMIT {self.label:02x}" and not self.refuse_commit:
                conn.sendall(b"COMMITTED\r\n")
                self.committed = True
            else:
                conn.sendall(b"REFUSED\r\n")
            return

    def close(self):
        self.stop.set()
        self.thread.join(TIMEOUT)
        self.listener.close()


def read_head(sock, buffer):
    status_line = read_line(sock, buffer)
    if status_line is None:
        return None
    head = {"status": int(status_line.split(" ")[1]), "headers": {}}
    while True:
        line = read_line(sock, buffer)
        if line is None or line == "":
            return head
        name, _, value = line.partition(":")
        head["headers"][name.strip().lower()] = value.strip()


def body_pieces(path, stop_after, piece=65536):
    size = os.path.getsize(path)
    limit = size if stop_after is None else min(size, stop_after)
    with open(path, "rb") as f:
        sent = 0
        while sent < limit:
            data = f.read(min(piece, limit - sent))
            if not data:
                break
            sent += len(data)
            yield data


def upload(args, ake_port):
    u = urllib.parse.urlsplit(args.url)
    family = socket.AF_INET6 if u.hostname and ":" in u.hostname else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    sock.connect((u.hostname, u.port or 80))
    dtcp_host = args.claim_host or args.host
    content_type = (f"application/x-dtcp1;DTCP1HOST={dtcp_host};DTCP1PORT={ake_port};"
                    'CONTENTFORMAT="video/vnd.dlna.mpeg-tts"')
    size = os.path.getsize(args.file)
    host = f"[{u.hostname}]" if ":" in u.hostname else u.hostname
    lines = [f"POST {u.path} HTTP/1.1", f"Host: {host}:{u.port}", "Connection: close"]
    if not args.no_content_type:
        lines.append(f"Content-Type: {content_type}")
    if args.chunked:
        lines.append("Transfer-Encoding: chunked")
    elif not args.no_length:
        lines.append(f"Content-Length: {size if args.length is None else args.length}")
    if not args.no_expect:
        lines.append(f"Expect: {args.expect}")
    if args.flags is not None:
        lines.append(f"contentFeatures.dlna.org: DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;"
                     f"DTCP.COM_FLAGS={args.flags}")
    if args.mode:
        lines.append(f"transferMode.dlna.org: {args.mode}")
    lines += args.header
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    result = {"continue": None, "status": None, "headers": {}, "sent": 0}
    buffer = bytearray()
    if not args.no_expect:
        head = read_head(sock, buffer)
        if head is None:
            sock.close()
            return result
        if head["status"] != 100:
            result.update(head)
            sock.close()
            return result
        result["continue"] = head
    try:
        for data in body_pieces(args.file, args.stop_after):
            if args.chunked:
                sock.sendall(f"{len(data):x}\r\n".encode() + data + b"\r\n")
            else:
                sock.sendall(data)
            result["sent"] += len(data)
        if args.stop_after is not None:
            # A sender that goes away in the middle of the body. An orderly close, so the
            # receiver reads every byte sent before it sees the end (a reset could drop them).
            sock.close()
            return result
        if args.chunked:
            sock.sendall(b"0\r\n\r\n")
    except OSError:
        pass
    try:
        head = read_head(sock, buffer)
    except (OSError, ValueError):
        head = None
    if head is not None:
        result.update(head)
    sock.close()
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1", help="address of the AKE listener")
    p.add_argument("--claim-host", help="DTCP1HOST to name instead of --host")
    p.add_argument("--label", type=lambda v: int(v, 16), default=0x5a)
    p.add_argument("--flags", help="DTCP.COM_FLAGS of contentFeatures.dlna.org")
    p.add_argument("--mode", help="transferMode.dlna.org")
    p.add_argument("--chunked", action="store_true")
    p.add_argument("--length", type=int, help="Content-Length to declare")
    p.add_argument("--no-length", action="store_true", help="neither length nor chunked")
    p.add_argument("--expect", default="100-continue", help="the Expect header's value")
    p.add_argument("--no-expect", action="store_true", help="no Expect: the body follows at once")
    p.add_argument("--no-content-type", action="store_true")
    p.add_argument("--header", action="append", default=[], help="an extra request header line")
    p.add_argument("--stop-after", type=int, help="close the connection after this many bytes")
    p.add_argument("--refuse-commit", action="store_true")
    p.add_argument("--commit-wait", type=float, default=5.0,
                   help="seconds to wait for a move's commitment after the answer")
    p.add_argument("file")
    p.add_argument("url")
    args = p.parse_args()

    source = AkeSource(args.host, args.label, args.refuse_commit)
    result = upload(args, source.port)
    if "MOVE" in source.kinds and result.get("status") == 201:
        deadline = time.monotonic() + args.commit_wait
        while source.commit is None and time.monotonic() < deadline:
            time.sleep(0.05)
    source.close()
    result.update({"ake": source.kinds, "label": source.label, "commit": source.commit,
                   "committed": source.committed})
    print(json.dumps(result))
    return 0 if result.get("status") is not None or args.stop_after is not None else 3


if __name__ == "__main__":
    sys.exit(main())
