#!/usr/bin/env bash
# Whether the installer's flushes reach the disk on each kind of file system,
# counted where they land, not as calls the program makes: the flush
# requests a loop device completed (field 16 of /sys/block/loopN/stat), or
# the fsync and fsyncdir requests a FUSE daemon received (counting_fs.c).
# Each file system is shown beside the mover that is safe there, run on the
# same kit (tests/block_states/mover.c: B, a named temporary flushed, renamed
# over the final name, the directory flushed, the source unlinked; on ext4
# without a journal the reference, which flushes the whole file system), and
# a mount that drops flushes (ext4 mounted with nobarrier, a daemon that does
# not take fsync) must show 0.
#   tests/flush_reach.sh SETUP [BASELINE]
# BASELINE, another build of the installer, is counted beside it (not
# checked). Needs root, loop devices and /dev/fuse; exits 77 (skipped)
# without them. A class whose tools are missing is skipped with a message.
set -uo pipefail
setup=$(realpath "$1")
baseline=${2:+$(realpath "$2")}
root=$(cd "$(dirname "$0")/.." && pwd)
files=10

if [ "$(id -u)" -ne 0 ] || ! losetup -f >/dev/null 2>&1; then
  echo "skipped: needs root and a free loop device"
  exit 77
fi
scratch=$(mktemp -d /var/tmp/flush-reach.XXXXXX)
cleanup() {
  for m in $(grep -o " $scratch/[^ ]*" /proc/mounts | sort -r); do umount -l "$m" 2>/dev/null; done
  for image in "$scratch"/image.*; do
    [ -e "$image" ] || continue
    for l in $(losetup -j "$image" | cut -d: -f1); do losetup -d "$l" 2>/dev/null; done
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

for s in B REFERENCE; do
  gcc -O2 -Wall -Wextra -Werror -DSEQUENCE=$s -o "$scratch/mover-$s" "$root/tests/block_states/mover.c" || exit 1
done
have_fuse=0
if [ -c /dev/fuse ] && pkg-config --exists fuse3 &&
  gcc -O2 -Wall -Wextra -Werror $(pkg-config --cflags fuse3) -o "$scratch/counting_fs" \
    "$root/tests/flush_reach/counting_fs.c" $(pkg-config --libs fuse3); then
  have_fuse=1
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A fresh kit in directory $1: $files headers of 4 KiB and an INCLUDE that
# holds an older k0.h, flushed before anything is counted.
lay_kit() {
  mkdir -p "$1/INCLUDE"
  for i in $(seq 0 $((files - 1))); do head -c 4096 /dev/urandom >"$1/k$i.h"; done
  echo old >"$1/INCLUDE/k0.h"
  sync -f "$1"
}

# Runs program $2 in kit $1 (through command $3, default none) and checks
# that it moved every header.
run_in() {
  local out
  out=$(cd "$1" && ${3:-} "$2" 2>&1) || { echo "  $2 failed: $out"; return 1; }
  [ "$(ls "$1/INCLUDE" | grep -c '^k.*\.h$')" -eq "$files" ] && [ -z "$(ls "$1" | grep '\.h$')" ] ||
    { echo "  $2 left the kit unsorted"; return 1; }
}

# The flush requests the loop device $1 completed.
device_flushes() { awk '{print $16}' "/sys/block/$(basename "$1")/stat"; }

# A loop device over a new image of $1 MiB made with mkfs command $2...
new_loop() {
  local size=$1 image
  shift
  image=$(mktemp "$scratch/image.XXXXXX")
  truncate -s "${size}M" "$image"
  "$@" "$image" >/dev/null 2>&1 || return 1
  local device
  device=$(losetup -f --show "$image") || return 1
  echo "$device"
}

# Counts, on a loop file system made by mkfs command $5... and mounted with
# options $2, the flushes of each program, in a fresh kit each; prints a row
# for class $1. The safe mover's count ($3) must be at least one a file (else
# the count shows nothing); so must the installer's where it flushes file by
# file ($4: file), and where the journal keeps the order ($4: ordered) it
# must reach the disk, at its end, yet less than once a file. Where the
# mount drops flushes, every count must be 0.
count_loop() {
  local class=$1 options=$2 mover=$3 expect=$4
  shift 4
  local device
  if ! device=$(new_loop 320 "$@"); then
    echo "$class: skipped ($1 missing or failed)"
    return
  fi
  local mountpoint=$scratch/$class
  mkdir -p "$mountpoint"
  mount ${options:+-o "$options"} "$device" "$mountpoint" || { fail "$class: cannot mount"; return; }
  local row="" n=0
  for program in "$setup" "$scratch/mover-$mover" ${baseline:+"$baseline"}; do
    n=$((n + 1))
    local kit=$mountpoint/kit$n before after
    lay_kit "$kit"
    before=$(device_flushes "$device")
    run_in "$kit" "$program" || { fail "$class: $program"; continue; }
    after=$(device_flushes "$device")
    local count=$((after - before))
    row+=$(printf ' %8d' "$count")
    case "$options" in
      *nobarrier*) [ "$count" -eq 0 ] || fail "$class: $count flushes through a mount that drops them" ;;
      *) if [ "$program" = "$setup" ] && [ "$expect" = ordered ]; then
          [ "$count" -ge 1 ] && [ "$count" -lt "$files" ] ||
            fail "$class: the installer reached the disk $count times for $files files, where the journal keeps the order"
        else
          [ "$program" = "${baseline:-}" ] || [ "$count" -ge "$files" ] ||
            fail "$class: $(basename "$program") reached the disk $count times for $files files"
        fi ;;
    esac
  done
  printf '%-34s%s\n' "$class" "$row"
  umount "$mountpoint"
}

