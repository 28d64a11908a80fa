#!/usr/bin/env bash
# Switches off each damaged-layout guard of the cell writer in turn and runs the test program:
# every guard must make at least one test fail when it is off.
#   tests/tools/switch_off_guards.sh [BUILD_DIR]   (default build-guards)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-guards}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-DKALVEX_GUARD_SWITCHES >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target kalvex_tests >/dev/null
guards=(ValueOutsideMulRk ReplacedOffChain BlocksOverlap FieldOutsideRecord
        FieldOnRecordHeader BehindEarlierRow CellAreaOpen WrittenCellLost OtherRowMoved LaterRecordsLost
        LastSheetCutBySave)
status=0
for guard in "${guards[@]}"; do
    log=$(mktemp)
    code=0
    (cd "$build" && KALVEX_SWITCH_OFF_GUARD=$guard ./tests/kalvex_tests --gtest_brief=1 \
         --gtest_filter=-Robustness.OpenWhileTheFileChanges >"$log" 2>&1) || code=$?
    failed=$(sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p' "$log" | sort -u | tr '\n' ' ')
    # A test program that crashes with the guard off counts as failing too.
    if [ -z "$failed" ] && [ "$code" -ne 0 ]; then failed="(the test program ends with status $code)"; fi
    rm -f "$log"
    if [ -n "$failed" ]; then
        echo "$guard off: fails $failed"
    else
        echo "$guard off: NO TEST FAILS"
        status=1
    fi
done
exit $status
