#!/usr/bin/env bash
# The release and the Windows headers: the source at two different paths
# (the checkout and a copy), built at different times, gives the same bytes
# for every Windows program; the checksum file checks; RSA and EC signatures
# verify and come off to give the unsigned bytes, as does a timestamp from
# an authority of our own on 127.0.0.1; signing inputs and certificates that
# Windows would reject, and timestamp servers that fail, are refused without
# touching dist/; every program keeps ASLR and DEP and declares Windows 7;
# the version resource names the company and the copyright.
#   tests/windows/release_test.sh
# Needs what scripts/windows-deps.sh installs (no Wine: nothing runs here).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# The report (check, record, finish) is that of the Wine runs.
source "$root/tests/windows/lib.sh"
record_width=40

work=$(mktemp -d)
tsa_pids=()
trap 'for pid in "${tsa_pids[@]}"; do kill "$pid" 2>/dev/null; done; rm -rf "$work"' EXIT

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
# certificate NAME ALGORITHM EXTENSIONS [OPENSSL-CA-OPTIONS]: a self-signed
# $keys/NAME.crt for a new $keys/NAME.key (rsa: 2048 bits; ec: P-256; or
# another algorithm of openssl genpkey), with the extensions given as
# "a=b;c=d", valid for 2 days from now unless the options give other dates.
cat >"$keys/ca.cnf" <<'EOF'
[ca]
default_ca = test
[test]
database = index
new_certs_dir = .
rand_serial = yes
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
EOF
: >"$keys/index"
certificate() {
  local name=$1 algorithm=$2 extensions=$3
  shift 3
  case $algorithm in
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/$name.key" 2>/dev/null ;;
    ec) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$keys/$name.key" ;;
    *) openssl genpkey -algorithm "$algorithm" -out "$keys/$name.key" ;;
  esac
  openssl req -new -key "$keys/$name.key" -subj "/CN=Korimba test $name" -out "$keys/$name.csr"
  tr ';' '\n' <<<"$extensions" >"$keys/$name.ext"
  (cd "$keys" && openssl ca -batch -notext -selfsign -config ca.cnf -keyfile "$name.key" -in "$name.csr" \
    -extfile "$name.ext" -out "$name.crt" -days 2 "$@") 2>/dev/null
}
certificate ec ec "extendedKeyUsage=codeSigning"
certificate ec-other ec "extendedKeyUsage=codeSigning"
# The same EC key written with its curve's parameters spelt out, where the
# certificate names the curve.
openssl pkey -in "$keys/ec.key" -ec_param_enc explicit -out "$keys/ec-explicit.key"

# Signing inputs that cannot work, before there is any dist/: each is
# refused with a message naming what is wrong, and no dist/ appears.
while IFS='|' read -r what key cert message; do
  release "$a" --sign "$keys/$key" "$keys/$cert"
  check "refused: $what (exit code $status)" [ "$status" -ne 0 ]
  check "refused: $what: says why" grep -qF "$message" <<<"$err"
  check "refused: $what: no dist/" [ ! -e "$a/dist" ]
done <<EOF
a key that is not the certificate's|one.key|two.crt|does not belong to the certificate
an EC key that is not the certificate's|ec-other.key|ec.crt|does not belong to the certificate
an EC key for an RSA certificate|ec.key|one.crt|does not belong to the certificate
a missing key|missing.key|one.crt|cannot read $keys/missing.key
a missing certificate|one.key|missing.crt|cannot read $keys/missing.crt
a certificate given as the key|one.crt|one.crt|holds no PEM private key
a key given as the certificate|one.key|one.key|holds no PEM certificate
EOF
# Options that do not make a release: the usage, exit code 2.
while IFS='|' read -r what arguments; do
  release "$a" $arguments
  check "refused: $what (exit code $status)" [ "$status" -eq 2 ]
done <<EOF
--sign without a certificate|--sign $keys/one.key
a timestamp without a signature|--timestamp http://127.0.0.1:1
a timestamp root without a timestamp|--sign $keys/one.key $keys/one.crt --timestamp-ca $keys/one.crt
two signatures|--sign $keys/one.key $keys/one.crt --sign $keys/two.key $keys/two.crt
EOF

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

# Every Windows program of both presets, tests included, built in the
# checkout itself and in the second copy (another path, with blanks): the
# same bytes, and the release is the preset's setup.exe. The checkout's
# builds are the ones the Wine runs (run.sh) then use as they are.
start=$(seconds)
for dir in "$root" "$b"; do
  for preset in win32 win64; do
    (cd "$dir" && cmake --preset "$preset" && cmake --build --preset "$preset") >"$work/build.log" 2>&1 ||
      { cat "$work/build.log"; fail "build $preset in $dir"; }
  done
