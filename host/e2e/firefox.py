# SPDX-License-Identifier: GPL-3.0-or-later
"""Headless Firefox ESR driven over Marionette (messages framed as length:json).

The unpacked test extension is installed as a temporary add-on with a fixed internal uuid;
requests are run in its page, which passes them to the native-messaging host.
"""

import json
import os
import shutil
import socket
import subprocess
import time

EXTENSION_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "extension-firefox")
ADDON_ID = "tarvel-test@kelvane.example"
ADDON_UUID = "5b0c3f2e-7d14-4a8e-9c61-2f3e8d9a0b17"
# The shipped extension (extension/manifest.json) under a fixed internal uuid too.
SHIPPED_ID = "signing@kelvane.org"
SHIPPED_UUID = "0d6b7f3a-52c1-4e8b-a9f0-6c2d1e4b8a35"


class Firefox:
    """With extension another add-on (a folder or an .xpi) than the test one, or None for none
    (an add-on the browser installs itself, by policy); with page=False no page of it is
    opened (pages are driven with open_page and evaluate_in)."""

    def __init__(self, home, profile, env=None, executable="firefox-esr", timeout=120,
                 extension=EXTENSION_DIR, page=True, prefs=None):
        self.timeout = timeout
        self._next = 0
        self._buffer = b""
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write('user_pref("marionette.port", 0);\n')
            f.write('user_pref("extensions.webextensions.uuids", %s);\n'
                    % json.dumps(json.dumps({ADDON_ID: ADDON_UUID, SHIPPED_ID: SHIPPED_UUID})))
            for pref in ("browser.shell.checkDefaultBrowser", "datareporting.policy.dataSubmissionEnabled",
                         "toolkit.telemetry.reportingpolicy.firstRun", "app.update.auto",
                         "browser.startup.homepage_override.mstone"):
                value = '"ignore"' if pref.endswith("mstone") else "false"
                f.write('user_pref("%s", %s);\n' % (pref, value))
            for pref, value in (prefs or {}).items():
                f.write('user_pref("%s", %s);\n' % (pref, json.dumps(value)))
        port_file = os.path.join(profile, "MarionetteActivePort")
        if os.path.exists(port_file):
            os.unlink(port_file)
        env = dict(env if env is not None else os.environ, HOME=home, MOZ_HEADLESS="1")
        self._proc = subprocess.Popen(
            [shutil.which(executable) or executable, "--headless", "--marionette",
             "--remote-allow-system-access", "--no-remote", "--profile", profile],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + timeout
            while not os.path.exists(port_file):
                if time.monotonic() > deadline or self._proc.poll() is not None:
                    raise RuntimeError("Firefox did not open its Marionette port")
                time.sleep(0.1)
            time.sleep(0.2)
            with open(port_file) as f:
                port = int(f.read().strip())
            self._sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            self._read()  # the server's greeting
            self.call("WebDriver:NewSession", {"capabilities": {}})
            if extension is not None:
                self.call("Addon:Install", {"path": extension, "temporary": True})
            if page:
                self.call("WebDriver:Navigate", {"url": "moz-extension://%s/page.html" % ADDON_UUID})
                self.evaluate("return window.helpersReady === true;")
        except Exception:
            self.close()
            raise

    def _read(self):
        while b":" not in self._buffer:
            self._recv()
        length, rest = self._buffer.split(b":", 1)
        n = int(length)
        self._buffer = rest
        while len(self._buffer) < n:
            self._recv()
        body, self._buffer = self._buffer[:n], self._buffer[n:]
        return json.loads(body)

    def _recv(self):
        chunk = self._sock.recv(1 << 16)
        if not chunk:
            raise RuntimeError("Marionette closed the connection")
        self._buffer += chunk

    def call(self, command, params=None):
        self._next += 1
        body = json.dumps([0, self._next, command, params or {}]).encode()
        self._sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            msg = self._read()
            if msg[0] == 1 and msg[1] == self._next:
                if msg[2]:
                    raise RuntimeError("%s: %s" % (command, msg[2]))
                return msg[3]

    def evaluate(self, script, args=None):
        result = self.call("WebDriver:ExecuteScript", {"script": script, "args": args or []})
        return result.get("value")

    def handles(self):
        return self.call("WebDriver:GetWindowHandles")

    def open_page(self, url):
        """A new tab at url; answers its window handle once the page has loaded."""
        handle = self.call("WebDriver:NewWindow", {"type": "tab"})["handle"]
        self.call("WebDriver:SwitchToWindow", {"handle": handle, "focus": True})
        self.call("WebDriver:Navigate", {"url": url})
        return handle

    def url_of(self, handle):
        self.call("WebDriver:SwitchToWindow", {"handle": handle, "focus": False})
        return self.call("WebDriver:GetCurrentURL")["value"]

    def wait_for_page(self, url_prefix, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < deadline:
            for handle in self.handles():
                try:
                    if self.url_of(handle).startswith(url_prefix):
                        return handle
                except RuntimeError:
                    pass  # a window closing meanwhile
            time.sleep(0.1)
        raise TimeoutError("no page at %s" % url_prefix)

    def close_target(self, handle):
        self.call("WebDriver:SwitchToWindow", {"handle": handle, "focus": True})
        left = self.call("WebDriver:CloseWindow")
        if left:
            self.call("WebDriver:SwitchToWindow", {"handle": left[0], "focus": True})

    def evaluate_in(self, handle, expression):
        """The value of a script expression (awaited when a promise) in the page of handle,
        passed through JSON."""
        self.call("WebDriver:SwitchToWindow", {"handle": handle, "focus": False})
        script = ("const done = arguments[arguments.length - 1];"
                  "Promise.resolve().then(() => (%s))"
                  ".then(v => done(JSON.stringify(v === undefined ? null : v)),"
                  " e => done(JSON.stringify({scriptError: String(e)})));" % expression)
        result = self.call("WebDriver:ExecuteAsyncScript",
                           {"script": script, "args": [], "scriptTimeout": self.timeout * 1000})
        value = json.loads(result.get("value"))
        if isinstance(value, dict) and "scriptError" in value:
            raise RuntimeError("script failed: %s" % value["scriptError"])
        return value

    def send_native(self, request):
        script = ("const done = arguments[arguments.length - 1];"
                  "window.sendToHost(arguments[0])"
                  ".then(a => done(JSON.stringify(a)), e => done(JSON.stringify({nativeError: String(e)})));")
        result = self.call("WebDriver:ExecuteAsyncScript",
                           {"script": script, "args": [request], "scriptTimeout": self.timeout * 1000})
        return json.loads(result.get("value"))

    def session_native(self, requests, count):
        """Requests through one host session; the frames it answered (see sessionToHost)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.sessionToHost(arguments[0], arguments[1])"
                  ".then(a => done(JSON.stringify(a)), e => done(JSON.stringify([{nativeError: String(e)}])));")
        result = self.call("WebDriver:ExecuteAsyncScript",
                           {"script": script, "args": [requests, count], "scriptTimeout": self.timeout * 1000})
        return json.loads(result.get("value"))

    def close(self):
        try:
            if getattr(self, "_sock", None):
                try:
                    self.call("Marionette:Quit", {"flags": ["eForceQuit"]})
                except Exception:
                    pass
                self._sock.close()
        finally:
            if self._proc.poll() is None:
                try:
                    self._proc.wait(10)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
