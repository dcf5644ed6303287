# Replacing an installed file under Wine: the file under its final name in
# INCLUDE is always whole, the old one or the new one, whatever fails or is
# killed, and a name hard-linked to it elsewhere keeps its content. Windows'
# own CopyFileA writes its destination in place, so the installer copies to
# a temporary name of its own and renames that over the final name. Last,
# INCLUDE itself replaced while a run fills it.
# Sourced by run.sh once Wine runs; uses lib.sh.

# A disk too full for the new big.h (6 MiB) over the old one (2 MiB): the
# copy fails, the old file is kept whole, and the box names big.h and the
# temporary that the copy left (Wine's CopyFileA leaves what it wrote; the
# run cannot know that the name still holds its own file, so it leaves it
# and says so). The disk is a small tmpfs of the test's own.
full_disk() {
  local arch=$1 dir=full-disk-$1 start
  mkdir -p "$work/$dir"
  if ! mount -t tmpfs -o size=12m tmpfs "$work/$dir" 2>/dev/null; then
    echo "skipped: $arch full disk (cannot mount a small file system here)"
    return
  fi
  kit "$arch" "$dir"
  mkdir "$work/$dir/INCLUDE"
  head -c 2M /dev/urandom >"$work/$dir/INCLUDE/big.h"
  cp "$work/$dir/INCLUDE/big.h" "$work/$dir-old"
  head -c 6M /dev/urandom >"$work/$dir/big.h"
  cp "$work/$dir/big.h" "$work/$dir-new"
  local free
  free=$(df --output=avail -B1 "$work/$dir" | tail -1)
  head -c $((free - (1 << 20))) /dev/zero >"$work/$dir/filler.bin"
  start=$(seconds)
  expect "$arch full disk: boxes" \
    "$(incomplete_run "big.h. Temporary files were left behind: INCLUDE\\.korimba.0.tmp.")" "$(drive "$arch" "$dir")"
  record "$arch full disk" "$start"
  check "$arch full disk: the old INCLUDE\\big.h is kept whole" cmp -s "$work/$dir-old" "$work/$dir/INCLUDE/big.h"
  check "$arch full disk: big.h stays whole" cmp -s "$work/$dir-new" "$work/$dir/big.h"
  expect "$arch full disk: only the temporary named in the box is left" ".korimba.0.tmp
big.h" "$(ls -A "$work/$dir/INCLUDE" | LC_ALL=C sort)"
  umount "$work/$dir"
}
full_disk win64

# A name of the installed file elsewhere (other/a.h, a hard link of
# INCLUDE/a.h) keeps the old content: the file is replaced, not written
# through.
kit win64 hard-link a.h=new INCLUDE/a.h=old
mkdir -p "$work/hard-link-other"
ln "$work/hard-link/INCLUDE/a.h" "$work/hard-link-other/a.h"
scenario win64 hard-link "$(ok_run)" 'INCLUDE/
INCLUDE/a.h=new
LIB/
setup.exe (unchanged)'
expect "win64 hard-link: the other name keeps the old content" "old" "$(cat "$work/hard-link-other/a.h")"

# Killed in the middle of copying a large library over an older one: the
# final name holds the old library, whole; at most the run's temporary is
# left (Windows' copy writes it in place, so it may be cut short). The next
# run passes it over for a name of its own, finishes, and leaves it: no run
# removes what another made.
kit win64 killed LIB/big.lib=old
head -c 300M /dev/zero | tr '\0' 'k' >"$work/killed/big.lib"
cp "$work/killed/big.lib" "$work/killed-new"
start=$(seconds)
drive win64 killed >"$work/killed.out" 2>&1 &
driver=$!
# The kill comes as soon as the copy is seen under way: under a temporary
# name, or (as an installer that copies in place would have it) under the
# final name.
under_way=
for _ in $(seq 1200); do
  under_way=$(cd "$work/killed/LIB" && ls -A | grep '^\.korimba\.' || true)
  [ "$(stat -c %s "$work/killed/LIB/big.lib")" -ne 3 ] && under_way=big.lib
  [ -n "$under_way" ] && break
  sleep 0.02
