#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A web page signs through the shipped extension and the page library, in a real browser:
pages served by a local HTTP server, the host registered with plain `Tarvel --install` (the
shipped extension's ids), the user's answers given in the extension's own consent window and
options page.

    page_e2e_test.py <bin dir> [chromium|firefox] [browser executable] [firefox .xpi]
"""

import base64
import functools
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from chromium import Chromium, extension_id  # noqa: E402
from firefox import SHIPPED_UUID, Firefox  # noqa: E402
from hostenv import REPO, Environment, certificate_index  # noqa: E402

HOST = "com.kelvane.tarvel"
EXTENSION = os.path.join(REPO, "extension")

TEST_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Kelvane page test</title>
<script type="importmap">{ "imports": { "kelvane": "./node_modules/kelvane/kelvane.js" } }</script>
<script type="module">
import * as kelvane from "LIBRARY";
window.kelvane = kelvane;
window.results = {};
window.progress = {};
// Starts a call and keeps its outcome, so that the test can answer a window meanwhile.
window.start = (name, fn) => {
  window.progress[name] = [];
  const onProgress = (p) => window.progress[name].push(p);
  window.results[name] = Promise.resolve().then(() => fn(onProgress)).then(
    (value) => ({ ok: value }),
    (e) => ({ error: { name: e.name, code: e.code, reason: e.reason, message: e.message } }));
  return true;
};
window.bytes = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + 3) & 255);
window.fetchBytes = async (path) => new Uint8Array(await (await fetch(path)).arrayBuffer());
window.hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
const query = new URLSearchParams(location.search);
// In a frame (?frame): lists the certificates at once and tells the parent the outcome.
if (query.has("frame")) {
  kelvane.certificates().then(
    (list) => parent.postMessage({ frameResult: { ok: list.length } }, "*"),
    (e) => parent.postMessage({ frameResult: { error: { code: e.code, message: e.message } } }, "*"));
}
// What this window hears of the extension's messages (tag and seq), and what a frame reported.
window.heard = [];
window.addEventListener("message", (e) => {
  if (e.data && e.data.kelvane) window.heard.push([e.data.kelvane, e.data.seq]);
  if (e.data && e.data.frameResult) window.frameResult = { origin: e.origin, ...e.data.frameResult };
});
// A frame runs the parent's code and answers its outcome; inFrame(i, code) asks frame i.
const AsyncFunction = (async () => {}).constructor;
window.addEventListener("message", async (e) => {
  if (e.source !== parent || !e.data || typeof e.data.run !== "string") return;
  let result;
  try {
    result = { ok: await new AsyncFunction(e.data.run)() };
  } catch (x) {
    result = { error: { code: x.code, reason: x.reason, message: x.message } };
  }
  parent.postMessage({ ran: e.data.id, result }, "*");
});
let nextRun = 1;
window.inFrame = (i, code) => new Promise((resolve) => {
  const id = nextRun++;
  const heard = (e) => {
    if (e.data && e.data.ran === id) {
      window.removeEventListener("message", heard);
      resolve(e.data.result);
    }
  };
  window.addEventListener("message", heard);
  frames[i].postMessage({ run: code, id }, "*");
});
if (parent !== window && !query.has("frame")) parent.postMessage({ frameReady: location.origin }, "*");
window.addEventListener("message", (e) => {
  if (e.data && e.data.frameReady) window.framesReady = (window.framesReady ?? 0) + 1;
});
window.ready = true;
</script></head><body></body></html>
"""

XML = '<?xml version="1.0" encoding="UTF-8"?>\n<doc Id="d1"><item>Поставка № 17</item></doc>\n'


def data_bytes(n):
    return bytes((i * 7 + 3) & 255 for i in range(n))


def make_pdf(payload_size):
    """A one-page PDF with a classic cross-reference table and a large binary stream."""
    payload = os.urandom(payload_size)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R /KelvaneData 5 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> >>",
        b"<< /Length 6 >>\nstream\nBT ET\n\nendstream",
        b"<< /Length %d >>\nstream\n" % len(payload) + payload + b"\nendstream",
    ]
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


