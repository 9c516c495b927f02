#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Packs extension/ as the Chromium extension an administrator's policy installs: a CRX3 file
signed with the extension's key (its public half is the manifest's "key", so the packed and the
unpacked extension have one id), and the update manifest that names it at <crx URL> (a
template's placeholder where the installed path is known only at install time).

    pack_chromium.py <extension dir> <key .pem> <output .crx> <output updates.xml> <crx URL>

The key only names the extension: no store is involved, and a policy that installs it names
the update manifest on the machine itself.
"""

import base64
import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import zipfile

SHIPPED = (".js", ".html", ".css", ".json")


def field(number, data):
    """One length-delimited protobuf field."""
    key, out = (number << 3) | 2, b""
    for value in (key, len(data)):
        while True:
            byte = value & 0x7F
            value >>= 7
            out += bytes([byte | (0x80 if value else 0)])
            if not value:
                break
    return out + data


def zipped(source):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for root, dirs, files in os.walk(source):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                rel = os.path.relpath(path, source)
                if not name.endswith(SHIPPED) or rel.startswith("."):
                    continue
                # Fixed times: the same sources make the same file.
                info = zipfile.ZipInfo(rel, date_time=(2026, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                with open(path, "rb") as f:
                    z.writestr(info, f.read())
    return buffer.getvalue()


def extension_id(public_der):
    return hashlib.sha256(public_der).hexdigest()[:32].translate(
        str.maketrans("0123456789abcdef", "abcdefghijklmnop"))


def main():
    source, key, crx, updates, url = sys.argv[1:6]
    public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                            check=True, capture_output=True).stdout
    with open(os.path.join(source, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    if base64.b64decode(manifest["key"]) != public:
        raise SystemExit("%s is not the key of %s/manifest.json" % (key, source))
    archive = zipped(source)
    signed_data = field(1, hashlib.sha256(public).digest()[:16])
    message = b"CRX3 SignedData\x00" + struct.pack("<I", len(signed_data)) + signed_data + archive
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=message,
                               check=True, capture_output=True).stdout
    header = field(2, field(1, public) + field(2, signature)) + field(10000, signed_data)
    for path, data in ((crx, b"Cr24" + struct.pack("<II", 3, len(header)) + header + archive),
                       (updates, ("<?xml version='1.0' encoding='UTF-8'?>\n"
                                  "<gupdate xmlns='http://www.google.com/update2/response' protocol='2.0'>\n"
                                  "  <app appid='%s'>\n"
                                  "    <updatecheck codebase='%s' version='%s' />\n"
                                  "  </app>\n"
                                  "</gupdate>\n" % (extension_id(public), url, manifest["version"])).encode())):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
