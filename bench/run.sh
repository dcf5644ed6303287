#!/usr/bin/env bash
# Builds the installer and the benchmark, then times the installer against
# coreutils, mv and the references on generated kits and prints the
# table, once for each file system asked for.
#   bench/run.sh [--fs LIST] [--reps N] [--dir PARENT] [--kits LIST] [--quick] [--baseline PATH]
#   bench/run.sh --flushes [--baseline PATH] [--fs LIST] [--reps N]
# --fs takes any of root,ext4,ext4-nojournal,xfs,btrfs,tmpfs or directories
# (default root,ext4,xfs,btrfs): a directory gets the kits as it is; root
# puts the kits under PARENT, by default $TMPDIR or else /var/tmp (up to
# about 600 MiB at once; a real disk, not a RAM file system); ext4 (with its
# journal), ext4-nojournal, xfs and btrfs each get a 2 GiB loop image made
# under /var/tmp and removed afterwards, which needs root, free loop devices
# and the file system's tools (installed here when missing); tmpfs is a RAM
# file system mounted for the run, where nothing is flushed. A file system
# that cannot be made is skipped with a message.
# --flushes runs only the flushes kit (the installer, the baseline and the
# batch mover on 1000 headers, idle and under a steady writer, 3 rounds) on
# ext4,ext4-nojournal,xfs,btrfs,tmpfs unless --fs says otherwise, and ends
# with one table over the file systems.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" cmake g++ make libgtest-dev coreutils strace util-linux

file_systems=
flushes=
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fs) file_systems=$2; shift 2 ;;
    --flushes) flushes=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
summary=
if [ -n "$flushes" ]; then
  file_systems=${file_systems:-ext4,ext4-nojournal,xfs,btrfs,tmpfs}
  # Later arguments win, so a --kits given as well still chooses.
  args=(--kits flushes "${args[@]}")
  summary=$(mktemp /tmp/korimba-bench-summary-XXXXXX)
fi
file_systems=${file_systems:-root,ext4,xfs,btrfs}

cd "$root"
cmake --preset native -DKORIMBA_TESTS=ON >/dev/null
cmake --build --preset native -j2 --target setup korimba_bench bench_startup >/dev/null
build="$root/build/native"
bench=("$build/bench/korimba_bench" --installer "$build/setup" --startup "$build/bench/bench_startup")

# What is mounted and made here, undone on any exit.
mounted=
image=
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" && rmdir "$mounted"; fi
  if [ -n "$image" ]; then rm -f "$image"; fi
  mounted= image=
}
trap 'cleanup; rm -f "$summary"' EXIT
trap 'exit 130' INT TERM

# Why a loop file system cannot be made here, or nothing when it can.
loop_problem() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices, mount)"; return; }
  losetup -f >/dev/null 2>&1 || { echo "no free loop device in this machine ('losetup -f' fails)"; return; }
}

status=0
for fs in ${file_systems//,/ }; do
  case "$fs" in
    root)
      echo "## the kits' own file system"
      "${bench[@]}" "${args[@]}" ${summary:+--summary "$summary"} --label root || status=$?
      ;;
    ext4 | ext4-nojournal | xfs | btrfs)
      case "$fs" in
        ext4) mkfs=(mkfs.ext4 -q) package=e2fsprogs what="ext4 with its journal" ;;
        ext4-nojournal) mkfs=(mkfs.ext4 -q -O ^has_journal) package=e2fsprogs what="ext4 without a journal" ;;
        xfs) mkfs=(mkfs.xfs -q) package=xfsprogs what="xfs" ;;
        btrfs) mkfs=(mkfs.btrfs -q) package=btrfs-progs what="btrfs" ;;
      esac
      echo "## $what on a loop image"
      problem=$(loop_problem)
      if [ -z "$problem" ] && ! command -v "${mkfs[0]}" >/dev/null; then
        "$root/scripts/install-deps.sh" "$package" >/dev/null 2>&1 || true
        command -v "${mkfs[0]}" >/dev/null || problem="${mkfs[0]} is missing and $package could not be installed"
      fi
      if [ -n "$problem" ]; then
        echo "skipped: $problem"
        echo
        continue
      fi
      image=$(mktemp /var/tmp/korimba-bench-$fs-XXXXXX.img)
      truncate -s 2G "$image"
      "${mkfs[@]}" "$image" >/dev/null
      mounted=$(mktemp -d /var/tmp/korimba-bench-$fs-XXXXXX)
      if ! mount -o loop "$image" "$mounted"; then
        rmdir "$mounted"
        mounted=
        echo "skipped: the loop image would not mount"
        cleanup
        continue
      fi
      # Nothing in the image is kept (--dir last, so that it wins).
      "${bench[@]}" "${args[@]}" ${summary:+--summary "$summary"} --label "$fs" --dir "$mounted" || status=$?
      cleanup
      ;;
    tmpfs)
      echo "## tmpfs (in memory: nothing to flush)"
      [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (mount)"; echo; continue; }
      mounted=$(mktemp -d /tmp/korimba-bench-tmpfs-XXXXXX)
      if ! mount -t tmpfs -o size=1G tmpfs "$mounted"; then
        rmdir "$mounted"
        mounted=
        echo "skipped: tmpfs would not mount"
        echo
        continue
      fi
      "${bench[@]}" "${args[@]}" ${summary:+--summary "$summary"} --label tmpfs --dir "$mounted" || status=$?
      cleanup
      ;;
    /*)
      echo "## $fs"
      "${bench[@]}" "${args[@]}" ${summary:+--summary "$summary"} --dir "$fs" || status=$?
      ;;
    *) echo "bench/run.sh: unknown file system '$fs' (root, ext4, ext4-nojournal, xfs, btrfs, tmpfs or an absolute directory)" >&2; exit 2 ;;
  esac
  echo
done
if [ -n "$summary" ] && [ -s "$summary" ]; then
  echo "## The flushes kit over the file systems (medians; loop images on $(findmnt -no FSTYPE,SOURCE,OPTIONS -T /var/tmp | tr -s " "))"
  echo
  echo "| file system | condition | headers | load | installer s | baseline s | batch mover s | installer / baseline | installer / batch mover | disk flushes a header: installer / baseline / batch mover | writer MiB/s |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|"
  cat "$summary"
fi
exit $status
