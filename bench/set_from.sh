#!/usr/bin/env bash
# Times `kalvex set FILE -o OUT --from PATH` with one assignment for every row of the first
# sheet's fourth column against `set` with a single assignment, whole processes, and prints
# the means and their ratio (target: at most 5).
#   bench/set_from.sh [WORKBOOK] [RUNS]   (default: the benchmark's large.xls, 10 runs each)
# Run bench/run.sh once first: it builds kalvex in build/bench-release and makes the inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KALVEX_BENCH_BUILD:-build/bench-release}
inputs=build/bench-inputs/$(sha1sum bench/make_inputs.py | cut -c1-12)
book=${1:-$inputs/large.xls}
runs=${2:-10}
tool=$build/kalvex
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rows=$("$tool" info "$book" | sed -n '1s/^1\t[^\t]*\t[A-Z]*[0-9]*:[A-Z]*\([0-9]*\).*/\1/p')
if [ -z "$rows" ]; then rows=60000; fi
/usr/bin/python3 - "$rows" >"$scratch/assignments" <<'PY'
import sys
rows = int(sys.argv[1])
for row in range(1, rows + 1):
    print("D%d\t%s" % (row, "fourteen chars" if row % 2 else "five."))
PY
mean() {  # command...: mean wall time of $runs runs, in ms
    local total=0 start end
    for _ in $(seq "$runs"); do
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        total=$((total + end - start))
    done
    echo $((total / runs / 1000))
}
many=$(mean "$tool" set "$book" -o "$scratch/many.xls" --from "$scratch/assignments")
one=$(mean "$tool" set "$book" -o "$scratch/one.xls" D2="five.")
lines=$(wc -l <"$scratch/assignments")
awk -v many="$many" -v one="$one" -v lines="$lines" 'BEGIN {
    printf "set --from, %d assignments: %.1f ms; set, one assignment: %.1f ms; ratio %.2f (target <= 5)\n",
           lines, many / 1000, one / 1000, many / one }'
