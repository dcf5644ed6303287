#!/usr/bin/env bash
# The power-cut check at the block level: runs each program in a qemu guest
# on four fresh file systems (ext4, ext4 without a journal, xfs, btrfs) with
# every block write and flush logged, builds the crash states from the log
# (the image after every flush, prefixes of the writes between two flushes,
# all but one of them, seeded random subsets), recovers each state with the
# file system's own tools and checks the kit in it (tests/block_states/).
#   scripts/block-check.sh                 # the installer and the controls
#   scripts/block-check.sh --seed N        # the same, replaying the seed a run printed
#   scripts/block-check.sh --fs ext4-nojournal             # only there
#   scripts/block-check.sh --run NAME PATH[:FS,...] --control NAME PATH:FS,... [options]
# --run: a program under test; it must finish the run (exit code 0, the kit
#   installed, success claimed) and leave no state that loses, tears or
#   breaks anything, or lacks a file of the kit after it claimed success.
#   --control: a program that must lose or tear a file, or lack one after
#   its claim, on each file system named (it is run on those only). FS is
#   ext4, ext4-nojournal, xfs or btrfs; without :FS, all four. NAME is
#   lower-case letters, digits and dashes; a NAME that ends in -commits
#   runs with a journal commit after each change of a name it makes
#   (tests/block_states/marks.c), as the journal's timer or another
#   process's fsync may commit at any moment; a NAME that holds -many runs
#   on the big kit, 200 headers of 32 to 2,048 bytes drawn from the seed
#   and the library (the small kit: ten headers of 200 bytes to 9 KiB and
#   the library), with its states drawn from some of its epochs (--epochs).
#   The movers it builds are in build/block/movers/ (no-data-flush,
#   two-flush, sequence-a to -e, reference, ordered, ordered-no-write-out,
#   ordered-no-last-flush); tests/block_states/mover.c says what each does.
# The claim of success: the installer without a display shows its box as
#   the line "CAPTION: TEXT" on standard output, and the movers end with
#   the same line; when a program writes "Korimba successfully installed!"
#   there, marks.c puts the mark "claimed" in the log before the write goes
#   out. Every state that reaches a write or flush logged after that mark
#   must have every file of the kit whole under its final name in INCLUDE
#   or LIB (its source may remain); a state without is "early", counted
#   with the lost and torn ones. The prefixes ending at each of the first
#   writes after the mark are always drawn.
# Options: --seed N (the run's seed: the kits' bytes and the states drawn;
#   drawn afresh when not given, and printed), --fs FS,... (only these file
#   systems, for every program), --cap N (prefixes and all-but-one states per
#   epoch, default 12), --random N (random subsets per epoch where the file
#   system keeps its metadata in order, default 8), --random-unordered N
#   (where it does not: ext4 without a journal, default 24), --recordings N
#   (recordings of each program under test where the file system does not
#   keep order, each with a seed of its own, default 3), --epochs N (a
#   -many program's epochs that states are drawn from, default 12: the
#   first, the last two, the epochs around the claim of success and the
#   program's exit, every epoch from there to the end of the log up to
#   N/2, and the rest drawn from the seed; 0: all), --guests N (guests
#   at once, default 2), --full (controls checked to the end instead of
#   stopping at their third lost, torn or early state), --prepare (only
#   install what the check needs and fetch the guest's kernel, so that
#   another package manager may run while the check does).
# Without --run or --control it builds build/native/setup and checks it on
# all four, and again with a commit after each change of a name on ext4 and
# xfs (installer-commits: where the layer leaves the order to the journal),
# on the big kit on all four (installer-many, one recording), and the
# controls no-data-flush (all
# four), two-flush (ext4-nojournal, btrfs), ordered-no-write-out-commits
# (ext4, xfs, btrfs: the sequence of the layer's ordered class without the
# copy's write-out before its rename, with the same commits),
# no-data-flush-many (the big kit, ext4-nojournal and xfs) and
# ordered-no-last-flush (ext4, xfs, btrfs: the ordered sequence without
# its last flush, still claiming success).
# It exits 0 only when no program under test leaves a bad state, every
# control loses, tears or lacks a file, every planned state was checked and
# every recovery tool ran; the last line gives, per file system, the bad
# states of the programs under test, the states checked and the seeds used.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$SECONDS
# The guest's kernel: Debian's cloud kernel, unpacked, never installed.
kernel_package=linux-image-6.1.0-58-cloud-amd64
kernel_version=6.1.194-1
all_fs=ext4,ext4-nojournal,xfs,btrfs

