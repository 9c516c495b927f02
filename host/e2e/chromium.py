# SPDX-License-Identifier: GPL-3.0-or-later
"""Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe).

The browser loads the unpacked test extension; requests are evaluated in the extension's
service worker, which passes them to the native-messaging host and resolves with the answer.
No package beyond the Python standard library is needed.
"""

import base64
import fcntl
import hashlib
import json
import os
import select
import subprocess
import time

EXTENSION_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "extension")


def extension_id(extension_dir=EXTENSION_DIR):
    """The id Chromium derives from the manifest's public key."""
    with open(os.path.join(extension_dir, "manifest.json"), encoding="utf-8") as f:
        key = base64.b64decode(json.load(f)["key"])
    digest = hashlib.sha256(key).hexdigest()[:32]
    return digest.translate(str.maketrans("0123456789abcdef", "abcdefghijklmnop"))


class Chromium:
    """With extension_dir another extension than the test one, or None for none loaded from a
    folder; then the browser's extension updater runs, so that extensions a policy names are
    installed. With worker=False no service worker is attached (pages are driven with
    open_page and evaluate_in). With log the browser's own messages go to that file."""

    def __init__(self, home, user_data_dir, env=None, executable="/usr/bin/chromium", timeout=30,
                 extension_dir=EXTENSION_DIR, worker=True, log=None):
        self.timeout = timeout
        self.ext_id = extension_id(extension_dir) if extension_dir else None
        self._next_id = 0
        self._buffer = b""
        self._session = None
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        env = dict(env if env is not None else os.environ, HOME=home)
        args = [
            executable,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-component-update",
            "--disable-sync",
            "--remote-debugging-pipe",
            "--user-data-dir=" + user_data_dir,
        ]
        if extension_dir:
            args += ["--disable-background-networking", "--disable-extensions-except=" + extension_dir,
                     "--load-extension=" + extension_dir]
        args.append("about:blank")

        stderr = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600) if log else subprocess.DEVNULL

        def wire_fds():
            # The browser reads commands on fd 3 and writes on fd 4; move both ends out of
            # the way first so neither is overwritten by the other's dup2.
            r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self._proc = subprocess.Popen(
            args,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=stderr,
            preexec_fn=wire_fds,
            close_fds=False,
        )
        if log:
            os.close(stderr)
        os.close(to_browser_r)
        os.close(from_browser_w)
        try:
            if worker:
                self._attach_worker()
            else:
                self.call("Target.getTargets")  # the browser answers: it is up
        except Exception:
            self.close()
            raise

    # --- protocol ---------------------------------------------------------------------
    def _send(self, method, params=None, session=None):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._to_browser, json.dumps(msg).encode() + b"\0")
        return self._next_id

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the browser")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if ready:
                chunk = os.read(self._from_browser, 1 << 16)
                if not chunk:
                    raise RuntimeError("the browser closed its debugging pipe")
                self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=None, timeout=None):
        wanted = self._send(method, params, session)
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            msg = self._read_message(deadline)
            if msg.get("id") == wanted:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg["result"]

    def _attach_worker(self):
        url_prefix = "chrome-extension://%s/" % self.ext_id
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            targets = self.call("Target.getTargets")["targetInfos"]
            for t in targets:
                if t["type"] == "service_worker" and t["url"].startswith(url_prefix):
                    self._session = self.call(
                        "Target.attachToTarget", {"targetId": t["targetId"], "flatten": True}
                    )["sessionId"]
                    break
            if self._session:
                break
            time.sleep(0.1)
        if not self._session:
            raise RuntimeError("the test extension's service worker did not start")
        while time.monotonic() < deadline:
            if self.evaluate("self.helpersReady === true") is True:
                return
            time.sleep(0.05)
        raise RuntimeError("the test extension's helpers are not defined")

    def evaluate(self, expression, timeout=None):
        result = self.call(
            "Runtime.evaluate",
            {"expression": expression, "awaitPromise": True, "returnByValue": True},
            session=self._session,
            timeout=timeout,
        )
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def targets(self):
        return self.call("Target.getTargets")["targetInfos"]

    def attach(self, target_id):
        return self.call("Target.attachToTarget", {"targetId": target_id, "flatten": True})["sessionId"]

    def open_page(self, url):
        """A new tab at url; answers (target id, session id) once its document has loaded."""
        target = self.call("Target.createTarget", {"url": url})["targetId"]
        session = self.attach(target)
        deadline = time.monotonic() + self.timeout
        while self.evaluate_in(session, "document.readyState") != "complete":
            if time.monotonic() > deadline:
                raise TimeoutError("%s did not load" % url)
            time.sleep(0.05)
        return target, session

    def wait_for_page(self, url_prefix, timeout=None):
        """The target id of a page whose address starts with url_prefix, once there is one."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < deadline:
            for t in self.targets():
                if t["type"] == "page" and t["url"].startswith(url_prefix):
                    return t["targetId"]
            time.sleep(0.05)
        raise TimeoutError("no page at %s" % url_prefix)

    def close_target(self, target_id):
        self.call("Target.closeTarget", {"targetId": target_id})

    def evaluate_in(self, session, expression, timeout=None):
        result = self.call(
            "Runtime.evaluate",
            {"expression": expression, "awaitPromise": True, "returnByValue": True},
            session=session,
            timeout=timeout,
        )
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def send_native(self, request, timeout=None):
        """One request through the host; the answer object, or {"nativeError": text}."""
        return self.evaluate("self.sendToHost(%s)" % json.dumps(request), timeout=timeout)

    def session_native(self, requests, count, timeout=None):
        """Requests through one host session; the frames it answered (see sessionToHost)."""
        return self.evaluate("self.sessionToHost(%s, %d)" % (json.dumps(requests), count), timeout=timeout)

    def close(self):
        try:
            if self._proc.poll() is None:
                try:
                    self._send("Browser.close")
                except OSError:
                    pass
                try:
                    self._proc.wait(5)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait()
        finally:
            for fd in (self._to_browser, self._from_browser):
                try:
                    os.close(fd)
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
