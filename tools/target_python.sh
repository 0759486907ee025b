#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter, the version the modules are made for: a working
# python3.12 on PATH, else the newest 3.12 under pyenv. Prints nothing and exits 1 when there is none.
set -uo pipefail

is_312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; }

candidates=()
# A pyenv shim is on PATH even when no 3.12 is selected; running it is the test.
on_path=$(command -v python3.12) && candidates+=("$on_path")
root=$(pyenv root 2>/dev/null) || root=${PYENV_ROOT:-$HOME/.pyenv}
while IFS= read -r found; do
    candidates+=("$found")
done < <(ls -d "$root"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r)

for python in "${candidates[@]}"; do
    if is_312 "$python"; then
        # The interpreter itself, not a shim, so later calls do not depend on which version pyenv selects.
        "$python" -c 'import sys; print(sys.executable)'
        exit 0
    fi
done
exit 1
