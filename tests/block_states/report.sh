#!/usr/bin/env bash
# The verdict of the block-level check (scripts/block-check.sh), read from
# the guests' consoles (DIR/guest*.log, their KB lines): one line per
# program, file system and recording, the first bad states under it, and a
# last line per file system.
#   report.sh DIR SEED SECONDS ROLE:NAME:FS:RECORDINGS...
# ROLE is run (a program under test) or control. It exits 0 only when every
# recording planned has a result, every planned state of a program under
# test was checked, no program under test lost, tore or broke anything,
# failed its run or left a file out of place after it claimed success
# (early), every program under test claimed success with the mark of it in
# its log, every control lost or tore a file or had one out of place after
# its claim (a state that only its file system's tools call damaged
# catches nothing), and no guest reported
# an error (a recovery tool that could not run, a run that could not be
# made).
set -euo pipefail
dir=$1 seed=$2 seconds=$3
shift 3
logs=("$dir"/guest*.log)
[ -e "${logs[0]}" ] || logs=()
kb() { [ ${#logs[@]} -eq 0 ] || grep -h -a -o "$1.*" "${logs[@]}" | tr -d '\r' || true; }

failures=0 controls=0 caught=0
declare -A fs_states=() fs_bad=() fs_seeds=()
order=()
errors=$(kb KBERROR)
if [ -n "$errors" ]; then
  sed 's/^KBERROR/error:/' <<<"$errors"
  failures=$((failures + $(wc -l <<<"$errors")))
fi
for job in "$@"; do
  IFS=: read -r role name f n <<<"$job"
  for ((i = 1; i <= n; i++)); do
    label=$name.$i
    what=$(printf '%-15s %-15s %-5s' "$f" "$name" "$i/$n")
    result=$(kb "KBRESULT $f $label " | head -1)
    if [ -z "$result" ]; then
      echo "$what no result (see $dir/guest*.log)"
      failures=$((failures + 1))
      continue
    fi
    started=$(kb "KBRUN $f $label exit=" | head -1)
    status=$(sed 's/^[^=]*exit=\([0-9]*\).*/\1/' <<<"$started")
    writeback=$(sed -n 's/.* writeback=\([0-9]*ms\).*/, writeback every \1/p' <<<"$started")
    declare -A r=()
    for field in $result; do [[ $field == *=* ]] && r[${field%%=*}]=${field#*=}; done
    : "${r[early]:=0}" "${r[claim]:=none}"
    if [ "$role" = control ]; then
      controls=$((controls + 1))
      if [ $((r[lost] + r[torn] + r[early])) -gt 0 ]; then
        caught=$((caught + 1)) verdict="caught (control)"
      else
        verdict="NOT caught (control)"
        [ "${r[states]}" = "${r[of]}" ] || verdict="$verdict, ${r[states]} of ${r[of]} states checked"
        failures=$((failures + 1))
      fi
    else
      [[ " ${order[*]} " == *" $f "* ]] || order+=("$f")
      fs_states[$f]=$((${fs_states[$f]:-0} + r[states]))
      fs_bad[$f]=$((${fs_bad[$f]:-0} + r[bad]))
      fs_seeds[$f]=$((${fs_seeds[$f]:-0} + 1))
      verdict=ok
      [ "${r[bad]}" -eq 0 ] || verdict=BAD
      [ "${r[states]}" = "${r[of]}" ] || verdict="$verdict, only ${r[states]} of ${r[of]} states checked"
      [ "$status" = 0 ] || verdict="$verdict, exit code ${status:-unknown}"
      [ "${r[final]}" = installed ] || verdict="$verdict, kit not installed at the end"
      [ "${r[claim]}" = marked ] || verdict="$verdict, no claim of success marked"
      [ "$verdict" = ok ] || failures=$((failures + 1))
    fi
    # A run whose states came from some of its epochs only says how many.
    drawn=
    [ -n "${r[drawn]:-}" ] && [ "${r[drawn]}" != "${r[epochs]}" ] && drawn=", states from ${r[drawn]} of ${r[epochs]} epochs"
    # How many states came after the claim of success, where there was one.
    [ "${r[claim]}" = marked ] && drawn="$drawn, ${r[after-claim]:-0} after the claim"
    printf '%s seed %-19s states %4d  bad %4d  lost %4d  torn %4d  broken %4d  early %4d  flushes %3d  %s\n' "$what" \
      "${r[seed]}" "${r[states]}" "${r[bad]}" "${r[lost]}" "${r[torn]}" "${r[broken]}" "${r[early]}" "${r[flushes]}" \
      "$verdict$writeback$drawn"
    kb "KBBAD $f $label " | sed "s/^KBBAD $f $label /    /"
    unset r
  done
done
summary=
for f in "${order[@]}"; do
  s=s; [ "${fs_seeds[$f]}" -eq 1 ] && s=
  summary+="${summary:+, }$f ${fs_bad[$f]} bad of ${fs_states[$f]} states over ${fs_seeds[$f]} seed$s"
done
echo "block states (seed $seed): ${summary:-no program under test}; controls: $caught of $controls caught;" \
  "$failures failures; $seconds s"
[ "$failures" -eq 0 ]
