#!/usr/bin/env bash
# The release and the Windows headers: two copies of the source at different
# paths, built at different times, give the same bytes for every Windows
# program; the checksum file checks; a signature verifies and comes off to
# give the unsigned bytes; signing inputs that cannot work are refused
# without touching dist/; every program keeps ASLR and DEP.
#   tests/windows/release_test.sh
# Needs what scripts/windows-deps.sh installs (no Wine: nothing runs here).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

seconds() { date +%s.%N; }
timings=()
record() { timings+=("$(awk -v name="$1" -v from="$2" -v to="$(seconds)" 'BEGIN { printf "%-40s %6.1f s", name, to - from }')"); }

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# check NAME COMMAND...: passes when COMMAND succeeds.
check() {
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else fail "$name"; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two copies of the source as it is checked out, uncommitted changes
# included, at paths of different lengths, one with blanks in it.
copy_source() {
  mkdir -p "$1"
  tar -C "$root" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$1" -xf -
}
a=$work/a/korimba
b="$work/a second copy/further down/korimba"
copy_source "$a"
copy_source "$b"

# release DIR [ARGUMENTS]: runs the release in DIR, keeping what it printed
# in $out and $err and its exit code in $status.
release() {
  local dir=$1
  shift
  status=0
  (cd "$dir" && scripts/release.sh "$@") >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# Throwaway signing keys: two certificates, so that one's key can be paired
# with the other's certificate.
keys=$work/keys
mkdir "$keys"
for name in one two; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/$name.key" -out "$keys/$name.crt" -days 2 \
    -subj "/CN=Korimba test $name" -addext extendedKeyUsage=codeSigning 2>/dev/null
done

# Signing inputs that cannot work, before there is any dist/: each is
# refused with a message naming what is wrong, and no dist/ appears.
while IFS='|' read -r what key cert message; do
  release "$a" --sign "$keys/$key" "$keys/$cert"
  check "refused: $what (exit code $status)" [ "$status" -ne 0 ]
  check "refused: $what: says why" grep -qF "$message" <<<"$err"
  check "refused: $what: no dist/" [ ! -e "$a/dist" ]
done <<EOF
a key that is not the certificate's|one.key|two.crt|does not belong to the certificate
a missing key|missing.key|one.crt|cannot read $keys/missing.key
a missing certificate|one.key|missing.crt|cannot read $keys/missing.crt
a certificate given as the key|one.crt|one.crt|holds no PEM private key
a key given as the certificate|one.key|one.key|holds no PEM certificate
EOF
release "$a" --sign "$keys/one.key"
check "refused: --sign without a certificate (exit code $status)" [ "$status" -eq 2 ]

# Two releases, the second later, under another time zone and with a
# SOURCE_DATE_EPOCH, which the linker would take for a time stamp.
start=$(seconds)
release "$a"
check "release in $a (exit code $status)" [ "$status" -eq 0 ]
record "release" "$start"
SOURCE_DATE_EPOCH=86400 TZ=UTC-14 release "$b"
check "release in $b (exit code $status)" [ "$status" -eq 0 ]
for dir in "$a" "$b"; do
  check "sha256sum -c in $dir/dist" bash -c "cd '$dir/dist' && sha256sum -c --quiet SHA256SUMS"
  check "dist/ holds setup.exe and SHA256SUMS only" [ "$(ls "$dir/dist" | tr '\n' ' ')" = "SHA256SUMS setup.exe " ]
done
check "the two releases are the same bytes" cmp "$a/dist/setup.exe" "$b/dist/setup.exe"
check "the release prints its checksum" grep -qxF "$(cat "$b/dist/SHA256SUMS")" <<<"$out"
unsigned=$work/unsigned.exe
cp "$b/dist/setup.exe" "$unsigned"

# Every Windows program of both presets, tests included, built in both
# copies: the same bytes, and the release is the preset's setup.exe.
start=$(seconds)
for dir in "$a" "$b"; do
  for preset in win32 win64; do
    (cd "$dir" && cmake --preset "$preset" && cmake --build --preset "$preset") >"$work/build.log" 2>&1 ||
      { cat "$work/build.log"; fail "build $preset in $dir"; }
  done
done
record "win32 and win64 presets, twice" "$start"
programs=$(cd "$a/build" && find win32 win64 -name '*.exe' -not -path '*/CMakeFiles/*' | LC_ALL=C sort)
for preset in win32 win64; do
  check "$preset/setup.exe among the programs" grep -qx "$preset/setup.exe" <<<"$programs"
done
for program in $programs; do
  check "the same bytes: $program" cmp "$a/build/$program" "$b/build/$program"
done
check "the release is the win32 preset's setup.exe" cmp "$unsigned" "$a/build/win32/setup.exe"

# The header of each: no time stamp; ASLR with a relocation table that has
# entries; DEP; the high-entropy range for the 64-bit ones.
start=$(seconds)
if (cd "$a/build" && /usr/bin/python3 - $programs) <<'EOF'; then
import sys
import pefile

DYNAMIC_BASE = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"]
NX_COMPAT = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"]
HIGH_ENTROPY_VA = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA"]
RELOCS_STRIPPED = pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]

bad = 0
for path in sys.argv[1:]:
    pe = pefile.PE(path)
    wide = pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    sections = [s.Name.rstrip(b"\0") for s in pe.sections]
    # Type 0 entries only pad a block to a multiple of four bytes.
    blocks = getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
    relocations = sum(1 for block in blocks for entry in block.entries if entry.type != 0)
    wanted = {"DYNAMIC_BASE": DYNAMIC_BASE, "NX_COMPAT": NX_COMPAT}
    if wide:
        wanted["HIGH_ENTROPY_VA"] = HIGH_ENTROPY_VA
    problems = ["no " + name for name, bit in wanted.items() if not flags & bit]
    if pe.FILE_HEADER.TimeDateStamp != 0:
        problems.append("time stamp %#x" % pe.FILE_HEADER.TimeDateStamp)
    if pe.FILE_HEADER.Characteristics & RELOCS_STRIPPED:
        problems.append("relocations stripped")
    if b".reloc" not in sections or relocations == 0:
        problems.append("no relocations")
    print("%s: %s" % ("FAILED" if problems else "ok", path))
    print("    %s, %d relocations" % (", ".join(name for name, bit in wanted.items() if flags & bit), relocations))
    if problems:
        print("    " + "; ".join(problems))
        bad += 1
sys.exit(1 if bad else 0)
EOF
  :
else
  fail "the header flags above"
fi
record "header flags" "$start"

# Signed: the signature verifies against the certificate, the checksum file
# is the signed file's, and removing the signature gives the unsigned bytes.
start=$(seconds)
release "$a" --sign "$keys/one.key" "$keys/one.crt"
record "signed release" "$start"
check "signed release (exit code $status)" [ "$status" -eq 0 ]
check "the signed release says so" grep -qF "signed for subject=CN = Korimba test one" <<<"$out"
check "sha256sum -c of the signed release" bash -c "cd '$a/dist' && sha256sum -c --quiet SHA256SUMS"
verified=$(osslsigncode verify -CAfile "$keys/one.crt" -in "$a/dist/setup.exe" 2>&1 || true)
check "osslsigncode verify: ok" grep -qx "Signature verification: ok" <<<"$verified"
osslsigncode remove-signature -in "$a/dist/setup.exe" -out "$work/stripped.exe" >/dev/null
check "without its signature it is the unsigned release" cmp "$work/stripped.exe" "$unsigned"
echo "    unsigned $(stat -c %s "$unsigned") bytes, signed $(stat -c %s "$a/dist/setup.exe") bytes"

# A signing tool that fails after writing part of its output, with an
# earlier release in dist/: that release stays, whole.
mkdir "$work/failing"
cat >"$work/failing/osslsigncode" <<'EOF'
#!/bin/sh
while [ $# -gt 0 ]; do
  [ "$1" = -out ] && printf 'MZ' >"$2"
  shift
done
exit 1
EOF
chmod +x "$work/failing/osslsigncode"
cp "$b/dist/SHA256SUMS" "$work/SHA256SUMS.before"
PATH=$work/failing:$PATH release "$b" --sign "$keys/two.key" "$keys/two.crt"
check "a failed signing (exit code $status)" [ "$status" -ne 0 ]
check "a failed signing says so" grep -qF "signing failed" <<<"$err"
check "a failed signing leaves the earlier dist/setup.exe" cmp "$b/dist/setup.exe" "$unsigned"
check "a failed signing leaves the earlier SHA256SUMS" cmp "$b/dist/SHA256SUMS" "$work/SHA256SUMS.before"

echo
echo "time taken:"
printf '  %s\n' "${timings[@]}"
if [ "$failures" -ne 0 ]; then
  echo "$failures release check(s) failed"
  exit 1
fi
echo "all release checks passed"
