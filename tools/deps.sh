#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing when everything is already there. FUZZ=1 adds what
# fuzzing needs: atheris, and clang (for coverage of the native code) when Debian's packages offer it; DEMO=1
# adds matplotlib, which the back-test example draws its chart with.
set -euo pipefail

PY=${PY:-python3}
FUZZ=${FUZZ:-0}
DEMO=${DEMO:-0}
apt_needed=()
command -v g++ >/dev/null || apt_needed+=(g++)
[ -f /usr/include/xxhash.h ] || apt_needed+=(libxxhash-dev)
[ -d /usr/include/gtest ] || apt_needed+=(libgtest-dev)
if [ "$FUZZ" = 1 ] && ! command -v clang++ >/dev/null && command -v apt-cache >/dev/null &&
    apt-cache policy clang 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    apt_needed+=(clang)
fi
if [ ${#apt_needed[@]} -gt 0 ]; then
    echo "deps: apt-get install ${apt_needed[*]}"
    apt-get update -qq
    apt-get install -y -qq "${apt_needed[@]}" >/dev/null
fi

pip_needed=()
mods="cmake:cmake ninja:ninja scikit_build_core:scikit-build-core pytest:pytest numpy:numpy mypy:mypy"
[ "$FUZZ" = 1 ] && mods="$mods atheris:atheris"
[ "$DEMO" = 1 ] && mods="$mods matplotlib:matplotlib"
for mod in $mods; do
    "$PY" -c "import ${mod%%:*}" 2>/dev/null || pip_needed+=("${mod#*:}")
done
if [ ${#pip_needed[@]} -gt 0 ]; then
    echo "deps: pip install ${pip_needed[*]}"
    "$PY" -m pip install -q "${pip_needed[@]}"
fi
