#!/usr/bin/env bash
# The block check's reference mover (mover.c) moves every file of a kit,
# however many, or says it did not: a kit larger than any fixed list is
# moved whole with exit code 0 and the installer's success line, and a kit
# with a file that cannot be moved ends with exit code 1, that file named
# and no claim of success.
#   mover_test.sh MOVER
set -uo pipefail
mover=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# A kit of 300 headers and 2 libraries: all moved, each with its content.
kit=$scratch/large && mkdir "$kit"
for i in $(seq 1 300); do echo "header $i" >"$kit/h$i.h"; done
echo lib1 >"$kit/a.lib" && echo lib2 >"$kit/B.LIB"
(cd "$kit" && "$mover") >"$scratch/out" 2>&1
status=$?
left=$(cd "$kit" && ls | grep -ci -E '\.(h|lib)$')
[ "$status" -eq 0 ] || fail "large kit: exit code $status: $(cat "$scratch/out")"
[ "$left" -eq 0 ] || fail "large kit: $left files left in the start directory ($(cat "$scratch/out"))"
[ "$(ls "$kit/INCLUDE" | grep -c '\.h$')" -eq 300 ] || fail "large kit: INCLUDE holds $(ls "$kit/INCLUDE" | wc -l) names"
[ "$(cat "$kit/INCLUDE/h300.h" 2>/dev/null)" = "header 300" ] || fail "large kit: INCLUDE/h300.h lost its content"
[ "$(cat "$kit/LIB/B.LIB" 2>/dev/null)" = lib2 ] || fail "large kit: LIB/B.LIB lost its content"
grep -qx 'mover: Korimba successfully installed!' "$scratch/out" || fail "large kit: no success line: $(cat "$scratch/out")"

# A final name taken by a directory: that file stays, the rest moves, and
# the mover says so with exit code 1.
kit=$scratch/blocked && mkdir -p "$kit/INCLUDE/b.h"
echo a >"$kit/a.h" && echo b >"$kit/b.h" && echo c >"$kit/c.h"
(cd "$kit" && "$mover") >"$scratch/out" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "blocked kit: exit code $status, want 1 ($(cat "$scratch/out"))"
grep -q 'b\.h' "$scratch/out" || fail "blocked kit: b.h not named: $(cat "$scratch/out")"
! grep -q 'successfully installed' "$scratch/out" || fail "blocked kit: claims success: $(cat "$scratch/out")"
[ -f "$kit/b.h" ] && [ "$(cat "$kit/INCLUDE/c.h" 2>/dev/null)" = c ] ||
  fail "blocked kit: b.h should stay and c.h move: $(cd "$kit" && find . | sort | tr '\n' ' ')"

[ "$failures" -eq 0 ] && echo "mover_test: both kits as expected"
[ "$failures" -eq 0 ]
