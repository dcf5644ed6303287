#!/usr/bin/env bash
# Builds the Windows programs and runs them for real under Wine on a virtual
# display of our own: setup.exe in scenario directories, its boxes read and
# closed by box_driver.exe, and the guard test inside the real box. The
# 64-bit build carries the breadth; the 32-bit product runs under 32-bit
# Wine (through qemu-i386) in a few runs that cover the most ground.
#   tests/windows/run.sh
# Needs the packages and the qemu-i386 registration that
# scripts/windows-deps.sh provides.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

seconds() { date +%s.%N; }
timings=()
record() { timings+=("$(awk -v name="$1" -v from="$2" -v to="$(seconds)" 'BEGIN { printf "%-58s %6.1f s", name, to - from }')"); }

start=$(seconds)
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done
record "builds" "$start"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    fail "$1"
    diff <(echo "$2") <(echo "$3") | sed 's/^/    /' || true
  fi
}

# The product itself: small, a GUI program, and importing nothing else.
product=build/win32/setup.exe
size=$(stat -c %s "$product")
[ "$size" -le 8192 ] && echo "ok: the 32-bit setup.exe has $size bytes" || fail "the 32-bit setup.exe has $size bytes"
# How they are spent: the headers, then each section padded to 512 bytes.
i686-w64-mingw32-objdump -h "$product" | while read -r _ name section_size _ _ offset _; do
  if [[ $name == .* ]]; then printf '    %-7s %5d bytes at %5d\n' "$name" $((16#$section_size)) $((16#$offset)); fi
done
imports=$(i686-w64-mingw32-objdump -p "$product" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
expect "setup.exe imports kernel32, msvcrt and user32 only" "kernel32.dll msvcrt.dll user32.dll " "$imports"
expect "setup.exe is a GUI program" "(Windows GUI)" \
  "$(i686-w64-mingw32-objdump -p "$product" | sed -n 's/^Subsystem\s*[0-9a-f]*\s*//p')"

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINESERVER=/usr/lib/wine/wineserver64
# Without a reserved guest address space qemu-i386 places 32-bit Wine where
# Wine cannot map its shared user data, and every 32-bit process fails.
export QEMU_RESERVED_VA=0xc0000000
wine64=/usr/lib/wine/wine64
wine32=/usr/lib/wine/wine
xvfb_pid=
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    "$WINESERVER" -k 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own, on the first free number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")

# One prefix for both: a 64-bit prefix that also runs 32-bit programs.
start=$(seconds)
mkdir -p "$WINEPREFIX"
"$WINESERVER" -f -p 2>/dev/null &
server_pid=$!
"$wine64" wineboot -i >/dev/null 2>&1
record "prefix (64 and 32 bit)" "$start"

windows_path() { local p=$1; echo "Z:${p//\//\\}"; }

# make_kit ARCH DIR ENTRY...: a fresh scenario directory with the installer
# of that build and one entry per argument: NAME (a file holding its own
# name), NAME=TEXT (a file holding TEXT), or NAME/ (a directory).
make_kit() {
  local arch=$1 dir=$work/$2
  shift 2
  mkdir -p "$dir"
  cp "build/$arch/setup.exe" "$dir/setup.exe"
  local entry
  for entry in "$@"; do
    case $entry in
      */) mkdir -p "$dir/$entry" ;;
      *=*) mkdir -p "$(dirname "$dir/${entry%%=*}")"; printf '%s' "${entry#*=}" >"$dir/${entry%%=*}" ;;
      *) mkdir -p "$(dirname "$dir/$entry")"; printf '%s' "$(basename "$entry")" >"$dir/$entry" ;;
    esac
  done
}

# listing ARCH DIR: every entry under DIR with the text of each file, "ro"
# for a file without write permission, and whether setup.exe is unchanged.
listing() {
  local arch=$1
  (cd "$work/$2" && find . -mindepth 1 | LC_ALL=C sort | while read -r entry; do
    if [ -d "$entry" ]; then
      echo "$entry/"
    elif [ "$entry" = ./setup.exe ]; then
      cmp -s "$entry" "$root/build/$arch/setup.exe" && echo "$entry (unchanged)" || echo "$entry (CHANGED)"
    elif [[ $entry == *.dll ]]; then
      echo "$entry (a DLL)"
    else
      local mode=
      [ "$(( 0$(stat -c %a "$entry") & 0222 ))" -eq 0 ] && mode=" ro"
      echo "$entry: $(cat "$entry")$mode"
    fi
  done)
}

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

