#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The installed package as a new user meets it: nobody ran Tarvel --install, the browser has a
profile folder of its own, and the shipped extension signs through the host the package
registered for the whole system. Signatures are checked with openssl.

    system_e2e_test.py <bin dir> <case> <browser executable>

Cases:
  chromium         the shipped extension loaded from the package's folder
  chromium-policy  the packed extension that the package's Chromium policy installs (the
                   caller has put the policy where Chromium reads it)
  firefox          the add-on the package installed for every Firefox profile, nothing else
  firefox-policy   the same with the package's Firefox policy in place: the add-on is locked
"""

import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Chromium, extension_id  # noqa: E402
from firefox import SHIPPED_ID, SHIPPED_UUID, Firefox  # noqa: E402
from hostenv import Environment, certificate_index  # noqa: E402

HOST = "com.kelvane.tarvel"
SHARE = "/usr/share/kelvane"
SEND = ("new Promise((resolve) => chrome.runtime.sendNativeMessage(%r, %s, (answer) => "
        "resolve(chrome.runtime.lastError ? {nativeError: chrome.runtime.lastError.message} : answer)))")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def worker_of(browser, ext_id, timeout=60):
    """The session of the extension's service worker, once the browser has started it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for t in browser.targets():
            if t["type"] == "service_worker" and t["url"].startswith("chrome-extension://%s/" % ext_id):
                session = browser.attach(t["targetId"])
                # A worker just attached may not have its extension's API yet, and a native
                # request sent then is not answered.
                ready = "typeof chrome !== 'undefined' && typeof chrome.runtime.sendNativeMessage"
                while browser.evaluate_in(session, ready) != "function":
                    check(time.monotonic() < deadline, "no native messaging in the extension's worker")
                    time.sleep(0.1)
                return session
        time.sleep(0.2)
    raise AssertionError("the extension %s did not start in Chromium" % ext_id)


def signs(send, env):
    """Lists the certificates and signs with the test GOST 2012-256 one through send."""
    listed = send({"id": "l", "function": "GetCertificateList"})
    check(listed.get("result", {}).get("success") == "1", "GetCertificateList: %r" % listed)
    index = certificate_index(listed["result"], env.der("ee256.pem"))
    data = "Подписано без Tarvel --install\n".encode("utf-8")
    signed = send({"id": "s", "function": "SignDataCAdES_BES",
                   "params": {"B64Data": base64.b64encode(data).decode(), "CertIndex": index, "Detached": 0}})
    check(signed.get("result", {}).get("success") == "1", "SignDataCAdES_BES: %r" % signed)
    check(env.verify_cms(base64.b64decode(signed["result"]["body"])) == data, "the signed content differs")
    print("ok    signed through the system-wide registration, openssl cms -verify")


def no_user_registration(env, profile):
    # Chromium makes the profile's folder for hosts itself; no manifest of ours is in any.
    for folder in (os.path.join(env.home, ".config", "chromium", "NativeMessagingHosts"),
                   os.path.join(env.home, ".mozilla", "native-messaging-hosts"),
                   os.path.join(profile, "NativeMessagingHosts"),
                   os.path.join(env.state, "NativeMessagingHosts")):
        found = [n for n in (os.listdir(folder) if os.path.isdir(folder) else []) if n.startswith(HOST)]
        check(not found, "a per-user registration exists: %s %r" % (folder, found))


def chromium(env, executable, by_policy):
    # The packed extension has the unpacked one's id: its key is the manifest's.
    ext_id = extension_id(os.path.join(SHARE, "extension"))
    profile = os.path.join(env.dir, "own-profile")
    with Chromium(env.home, profile, env=env.env, executable=executable, worker=False,
                  log=os.path.join(env.dir, "chromium.log"),
                  extension_dir=None if by_policy else os.path.join(SHARE, "extension")) as browser:
        session = worker_of(browser, ext_id)
        if by_policy:
            installed = os.path.join(profile, "Default", "Extensions", ext_id)
            check(os.path.isdir(installed), "the policy did not install the packed extension: %s" % installed)
        signs(lambda r: browser.evaluate_in(session, SEND % (HOST, json.dumps(r)), timeout=60), env)
    no_user_registration(env, profile)


ADDON_STATE = """
const done = arguments[arguments.length - 1];
const {AddonManager} = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
AddonManager.getAddonByID(%r).then((a) => done(a && {
  active: a.isActive, scope: a.scope, systemScope: AddonManager.SCOPE_SYSTEM,
  canDisable: !!(a.permissions & AddonManager.PERM_CAN_DISABLE),
  canUninstall: !!(a.permissions & AddonManager.PERM_CAN_UNINSTALL),
  signaturesRequired: Services.prefs.getBoolPref("xpinstall.signatures.required"),
  policies: Services.policies.status === Services.policies.ACTIVE}), (e) => done(String(e)));
""" % SHIPPED_ID


def firefox(env, executable, with_policy):
    profile = os.path.join(env.dir, "own-profile")
    # Marionette's own preferences for automation change which add-on scopes are read; a user's
    # Firefox has Debian's.
    with Firefox(env.home, profile, env=env.env, executable=executable, extension=None, page=False,
                 prefs={"remote.prefs.recommended": False}) as browser:
        browser.call("Marionette:SetContext", {"value": "chrome"})
        deadline = time.monotonic() + 60
        state = None
        while time.monotonic() < deadline and not (state and state.get("active")):
            state = browser.call("WebDriver:ExecuteAsyncScript", {"script": ADDON_STATE, "args": []}).get("value")
            time.sleep(0.5)
        check(state and state.get("active") and state["scope"] == state["systemScope"],
              "the add-on is not active for every profile: %r" % state)
        check(state["signaturesRequired"], "xpinstall.signatures.required was turned off: %r" % state)
        check(state["policies"] == with_policy, "policies active: %r" % state)
        check(not with_policy or not (state["canDisable"] or state["canUninstall"]),
              "the policy does not lock the add-on: %r" % state)
        print("ok    the add-on is there unsigned, from the package (%s)" % json.dumps(state))
        browser.call("Marionette:SetContext", {"value": "content"})
        browser.call("WebDriver:Navigate", {"url": "moz-extension://%s/options.html" % SHIPPED_UUID})

        def send(request):
            script = ("const done = arguments[arguments.length - 1];"
                      "browser.runtime.sendNativeMessage(%r, arguments[0]).then("
                      "(a) => done(JSON.stringify(a)), (e) => done(JSON.stringify({nativeError: String(e)})));" % HOST)
            return json.loads(browser.call("WebDriver:ExecuteAsyncScript", {
                "script": script, "args": [request], "scriptTimeout": 60000}).get("value"))

        signs(send, env)
    no_user_registration(env, profile)


def main():
    bin_dir, case, executable = sys.argv[1:4]
    env = Environment(bin_dir)
    ok = False
    try:
        if case.startswith("chromium"):
            chromium(env, executable, case == "chromium-policy")
        else:
            firefox(env, executable, case == "firefox-policy")
        ok = True
    finally:
        env.close_unless_failed(not ok)
    print("%s: passed" % case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
