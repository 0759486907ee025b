#!/usr/bin/env bash
# Runs every fuzz target in tests/fuzz for SECONDS each against the modules of a sanitizer build, each from
# its corpus (seeded from valid records when empty). A finding (a crash, a sanitizer report, an escaped
# exception) saves its input under <out>/findings and makes the run fail.
#
#   tools/fuzz.sh <build dir> <seconds> <out dir> [native]
#
# "native": the build was made by clang with libFuzzer's coverage, so the engine sees the modules' branches;
# its sanitizer runtime comes with the Python fuzzer. Otherwise the build is the gcc sanitizer build and the
# engine sees the targets' Python code only.
set -uo pipefail
build=$1 seconds=$2 out=$3 mode=${4:-}
PY=${PY:-python3}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out/findings"
if [ "$mode" = native ]; then
    runtime="$("$PY" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
else
    runtime=$(g++ -print-file-name=libasan.so)
fi
# The C++ runtime is loaded up front so that the sanitizer's exception interceptor finds it.
preload="$runtime $(g++ -print-file-name=libstdc++.so)"
failed=0
for target in "$root"/tests/fuzz/fuzz_*.py; do
    name=$(basename "$target" .py)
    log="$out/$name.log"
    LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:handle_abort=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH="$build/pkg:$root/tests/fuzz" \
        "$PY" "$target" "$out/corpus/$name" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 \
        -artifact_prefix="$out/findings/$name-" -print_final_stats=1 >"$log" 2>&1
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$name: ${runs:-?} inputs in ${seconds}s, corpus $(ls "$out/corpus/$name" | wc -l)"
    if [ $rc -ne 0 ]; then
        failed=1
        echo "$name: FINDING (exit $rc), input saved:"
        sed -n 's/.*Test unit written to //p' "$log"
        grep -v -e 'INFO: Instrumenting' "$log" | grep -B2 -A20 -m1 -e 'ERROR' -e 'Uncaught Python exception' | head -40
    fi
done
exit $failed