# scenario ARCH DIR EXPECTED_BOXES EXPECTED_LISTING [COMMAND_LINE]
# (the name in the report is DIR, or $label when set)
scenario() {
  local arch=$1 dir=$2 boxes=$3 files=$4
  shift 4
  local name=${label:-$dir} start
  start=$(seconds)
  expect "$arch $name: boxes" "$boxes" "$(drive "$arch" "$dir" "$@")"
  record "$arch $name" "$start"
  expect "$arch $name: files" "$files" "$(listing "$arch" "$dir")"
}

# --- 64-bit: the breadth -----------------------------------------------------

make_kit win64 road a.h b.h k.lib
road_files='./INCLUDE/
./INCLUDE/a.h: a.h
./INCLUDE/b.h: b.h
./LIB/
./LIB/k.lib: k.lib
./setup.exe (unchanged)'
scenario win64 road "$(ok_run)" "$road_files"
# A second run finds nothing to move and confirms again.
scenario win64 road "$(ok_run)" "$road_files"

make_kit win64 replacement a.h=new INCLUDE/a.h=old k.lib=new LIB/k.lib=old LIB/other.lib=kept
scenario win64 replacement "$(ok_run)" './INCLUDE/
./INCLUDE/a.h: new
./LIB/
./LIB/k.lib: new
./LIB/other.lib: kept
./setup.exe (unchanged)'

make_kit win64 upper-case A.H B.h K.LIB m.Lib
scenario win64 upper-case "$(ok_run)" './INCLUDE/
./INCLUDE/A.H: A.H
./INCLUDE/B.h: B.h
./LIB/
./LIB/K.LIB: K.LIB
./LIB/m.Lib: m.Lib
./setup.exe (unchanged)'

# Nothing here is a header or a library: the subdirectories appear, empty,
# and a directory whose name matches stays where it is.
make_kit win64 untouched readme.txt a.hpp a.h.txt lib.c k.lib.bak x.h/
scenario win64 untouched "$(ok_run)" './INCLUDE/
./LIB/
./a.h.txt: a.h.txt
./a.hpp: a.hpp
./k.lib.bak: k.lib.bak
./lib.c: lib.c
./readme.txt: readme.txt
./setup.exe (unchanged)
./x.h/'

# A plain file named INCLUDE: no header can be moved, and the one box says
# which stayed; the libraries move as usual.
make_kit win64 include-is-a-file INCLUDE=a-plain-file a.h b.h k.lib
scenario win64 include-is-a-file "$(incomplete_run "a.h, b.h.")" './INCLUDE: a-plain-file
./LIB/
./LIB/k.lib: k.lib
./a.h: a.h
./b.h: b.h
./setup.exe (unchanged)'

# A read-only source is copied but cannot be deleted: it stays, and is named.
make_kit win64 read-only a.h b.h k.lib
chmod a-w "$work/read-only/a.h"
scenario win64 read-only "$(incomplete_run "a.h.")" './INCLUDE/
./INCLUDE/a.h: a.h ro
./INCLUDE/b.h: b.h
./LIB/
./LIB/k.lib: k.lib
./a.h: a.h ro
./setup.exe (unchanged)'

# Names Linux allows and Windows forbids. Wine lists them, but cannot open
# them by that name: a:b.h fails as "not found", which once passed for a
# file another run had moved (no word, exit code 0). None is acted on; each
# stays and is named, and the rest of the kit moves.
make_kit win64 forbidden-names 'a:b.h' 'p|.h' 'q"d.h' 's*.h' ok.h
scenario win64 forbidden-names "$(incomplete_run 'a:b.h, p|.h, q"d.h, s*.h.')" './INCLUDE/
./INCLUDE/ok.h: ok.h
./LIB/
./a:b.h: a:b.h
./p|.h: p|.h
./q"d.h: q"d.h
./s*.h: s*.h
./setup.exe (unchanged)'

