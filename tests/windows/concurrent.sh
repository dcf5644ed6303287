# Runs that meet: two at once on one kit, with the same Windows process ID
# (two prefixes) and with different ones (one prefix), and names of the
# installer's temporaries that someone else already holds as links or files.
# A run acts only on what its own copy made: nothing is lost, no final name
# holds another file's bytes, and no file is listed that another run moved.
# Sourced by run.sh once Wine runs; uses lib.sh.
#   CONCURRENT_SEED=N replays the kit's sizes; CONCURRENT_ROUNDS=N (default 3)
#   and CONCURRENT_PREFIX_ROUNDS=N (default 3) set the rounds;
#   CONCURRENT_SETUP=PATH runs another build's setup.exe (an older one, to
#   see the checks fail).
concurrent_setup=${CONCURRENT_SETUP:-build/win64/setup.exe}

# A kit of 300 headers of differing sizes, each starting with its own name,
# so that a final name holding another file's bytes is seen. The sizes come
# from a seed drawn per run.
concurrent_seed=${CONCURRENT_SEED:-$((RANDOM * 32768 + RANDOM))}
echo "concurrent runs: kit seed $concurrent_seed (CONCURRENT_SEED=$concurrent_seed replays it)"
headers=$work/concurrent-headers
mkdir -p "$headers"
(cd "$headers" && awk -v seed="$concurrent_seed" 'BEGIN {
  srand(seed)
  for (i = 0; i < 300; ++i) {
    name = sprintf("h%03d.h", i)
    size = int(rand() * 64000)
    text = name "\n"
    while (length(text) < size) text = text name " "
    printf "%s", text >name
    close(name)
  }
}')

