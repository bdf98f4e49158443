#!/bin/sh
# `netns-pair run` ends what it started: COMMAND-A, a child of it that goes
# on in the background, and a child that ignores TERM (KILL after 5 s). Its
# output is read through a pipe, which must close once the pair is down; the
# exit status is COMMAND-B's and both namespaces are gone.
# Usage: netns_pair_run_test.sh PATH/TO/netns-pair    (exit 77: not root, no ip)
set -eu
pair=$1
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null 2>&1; then
    echo "needs root and ip: skipped"
    exit 77
fi
work=$(mktemp -d)
name=fvnp$$
cleanup()
{
    for f in "$work"/pid.*; do
        [ -s "$f" ] && kill -KILL "$(cat "$f")" 2>/dev/null || true
    done
    "$pair" down "$name" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# COMMAND-A: a shell with one child that ends on TERM and one that ignores
# it, all writing to the pipe. COMMAND-B waits until both children run.
started=$(date +%s)
{
    "$pair" run "$name" sh -c '
        sleep 300 & echo $! >"$1/pid.plain"
        sh -c "trap \"\" TERM; echo \$\$ >\"$1/pid.deaf.tmp\"; mv \"$1/pid.deaf.tmp\" \"$1/pid.deaf\"; while :; do sleep 1; done" &
        echo $$ >"$1/pid.a"
        echo "A is up"
        wait' sh "$work" -- sh -c '
        i=0
        while [ ! -s "$1/pid.deaf" ] || [ ! -s "$1/pid.plain" ]; do
            i=$((i + 1)); [ $i -le 200 ] || exit 9
            sleep 0.05
        done
        echo "B ran"; exit 3' sh "$work" && status=0 || status=$?
    echo "status $status"
} 2>&1 | cat >"$work/out" &
reader=$!

# The pipe must close: bounded by 20 s (5 s of them the wait for KILL).
i=0
while kill -0 "$reader" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 200 ] || fail "the output pipe is still open after 20 s: $(cat "$work/out")"
    sleep 0.1
done
echo "pipe closed after $(($(date +%s) - started)) s"
cat "$work/out"

grep -qx "A is up" "$work/out" || fail "COMMAND-A did not run"
grep -qx "B ran" "$work/out" || fail "COMMAND-B did not run"
grep -qx "status 3" "$work/out" || fail "the exit status is not COMMAND-B's"
# Running: present and not a zombie that init has yet to reap.
running()
{
    state=$(sed 's/.*) //; s/ .*//' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
for f in a plain deaf; do
    pid=$(cat "$work/pid.$f")
    i=0
    while running "$pid"; do
        i=$((i + 1))
        [ $i -le 20 ] || fail "the $f process $pid still runs"
        sleep 0.1
    done
done
! ip netns list | grep -q "^$name-[ab]\b" || fail "a namespace of $name is left"
echo "netns-pair run ended everything it started"