done
pkill -KILL -f 'killed.setup\.exe' || true
wait "$driver" 2>/dev/null || true
record "win64 killed" "$start"
check "win64 killed: the copy was under way when the run was killed" test -n "$under_way"
check "win64 killed: the final name holds the old library" cmp -s <(printf old) "$work/killed/LIB/big.lib"
# The next run names the killed run's temporary, which it cannot tell from
# one of a run still going.
start=$(seconds)
left_expected=big.lib boxes_expected=$(ok_run)
if [[ $under_way == .korimba.* ]]; then
  left_expected=$(printf '%s\n%s\n' big.lib "$under_way" | LC_ALL=C sort)
  boxes_expected=$(ok_run_noting "$(others_temporaries LIB)")
fi
expect "win64 killed, the next run: boxes" "$boxes_expected" "$(drive win64 killed)"
record "win64 killed, the next run" "$start"
expect "win64 killed, the next run: only the killed run's temporary stays" "$left_expected" \
  "$(ls -A "$work/killed/LIB" | LC_ALL=C sort)"
check "win64 killed, the next run: the new library is in place" cmp -s "$work/killed-new" "$work/killed/LIB/big.lib"
rm -f "$work/killed-new" "$work/killed/LIB/big.lib" "$work/killed/LIB/.korimba."*

# INCLUDE renamed away while a run fills it, and a new INCLUDE made in its
# place: Windows lets a directory be renamed while no file in it is open. The
# headers end in three places (the start directory, the renamed directory,
# the new one), none lost, and the box does not claim success: it says
# INCLUDE was moved (and that a temporary of the file in flight may have
# gone with it), exits 1, and names every other temporary left behind.
moved_kit=()
for i in $(seq 800); do moved_kit+=("h$i.h"); done
kit win64 moved-include INCLUDE/ "${moved_kit[@]}"
start=$(seconds)
drive win64 moved-include >"$work/moved-include.out" 2>&1 &
driver=$!
moved_at=0
for _ in $(seq 1500); do
  moved_at=$(find "$work/moved-include/INCLUDE" -name '*.h' | wc -l)
  [ "$moved_at" -ge 50 ] && break
  sleep 0.02
done
mv "$work/moved-include/INCLUDE" "$work/moved-include/INCLUDE.old"
mkdir "$work/moved-include/INCLUDE"
wait "$driver" || true
record "win64 moved-include" "$start"
moved_box=$(grep '^text: ' "$work/moved-include.out")
check "win64 moved-include: INCLUDE was renamed part-way ($moved_at of 800 installed then)" \
  test "$moved_at" -ge 50 -a "$moved_at" -lt 800
check "win64 moved-include: the box says INCLUDE was moved" \
  grep -qF " INCLUDE was moved or replaced during the run: the files moved into it went with it, and so may a temporary file (.korimba.*.tmp) of this run." <<<"$moved_box"
check "win64 moved-include: no success claimed" grep -q '^text: Korimba was not completely installed' <<<"$moved_box"
check "win64 moved-include: exit code 1" grep -qx 'exit code: 1' "$work/moved-include.out"
# Each header whole in exactly one place; every temporary left is named.
moved_lost=0 moved_unnamed=
for name in "${moved_kit[@]}"; do
  found=0
  for place in "" INCLUDE/ INCLUDE.old/; do
    [ "$(cat "$work/moved-include/$place$name" 2>/dev/null)" = "$name" ] && found=$((found + 1))
  done
  [ "$found" -eq 1 ] || moved_lost=$((moved_lost + 1))
done
# A temporary in the renamed directory, of the file in flight when it went,
# is the one the box says may have gone with it; one anywhere else is named.
for left in "$work/moved-include"/INCLUDE/.korimba* "$work/moved-include"/INCLUDE.old/.korimba*; do
  [ -e "$left" ] || continue
  rel=${left#"$work/moved-include/"}
  [[ $rel == INCLUDE.old/* ]] && grep -qF "so may a temporary file" <<<"$moved_box" && continue
  grep -qF "${rel//\//\\}" <<<"$moved_box" || moved_unnamed+=" $rel"
done
echo "    in the start directory $(find "$work/moved-include" -maxdepth 1 -name '*.h' | wc -l)," \
  "in INCLUDE.old $(find "$work/moved-include/INCLUDE.old" -name '*.h' | wc -l)," \
  "in the new INCLUDE $(find "$work/moved-include/INCLUDE" -name '*.h' | wc -l)"
expect "win64 moved-include: headers not in exactly one place, whole" 0 "$moved_lost"
expect "win64 moved-include: temporaries left and not named" "" "$moved_unnamed"
