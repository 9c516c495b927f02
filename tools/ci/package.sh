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

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kelvane_*.deb)
lintian --fail-on error,warning "$deb"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' >"$build/package-files.txt"

"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
  "$(realpath "$deb")" >/dev/null
trap '"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 purge -y -qq kelvane >/dev/null 2>&1 || true' EXIT

# The user: nobody when this runs as root (browsers and registrations are a user's), else the
# caller. The test scripts are copied where that user can read them.
work=$(mktemp -d /tmp/kelvane-package.XXXXXX)
mkdir -p "$work/src/tools" "$work/tmp"
cp -r tools/e2e tools/pki "$work/src/tools/"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  chown -R 65534:65534 "$work"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
"${as_user[@]}" env TMPDIR="$work/tmp" HOME="$work" \
  python3 "$work/src/tools/e2e/host_e2e_test.py" /usr/bin chromium "$(command -v chromium)" --installed \
  | tee "$work/e2e.txt"
kept=$(sed -n 's/^kept: //p' "$work/e2e.txt")
[ -d "$kept" ] || { echo "the test's HOME and state root were not kept" >&2; exit 1; }
[ "$(readlink -f /usr/bin/Tarvel)" = "$(dpkg -L kelvane | grep '/kelvane/Tarvel$')" ]

"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 purge -y -qq kelvane >/dev/null
trap - EXIT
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
