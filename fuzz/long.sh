#!/usr/bin/env bash
# The long local fuzz run: every target of fuzz/ (as fuzz/run.sh builds them)
# for a number of executions or a time, whichever comes first, several at
# once, one process each; then a summary per target.
# Usage: fuzz/long.sh [runs] [seconds] [parallel]   (default 10000000 1800 6)
# Work folders, logs and any crash-* artifacts: build-fuzz/long/<target>/
# (ZV_FUZZ_LONG names another folder). ZV_FUZZ_TARGETS="a_fuzz b_fuzz" runs only
# the targets it names.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10000000}
seconds=${2:-1800}
parallel=${3:-6}
build=build-fuzz
long=${ZV_FUZZ_LONG:-$build/long}
targets=()
if [ -n "${ZV_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$ZV_FUZZ_TARGETS"
else
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_FUZZ=ON -DZV_SANITIZE=ON -DZV_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" zvsdk -- -j"${ZV_JOBS:-8}"

export ZOR_SDKROOTPATH="$PWD/$build/sdk"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
one() {
  local target=$1 work="$long/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  if [ -d fuzz/corpus/"$target" ]; then cp fuzz/corpus/"$target"/* "$work/corpus"/; fi
  local dict=()
  if [ -f fuzz/"$target".dict ]; then dict=(-dict=fuzz/"$target".dict); fi
  "$build/fuzz/$target" -runs="$runs" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
    -max_len=4096 -timeout=10 "${dict[@]}" "$work/corpus" >"$work/log" 2>&1 || true
}
export -f one
export build long runs seconds
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'one {}'

status=0
printf '%-24s %12s %8s %6s %8s %s\n' target executions exec/s cov corpus findings
for target in "${targets[@]}"; do
  work="$long/$target"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$work/corpus" -type f | wc -l)
  findings=$(find "$work" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' \
    -o -maxdepth 1 -name 'oom-*' | wc -l)
  [ "$findings" -eq 0 ] || status=1
  printf '%-24s %12s %8s %6s %8s %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corpus" "$findings"
done
exit $status
