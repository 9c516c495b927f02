#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The main job: a web page signs a document through the shipped browser extension and the page
# library, the host Tarvel signs it with a test GOST certificate, and an independent tool
# (openssl cms -verify) checks the signature. Builds only what the demo runs.
#   tools/demo.sh [-j N]        (or JOBS=N tools/demo.sh; default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=${2:?"-j needs a number"}; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [-j N]" >&2; exit 2 ;;
  esac
done
case "$jobs" in '' | *[!0-9]* | 0) echo "$0: the job count must be a positive number, not '$jobs'" >&2; exit 2 ;; esac
build=${BUILD_DIR:-build}

stage() { printf '\n==> %s\n' "$*"; }

stage "1/4 Debian packages (tools/install-deps.sh demo)"
tools/install-deps.sh demo
echo "all there"

stage "2/4 Configuring $build/ (cmake, RelWithDebInfo)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "configured"

stage "3/4 Building the host Tarvel, crypto.so and certstore with $jobs jobs"
cmake --build "$build" --target Tarvel -j"$jobs"
if [ ! -x "$build/bin/Tarvel" ]; then
  echo "$build/bin/Tarvel is missing after the build: there is nothing to sign with." >&2
  exit 1
fi

stage "4/4 A page in headless Chromium signs through the extension and Tarvel"
exec tools/demo/run.sh "$build/bin"
