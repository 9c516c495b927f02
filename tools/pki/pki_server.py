#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Time-stamp and OCSP service of the test PKI on 127.0.0.1 (see pki-services.sh).

POST /tsa  (application/timestamp-query) -> openssl ts -reply
POST /tsa-chain                           -> the same, the token carrying the chain
POST /ocsp (application/ocsp-request)    -> openssl ocsp -reqin ... -respout ...
POST /sized/1m, /sized/1m+1               -> that many zero bytes (1 MiB, one byte more)
Requests are served one at a time: the TSA serial file allows no concurrent writers.
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

MAX_REQUEST = 64 * 1024
lock = threading.Lock()


def run_tsa(pki, query, out, config="tsa.cnf"):
    return ["openssl", "ts", "-reply", "-config", os.path.join(pki, config),
            "-queryfile", query, "-out", out]


def run_tsa_chain(pki, query, out):
    return run_tsa(pki, query, out, "tsa-chain.cnf")


def run_ocsp(pki, query, out):
    return ["openssl", "ocsp", "-index", os.path.join(pki, "index.txt"),
            "-CA", os.path.join(pki, "ca.pem"), "-rsigner", os.path.join(pki, "ocsp.pem"),
            "-rkey", os.path.join(pki, "ocsp.key"), "-rmd", "md_gost94",
            "-reqin", query, "-respout", out]


ROUTES = {
    "/tsa": (run_tsa, "application/timestamp-reply"),
    "/tsa-chain": (run_tsa_chain, "application/timestamp-reply"),
    "/ocsp": (run_ocsp, "application/ocsp-response"),
}


# Answers of a given size that are no reply at all, for the clients' size limits.
SIZED = {"/sized/1m": 1 << 20, "/sized/1m+1": (1 << 20) + 1}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        route = ROUTES.get(self.path.split("?")[0])
        length = int(self.headers.get("Content-Length") or 0)
        size = SIZED.get(self.path.split("?")[0])
        if size is not None:
            self.rfile.read(length)
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(b"\0" * size)
            return
        if route is None or length <= 0 or length > MAX_REQUEST:
            self.send_error(400)
            return
        body = self.rfile.read(length)
        command, reply_type = route
        with lock, tempfile.TemporaryDirectory() as tmp:
            query = os.path.join(tmp, "q")
            out = os.path.join(tmp, "r")
            with open(query, "wb") as f:
                f.write(body)
            done = subprocess.run(command(self.server.pki, query, out), capture_output=True)
            if done.returncode != 0 or not os.path.exists(out):
                sys.stderr.write(done.stderr.decode(errors="replace"))
                self.send_error(500)
                return
            with open(out, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", reply_type)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, fmt, *args):
        pass


def main():
    pki = os.path.abspath(sys.argv[1])
    with open(os.path.join(pki, "port")) as f:
        port = int(f.read().strip())
    os.environ["OPENSSL_CONF"] = os.path.join(pki, "openssl.cnf")
    # Scratch files in the PKI's own folder, which lives as long as the service: the $TMPDIR it
    # was started with may be a test's own folder, gone once that test ends.
    tempfile.tempdir = os.path.join(pki, "scratch")
    os.makedirs(tempfile.tempdir, exist_ok=True)
    os.environ["TMPDIR"] = tempfile.tempdir
    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    server.pki = pki
    owner = int(os.environ.get("KV_PKI_OWNER_PID") or 0)
    if owner > 0:
        # Ends with the process that started it, even when that one crashed.
        def watch():
            while True:
                try:
                    os.kill(owner, 0)
                except ProcessLookupError:
                    os._exit(0)
                except PermissionError:
                    pass
                time.sleep(1)
        threading.Thread(target=watch, daemon=True).start()
    with open(os.path.join(pki, "services.ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    server.serve_forever()


if __name__ == "__main__":
    main()
