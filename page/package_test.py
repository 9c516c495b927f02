#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The page library as a package: package.json agrees with the system's version and with the
files it names, `npm pack` holds just those files, and the tarball installs into a project
whose `import "kelvane"` finds the module and its types.

    package_test.py <page dir> <system version> [tsc]
"""

import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile

# A page author's code against the installed types, under tsc --strict.
SAMPLE = """import * as kelvane from "kelvane";

export async function sample(): Promise<void> {
  const state: kelvane.Status = await kelvane.status();
  const update: boolean = state.update;
  const certs = await kelvane.certificates();
  const signed: Uint8Array = await kelvane.signData(kelvane.utf8("text"), certs[0].index, {
    detached: true,
    name: "contract.txt",
    onProgress: (p: kelvane.Progress) => console.log(p.phase, p.part, p.parts),
  });
  const text: string = await kelvane.signHash(signed, 1, { as: "base64" });
  const checked = await kelvane.verify(signed);
  const content: Uint8Array = checked.content;
  const body: string = checked.body;
  try {
    await kelvane.call("getVersion");
  } catch (e) {
    if (e instanceof kelvane.KelvaneError && e.code === "refused") console.log(e.reason);
  }
  console.log(update, text, content, body, kelvane.busy(), kelvane.libraryVersion);
}
"""

SHIPPED = {"package.json", "kelvane.js", "kelvane.d.ts", "README.md", "LICENSE"}


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok    " + what.split(":")[0])


def main():
    page, version = os.path.abspath(sys.argv[1]), sys.argv[2]
    tsc = sys.argv[3] if len(sys.argv) > 3 else None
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
        if tsc:
            with open(os.path.join(project, "sample.ts"), "w") as f:
                f.write(SAMPLE)
            r = subprocess.run([tsc, "--strict", "--noEmit", "--module", "node16", "--moduleResolution", "node16",
                                "--target", "es2020", "--lib", "es2020,dom", "sample.ts"],
                               cwd=project, capture_output=True, text=True)
            check(r.returncode == 0, "tsc --strict takes a page's code against the types: %s" % r.stdout[-2000:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
