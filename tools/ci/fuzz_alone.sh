#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Each fuzz target that loads crypto.so must bring the library along when it is built alone:
# crypto.so is removed before each target's build, so that one target's build cannot stand in
# for another's, and the target must then run. The sanitizer build's folder serves (only
# crypto.so is linked again); give another folder to check a fresh tree.
#   tools/ci/fuzz_alone.sh [build folder]     (default build-asan)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-$PWD/build-asan}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  . tools/ci/ccache.sh
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON -DKV_FUZZ=ON -DKV_BUILD_TESTS=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=$launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher >/dev/null
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for src in $(grep -l 'crypto\.so' fuzz/*_fuzz.cpp); do
  name=$(basename "$src" .cpp)
  rm -f "$build/bin/crypto.so"
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target "$name" >"$build/$name.build.log" 2>&1 ||
    { tail -40 "$build/$name.build.log"; exit 1; }
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("$PWD/fuzz/seeds/$name")
  echo "== $name built alone"
  "$build/bin/$name" -runs=1 "${seeds[@]}" >"$build/$name.log" 2>&1 || { tail -20 "$build/$name.log"; exit 1; }
done
# The library is back for whatever runs next.
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target cryptolib >/dev/null
