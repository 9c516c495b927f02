#!/usr/bin/env python3
"""The page library as a package: package.json agrees with the system's version and with the
files it names, `npm pack` holds just those files, and the tarball installs into a project
whose `import "kelvane"` finds the module and its types.

    package_test.py <page dir> <system version>
"""

import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile

SHIPPED = {"package.json", "kelvane.js", "kelvane.d.ts", "README.md", "LICENSE"}


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok    " + what.split(":")[0])


def main():
    page, version = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(os.path.join(page, "package.json"), encoding="utf-8") as f:
        package = json.load(f)
    with open(os.path.join(page, "kelvane.js"), encoding="utf-8") as f:
        library = f.read()
    with open(os.path.join(page, "kelvane.d.ts"), encoding="utf-8") as f:
        types = f.read()

    check(package["version"] == version, "package.json's version is the system's: %r %r" % (package["version"], version))
    found = re.search(r'export const libraryVersion = "([^"]+)"', library)
    check(found and found.group(1) == version, "libraryVersion is the system's: %r" % (found and found.group(1)))
    check(package["type"] == "module" and package["license"] == "MIT" and package["name"] == "kelvane",
          "name, module type and licence: %r" % {k: package.get(k) for k in ("name", "type", "license")})
    entry = package["exports"]["."]
    check(entry == {"types": "./kelvane.d.ts", "default": "./kelvane.js"} and package["types"] == "./kelvane.d.ts",
          "exports and types: %r" % entry)
    # Every name the module exports is declared in its types.
    exported = set(re.findall(r"^export (?:async function|function|const|class) (\w+)", library, re.M))
    declared = set(re.findall(r"^export (?:declare )?(?:function|const|class) (\w+)", types, re.M))
    check(exported and exported <= declared, "every export has its type: missing %r" % sorted(exported - declared))

    with tempfile.TemporaryDirectory(prefix="kelvane-pack-") as work:
        packed = subprocess.run(["npm", "pack", "--json", "--pack-destination", work, page], cwd=work,
                                capture_output=True, text=True, check=True)
        tarball = os.path.join(work, json.loads(packed.stdout)[0]["filename"])
        check(os.path.basename(tarball) == "kelvane-%s.tgz" % version, "the tarball's name: %s" % tarball)
        with tarfile.open(tarball) as t:
            names = {n[len("package/"):] for n in t.getnames()}
        check(names == SHIPPED, "the tarball holds just the shipped files: %r" % sorted(names))

        project = os.path.join(work, "site")
        os.makedirs(project)
        with open(os.path.join(project, "package.json"), "w") as f:
            json.dump({"name": "site", "private": True, "type": "module"}, f)
        subprocess.run(["npm", "install", "--offline", "--no-audit", "--no-fund", "--ignore-scripts", tarball],
                       cwd=project, check=True, capture_output=True)
        # Resolved through "exports" as a bundler does (Node 18 has no import.meta.resolve).
        resolved = subprocess.run(["node", "-p", "require.resolve('kelvane')"],
                                  cwd=project, capture_output=True, text=True, check=True).stdout.strip()
        installed = os.path.join(project, "node_modules", "kelvane")
        check(resolved == os.path.join(installed, "kelvane.js"), "'kelvane' resolves to the module: %s" % resolved)
        with open(os.path.join(installed, "package.json"), encoding="utf-8") as f:
            check(json.load(f)["version"] == version, "the installed version")
        check(os.path.isfile(os.path.join(installed, "kelvane.d.ts")), "the installed types")
    return 0


if __name__ == "__main__":
    sys.exit(main())
