#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 under ASan+UBSan in build-fuzz and
# runs each for a fixed number of executions over a copy of its seed corpus.
# Usage: fuzz/run.sh [runs per target]   (default 50000)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50000}
build=build-fuzz
# Every fuzz/<name>_fuzz.cpp is a target named <name>_fuzz.
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_FUZZ=ON -DZV_SANITIZE=ON -DZV_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" zvsdk -- -j"${ZV_JOBS:-8}"

export ZOR_SDKROOTPATH="$PWD/$build/sdk"
# intercept_tls_get_addr=0: see .ci/run (a sanitizer-runtime fault with dynamic TLS).
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  # libFuzzer adds what it finds to its first corpus folder: work on a copy.
  work="$build/fuzz/work/$target"
  rm -rf "$work"
  mkdir -p "$work"
  if [ -d fuzz/corpus/"$target" ]; then cp fuzz/corpus/"$target"/* "$work"/; fi
  dict=()
  if [ -f fuzz/"$target".dict ]; then dict=(-dict=fuzz/"$target".dict); fi
  echo "== $target: $runs runs"
  "$build/fuzz/$target" -runs="$runs" -artifact_prefix="$build/fuzz/$target-" -max_len=4096 -timeout=10 "${dict[@]}" "$work"
done
echo "== fuzz runs passed"
