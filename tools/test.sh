#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs every test: installs what is missing, configures, builds and runs CTest.
#   tools/test.sh [-j N]     normal build in build/, N parallel jobs (or JOBS=N; default: all cores)
#   BUILD_DIR=... CMAKE_ARGS="..." tools/test.sh   another build (the sanitizer run uses this)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-}
while [ $# -gt 0 ]; do
  case $1 in
    -j) [ $# -ge 2 ] || { echo "tools/test.sh: -j needs a number" >&2; exit 2; }; jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -h|--help) sed -n '2,4s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "usage: tools/test.sh [-j N]" >&2; exit 2 ;;
  esac
done
jobs=${jobs:-$(nproc)}
case $jobs in
  ''|*[!0-9]*|0) echo "tools/test.sh: the job count must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-build}
. tools/ci/stages.sh

stage "checking the Debian packages the build and the tests need" tools/install-deps.sh tests

. tools/ci/ccache.sh

stage_begin "configuring $build (${BUILD_TYPE:-RelWithDebInfo}${launcher:+, with $launcher})"
mkdir -p "$build"
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    -DCMAKE_C_COMPILER_LAUNCHER=$launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher -DKV_BUILD_TESTS=ON ${CMAKE_ARGS:-} \
    >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 1
fi
# What the configuration left out (a tool not found) is worth a line; the rest is in the log.
grep -E 'not found|^CMake Warning' "$build/configure.log" || true
stage_end
[ -z "$launcher" ] || ccache --zero-stats >/dev/null
stage "building $build with $jobs jobs" cmake --build "$build" -j"$jobs"
[ -z "$launcher" ] || ccache --show-stats | grep -E '^ *(Hits|Misses):' || true
# The tests never look at the machine's own token modules (see docs/tokens.md).
export KELVANE_PKCS11_CONFIG_DIRS=
stage "running the tests of $build with $jobs jobs" \
  ctest --test-dir "$build" --output-on-failure -j"$jobs" ${CTEST_ARGS:-}
echo "== all tests passed"