# A program writing w.h while the installer runs: it appends a line, the
# installer runs, then it appends a second line and closes. Sharing delete
# (share mode 7), it lets DeleteFileA succeed, the file then goes when the
# writer closes it, and the second line with it; the installer must leave
# such a file alone and name it. The same writer sharing no delete (3) is
# the control: there Windows itself keeps the file.
for share in 7 3; do
  dir=share-writer-$share
  markers=$work/$dir-markers
  make_kit win64 "$dir" a.h w.h
  mkdir -p "$markers"
  start=$(seconds)
  WRITER_TIMEOUT=300 "$wine64" build/win64/tests/windows/share_writer.exe "$(windows_path "$work/$dir/w.h")" \
    "$share" "$(windows_path "$markers/ready")" "$(windows_path "$markers/go")" >"$markers/writer.out" 2>&1 &
  writer=$!
  for _ in $(seq 1200); do [ -e "$markers/ready" ] && break; sleep 0.1; done
  [ -e "$markers/ready" ] || fail "win64 $dir: the writer did not get ready"
  boxes=$(drive win64 "$dir")
  touch "$markers/go"
  writer_status=0
  wait "$writer" || writer_status=$?
  record "win64 $dir" "$start"
  expect "win64 $dir: boxes" "$(incomplete_run "w.h.")" "$boxes"
  expect "win64 $dir: the writer wrote both lines" "writer: both lines written
exit code 0" "$(tr -d '\r' <"$markers/writer.out"; echo "exit code $writer_status")"
  expect "win64 $dir: files" './INCLUDE/
./INCLUDE/a.h: a.h
./LIB/
./setup.exe (unchanged)
./w.h: w.hfirst line
second line' "$(listing win64 "$dir")"
done

# Captions from command lines written exactly as a creator may write them.
make_kit win64 captions
captions_dir=$(windows_path "$work/captions")
while IFS='|' read -r what command_line caption; do
  label="captions: $what" scenario win64 captions "$(ok_run "$caption")" './INCLUDE/
./LIB/
./setup.exe (unchanged)' "$command_line"
done <<EOF
quoted path, trailing space|"$captions_dir\\setup.exe" |setup.exe
quoted path and an argument|"$captions_dir\\setup.exe" /s|setup.exe" /s
a backslash in an argument|"$captions_dir\\setup.exe" D:\\tmp\\x|x
a leading number|12setup.exe|setup.exe
EOF

# Our start-up under a probe WinMain: the x87 control word WinMain begins
# with, its arguments, the command-line tail, and the exit code passed on.
mkdir -p "$work/a folder"
cp build/win64/tests/windows/start_probe.exe "$work/a folder/"
probe=$(windows_path "$work/a folder/start_probe.exe")
tab=$'\t'
while IFS='|' read -r what command_line tail; do
  start=$(seconds)
  expect "win64 start-up: $what" \
    "$(box "start probe" "control word 1332, instance this module, previous null, show 10, tail [$tail]"; echo "exit code: 7")" \
    "$(BOX_COMMAND_LINE=$command_line "$wine64" build/win64/tests/windows/box_driver.exe "$probe" "$(windows_path "$work")" 2>&1)"
  record "win64 start-up: $what" "$start"
done <<EOF
quoted path with a blank, arguments|"$probe"  /s  x|/s  x
quoted path, trailing blank|"$probe" |
bare name, tab and blank, quoted argument|start_probe.exe$tab a "b c"|a "b c"
EOF

# --- 64-bit: on a user's desktop ---------------------------------------------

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
# that name from the program's folder, as Windows does for any DLL that is
# not a known one: the box must not load it. The guard test below is the
# positive control: the same box, without our start-up, does load it.
planted_overrides="$WINEDLLOVERRIDES;uxtheme=n,b"
planted_marker=planted-dll-loaded
make_kit win64 planted-dll a.h
cp build/win64/tests/windows/planted/uxtheme.dll "$work/planted-dll/"
WINEDLLOVERRIDES=$planted_overrides scenario win64 planted-dll "$(ok_run)" './INCLUDE/
./INCLUDE/a.h: a.h
./LIB/
./setup.exe (unchanged)
./uxtheme.dll (a DLL)'
[ ! -e "$work/planted-dll/$planted_marker" ] && echo "ok: win64 planted-dll: the planted DLL was not loaded" ||
  fail "win64 planted-dll: the planted DLL was loaded"

