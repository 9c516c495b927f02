# SPDX-License-Identifier: GPL-3.0-or-later
"""Shared pieces of the host tests: frames, a fresh test environment with the test PKI, and
signature checks with openssl."""

import base64
import json
import os
import shutil
import struct
import subprocess
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def frame(body):
    if isinstance(body, str):
        body = body.encode("utf-8")
    return struct.pack("<I", len(body)) + body


def request(obj):
    return frame(json.dumps(obj, ensure_ascii=False))


def split_frames(data):
    """The bodies of the frames in data; fails on trailing bytes that are not a whole frame."""
    bodies = []
    at = 0
    while at < len(data):
        if len(data) - at < 4:
            raise AssertionError("stray bytes after the frames: %r" % data[at:])
        (n,) = struct.unpack_from("<I", data, at)
        if at + 4 + n > len(data):
            raise AssertionError("frame of %d bytes cut short: %r" % (n, data[at:at + 80]))
        bodies.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return bodies


BROWSER_FRAME_LIMIT = 1024 * 1024  # the largest frame, length included, a browser takes


def join_parts(frames):
    """The answers in the frame bodies, with each run of part frames ({"id", "part", "parts",
    "data"}) joined into the answer it carries; fails on a frame over the browser's limit or
    parts out of order."""
    answers = []
    parts = []
    for body in frames:
        if len(body) + 4 > BROWSER_FRAME_LIMIT:
            raise AssertionError("a frame of %d bytes, over the browser's limit" % len(body))
        msg = json.loads(body.decode("utf-8"))
        if isinstance(msg, dict) and "part" in msg and "data" in msg:
            if msg["part"] != len(parts) + 1 or (parts and msg["id"] != parts[0]["id"]):
                raise AssertionError("part %r out of order" % {k: msg[k] for k in ("id", "part", "parts")})
            parts.append(msg)
            if msg["part"] == msg["parts"]:
                answers.append(json.loads("".join(p["data"] for p in parts)))
                parts = []
            continue
        if parts:
            raise AssertionError("an answer inside the parts of %r" % parts[0]["id"])
        answers.append(msg)
    if parts:
        raise AssertionError("the parts of %r end early" % parts[0]["id"])
    return answers


class Environment:
    """A temporary HOME, TMPDIR and state root; with pki=True the test PKI is installed into
    the state root (every end entity in MY, the CA in ROOT)."""

    def __init__(self, bin_dir, pki=True):
        self.bin_dir = os.path.abspath(bin_dir)
        self.dir = tempfile.mkdtemp(prefix="tarvel-test-")
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        self.state = os.path.join(self.dir, "state")
        self.pki = os.path.join(self.dir, "pki")
        for d in (self.home, self.tmp, self.state):
            os.makedirs(d)
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "OPENSSL_CONF"):
            self.env.pop(name, None)
        # The machine's own token modules stay out of the tests (see docs/tokens.md).
        self.env.update(HOME=self.home, TMPDIR=self.tmp, KELVANE_HOME=self.state,
                        KELVANE_PKCS11_CONFIG_DIRS="")
        if pki:
            subprocess.run(["sh", os.path.join(REPO, "tools", "pki", "make-pki.sh"), self.pki],
                           env=self.env, check=True, stdout=subprocess.DEVNULL)
            certstore = os.path.join(self.bin_dir, "certstore")
            adds = [["add", "--store", "ROOT", "ca.pem"]]
            for ee in ("ee2001", "ee256", "ee512", "expired", "notyet", "revoked", "rsa"):
                adds.append(["add", ee + ".pem", ee + ".key"])
            adds.append(["add", "--pin-stdin", "eepin.pem", "eepin.key"])
            for args in adds:
                with open(os.path.join(self.pki, "pin.txt")) as pin:
                    subprocess.run([certstore] + args, cwd=self.pki, env=self.env, check=True,
                                   stdin=pin, stdout=subprocess.DEVNULL)
        self.openssl_env = dict(self.env, OPENSSL_CONF=os.path.join(self.pki, "openssl.cnf"))

    def copy_host_without_library(self):
        """Tarvel and the platform layer in a folder without crypto.so, as self.alone. Call it
        before cases start processes side by side: a fork in another thread while the copy is
        open for writing makes its exec fail with "Text file busy"."""
        self.alone = os.path.join(self.dir, "alone")
        os.makedirs(self.alone, exist_ok=True)
        for name in ("Tarvel", "libkvplatform.so"):
            shutil.copy2(os.path.join(self.bin_dir, name), self.alone)

    def der(self, name):
        """The DER bytes of a PEM certificate of the test PKI."""
        return subprocess.run(
            ["openssl", "x509", "-in", os.path.join(self.pki, name), "-outform", "DER"],
            check=True,
            capture_output=True,
            env=self.openssl_env,
        ).stdout

    def verify_cms(self, signature, content=None):
        """openssl cms -verify of a DER signature (with detached content when given); returns
        the content that openssl verified."""
        sig = os.path.join(self.dir, "sig.p7s")
        out = os.path.join(self.dir, "verified.bin")
        with open(sig, "wb") as f:
            f.write(signature)
        args = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig,
                "-CAfile", os.path.join(self.pki, "ca.pem"), "-purpose", "any", "-out", out]
        if content is not None:
            data = os.path.join(self.dir, "content.bin")
            with open(data, "wb") as f:
                f.write(content)
            args += ["-content", data]
        r = subprocess.run(args, capture_output=True, env=self.openssl_env)
        if r.returncode != 0:
            raise AssertionError("openssl cms -verify failed: %s" % r.stderr.decode(errors="replace"))
        with open(out, "rb") as f:
            return f.read()

    def log_text(self):
        """Everything the host's log files hold (they live in Sorvia/ under TMPDIR)."""
        text = b""
        folder = os.path.join(self.tmp, "Sorvia")
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), "rb") as f:
                    text += f.read()
        return text

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def close_unless_failed(self, failed):
        """Removes the environment after a run that passed; keeps it for inspection otherwise."""
        if not failed:
            self.close()
        else:
            print("kept for inspection: %s" % self.dir)


def certificate_index(answer_list, der):
    """The collection index of the certificate with these DER bytes, from a
    GetCertificateList result."""
    for key, entry in answer_list.items():
        if key.isdigit() and base64.b64decode(entry["Certificate"]) == der:
            return int(key)
    raise AssertionError("certificate not in the list")


def run_cases(env, cases, *args):
    """Runs each case(*args), reports every one (not just the first failure) and keeps the
    environment for inspection when one failed; answers the exit code."""
    failed = []
    try:
        for case in cases:
            try:
                case(*args)
                print("ok    " + case.__name__)
            except Exception as e:
                failed.append(case.__name__)
                print("FAIL  %s: %s" % (case.__name__, e))
    finally:
        env.close_unless_failed(failed)
    return 1 if failed else 0
