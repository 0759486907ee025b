#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing when everything is already there. FUZZ=1 adds what
# fuzzing needs: atheris, and clang (for coverage of the native code) when Debian's packages offer it; DEMO=1
# adds matplotlib, which the back-test example draws its chart with.
#
# PY is the interpreter that builds and runs everything; pip installs into it. With VENV=<dir>, PY is the
# project's virtual environment in <dir>, made here from VENV_FROM when it is missing: the distributions' own
# python3 takes no pip installs (externally managed), a virtual environment does. For the distribution's
# Python, apt-get brings its venv module and its headers (which CMake needs) when missing. With VENV_FROM unset
# it is python3, or where that is older than 3.11 a python3.12 or python3.11 that runs, else one that apt-get
# installs. One that is named (PY, VENV_FROM), or that an existing <dir> was made from, is refused when older.
set -euo pipefail

PY=${PY:-python3}
VENV=${VENV:-}
VENV_FROM=${VENV_FROM:-}
FUZZ=${FUZZ:-0}
DEMO=${DEMO:-0}
LOG=build/deps.log
here=$(dirname "$0")

# The probe's version and base prefix; written so that a Python 2 answers too, and is refused for its version.
read_version() {
    if ! "$probe" -c '' 2>/dev/null; then
        echo "deps: no Python interpreter '$probe': install python3, or name one with PY=/path/to/python" >&2
        exit 1
    fi
    read -r version base_prefix < <("$probe" -c \
        'import sys; print("%d.%d %s" % (sys.version_info[:2] + (getattr(sys, "base_prefix", sys.prefix),)))')
}

# apt-get needs root: anyone else goes through sudo. Sets as_root; false when neither can be had.
root_for_apt() {
    as_root=()
    [ "$(id -u)" = 0 ] && return 0
    command -v sudo >/dev/null || return 1
    as_root=(sudo)
}

apt_install() {
    echo "deps: apt-get install $*"
    if ! root_for_apt; then
        echo "deps: that needs root: run 'apt-get install $*' as root, then this again" >&2
        exit 1
    fi
    "$here/apt_get.sh" "${as_root[@]}" update -qq
    "$here/apt_get.sh" "${as_root[@]}" install -y -qq "$@" >/dev/null
}

# CMake takes no Python older than 3.11: said at once, not after making the environment and the pip installs.
refuse_old() {
    echo "deps: $1; the modules build with CPython 3.11 or 3.12: ${*:2}" >&2
    exit 1
}

# Sets probe to a Python the modules build with, for the virtual environment when nobody named one: a pyenv
# shim is on PATH even when its version is not selected, so running it is the test; else one that the
# distribution's packages offer, installed with its venv module and headers. Refuses when there is none.
# Called as a plain command, not as a condition, so that set -e still holds inside it.
pick_python() {
    local v too_old="deps: $probe is Python $version, older than the modules build with"
    for v in 3.12 3.11; do
        if "python$v" -c '' 2>/dev/null; then
            echo "$too_old: taking python$v"
            probe=python$v
            return 0
        fi
    done
    if command -v apt-get >/dev/null && command -v apt-cache >/dev/null; then
        local refreshed=0
        while :; do
            for v in 3.12 3.11; do
                # grep reads the whole answer (see the clang check below).
                if apt-cache policy "python$v" 2>/dev/null | grep 'Candidate: [0-9]' >/dev/null; then
                    echo "$too_old: taking python$v, which apt-get installs"
                    apt_install "python$v" "python$v-venv" "python$v-dev"
                    # Installed in /usr/bin, which a pyenv shim that does not run may shadow on PATH.
                    probe=python$v
                    "$probe" -c '' 2>/dev/null || probe=/usr/bin/python$v
                    return 0
                fi
            done
            # A machine whose package lists were never fetched (a new container) offers nothing until they are.
            [ "$refreshed" = 0 ] && root_for_apt || break
            refreshed=1
            "$here/apt_get.sh" "${as_root[@]}" update -qq || break
        done
    fi
    refuse_old "$probe is Python $version, and no python3.12 or python3.11 runs here or comes with apt-get" \
               "install one and name it with VENV_FROM=/path/to/python3.12"
}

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
            probe=${VENV_FROM:-python3}
        fi
    fi
fi
read_version
if [ "${version%%.*}" -lt 3 ] || { [ "${version%%.*}" = 3 ] && [ "${version#*.}" -lt 11 ]; }; then
    if [ "$venv_state" = missing ] && [ -z "$VENV_FROM" ]; then
        pick_python
        read_version
    elif [ "$venv_state" = missing ]; then
        refuse_old "$probe is Python $version" "name another with VENV_FROM=python3.12"
    elif [ -n "$VENV" ]; then
        # Nothing builds with it, and what it holds is the user's: left for them to remove.
        refuse_old "${probe#"$PWD"/} is Python $version" "remove ${VENV#"$PWD"/} and run again to make it" \
                   "anew, or name another with PY=/path/to/python3.12"
    else
        refuse_old "$PY is Python $version" "name another with PY=/path/to/python3.12"
    fi
fi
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
    apt_install "${apt_needed[@]}"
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
