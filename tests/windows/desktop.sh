# The 64-bit checks of what a user's desktop does to the installer: its
# resources as Windows reads them, a planted DLL, names outside every ANSI
# code page, a drive's root, 8.3 short names, the flush of each copy before
# its source goes, and the guard around the real box (guard, in lib.sh).
# Sourced by run.sh once Wine runs; uses lib.sh.

# What the resources tell Windows, read back through the calls Windows uses:
# an activation context from the manifest (a manifest that does not parse
# fails with 14001, where Wine would otherwise start the program without
# it), its settings and run level, and the version strings. The version is
# the one in CMakeLists.txt.
version=$(sed -n 's/^project(korimba VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
resource_probe() { "$wine64" build/win64/tests/windows/resource_probe.exe "$1" 2>&1 | tr -d '\r'; }
for arch in win32 win64; do
  # The supportedOS entries are Windows 7, 8, 8.1 and 10/11.
  expect "$arch setup.exe: manifest and version resource" "manifest: parsed
run level: asInvoker, UI access no
supportedOS: {35138b9a-5d96-4fbd-8e2d-a2440225f93a} {4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38} {1f676c76-80e1-4239-95bb-83d0f6d0da78} {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}
dpiAware: true/pm
dpiAwareness: PerMonitorV2, PerMonitor
longPathAware: true
activeCodePage: UTF-8
file version: $version.0, product version: $version.0
translation: 0409 1200
ProductName: Korimba
FileDescription: Korimba installer
FileVersion: $version
ProductVersion: $version
OriginalFilename: setup.exe
InternalName: setup
CompanyName: Korimba
LegalCopyright: Copyright (C) 2026 Korimba" "$(resource_probe "build/$arch/setup.exe")"
done
# The probe tells a program without resources apart.
expect "the resource probe finds nothing in a program without resources" "manifest: error 1814
version: error 1812" "$(resource_probe build/win64/tests/windows/setup_without_resources.exe)"

# A uxtheme.dll planted beside setup.exe, with Wine told to prefer a DLL of
# that name from the program's folder (planted_overrides, lib.sh): the box
# must not load it. The guard test below is the positive control: the same
# box, without our start-up, does load it.
kit win64 planted-dll a.h
cp build/win64/tests/windows/planted/uxtheme.dll "$work/planted-dll/"
WINEDLLOVERRIDES=$planted_overrides scenario win64 planted-dll "$(ok_run)" 'INCLUDE/
INCLUDE/a.h
LIB/
setup.exe (unchanged)
uxtheme.dll (a DLL)'
[ ! -e "$work/planted-dll/$planted_marker" ] && echo "ok: win64 planted-dll: the planted DLL was not loaded" ||
  fail "win64 planted-dll: the planted DLL was loaded"

# Names outside every ANSI code page are found and moved: the manifest makes
# UTF-8 the program's code page. Without it (the control) they come back
# from the search as question marks and stay.
kit win64 non-latin ядро.h 核心.h тест.lib
scenario win64 non-latin "$(ok_run)" 'INCLUDE/
INCLUDE/ядро.h
INCLUDE/核心.h
LIB/
LIB/тест.lib
setup.exe (unchanged)'
kit win64 non-latin-control ядро.h 核心.h тест.lib
cp build/win64/tests/windows/setup_without_resources.exe "$work/non-latin-control/setup.exe"
start=$(seconds)
expect "win64 non-latin-control: without the manifest the names stay" 'exit code: 1
тест.lib
ядро.h
核心.h' "$(drive win64 non-latin-control | tail -n 1; kit_listing win64 non-latin-control | grep -v -e '/$' -e '^setup.exe')"
record "win64 non-latin-control" "$start"

# Started at the root of a drive: INCLUDE and LIB land at the root.
kit win64 drive-root a.h k.lib
drive_letter=k: scenario win64 drive-root "$(ok_run)" 'INCLUDE/
INCLUDE/a.h
LIB/
LIB/k.lib
setup.exe (unchanged)'

# Windows matches a pattern against the 8.3 short name too, so "*.lib" also
# finds these names (the control lists what the search finds); only y.lib
# really is a library, and the others stay without a word.
kit win64 short-names data.libs k.library x.lib~ y.lib
expect "win64 short-names: the search matches the short names (control)" 'data.libs
k.library
x.lib~
y.lib' "$(cd "$work/short-names" && "$wine64" cmd /c dir /b '*.lib' 2>&1 | tr -d '\r' | LC_ALL=C sort)"
scenario win64 short-names "$(ok_run)" 'INCLUDE/
LIB/
LIB/y.lib
data.libs
k.library
setup.exe (unchanged)
x.lib~'

# Every copy is on disk, under its final name, before its source goes.
# Under Wine FlushFileBuffers is an fsync in the program's own process, while
# the wineserver renames the copy to its final name and unlinks a deleted
# file; both are traced (the server by attaching to it). Wine's rename
# ignores the write-through, so for each file the fsync of the copy under
# its temporary name must have ended before the rename began, an fsync of
# the target directory must have run between the end of the rename and the
# source's unlink, and the unlink must come last. The program's tracer is
# stopped as soon as the driver reports the exit code: the desktop process
# that the box started lives on for a while after, and a tracer that
# follows it would wait for it.

# traced_run ARCH DIR: the installer of that build run in $work/DIR through
# box_driver, the program and the wineserver traced into
# $work/DIR.program.trace and $work/DIR.server.trace; prints the boxes.
traced_run() {
  local dir=$2 server_tracer program_tracer attached=no
  strace -qq -f -p "$server_pid" -e trace=unlink,unlinkat,rename,renameat,renameat2 -ttt -T -y \
    -o "$work/$dir.server.trace" &
  server_tracer=$!
  for _ in $(seq 100); do
    if grep -q "^TracerPid:\s*$server_tracer\$" "/proc/$server_pid/status"; then attached=yes; break; fi
    sleep 0.1
  done
  # Said where the boxes go, so that the caller's check of them fails.
  [ "$attached" = yes ] || echo "the wineserver could not be traced"
  strace -qq -f -e trace=fsync,fdatasync,rename,renameat,renameat2 -ttt -T -y -o "$work/$dir.program.trace" \
    "$wine64" build/win64/tests/windows/box_driver.exe "$(windows_path "$work/$dir/setup.exe")" \
    "$(windows_path "$work/$dir")" >"$work/$dir.out" 2>&1 &
  program_tracer=$!
  for _ in $(seq 3000); do
    grep -qs -e '^exit code:' -e '^timed out' -e '^could not' "$work/$dir.out" && break
    sleep 0.1
  done
  kill "$program_tracer" "$server_tracer" 2>/dev/null || true
  wait "$program_tracer" "$server_tracer" 2>/dev/null || true
  cat "$work/$dir.out"
}
# flush_order DIR TARGET...: for each TARGET (INCLUDE/a.h), whether the copy
# was flushed under its temporary name (DIR/INCLUDE/.korimba.*) before it
# was renamed to DIR/TARGET, the rename flushed with its directory, and only
# then its source DIR/a.h unlinked. An fsync line reads "PID TIME
# fsync(FD</path>) = 0 <DURATION>", a rename line "PID TIME rename("/from",
# "/to") = 0 <DURATION>" (or renameat(AT_FDCWD, ...); the server names the
# new path through the prefix's dosdevices), an unlink line "PID TIME
# unlink("/path") = 0 <DURATION>" (or unlinkat(AT_FDCWD, ...)).
flush_order() {
  local dir=$1 target
  shift
  for target in "$@"; do
    awk -v temporary="$dir/${target%%/*}/.korimba." -v final="$dir/$target\")" \
      -v directory="<$dir/${target%%/*}>)" -v source="\"$dir/${target#*/}\"" -v name="${target#*/}" '
      function duration() { d = $NF; gsub(/[<>]/, "", d); return d + 0 }
      FILENAME ~ /program/ && / = 0 </ && ($3 ~ /^f(data)?sync\(/) && index($0, "<" temporary) {
        flushes[++count] = $2 + duration()
      }
      FILENAME ~ /program/ && / = 0 </ && ($3 ~ /^f(data)?sync\(/) && index($0, directory) {
        directory_starts[++directory_count] = $2
        directory_ends[directory_count] = $2 + duration()
      }
      / = 0 </ && ($3 ~ /^rename/) && index($0, temporary) {
        renames[++renamed_count] = $2
        if (index($0, final)) { renamed = $2; renamed_end = $2 + duration() }
      }
      FILENAME ~ /server/ && / = 0 </ && ($3 ~ /^unlink\(/ || $3 ~ /^unlinkat\(AT_FDCWD,/) && index($0, source) {
        if (deleted == "" || $2 < deleted) deleted = $2
      }
      END {
        # The flush must come after the rename of the file before, which
        # took the same temporary name.
        after = 0
        for (i = 1; i <= renamed_count; ++i) if (renames[i] < renamed) after = renames[i]
        for (i = 1; i <= count; ++i) if (renamed != "" && flushes[i] < renamed && flushes[i] > after) flushed = flushes[i]
        for (i = 1; i <= directory_count; ++i)
          if (renamed != "" && directory_starts[i] >= renamed_end && (deleted == "" || directory_ends[i] <= deleted))
            directory_flushed = 1
        if (renamed == "") print name ": the copy was never renamed to its final name"
        else if (flushed == "") print name ": the copy was not flushed before its rename"
        else if (deleted == "") print name ": the source was never deleted"
        else if (renamed >= deleted) print name ": the source was deleted before its copy was renamed"
        else if (!directory_flushed) print name ": the source was deleted before the rename was flushed with its directory"
        else print name ": flushed, renamed, the directory flushed, then deleted"
      }' "$dir.program.trace" "$dir.server.trace"
  done
}
kit win64 flush-order a.h b.h k.lib
start=$(seconds)
expect "win64 flush-order: boxes" "$(ok_run)" "$(traced_run win64 flush-order)"
record "win64 flush-order (traced)" "$start"
expect "win64 flush-order: each copy flushed and renamed on disk before its source was deleted" \
  'a.h: flushed, renamed, the directory flushed, then deleted
b.h: flushed, renamed, the directory flushed, then deleted
k.lib: flushed, renamed, the directory flushed, then deleted' \
  "$(flush_order "$work/flush-order" INCLUDE/a.h INCLUDE/b.h LIB/k.lib)"

guard win64