# concurrent_kit DIR: $work/DIR with $concurrent_setup and the 300 headers.
concurrent_kit() {
  rm -rf "${work:?}/$1"
  mkdir -p "$work/$1"
  cp "$headers"/*.h "$work/$1/"
  cp "$concurrent_setup" "$work/$1/setup.exe"
}

# lost DIR: what a run of the kit in DIR did with the headers, in one line:
# how many are installed whole, how many stayed whole, how many are lost
# (neither), how many final names hold other bytes, and the temporaries
# left in INCLUDE. A header both installed and still in the start directory
# counts as installed.
lost() {
  local dir=$work/$1 name installed=0 stayed=0 lost=0 wrong=0 left
  for name in $(cd "$headers" && ls); do
    if cmp -s "$headers/$name" "$dir/INCLUDE/$name"; then
      installed=$((installed + 1))
    elif cmp -s "$headers/$name" "$dir/$name"; then
      stayed=$((stayed + 1))
    else
      lost=$((lost + 1))
    fi
    [ -e "$dir/INCLUDE/$name" ] && ! cmp -s "$headers/$name" "$dir/INCLUDE/$name" && wrong=$((wrong + 1))
  done
  left=$(ls -A "$dir/INCLUDE" 2>/dev/null | grep -c '^\.korimba' || true)
  echo "installed $installed, stayed $stayed, lost $lost, final names with other bytes $wrong, temporaries left $left"
}

# --- Two runs with one process ID ---------------------------------------------
# Two prefixes, each with a fresh wineserver, and setup.exe the first
# program of each, so Wine gives both the ID 32. They are copies of the
# suite's prefix (booted minutes ago, so its registry is on disk): the files
# hard-linked, the registry, which a server rewrites, copied. No display:
# the box would need a program of its own in the prefix, started before
# setup.exe or beside it, and either could take the first ID or change the
# timing; without a display Wine's box returns at once, so each run is
# judged by its exit code and the files. Wine's loader trace names the ID
# of the process that loads setup.exe. Three rounds: the race lost files
# in every round it was tried.

# same_id_round: one round; prints the IDs, the exit codes and lost's line.
same_id_round() {
  local side pids=() codes=()
  concurrent_kit same-id
  for side in a b; do
    (status=0
      cd "$work/same-id" && env -u DISPLAY WINEPREFIX="$work/same-id-$side" WINEDEBUG=+pid,+loaddll \
        "$wine64" "$(windows_path "$work/same-id/setup.exe")" >/dev/null 2>"$work/same-id-$side.log" || status=$?
      echo "$status" >"$work/same-id-$side.code") &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  for side in a b; do
    WINEPREFIX="$work/same-id-$side" "$WINESERVER" -k 2>/dev/null || true
    WINEPREFIX="$work/same-id-$side" "$WINESERVER" -w 2>/dev/null || true
    # The loader's line for setup.exe itself, "0020:0024:trace:loaddll:...
    # Loaded L"Z:\\...\\setup.exe" ...", is from process 0x20.
    codes+=("$(printf '%d' "0x$(grep -m1 -i 'loaddll.*setup\.exe' "$work/same-id-$side.log" | cut -d: -f1)" 2>/dev/null)")
    codes+=("$(cat "$work/same-id-$side.code")")
  done
  echo "IDs ${codes[0]} and ${codes[2]}, exit codes ${codes[1]} and ${codes[3]}, $(lost same-id)"
}

# same_id ROUNDS NAME: ROUNDS rounds, each line printed; the verdicts follow.
same_id() {
  local rounds=$1 name=$2 round line start bad=0 lost_rounds=0 other_id=0
  start=$(seconds)
  for side in a b; do
    rm -rf "${work:?}/same-id-$side"
    cp -al "$WINEPREFIX" "$work/same-id-$side"
    rm -f "$work/same-id-$side"/*.reg
    cp "$WINEPREFIX"/*.reg "$work/same-id-$side/"
  done
  for round in $(seq "$rounds"); do
    line=$(same_id_round)
    echo "    $name round $round: $line"
    [[ $line == "IDs 32 and 32,"* ]] || other_id=$((other_id + 1))
    [[ $line == *"lost 0, final names with other bytes 0,"* ]] || lost_rounds=$((lost_rounds + 1))
    [[ $line == *"exit codes 0 and 0, installed 300, stayed 0, lost 0, final names with other bytes 0, temporaries left 0" ]] ||
      bad=$((bad + 1))
  done
  record "$name ($rounds rounds)" "$start"
  rm -rf "${work:?}/same-id-a" "$work/same-id-b"
  expect "$name: both runs had the ID 32 in every round (the control)" 0 "$other_id"
  expect "$name: rounds that lost a file or put other bytes under a final name" 0 "$lost_rounds"
  expect "$name: rounds not installing every file, both exiting 0, leaving no temporary" 0 "$bad"
}
same_id "${CONCURRENT_ROUNDS:-3}" "win64 two runs with one ID"

# --- Two runs in one prefix ----------------------------------------------------
# Different IDs, one kit, started together through box_driver: each box
# confirms, since every file ends up installed, by one run or the other.
for round in $(seq "${CONCURRENT_PREFIX_ROUNDS:-3}"); do
  concurrent_kit one-prefix
  start=$(seconds)
  drive win64 one-prefix >"$work/one-prefix-1.out" &
  first=$!
  drive win64 one-prefix >"$work/one-prefix-2.out" &
  second=$!
  wait "$first" "$second" || true
  record "win64 two runs in one prefix, round $round" "$start"
  echo "    round $round: $(lost one-prefix); exit codes" \
    "$(sed -n 's/^exit code: //p' "$work/one-prefix-1.out" "$work/one-prefix-2.out" | tr '\n' ' ')"
  expect "win64 two runs in one prefix, round $round: every file installed" \
    "installed 300, stayed 0, lost 0, final names with other bytes 0, temporaries left 0" "$(lost one-prefix)"
  for run in 1 2; do
    expect "win64 two runs in one prefix, round $round: run $run's box" "$(ok_run)" \
      "$(cat "$work/one-prefix-$run.out")"
  done
done

# --- Names of temporaries already taken ------------------------------------------
# In INCLUDE and LIB, Unix links at the names of the installer's temporaries,
# old ones (".korimba-<ID>[-<n>].tmp") and its own (".korimba.<n>.tmp"),
# each leading to a file of the test's own outside the kit; Wine shows them
# as plain files, and deleting one or writing through it reaches that file.
# Beside them a user's read-only file at a matching name. The run passes
# them over: every outside file keeps its bytes, the user's file stays, the
# kit installs, and the box names what stands there as other runs'.
taken_names='.korimba-4.tmp .korimba-32.tmp .korimba-4-0.tmp .korimba-32-1.tmp
  .korimba.0.tmp .korimba.1.tmp .korimba.2.tmp .korimba.3.tmp'
# taken_kit DIR: the kit, with the links and the user's files.
taken_kit() {
  local dir=$work/$1 outside=$work/$1-outside sub name
  rm -rf "$dir" "$outside"
  kit win64 "$1" a.h b.h c.h k.lib m.lib
  cp "$concurrent_setup" "$dir/setup.exe"
  for sub in INCLUDE LIB; do
    mkdir -p "$dir/$sub" "$outside/$sub"
    for name in $taken_names; do
      printf 'outside %s/%s' "$sub" "$name" >"$outside/$sub/$name"
      ln -s "$outside/$sub/$name" "$dir/$sub/$name"
    done
    printf 'my notes' >"$dir/$sub/.korimba-29991.tmp"
    chmod 0444 "$dir/$sub/.korimba-29991.tmp"
  done
}
# taken_after DIR: how the outside files and the user's files fared.
taken_after() {
  local dir=$work/$1 outside=$work/$1-outside sub name kept=0 changed=0 users=0
  for sub in INCLUDE LIB; do
    for name in $taken_names; do
      if [ "$(cat "$outside/$sub/$name" 2>/dev/null)" = "outside $sub/$name" ]; then
        kept=$((kept + 1))
      else
        changed=$((changed + 1))
      fi
    done
    [ "$(cat "$dir/$sub/.korimba-29991.tmp" 2>/dev/null)" = "my notes" ] && users=$((users + 1))
  done
  echo "outside files kept $kept, changed or deleted $changed; the user's files kept $users of 2"
}
taken_expected="outside files kept 16, changed or deleted 0; the user's files kept 2 of 2"
taken_kit taken-names
start=$(seconds)
boxes=$(drive win64 taken-names)
record "win64 taken temporary names" "$start"
echo "    $(taken_after taken-names)"
expect "win64 taken temporary names: boxes" \
  "$(ok_run_noting "$(others_temporaries INCLUDE)$(others_temporaries LIB)")" "$boxes"
expect "win64 taken temporary names: outside and user's files" "$taken_expected" "$(taken_after taken-names)"
expect "win64 taken temporary names: the kit installed" 'a.h
b.h
c.h
k.lib
m.lib' "$(cd "$work/taken-names" && for f in INCLUDE/*.h LIB/*.lib; do
  [ ! -L "$f" ] && [ "$(cat "$f")" = "${f#*/}" ] && echo "${f#*/}"; done)"
