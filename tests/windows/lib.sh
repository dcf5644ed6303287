# The plumbing of the Windows test scripts, sourced by run.sh (the runs under
# Wine) and release_test.sh (the release, no Wine): the report (checks,
# timings, the closing summary), the kit notation of tests/README.md, and
# Wine on a virtual display of our own with the installer driven through
# box_driver.exe. Expects $root (the source tree) to be set; Wine's part
# also $work (a scratch directory the caller removes).

# --- The report --------------------------------------------------------------

seconds() { date +%s.%N; }
timings=()
record_width=58
# record NAME START: how long NAME took since START, for the closing summary.
record() {
  timings+=("$(awk -v name="$1" -v from="$2" -v to="$(seconds)" -v width="$record_width" \
    'BEGIN { printf "%-" width "s %6.1f s", name, to - from }')")
}

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# expect NAME EXPECTED ACTUAL: passes when ACTUAL is EXPECTED, else shows
# the difference.
expect() {
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    fail "$1"
    diff <(echo "$2") <(echo "$3") | sed 's/^/    /' || true
  fi
}
# check NAME COMMAND...: passes when COMMAND succeeds.
check() {
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else fail "$name"; fi
}

# finish WHAT: the time each part took, then the verdict; exits 1 when a
# check failed.
finish() {
  echo
  echo "time taken:"
  printf '  %s\n' "${timings[@]}"
  if [ "$failures" -ne 0 ]; then
    echo "$failures $1 check(s) failed"
    exit 1
  fi
  echo "all $1 checks passed"
}

# --- Kits, in the notation of tests/README.md --------------------------------

# lay_out DIR ENTRY...: one entry per argument: NAME (a file holding its own
# base name), NAME=TEXT (a file holding TEXT), or NAME/ (a directory); the
# directories on the way are made as needed.
lay_out() {
  local dir=$1 entry
  shift
  mkdir -p "$dir"
  for entry in "$@"; do
    case $entry in
      */) mkdir -p "$dir/$entry" ;;
      *=*) mkdir -p "$(dirname "$dir/${entry%%=*}")"; printf '%s' "${entry#*=}" >"$dir/${entry%%=*}" ;;
      *) mkdir -p "$(dirname "$dir/$entry")"; printf '%s' "$(basename "$entry")" >"$dir/$entry" ;;
    esac
  done
}

# listing DIR [SETUP]: every entry under DIR in the same notation, one a
# line, sorted by path (C locale); " (read-only)" after a file without write
# permission, " (a DLL)" instead of the content of a DLL, and, with SETUP,
# " (unchanged)" or " (CHANGED)" instead of the content of DIR/setup.exe.
listing() {
  local setup=${2:+$(realpath "$2")}
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | while read -r entry; do
    entry=${entry#./}
    if [ -d "$entry" ]; then
      echo "$entry/"
    elif [ -n "$setup" ] && [ "$entry" = setup.exe ]; then
      cmp -s "$entry" "$setup" && echo "$entry (unchanged)" || echo "$entry (CHANGED)"
    elif [[ $entry == *.dll ]]; then
      echo "$entry (a DLL)"
    else
      local content mode=
      content=$(cat "$entry")
      [ "$(( 0$(stat -c %a "$entry") & 0222 ))" -eq 0 ] && mode=" (read-only)"
      if [ "$content" = "$(basename "$entry")" ]; then
        echo "$entry$mode"
      else
        echo "$entry=$content$mode"
      fi
    fi
  done)
}

# --- Wine on a display of our own ----------------------------------------------

wine64=/usr/lib/wine/wine64
wine32=/usr/lib/wine/wine
dll_overrides="mscoree,mshtml="
xvfb_pid=
server_pid=
# start_wine: a virtual display on the first free number, and one prefix in
# $work/prefix for both builds: a 64-bit prefix that also runs 32-bit
# programs. Its server runs until stop_wine. The prefix is made in the
# background (about two minutes, mostly its 32-bit part set up under
# qemu-i386, on one core); wine_ready waits for it. The first program started in a new prefix has
# Wine make it (wineboot --init) and waits for that, so the program itself
# is one that does nothing: "wineboot -i" there would run a second init and
# start a second services.exe beside the first, after which every process
# start waited on the two (about 30 s a scenario from a few minutes on).
boot_pid=
start_wine() {
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=$dll_overrides
  export WINESERVER=/usr/lib/wine/wineserver64
  # Without a reserved guest address space qemu-i386 places 32-bit Wine where
  # Wine cannot map its shared user data, and every 32-bit process fails.
  export QEMU_RESERVED_VA=0xc0000000

  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$work/display")

  boot_start=$(seconds)
  mkdir -p "$WINEPREFIX"
  "$WINESERVER" -f -p 2>/dev/null &
  server_pid=$!
  "$wine64" cmd.exe /c exit 0 >/dev/null 2>&1 &
  boot_pid=$!
}
wine_ready() {
  wait "$boot_pid" || fail "the prefix's first program (exit code $?)"
  record "prefix (64 and 32 bit), made meanwhile" "$boot_start"
}
stop_wine() {
  if [ -n "$server_pid" ]; then
    "$WINESERVER" -k 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}

