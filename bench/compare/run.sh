#!/usr/bin/env bash
# bench/compare: builds zvcompare, counts the single-thread cases' instructions
# under callgrind, then times every comparison and prints the table.
#
#   bench/compare/run.sh [--only rules|streams|logging|cloud|engine|memory] [--rounds N] [--no-counts]
#
# The build goes to $ZV_COMPARE_BUILD (default <repo>/build-compare), the
# callgrind dumps to <build>/compare-counts. Needs scripts/deps.sh's packages
# (libyara-dev, valgrind).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${ZV_COMPARE_BUILD:-$repo/build-compare}"
only=()
rounds=7
counts=1
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=(--only "$2"); shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --no-counts) counts=0; shift ;;
    *) echo "usage: $0 [--only NAME] [--rounds N] [--no-counts]" >&2; exit 2 ;;
  esac
done

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BENCH=ON -DZV_COMPARE=ON >/dev/null
ninja -C "$build" -j"${ZV_JOBS:-8}" zvcompare zvsdk
exe="$build/bench/compare/zvcompare"

echo "machine: nproc $(nproc), $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
countArgs=()
if [ "$counts" = 1 ]; then
  if command -v valgrind >/dev/null; then
    dumps="$build/compare-counts"
    rm -rf "$dumps" && mkdir -p "$dumps"
    echo "counting instructions under callgrind (single-thread cases, scaled down)..."
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$dumps/callgrind.out.%p" \
      "$exe" --callgrind "${only[@]}" 2> "$dumps/valgrind.log" || {
        echo "callgrind run failed, see $dumps/valgrind.log" >&2; exit 1; }
    countArgs=(--counts "$dumps")
  else
    echo "valgrind not found: no instruction counts (scripts/deps.sh installs it)" >&2
  fi
fi
echo "timing ($rounds rounds of A and B per pair)..."
"$exe" --rounds "$rounds" "${only[@]}" "${countArgs[@]}"