class Server:
    """A quiet HTTP server for the page folder on one address."""

    def __init__(self, folder, address):
        handler = functools.partial(Quiet, directory=folder)
        self.httpd = http.server.ThreadingHTTPServer((address, 0), handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class ChromiumPages:
    """Tabs of headless Chromium with the shipped extension; a page is (target, session)."""

    def __init__(self, env, executable, language=None):
        environment = dict(env.env, LANGUAGE=language, LANG=language + ".UTF-8") if language else env.env
        self.browser = Chromium(env.home, os.path.join(env.home, ".config", "chromium"), env=environment,
                                executable=executable, extension_dir=EXTENSION, worker=False)
        self.base = "chrome-extension://%s/" % extension_id(EXTENSION)
        self.manifest = os.path.join(env.home, ".config", "chromium", "NativeMessagingHosts", HOST + ".json")

    def open(self, url):
        return self.browser.open_page(url)

    def find(self, page_name, seen=()):
        """A page of the extension that is not one of seen: (page, its address)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for t in self.browser.targets():
                if t["type"] == "page" and t["url"].startswith(self.base + page_name) and t["url"] not in seen:
                    return (t["targetId"], self.browser.attach(t["targetId"])), t["url"]
            time.sleep(0.05)
        raise TimeoutError("no page at " + page_name)

    def eval(self, page, expression):
        return self.browser.evaluate_in(page[1], expression, timeout=120)

    def close(self, page):
        self.browser.close_target(page[0])

    def stop_worker(self):
        """Stops the extension's service worker, as the browser does with an idle one."""
        for t in self.browser.targets():
            if t["type"] == "service_worker" and t["url"].startswith(self.base):
                self.browser.close_target(t["targetId"])
                wait_until(lambda: all(x["targetId"] != t["targetId"] for x in self.browser.targets()),
                           "the stopped service worker")
                return
        raise AssertionError("the extension's service worker does not run")

    def quit(self):
        self.browser.close()


class FirefoxPages:
    """Tabs of headless Firefox ESR with the shipped add-on (.xpi); a page is a window handle."""

    def __init__(self, env, executable, xpi):
        self.browser = Firefox(env.home, os.path.join(env.dir, "profile"), env=env.env,
                               executable=executable, extension=xpi, page=False)
        self.base = "moz-extension://%s/" % SHIPPED_UUID
        self.manifest = os.path.join(env.home, ".mozilla", "native-messaging-hosts", HOST + ".json")

    def open(self, url):
        return self.browser.open_page(url)

    def find(self, page_name, seen=()):
        """A page of the extension that is not one of seen: (page, its address)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for handle in self.browser.handles():
                try:
                    url = self.browser.url_of(handle)
                except RuntimeError:
                    continue  # a window closing meanwhile
                if url.startswith(self.base + page_name) and url not in seen:
                    return handle, url
            time.sleep(0.1)
        raise TimeoutError("no page at " + page_name)

    def eval(self, page, expression):
        return self.browser.evaluate_in(page, expression)

    def close(self, page):
        self.browser.close_target(page)

    def quit(self):
        self.browser.close()


def host_processes(tarvel):
    """The running processes of this run's copy of Tarvel."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.path.realpath("/proc/%s/exe" % pid) == tarvel:
                    found.append(int(pid))
            except OSError:
                pass
    return found


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out: " + what)
        time.sleep(0.1)


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok    " + what.split(":")[0])


FACTS = ("site", "certificate", "name", "label", "hash", "size", "sha256")


class Run:
    def __init__(self, browser, env, tarvel):
        self.b = browser
        self.env = env
        self.tarvel = tarvel
        self.seen = set()  # the extension windows answered so far

    def ready(self, url):
        page = self.b.open(url)
        wait_until(lambda: self.b.eval(page, "window.ready === true") is True, "the test page at " + url)
        return page

    def start(self, page, name, body):
        self.b.eval(page, "window.start(%s, async (onProgress) => { %s })" % (json.dumps(name), body))

    def result(self, page, name):
        return self.b.eval(page, "window.results[%s]" % json.dumps(name))

    def call(self, page, name, body):
        self.start(page, name, body)
        return self.result(page, name)

    def window(self, page_name):
        """The next window of the extension at page_name, once its script has run."""
        page, url = self.b.find(page_name, self.seen)
        self.seen.add(url)
        wait_until(lambda: self.b.eval(page, "document.readyState === 'complete' && "
                                             "document.querySelector('button') !== null") is True,
                   "the window " + page_name)
        return page

    def answer_consent(self, button):
        """Clicks a button of the consent window; answers the window's text."""
        consent = self.window("consent.html")
        text = self.b.eval(consent, "document.body.innerText")
        self.b.eval(consent, "document.getElementById(%s).click(), true" % json.dumps(button))
        return text

    def confirm(self, button, trust=False):
        """Clicks Sign or Don't sign in the confirmation window; answers what it showed."""
        page = self.window("confirm.html")
        facts = self.b.eval(page, "Object.fromEntries(%s.map((id) => [id, document.getElementById(id)"
                                  ".closest('tr').hidden ? null : document.getElementById(id).textContent]))"
                            % json.dumps(FACTS))
        if trust:
            self.b.eval(page, "document.getElementById('trust').click(), true")
        self.b.eval(page, "document.getElementById(%s).click(), true" % json.dumps(button))
        return facts

    def tab_id(self, url_prefix):
        """The extension's number of the tab at url_prefix."""
        page = self.b.open(self.b.base + "options.html")
        tabs = self.b.eval(page, "(globalThis.browser ?? chrome).tabs.query({}).then((t) => "
                                 "t.map((x) => [x.id, x.url ?? '']))")
        self.b.close(page)
        for tab, url in tabs:
            if url.startswith(url_prefix):
                return tab
        raise AssertionError("no tab at %s: %r" % (url_prefix, tabs))

    def popup(self, tab, button=None, expected=None):
        """The toolbar window of the tab: its state, after clicking button (allow or revoke)."""
        page = self.b.open(self.b.base + "popup.html?tab=%d" % tab)
        state = lambda: self.b.eval(page, "document.body?.dataset.state ?? null")  # noqa: E731
        wait_until(lambda: state() is not None, "the popup's state")
        before = state()
        if button:
            self.b.eval(page, "document.getElementById(%s).click(), true" % json.dumps(button))
            wait_until(lambda: state() == expected, "the popup shows %s" % expected)
        texts = self.b.eval(page, "[document.getElementById('site').textContent, "
                                  "document.getElementById('managed').hidden]")
        self.b.close(page)
        return before, texts

    def options(self, button, origin, expected):
        page = self.b.open(self.b.base + "options.html")
        selector = 'tr[data-origin="%s"] button.%s' % (origin, button)
        wait_until(lambda: self.b.eval(page, "document.querySelector(%s) !== null" % json.dumps(selector)),
                   "the options page lists " + origin)
        self.b.eval(page, "document.querySelector(%s).click(), true" % json.dumps(selector))
        # Stored once the page shows the new answer (it redraws on the storage change).
        state = 'tr[data-origin="%s"]' % origin
        wait_until(lambda: self.b.eval(page, "document.querySelector(%s)?.dataset.state" % json.dumps(state))
                   == expected, "the options page shows %s %s" % (origin, expected))
        self.b.close(page)

    def frame(self, page, url):
        """Adds a frame at url to the page; answers its index once its script runs."""
        count = self.b.eval(page, "window.framesReady ?? 0")
        index = self.b.eval(page, "document.body.appendChild(Object.assign(document.createElement('iframe'), "
                                  "{ src: %s })), frames.length - 1" % json.dumps(url))
        wait_until(lambda: self.b.eval(page, "window.framesReady ?? 0") > count, "the frame at " + url)
        return index

    def in_frame(self, page, name, index, body):
        self.b.eval(page, "window.start(%s, () => window.inFrame(%d, %s))"
                    % (json.dumps(name), index, json.dumps(body)))

    def frame_result(self, page, name):
        got = self.result(page, name)
        return got.get("ok", got)


def install_library(site, work):
    """The page library as a page author gets it: npm pack of page/, installed from the
    tarball into the site (node_modules/kelvane)."""
    packed = subprocess.run(["npm", "pack", "--json", "--pack-destination", work, os.path.join(REPO, "page")],
                            capture_output=True, text=True, check=True, cwd=work)
    tarball = os.path.join(work, json.loads(packed.stdout)[0]["filename"])
    with open(os.path.join(site, "package.json"), "w") as f:
        json.dump({"name": "kelvane-test-site", "private": True}, f)
    subprocess.run(["npm", "install", "--offline", "--no-audit", "--no-fund", "--ignore-scripts", tarball],
                   cwd=site, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return os.path.join(site, "node_modules", "kelvane", "kelvane.js")


def pdf_signature(signed):
    """The ByteRange-covered bytes and the DER of the last signature of a signed PDF."""
    found = list(re.finditer(rb"/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]", signed))
    check(found, "signPdf: a signature dictionary with its ByteRange")
    a, b, c, d = (int(x) for x in found[-1].groups())
    covered = signed[a:a + b] + signed[c:c + d]
    contents = signed[a + b:c].strip()
    check(contents.startswith(b"<") and contents.endswith(b">"), "signPdf: the Contents between the ranges")
    der = bytes.fromhex(contents[1:-1].decode())
    # The hex is padded with zeros past the DER: its own length says where it ends.
    if der[1] & 0x80:
        n = der[1] & 0x7F
        size = 2 + n + int.from_bytes(der[2:2 + n], "big")
    else:
        size = 2 + der[1]
    return covered, der[:size]


def check_signed_pdf(env, pdf, signed):
    """A signed copy of pdf: an incremental update that pdfsig and qpdf accept, its last
    signature verified by openssl over the signed byte ranges."""
    check(signed.startswith(pdf) and len(signed) > len(pdf), "signPdf: an incremental update")
    path = os.path.join(env.dir, "signed.pdf")
    with open(path, "wb") as f:
        f.write(signed)
    r = subprocess.run(["pdfsig", path], capture_output=True, text=True)
    check(r.returncode == 0 and "Total document signed" in r.stdout, "pdfsig: %s %s" % (r.stdout, r.stderr))
    r = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
    check(r.returncode == 0, "qpdf --check: %s" % r.stdout[-500:])
    covered, der = pdf_signature(signed)
    env.verify_cms(der, content=covered)
    print("ok    openssl cms -verify of the PDF's signature over its byte ranges")


def install_host(env, bin_dir):
    """Tarvel and its libraries copied into the environment and registered with plain
    `Tarvel --install` (no ids given: the shipped extension's); answers the copy's path."""
    app = os.path.join(env.dir, "app")
    os.makedirs(app)
    for name in ("Tarvel", "crypto.so", "libkvplatform.so"):
        shutil.copy2(os.path.join(bin_dir, name), app)
    tarvel = os.path.realpath(os.path.join(app, "Tarvel"))
    subprocess.run([tarvel, "--install"], env=env.env, check=True, stdout=subprocess.DEVNULL, timeout=60)
    return tarvel


def make_site(env):
    """The site folder with the page library installed and the test page (test.html) using it;
    answers the folder and the library's path."""
    site = os.path.join(env.dir, "site")
    os.makedirs(site)
    library = install_library(site, env.dir)
    with open(os.path.join(site, "test.html"), "w", encoding="utf-8") as f:
        f.write(TEST_PAGE.replace("LIBRARY", "kelvane"))
    return site, library


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    which = sys.argv[2] if len(sys.argv) > 2 else "chromium"
    executable = sys.argv[3] if len(sys.argv) > 3 else shutil.which(
        "chromium" if which == "chromium" else "firefox-esr")
    xpi = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else os.path.join(os.path.dirname(bin_dir), "extension",
                                                            "kelvane-signing.xpi")
    env = Environment(bin_dir)
    servers = []
    browser = None
    ok = False
    try:
        tarvel = install_host(env, bin_dir)
        site, library = make_site(env)
        # The same library claiming a later version than the host's.
        os.makedirs(os.path.join(site, "newer"))
        with open(library, encoding="utf-8") as f:
            newer = f.read().replace('libraryVersion = "', 'libraryVersion = "99.', 1)
        with open(os.path.join(site, "newer", "kelvane.js"), "w", encoding="utf-8") as f:
            f.write(newer)
        with open(os.path.join(site, "newer.html"), "w", encoding="utf-8") as f:
            f.write(TEST_PAGE.replace("LIBRARY", "./newer/kelvane.js"))
        pdf = make_pdf(5 << 20)
        with open(os.path.join(site, "doc.pdf"), "wb") as f:
            f.write(pdf)
        servers = [Server(site, "127.0.0.1"), Server(site, "127.0.0.2"), Server(site, "127.0.0.1"),
                   Server(site, "127.0.0.1")]
        origin_a = "http://127.0.0.1:%d" % servers[0].port
        # The same server by another name is another origin.
        origin_b = "http://localhost:%d" % servers[0].port
        # No content script runs on this address: the extension is "not installed" there.
        origin_c = "http://127.0.0.2:%d" % servers[1].port
        origin_e = "http://localhost:%d" % servers[2].port  # a frame's site that the user allows
        origin_h = "http://127.0.0.1:%d" % servers[2].port  # asked while the background stops
        origin_d = "http://127.0.0.1:%d" % servers[3].port  # blocked by the organisation
        origin_g = "http://localhost:%d" % servers[3].port  # allowed by the organisation
        if which == "firefox":
            # The organisation's policy: managed storage of the add-on.
            folder = os.path.join(env.home, ".mozilla", "managed-storage")
            os.makedirs(folder)
            with open(os.path.join(folder, "signing@kelvane.org.json"), "w") as f:
                json.dump({"name": "signing@kelvane.org", "description": "test policy", "type": "storage",
                           "data": {"blockedSites": [origin_d], "allowedSites": ["http://*.localhost:%d" % servers[3].port]}}, f)

        browser = ChromiumPages(env, executable) if which == "chromium" else FirefoxPages(env, executable, xpi)
        run = Run(browser, env, tarvel)
        a = run.ready(origin_a + "/test.html")

        got = run.call(a, "status", "return kelvane.status();")
        check(got == {"ok": {"library": "2.2.0", "extension": {"version": "1.0.0"},
                             "host": {"version": "2.2.0.0"}, "update": False}},
              "status: the extension's and the host's versions, without consent: %r" % got)
        got = run.call(a, "version", "return kelvane.version();")
        check(got == {"ok": "2.2.0.0"}, "version without consent: %r" % got)

        run.start(a, "list", "return kelvane.certificates({ as: 'base64' });")
        run.answer_consent("allow")
        got = run.result(a, "list")
        check("ok" in got, "certificates after consent: %r" % got)
        listed = {str(c["index"]): {"Certificate": c["certificate"]} for c in got["ok"]}
        index = certificate_index(listed, env.der("ee256.pem"))
        pin_index = certificate_index(listed, env.der("eepin.pem"))
        subject = next(c["subject"] for c in got["ok"] if c["index"] == index)
        check(len(host_processes(tarvel)) == 1, "one host for the tab: %r" % host_processes(tarvel))

        # Each signature is confirmed in the extension's window, which shows what is signed.
        run.start(a, "sign", "return kelvane.signData(window.bytes(1 << 20), %d, "
                             "{ detached: true, as: 'base64', name: 'contract.txt' });" % index)
        facts = run.confirm("sign")
        check(facts["site"] == origin_a and facts["certificate"].startswith(subject)
              and facts["label"] == "contract.txt" and re.sub(r"\D", "", facts["size"]) == str(1 << 20)
              and facts["sha256"] == hashlib.sha256(data_bytes(1 << 20)).hexdigest() and facts["hash"] is None,
              "the confirmation shows the site, certificate, name, size and hash: %r" % facts)
        got = run.result(a, "sign")
        check("ok" in got, "signData 1 MiB detached: %r" % str(got)[:300])
        env.verify_cms(base64.b64decode(got["ok"]), content=data_bytes(1 << 20))
        print("ok    openssl cms -verify of the 1 MiB detached signature")

        # signHash takes the algorithm from the certificate (a 2012-256 key here).
        run.start(a, "sign-hash", "window.h = await kelvane.hash(window.bytes(1000)); "
                                  "return kelvane.signHash(window.h, %d, { as: 'base64' });" % index)
        facts = run.confirm("sign")
        got = run.result(a, "sign-hash")
        check("ok" in got, "signHash without algId: %r" % str(got)[:300])
        check(facts["hash"] == run.b.eval(a, "window.hex(window.h)"), "the confirmation shows the hash: %r" % facts)
        got = run.call(a, "by-hash", "return kelvane.call('verifyByHash', { B64Sign: %s, "
                                     "B64Hash: kelvane.toBase64(window.h) });" % json.dumps(got["ok"]))
        check(got.get("ok", {}).get("valid") == "1", "the hash's signature verifies: %r" % got)

        # A declined signature is not a refused site: the site goes on.
        run.start(a, "declined", "return kelvane.signData(window.bytes(10), %d);" % index)
        run.confirm("decline")
        got = run.result(a, "declined")
        check(got.get("error", {}).get("code") == "declined", "a declined signature: %r" % got)
        got = run.call(a, "after-decline", "return (await kelvane.certificates()).length;")
        check("ok" in got, "the site is still allowed after a declined signature: %r" % got)

        # The signed 5 MiB document comes back in parts that the extension joins; "don't ask
        # again" holds for the site in this tab.
        run.start(a, "pdf", "return kelvane.signPdf(await window.fetchBytes('/doc.pdf'), %d, "
                            "{ as: 'base64', onProgress });" % index)
        run.confirm("sign", trust=True)
        got = run.result(a, "pdf")
        check("ok" in got, "signPdf 5 MiB: %r" % str(got)[:300])
        check_signed_pdf(env, pdf, base64.b64decode(got["ok"]))
        progress = run.b.eval(a, "window.progress.pdf")
        phases = [p["phase"] for p in progress]
        parts = [p for p in progress if p["phase"] == "receiving"]
        check(phases[0] == "accepted" and "confirm" in phases and phases[-1] == "done" and parts
              and parts[-1]["part"] == parts[-1]["parts"] - 1 and parts[-1]["parts"] > 5,
              "progress of the large answer, part by part: %r" % progress[:8])

        got = run.call(a, "xml", "return kelvane.signXml(%s, %d, { text: true, as: 'base64' });"
                       % (json.dumps(XML), index))
        check("ok" in got, "signXml, not asked again: %r" % str(got)[:300])
        xml = base64.b64decode(got["ok"])
        path = os.path.join(env.dir, "signed.xml")
        with open(path, "wb") as f:
            f.write(xml)
        r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        check(r.returncode == 0 and b"SignatureValue>" in xml and "Поставка № 17".encode() in xml,
              "signXml: a signed document %s" % r.stderr)

        # verify(): valid as a boolean, body the host's Base64, content the signed bytes.
        got = run.call(a, "verify", "const s = await kelvane.signData(window.bytes(300), %d); "
                                    "const v = await kelvane.verify(s); return [v.valid, v.body, "
                                    "window.hex(v.content), (await kelvane.verify(s, { as: 'base64' })).content];"
                       % index)
        body = base64.b64encode(data_bytes(300)).decode()
        check(got == {"ok": [True, body, data_bytes(300).hex(), body]}, "verify's body and content: %r" % got)

        # The standard signer's output verifies with the peers' verifier.
        got = run.call(a, "xmlstd", "return kelvane.signXmlStandard(%s, %d, { text: true, as: "
                                    "'base64' });" % (json.dumps(XML), index))
        check("ok" in got, "signXmlStandard: %r" % str(got)[:300])
        path = os.path.join(env.dir, "standard.xml")
        with open(path, "wb") as f:
            f.write(base64.b64decode(got["ok"]))
        r = subprocess.run(["/usr/bin/python3", os.path.join(REPO, "testing", "xmldsig_peer.py"),
                            path], capture_output=True, text=True)
        check(r.stdout.strip() == "OK", "signXmlStandard: the peers' verdict %s %s"
              % (r.stdout, r.stderr[-300:]))

        got = run.call(a, "host-error", "return kelvane.certificate(99);")
        check(got.get("error", {}).get("code") == "host" and "индекса" in got["error"]["message"],
              "the host's message rejects: %r" % got)

        # A library newer than the host: status says so, requests get the "update" error.
        n = run.ready(origin_a + "/newer.html")
        got = run.call(n, "status", "return kelvane.status();")
        check(got.get("ok", {}).get("update") is True and got["ok"]["library"] == "99.2.2.0",
              "status of a newer library: %r" % got)
        got = run.call(n, "update", "return kelvane.certificates();")
        check(got.get("error", {}).get("code") == "update" and "2.2.0.0" in got["error"]["message"],
              "a host older than the library: %r" % got)
        browser.close(n)

        # The stop request ends the tab's host; the next request starts a new one.
        got = run.call(a, "stop", "return kelvane.stop();")
        check(got == {"ok": {"text": "Stopping programm"}}, "stop: %r" % got)
        wait_until(lambda: not host_processes(tarvel), "the stopped host ends")
        got = run.call(a, "restart", "return kelvane.version();")
        check(got == {"ok": "2.2.0.0"} and len(host_processes(tarvel)) == 1,
              "a new host after the stop: %r %r" % (got, host_processes(tarvel)))
        host_a = host_processes(tarvel)

        # Two origins in one tab: the frame's site has a host session of its own. The page's
        # PIN opens the key for the page alone, and the frame's stop ends the frame's host.
        got = run.call(a, "pin", "await kelvane.call('SetPINCode', { PIN: '1234' }); "
                                 "return kelvane.signData(window.bytes(64), %d);" % pin_index)
        check("ok" in got, "the page signs with its PIN: %r" % str(got)[:300])
        e = run.frame(a, origin_e + "/test.html")
        run.in_frame(a, "frame-list", e, "return (await kelvane.certificates()).length;")
        text = run.answer_consent("allow")
        check(origin_e in text and origin_a in text, "the frame's consent names both sites: %r" % text)
        got = run.frame_result(a, "frame-list")
        check(got == {"ok": len(listed)}, "the allowed frame lists the certificates: %r" % got)
        check(len(host_processes(tarvel)) == 2, "a host of its own for the frame's site: %r" % host_processes(tarvel))
        run.in_frame(a, "frame-pin", e, "return kelvane.signData(window.bytes(64), %d);" % pin_index)
        facts = run.confirm("sign")
        check(facts["site"].startswith(origin_e) and origin_a in facts["site"],
              "the frame's confirmation names both sites: %r" % facts)
        got = run.frame_result(a, "frame-pin")
        check(got.get("error", {}).get("code") == "host", "the page's PIN is not the frame's: %r" % str(got)[:300])
        got = run.call(a, "frame-stop", "return window.inFrame(%d, 'return kelvane.stop();');" % e)
        check(got == {"ok": {"ok": {"text": "Stopping programm"}}}, "the frame's stop: %r" % got)
        wait_until(lambda: host_processes(tarvel) == host_a, "the frame's host ends, the page's stays")
        got = run.call(a, "pin-kept", "return kelvane.signData(window.bytes(64), %d);" % pin_index)
        check("ok" in got and host_processes(tarvel) == host_a,
              "the page's session, PIN and all, outlives the frame's stop: %r" % str(got)[:300])

        # Requests from another window of the same origin are not the page's: a frame's post
        # to its parent, or the parent's into the frame, is never taken.
        f = run.frame(a, origin_a + "/test.html")
        run.b.eval(a, "window.heard.length = 0, true")
        run.b.eval(a, "window.inFrame(%d, 'window.heard.length = 0; parent.postMessage({ kelvane: \"request\", "
                      "seq: 7001, request: { stop: true } }, \"*\"); return true;')" % f)
        run.b.eval(a, "frames[%d].postMessage({ kelvane: 'request', seq: 7002, request: { stop: true } }, '*'), true" % f)
        # Answers to later requests of each window: the forged ones came before them.
        got = run.call(a, "own", "return kelvane.version();")
        check(got == {"ok": "2.2.0.0"}, "the page's own request: %r" % got)
        heard = run.b.eval(a, "window.heard")
        got = run.call(a, "frame-own", "return window.inFrame(%d, 'return [await kelvane.version(), window.heard];');" % f)
        frame_heard = got.get("ok", {}).get("ok", [None, []])[1]
        check(got.get("ok", {}).get("ok", [None])[0] == "2.2.0.0", "the frame's own request: %r" % got)
        check(all(seq not in (7001, 7002) for tag, seq in heard + frame_heard if tag != "request"),
              "no window heard of the forged requests: %r %r" % (heard, frame_heard))
        check(run.b.eval(a, "window.heard.length") == len(heard), "the page hears nothing of the frame's answers")
        check(host_processes(tarvel) == host_a, "the forged stops reached no host")

        # The toolbar window: the site's state, withdrawn and allowed again.
        tab = run.tab_id(origin_a + "/test.html")
        before, texts = run.popup(tab, "revoke", "revoked")
        check(before == "allowed" and texts == [origin_a, True], "the popup shows the site allowed: %r %r"
              % (before, texts))
        got = run.call(a, "revoked", "return kelvane.certificates();")
        check(got.get("error", {}).get("code") == "refused" and got["error"]["reason"] == "revoked",
              "a withdrawn site is refused as withdrawn: %r" % got)
        run.popup(tab, "allow", "allowed")
        got = run.call(a, "allowed-again", "return (await kelvane.certificates()).length;")
        check("ok" in got, "allowed again in the popup: %r" % got)

        # A second origin without consent: refused, and no host starts for its tab.
        b = run.ready(origin_b + "/test.html")
        run.start(b, "list", "return kelvane.certificates();")
        run.answer_consent("deny")
        got = run.result(b, "list")
        check(got.get("error", {}).get("code") == "refused" and got["error"]["reason"] == "refused",
              "second origin refused: %r" % got)
        check(host_processes(tarvel) == host_a, "no host for the refused origin")
        got = run.call(b, "again", "return kelvane.certificates();")
        check(got.get("error", {}).get("code") == "refused", "the refusal is remembered: %r" % got)

        # A frame of the refused origin inside the allowed page: consent is the frame's own,
        # and its answer goes to the frame, not to the page around it.
        heard = run.b.eval(a, "window.heard.length")
        run.b.eval(a, "document.body.appendChild(Object.assign(document.createElement('iframe'), "
                      "{ src: %s })), true" % json.dumps(origin_b + "/test.html?frame"))
        wait_until(lambda: run.b.eval(a, "window.frameResult !== undefined") is True, "the frame's answer")
        got = run.b.eval(a, "window.frameResult")
        check(got.get("origin") == origin_b and got.get("error", {}).get("code") == "refused",
              "a frame of the refused origin is refused: %r" % got)
        check(run.b.eval(a, "window.heard.length") == heard, "the page hears nothing of the frame's answer")
        check(host_processes(tarvel) == host_a, "the frame's request reached no host")

        # Consent withdrawn in the options page: the next request is refused.
        run.options("withdraw", origin_a, "revoked")
        got = run.call(a, "after", "return kelvane.certificates();")
        check(got.get("error", {}).get("code") == "refused", "withdrawn consent refuses: %r" % got)

        if which == "firefox":
            # The organisation's policy decides without asking the user.
            d = run.ready(origin_d + "/test.html")
            got = run.call(d, "blocked", "return kelvane.certificates();")
            check(got.get("error", {}).get("code") == "refused" and got["error"]["reason"] == "blocked",
                  "a site the policy blocks: %r" % got)
            before, texts = run.popup(run.tab_id(origin_d), None)
            check(before == "blocked" and texts == [origin_d, False], "the popup shows it blocked: %r %r"
                  % (before, texts))
            g = run.ready(origin_g + "/test.html")
            got = run.call(g, "policy-allowed", "return (await kelvane.certificates()).length;")
            check(got == {"ok": len(listed)}, "a site the policy allows, without a question: %r" % got)
            for page in (d, g):
                browser.close(page)

        # Closing the tab ends its hosts.
        browser.close(a)
        wait_until(lambda: not host_processes(tarvel), "the hosts of the closed tab end")
        print("ok    the closed tab's hosts ended")

        if which == "chromium":
            # A first request made while the consent window is open outlives the background
            # the browser stops meanwhile.
            h = run.ready(origin_h + "/test.html")
            run.start(h, "first", "return (await kelvane.certificates({ onProgress })).length;")
            consent = run.window("consent.html")
            run.seen.discard(run.b.eval(consent, "location.href"))
            browser.stop_worker()
            # The request asked again of the new background, which takes the open window.
            asked = "window.progress.first.filter((p) => p.phase === 'consent').length"
            wait_until(lambda: run.b.eval(h, asked) == 2, "the request asked again")
            run.answer_consent("allow")
            got = run.result(h, "first")
            check(got == {"ok": len(listed)}, "the first request survives the stopped background: %r" % got)
            browser.close(h)

        if which == "chromium":
            # The extension's texts in the browser's language.
            browser.quit()
            browser = ChromiumPages(env, executable, language="ru_RU")
            with open(os.path.join(EXTENSION, "_locales", "ru", "messages.json"), encoding="utf-8") as f:
                russian = json.load(f)
            page = browser.open(browser.base + "options.html")
            wait_until(lambda: browser.eval(page, "document.querySelector('h1')?.textContent ?? ''") != "",
                       "the options page")
            got = browser.eval(page, "[document.documentElement.lang, document.querySelector('h1').textContent, "
                                     "document.title]")
            check(got == ["ru", russian["optionsHeading"]["message"], russian["optionsTitle"]["message"]],
                  "the options page in Russian: %r" % got)
            run = Run(browser, env, tarvel)
            b = run.ready(origin_b + "/test.html")
            got = run.call(b, "russian", "return kelvane.certificates();")
            check(got.get("error", {}).get("message") == russian["errorRefused"]["message"].replace("$p1$", origin_b),
                  "the extension's error in Russian: %r" % got)

        c = run.ready(origin_c + "/test.html")
        got = run.call(c, "none", "return kelvane.version({ extensionTimeout: 1500 });")
        check(got.get("error", {}).get("code") == "no-extension", "no extension on the page: %r" % got)
        got = run.call(c, "status-none", "return kelvane.status({ extensionTimeout: 1500 });")
        check(got == {"ok": {"library": "2.2.0", "extension": None, "host": None, "update": False}},
              "status without the extension: %r" % got)

        # The browser reads the system-wide folders too: where the package is installed, or
        # its configuration is left, there is no way to take the host away from this browser.
        system = [d for d in ("/etc/chromium/native-messaging-hosts", "/etc/opt/chrome/native-messaging-hosts",
                              "/usr/lib/mozilla/native-messaging-hosts")
                  if os.path.exists(os.path.join(d, "com.kelvane.tarvel.json"))]
        if system:
            print("skipped the missing-host case: a system-wide registration is in %s" % ", ".join(system))
        else:
            os.unlink(browser.manifest)
            d = run.ready(origin_a + "/test.html")
            got = run.call(d, "missing", "return kelvane.version();")
            check(got.get("error", {}).get("code") == "host-missing", "missing host: %r" % got)
            got = run.call(d, "status-missing", "return kelvane.status();")
            check(got.get("ok", {}).get("host") is None and got["ok"]["hostError"]["code"] == "host-missing"
                  and got["ok"]["extension"] == {"version": "1.0.0"}, "status without the host: %r" % got)
        ok = True
    finally:
        if browser:
            browser.quit()
        for s in servers:
            s.close()
        env.close_unless_failed(not ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
