#!/usr/bin/env bash
# Builds every libFuzzer target with ASan and UBSan and runs each for a bounded time.
#   FUZZ_SECONDS=30 tools/ci/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/install-deps.sh
tools/ci/fuzz_alone.sh
# Absolute paths: some targets change the working directory to a scratch folder.
build="$PWD/build-asan"
seconds=${FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON -DKV_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
shopt -s nullglob
targets=("$build"/bin/*_fuzz)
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
