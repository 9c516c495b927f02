#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Packs extension/ as the Firefox add-on: an .xpi (a zip) whose manifest names the background
as scripts only, since Firefox before 121 refuses a manifest that names a service worker.

    pack_firefox.py <extension dir> <output .xpi>
"""

import json
import os
import sys
import zipfile

SHIPPED = (".js", ".html", ".css", ".json")


def main():
    source, output = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["background"] = {"scripts": manifest["background"]["scripts"]}
    manifest.pop("key", None)
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    partial = output + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as xpi:
        # Fixed times: the same sources make the same file.
        def add(name, data):
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            xpi.writestr(info, data)

        add("manifest.json", json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
        for name in sorted(os.listdir(source)):
            if name.endswith(SHIPPED) and name != "manifest.json":
                with open(os.path.join(source, name), "rb") as f:
                    add(name, f.read())
        # The texts in each language: _locales/<language>/messages.json.
        locales = os.path.join(source, "_locales")
        for language in sorted(os.listdir(locales)) if os.path.isdir(locales) else []:
            with open(os.path.join(locales, language, "messages.json"), "rb") as f:
                add("_locales/%s/messages.json" % language, f.read())
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
