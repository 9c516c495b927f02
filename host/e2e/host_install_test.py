#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Tarvel --install and --uninstall as a user runs them: where the manifests go, what the
browsers' folders link to, what is named on the way, the exit code when the registration fails
(after its message box), and the program's --help, --version and usage on a terminal.

    host_install_test.py <bin dir>
"""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostenv import Environment, run_cases  # noqa: E402

HOST = "com.kelvane.tarvel"
IDS = ["--chromeid=abcdefghijklmnopabcdefghijklmnop", "--firefoxid=tarvel-test@kelvane.invalid"]
BOX = "Ошибка при запросе на повышение прав. Расширение браузера Chrome не будет работать"
ADMIN_BOX = "Ошибка при создании файла Manifest. Расширение браузера Chrome не будет работать"


class Case:
    """A copy of Tarvel with its libraries in a folder of its own, a fresh HOME and state
    root, and a scripted zenity that records the boxes it is asked to show. The browsers named
    are on the PATH (stand-ins), and only they: by default all three."""

    def __init__(self, env, bin_dir, name, browsers=("google-chrome", "chromium", "firefox")):
        self.env = env
        self.dir = os.path.join(env.dir, name)
        self.app = os.path.join(self.dir, "app")
        self.home = os.path.join(self.dir, "home")
        self.state = os.path.join(self.dir, "state")
        fake = os.path.join(self.dir, "fake-bin")
        for d in (self.app, self.home, fake):
            os.makedirs(d)
        for lib in ("Tarvel", "crypto.so", "libkvplatform.so"):
            shutil.copy2(os.path.join(bin_dir, lib), self.app)
        self.boxes = os.path.join(self.dir, "zenity.log")
        with open(os.path.join(fake, "zenity"), "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done >> "%s"\nexit 0\n'
                    % self.boxes)
        os.chmod(os.path.join(fake, "zenity"), 0o755)
        for browser in browsers:
            with open(os.path.join(fake, browser), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(fake, browser), 0o755)
        self.vars = dict(env.env, HOME=self.home, KELVANE_HOME=self.state, DISPLAY=":kv-test", PATH=fake)

    def install(self, ids=None):
        return self.run(["--install"] + (IDS if ids is None else ids))

    def run(self, args):
        r = subprocess.run([os.path.join(self.app, "Tarvel")] + args, env=self.vars,
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout

    def registry(self):
        """The registry's file and the journal of the changes since it was written."""
        text = ""
        for name in ("registry.dat", "registry.jnl"):
            path = os.path.join(self.state, "registry", name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def shown(self):
        if not os.path.exists(self.boxes):
            return ""
        with open(self.boxes, encoding="utf-8") as f:
            return f.read()

    def links(self):
        return [os.path.join(self.home, ".config", "google-chrome", "NativeMessagingHosts", HOST + ".json"),
                os.path.join(self.home, ".config", "chromium", "NativeMessagingHosts", HOST + ".json"),
                os.path.join(self.home, ".mozilla", "native-messaging-hosts", HOST + ".json")]


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def manifests_land(case, folder):
    rc, out = case.install()
    check(rc == 0, "exit code %d: %s" % (rc, out))
    chrome = os.path.join(folder, HOST + ".chrome.json")
    firefox = os.path.join(folder, HOST + ".firefox.json")
    for path in (chrome, firefox):
        with open(path, encoding="utf-8") as f:
            check(json.load(f)["path"] == os.path.join(case.app, "Tarvel"), "manifest path in " + path)
    for link, target in zip(case.links(), (chrome, chrome, firefox)):
        check(os.path.realpath(link) == os.path.realpath(target), "%s links to %s" % (link, target))
    check(case.shown() == "", "no box: %r" % case.shown())


def beside_an_own_program(env, bin_dir):
    case = Case(env, bin_dir, "own")
    manifests_land(case, case.app)


def in_the_state_root_for_a_program_of_the_system(env, bin_dir):
    # An installed program's folder belongs to root; here a folder that is not the user's.
    case = Case(env, bin_dir, "system")
    if os.geteuid() == 0:
        os.chown(case.app, 65534, 65534)
    else:
        raise AssertionError("needs root to make a folder that is not the user's")
    manifests_land(case, os.path.join(case.state, "NativeMessagingHosts"))
    check(sorted(os.listdir(case.app)) == ["Tarvel", "crypto.so", "libkvplatform.so"],
          "nothing written beside the program: %r" % os.listdir(case.app))


def manifests_are_replaced_whole(env, bin_dir):
    # Written beside and renamed into place: a reader of the old manifest still reads all of
    # it, a registration killed half-way leaves the old one, and a link where the manifest goes
    # is replaced, not written through.
    case = Case(env, bin_dir, "replaced")
    chrome = os.path.join(case.app, HOST + ".chrome.json")
    firefox = os.path.join(case.app, HOST + ".firefox.json")
    rc, out = case.install()
    check(rc == 0, "exit code %d: %s" % (rc, out))
    victim = os.path.join(case.dir, "victim")
    with open(victim, "w") as f:
        f.write("keep me")
    os.remove(firefox)
    os.symlink(victim, firefox)
    with open(chrome, "rb") as held:
        first = os.fstat(held.fileno()).st_ino
        rc, out = case.install()
        check(rc == 0, "exit code %d: %s" % (rc, out))
        check(json.loads(held.read())["path"] == os.path.join(case.app, "Tarvel"),
              "the old manifest stays whole for its reader")
    check(os.stat(chrome).st_ino != first, "the manifest is a new file")
    with open(victim) as f:
        check(f.read() == "keep me", "a link at the manifest is not written through")
    check(not os.path.islink(firefox), "the link is replaced by the manifest")
    leftovers = [n for n in os.listdir(case.app) if ".tmp" in n]
    check(leftovers == [], "no temporary files left: %r" % leftovers)


def unwritable_manifest_fails(env, bin_dir):
    case = Case(env, bin_dir, "unwritable")
    os.makedirs(os.path.join(case.app, HOST + ".chrome.json"))  # a folder where the file goes
    rc, out = case.install()
    check(rc != 0, "exit code 0 after a failed manifest: %s" % out)
    check((ADMIN_BOX if os.geteuid() == 0 else BOX) in case.shown(), "the box: %r" % case.shown())


def corrupt_registry_fails(env, bin_dir):
    case = Case(env, bin_dir, "registry")
    with open(case.state, "w") as f:  # the state root is a file: no key can be made
        f.write("not a folder")
    rc, out = case.install()
    check(rc != 0, "exit code 0 without registry keys: %s" % out)
    check("Could not find or create" in out, "the error line: %r" % out)


def registration_names_what_it_wrote(env, bin_dir):
    case = Case(env, bin_dir, "named")
    rc, out = case.install()
    check(rc == 0, "exit code %d: %s" % (rc, out))
    for path in [os.path.join(case.app, HOST + ".chrome.json"),
                 os.path.join(case.app, HOST + ".firefox.json")] + case.links():
        check(path in out, "%s is not named: %r" % (path, out))


def only_present_browsers_get_a_link(env, bin_dir):
    # A browser is there by its program on the PATH or by its folder in the home.
    chrome, chromium, firefox = range(3)
    for name, browsers, folders, linked in (
            ("none", (), (), ()),
            ("chromium-folder", (), (".config/chromium",), (chromium,)),
            ("firefox-esr", ("firefox-esr",), (), (firefox,)),
            ("chrome-flatpak-firefox", ("google-chrome-stable",), (".var/app/org.mozilla.firefox",),
             (chrome, firefox))):
        case = Case(env, bin_dir, "present-" + name, browsers)
        for folder in folders:
            os.makedirs(os.path.join(case.home, folder))
        rc, out = case.install()
        check(rc == 0, "%s: exit code %d: %s" % (name, rc, out))
        for i, link in enumerate(case.links()):
            check(os.path.lexists(link) == (i in linked), "%s: %s %s" % (
                name, link, "is missing" if i in linked else "was made for a browser that is not there"))
            check(i in linked or "Skipped " + link in out, "%s: the skipped %s is not named: %r" % (name, link, out))
        check(os.path.exists(os.path.join(case.app, HOST + ".chrome.json")), "%s: no own manifest" % name)


def unwritable_folder_is_named(env, bin_dir):
    case = Case(env, bin_dir, "unwritable-named")
    os.makedirs(os.path.join(case.app, HOST + ".chrome.json"))
    rc, out = case.install()
    check(rc != 0 and "Could not write" in out and case.app in out,
          "the failure does not name %s: %r" % (case.app, out))


def one_id_keeps_the_other_browser(env, bin_dir):
    case = Case(env, bin_dir, "one-id")
    rc, out = case.install()
    check(rc == 0, out)
    chrome = os.path.join(case.app, HOST + ".chrome.json")
    firefox = os.path.join(case.app, HOST + ".firefox.json")
    with open(firefox, encoding="utf-8") as f:
        before = f.read()
    new_chrome = "ponmlkjihgfedcbaponmlkjihgfedcba"

    def allowed(path, key):
        with open(path, encoding="utf-8") as f:
            return json.load(f)[key]

    rc, out = case.install(["--chromeid=" + new_chrome])
    check(rc == 0, out)
    check(allowed(chrome, "allowed_origins") == ["chrome-extension://%s/" % new_chrome],
          "the Chrome id was not replaced")
    with open(firefox, encoding="utf-8") as f:
        check(f.read() == before, "the Firefox manifest was rewritten")
    rc, out = case.install(["--firefoxid=other@kelvane.invalid"])
    check(rc == 0, out)
    check(allowed(chrome, "allowed_origins") == ["chrome-extension://%s/" % new_chrome],
          "the Chrome manifest was rewritten")
    check(allowed(firefox, "allowed_extensions") == ["other@kelvane.invalid"], "the Firefox id")


def uninstall_removes_the_registration(env, bin_dir):
    # Installed as a system program (manifests in the state root) and once more from a build
    # of the user's own: --uninstall of either removes what that registration wrote.
    for name, own in (("uninstall-own", True), ("uninstall-system", False)):
        case = Case(env, bin_dir, name)
        if not own:
            if os.geteuid() != 0:
                raise AssertionError("needs root to make a folder that is not the user's")
            os.chown(case.app, 65534, 65534)
        rc, out = case.install()
        check(rc == 0, out)
        check(HOST in case.registry(), "no registry keys after --install")
        folder = case.app if own else os.path.join(case.state, "NativeMessagingHosts")
        # A link of someone else's stays.
        foreign = os.path.join(case.dir, "foreign.json")
        with open(foreign, "w") as f:
            f.write("{}")
        os.unlink(case.links()[1])
        os.symlink(foreign, case.links()[1])
        rc, out = case.run(["--uninstall"])
        check(rc == 0, "exit code %d: %s" % (rc, out))
        for path in (os.path.join(folder, HOST + ".chrome.json"),
                     os.path.join(folder, HOST + ".firefox.json"), case.links()[0], case.links()[2]):
            check(not os.path.lexists(path), "%s is left: %s" % (path, out))
            check(path in out, "%s is not named: %r" % (path, out))
        check(os.path.realpath(case.links()[1]) == foreign, "the foreign link went")
        check(HOST not in case.registry(), "registry keys left: %r" % case.registry())
        check(not own or sorted(os.listdir(case.app)) == ["Tarvel", "crypto.so", "libkvplatform.so"],
              "left beside the program: %r" % os.listdir(case.app))
        check(own or not os.path.exists(folder), "the empty manifest folder is left")
        rc, out = case.run(["--uninstall"])
        check(rc == 0, "a second --uninstall fails: %s" % out)


def help_version_and_a_terminal(env, bin_dir):
    case = Case(env, bin_dir, "cli")
    for args in (["--help"], ["-h"], ["--version"]):
        rc, out = case.run(args)
        check(rc == 0 and out.startswith("Tarvel 2." if args == ["--version"] else "usage: Tarvel"),
              "%s: %d %r" % (args, rc, out))
    check(not os.path.exists(os.path.join(case.dir, "state")), "--help made state")
    # Started from a terminal without an option: the usage, instead of waiting for a frame.
    import pty
    master, slave = pty.openpty()
    try:
        r = subprocess.run([os.path.join(case.app, "Tarvel")], stdin=slave, capture_output=True,
                           text=True, env=case.vars, timeout=60)
    finally:
        os.close(slave)
        os.close(master)
    check(r.returncode == 2 and "usage: Tarvel" in r.stderr and r.stdout == "",
          "on a terminal: %d %r %r" % (r.returncode, r.stdout, r.stderr))
    # A browser's arguments still serve: the end of input ends the host with nothing written.
    r = subprocess.run([os.path.join(case.app, "Tarvel"), "chrome-extension://abc/"], input=b"",
                       capture_output=True, env=case.vars, timeout=60)
    check(r.returncode == 0 and r.stdout == b"", "serving: %d %r" % (r.returncode, r.stdout))


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    env = Environment(bin_dir, pki=False)
    return run_cases(env, (beside_an_own_program, in_the_state_root_for_a_program_of_the_system,
                           manifests_are_replaced_whole, unwritable_manifest_fails,
                           corrupt_registry_fails, registration_names_what_it_wrote,
                           only_present_browsers_get_a_link, unwritable_folder_is_named,
                           one_id_keeps_the_other_browser,
                           uninstall_removes_the_registration, help_version_and_a_terminal),
                    env, bin_dir)


if __name__ == "__main__":
    sys.exit(main())
