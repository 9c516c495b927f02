#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The whole test suite built with clang, AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The same build holds the fuzz targets (tools/ci/fuzz.sh).
CC=clang CXX=clang++ BUILD_DIR=build-asan CMAKE_ARGS="-DKV_SANITIZE=ON -DKV_FUZZ=ON" tools/test.sh
