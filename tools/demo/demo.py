"""The demo behind tools/demo/run.sh: prints what happens in a few readable lines."""

import base64
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from chromium import Chromium, extension_id  # noqa: E402
from hostenv import Environment, certificate_index  # noqa: E402


def main():
    bin_dir = sys.argv[1]
    tarvel = os.path.join(bin_dir, "Tarvel")
    env = Environment(bin_dir)
    try:
        print("1. Test PKI made with openssl and the GOST engine; its certificates are in the")
        print("   store MY of a fresh state root (%s)." % env.state)

        ext = extension_id()
        subprocess.run([tarvel, "--install", "--chromeid=" + ext], env=env.env, check=True,
                       stdout=subprocess.DEVNULL)
        manifest = os.path.join(env.home, ".config", "chromium", "NativeMessagingHosts",
                                "com.kelvane.tarvel.json")
        print("2. Registered: Tarvel --install --chromeid=%s" % ext)
        print("   wrote %s" % os.path.realpath(manifest))

        document = "Договор поставки № 17 от 15.12.2026\nСумма: 120 000 руб.\n".encode("utf-8")
        with Chromium(env.home, os.path.join(env.home, ".config", "chromium"), env=env.env) as browser:
            listed = browser.send_native({"id": "list", "function": "GetCertificateList"})["result"]
            index = certificate_index(listed, env.der("ee256.pem"))
            subject = listed[str(index)]["Subject"]
            print("3. Headless Chromium loaded the test extension; through Tarvel it sees %s "
                  "certificates." % listed["count"])
            answer = browser.send_native({
                "id": "sign-1", "function": "SignDataCAdES_BES",
                "params": {"B64Data": base64.b64encode(document).decode(), "CertIndex": index,
                           "Detached": 0}})
        result = answer["result"]
        if result.get("success") != "1":
            print("   signing failed: %s" % result.get("message"))
            return 1
        signature = base64.b64decode(result["body"])
        print("4. The extension asked to sign a %d-byte document with certificate %d (%s):"
              % (len(document), index, subject))
        print("   Tarvel answered a CAdES-BES signature of %d bytes." % len(signature))

        content = env.verify_cms(signature)
        same = "the signed content is the document" if content == document else "CONTENT DIFFERS"
        print("5. openssl cms -verify (GOST engine, test CA): Verification successful; %s." % same)
        return 0 if content == document else 1
    finally:
        env.close()


if __name__ == "__main__":
    sys.exit(main())
