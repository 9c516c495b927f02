#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Turns a document with a cross-reference stream (as qpdf --object-streams=generate writes it)
into a hybrid-reference document, the form office suites write: the same objects, then a
classic cross-reference table that lists only the objects outside object streams, and a trailer whose /XRefStm points at the original cross-reference stream,
which still lists every object. A reader that ignores /XRefStm finds no catalogue.

    make_hybrid.py IN OUT
"""
import re
import subprocess
import sys


def main(source, target):
    data = open(source, "rb").read()
    listing = subprocess.run(["qpdf", "--show-xref", source], check=True,
                             capture_output=True, text=True).stdout
    offsets = {}  # number -> (generation, offset) of the objects outside object streams
    size = 1
    for line in listing.splitlines():
        m = re.match(r"(\d+)/(\d+): (\w+)(?:; offset = (\d+))?", line)
        if not m:
            continue
        number = int(m.group(1))
        size = max(size, number + 1)
        if m.group(3) == "uncompressed":
            offsets[number] = (int(m.group(2)), int(m.group(4)))

    startxref = data.rindex(b"startxref")
    stream_at = int(data[startxref + 9:].split()[0])
    dictionary = data[stream_at:data.index(b"stream", stream_at)]
    if b"/XRef" not in dictionary:
        sys.exit(f"{source}: no cross-reference stream at {stream_at}")
    keep = b""
    for key in (rb"/Root\s+\d+\s+\d+\s+R", rb"/Info\s+\d+\s+\d+\s+R", rb"/ID\s*\[[^\]]*\]"):
        m = re.search(key, dictionary)
        if m:
            keep += b" " + m.group(0)

    body = data[:startxref]
    if not body.endswith(b"\n"):
        body += b"\n"
    # Subsections of the listed numbers only: an object left out of the table is looked up in
    # the stream (a free entry would hide it from some readers).
    listed = [0] + sorted(offsets)
    table = [b"xref\n"]
    run_start = 0
    for i, number in enumerate(listed):
        if i + 1 < len(listed) and listed[i + 1] == number + 1:
            continue
        run = listed[run_start:i + 1]
        table.append(b"%d %d\n" % (run[0], len(run)))
        for n in run:
            if n == 0:
                table.append(b"0000000000 65535 f\r\n")
            else:
                table.append(b"%010d %05d n\r\n" % (offsets[n][1], offsets[n][0]))
        run_start = i + 1
    xref_at = len(body)
    trailer = b"trailer\n<< /Size %d%s /XRefStm %d >>\nstartxref\n%d\n%%%%EOF\n" % (
        size, keep, stream_at, xref_at)
    open(target, "wb").write(body + b"".join(table) + trailer)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
