#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds every libFuzzer target with ASan and UBSan and runs each for a bounded time: a
# campaign before a change to a parser lands, and (with a few seconds) CI's smoke run.
#   tools/ci/fuzz.sh [SECONDS [TARGET...]]    (or FUZZ_SECONDS=N; default 120 s per target)
#   tools/ci/fuzz.sh 600 pdf_reader_fuzz xml_c14n_fuzz
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-${FUZZ_SECONDS:-120}}
case $seconds in ''|*[!0-9]*|0) echo "tools/ci/fuzz.sh: the seconds per target must be a positive number" >&2; exit 2 ;; esac
[ $# -eq 0 ] || shift
tools/install-deps.sh tests
. tools/ci/ccache.sh
# Absolute paths: some targets change the working directory to a scratch folder.
build="$PWD/build-asan"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON -DKV_FUZZ=ON -DKV_BUILD_TESTS=ON \
  -DCMAKE_C_COMPILER_LAUNCHER=$launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher >/dev/null
cmake --build "$build" -j"$(nproc)"
tools/ci/fuzz_alone.sh "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
shopt -s nullglob
if [ $# -gt 0 ]; then
  targets=()
  for t in "$@"; do
    [ -x "$build/bin/$t" ] || { echo "tools/ci/fuzz.sh: no fuzz target $t in $build/bin" >&2; exit 2; }
    targets+=("$build/bin/$t")
  done
else
  targets=("$build"/bin/*_fuzz)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/bin: nothing was fuzzed" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("$PWD/fuzz/seeds/$name")
  echo "== $name (${seconds}s)"
  "$target" -artifact_prefix="$build/$name-" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    "$corpus" "${seeds[@]}" 2>"$build/$name.log" || { tail -60 "$build/$name.log"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$build/$name.log" || true
done
