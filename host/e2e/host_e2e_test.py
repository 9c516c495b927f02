#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End to end through a real browser: headless Chromium (or Firefox ESR) with the test
extension, the host registered the way a user would (Tarvel --install --chromeid=<id>
--firefoxid=<id> against a fresh HOME), real requests from the extension, signatures checked
with openssl.

    host_e2e_test.py <bin dir> [chromium|firefox] [browser executable] [--installed]

With --installed, <bin dir> is where the package put the programs (/usr/bin): the host is
registered and run from there, and the test's HOME and state root are kept (their path is
printed) for the check after the package's removal.
"""

import base64
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Chromium, extension_id  # noqa: E402
from firefox import ADDON_ID, Firefox  # noqa: E402
from hostenv import Environment, certificate_index  # noqa: E402

HOST = "com.kelvane.tarvel"


def install_copy(env, bin_dir):
    """Tarvel with its libraries in a folder of its own, so the manifests it writes beside
    itself belong to this run alone."""
    app = os.path.join(env.dir, "app")
    os.makedirs(app)
    for name in ("Tarvel", "crypto.so", "libkvplatform.so"):
        shutil.copy2(os.path.join(bin_dir, name), app)
    return os.path.join(app, "Tarvel")


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok    " + what.split(":")[0])


# A PDF of one empty page, its cross-reference offsets computed.
def simple_pdf():
    body = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]"
            b"/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n")
    xref = b"xref\n0 4\n0000000000 65535 f \n"
    for marker in (b"1 0 obj", b"2 0 obj", b"3 0 obj"):
        xref += b"%010d 00000 n \n" % body.find(marker)
    return body + xref + b"trailer<</Size 4/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % len(body)


def scripted_dialog(env):
    """A zenity first on PATH that picks the file the dialog proposes (its --filename), as a
    user who confirms it would, and a display for it to show on."""
    fake = os.path.join(env.dir, "pick-bin")
    os.makedirs(fake)
    with open(os.path.join(fake, "zenity"), "w") as f:
        # A user who picks another file than the one proposed: <proposed>.instead names it.
        f.write('#!/bin/sh\nfor a in "$@"; do case "$a" in --filename=*) p="${a#--filename=}"; '
                'if [ -f "$p.instead" ]; then cat "$p.instead"; else printf "%s\\n" "$p"; fi;; '
                'esac; done\n')
    os.chmod(os.path.join(fake, "zenity"), 0o755)
    # The user's documents folder, where the dialog opens first.
    docs = os.path.join(env.dir, "docs")
    os.makedirs(docs)
    config = os.path.join(env.dir, "xdg-config")
    os.makedirs(config)
    with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOCUMENTS_DIR="%s"\n' % docs)
    env.env.update(PATH=fake + os.pathsep + env.env.get("PATH", "/usr/bin:/bin"),
                   WAYLAND_DISPLAY="kv-test-dialog", XDG_CONFIG_HOME=config)
    return docs


def dialog_aimed_by_the_page(browser, env, docs):
    """A page proposes a name, never a folder or a hidden file: the dialog opens in the user's
    documents folder (or where the user last picked from), never on the page's path. A pick
    the request path cannot carry back exactly is refused with the reason."""
    ssh = os.path.join(env.home, ".ssh")
    os.makedirs(ssh)
    key = os.path.join(ssh, "id_ed25519")
    with open(key, "w") as f:
        f.write("PRIVATE\n")
    cafe = os.path.join(docs, "café.pdf")
    with open(cafe, "wb") as f:
        f.write(simple_pdf())
    with open(os.path.join(docs, "pick.pdf.instead"), "w") as f:
        f.write(cafe + "\n")
    answers = browser.session_native([
        {"id": "a", "function": "SelectFile", "params": {"DefaultName": key}},
        {"id": "b", "function": "SelectFile", "params": {"DefaultName": os.path.join(env.home, ".bashrc")}},
        {"id": "l", "function": "LoadFile", "params": {"File": key}},
        {"id": "c", "function": "SelectFile", "params": {"DefaultName": "pick.pdf"}},
        {"id": "d", "function": "LoadFile", "params": {"File": cafe}},
    ], 5)
    results = [a.get("result", a) for a in answers]
    # The user confirms what is proposed: a name in the documents folder, not the key.
    for r in results[0:2]:
        check(r.get("success") == "0" and "path" not in r, "SelectFile aimed at a hidden file: %r" % r)
    check(results[2].get("success") == "0", "LoadFile of the key: %r" % results[2])
    check(results[3].get("success") == "0" and "windows-1251" in results[3].get("message", ""),
          "SelectFile of café.pdf: %r" % results[3])
    check(results[4].get("success") == "0", "LoadFile of café.pdf: %r" % results[4])


def files_as_the_page_sees_them(browser, env, index, docs):
    """What a page reaches with the file rows: only what the user picked in the session."""
    key = next(os.path.join(d, "key.pem") for d, _, names in os.walk(env.state) if "key.pem" in names)
    with open(key, "rb") as f:
        key_bytes = f.read()
    contract = os.path.join(docs, "contract.pdf")
    pdf = simple_pdf()
    with open(contract, "wb") as f:
        f.write(pdf)
    bashrc = os.path.join(env.home, ".bashrc")
    with open(bashrc, "w") as f:
        f.write("echo hi\n")
    signed = os.path.join(docs, "signed.pdf")

    def sign(src, dst, n):
        return {"id": "p%d" % n, "function": "SignPDF",
                "params": {"CertIndex": index, "SrcFile": src, "DstFile": dst}}

    answers = browser.session_native([
        {"id": "k", "function": "LoadFile", "params": {"File": key}},
        {"id": "c", "function": "LoadFile", "params": {"File": contract}},
        {"id": "s", "function": "SelectFile", "params": {"DefaultName": contract}},
        {"id": "l", "function": "LoadFile", "params": {"File": contract}},
        sign(contract, bashrc, 1), sign(contract, key, 2), sign(key, signed, 3),
        sign(contract, signed, 4),
    ], 8)
    results = [a.get("result", a) for a in answers]
    check(len(results) == 8, "file session: %r" % answers)
    for r in results[0:2]:
        check(r == {"message": "LoadFile error: Ошибка загрузки файла [Отказано в доступе]",
                    "success": "0"}, "LoadFile of a file nobody picked: %r" % r)
    check(results[2].get("path") == contract, "SelectFile: %r" % results[2])
    check(results[3].get("success") == "1" and base64.b64decode(results[3]["data"]) == pdf,
          "LoadFile of the picked file: %r" % results[3].get("message"))
    for r in results[4:7]:
        check(r.get("success") == "0", "SignPDF outside what was picked: %r" % r)
    check(results[7].get("success") == "1", "SignPDF beside the picked file: %r" % results[7])
    with open(signed, "rb") as f:
        check(f.read().startswith(pdf), "signed.pdf: an incremental update of the picked file")
    with open(bashrc) as f:
        check(f.read() == "echo hi\n", ".bashrc: untouched")
    with open(key, "rb") as f:
        check(f.read() == key_bytes, "key.pem: untouched")
    # A new session has picked nothing.
    again = browser.send_native({"id": "n", "function": "LoadFile", "params": {"File": contract}})
    check(again["result"]["success"] == "0", "LoadFile in a new session: %r" % again)


def main():
    installed = "--installed" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--installed"]
    bin_dir = os.path.abspath(args[0])
    which = args[1] if len(args) > 1 else "chromium"
    # The browser that the build found; without one named, the usual name on PATH.
    executable = args[2] if len(args) > 2 else shutil.which("chromium" if which == "chromium" else "firefox-esr")
    if not executable or not os.access(executable, os.X_OK):
        raise SystemExit("no %s to run: %r" % (which, executable))
    env = Environment(bin_dir)
    ok = False
    try:
        tarvel = os.path.join(bin_dir, "Tarvel") if installed else install_copy(env, bin_dir)
        ext = extension_id()
        r = subprocess.run([tarvel, "--install", "--chromeid=" + ext, "--firefoxid=" + ADDON_ID], env=env.env,
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "install: exit code %d, %s" % (r.returncode, r.stdout))
        if which == "firefox":
            link = os.path.join(env.home, ".mozilla", "native-messaging-hosts", HOST + ".json")
            start = lambda: Firefox(env.home, os.path.join(env.dir, "profile"), env=env.env,  # noqa: E731
                                    executable=executable)
        else:
            link = os.path.join(env.home, ".config", "chromium", "NativeMessagingHosts", HOST + ".json")
            start = lambda: Chromium(env.home, os.path.join(env.home, ".config", "chromium"),  # noqa: E731
                                     env=env.env, executable=executable)
        check(os.path.exists(link), "install: manifest for %s at %s" % (which, link))
        if installed:
            # An installed host's folder is not the user's: the manifests are in the state root.
            check(os.path.realpath(link).startswith(os.path.realpath(env.state) + os.sep),
                  "install: %s is the user's own, %s" % (link, os.path.realpath(link)))

        docs = scripted_dialog(env)
        with start() as browser:
            count = browser.send_native({"id": "n1", "function": "GetCertificateCount"})
            check("Count" in count.get("result", {}) and count["id"] == "n1",
                  "GetCertificateCount: %r" % count)
            n = int(count["result"]["Count"])

            listed = browser.send_native({"id": "n2", "function": "GetCertificateList"})
            result = listed["result"]
            check(result["success"] == "1" and result["count"] == str(n),
                  "GetCertificateList: %r" % {k: v for k, v in result.items() if not k.isdigit()})
            index = certificate_index(result, env.der("ee256.pem"))

            cert = browser.send_native(
                {"id": "n3", "function": "GetCertificate", "params": {"Index": index}})
            check(cert["result"]["success"] == "1"
                  and base64.b64decode(cert["result"]["Certificate"]) == env.der("ee256.pem"),
                  "GetCertificate: %r" % cert)

            data = "Документ, подписанный из браузера\n".encode("utf-8")
            b64 = base64.b64encode(data).decode()
            for detached in (0, 1):
                signed = browser.send_native(
                    {"id": "s%d" % detached, "function": "SignDataCAdES_BES",
                     "params": {"B64Data": b64, "CertIndex": index, "Detached": detached}})
                res = signed.get("result", {})
                check(res.get("success") == "1", "SignDataCAdES_BES detached=%d: %r" % (detached, signed))
                sig = base64.b64decode(res["body"])
                if detached:
                    env.verify_cms(sig, content=data)
                else:
                    check(env.verify_cms(sig) == data, "attached content: differs")
                print("ok    openssl cms -verify (detached=%d)" % detached)

            dialog_aimed_by_the_page(browser, env, docs)
            files_as_the_page_sees_them(browser, env, index, docs)

            unsupported = browser.send_native({"id": "u", "function": "NoSuchFunction"})
            check(unsupported == {"id": "u", "result": {
                "success": "0", "message": "Error while processing function call"}},
                "unsupported function: %r" % unsupported)

            no_id = browser.send_native({"function": "GetCertificateCount"})
            check(no_id == {"id": "", "result": {
                "success": "0", "message": "Error while processing function call"}},
                "request without id: %r" % no_id)

            bad_arg = browser.send_native(
                {"id": "b", "function": "GetCertificate", "params": {"Index": True}})
            check(bad_arg["result"]["message"]
                  == "Argument 'Index' has unsupported data type. Only string and array args allowed.",
                  "boolean argument: %r" % bad_arg)

            # An answer over the browser's 1 MiB (the largest file LoadFile takes): without
            # "Parts" the request's error, and the session goes on; with it, parts the
            # browser takes.
            big = os.urandom(785664)
            path = os.path.join(docs, "big.bin")
            with open(path, "wb") as f:
                f.write(big)
            load = {"function": "LoadFile", "params": {"File": path}}
            # The session's user picks the file first: only such a file is read.
            pick = {"id": "pick", "function": "SelectFile", "params": {"DefaultName": path}}
            frames = browser.session_native([pick, dict(load, id="whole"), dict(load, id="parts", Parts=1),
                                             {"id": "next", "function": "getVersion"}], 5)
            check(frames[0].get("result", {}).get("path") == path, "SelectFile: %r" % frames[0])
            frames = frames[1:]
            check(len(frames) == 4 and frames[0]["id"] == "whole" and frames[0]["result"]["success"] == "0"
                  and "Parts" in frames[0]["result"]["message"],
                  "answer over 1 MiB without Parts: %r" % str(frames)[:400])
            check([f.get("part") for f in frames[1:3]] == [1, 2] and frames[1]["parts"] == 2,
                  "answer over 1 MiB in parts: %r" % [{k: v for k, v in f.items() if k != "data"} for f in frames])
            joined = json.loads(frames[1]["data"] + frames[2]["data"])
            check(base64.b64decode(joined["result"]["data"]) == big, "the parts join to the answer: differs")
            check(frames[3]["id"] == "next" and frames[3]["result"]["version"] == "2.2.0.0",
                  "the next request answered: %r" % frames[3])

            stop = browser.send_native({"text": "#STOP#"})
            check(stop == {"text": "Stopping programm"}, "stop request: %r" % stop)
        ok = True
    finally:
        if ok and not installed:
            env.close()
        else:
            print("kept%s: %s" % ("" if ok else " for inspection", env.dir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