out=$root/build/block
cap=12 randoms=8 unordered_randoms=24 recordings=3 seed= guests=2 stop=3 only=$all_fs epochs=12
# File systems that do not keep their metadata in order: what reaches the
# disk there depends on the kernel's timing, so each program under test is
# recorded several times and more states are drawn from each epoch.
unordered_fs=ext4-nojournal
runs=()  # "role name path fs,..."
prepare=
number() {  # OPTION VALUE: a whole number below 2^63
  [[ $2 =~ ^[0-9]{1,18}$ ]] || { echo "block-check: $1 takes a whole number: $2" >&2; exit 2; }
}
add() {  # ROLE NAME PATH[:FS,...] [RECORDINGS]
  local name=$2 path=${3%%:*} fs=$all_fs
  [[ $3 == *:* ]] && fs=${3#*:}
  [[ $name =~ ^[a-z0-9-]+$ ]] || { echo "block-check: a name is lower-case letters, digits and dashes: $name" >&2; exit 2; }
  for f in ${fs//,/ }; do
    [[ ,$all_fs, == *,$f,* ]] || { echo "block-check: unknown file system $f" >&2; exit 2; }
  done
  runs+=("$1 $name $path $fs ${4:-}")
}
while [ $# -gt 0 ]; do
  case $1 in
    --run | --control) [ $# -ge 3 ] || { echo "block-check: $1 NAME PATH[:FS,...]" >&2; exit 2; }
      add "${1#--}" "$2" "$3"; shift 3 ;;
    --cap | --random | --random-unordered | --recordings | --seed | --guests | --epochs)
      [ $# -ge 2 ] && number "$1" "$2" || number "$1" ""
      case $1 in
        --cap) cap=$2 ;; --random) randoms=$2 ;; --random-unordered) unordered_randoms=$2 ;;
        --recordings) recordings=$2 ;; --seed) seed=$2 ;; --guests) guests=$2 ;; --epochs) epochs=$2 ;;
      esac
      shift 2 ;;
    --fs) [ $# -ge 2 ] || { echo "block-check: --fs FS,..." >&2; exit 2; }
      for f in ${2//,/ }; do
        [[ ,$all_fs, == *,$f,* ]] || { echo "block-check: unknown file system $f" >&2; exit 2; }
      done
      only=$2; shift 2 ;;
    --full) stop=0; shift ;;
    --prepare) prepare=1; shift ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[ "$recordings" -ge 1 ] && [ "$guests" -ge 1 ] || { echo "block-check: --recordings and --guests take 1 or more" >&2; exit 2; }
# A seed of its own for each run, unless one is given to replay.
if [ -z "$seed" ]; then
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  [ "$seed" -gt 0 ] || seed=1
fi
[ -n "$prepare" ] ||
  echo "block-check: seed $seed (scripts/block-check.sh --seed $seed replays the kits and the states drawn)"

"$root/scripts/install-deps.sh" qemu-system-x86 busybox-static e2fsprogs xfsprogs btrfs-progs dmsetup \
  gcc libc6-dev linux-libc-dev cmake g++ make
mkdir -p "$out"

# The movers: the controls, the candidates and the reference.
mkdir -p "$out/movers"
for mover in no-data-flush:NO_DATA_FLUSH two-flush:TWO_FLUSH sequence-a:A sequence-b:B sequence-c:C \
  sequence-d:D sequence-e:E reference:REFERENCE ordered:ORDERED ordered-no-write-out:ORDERED_NO_WRITE_OUT \
  ordered-no-last-flush:ORDERED_NO_LAST_FLUSH; do
  gcc -O2 -Wall -Wextra -Werror -DSEQUENCE="${mover#*:}" -o "$out/movers/${mover%%:*}" \
    "$root/tests/block_states/mover.c"
