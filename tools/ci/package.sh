#!/usr/bin/env bash
# The Debian package as a user gets it: built with cpack from build/, installed with apt-get,
# the installed host registered and driven through a real Chromium by an unprivileged user,
# then removed; afterwards nothing of the package is left but that user's own registration
# and state.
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
expected='/usr/bin/Tarvel
/usr/bin/certstore
/usr/lib/kelvane/Dunvar.so
/usr/lib/kelvane/Mirelk.so
/usr/lib/kelvane/Tarvel
/usr/lib/kelvane/certstore
/usr/lib/kelvane/crypto.so
/usr/lib/kelvane/libkvplatform.so
/usr/share/doc/kelvane/README.md
/usr/share/doc/kelvane/changelog.gz
/usr/share/doc/kelvane/copyright
/usr/share/doc/kelvane/requests.md
/usr/share/lintian/overrides/kelvane
/usr/share/man/man1/Tarvel.1.gz
/usr/share/man/man1/certstore.1.gz'
all=$(sed 's|^/usr/lib/[^/]*-linux-gnu/kelvane/|/usr/lib/kelvane/|' "$build/package-files.txt" | LC_ALL=C sort)
# The shipped extension and page library are their source files as they are (and the Firefox
# add-on packed from them with its policy); nothing else of the sources goes there.
while read -r f; do
  rel=${f#/usr/share/kelvane/}
  case $rel in
    extension/firefox/kelvane-signing.xpi | extension/firefox/policies.json) ;;
    extension/* | page/*) [ -f "$rel" ] || { echo "the package ships $f, not a shipped source file" >&2; exit 1; } ;;
    *) echo "the package ships $f" >&2; exit 1 ;;
  esac
done < <(grep '^/usr/share/kelvane/' <<<"$all")
for f in extension/manifest.json extension/firefox/kelvane-signing.xpi page/kelvane.js; do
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
trap '"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 purge -y -qq kelvane >/dev/null 2>&1 || true' EXIT

# The user: nobody when this runs as root (browsers and registrations are a user's), else the
# caller. The test scripts are copied where that user can read them.
work=$(mktemp -d /tmp/kelvane-package.XXXXXX)
mkdir -p "$work/src/tools" "$work/src/host" "$work/tmp"
cp -r tools/pki "$work/src/tools/"
cp -r host/e2e "$work/src/host/"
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

echo "== package: the installed programs' command line, manual pages, --install and --uninstall"
for prog in Tarvel certstore; do
  "$prog" --help | grep -q "^usage: $prog" || { echo "$prog --help" >&2; exit 1; }
  "$prog" --version | grep -qx "$prog [0-9.]*" || { echo "$prog --version" >&2; exit 1; }
  page=$(dpkg -L kelvane | grep "/man1/$prog\.1\.gz$")
  zcat "$page" | grep -q '^\.TH' || { echo "no manual page for $prog" >&2; exit 1; }
done
# A second user registers and then removes the registration: nothing of it stays.
u2=$work/user2
mkdir -p "$u2"
[ "$(id -u)" -ne 0 ] || chown 65534:65534 "$u2"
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
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 purge -y -qq kelvane >"$work/purge.txt" 2>&1
trap - EXIT
grep -q "Tarvel --uninstall" "$work/purge.txt" || {
  echo "purging does not tell the users to run Tarvel --uninstall:" >&2
  cat "$work/purge.txt" >&2
  exit 1
}
left=()
while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done <"$build/package-files.txt"
for d in /usr/lib/kelvane /usr/lib/*/kelvane /usr/share/doc/kelvane; do
  [ -e "$d" ] && left+=("$d")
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
