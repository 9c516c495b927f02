#!/usr/bin/env bash
# Runs every test: installs what is missing, configures, builds and runs CTest.
#   tools/test.sh            normal build in build/
#   BUILD_DIR=... CMAKE_ARGS="..." tools/test.sh   another build (the sanitizer run uses this)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
