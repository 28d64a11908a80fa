#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ built in BUILD_DIR (see the README's "Fuzzing").
#
#   fuzz/run.sh smoke BUILD_DIR                     every target for a fixed number of runs
#   fuzz/run.sh long BUILD_DIR [SECONDS] [TARGET..]  each target for SECONDS (default 3600), in
#                                                    parallel, growing a kept corpus
#
# Targets: open, read_cells, write_save. Any crash, sanitizer report, leak, timeout or
# oversized allocation stops the target and makes the script fail; the input that did it is
# kept in BUILD_DIR/fuzz-work/artifacts/. Every input is at most 64 KiB; an input that runs
# longer than 10 s or allocates more than 64 MiB at once counts as a finding.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
mode="${1:?usage: fuzz/run.sh smoke|long BUILD_DIR [SECONDS] [TARGET...]}"
build="$(cd "${2:?usage: fuzz/run.sh smoke|long BUILD_DIR [SECONDS] [TARGET...]}" && pwd)"
shift 2

# Runs per target of the smoke step: together about a minute on one core.
declare -A smoke_runs=([open]=120000 [read_cells]=24000 [write_save]=80000)

work="$build/fuzz-work"
seeds="$work/seeds"
mkdir -p "$work/artifacts"
rm -rf "$seeds"
"$build/fuzz/kalvex_fuzz_seeds" "$seeds" "$here/../tests/data"

options=(-dict="$here/xls.dict" -max_len=65536 -timeout=10 -malloc_limit_mb=64 -rss_limit_mb=2048
         -print_final_stats=1)

run_target() {  # target, log file, extra options...
    local target="$1" log="$2"
    shift 2
    # The targets keep their scratch files in their own folders; the save's template file
    # goes there too.
    (cd "$work" && "$build/fuzz/kalvex_fuzz_$target" "${options[@]}" \
        -artifact_prefix="$work/artifacts/$target-" "$@" >"$log" 2>&1)
}

runs_of() { grep -o 'stat::number_of_executed_units: *[0-9]*' "$1" | grep -o '[0-9]*$' || echo "?"; }

failed=0
case "$mode" in
smoke)
    for target in open read_cells write_save; do
        # A fresh corpus and a fixed seed: the same runs every time.
        corpus="$work/smoke-corpus-$target"
        rm -rf "$corpus" && mkdir -p "$corpus"
        log="$work/smoke-$target.log"
        start=$SECONDS
        if run_target "$target" "$log" -seed=1 -runs="${smoke_runs[$target]}" "$corpus" "$seeds"; then
            echo "fuzz $target: $(runs_of "$log") runs, $((SECONDS - start)) s, no finding"
        else
            echo "fuzz $target: FAILED after $((SECONDS - start)) s; the end of $log:"
            tail -n 40 "$log"
            failed=1
        fi
        rm -rf "$corpus"
    done
    ;;
long)
    seconds="${1:-3600}"
    shift || true
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || targets=(open read_cells write_save)
    pids=()
    for target in "${targets[@]}"; do
        mkdir -p "$work/corpus-$target"
        run_target "$target" "$work/long-$target.log" -max_total_time="$seconds" \
            "$work/corpus-$target" "$seeds" &
        pids+=($!)
    done
    for i in "${!targets[@]}"; do
        target="${targets[$i]}"
        if wait "${pids[$i]}"; then
            echo "fuzz $target: $(runs_of "$work/long-$target.log") runs in $seconds s, no finding"
        else
            echo "fuzz $target: FAILED; see $work/long-$target.log and $work/artifacts/"
            failed=1
        fi
    done
    ;;
*)
    echo "unknown mode $mode (smoke or long)" >&2
    exit 2
    ;;
esac
exit "$failed"
