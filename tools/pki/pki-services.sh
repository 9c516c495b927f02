#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts or stops the time-stamp service and the OCSP responder of a test PKI made by
# make-pki.sh, on 127.0.0.1 at the port recorded in <dir>/port.
#
#   pki-services.sh start <dir>   returns once the service accepts requests (at once when it
#                                 already runs); prints nothing
#   pki-services.sh stop <dir>    stops it (no error when it is not running)
#
# Addresses: http://127.0.0.1:<port>/tsa (time stamps; /tsa-chain with the chain in the token), http://127.0.0.1:<port>/ocsp (OCSP).
# The process id is kept in <dir>/services.pid, its error output in <dir>/services.log.
# With KV_PKI_OWNER_PID set, the service also ends by itself once that process is gone.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
dir=$(cd "$2" && pwd)

# Whether services.pid names this PKI's service (its number in $pid): a number read back later
# may belong to any other process by then, as they are reused within minutes on a busy machine.
ours() {
    pid=$(cat "$dir/services.pid" 2>/dev/null) || return 1
    case $pid in '' | *[!0-9]*) return 1 ;; esac
    args=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
    printf '%s\n' "$args" | grep -q '/pki_server\.py$' && printf '%s\n' "$args" | grep -qxF "$dir"
}

case $1 in
start)
    # One service per PKI: a second start finds the first.
    if ours; then
        exit 0
    fi
    rm -f "$dir/services.ready"
    python3 "$here/pki_server.py" "$dir" 2>>"$dir/services.log" &
    pid=$!
    echo "$pid" > "$dir/services.pid"
    # Up to a minute: on a loaded machine the interpreter alone can take seconds to start.
    i=0
    while [ ! -f "$dir/services.ready" ]; do
        i=$((i + 1))
        if [ $i -gt 1200 ] || ! kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            rm -f "$dir/services.pid"
            echo "$0: the service did not start (see $dir/services.log)" >&2
            exit 1
        fi
        sleep 0.05
    done
    ;;
stop)
    if ours; then
        kill "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/services.pid" "$dir/services.ready"
    ;;
*)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
