#!/usr/bin/env bash
# Proves in a few seconds that the benchmark works: builds it, makes a 40-row workbook with
# the input generator and runs every case once on it. Prints the table; fails when the program
# fails or a case is missing from the table. Timings of one run on a tiny file mean nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KALVEX_BENCH_BUILD:-build/bench-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_BENCH=ON -DKALVEX_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target kalvex-bench kalvex-cli freexl-csv >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 bench/make_inputs.py "$scratch/tiny.xls" 40 20
"$build/bench/kalvex-bench" --iterations 1 --scratch "$scratch/run" "$scratch/tiny.xls" | tee "$scratch/table.txt"
for case in 1 2 3 3s 3t 4 4b 4g 4r 5 6 7; do
    if ! grep -q "^$case .* tiny " "$scratch/table.txt"; then
        echo "bench smoke: case $case missing from the table" >&2
        exit 1
    fi
done
if ! grep -q "^8 .* numbers " "$scratch/table.txt"; then
    echo "bench smoke: case 8 missing from the table" >&2
    exit 1
fi
echo "bench smoke: ok"