done
record "win32 and win64 presets, twice" "$start"
programs=$(cd "$root/build" && find win32 win64 -name '*.exe' -not -path '*/CMakeFiles/*' | LC_ALL=C sort)
for preset in win32 win64; do
  check "$preset/setup.exe among the programs" grep -qx "$preset/setup.exe" <<<"$programs"
done
for program in $programs; do
  check "the same bytes: $program" cmp "$root/build/$program" "$b/build/$program"
done
check "the release is the win32 preset's setup.exe" cmp "$unsigned" "$root/build/win32/setup.exe"

# The header of each: no time stamp; ASLR with a relocation table that has
# entries; DEP, and no section both writable and executable; the
# high-entropy range for the 64-bit ones; Windows 7 (6.1)
# as the operating-system and subsystem version. The version resource of
# each setup.exe names the company and the copyright.
start=$(seconds)
if (cd "$root/build" && /usr/bin/python3 - $programs) <<'EOF'; then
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
    write_and_execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"] | \
        pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    for section in pe.sections:
        if section.Characteristics & write_and_execute == write_and_execute:
            problems.append("section %s both writable and executable" % section.Name.rstrip(b"\0").decode())
    header = pe.OPTIONAL_HEADER
    versions = "OS %d.%d, subsystem %d.%d" % (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion,
                                              header.MajorSubsystemVersion, header.MinorSubsystemVersion)
    if versions != "OS 6.1, subsystem 6.1":
        problems.append("not Windows 7: " + versions)
    strings = {}
    if path.endswith("/setup.exe"):
        for info in getattr(pe, "FileInfo", []):
            for entry in info:
                for table in getattr(entry, "StringTable", []):
                    strings.update((key.decode(), value.decode()) for key, value in table.entries.items())
        for key, value in (("CompanyName", "Korimba"), ("LegalCopyright", "Copyright (C) 2026 Korimba")):
            if strings.get(key) != value:
                problems.append("%s is %r" % (key, strings.get(key)))
    print("%s: %s" % ("FAILED" if problems else "ok", path))
    print("    %s, %d relocations, %s" % (", ".join(name for name, bit in wanted.items() if flags & bit), relocations,
                                          versions))
    if strings:
        print("    CompanyName %r, LegalCopyright %r" % (strings.get("CompanyName"), strings.get("LegalCopyright")))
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

# Signed: the signature verifies, the checksum file is the signed file's,
# and removing the signature gives the unsigned bytes.
# signed WHAT CA TSA-CA ARGUMENTS...: a signed release in $a with ARGUMENTS,
# verified against CA and, when not empty, its timestamp against TSA-CA.
sizes=()
signed() {
  local what=$1 ca=$2 tsa_ca=$3
  shift 3
  local start
  start=$(seconds)
  release "$a" "$@"
  record "signed: $what" "$start"
  check "$what: signed release (exit code $status)" [ "$status" -eq 0 ]
  check "$what: sha256sum -c" bash -c "cd '$a/dist' && sha256sum -c --quiet SHA256SUMS"
  verified=$(osslsigncode verify -CAfile "$ca" ${tsa_ca:+-TSA-CAfile "$tsa_ca"} -in "$a/dist/setup.exe" 2>&1 || true)
  check "$what: osslsigncode verify: ok" grep -qx "Signature verification: ok" <<<"$verified"
  rm -f "$work/stripped.exe"
  osslsigncode remove-signature -in "$a/dist/setup.exe" -out "$work/stripped.exe" >/dev/null
  check "$what: without its signature it is the unsigned release" cmp "$work/stripped.exe" "$unsigned"
  sizes+=("$(printf '%-32s %5d bytes' "$what" "$(stat -c %s "$a/dist/setup.exe")")")
}
signed "RSA-2048" "$keys/one.crt" "" --sign "$keys/one.key" "$keys/one.crt"
check "the signed release says so" grep -qF "signed for subject=CN = Korimba test one" <<<"$out"
check "the signed release says until when Windows accepts it" \
  grep -q "^not timestamped: Windows accepts the signature until the certificate expires on " <<<"$out"
signed "EC P-256" "$keys/ec.crt" "" --sign "$keys/ec.key" "$keys/ec.crt"
# Signed with one self-made EC P-256 certificate and no timestamp, the
# release stays within 9 KiB (a certificate authority's chain or a
# timestamp adds more).
ec_size=$(stat -c %s "$a/dist/setup.exe")
check "EC P-256: the signed release has $ec_size bytes, at most 9216" [ "$ec_size" -le 9216 ]
signed "EC P-256, parameters spelt out" "$keys/ec.crt" "" --sign "$keys/ec-explicit.key" "$keys/ec.crt"

