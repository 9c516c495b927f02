#!/usr/bin/env python3
"""A web page signs through the shipped extension and the page library, in a real browser:
pages served by a local HTTP server, the host registered with plain `Tarvel --install` (the
shipped extension's ids), the user's answers given in the extension's own consent window and
options page.

    page_e2e_test.py <bin dir> [chromium|firefox] [browser executable] [firefox .xpi]
"""

import base64
import functools
import http.server
import json
import os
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
<script type="module">
import * as kelvane from "./kelvane.js";
window.kelvane = kelvane;
window.results = {};
// Starts a call and keeps its outcome, so that the test can answer a consent window meanwhile.
window.start = (name, fn) => {
  window.results[name] = Promise.resolve().then(fn).then(
    (value) => ({ ok: value }),
    (e) => ({ error: { name: e.name, code: e.code, message: e.message } }));
  return true;
};
window.bytes = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + 3) & 255);
window.fetchBytes = async (path) => new Uint8Array(await (await fetch(path)).arrayBuffer());
// In a frame (?frame): lists the certificates at once and tells the parent the outcome.
if (new URLSearchParams(location.search).has("frame")) {
  kelvane.certificates().then(
    (list) => parent.postMessage({ frameResult: { ok: list.length } }, "*"),
    (e) => parent.postMessage({ frameResult: { error: { code: e.code, message: e.message } } }, "*"));
}
// What the page itself hears of the extension's messages, and what a frame reported.
window.heard = [];
window.addEventListener("message", (e) => {
  if (e.data && e.data.kelvane) window.heard.push(e.data.kelvane);
  if (e.data && e.data.frameResult) window.frameResult = { origin: e.origin, ...e.data.frameResult };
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

    def __init__(self, env, executable):
        self.browser = Chromium(env.home, os.path.join(env.home, ".config", "chromium"), env=env.env,
                                executable=executable, extension_dir=EXTENSION, worker=False)
        self.base = "chrome-extension://%s/" % extension_id(EXTENSION)
        self.manifest = os.path.join(env.home, ".config", "chromium", "NativeMessagingHosts", HOST + ".json")

    def open(self, url):
        return self.browser.open_page(url)

    def find(self, page_name):
        target = self.browser.wait_for_page(self.base + page_name)
        return target, self.browser.attach(target)

    def eval(self, page, expression):
        return self.browser.evaluate_in(page[1], expression, timeout=120)

    def close(self, page):
        self.browser.close_target(page[0])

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

    def find(self, page_name):
        return self.browser.wait_for_page(self.base + page_name)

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


class Run:
    def __init__(self, browser, env, tarvel):
        self.b = browser
        self.env = env
        self.tarvel = tarvel

    def ready(self, url):
        page = self.b.open(url)
        wait_until(lambda: self.b.eval(page, "window.ready === true") is True, "the test page at " + url)
        return page

    def start(self, page, name, body):
        self.b.eval(page, "window.start(%s, async () => { %s })" % (json.dumps(name), body))

    def result(self, page, name):
        return self.b.eval(page, "window.results[%s]" % json.dumps(name))

    def call(self, page, name, body):
        self.start(page, name, body)
        return self.result(page, name)

    def answer_consent(self, button):
        consent = self.b.find("consent.html")
        find = "document.readyState === 'complete' && document.getElementById(%s)" % json.dumps(button)
        wait_until(lambda: self.b.eval(consent, find + " !== null") is True, "the consent window")
        self.b.eval(consent, find + ".click(), true")

    def options(self, button, origin, expected):
        page = self.b.open(self.b.base + "options.html")
        selector = 'tr[data-origin="%s"] button.%s' % (origin, button)
        wait_until(lambda: self.b.eval(page, "document.querySelector(%s) !== null" % json.dumps(selector)),
                   "the options page lists " + origin)
        self.b.eval(page, "document.querySelector(%s).click(), true" % json.dumps(selector))
        # Stored once the page shows the new answer (it redraws on the storage change).
        state = 'tr[data-origin="%s"] td:nth-child(2)' % origin
        wait_until(lambda: self.b.eval(page, "document.querySelector(%s)?.textContent" % json.dumps(state))
                   == expected, "the options page shows %s %s" % (origin, expected))
        self.b.close(page)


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
        app = os.path.join(env.dir, "app")
        os.makedirs(app)
        for name in ("Tarvel", "crypto.so", "libkvplatform.so"):
            shutil.copy2(os.path.join(bin_dir, name), app)
        tarvel = os.path.realpath(os.path.join(app, "Tarvel"))
        # No ids given: the shipped extension's are registered.
        subprocess.run([tarvel, "--install"], env=env.env, check=True, stdout=subprocess.DEVNULL,
                       timeout=60)

        site = os.path.join(env.dir, "site")
        os.makedirs(site)
        shutil.copy2(os.path.join(REPO, "page", "kelvane.js"), site)
        with open(os.path.join(site, "test.html"), "w", encoding="utf-8") as f:
            f.write(TEST_PAGE)
        pdf = make_pdf(5 << 20)
        with open(os.path.join(site, "doc.pdf"), "wb") as f:
            f.write(pdf)
        servers = [Server(site, "127.0.0.1"), Server(site, "127.0.0.2")]
        origin_a = "http://127.0.0.1:%d" % servers[0].port
        # The same server by another name is another origin.
        origin_b = "http://localhost:%d" % servers[0].port
        # No content script runs on this address: the extension is "not installed" there.
        origin_c = "http://127.0.0.2:%d" % servers[1].port

        browser = ChromiumPages(env, executable) if which == "chromium" else FirefoxPages(env, executable, xpi)
        run = Run(browser, env, tarvel)
        a = run.ready(origin_a + "/test.html")

        got = run.call(a, "version", "return kelvane.version();")
        check(got == {"ok": "2.2.0.0"}, "version without consent: %r" % got)

        run.start(a, "list", "return kelvane.certificates({ as: 'base64' });")
        run.answer_consent("allow")
        got = run.result(a, "list")
        check("ok" in got, "certificates after consent: %r" % got)
        listed = {str(c["index"]): {"Certificate": c["certificate"]} for c in got["ok"]}
        index = certificate_index(listed, env.der("ee256.pem"))
        check(len(host_processes(tarvel)) == 1, "one host for the tab: %r" % host_processes(tarvel))

        got = run.call(a, "sign", "return kelvane.signData(window.bytes(1 << 20), %d, "
                                  "{ detached: true, as: 'base64' });" % index)
        check("ok" in got, "signData 1 MiB detached: %r" % str(got)[:300])
        env.verify_cms(base64.b64decode(got["ok"]), content=data_bytes(1 << 20))
        print("ok    openssl cms -verify of the 1 MiB detached signature")

        # The signed 5 MiB document comes back in parts that the extension joins.
        got = run.call(a, "pdf", "return kelvane.signPdf(await window.fetchBytes('/doc.pdf'), %d, "
                                 "{ as: 'base64' });" % index)
        check("ok" in got, "signPdf 5 MiB: %r" % str(got)[:300])
        signed = base64.b64decode(got["ok"])
        check(signed.startswith(pdf) and len(signed) > len(pdf), "signPdf: an incremental update")
        path = os.path.join(env.dir, "signed.pdf")
        with open(path, "wb") as f:
            f.write(signed)
        r = subprocess.run(["pdfsig", path], capture_output=True, text=True)
        check("Total document signed" in r.stdout, "pdfsig: %s %s" % (r.stdout, r.stderr))
        r = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
        check(r.returncode == 0, "qpdf --check: %s" % r.stdout[-500:])

        got = run.call(a, "xml", "return kelvane.signXml(%s, %d, { text: true, as: 'base64' });"
                       % (json.dumps(XML), index))
        check("ok" in got, "signXml: %r" % str(got)[:300])
        xml = base64.b64decode(got["ok"])
        path = os.path.join(env.dir, "signed.xml")
        with open(path, "wb") as f:
            f.write(xml)
        r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        check(r.returncode == 0 and b"SignatureValue>" in xml and "Поставка № 17".encode() in xml,
              "signXml: a signed document %s" % r.stderr)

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

        # The stop request ends the tab's host; the next request starts a new one.
        got = run.call(a, "stop", "return kelvane.stop();")
        check(got == {"ok": {"text": "Stopping programm"}}, "stop: %r" % got)
        wait_until(lambda: not host_processes(tarvel), "the stopped host ends")
        got = run.call(a, "restart", "return kelvane.version();")
        check(got == {"ok": "2.2.0.0"} and len(host_processes(tarvel)) == 1,
              "a new host after the stop: %r %r" % (got, host_processes(tarvel)))

        # A second origin without consent: refused, and no host starts for its tab.
        b = run.ready(origin_b + "/test.html")
        run.start(b, "list", "return kelvane.certificates();")
        run.answer_consent("deny")
        got = run.result(b, "list")
        check(got.get("error", {}).get("code") == "refused", "second origin refused: %r" % got)
        check(len(host_processes(tarvel)) == 1, "no host for the refused origin")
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
        check(len(host_processes(tarvel)) == 1, "the frame's request reached no host")

        # Consent withdrawn in the options page: the next request is refused.
        run.options("withdraw", origin_a, "refused")
        got = run.call(a, "after", "return kelvane.certificates();")
        check(got.get("error", {}).get("code") == "refused", "withdrawn consent refuses: %r" % got)

        # Closing the tab ends its host.
        browser.close(a)
        wait_until(lambda: not host_processes(tarvel), "the host of the closed tab ends")
        print("ok    the closed tab's host ended")

        c = run.ready(origin_c + "/test.html")
        got = run.call(c, "none", "return kelvane.version({ extensionTimeout: 1500 });")
        check(got.get("error", {}).get("code") == "no-extension", "no extension on the page: %r" % got)

        os.unlink(browser.manifest)
        d = run.ready(origin_a + "/test.html")
        got = run.call(d, "missing", "return kelvane.version();")
        check(got.get("error", {}).get("code") == "host-missing", "missing host: %r" % got)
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