# Names outside every ANSI code page are found and moved: the manifest makes
# UTF-8 the program's code page. Without it (the control) they come back
# from the search as question marks and stay.
make_kit win64 non-latin ядро.h 核心.h тест.lib
scenario win64 non-latin "$(ok_run)" './INCLUDE/
./INCLUDE/ядро.h: ядро.h
./INCLUDE/核心.h: 核心.h
./LIB/
./LIB/тест.lib: тест.lib
./setup.exe (unchanged)'
make_kit win64 non-latin-control ядро.h 核心.h тест.lib
cp build/win64/tests/windows/setup_without_resources.exe "$work/non-latin-control/setup.exe"
start=$(seconds)
expect "win64 non-latin-control: without the manifest the names stay" 'exit code: 1
./тест.lib: тест.lib
./ядро.h: ядро.h
./核心.h: 核心.h' "$(drive win64 non-latin-control | tail -n 1; listing win64 non-latin-control | grep -v -e '/$' -e '^./setup.exe')"
record "win64 non-latin-control" "$start"

# Started at the root of a drive: INCLUDE and LIB land at the root.
make_kit win64 drive-root a.h k.lib
drive_letter=k: scenario win64 drive-root "$(ok_run)" './INCLUDE/
./INCLUDE/a.h: a.h
./LIB/
./LIB/k.lib: k.lib
./setup.exe (unchanged)'

# Windows matches a pattern against the 8.3 short name too, so "*.lib" also
# finds these names (the control lists what the search finds); only y.lib
# really is a library, and the others stay without a word.
make_kit win64 short-names data.libs k.library x.lib~ y.lib
expect "win64 short-names: the search matches the short names (control)" 'data.libs
k.library
x.lib~
y.lib' "$(cd "$work/short-names" && "$wine64" cmd /c dir /b '*.lib' 2>&1 | tr -d '\r' | LC_ALL=C sort)"
scenario win64 short-names "$(ok_run)" './INCLUDE/
./LIB/
./LIB/y.lib: y.lib
./data.libs: data.libs
./k.library: k.library
./setup.exe (unchanged)
./x.lib~: x.lib~'

# Every copy is on disk before its source goes. Under Wine FlushFileBuffers
# is an fsync in the program's own process, while the wineserver unlinks a
# deleted file; both are traced (the server by attaching to it), and for
# each file the copy's fsync must have ended before its source's unlink
# began. The program's tracer is stopped as soon as the driver reports the
# exit code: the desktop process that the box started lives on for a while
# after, and a tracer that follows it would wait for it.
make_kit win64 flush-order a.h b.h k.lib
start=$(seconds)
strace -qq -f -p "$server_pid" -e trace=unlink,unlinkat -ttt -T -y -o "$work/server.trace" &
server_tracer=$!
attached=no
for _ in $(seq 100); do
  if grep -q "^TracerPid:\s*$server_tracer\$" "/proc/$server_pid/status"; then attached=yes; break; fi
  sleep 0.1
done
[ "$attached" = yes ] || fail "win64 flush-order: the wineserver could not be traced"
strace -qq -f -e trace=fsync,fdatasync -ttt -T -y -o "$work/program.trace" "$wine64" \
  build/win64/tests/windows/box_driver.exe "$(windows_path "$work/flush-order/setup.exe")" \
  "$(windows_path "$work/flush-order")" >"$work/flush-order.out" 2>&1 &
program_tracer=$!
for _ in $(seq 1200); do
  grep -qs -e '^exit code:' -e '^timed out' -e '^could not' "$work/flush-order.out" && break
  sleep 0.1
