#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The tests that run openssl, under an OPENSSL_CONF as GOST users commonly set it (it loads
# the engine and holds nothing else): each test must bring a configuration of its own.
#   tools/ci/openssl_conf.sh    (after tools/test.sh: the build in build/ is reused)
set -euo pipefail
cd "$(dirname "$0")/../.."
conf=$(mktemp /tmp/kelvane-gost-only.XXXXXX.cnf)
trap 'rm -f "$conf"' EXIT
cat >"$conf" <<'CNF'
openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/gost.so
default_algorithms = ALL
CNF
OPENSSL_CONF=$conf CTEST_ARGS="-R ^(platform_tests|certstore_tests|host_tests|host_pipe|host_install)$" tools/test.sh
