#!/usr/bin/env bash
# apt-get with its arguments, waiting while another package manager run holds apt's or dpkg's lock (on a
# machine just booted, the unattended upgrades often do) instead of failing at once. Waits up to
# APT_LOCK_WAIT seconds (default 300), trying again every APT_LOCK_POLL seconds (default 5); any other
# failure ends it at once with apt-get's own messages. The caller puts sudo in front when it needs it:
# `tools/apt_get.sh [sudo] install -y ...`.
set -uo pipefail

wait_for=${APT_LOCK_WAIT:-300}
poll=${APT_LOCK_POLL:-5}
cmd=(apt-get "$@")
if [ "${1:-}" = sudo ]; then
    shift
    cmd=(sudo apt-get "$@")
fi
err=$(mktemp)
trap 'rm -f "$err"' EXIT
deadline=$((SECONDS + wait_for))
said=0
while :; do
    "${cmd[@]}" 2>"$err"
    rc=$?
    if [ $rc = 0 ] || ! grep -q 'Could not get lock' "$err"; then
        cat "$err" >&2
        exit $rc
    fi
    if [ $SECONDS -ge $deadline ]; then
        grep -m1 'Could not get lock' "$err" >&2
        echo "deps: another package manager run still holds apt's lock after ${wait_for} s (see the line above):" \
             "let it finish, or stop it, then run this again" >&2
        exit $rc
    fi
    if [ $said = 0 ]; then
        echo "deps: another package manager run holds apt's lock; waiting up to ${wait_for} s for it to finish" >&2
        said=1
    fi
    sleep "$poll"
done
