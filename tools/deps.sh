#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing when everything is already there. FUZZ=1 adds what
# fuzzing needs: atheris, and clang (for coverage of the native code) when Debian's packages offer it; DEMO=1
# adds matplotlib, which the back-test example draws its chart with.
#
# PY is the interpreter that builds and runs everything; pip installs into it. With VENV=<dir>, PY is the
# project's virtual environment in <dir>, made here from VENV_FROM (default python3) when it is missing: the
# distributions' own python3 takes no pip installs (externally managed), a virtual environment does. For the
# distribution's Python, apt-get brings its venv module and its headers (which CMake needs) when missing.
set -euo pipefail

PY=${PY:-python3}
VENV=${VENV:-}
VENV_FROM=${VENV_FROM:-python3}
FUZZ=${FUZZ:-0}
DEMO=${DEMO:-0}
LOG=build/deps.log
here=$(dirname "$0")

# The interpreter whose venv module and headers count: the one that makes the virtual environment while there
# is none, else PY (a virtual environment uses its base interpreter's).
venv_state=ready
probe=$PY
if [ -n "$VENV" ]; then
    if ! "$VENV/bin/python" -m pip --version >/dev/null 2>&1; then
        if "$VENV/bin/python" -c '' 2>/dev/null; then
            venv_state=no-pip  # made while ensurepip was missing: made again in place, which adds pip
            probe=$VENV/bin/python
        elif [ -e "$VENV/bin/python" ] || [ -L "$VENV/bin/python" ]; then
            echo "deps: $VENV is there but its python does not run (was its interpreter removed?):" \
                 "remove $VENV and run again" >&2
            exit 1
        else
            venv_state=missing
            probe=$VENV_FROM
        fi
    fi
fi
if ! "$probe" -c '' 2>/dev/null; then
    echo "deps: no Python interpreter '$probe': install python3, or name one with PY=/path/to/python" >&2
    exit 1
fi
read -r version base_prefix < <("$probe" -c 'import sys; print("%d.%d" % sys.version_info[:2], sys.base_prefix)')
# Debian's and Ubuntu's own Python lives in /usr and comes in packages named after its version.
distro=0
[ "$base_prefix" = /usr ] && command -v apt-get >/dev/null && distro=1

apt_needed=()
command -v g++ >/dev/null || apt_needed+=(g++)
[ -f /usr/include/xxhash.h ] || apt_needed+=(libxxhash-dev)
[ -d /usr/include/gtest ] || apt_needed+=(libgtest-dev)
# grep reads the whole answer: one that quit at the first match would end apt-cache with SIGPIPE, which pipefail
# takes for a failure, and clang would never be installed.
if [ "$FUZZ" = 1 ] && ! command -v clang++ >/dev/null && command -v apt-cache >/dev/null &&
    apt-cache policy clang 2>/dev/null | grep 'Candidate: [0-9]' >/dev/null; then
    apt_needed+=(clang)
fi
missing_python=() lacks=()
if [ "$venv_state" != ready ] && ! "$probe" -c 'import ensurepip, venv' 2>/dev/null; then
    missing_python+=("python$version-venv") lacks+=("the venv module (ensurepip)")
fi
if ! "$probe" -c 'import os, sysconfig; os.stat(os.path.join(sysconfig.get_path("include"), "Python.h"))' \
    2>/dev/null; then
    missing_python+=("python$version-dev") lacks+=("its headers (Python.h)")
fi
if [ ${#missing_python[@]} -gt 0 ]; then
    if [ "$distro" = 0 ]; then
        echo "deps: $probe (Python $version) lacks ${lacks[0]}${lacks[1]:+ and ${lacks[1]}}: use another interpreter" \
             "(PY=..., or VENV_FROM=... for $VENV)" >&2
        exit 1
    fi
    apt_needed+=("${missing_python[@]}")
fi
if [ ${#apt_needed[@]} -gt 0 ]; then
    echo "deps: apt-get install ${apt_needed[*]}"
    # apt-get needs root: anyone else goes through sudo.
    as_root=()
    if [ "$(id -u)" != 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "deps: that needs root: run 'apt-get install ${apt_needed[*]}' as root, then this again" >&2
            exit 1
        fi
        as_root=(sudo)
    fi
    "$here/apt_get.sh" "${as_root[@]}" update -qq
    "$here/apt_get.sh" "${as_root[@]}" install -y -qq "${apt_needed[@]}" >/dev/null
fi

mkdir -p "$(dirname "$LOG")"
if [ "$venv_state" != ready ]; then
    # Made from the base interpreter itself: not from a launcher that may pick another version later, nor
    # from the venv's own python when that is the probe.
    base=$("$probe" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')
    echo "deps: making the virtual environment ${VENV#"$PWD"/} from $base (Python $version)"
    if ! "$base" -m venv "$VENV" >"$LOG" 2>&1; then
        cat "$LOG" >&2
        echo "deps: could not make $VENV" >&2
        exit 1
    fi
fi

pip_needed=()
mods="cmake:cmake ninja:ninja scikit_build_core:scikit-build-core pytest:pytest numpy:numpy mypy:mypy"
[ "$FUZZ" = 1 ] && mods="$mods atheris:atheris"
[ "$DEMO" = 1 ] && mods="$mods matplotlib:matplotlib"
for mod in $mods; do
    "$PY" -c "import ${mod%%:*}" 2>/dev/null || pip_needed+=("${mod#*:}")
done
if [ ${#pip_needed[@]} -gt 0 ]; then
    prefix=$("$PY" -c 'import sys; print(sys.prefix)')
    echo "deps: pip install ${pip_needed[*]} (into ${prefix#"$PWD"/})"
    if ! "$PY" -m pip install -q "${pip_needed[@]}" >"$LOG" 2>&1; then
        tail -n 20 "$LOG" >&2
        if grep -q externally-managed-environment "$LOG"; then
            echo "deps: $PY is the system's own Python, which takes no pip installs: leave PY unset and the" \
                 "project's virtual environment .venv takes them" >&2
        fi
        echo "deps: pip install failed; its output: $LOG" >&2
        exit 1
    fi
fi
