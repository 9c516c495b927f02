#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that are missing for what is asked:
#   tools/install-deps.sh          building (the programs, the plug-ins, the .deb)
#   tools/install-deps.sh demo     building and running tools/demo.sh
#   tools/install-deps.sh tests    building and every test (tools/test.sh and CI ask for this)
# KV_DEPS=tests (or demo) does the same as the argument; --print SET lists the packages only.
set -euo pipefail

print=false
if [ "${1:-}" = --print ]; then
  print=true
  shift
fi
want=${1:-${KV_DEPS:-build}}
# Building packs the browser extensions (Python, and openssl to sign the Chromium one); cpack
# needs file and dpkg-shlibdeps for the .deb. GoogleTest only where the tests are built.
build=(
  build-essential cmake pkg-config dpkg-dev file python3 openssl
  libssl-dev zlib1g-dev libcurl4-openssl-dev libxml2-dev libp11-kit-dev
  juce-modules-source-data libx11-dev libxext-dev libfreetype-dev libpng-dev libjpeg-dev
)
demo=(openssl libengine-gost-openssl python3 chromium)
tests=(
  "${demo[@]}" libgtest-dev libgmock-dev clang libclang-rt-14-dev libbenchmark-dev rapidjson-dev
  libxml2-utils qpdf poppler-utils mupdf-tools xmlsec1 xml-security-c-utils
  valgrind firefox-esr xvfb lintian nodejs npm node-typescript chromium-l10n ccache python3-lxml
  opensc softhsm2 python3-pykcs11
)
case $want in
  build) packages=("${build[@]}") ;;
  demo) packages=("${build[@]}" "${demo[@]}") ;;
  tests) packages=("${build[@]}" "${tests[@]}") ;;
  *) echo "usage: tools/install-deps.sh [build|demo|tests]" >&2; exit 2 ;;
esac

if $print; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# One query for all of them: a process per package costs seconds on a busy machine.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  # A Node.js from elsewhere brings its own npm (and conflicts with Debian's).
  if [ "$p" = npm ] && command -v npm >/dev/null; then
    continue
  fi
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