done
if [ ${#runs[@]} -eq 0 ]; then
  # The installer of this tree, brought up to date (a build directory of
  # its own is configured without the tests).
  (cd "$root" && { [ -f build/native/CMakeCache.txt ] || cmake --preset native -DKORIMBA_TESTS=OFF >/dev/null; } &&
    cmake --build --preset native -j2 --target setup >/dev/null)
  add run installer "$root/build/native/setup"
  # Where the journal keeps the order the installer flushes no directory
  # before its end: with a commit after each change of a name, the states
  # between its changes are checked too.
  add run installer-commits "$root/build/native/setup:ext4,xfs"
  # The reference mover, where every other sequence fails, is not among
  # them: the installer itself shows the check can pass on all four
  # (--run reference build/block/movers/reference:ext4-nojournal,btrfs).
  add control no-data-flush "$out/movers/no-data-flush"
  add control two-flush "$out/movers/two-flush:ext4-nojournal,btrfs"
  # Where the journal keeps the order, the copy's data written out before
  # its rename is what the order needs: without it, and a commit coming
  # between the rename and the data, the check must find a lost or torn
  # file.
  add control ordered-no-write-out-commits "$out/movers/ordered-no-write-out:ext4,xfs,btrfs"
  # The big kit: hundreds of flushes, its states drawn from some epochs.
  # One recording: its epochs are many and small.
  add run installer-many "$root/build/native/setup" 1
  add control no-data-flush-many "$out/movers/no-data-flush:ext4-nojournal,xfs"
  # A run that says the kit is installed before its last flush: nothing
  # it did need be on the disk then.
  add control ordered-no-last-flush "$out/movers/ordered-no-last-flush:ext4,xfs,btrfs"
fi

# The kernel, fetched and unpacked once.
kernel_dir=$out/kernel-$kernel_version
if [ ! -d "$kernel_dir" ]; then
  rm -rf "$out/kernel.tmp" && mkdir -p "$out/kernel.tmp"
  (cd "$out/kernel.tmp" && apt-get download -q "$kernel_package=$kernel_version" >/dev/null 2>&1 &&
    dpkg-deb -x ./*.deb unpacked)
  mv "$out/kernel.tmp/unpacked" "$kernel_dir" && rm -rf "$out/kernel.tmp"
fi
[ -z "$prepare" ] || exit 0
vmlinuz=$(echo "$kernel_dir"/boot/vmlinuz-*)
modules=$(echo "$kernel_dir"/lib/modules/*)

# The initramfs: busybox, the file systems' tools, the modules in the order
# they load (the package has no modules.dep: each module names what it
# depends on), the guest's programs and the programs under test with the
# libraries ldd lists.
stage=$out/initramfs
rm -rf "$stage" && mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,lib,lib64,etc,proc,sys,dev,tmp,mnt,modules,progs}
cp /bin/busybox "$stage/bin/busybox"
cp "$root/tests/block_states/init" "$stage/init"
[ -f /etc/mke2fs.conf ] && cp /etc/mke2fs.conf "$stage/etc/"
copy_with_libraries() {  # FILE DESTINATION
  cp "$1" "$stage$2"
  ldd "$1" 2>/dev/null | grep -o '/[^ ]*' | while read -r library; do
    [ -e "$stage$library" ] || { mkdir -p "$stage$(dirname "$library")" && cp -L "$library" "$stage$library"; }
  done
}
for tool in mkfs.ext4 e2fsck mkfs.xfs xfs_repair mkfs.btrfs btrfs dmsetup; do
  path=$(PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v "$tool")
  copy_with_libraries "$(readlink -f "$path")" "/sbin/$tool"
done
gcc -static -O2 -Wall -Wextra -Werror -o "$stage/bin/blockstates" "$root/tests/block_states/blockstates.c"
gcc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$out/kb-marks.so" "$root/tests/block_states/marks.c" -ldl
copy_with_libraries "$out/kb-marks.so" /lib/kb-marks.so
for run in "${runs[@]}"; do
  read -r role name path _ <<<"$run"
  [ -x "$path" ] || { echo "block-check: $name: no program at $path" >&2; exit 2; }
  copy_with_libraries "$path" "/progs/$name"
done
declare -A module_path loaded
while read -r ko; do
  m=$(basename "$ko" .ko); module_path[${m//-/_}]=$ko
done < <(find "$modules" -name '*.ko')
order=()
load() {  # the module and, first, what it depends on
  local m=${1//-/_} dep
  [ -n "${loaded[$m]:-}" ] && return
  loaded[$m]=1
  [ -n "${module_path[$m]:-}" ] || { echo "block-check: no module $m in $kernel_package" >&2; exit 1; }
  for dep in $(tr '\0' '\n' <"${module_path[$m]}" | sed -n 's/^depends=//p' | tr , ' '); do load "$dep"; done
  cp "${module_path[$m]}" "$stage/modules/"
  order+=("$(basename "${module_path[$m]}")")
}
for m in dm-mod dm-snapshot dm-log-writes xfs btrfs; do load "$m"; done
printf '%s\n' "${order[@]}" >"$stage/modules/order"
cp "${module_path[brd]}" "$stage/modules/brd.ko"
(cd "$stage" && find . | busybox cpio -o -H newc 2>/dev/null) >"$out/initramfs.cpio"

# The jobs: each program on each of its file systems (the ones --fs lets
# through), once, or --recordings times where the file system does not keep
# order; spread over the guests, the longest first. Journaled ext4 logs the
# most writes (a commit for every flush), so it has the most states; a
# control stops at its third lost or torn state.
job_list=() jobs=()  # job_list: "role:name:fs:recordings", for the report
for run in "${runs[@]}"; do
  read -r role name path fs recs <<<"$run"
  for f in ${fs//,/ }; do
    [[ ,$only, == *,$f,* ]] || continue
    n=1 r=$randoms job_stop=0 w=2
    [[ ,$unordered_fs, == *,$f,* ]] && r=$unordered_randoms
    [[ ,$unordered_fs, == *,$f,* ]] && [ "$role" = run ] && n=${recs:-$recordings}
    [ "$role" = control ] && job_stop=$stop
    # Weights: about the time each job takes, a unit some 5 s of a guest
    # (ext4 without a journal some 700 states at 16 random subsets an
    # epoch, 90 s; on ext4 the installer flushes once, 70 states, 10 s, and
    # with a commit after each change of a name checks some 800, 120 s).
    case $f in
      ext4) w=2; [[ $name == *-commits ]] && w=24 ;;
      ext4-nojournal) w=$((24 * (r + 8) / 32)) ;; btrfs) w=9 ;; xfs) w=2; [[ $name == *-commits ]] && w=3 ;;
    esac
    # The big kit: its states from some epochs (ext4 without a journal and
    # btrfs some 250 and 130, 35 s; the others under 100, 15 s).
    [[ $name == *-many* ]] && case $f in ext4-nojournal | btrfs) w=7 ;; *) w=3 ;; esac
    # A control stops at its third bad state: on most file systems within
    # seconds; on journaled ext4, where the bad states are few, anywhere
    # from 10 to 80 s.
    if [ "$role" = control ]; then
      w=1
      [ "$f" = ext4 ] && case $name in no-data-flush) w=9 ;; *-commits) w=4 ;; esac
    fi
    job_list+=("$role:$name:$f:$n")
    for ((i = 1; i <= n; i++)); do jobs+=("$w $f:$name:$i:$job_stop:$r"); done
  done
done
[ ${#job_list[@]} -gt 0 ] || { echo "block-check: no program on the file systems chosen ($only)" >&2; exit 2; }
declare -a load_of jobs_of
for ((g = 0; g < guests; g++)); do load_of[g]=0 jobs_of[g]=; done
while read -r w job; do
  best=0
  for ((g = 1; g < guests; g++)); do [ "${load_of[g]}" -lt "${load_of[best]}" ] && best=$g; done
  jobs_of[best]+="${jobs_of[best]:+,}$job"
  load_of[best]=$((load_of[best] + w))
done < <(printf '%s\n' "${jobs[@]}" | sort -s -k1,1nr)

# The kernel keeps 2,048 bytes of its command line.
for ((g = 0; g < guests; g++)); do
  [ ${#jobs_of[g]} -lt 1800 ] || { echo "block-check: too many jobs for one guest; add guests or fewer recordings" >&2; exit 2; }
done
rm -f "$out"/guest*.log
pids=()
for ((g = 0; g < guests; g++)); do
  [ -n "${jobs_of[g]}" ] || continue
  timeout 2400 qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -nodefaults -display none -no-reboot \
    -serial "file:$out/guest$g.log" -kernel "$vmlinuz" -initrd "$out/initramfs.cpio" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 kb.jobs=${jobs_of[g]} kb.seed=$seed kb.cap=$cap kb.epochs=$epochs" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

kernel=$(grep -h -m1 -o 'KBKERNEL.*' "$out"/guest*.log | head -1 | cut -d' ' -f2 | tr -d '\r')
echo "kernel: $kernel ($kernel_package $kernel_version), qemu $(qemu-system-x86_64 --version | head -1 | grep -o 'version [^ ]*' | cut -d' ' -f2), tcg"
"$root/tests/block_states/report.sh" "$out" "$seed" "$((SECONDS - started))" "${job_list[@]}"
