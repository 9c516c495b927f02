#!/usr/bin/env bash
# The main job: a page's request goes through the host Tarvel, which signs a document with a
# test GOST certificate; an independent tool (openssl cms -verify) checks the signature.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ ! -x build/bin/Tarvel ]; then
  echo "build/bin/Tarvel is missing after the build: there is nothing to sign with." >&2
  exit 1
fi
exec tools/demo/run.sh build/bin