windows_path() { local p=$1; echo "Z:${p//\//\\}"; }

# A uxtheme.dll planted beside a program, with Wine told to prefer a DLL of
# that name from the program's folder, as Windows does for any DLL that is
# not a known one; it leaves $planted_marker in its folder when loaded.
planted_overrides="$dll_overrides;uxtheme=n,b"
planted_marker=planted-dll-loaded

# --- The installer under Wine --------------------------------------------------

# kit ARCH DIR ENTRY...: a fresh scenario directory $work/DIR with the
# installer of that build and the kit ENTRY... (see lay_out).
kit() {
  local arch=$1 dir=$work/$2
  shift 2
  mkdir -p "$dir"
  cp "build/$arch/setup.exe" "$dir/setup.exe"
  lay_out "$dir" "$@"
}

# kit_listing ARCH DIR: the listing of the scenario directory $work/DIR,
# its setup.exe compared with that build's.
kit_listing() { listing "$work/$2" "build/$1/setup.exe"; }

# drive ARCH DIR [COMMAND_LINE]: runs the installer in DIR through
# box_driver and prints what the boxes showed and the exit code. The driver
# is always the 64-bit one, which starts a 32-bit installer as well and
# saves a slow 32-bit process start. With $drive_letter set (k:), DIR is
# mapped to that drive and the installer starts at its root.
drive() {
  local arch=$1 dir=$work/$2 loader=$wine64
  local directory
  if [ -n "${drive_letter:-}" ]; then
    ln -sfn "$dir" "$WINEPREFIX/dosdevices/$drive_letter"
    directory="${drive_letter^^}\\"
  else
    directory=$(windows_path "$dir")
  fi
  local program="${directory%\\}\\setup.exe"
  if [ $# -ge 3 ]; then
    BOX_COMMAND_LINE=$3 "$loader" build/win64/tests/windows/box_driver.exe "$program" "$directory" 2>&1
  else
    "$loader" build/win64/tests/windows/box_driver.exe "$program" "$directory" 2>&1
  fi
}

# box CAPTION TEXT: what box_driver reports for one message box.
box() { printf 'caption: %s\ntext: %s\nbuttons: OK\nowner: none\n' "$1" "$2"; }
confirmation="Korimba successfully installed!"
not_moved="Korimba was not completely installed. These files could not be moved and are still in the start directory:"
ok_run() { box "${1:-setup.exe}" "$confirmation"; echo "exit code: 0"; }
# incomplete_run LIST: the one box of a run in which files stayed, and its
# exit code; no confirmation follows.
incomplete_run() { box setup.exe "$not_moved $1"; echo "exit code: 1"; }
# others_temporaries SUBDIR: the note of a run that found temporaries of
# other runs (killed or still running) in INCLUDE or LIB.
others_temporaries() {
  printf ' %s holds temporary files of other runs (.korimba.*.tmp): delete them while no installer runs there.' "$1"
}
# ok_run_noting NOTES: the confirmation with notes after it, and exit code 0.
ok_run_noting() { box setup.exe "$confirmation$1"; echo "exit code: 0"; }
# What ends that box when a read-only file stayed.
read_only_hint=" Clear the read-only attribute and run the installer again."

# scenario ARCH DIR EXPECTED_BOXES EXPECTED_LISTING [COMMAND_LINE]
# (the name in the report is DIR, or $label when set)
scenario() {
  local arch=$1 dir=$2 boxes=$3 files=$4
  shift 4
  local name=${label:-$dir} start
  start=$(seconds)
  expect "$arch $name: boxes" "$boxes" "$(drive "$arch" "$dir" "$@")"
  record "$arch $name" "$start"
  expect "$arch $name: files" "$files" "$(kit_listing "$arch" "$dir")"
}

# The guard around the real box, run beside a planted uxtheme.dll with Wine
# told to prefer it: the test shows its box through MinGW's ordinary
# start-up, which leaves the DLL search as it is, so the box must load the
# planted DLL. That makes it the positive control of the planted-DLL checks.
# guard ARCH [--skip-pointers]
guard() {
  local arch=$1 loader=$wine64 start output status=0
  [ "$arch" = win32 ] && loader=$wine32
  shift
  local dir=$work/guard-$arch
  mkdir -p "$dir"
  cp "build/$arch/tests/windows/fpu_guard_box_test.exe" "build/$arch/tests/windows/planted/uxtheme.dll" "$dir/"
  start=$(seconds)
  output=$(cd "$dir" && WINEDLLOVERRIDES=$planted_overrides "$loader" ./fpu_guard_box_test.exe "$@" 2>&1) || status=$?
  record "$arch guard test" "$start"
  echo "$output" | sed 's/^/    /'
  [ "$status" -eq 0 ] && echo "ok: $arch guard test" || fail "$arch guard test (exit code $status)"
  [ -e "$dir/$planted_marker" ] && echo "ok: $arch control: a box without our start-up loads the planted DLL" ||
    fail "$arch control: the planted DLL was not loaded without our start-up, so its checks show nothing"
}
