#!/usr/bin/env bash
# Runs the C++ suites of a build folder with ctest, keeping their one line per test in <build dir>/ctest.log:
# a passing run prints ctest's summary only, a failing one the whole log (each failed test with its output).
#
#   JOBS=<n> tools/ctest.sh <build dir>
set -uo pipefail
dir=$1
log=$dir/ctest.log
ctest --test-dir "$dir" --output-on-failure -j "${JOBS:-$(nproc)}" >"$log" 2>&1
rc=$?
if [ $rc -ne 0 ]; then
    cat "$log"
    echo "ctest: failed in $dir; this output is also in $log"
    exit $rc
fi
echo "ctest: $dir: $(grep -E '^[0-9]+% tests passed' "$log")"
