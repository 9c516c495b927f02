#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Every example of docs/requests.md sent to the host, in the document's order and in one
session as a page would send them; each answer must have the shape the document shows: the
same id, the same keys of "result" and the same "success".

    requests_doc_test.py <bin dir> [--print]     (--print: show each answer the host gave)

In an example, "<id.key>" (or "<id.key.key>") stands for that value of the answer to the
earlier example with that id. Dialogs are answered by a scripted zenity: the file dialog picks
a one-page PDF, a list its first row, a message box OK.
"""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostenv import REPO, Environment, frame  # noqa: E402

DOC = os.path.join(REPO, "docs", "requests.md")
BLOCK = re.compile(r"^```(request|answer)\n(.*?)\n```$", re.S | re.M)
PLACEHOLDER = re.compile(r"<([A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)+)>")
# The one-page PDF the scripted file dialog picks.
PDF = (b"%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages "
       b"/Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 "
       b"200 100] >>\nendobj\nxref\n0 4\n0000000000 65535 f \n0000000009 00000 n \n0000000058 "
       b"00000 n \n0000000115 00000 n \ntrailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n186\n"
       b"%%EOF\n")


def examples(text):
    """(line, request text, answer text) for each request block and the answer block after it."""
    found = []
    pending = None
    for m in BLOCK.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        if m.group(1) == "request":
            if pending is not None:
                raise AssertionError("line %d: a request without its answer" % pending[0])
            pending = (line, m.group(2))
        else:
            if pending is None:
                raise AssertionError("line %d: an answer without its request" % line)
            found.append((pending[0], pending[1], m.group(2)))
            pending = None
    if pending is not None:
        raise AssertionError("line %d: a request without its answer" % pending[0])
    return found


class Session:
    def __init__(self, env, bin_dir):
        self.proc = subprocess.Popen([os.path.join(bin_dir, "Tarvel")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)

    def read_frame(self):
        head = self.proc.stdout.read(4)
        if len(head) < 4:
            raise AssertionError("the host ended without an answer")
        n = int.from_bytes(head, "little")
        return self.proc.stdout.read(n).decode("utf-8")

    def send(self, body):
        """The answer's text; an answer in parts is joined as the extension joins it."""
        self.proc.stdin.write(frame(body))
        self.proc.stdin.flush()
        text = self.read_frame()
        first = json.loads(text)
        if "parts" not in first:
            return text
        data = [first["data"]]
        for _ in range(1, int(first["parts"])):
            data.append(json.loads(self.read_frame())["data"])
        return "".join(data)

    def close(self):
        """The host's exit status (it ends at the stop request or the end of input)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return self.proc.wait(timeout=60)


def lookup(answers, path):
    parts = path.split(".")
    if parts[0] not in answers:
        raise AssertionError("<%s>: no earlier example has the id %s" % (path, parts[0]))
    value = answers[parts[0]]
    for part in parts[1:]:
        if not isinstance(value, dict) or part not in value:
            raise AssertionError("<%s>: the answer has no %s" % (path, part))
        value = value[part]
    return value


def shape(answer):
    result = answer.get("result")
    if not isinstance(result, dict):
        return {"keys": sorted(answer), "answer": answer}
    return {"id": answer.get("id"), "keys": sorted(result), "success": result.get("success")}


def short(answer):
    text = json.dumps(answer, ensure_ascii=False)
    return re.sub(r'"([A-Za-z0-9+/=]{60})[A-Za-z0-9+/=]+"', r'"\1..."', text)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    show = "--print" in sys.argv[2:]
    with open(DOC, encoding="utf-8") as f:
        cases = examples(f.read())
    assert cases, "no examples in " + DOC
    env = Environment(bin_dir)
    fake = os.path.join(env.dir, "fakebin")
    os.makedirs(fake)
    pdf = os.path.join(env.home, "a.pdf")
    with open(pdf, "wb") as f:
        f.write(PDF)
    with open(os.path.join(fake, "zenity"), "w") as f:
        f.write('#!/bin/sh\ncase "$*" in\n  *--file-selection*) printf "%%s\\n" "%s" ;;\n'
                '  *--list*) echo 0 ;;\nesac\nexit 0\n' % pdf)
    os.chmod(os.path.join(fake, "zenity"), 0o755)
    vars = dict(env.env, DISPLAY=":kv-doc", PATH=fake + os.pathsep + env.env["PATH"])
    session = Session(vars, bin_dir)
    answers = {}
    failed = []
    try:
        for line, req, want_text in cases:
            body = PLACEHOLDER.sub(lambda m: json.dumps(lookup(answers, m.group(1)))[1:-1], req)
            got = json.loads(session.send(body))
            want = json.loads(want_text)
            if isinstance(got.get("result"), dict) and "id" in got:
                answers[got["id"]] = got["result"]
            if show:
                print("line %d: %s" % (line, short(got)))
            if shape(got) != shape(want):
                failed.append(line)
                print("FAIL  line %d: the host answered %s" % (line, short(got)))
            else:
                print("ok    line %d" % line)
    finally:
        status = session.close()
        if status != 0:
            failed.append("exit")
            print("FAIL  the host ended with status %d" % status)
        env.close_unless_failed(failed)
    print("%d examples, %d failed" % (len(cases), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
