#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  libssl-dev openssl libengine-gost-openssl
  libxml2-dev libxml2-utils zlib1g-dev libcurl4-openssl-dev
  qpdf poppler-utils mupdf-tools xmlsec1 xml-security-c-utils
  valgrind python3 chromium firefox-esr nodejs
  juce-modules-source-data libx11-dev libxext-dev libfreetype-dev libpng-dev libjpeg-dev xvfb
  lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