done
kill "$program_tracer" "$server_tracer" 2>/dev/null || true
wait "$program_tracer" "$server_tracer" 2>/dev/null || true
record "win64 flush-order (traced)" "$start"
expect "win64 flush-order: boxes" "$(ok_run)" "$(cat "$work/flush-order.out")"
# flush_order DIR TARGET...: for each TARGET (INCLUDE/a.h), whether the copy
# DIR/TARGET was flushed before its source DIR/a.h was unlinked. An fsync
# line reads "PID TIME fsync(FD</path>) = 0 <DURATION>", an unlink line
# "PID TIME unlink("/path") = 0 <DURATION>" (or unlinkat(AT_FDCWD, ...)).
flush_order() {
  local dir=$1 target
  shift
  for target in "$@"; do
    awk -v copy="<$dir/$target>)" -v source="\"$dir/${target#*/}\"" -v name="${target#*/}" '
      function duration() { d = $NF; gsub(/[<>]/, "", d); return d + 0 }
      FILENAME ~ /program/ && / = 0 </ && ($3 ~ /^f(data)?sync\(/) && index($0, copy) {
        end = $2 + duration()
        if (flushed == "" || end < flushed) flushed = end
      }
      FILENAME ~ /server/ && / = 0 </ && ($3 ~ /^unlink\(/ || $3 ~ /^unlinkat\(AT_FDCWD,/) && index($0, source) {
        if (deleted == "" || $2 < deleted) deleted = $2
      }
      END {
        if (flushed == "") print name ": the copy was never flushed"
        else if (deleted == "") print name ": the source was never deleted"
        else if (flushed >= deleted) print name ": the source was deleted before its copy was flushed"
        else print name ": flushed, then deleted"
      }' "$work/program.trace" "$work/server.trace"
  done
}
expect "win64 flush-order: each copy flushed before its source was deleted" 'a.h: flushed, then deleted
b.h: flushed, then deleted
k.lib: flushed, then deleted' "$(flush_order "$work/flush-order" INCLUDE/a.h INCLUDE/b.h LIB/k.lib)"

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
guard win64

# --- 32-bit: the product itself, in one run that covers the most ---------------

# It runs as a vendor ships it: signed, here with a throwaway certificate.
mkdir -p build/win32-signed
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/sign.key" -out "$work/sign.crt" -days 2 \
  -subj "/CN=Korimba test" -addext extendedKeyUsage=codeSigning 2>/dev/null
rm -f build/win32-signed/setup.exe
osslsigncode sign -key "$work/sign.key" -certs "$work/sign.crt" -h sha256 \
  -in build/win32/setup.exe -out build/win32-signed/setup.exe >/dev/null
# Started at the root of a drive with a quoted path and a trailing blank as
# its command line, beside a planted uxtheme.dll that Wine is told to
# prefer: a read-only source (the one box names it), upper case, a
# replacement, an untouched file, names outside every ANSI code page, and
# names that match "*.lib" only through their short form.
make_kit win32-signed product a.h B.H k.lib LIB/k.lib=old readme.txt ядро.h 核心.h тест.lib data.libs x.lib~
cp build/win32/tests/windows/planted/uxtheme.dll "$work/product/"
chmod a-w "$work/product/a.h"
WINEDLLOVERRIDES=$planted_overrides drive_letter=k: scenario win32-signed product "$(incomplete_run "a.h.")" './INCLUDE/
./INCLUDE/B.H: B.H
./INCLUDE/a.h: a.h ro
./INCLUDE/ядро.h: ядро.h
./INCLUDE/核心.h: 核心.h
./LIB/
./LIB/k.lib: k.lib
./LIB/тест.lib: тест.lib
./a.h: a.h ro
./data.libs: data.libs
./readme.txt: readme.txt
./setup.exe (unchanged)
./uxtheme.dll (a DLL)
./x.lib~: x.lib~' '"K:\setup.exe" '
[ ! -e "$work/product/$planted_marker" ] && echo "ok: win32-signed product: the planted DLL was not loaded" ||
  fail "win32-signed product: the planted DLL was loaded"
# qemu does not restore the x87 instruction and operand pointers; the
# 64-bit run above checks them on the real processor.
guard win32 --skip-pointers

echo
echo "time taken:"
printf '  %s\n' "${timings[@]}"
if [ "$failures" -ne 0 ]; then
  echo "$failures Windows check(s) failed"
  exit 1
fi
echo "all Windows checks passed"
