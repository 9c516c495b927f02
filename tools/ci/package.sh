#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package as a user gets it: built with cpack from build/, installed with apt-get,
# the installed host registered and driven through a real Chromium by an unprivileged user; a
# new user who never ran Tarvel --install signs in Chromium and Firefox with profiles of their
# own through the package's system-wide registration, with the extension loaded, installed by
# the package's Chromium policy, and installed by the package alone in Firefox; then removed:
# afterwards nothing of the package is left but that user's own registration and state, and
# the removal names the policy an administrator copied.
#   tools/ci/package.sh        (after tools/test.sh; as root, or with sudo)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

echo "== package: building and checking the .deb"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kelvane_*.deb)
lintian --fail-on error,warning "$deb"
# Debian's hardening flags and manual pages: the informational and pedantic tags say when
# either is missing.
bad_tags=$(lintian -I --pedantic "$deb" | grep -E 'hardening-no-|no-manual-page|manpage' || true)
[ -z "$bad_tags" ] || { printf 'lintian: %s\n' "$bad_tags" >&2; exit 1; }
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' >"$build/package-files.txt"
# Only the deliverables, each of them (the module folder may sit under a multiarch folder).
expected='/etc/chromium/native-messaging-hosts/com.kelvane.tarvel.json
/usr/bin/Tarvel
/usr/bin/certstore
/usr/lib/kelvane/Dunvar.so
/usr/lib/kelvane/Mirelk.so
/usr/lib/kelvane/Tarvel
/usr/lib/kelvane/certstore
/usr/lib/kelvane/crypto.so
/usr/lib/kelvane/libkvplatform.so
/usr/lib/mozilla/native-messaging-hosts/com.kelvane.tarvel.json
/usr/share/doc/kelvane/README.md
/usr/share/doc/kelvane/changelog.gz
/usr/share/doc/kelvane/copyright
/usr/share/doc/kelvane/requests.md
/usr/share/man/man1/Tarvel.1.gz
/usr/share/man/man1/certstore.1.gz
/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/signing@kelvane.org.xpi'
all=$(sed 's|^/usr/lib/[^/]*-linux-gnu/kelvane/|/usr/lib/kelvane/|' "$build/package-files.txt" | LC_ALL=C sort)
# The shipped extension and page library are their source files as they are (and the Firefox
# add-on and the Chromium extension packed from them with their policies, and the manifest
# postinst links for Google Chrome); nothing else of the sources goes there.
while read -r f; do
  rel=${f#/usr/share/kelvane/}
  case $rel in
    extension/firefox/kelvane-signing.xpi | extension/firefox/policies.json) ;;
    extension/chromium/kelvane-signing.crx | extension/chromium/updates.xml | extension/chromium/policies.json) ;;
    native-messaging-hosts/com.kelvane.tarvel.json) ;;
    extension/* | page/*) [ -f "$rel" ] || { echo "the package ships $f, not a shipped source file" >&2; exit 1; } ;;
    *) echo "the package ships $f" >&2; exit 1 ;;
  esac
done < <(grep '^/usr/share/kelvane/' <<<"$all")
for f in extension/manifest.json extension/firefox/kelvane-signing.xpi extension/firefox/policies.json \
         extension/chromium/kelvane-signing.crx extension/chromium/updates.xml extension/chromium/policies.json \
         native-messaging-hosts/com.kelvane.tarvel.json page/kelvane.js; do
  grep -qx "/usr/share/kelvane/$f" <<<"$all" || { echo "the package lacks /usr/share/kelvane/$f" >&2; exit 1; }
done
shipped=$(grep -v '^/usr/share/kelvane/' <<<"$all")
if [ "$shipped" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
  diff <(printf '%s\n' "$expected" | LC_ALL=C sort) <(printf '%s\n' "$shipped") >&2 || true
  echo "the package does not ship exactly the deliverables (< expected, > shipped)" >&2
  exit 1
fi
description=$(dpkg-deb -f "$deb" Description)
for name in Tarvel certstore Mirelk.so Dunvar.so crypto.so; do
  grep -q "$name" <<<"$description" || { echo "the description does not name $name" >&2; exit 1; }
done

echo "== package: installing it and serving Chromium from it"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
  "$(realpath "$deb")" >/dev/null
newuser=kvpkg$$
made_etc_firefox=
cleanup() {
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 purge -y -qq kelvane >/dev/null 2>&1 || true
  "${sudo[@]}" userdel "$newuser" >/dev/null 2>&1 || true
  [ -z "$made_etc_firefox" ] || "${sudo[@]}" rmdir /etc/firefox 2>/dev/null || true
}
trap cleanup EXIT

# The user: nobody when this runs as root (browsers and registrations are a user's), else the
# caller. The test scripts are copied where that user can read them.
work=$(mktemp -d /tmp/kelvane-package.XXXXXX)
mkdir -p "$work/src/tools" "$work/src/host" "$work/tmp"
cp -r tools/pki "$work/src/tools/"
cp -r host/e2e "$work/src/host/"
mkdir -p "$work/etc-chromium/policies/managed" "$work/etc-firefox/policies"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  chown -R 65534:65534 "$work"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
"${as_user[@]}" env TMPDIR="$work/tmp" HOME="$work" \
  python3 "$work/src/host/e2e/host_e2e_test.py" /usr/bin chromium "$(command -v chromium)" --installed \
  | tee "$work/e2e.txt"
kept=$(sed -n 's/^kept: //p' "$work/e2e.txt")
[ -d "$kept" ] || { echo "the test's HOME and state root were not kept" >&2; exit 1; }
[ "$(readlink -f /usr/bin/Tarvel)" = "$(dpkg -L kelvane | grep '/kelvane/Tarvel$')" ]

echo "== package: the host registered for every user, the extension by the package and its policies"
host=$(dpkg -L kelvane | grep '/kelvane/Tarvel$')
# The manifests the browsers read for the whole system name the installed host and the shipped
# extension; Google Chrome's is postinst's link (a package may not ship into /etc/opt).
python3 - "$host" /etc/chromium/native-messaging-hosts/com.kelvane.tarvel.json \
  /etc/opt/chrome/native-messaging-hosts/com.kelvane.tarvel.json \
  /usr/lib/mozilla/native-messaging-hosts/com.kelvane.tarvel.json <<'PY'
import base64, hashlib, json, sys
host, manifests = sys.argv[1], sys.argv[2:]
with open("/usr/share/kelvane/extension/manifest.json", encoding="utf-8") as f:
    shipped = json.load(f)
ext = hashlib.sha256(base64.b64decode(shipped["key"])).hexdigest()[:32].translate(
    str.maketrans("0123456789abcdef", "abcdefghijklmnop"))
for path in manifests:
    with open(path, encoding="utf-8") as f:
        m = json.load(f)
    allowed = {"allowed_extensions": [shipped["browser_specific_settings"]["gecko"]["id"]]} if "mozilla" in path \
        else {"allowed_origins": ["chrome-extension://%s/" % ext]}
    want = dict({"name": "com.kelvane.tarvel", "path": host, "type": "stdio"}, **allowed)
    got = {k: m.get(k) for k in want}
    if got != want:
        sys.exit("%s: %r, not %r" % (path, got, want))
with open("/usr/share/kelvane/extension/chromium/policies.json", encoding="utf-8") as f:
    forced = json.load(f)["ExtensionInstallForcelist"]
if forced != ["%s;file:///usr/share/kelvane/extension/chromium/updates.xml" % ext]:
    sys.exit("the Chromium policy: %r" % forced)
PY
# A new user: no Tarvel --install, a browser with a profile folder of its own. The home's path
# is short: Chromium's socket under TMPDIR must stay within a socket address's 108 bytes.
"${sudo[@]}" useradd --create-home --home-dir "$work/u" --shell /usr/sbin/nologin "$newuser"
as_new=("${sudo[@]}" setpriv --reuid="$(id -u "$newuser")" --regid="$(id -g "$newuser")" --init-groups
        env HOME="$work/u" TMPDIR="$work/u")
system_test=("${as_new[@]}" python3 "$work/src/host/e2e/system_e2e_test.py" /usr/bin)
"${system_test[@]}" chromium "$(command -v chromium)"
"${system_test[@]}" firefox "$(command -v firefox-esr)"
# The policies as an administrator copies them, seen only by this test's browsers (a mount
# namespace of their own): other browsers on this machine go on without them.
cp -a /etc/chromium/. "$work/etc-chromium/"
cp /usr/share/kelvane/extension/chromium/policies.json "$work/etc-chromium/policies/managed/kelvane.json"
# The test drives the extension's worker over DevTools, which Chromium allows for an extension
# a policy installed only when a policy says so.
echo '{"DeveloperToolsAvailability": 1}' >"$work/etc-chromium/policies/managed/test-devtools.json"
"${sudo[@]}" unshare -m sh -c 'mount --bind "$1" /etc/chromium && shift && exec "$@"' sh \
  "$work/etc-chromium" "${system_test[@]}" chromium-policy "$(command -v chromium)"
if [ ! -e /etc/firefox ]; then
  "${sudo[@]}" mkdir /etc/firefox
  made_etc_firefox=1
fi
cp /usr/share/kelvane/extension/firefox/policies.json "$work/etc-firefox/policies/policies.json"
"${sudo[@]}" unshare -m sh -c 'mount --bind "$1" /etc/firefox && shift && exec "$@"' sh \
  "$work/etc-firefox" "${system_test[@]}" firefox-policy "$(command -v firefox-esr)"

echo "== package: the installed programs' command line, manual pages, --install and --uninstall"
for prog in Tarvel certstore; do
  "$prog" --help | grep -q "^usage: $prog" || { echo "$prog --help" >&2; exit 1; }
  "$prog" --version | grep -qx "$prog [0-9.]*" || { echo "$prog --version" >&2; exit 1; }
  page=$(dpkg -L kelvane | grep "/man1/$prog\.1\.gz$")
  zcat "$page" | grep -q '^\.TH' || { echo "no manual page for $prog" >&2; exit 1; }
done
# A second user registers and then removes the registration: nothing of it stays.
u2=$work/user2
# A user who has run Google Chrome: --install links only for the browsers that are there.
mkdir -p "$u2/.config/google-chrome"
[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$u2"
"${as_user[@]}" env HOME="$u2" KELVANE_HOME="$u2/state" /usr/bin/Tarvel --install \
  --chromeid=abcdefghijklmnopabcdefghijklmnop --firefoxid=tarvel-test@kelvane.invalid >"$work/install.txt"
registered=("$u2/state/NativeMessagingHosts/com.kelvane.tarvel.chrome.json"
            "$u2/state/NativeMessagingHosts/com.kelvane.tarvel.firefox.json"
            "$u2/.config/google-chrome/NativeMessagingHosts/com.kelvane.tarvel.json"
            "$u2/.config/chromium/NativeMessagingHosts/com.kelvane.tarvel.json"
            "$u2/.mozilla/native-messaging-hosts/com.kelvane.tarvel.json")
for f in "${registered[@]}"; do
  [ -e "$f" ] || { echo "--install did not make $f" >&2; exit 1; }
  grep -qF "$f" "$work/install.txt" || { echo "--install did not name $f" >&2; exit 1; }
done
"${as_user[@]}" env HOME="$u2" KELVANE_HOME="$u2/state" /usr/bin/Tarvel --uninstall >/dev/null
for f in "${registered[@]}"; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || { echo "--uninstall left $f" >&2; exit 1; }
done
if grep -q com.kelvane.tarvel "$u2/state/registry/registry.dat" 2>/dev/null; then
  echo "--uninstall left the registry keys" >&2
  exit 1
fi

echo "== package: purging it"
# With the Firefox policy an administrator copied still in place (in this namespace only).
"${sudo[@]}" unshare -m sh -c 'mount --bind "$1" /etc/firefox && shift && exec "$@"' sh "$work/etc-firefox" \
  apt-get -o DPkg::Lock::Timeout=900 purge -y -qq kelvane >"$work/purge.txt" 2>&1
"${sudo[@]}" userdel "$newuser" >/dev/null 2>&1
[ -z "$made_etc_firefox" ] || "${sudo[@]}" rmdir /etc/firefox
trap - EXIT
grep -q "Tarvel --uninstall" "$work/purge.txt" || {
  echo "purging does not tell the users to run Tarvel --uninstall:" >&2
  cat "$work/purge.txt" >&2
  exit 1
}
grep -q "/etc/firefox/policies/policies.json still installs the removed signing extension" "$work/purge.txt" || {
  echo "purging does not name the copied Firefox policy:" >&2
  cat "$work/purge.txt" >&2
  exit 1
}
left=()
while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done <"$build/package-files.txt"
for d in /usr/lib/kelvane /usr/lib/*/kelvane /usr/share/doc/kelvane /usr/share/kelvane \
         /etc/opt/chrome/native-messaging-hosts/com.kelvane.tarvel.json; do
  [ -e "$d" ] || [ -L "$d" ] && left+=("$d")
done
if dpkg-query -W kelvane >/dev/null 2>&1 && [ "$(dpkg-query -W -f='${db:Status-Abbrev}' kelvane)" != "un " ]; then
  left+=("dpkg status: $(dpkg-query -W -f='${db:Status-Abbrev}' kelvane)")
fi
if [ ${#left[@]} -ne 0 ]; then
  printf 'left after the removal: %s\n' "${left[@]}" >&2
  exit 1
fi
# The user's own registration stays: the manifests in the state root and the browser's link.
for f in "$kept/state/NativeMessagingHosts/com.kelvane.tarvel.chrome.json" \
         "$kept/home/.config/chromium/NativeMessagingHosts/com.kelvane.tarvel.json"; do
  [ -e "$f" ] || { echo "the user's registration is gone: $f" >&2; exit 1; }
done
echo "package: installed, registered, served Chromium from /usr/bin/Tarvel, removed without a trace"
rm -rf "$work"
