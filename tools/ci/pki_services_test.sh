#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# tools/pki/pki-services.sh: a second start finds the service the first one started, and stop
# ends only this PKI's service: never a process that has since taken the number left in
# services.pid (numbers come round again within minutes on a busy machine), and a start that
# failed leaves neither a number nor a service behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
services=tools/pki/pki-services.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-pki-services.XXXXXX")
others=()
cleanup() {
  sh "$services" stop "$work/pki" 2>/dev/null || true
  for p in "${others[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "pki-services: $*" >&2; exit 1; }
# Waits (a minute at most: the machine may be busy) until process $1 has ended.
ended() {
  for _ in $(seq 1200); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}
mkdir "$work/pki"
python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' \
  >"$work/pki/port"

# The number in services.pid now belongs to some other process.
sleep 600 &
other=$!
others+=("$other")
echo "$other" >"$work/pki/services.pid"
sh "$services" stop "$work/pki"
kill -0 "$other" 2>/dev/null || fail "stop ended a process that is not the service"
[ ! -e "$work/pki/services.pid" ] || fail "stop left services.pid"

echo "$other" >"$work/pki/services.pid"
sh "$services" start "$work/pki" || fail "start after a stale number"
first=$(cat "$work/pki/services.pid")
[ "$first" != "$other" ] || fail "start took the stale number for the service"
sh "$services" start "$work/pki" || fail "a second start"
[ "$(cat "$work/pki/services.pid")" = "$first" ] || fail "a second start replaced the service"
kill -0 "$first" 2>/dev/null || fail "the service is gone after a second start"
sh "$services" stop "$work/pki"
ended "$first" || fail "stop left the service running"
kill -0 "$other" 2>/dev/null || fail "stop ended another process"

# Its port taken: the start fails and leaves nothing behind.
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
open(sys.argv[2], "w").close(); time.sleep(600)' "$(cat "$work/pki/port")" "$work/listening" &
others+=("$!")
for _ in $(seq 1200); do [ -e "$work/listening" ] && break; sleep 0.05; done
[ -e "$work/listening" ] || fail "the port could not be taken for the test"
! sh "$services" start "$work/pki" 2>/dev/null || fail "start succeeded on a taken port"
[ ! -e "$work/pki/services.pid" ] || fail "a failed start left services.pid"
echo "pki-services: stale numbers, second starts and failed starts are handled"
