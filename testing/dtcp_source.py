#!/usr/bin/env python3
"""A DTCP-IP source that serves a protected recording by HTTP GET, as a recorder does, for
tests against the DRM library's stand-in.

It listens on the address given with --host on two free ports, one for the stand-in's
hand-shake and one for HTTP, and prints "READY <http port> <ake port>" on a line of its own.
Every GET is answered with the file's bytes (Content-Length framed); the stand-in's cipher is
the identity, so the wrapped body is the file itself. It serves until SIGTERM (or --timeout),
then prints one JSON object: the requests (path, header lines with
names in lower case, bytes sent, whether the body went out whole), the hand-shakes (their
kinds), the label, the commitment lines received and whether they were answered.

The hand-shake (one line each way, CRLF, at most 64 bytes):
  sink   -> "DTCP-STANDIN/1.0 AKE COPY" or "DTCP-STANDIN/1.0 AKE MOVE"
  source -> "DTCP-STANDIN/1.0 OK " and the exchange-key label as two hex digits,
            or "DTCP-STANDIN/1.0 ERROR" (--refuse-ake); nothing at all with --silent-ake
For a move the connection stays open; "COMMIT " and the label are answered by "COMMITTED"
(or "REFUSED" with --refuse-commit).

--rate limits the body to that many bytes per second; --status answers GET with another
status (and no body).
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

PROTOCOL = "DTCP-STANDIN/1.0"
LINE_MAX = 64
HEAD_MAX = 65536


def read_line(sock, buffer):
    """One CRLF-ended line, bounded in size; None at the end of input."""
    while b"\r\n" not in buffer:
        if len(buffer) > HEAD_MAX:
            raise ValueError("line too long")
        data = sock.recv(65536)
        if not data:
            return None
        buffer.extend(data)
    at = buffer.index(b"\r\n")
    line = bytes(buffer[:at])
    del buffer[: at + 2]
    return line.decode("latin-1")


class Source:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.requests = []
        self.kinds = []
        self.commits = []
        self.committed = 0
        self.stop = threading.Event()
        family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
        self.ake = self.listen(family)
        self.http = self.listen(family)
        for listener, serve in ((self.ake, self.serve_ake), (self.http, self.serve_http)):
            threading.Thread(target=self.accept, args=(listener, serve), daemon=True).start()

    def listen(self, family):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.args.host, 0))
        s.listen(16)
        s.settimeout(0.2)
        return s

    def accept(self, listener, serve):
        while not self.stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.guarded, args=(conn, serve), daemon=True).start()

    def guarded(self, conn, serve):
        conn.settimeout(self.args.timeout)
        try:
            serve(conn)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def serve_ake(self, conn):
        buffer = bytearray()
        line = read_line(conn, buffer)
        if line is None or len(line) > LINE_MAX or not line.startswith(PROTOCOL + " AKE "):
            return
        kind = line[len(PROTOCOL) + 5:]
        with self.lock:
            self.kinds.append(kind)
        if self.args.silent_ake:
            self.stop.wait(self.args.timeout)
            return
        if self.args.refuse_ake:
            conn.sendall(f"{PROTOCOL} ERROR\r\n".encode())
            return
        conn.sendall(f"{PROTOCOL} OK {self.args.label:02x}\r\n".encode())
        if kind != "MOVE":
            return
        while not self.stop.is_set():
            conn.settimeout(0.2)
            try:
                line = read_line(conn, buffer)
            except socket.timeout:
                continue
            if line is None:
                return
            with self.lock:
                self.commits.append(line)
            if line == f"COMMIT {self.args.label:02x}" and not self.args.refuse_commit:
                conn.sendall(b"COMMITTED\r\n")
                with self.lock:
                    self.committed += 1
            else:
                conn.sendall(b"REFUSED\r\n")
            return

    def serve_http(self, conn):
        buffer = bytearray()
        request_line = read_line(conn, buffer)
        if request_line is None:
            return
        headers = {}
        while True:
            line = read_line(conn, buffer)
            if line is None or line == "":
                break
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        parts = request_line.split(" ")
        record = {"method": parts[0], "path": parts[1] if len(parts) > 1 else "",
                  "headers": headers, "sent": 0, "whole": False}
        with self.lock:
            self.requests.append(record)
        if self.args.status != 200:
            conn.sendall(f"HTTP/1.1 {self.args.status} Refused\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n".encode())
            return
        size = os.path.getsize(self.args.file)
        conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: application/x-dtcp1\r\n"
                     f"Content-Length: {size}\r\nConnection: close\r\n\r\n".encode())
        begin = time.monotonic()
        with open(self.args.file, "rb") as f:
            while not self.stop.is_set():
                data = f.read(65536)
                if not data:
                    break
                conn.sendall(data)
                with self.lock:
                    record["sent"] += len(data)
                if self.args.rate:
                    ahead = record["sent"] / self.args.rate - (time.monotonic() - begin)
                    if ahead > 0:
                        time.sleep(ahead)
        with self.lock:
            record["whole"] = record["sent"] == size

    def report(self):
        with self.lock:
            return {"requests": self.requests, "kinds": self.kinds, "label": self.args.label,
                    "commits": self.commits, "committed": self.committed}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--label", type=lambda v: int(v, 0), default=0x5A)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--refuse-ake", action="store_true")
    parser.add_argument("--silent-ake", action="store_true")
    parser.add_argument("--refuse-commit", action="store_true")
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    source = Source(args)
    print(f"READY {source.http.getsockname()[1]} {source.ake.getsockname()[1]}", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: source.stop.set())
    deadline = time.monotonic() + args.timeout
    while not source.stop.wait(0.2) and time.monotonic() < deadline:
        pass
    source.stop.set()
    time.sleep(0.3)
    print(json.dumps(source.report()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
