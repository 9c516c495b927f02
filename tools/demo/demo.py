# SPDX-License-Identifier: GPL-3.0-or-later
"""The demo behind tools/demo/run.sh: prints what happens in a few readable lines."""

import base64
import os
import shutil
import subprocess
import sys

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO_ROOT, "host", "e2e"))
from hostenv import REPO, Environment  # noqa: E402
from page_e2e_test import TEST_PAGE, ChromiumPages, Run, Server  # noqa: E402

DOCUMENT = "Договор поставки № 17 от 15.12.2026\nСумма: 120 000 руб.\n"


def main():
    bin_dir = sys.argv[1]
    tarvel = os.path.join(bin_dir, "Tarvel")
    env = Environment(bin_dir)
    server = None
    browser = None
    try:
        print("1. Test PKI made with openssl and the GOST engine; its certificates are in the")
        print("   store MY of a fresh state root (%s)." % env.state)

        subprocess.run([tarvel, "--install"], env=env.env, check=True, stdout=subprocess.DEVNULL)
        manifest = os.path.join(env.home, ".config", "chromium", "NativeMessagingHosts",
                                "com.kelvane.tarvel.json")
        print("2. Registered for the shipped extension: Tarvel --install")
        print("   wrote %s" % os.path.realpath(manifest))

        site = os.path.join(env.dir, "site")
        os.makedirs(site)
        shutil.copy2(os.path.join(REPO, "page", "kelvane.js"), site)
        with open(os.path.join(site, "index.html"), "w", encoding="utf-8") as f:
            f.write(TEST_PAGE.replace("LIBRARY", "./kelvane.js"))
        server = Server(site, "127.0.0.1")
        origin = "http://127.0.0.1:%d" % server.port
        browser = ChromiumPages(env, shutil.which("chromium") or "/usr/bin/chromium")
        run = Run(browser, env, os.path.realpath(tarvel))
        page = run.ready(origin + "/index.html")
        print("3. Headless Chromium with extension/ loaded opened %s/, a page that imports" % origin)
        print("   page/kelvane.js.")

        run.start(page, "list", "return kelvane.certificates();")
        run.answer_consent("allow")
        listed = run.result(page, "list")
        if "ok" not in listed:
            print("   listing failed: %s" % listed["error"]["message"])
            return 1
        chosen = next(c for c in listed["ok"] if c["subject"].startswith("CN=Test GOST 2012-256"))
        print("4. The extension asked in its own window whether %s may use the certificates;" % origin)
        print("   the demo clicked Allow. kelvane.certificates() lists %d certificates." % len(listed["ok"]))

        run.start(page, "sign", "return kelvane.signData(kelvane.utf8(%r), %d, { as: 'base64', "
                                "name: 'contract.txt' });" % (DOCUMENT, chosen["index"]))
        facts = run.confirm("sign")
        got = run.result(page, "sign")
        print("5. The extension showed the signature to confirm: %s, signed by %s, %s;"
              % (facts["label"], facts["certificate"].split(",")[0], facts["size"]))
        print("   the demo clicked Sign.")
        if "ok" not in got:
            print("   signing failed: %s" % got["error"]["message"])
            return 1
        signature = base64.b64decode(got["ok"])
        document = DOCUMENT.encode("utf-8")
        print("6. kelvane.signData() of a %d-byte document with certificate %d (%s):"
              % (len(document), chosen["index"], chosen["subject"]))
        print("   Tarvel answered a CAdES-BES signature of %d bytes." % len(signature))

        content = env.verify_cms(signature)
        same = "the signed content is the document" if content == document else "CONTENT DIFFERS"
        print("7. openssl cms -verify (GOST engine, test CA): Verification successful; %s." % same)
        return 0 if content == document else 1
    finally:
        if browser:
            browser.quit()
        if server:
            server.close()
        env.close()


if __name__ == "__main__":
    sys.exit(main())