echo "flushes reaching the disk (loop device) or the daemon for $files headers of 4 KiB, one replacing an older file:"
printf '%-34s %8s %8s%s\n' "file system" installer "mover" "${baseline:+ baseline}"
count_loop ext4 "" B ordered mkfs.ext4 -q
count_loop ext4-nojournal "" REFERENCE file mkfs.ext4 -q -O ^has_journal
count_loop xfs "" B ordered mkfs.xfs -q
count_loop btrfs "" B file mkfs.btrfs -q
# Journals that do not keep a copy's data before its rename, or commit an
# fsync outside the transactions' order: flushed file by file.
count_loop "ext4, data=writeback" data=writeback B file mkfs.ext4 -q
count_loop "ext4 with fast commits" "" B file mkfs.ext4 -q -O fast_commit
count_loop "ext4, nobarrier (control)" nobarrier B file mkfs.ext4 -q

# overlayfs over journaled ext4: the layer finds the upper directory in
# mountinfo and flushes as there. Where the upper directory cannot be
# reached (inside a container it is a path of the host; here a mount
# namespace with it covered), it cannot tell what is under it and flushes
# the whole file system.
count_overlay() {
  local device
  device=$(new_loop 320 mkfs.ext4 -q) || { echo "overlay: skipped"; return; }
  local base=$scratch/overlay-base merged=$scratch/overlay
  mkdir -p "$base" "$merged"
  mount "$device" "$base" || { fail "overlay: cannot mount"; return; }
  mkdir -p "$base/lower" "$base/hidden/upper" "$base/hidden/work"
  mount -t overlay overlay -o "lowerdir=$base/lower,upperdir=$base/hidden/upper,workdir=$base/hidden/work" "$merged" ||
    { echo "overlay: skipped (cannot mount an overlay here)"; return; }
  for class in "overlay over ext4" "overlay, upper out of reach"; do
    local row="" n=0
    for program in "$setup" "$scratch/mover-B" ${baseline:+"$baseline"}; do
      n=$((n + 1))
      local kit=$merged/kit-$n-${class//[ ,]/-} before after
      lay_kit "$kit"
      before=$(device_flushes "$device")
      if [ "$class" != "overlay over ext4" ]; then
        (cd "$kit" && unshare -m --propagation private sh -c "mount -t tmpfs none '$base/hidden' && exec '$program'" \
          >/dev/null 2>&1) || fail "$class: $program"
      else
        run_in "$kit" "$program" || fail "$class: $program"
      fi
      after=$(device_flushes "$device")
      local count=$((after - before))
      row+=$(printf ' %8d' "$count")
      [ "$program" = "${baseline:-}" ] || [ "$count" -ge "$files" ] ||
        fail "$class: $(basename "$program") reached the disk $count times for $files files"
    done
    printf '%-34s%s\n' "$class" "$row"
  done
}
count_overlay

# FUSE: the daemon's own count of the fsync and fsyncdir requests it
# received (syncfs is not forwarded to it). Its control answers neither.
count_fuse() {
  if [ "$have_fuse" -ne 1 ]; then
    echo "fuse: skipped (no /dev/fuse, or no fuse3 to build the counting daemon)"
    return
  fi
  for mode in "" --drop-fsync; do
    local class="fuse${mode:+, daemon without fsync (control)}" row="" n=0
    for program in "$setup" "$scratch/mover-B" ${baseline:+"$baseline"}; do
      n=$((n + 1))
      local backing=$scratch/fuse-back-$n$mode mountpoint=$scratch/fuse-$n$mode counts=$scratch/fuse-counts-$n$mode
      mkdir -p "$backing" "$mountpoint"
      "$scratch/counting_fs" $mode "$backing" "$counts" "$mountpoint" &
      for _ in $(seq 50); do grep -q " $mountpoint fuse" /proc/mounts && break; sleep 0.1; done
      lay_kit "$mountpoint"
      cp "$counts" "$counts.before"
      run_in "$mountpoint" "$program" || fail "$class: $program"
      local fsyncs fsyncdirs
      fsyncs=$(($(awk '/^fsync /{print $2}' "$counts") - $(awk '/^fsync /{print $2}' "$counts.before")))
      fsyncdirs=$(($(awk '/^fsyncdir /{print $2}' "$counts") - $(awk '/^fsyncdir /{print $2}' "$counts.before")))
      umount "$mountpoint"
      wait
      row+=$(printf ' %8s' "$fsyncs+$fsyncdirs")
      if [ -n "$mode" ]; then
        [ $((fsyncs + fsyncdirs)) -eq 0 ] || fail "$class: the daemon received $fsyncs+$fsyncdirs"
      elif [ "$program" != "${baseline:-}" ]; then
        [ "$fsyncs" -ge "$files" ] && [ "$fsyncdirs" -ge "$files" ] ||
          fail "$class: $(basename "$program"): $fsyncs fsync and $fsyncdirs fsyncdir for $files files"
      fi
    done
    printf '%-34s%s\n' "$class (fsync+fsyncdir)" "$row"
  done
}
count_fuse

# tmpfs: nothing on it survives a power cut; the run flushes nothing there
# and still moves every file.
mkdir -p "$scratch/tmpfs" && mount -t tmpfs none "$scratch/tmpfs" && lay_kit "$scratch/tmpfs/kit" &&
  { run_in "$scratch/tmpfs/kit" "$setup" && echo "tmpfs: no disk; every file moved" || fail "tmpfs"; }

if [ "$failures" -ne 0 ]; then
  echo "flush reach: $failures failed"
  exit 1
fi
echo "flush reach: every flush reached the disk or the daemon; the controls show 0"
