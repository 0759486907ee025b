#!/bin/sh
# Runs a test command with every shared-memory page name it makes (its subprocesses' too) tagged, then fails
# when any object with that tag is left in /dev/shm: the suite, including the tests that kill processes, must
# leave nothing behind.
set -u
tag="tramsel_suite_$$_$(date +%s%N)"
KELMOR_SHM_PREFIX="$tag" TRAMSEL_TEST_SHM_PREFIX="/$tag" "$@"
rc=$?
left=$(find /dev/shm -maxdepth 1 -name "*$tag*")
if [ -n "$left" ]; then
    echo "shared-memory objects left behind:"
    echo "$left"
    find /dev/shm -maxdepth 1 -name "*$tag*" -delete
    exit 1
fi
exit $rc
