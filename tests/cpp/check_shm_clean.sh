#!/bin/sh
# Runs the whole runtime suite, death-test children included, under a page-name prefix of its own and fails
# when any shared-memory object with that prefix is left in /dev/shm afterwards.
set -u
suite=$1
prefix="tramsel_leakcheck_$$_$(date +%s%N)"
log=$(TRAMSEL_TEST_SHM_PREFIX="/$prefix" "$suite" --gtest_brief=1 2>&1)
rc=$?
if [ "$rc" -ne 0 ]; then
    printf '%s\n' "$log"
    echo "the runtime suite failed (exit $rc) under prefix $prefix"
    exit 1
fi
left=$(find /dev/shm -maxdepth 1 -name "*$prefix*" | wc -l)
if [ "$left" -ne 0 ]; then
    echo "$left shared-memory object(s) left behind:"
    find /dev/shm -maxdepth 1 -name "*$prefix*"
    find /dev/shm -maxdepth 1 -name "*$prefix*" -delete
    exit 1
fi
echo "/dev/shm clean after the runtime suite (prefix $prefix)"
