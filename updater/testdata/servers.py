#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Test servers for the updater, each on a free port of 127.0.0.1.

  servers.py http  --root DIR --log FILE   files of DIR, plus /hop/N/<path> (N redirects,
                                           the last to <path>), /status/CODE, /to-file (a redirect
                                           to a file: address), /unsized/<path> (the
                                           file without a Content-Length)
  servers.py proxy --log FILE              an HTTP proxy: absolute-form requests and CONNECT
  servers.py socks --log FILE              a SOCKS 5 proxy without authentication

Each prints its port on a line of its own and serves until its standard input closes, so it
never outlives the test that started it. Every request is appended to the log file.
"""
import argparse
import http.server
import os
import select
import socket
import socketserver
import struct
import sys
import threading
import urllib.parse

LOCK = threading.Lock()


def log(path, line):
    with LOCK, open(path, "a") as f:
        f.write(line + "\n")


class Threaded(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that end a transfer early are part of the tests


def make_http(root, logfile):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, code, body=b"", headers=()):
            self.send_response(code)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            log(logfile, "GET " + path)
            parts = path.split("/")
            if len(parts) > 3 and parts[1] == "hop":
                n = int(parts[2])
                rest = "/".join(parts[3:])
                target = "/hop/%d/%s" % (n - 1, rest) if n > 1 else "/" + rest
                return self.reply(302, b"", [("Location", target)])
            if len(parts) == 3 and parts[1] == "status":
                return self.reply(int(parts[2]), b"<html>error page</html>")
            if len(parts) > 2 and parts[1] == "unsized":
                local = os.path.join(root, "/".join(parts[2:]))
                with open(local, "rb") as f:
                    body = f.read()
                # No length: only the client's own count can stop it; small writes make chunks.
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                for at in range(0, len(body), 16384):
                    self.wfile.write(body[at:at + 16384])
                    self.wfile.flush()
                self.close_connection = True
                return None
            if path == "/to-file":
                return self.reply(302, b"", [("Location", "file:///etc/passwd")])
            local = os.path.normpath(os.path.join(root, path.lstrip("/")))
            if not local.startswith(os.path.abspath(root)) or not os.path.isfile(local):
                return self.reply(404, b"<html>not found</html>")
            with open(local, "rb") as f:
                self.reply(200, f.read())

    return Handler


def pipe(a, b):
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [], 30)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def make_proxy(logfile):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            line = self.rfile.readline().decode("latin-1").strip()
            if not line:
                return
            method, target, _ = line.split(" ", 2)
            headers = []
            while True:
                h = self.rfile.readline().decode("latin-1")
                if h in ("\r\n", "\n", ""):
                    break
                headers.append(h)
            log(logfile, "%s %s" % (method, target))
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                upstream = socket.create_connection((host, int(port)))
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                pipe(self.connection, upstream)
                upstream.close()
                return
            url = urllib.parse.urlsplit(target)
            upstream = socket.create_connection((url.hostname, url.port or 80))
            path = url.path + ("?" + url.query if url.query else "")
            request = "%s %s HTTP/1.1\r\n" % (method, path or "/")
            kept = [h for h in headers
                    if not h.lower().startswith(("proxy-", "connection"))]
            request += "".join(kept) + "Connection: close\r\n\r\n"
            upstream.sendall(request.encode("latin-1"))
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.wfile.write(data)
            upstream.close()

    return Handler


def make_socks(logfile):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            c = self.connection
            version, count = struct.unpack("BB", self.rfile.read(2))
            self.rfile.read(count)
            c.sendall(b"\x05\x00")
            _, cmd, _, kind = struct.unpack("BBBB", self.rfile.read(4))
            if kind == 1:
                host = socket.inet_ntoa(self.rfile.read(4))
            elif kind == 3:
                host = self.rfile.read(self.rfile.read(1)[0]).decode()
            else:
                c.sendall(b"\x05\x08\x00\x01" + b"\0" * 6)
                return
            port = struct.unpack(">H", self.rfile.read(2))[0]
            log(logfile, "CONNECT %s:%d" % (host, port))
            if cmd != 1:
                c.sendall(b"\x05\x07\x00\x01" + b"\0" * 6)
                return
            upstream = socket.create_connection((host, port))
            c.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", 0))
            pipe(c, upstream)
            upstream.close()

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["http", "proxy", "socks"])
    p.add_argument("--root", default=".")
    p.add_argument("--log", required=True)
    a = p.parse_args()
    if a.kind == "http":
        handler = make_http(os.path.abspath(a.root), a.log)
    elif a.kind == "proxy":
        handler = make_proxy(a.log)
    else:
        handler = make_socks(a.log)
    server = Threaded(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # until the test closes it or ends
    server.shutdown()


if __name__ == "__main__":
    main()
