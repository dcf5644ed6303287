# The 32-bit product itself: its bytes, imports and subsystem, then one run
# under 32-bit Wine (through qemu-i386) that covers the most ground, and the
# guard test. Sourced by run.sh once Wine runs; uses lib.sh.

# The product itself: small, a GUI program, and importing nothing else: at
# most 8 KiB, sixteen blocks of 512 bytes (docs/windows.md says what they
# hold and what a signature adds).
product=build/win32/setup.exe
size=$(stat -c %s "$product")
[ "$size" -le 8192 ] && echo "ok: the 32-bit setup.exe has $size bytes" ||
  fail "the 32-bit setup.exe has $size bytes, more than 8192"
# How they are spent: the headers, then each section padded to 512 bytes.
i686-w64-mingw32-objdump -h "$product" | while read -r _ name section_size _ _ offset _; do
  if [[ $name == .* ]]; then printf '    %-7s %5d bytes at %5d\n' "$name" $((16#$section_size)) $((16#$offset)); fi
done
imports=$(i686-w64-mingw32-objdump -p "$product" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
expect "setup.exe imports kernel32 and user32 only" "kernel32.dll user32.dll " "$imports"
# The guard's copies between the caller's block and its scratch block stay
# 32 word copies inline (rep movsl with a count of 32), one each way beside
# its fsave and frstor; the product imports no memcpy or memmove they could
# have become.
disassembly=$(i686-w64-mingw32-objdump -d --no-show-raw-insn "$product")
expect "the guard copies its block as 32 words each way" "2 fsave 1 frstor 1" \
  "$(awk '/mov +\$0x20,%ecx/ { at = NR } /rep movsl/ && at && NR - at <= 3 { n++ } END { print n + 0 }' <<<"$disassembly") fsave $(grep -c 'fsave' <<<"$disassembly") frstor $(grep -c 'frstor' <<<"$disassembly")"
expect "setup.exe is a GUI program" "(Windows GUI)" \
  "$(i686-w64-mingw32-objdump -p "$product" | sed -n 's/^Subsystem\s*[0-9a-f]*\s*//p')"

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
kit win32-signed product a.h B.H k.lib LIB/k.lib=old readme.txt ядро.h 核心.h тест.lib data.libs x.lib~
cp build/win32/tests/windows/planted/uxtheme.dll "$work/product/"
chmod a-w "$work/product/a.h"
WINEDLLOVERRIDES=$planted_overrides drive_letter=k: scenario win32-signed product \
  "$(incomplete_run "a.h (read-only).$read_only_hint")" 'INCLUDE/
INCLUDE/B.H
INCLUDE/a.h
INCLUDE/ядро.h
INCLUDE/核心.h
LIB/
LIB/k.lib
LIB/тест.lib
a.h (read-only)
data.libs
readme.txt
setup.exe (unchanged)
uxtheme.dll (a DLL)
x.lib~' '"K:\setup.exe" '
[ ! -e "$work/product/$planted_marker" ] && echo "ok: win32-signed product: the planted DLL was not loaded" ||
  fail "win32-signed product: the planted DLL was loaded"
# The full disk, as with the 64-bit build (replace.sh).
full_disk win32-signed
# Each rename flushed with its directory before the source goes, as with the
# 64-bit build (desktop.sh).
kit win32-signed flush-order-32 a.h k.lib
start=$(seconds)
expect "win32-signed flush-order: boxes" "$(ok_run)" "$(traced_run win32-signed flush-order-32)"
record "win32-signed flush-order (traced)" "$start"
expect "win32-signed flush-order: each copy flushed and renamed on disk before its source was deleted" \
  'a.h: flushed, renamed, the directory flushed, then deleted
k.lib: flushed, renamed, the directory flushed, then deleted' \
  "$(flush_order "$work/flush-order-32" INCLUDE/a.h LIB/k.lib)"
# qemu does not restore the x87 instruction and operand pointers; the
# 64-bit run above checks them on the real processor.
guard win32 --skip-pointers
