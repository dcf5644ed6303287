#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole test suite.
#   scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Each stage says when it starts, so that a slow one shows in the log.
stage() { echo "== $* (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
"$root/scripts/install-deps.sh" cmake g++ make libgtest-dev \
  libsdl2-2.0-0 xvfb x11-utils xdotool xfonts-base

# The fault tests trace and kill runs with strace, the crash-state explorer
# is Python; the fuzzers need clang. The count of flushes reaching the disk
# makes ext4, xfs and btrfs on loop devices, an overlay, and a FUSE daemon
# of its own (fuse3).
"$root/scripts/install-deps.sh" strace python3 clang-14 libclang-rt-14-dev \
  e2fsprogs xfsprogs btrfs-progs fuse3 libfuse3-dev pkg-config util-linux

cd "$root"
stage native build and tests
cmake --preset native -DKORIMBA_TESTS=ON
cmake --build --preset native -j"$(nproc)"
# As root the tests of runs in PID namespaces of their own must run, not skip.
if [ "$(id -u)" -eq 0 ]; then export KORIMBA_REQUIRE_NAMESPACES=1; fi
ctest --preset native -j"$(nproc)"

# Every state a power cut could leave during a run, under a weak persistence
# model, with two broken orders that must be caught.
stage crash-state check
scripts/crash-check.sh

# The same promise at the block level: real runs on ext4, ext4 without a
# journal, xfs and btrfs in a qemu guest, every crash state recovered by the
# file system's own tools. It draws a new seed each run and prints it
# (scripts/block-check.sh --seed N replays it). Its verdict counts at the
# end, so that a finding there does not hide the rest of the suite.
stage block-level check
block_check=0
# The Windows tools are installed meanwhile: the check's own packages and
# kernel first, so that the two package managers never meet.
scripts/block-check.sh --prepare
"$root/scripts/windows-deps.sh" >"$root/build/windows-deps.log" 2>&1 &
windows_deps=$!
# Sized for the suite: two recordings of each run where the file system
# keeps no order, 16 random states an epoch there (the script's defaults,
# 3 and 24, for a deeper check); the seeds change every run.
# Three guests on two cores: while one waits for its writeback, another
# has the core.
scripts/block-check.sh --recordings 2 --random-unordered 16 --guests 3 || block_check=$?

# The Windows build, run for real under Wine (64-bit and 32-bit). Those runs
# start one program at a time, and their 32-bit part runs under qemu-i386
# on one core, so they go on in the background while the sanitizers, the
# fuzzers and the release test use what they leave; what they print comes
# at the end.
stage Windows tools
windows_deps_status=0
wait "$windows_deps" || windows_deps_status=$?
cat "$root/build/windows-deps.log"
[ "$windows_deps_status" -eq 0 ] || { echo "scripts/windows-deps.sh failed (exit code $windows_deps_status)" >&2; exit 1; }
# Built here, before either uses them: the Wine runs and the release test
# (which compares these builds with a copy's) then only find them up to date.
stage Windows builds
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done
stage Windows runs under Wine, in the background
tests/windows/run.sh >"$root/build/wine-runs.log" 2>&1 &
wine_runs=$!

# The unit suite and the fault tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then each fuzzer for a minute.
stage sanitizers
cmake --preset asan
cmake --build --preset asan -j"$(nproc)"
ctest --preset asan -j"$(nproc)"
stage fuzzers
cmake --preset fuzz
cmake --build --preset fuzz -j"$(nproc)"
ctest --preset fuzz -j"$(nproc)"

# The release: the same bytes from two paths (the checkout's builds, made
# above, and a copy's), signing, the header flags. It runs while the last
# Wine runs (the 32-bit ones) do.
stage release
tests/windows/release_test.sh
stage the Windows runs under Wine, as they went
wine_runs_status=0
wait "$wine_runs" || wine_runs_status=$?
cat "$root/build/wine-runs.log"
[ "$wine_runs_status" -eq 0 ] || { echo "tests/windows/run.sh failed (exit code $wine_runs_status)" >&2; exit 1; }
stage done
if [ "$block_check" -ne 0 ]; then
  echo "the block-level power-cut check failed (scripts/block-check.sh, exit code $block_check)" >&2
  exit "$block_check"
fi
