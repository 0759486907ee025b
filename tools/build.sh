#!/usr/bin/env bash
# Configures and builds one build folder, printing a few lines of progress; everything CMake and the compiler
# say goes to <build dir>/build.log, whose last lines are shown when a step fails.
#
#   PY=<python> JOBS=<n> tools/build.sh <build dir> <target> [cmake options...]
#
# <target> is `all` (modules, C++ tests and benchmarks) or `modules` (what the package ships).
set -uo pipefail
dir=$1 target=$2
shift 2
PY=${PY:-python3}
JOBS=${JOBS:-$(nproc)}
log=$dir/build.log

# The interpreter's own path: a relative one or a launcher (a pyenv shim) could mean another later.
if ! python=$("$PY" -c 'import sys; print(sys.executable)'); then
    echo "build: no interpreter '$PY'" >&2
    exit 1
fi
mkdir -p "$dir"

fail() {
    echo "build: $1 failed; the end of $log:" >&2
    grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 40 | sed 's/^/  /' >&2
    echo "build: the whole output is in $log" >&2
    exit 1
}

# The generator is chosen when the folder is first configured; CMake refuses another one later.
gen=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    gen=(-G Ninja)
fi
if ! cmake -S . -B "$dir" "${gen[@]}" -DPython_EXECUTABLE="$python" "$@" >"$log" 2>&1; then
    fail "configuring $dir"
fi

what="the modules, C++ tests and benchmarks"
[ "$target" = modules ] && what="the modules"
started=$SECONDS
# Ninja numbers its steps ([3/72]), make counts percent ([ 45%]): either gives the progress lines, one per
# quarter of the work. Laying out the Python files runs every time, so only compiling or linking is work.
cmake --build "$dir" -j "$JOBS" --target "$target" 2>&1 | awk -v logfile="$log" -v dir="$dir" -v what="$what" \
    -v jobs="$JOBS" '
    { print >> logfile; fflush(logfile) }
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
        split(substr($0, 2, RLENGTH - 2), step, "/"); pct = int(100 * step[1] / step[2]); total = step[2]
    }
    match($0, /^\[ *[0-9]+%\]/) { pct = int(substr($0, 2, RLENGTH - 3)) }
    !working && /^\[[^]]*\] (Building|Linking) / {
        working = 1
        printf "build: %s: %s%s, %s jobs; the whole output goes to %s\n", dir, what,
               total ? " (" total " steps)" : "", jobs, logfile
        fflush()
    }
    working && pct < 100 && int(pct / 25) > shown {
        shown = int(pct / 25); printf "build: %d%%\n", 25 * shown; fflush()
    }
    END { exit !working }'
status=("${PIPESTATUS[@]}")
if [ "${status[0]}" != 0 ]; then
    fail "building $what in $dir"
fi
if [ "${status[1]}" != 0 ]; then
    echo "build: $dir: $what are up to date"
    exit 0
fi
warnings=$(grep -c 'warning:' "$log")
if [ "$warnings" != 0 ]; then
    echo "build: done in $((SECONDS - started)) s, with $warnings compiler warning(s): see $log"
else
    echo "build: done in $((SECONDS - started)) s"
fi
