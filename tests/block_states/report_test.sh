#!/usr/bin/env bash
# The block check's verdict (report.sh) on hand-written guest consoles: it
# passes a clean run with its control caught (by a lost or torn file, or
# by a file out of place after its claim of success), and fails a control
# that only broke its file system, a program under test with planned
# states left unchecked, one with a file out of place after its claim, one
# whose claim of success has no mark in its log, a recording that never
# reported, and a recovery tool that could not run.
#   report_test.sh REPORT
set -uo pipefail
report=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

ok_run='KBRUN ext4-nojournal installer.1 exit=0 output: done
KBRESULT ext4-nojournal installer.1 states=40 of=40 bad=0 lost=0 torn=0 broken=0 early=0 flushes=9 writes=80 epochs=9 drawn=9 claim=marked after-claim=3 seed=11 final=installed
KBRUN ext4-nojournal installer.2 exit=0 writeback=120ms output: done
KBRESULT ext4-nojournal installer.2 states=42 of=42 bad=0 lost=0 torn=0 broken=0 early=0 flushes=9 writes=81 epochs=9 drawn=9 claim=marked after-claim=3 seed=12 final=installed'
caught='KBRESULT ext4-nojournal no-data-flush.1 states=7 of=30 bad=3 lost=3 torn=1 broken=0 flushes=5 writes=60 epochs=6 seed=13 final=not-checked'
job_list=(run:installer:ext4-nojournal:2 control:no-data-flush:ext4-nojournal:1)

# NAME EXPECTED-EXIT EXPECTED-TEXT CONSOLE
check() {
  mkdir -p "$scratch/$1" && printf '%s\n' "$4" >"$scratch/$1/guest0.log"
  "$report" "$scratch/$1" 99 1 "${job_list[@]}" >"$scratch/$1/out" 2>&1
  local status=$?
  if [ "$status" -ne "$2" ] || ! grep -q -- "$3" "$scratch/$1/out"; then
    echo "FAILED $1: exit code $status (want $2), no \"$3\" in:"
    sed 's/^/    /' "$scratch/$1/out"
    failures=$((failures + 1))
  fi
}
check clean 0 "ext4-nojournal 0 bad of 82 states over 2 seeds; controls: 1 of 1 caught" "$ok_run
$caught"
check control-only-broken 1 "NOT caught" "$ok_run
KBRESULT ext4-nojournal no-data-flush.1 states=30 of=30 bad=30 lost=0 torn=0 broken=30 flushes=5 writes=60 epochs=6 seed=13 final=not-installed"
check caught-by-claim 0 "early    2  flushes   5  caught (control)" "$ok_run
${caught/lost=3 torn=1/lost=0 torn=0 early=2}"
check early-in-program-under-test 1 "installer       2/2 .* BAD" "${ok_run/bad=0 lost=0 torn=0 broken=0 early=0 flushes=9 writes=81/bad=1 lost=0 torn=0 broken=0 early=1 flushes=9 writes=81}
$caught"
check claim-not-marked 1 "no claim of success marked" "${ok_run/claim=marked after-claim=3 seed=11/claim=none after-claim=0 seed=11}
$caught"
check states-left-unchecked 1 "only 40 of 41 states checked" "${ok_run/states=40 of=40/states=40 of=41}
$caught"
check recording-missing 1 "no result" "$(head -2 <<<"$ok_run")
$caught"
check recovery-not-run 1 "could not be run" "$ok_run
$caught
KBERROR ext4-nojournal installer.3 recovery of state 5 could not be run: e2fsck: fork failed: Resource temporarily unavailable"

[ "$failures" -eq 0 ] && echo "report_test: every console reads as expected"
[ "$failures" -eq 0 ]
