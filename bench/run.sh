#!/usr/bin/env bash
# Builds the benchmark program, makes its input workbooks once (with gnumeric's ssconvert;
# cached under build/, keyed by the generator's contents) and prints the table of results.
#   bench/run.sh [kalvex-bench options, e.g. --min-time 1]
# Needs cmake, g++, FreeXL (libfreexl-dev) and gnumeric.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KALVEX_BENCH_BUILD:-build/bench-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_BENCH=ON -DKALVEX_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-8}" --target kalvex-bench kalvex-cli freexl-csv >/dev/null

inputs=build/bench-inputs/$(sha1sum bench/make_inputs.py | cut -c1-12)
mkdir -p "$inputs"
workbook() {  # name rows distinct-strings
    if [ ! -f "$inputs/$1.xls" ]; then
        echo "making $inputs/$1.xls: $2 rows x 12 columns, $3 distinct strings" >&2
        /usr/bin/python3 bench/make_inputs.py "$inputs/$1.xls" "$2" "$3"
    fi
}
workbook medium 4500 2000
workbook large 60000 3000
files=("$inputs/medium.xls" "$inputs/large.xls")
# The large workbook saved again by LibreOffice, which writes no INDEX or DBCELL records and
# fragments the stream's sector chain: when soffice is installed.
if command -v soffice >/dev/null; then
    if [ ! -f "$inputs/libreoffice/large.xls" ]; then
        echo "making $inputs/libreoffice/large.xls with soffice" >&2
        HOME=$(mktemp -d) soffice --headless --convert-to "xls:MS Excel 97" --outdir "$inputs/libreoffice" \
            "$inputs/large.xls" >/dev/null 2>&1
    fi
    files+=("$inputs/libreoffice/large.xls")
fi

exec "$build/bench/kalvex-bench" --scratch "$build/scratch" "$@" "${files[@]}"
