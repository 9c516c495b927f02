#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A key on a token, end to end: a page in a real Chromium, through the shipped extension and
the page library (installed with npm), lists the test PKCS#11 module's certificate and signs a
text and a PDF document with its key, the PIN given; openssl (and pdfsig) accept the results.
The token is taken out in the middle of the session: the page gets the clear "taken out" error;
put back, the next signature works in the same host.

The module is registered as p11-kit registers modules (a .module file in the folder that
KELVANE_PKCS11_CONFIG_DIRS names), and the file store holds no certificate: every certificate
listed is the token's.

    page_tokens_test.py <bin dir> <test module> [browser executable]
"""

import base64
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from hostenv import Environment, certificate_index  # noqa: E402
from page_e2e_test import (ChromiumPages, Run, Server, check, check_signed_pdf, host_processes,  # noqa: E402
                           install_host, make_pdf, make_site)

PIN = "1234"
TEXT = "Акт сдачи-приёмки № 5, подписан ключом на токене\n"
# CKA_ID and the test PKI's key of each key pair on the token.
KEYS = [("01", "ee2001"), ("02", "ee256"), ("03", "ee512"), ("04", "rsa")]
# The host's texts for the two token errors (docs/tokens.md).
WRONG_PIN = "Неверный PIN-код"
REMOVED = "Токен или смарт-карта извлечены: подключите токен и повторите операцию"


def make_token(env, module):
    """The test module's configuration (one token, its presence file) and a p11-kit module
    folder naming the module; answers the presence file."""
    folder = os.path.join(env.dir, "token")
    os.makedirs(os.path.join(folder, "modules"))
    present = os.path.join(folder, "present")
    conf = ["token Kelvane_Page KT-PAGE", "present " + present, "pin " + PIN,
            "counter " + os.path.join(folder, "counter"), "tries 5"]
    conf += ["key %s %s %s %s" % (cka_id, name, os.path.join(env.pki, name + ".pem"),
                                  os.path.join(env.pki, name + ".key")) for cka_id, name in KEYS]
    with open(os.path.join(folder, "tokens.conf"), "w") as f:
        f.write("\n".join(conf) + "\n")
    with open(os.path.join(folder, "modules", "kvp11token.module"), "w") as f:
        f.write("module: %s\n" % module)
    open(present, "w").close()
    # The browser passes its environment on to the host it starts.
    env.env.update(KV_P11TOKEN_CONFIG=os.path.join(folder, "tokens.conf"),
                   KELVANE_PKCS11_CONFIG_DIRS=os.path.join(folder, "modules"))
    return present


def main():
    bin_dir, module = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    executable = sys.argv[3] if len(sys.argv) > 3 else shutil.which("chromium")
    env = Environment(bin_dir)
    server = None
    browser = None
    ok = False
    try:
        subprocess.run([os.path.join(bin_dir, "certstore"), "clear"], env=env.env, check=True,
                       stdout=subprocess.DEVNULL)
        present = make_token(env, module)
        tarvel = install_host(env, bin_dir)
        site, _ = make_site(env)
        pdf = make_pdf(256 << 10)
        with open(os.path.join(site, "doc.pdf"), "wb") as f:
            f.write(pdf)
        server = Server(site, "127.0.0.1")
        origin = "http://127.0.0.1:%d" % server.port

        browser = ChromiumPages(env, executable)
        run = Run(browser, env, tarvel)
        page = run.ready(origin + "/test.html")

        run.start(page, "list", "return kelvane.certificates({ as: 'base64' });")
        run.answer_consent("allow")
        got = run.result(page, "list")
        check("ok" in got, "certificates: %r" % str(got)[:300])
        listed = {str(c["index"]): {"Certificate": c["certificate"]} for c in got["ok"]}
        for _, name in KEYS:
            certificate_index(listed, env.der(name + ".pem"))
        check(len(listed) == len(KEYS), "the page lists the token's four certificates and no other: %d"
              % len(listed))
        index = certificate_index(listed, env.der("ee256.pem"))
        subject = next(c["subject"] for c in got["ok"] if c["index"] == index)

        # Without the PIN the token refuses, and the page is told so.
        sign_text = "return kelvane.signData(kelvane.utf8(%r), %d, { detached: true, as: 'base64' });" % (
            TEXT, index)
        run.start(page, "no-pin", sign_text)
        run.confirm("sign")
        got = run.result(page, "no-pin")
        check(got.get("error", {}).get("code") == "host" and WRONG_PIN in got["error"]["message"],
              "without a PIN: the wrong-PIN error: %r" % got)

        got = run.call(page, "pin", "return kelvane.call('SetPINCode', { PIN: %r });" % PIN)
        check("ok" in got, "SetPINCode: %r" % got)
        run.start(page, "text", sign_text)
        facts = run.confirm("sign", trust=True)
        check(facts["certificate"].startswith(subject), "the confirmation names the token's certificate: %r"
              % facts)
        got = run.result(page, "text")
        check("ok" in got, "signData of a text with the token's key: %r" % str(got)[:300])
        env.verify_cms(base64.b64decode(got["ok"]), content=TEXT.encode())
        print("ok    openssl cms -verify of the token's detached signature of the text")

        got = run.call(page, "pdf", "return kelvane.signPdf(await window.fetchBytes('/doc.pdf'), %d, "
                                    "{ as: 'base64' });" % index)
        check("ok" in got, "signPdf with the token's key: %r" % str(got)[:300])
        check_signed_pdf(env, pdf, base64.b64decode(got["ok"]))

        # Taken out mid-session: the clear error, from the same host.
        hosts = host_processes(tarvel)
        check(len(hosts) == 1, "one host for the page: %r" % hosts)
        os.remove(present)
        got = run.call(page, "removed", sign_text)
        check(got.get("error", {}).get("code") == "host" and REMOVED in got["error"]["message"],
              "the token taken out: %r" % got)
        # Put back: the next signature works, with no new host and no new list.
        open(present, "w").close()
        got = run.call(page, "back", sign_text)
        check("ok" in got, "the token put back signs: %r" % str(got)[:300])
        env.verify_cms(base64.b64decode(got["ok"]), content=TEXT.encode())
        check(host_processes(tarvel) == hosts, "the same host before and after: %r %r"
              % (hosts, host_processes(tarvel)))
        ok = True
    finally:
        if browser:
            browser.quit()
        if server:
            server.close()
        env.close_unless_failed(not ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
