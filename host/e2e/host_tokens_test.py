#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Keys on tokens through the Tarvel binary: the project's test PKCS#11 module and SoftHSM2
(a real third-party module) named with `certstore token add`; certificates listed, signatures
made on the tokens and checked with openssl; a wrong PIN, a token taken out and put back.
Before the host is asked, the test module itself is checked with independent clients:
OpenSC's pkcs11-tool and python3-pykcs11 list its objects and sign, openssl verifies.

    host_tokens_test.py <bin dir> <test module>
"""

import base64
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostenv import Environment, certificate_index, join_parts, request, split_frames  # noqa: E402

PIN = "1234"
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
# CKA_ID, key, mechanism as pkcs11-tool names it, openssl digest
KEYS = [("01", "ee2001", "GOSTR3410-WITH-GOSTR3411", "-md_gost94"),
        ("02", "ee256", "GOSTR3410-WITH-GOSTR3411-12-256", "-md_gost12_256"),
        ("03", "ee512", "GOSTR3410-WITH-GOSTR3411-12-512", "-md_gost12_512"),
        ("04", "rsa", "SHA256-RSA-PKCS", "-sha256")]


class Tokens:
    def __init__(self, env, bin_dir, module):
        self.env = env
        self.bin_dir = bin_dir
        self.module = module
        self.dir = os.path.join(env.dir, "tokens")
        os.makedirs(self.dir)
        self.present = os.path.join(self.dir, "present")
        conf = ["token Kelvane_E2E KT-E2E", "present " + self.present, "pin " + PIN,
                "counter " + os.path.join(self.dir, "counter"), "tries 5"]
        for cka_id, name, _, _ in KEYS:
            conf.append("key %s %s %s %s" % (cka_id, name, os.path.join(env.pki, name + ".pem"),
                                            os.path.join(env.pki, name + ".key")))
        with open(os.path.join(self.dir, "tokens.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        open(self.present, "w").close()
        env.env["KV_P11TOKEN_CONFIG"] = os.path.join(self.dir, "tokens.conf")
        env.openssl_env["KV_P11TOKEN_CONFIG"] = env.env["KV_P11TOKEN_CONFIG"]

    def run(self, args, **kw):
        r = subprocess.run(args, capture_output=True, env=self.env.openssl_env, cwd=self.dir, **kw)
        if r.returncode != 0:
            raise AssertionError("%s: %s" % (" ".join(args), (r.stdout + r.stderr).decode(errors="replace")))
        return r

    def certstore(self, *args):
        return self.run([os.path.join(self.bin_dir, "certstore")] + list(args))

    def host(self, reqs):
        data = b"".join(request(r) for r in reqs)
        r = subprocess.run([os.path.join(self.bin_dir, "Tarvel")], input=data, capture_output=True,
                           env=self.env.env, timeout=300)
        assert r.returncode == 0, r.stderr.decode(errors="replace")[-3000:]
        answers = join_parts(split_frames(r.stdout))
        assert len(answers) == len(reqs), answers
        return [a["result"] for a in answers]

    def verify_raw(self, name, md, signature, data):
        pub = os.path.join(self.dir, name + ".pub")
        self.run(["openssl", "x509", "-in", os.path.join(self.env.pki, name + ".pem"), "-pubkey",
                  "-noout", "-out", pub])
        for fname, content in (("sig", signature), ("data", data)):
            with open(os.path.join(self.dir, fname), "wb") as f:
                f.write(content)
        self.run(["openssl", "dgst", md, "-verify", pub, "-signature", "sig", "data"])

    # --- the module itself, with independent clients -----------------------------------------
    def pkcs11_tool(self):
        if shutil.which("pkcs11-tool") is None:
            raise AssertionError("pkcs11-tool (opensc) is missing")
        listed = self.run(["pkcs11-tool", "--module", self.module, "-O"]).stdout.decode()
        for cka_id, name, _, _ in KEYS:
            assert "label:      %s" % name in listed and "ID:         %s" % cka_id in listed, listed
        with open(os.path.join(self.dir, "data"), "wb") as f:
            f.write("подпись на токене".encode())
        for cka_id, name, mechanism, md in KEYS:
            self.run(["pkcs11-tool", "--module", self.module, "--sign", "--mechanism", mechanism,
                      "--id", cka_id, "--login", "--pin", PIN, "-i", "data", "-o", "sig"])
            with open(os.path.join(self.dir, "sig"), "rb") as f:
                self.verify_raw(name, md, f.read(), "подпись на токене".encode())

    def pykcs11(self):
        script = r"""
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot); s.login(sys.argv[2])
key = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (2,))])[0]
digest = bytes.fromhex(sys.argv[3])
sig = s.sign(key, digest, PyKCS11.Mechanism(PyKCS11.CKM_GOSTR3410, None))
open(sys.argv[4], "wb").write(bytes(sig))
certs = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])
print(len(certs))
s.logout(); s.closeSession()
"""
        data = b"pykcs11 signs a digest made outside"
        digest = self.run(["openssl", "dgst", "-md_gost12_256", "-binary"], input=data).stdout
        out = self.run(["/usr/bin/python3", "-c", script, self.module, PIN, digest.hex(),
                        os.path.join(self.dir, "pysig")]).stdout.decode().strip()
        assert out == str(len(KEYS)), out
        with open(os.path.join(self.dir, "pysig"), "rb") as f:
            self.verify_raw("ee256", "-md_gost12_256", f.read(), data)

    # --- through the host --------------------------------------------------------------------
    def index(self, listed, name):
        return certificate_index(listed, self.env.der(name + ".pem"))

    def signs_through_the_host(self):
        self.certstore("token", "add", self.module)
        listed = self.host([{"id": "l", "function": "GetCertificateList"}])[0]
        data = "Документ, подписанный ключом на токене\n".encode()
        b64 = base64.b64encode(data).decode()
        reqs = [{"id": "pin", "function": "SetPINCode", "params": {"PIN": PIN}}]
        for _, name, _, _ in KEYS:
            i = self.index(listed, name)
            reqs.append({"id": name, "function": "SignDataCAdES_BES",
                         "params": {"B64Data": b64, "CertIndex": i, "Detached": 1}})
        answers = self.host(reqs)
        for (_, name, _, _), got in zip(KEYS, answers[1:]):
            assert got["success"] == "1", (name, got)
            self.env.verify_cms(base64.b64decode(got["body"]), content=data)
        # A large document in the page library's order, which the host hashes as it reads a
        # software key's request, by a token that offers only the combined mechanisms (a ready
        # digest cannot be signed there): answered as with the data first, the whole path.
        conf = os.path.join(self.dir, "tokens.conf")
        with open(conf) as f:
            kept = f.read()
        with open(conf, "a") as f:
            f.write("mechanisms combined\n")
        try:
            large = os.urandom(300 * 1024)
            b64 = base64.b64encode(large).decode()
            reqs = [{"id": "pin", "function": "SetPINCode", "params": {"PIN": PIN}}]
            for _, name, _, _ in KEYS:
                i = self.index(listed, name)
                reqs.append({"id": name, "function": "SignDataCAdES_BES",
                             "params": {"CertIndex": i, "Detached": 1, "B64Data": b64}})
                reqs.append({"id": name, "function": "SignDataCAdES_BES",
                             "params": {"B64Data": b64, "CertIndex": i, "Detached": 1}})
            answers = self.host(reqs)[1:]
            for k, (_, name, _, _) in enumerate(KEYS):
                page, whole = answers[2 * k], answers[2 * k + 1]
                assert (page["success"], page["message"]) == (whole["success"], whole["message"]), \
                    (name, page, whole)
                if page["success"] == "1":
                    self.env.verify_cms(base64.b64decode(page["body"]), content=large)
        finally:
            with open(conf, "w") as f:
                f.write(kept)

    def session(self):
        """One host process asked one request at a time: (ask, close)."""
        p = subprocess.Popen([os.path.join(self.bin_dir, "Tarvel")], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=self.env.env)

        def ask(req):
            p.stdin.write(request(req))
            p.stdin.flush()
            size = int.from_bytes(p.stdout.read(4), "little")
            return join_parts([p.stdout.read(size)])[0]["result"]

        def close():
            p.stdin.close()
            assert p.wait(timeout=60) == 0

        return ask, close

    def wrong_pin_and_removal(self):
        ask, close = self.session()
        listed = ask({"id": "l", "function": "GetCertificateList"})
        i = self.index(listed, "ee256")
        sign = {"id": "s", "function": "SignDataCAdES_BES",
                "params": {"B64Data": base64.b64encode(b"x").decode(), "CertIndex": i,
                           "Detached": 0}}
        ask({"id": "p", "function": "SetPINCode", "params": {"PIN": "0000"}})
        wrong = ask(sign)
        assert wrong["success"] == "0" and "Неверный PIN-код" in wrong["message"], wrong
        ask({"id": "p", "function": "SetPINCode", "params": {"PIN": PIN}})
        assert ask(sign)["success"] == "1"
        # Taken out in the middle of the session: the clear error, and the list drops it.
        os.remove(self.present)
        gone = ask(sign)
        assert gone["success"] == "0" and "извлечены" in gone["message"], gone
        ask({"id": "u", "function": "UpdateCertificateList"})
        assert ask({"id": "l", "function": "GetCertificateList"})["count"] != listed["count"]
        # Put back: the next request works, without a new host.
        open(self.present, "w").close()
        ask({"id": "u", "function": "UpdateCertificateList"})
        listed = ask({"id": "l", "function": "GetCertificateList"})
        sign["params"]["CertIndex"] = self.index(listed, "ee256")
        back = ask(sign)
        assert back["success"] == "1", back
        self.env.verify_cms(base64.b64decode(back["body"]))
        close()

    def softhsm(self):
        if not os.path.exists(SOFTHSM):
            raise AssertionError("SoftHSM2 is missing")
        store = os.path.join(self.dir, "softhsm")
        os.makedirs(store)
        conf = os.path.join(self.dir, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\n" % store)
        self.env.env["SOFTHSM2_CONF"] = conf
        self.env.openssl_env["SOFTHSM2_CONF"] = conf
        self.run(["softhsm2-util", "--init-token", "--free", "--label", "kvhsm", "--so-pin",
                  "5678", "--pin", PIN])
        self.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in",
                  os.path.join(self.env.pki, "rsa.key"), "-out", "rsa.pk8.pem"])
        self.run(["softhsm2-util", "--import", "rsa.pk8.pem", "--token", "kvhsm", "--label",
                  "rsa", "--id", "01", "--pin", PIN])
        self.run(["openssl", "x509", "-in", os.path.join(self.env.pki, "rsa.pem"), "-outform",
                  "DER", "-out", "rsa.der"])
        self.run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", "kvhsm", "--login",
                  "--pin", PIN, "--write-object", "rsa.der", "--type", "cert", "--id", "01",
                  "--label", "rsa"])
        self.certstore("token", "remove", self.module)
        self.certstore("token", "add", SOFTHSM)
        listed = self.certstore("list").stdout.decode()
        assert "token=kvhsm" in listed, listed
        data = b"signed by SoftHSM2"
        got = self.host([{"id": "l", "function": "GetCertificateList"},
                         {"id": "p", "function": "SetPINCode", "params": {"PIN": PIN}}])
        i = self.index(got[0], "rsa")
        answer = self.host([{"id": "p", "function": "SetPINCode", "params": {"PIN": PIN}},
                            {"id": "s", "function": "SignDataCAdES_BES",
                             "params": {"B64Data": base64.b64encode(data).decode(),
                                        "CertIndex": i, "Detached": 0}}])[1]
        assert answer["success"] == "1", answer
        assert self.env.verify_cms(base64.b64decode(answer["body"])) == data


def main():
    bin_dir, module = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    env = Environment(bin_dir)
    # Only the tokens' certificates in MY: the same certificates in files would be found first.
    subprocess.run([os.path.join(bin_dir, "certstore"), "clear"], env=env.env, check=True,
                   stdout=subprocess.DEVNULL)
    tokens = Tokens(env, bin_dir, module)
    failed = []
    for case in (tokens.pkcs11_tool, tokens.pykcs11, tokens.signs_through_the_host,
                 tokens.wrong_pin_and_removal, tokens.softhsm):
        try:
            case()
            print("ok    " + case.__name__)
        except Exception as e:  # report every case
            failed.append(case.__name__)
            print("FAIL  %s: %s" % (case.__name__, e))
    env.close_unless_failed(failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
