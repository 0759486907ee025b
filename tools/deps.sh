#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing when everything is already there.
# `tools/deps.sh demo` adds what the back-test example draws its chart with.
set -euo pipefail

PY=${PY:-python3}
apt_needed=()
command -v g++ >/dev/null || apt_needed+=(g++)
[ -f /usr/include/xxhash.h ] || apt_needed+=(libxxhash-dev)
[ -d /usr/include/gtest ] || apt_needed+=(libgtest-dev)
if [ ${#apt_needed[@]} -gt 0 ]; then
    echo "deps: apt-get install ${apt_needed[*]}"
    apt-get update -qq
    apt-get install -y -qq "${apt_needed[@]}" >/dev/null
fi

pip_needed=()
modules="cmake:cmake ninja:ninja scikit_build_core:scikit-build-core pytest:pytest numpy:numpy"
[ "${1:-}" = demo ] && modules="$modules matplotlib:matplotlib"
for mod in $modules; do
    "$PY" -c "import ${mod%%:*}" 2>/dev/null || pip_needed+=("${mod#*:}")
done
if [ ${#pip_needed[@]} -gt 0 ]; then
    echo "deps: pip install ${pip_needed[*]}"
    "$PY" -m pip install -q "${pip_needed[@]}"
fi
