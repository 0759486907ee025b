#!/usr/bin/env bash
# Checks the type stubs of a build's package tree against its modules with mypy's stubtest: every extension
# module needs a stub, and every name, signature and property a stub declares must be there at run time.
# Usage: tools/stubtest.sh <python> <package tree>
set -euo pipefail
PY=$1
PKG=$(cd "$2" && pwd)
cd "$(dirname "$0")/.."
# stubtest walks each package and reports a module without a stub; its cache stays inside the build.
MYPY_CACHE_DIR="$PKG/../mypy-cache" PYTHONPATH="$PKG" "$PY" -m mypy.stubtest \
    --allowlist tools/stubtest-allowlist.txt tramsel kelmor msgbus