# authority DIR [--fail]: starts a timestamp authority of ours in DIR, on
# 127.0.0.1, for five minutes at most; its port is in $port.
authority() {
  mkdir "$1"
  /usr/bin/python3 "$root/tests/windows/timestamp_authority.py" "$1" 300 "${@:2}" >"$1/port" 2>"$1/log" &
  tsa_pids+=($!)
  for _ in $(seq 100); do
    [ -s "$1/port" ] && break
    sleep 0.1
  done
  port=$(cat "$1/port")
}
authority "$work/tsa"
tsa_port=$port
authority "$work/failing-tsa" --fail
failing_port=$port
# A port that nothing listens on: taken from the system, then let go.
dead_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The options in another order than the usage's.
signed "RSA-2048 with a timestamp" "$keys/one.crt" "$work/tsa/tsa.crt" --timestamp "http://127.0.0.1:$tsa_port" \
  --timestamp-ca "$work/tsa/tsa.crt" --sign "$keys/one.key" "$keys/one.crt"
check "the timestamp verifies" grep -qx "Timestamp Server Signature verification: ok" <<<"$verified"
check "the timestamped release says so" grep -qxF \
  "timestamped by http://127.0.0.1:$tsa_port: Windows accepts the signature after the certificate expires" <<<"$out"
echo "    signed sizes (unsigned $(stat -c %s "$unsigned") bytes):"
printf '      %s\n' "${sizes[@]}"

# Certificates that Windows would refuse, and timestamps that cannot be had
# or checked: each refused, saying why, with the timestamped release above
# left in dist/ as it was.
certificate server rsa "extendedKeyUsage=serverAuth"
certificate expired rsa "extendedKeyUsage=codeSigning" -startdate 20200101000000Z -enddate 20210101000000Z
certificate future rsa "extendedKeyUsage=codeSigning" -startdate 20990101000000Z -enddate 20990201000000Z
certificate encipher rsa "extendedKeyUsage=codeSigning;keyUsage=keyEncipherment"
certificate ed25519 ED25519 "extendedKeyUsage=codeSigning"
cp -a "$a/dist" "$work/dist.before"
while IFS='|' read -r what key cert options message; do
  release "$a" --sign "$keys/$key" "$keys/$cert" $options
  check "refused: $what (exit code $status)" [ "$status" -ne 0 ]
  check "refused: $what: says why" grep -qF "$message" <<<"$err"
  check "refused: $what: dist/ as it was" diff -r "$work/dist.before" "$a/dist"
done <<EOF
a certificate for servers|server.key|server.crt||is not for code signing (extended key usage: TLS Web Server Authentication)
an expired certificate|expired.key|expired.crt||expired on Jan  1 00:00:00 2021 GMT
a certificate not yet valid|future.key|future.crt||is not valid before Jan  1 00:00:00 2099 GMT
a key usage without signatures|encipher.key|encipher.crt||does not allow digital signatures (key usage: Key Encipherment)
an Ed25519 key|ed25519.key|ed25519.crt||holds a key Windows cannot verify a signature of
a timestamp server that fails|one.key|one.crt|--timestamp http://127.0.0.1:$failing_port|no timestamp from http://127.0.0.1:$failing_port
a timestamp server that is not there|one.key|one.crt|--timestamp http://127.0.0.1:$dead_port|no timestamp from http://127.0.0.1:$dead_port
a timestamp authority of unknown root|one.key|one.crt|--timestamp http://127.0.0.1:$tsa_port|the timestamp from http://127.0.0.1:$tsa_port does not verify
EOF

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

# Ended by TERM between the two renames that swap dist/: the earlier release
# comes back whole. The mv that would bring the new dist/ in is the moment.
mkdir "$work/interrupted"
cat >"$work/interrupted/mv" <<'EOF'
#!/bin/sh
case $1 in */release.*/dist) kill -TERM "$PPID"; exit 1 ;; esac
exec /bin/mv "$@"
EOF
chmod +x "$work/interrupted/mv"
PATH=$work/interrupted:$PATH release "$b"
check "a release ended between its renames (exit code $status)" [ "$status" -eq 143 ]
check "a release ended between its renames leaves the earlier dist/setup.exe" cmp "$b/dist/setup.exe" "$unsigned"
check "a release ended between its renames leaves the earlier SHA256SUMS" \
  cmp "$b/dist/SHA256SUMS" "$work/SHA256SUMS.before"

finish release
