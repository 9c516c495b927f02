#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The main job, end to end: a test PKI in a fresh state root, Tarvel registered for the browser
# with --install, a page served on 127.0.0.1 that signs through the shipped extension and the
# page library in a real headless Chromium, and the signature checked by openssl cms -verify.
#   tools/demo/run.sh <bin dir>
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <bin dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/demo.py" "$(cd "$1" && pwd)"
