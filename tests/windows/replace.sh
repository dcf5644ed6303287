# Replacing an installed file under Wine: the file under its final name in
# INCLUDE is always whole, the old one or the new one, whatever fails or is
# killed, and a name hard-linked to it elsewhere keeps its content. Windows'
# own CopyFileA writes its destination in place, so the installer copies to
# a temporary name of its own and renames that over the final name.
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
start=$(seconds)
expect "win64 killed, the next run: boxes" "$(ok_run)" "$(drive win64 killed)"
record "win64 killed, the next run" "$start"
left_expected=big.lib
[[ $under_way == .korimba.* ]] && left_expected=$(printf '%s\n%s\n' big.lib "$under_way" | LC_ALL=C sort)
expect "win64 killed, the next run: only the killed run's temporary stays" "$left_expected" \
  "$(ls -A "$work/killed/LIB" | LC_ALL=C sort)"
check "win64 killed, the next run: the new library is in place" cmp -s "$work/killed-new" "$work/killed/LIB/big.lib"
rm -f "$work/killed-new" "$work/killed/LIB/big.lib" "$work/killed/LIB/.korimba."*
