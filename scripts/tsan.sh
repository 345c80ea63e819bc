#!/usr/bin/env bash
# ThreadSanitizer build (clang 14) in build-tsan and the concurrency tests
# listed in tests/tsan.tests under it. Any report fails the run.
# Usage: scripts/tsan.sh [--all]   (--all: every test, not only the listed ones)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
list=tests/tsan.tests

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_TSAN=ON -DZV_BENCH=OFF >/dev/null
cmake --build "$build" -- -j"${ZV_JOBS:-8}"

# halt_on_error: the first report ends the test program with exit code 66,
# which fails its test. Suppressions, each with its reason, would go in
# tests/tsan.supp; there are none.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
if [ -s tests/tsan.supp ] && grep -qv '^\s*\(#\|$\)' tests/tsan.supp; then
  TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/tests/tsan.supp"
fi

select=()
if [ "${1:-}" != "--all" ]; then
  regexes=()
  while IFS= read -r line; do
    line=${line%%#*}
    line=${line#"${line%%[![:space:]]*}"}
    line=${line%"${line##*[![:space:]]}"}
    [ -n "$line" ] || continue
    matches=$(ctest --test-dir "$build" -N -R "$line" | grep -c '^ *Test *#' || true)
    if [ "$matches" -eq 0 ]; then
      echo "tsan.sh: no test matches '$line' of $list" >&2
      exit 1
    fi
    regexes+=("$line")
  done < "$list"
  select=(-R "$(IFS='|'; echo "${regexes[*]}")")
fi
ctest --test-dir "$build" -j"${ZV_JOBS:-8}" --output-on-failure --timeout 600 --no-tests=error "${select[@]}"
echo "== TSan runs passed"
