#!/usr/bin/python3
"""Scripted HTTP server for the tests of the stack's asynchronous HTTP client.

Listens on the given address (port 0: any free port), prints the port on the first line of
standard output, and answers each connection by its request path with a fixed script, written
byte for byte so that interim responses, redirects and silent peers can be staged exactly.
Every connection is closed after its answer. The server ends by itself after --lifetime
seconds.
"""

import argparse
import socket
import socketserver
import sys
import threading
import time


def read_request(conn):
    """The request line, the header lines and the body (by Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or "0")
    method, path, _ = (lines[0].split(" ") + ["", "", ""])[:3]
    if path == "/slow-upload":
        # Takes nothing of the body for a while, so the client's writes have to wait.
        time.sleep(2)
    rest = bytearray(rest)
    while len(rest) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    return method, path, headers, bytes(rest[:length])


def response(status, headers=(), body=b""):
    text = "HTTP/1.1 %s\r\n" % status
    for line in headers:
        text += line + "\r\n"
    return text.encode("latin-1") + b"\r\n" + body


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(30)
        request = read_request(conn)
        if request is None:
            return
        method, path, headers, body = request
        host = headers.get("host", "")
        if path == "/interim":
            conn.sendall(response("100 Continue"))
            conn.sendall(response("200 OK", ["Content-Length: 5"], b"final"))
        elif path == "/interim-one-segment":
            conn.sendall(response("100 Continue") +
                         response("200 OK", ["Content-Length: 3"], b"one"))
        elif path == "/empty":
            conn.sendall(response("200 OK", ["Content-Length: 0"]))
        elif path == "/big":
            conn.sendall(response("200 OK", ["Content-Length: 1000"], b"x" * 1000))
        elif path == "/chunked":
            conn.sendall(response("200 OK", ["Transfer-Encoding: chunked"],
                                  b"4\r\nchun\r\n3\r\nked\r\n0\r\n\r\n"))
        elif path == "/until-close":
            conn.sendall(response("200 OK", [], b"until close"))
        elif path == "/redirect":
            conn.sendall(response("302 Found", ["Location: http://%s/final" % host,
                                                "Content-Length: 0"]))
        elif path in ("/redirect-303", "/redirect-307"):
            status = "303 See Other" if path == "/redirect-303" else "307 Temporary Redirect"
            conn.sendall(response(status, ["Location: http://%s/final" % host,
                                           "Content-Length: 0"]))
        elif path == "/redirect-hostname":
            port = self.server.server_address[1]
            conn.sendall(response("302 Found", ["Location: http://localhost:%d/final" % port,
                                                "Content-Length: 5"], b"named"))
        elif path == "/slow-upload":
            answer = ("%d" % len(body)).encode("latin-1")
            conn.sendall(response("200 OK", ["Content-Length: %d" % len(answer)], answer))
        elif path == "/redirect-loopback":
            port = self.server.server_address[1]
            conn.sendall(response("302 Found",
                                  ["Location: http://127.0.0.1:%d/final" % port,
                                   "Content-Length: 7"], b"refused"))
        elif path == "/redirect-no-location":
            conn.sendall(response("302 Found", ["Content-Length: 0"]))
        elif path == "/final":
            text = "%s %s" % (method, body.decode("latin-1"))
            if "content-type" in headers:
                text += " [%s]" % headers["content-type"]
            answer = text.encode("latin-1")
            conn.sendall(response("200 OK", ["Content-Length: %d" % len(answer)], answer))
        elif path == "/not-modified":
            conn.sendall(response("304 Not Modified", ["Etag: \"1\""]))
        elif path == "/soap":
            if method == "POST":
                conn.sendall(response("405 Method Not Allowed", ["Content-Length: 0"]))
            else:
                man = headers.get("man", "")
                action = headers.get("01-soapaction", "")
                answer = ("%s|%s|%s|%s" % (method, man, action,
                                           body.decode("latin-1"))).encode("latin-1")
                conn.sendall(response("200 OK", ["Content-Length: %d" % len(answer)], answer))
        elif path == "/silent":
            # Holds the connection without answering until the client gives up.
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
        else:
            conn.sendall(response("404 Not Found", ["Content-Length: 0"]))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    server = Server((args.address, args.port), Handler)
    print(server.server_address[1], flush=True)
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
