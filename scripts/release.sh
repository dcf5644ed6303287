#!/usr/bin/env bash
# Builds the release, the 32-bit setup.exe, from a clean build directory and
# writes dist/setup.exe and dist/SHA256SUMS. The same source gives the same
# bytes on any machine, so anyone can check a shipped file against it.
#   scripts/release.sh                            unsigned
#   scripts/release.sh --sign KEY.pem CERT.pem    signed (Authenticode) first
# dist/ is replaced only once everything has succeeded: a failed run leaves
# it exactly as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: scripts/release.sh [--sign KEY.pem CERT.pem]" >&2
  exit 2
}
die() {
  echo "release: $*; dist/ was left as it was" >&2
  exit 1
}

key=
cert=
case $# in
  0) ;;
  3) [ "$1" = --sign ] || usage; key=$2; cert=$3 ;;
  *) usage ;;
esac

packages=(cmake make g++-mingw-w64-i686-win32)
if [ -n "$key" ]; then
  for file in "$key" "$cert"; do
    [ -f "$file" ] && [ -r "$file" ] || die "cannot read $file"
  done
  key=$(realpath "$key")
  cert=$(realpath "$cert")
  packages+=(osslsigncode openssl)
fi
"$root/scripts/install-deps.sh" "${packages[@]}"

# Refuse a key and certificate that cannot sign before building anything.
# The certificate comes first in its file, followed by any intermediates.
# An encrypted key is left to osslsigncode, which asks for its pass phrase
# once and refuses a key that is not the certificate's itself.
if [ -n "$key" ]; then
  cert_key=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) || die "$cert holds no PEM certificate"
  subject=$(openssl x509 -in "$cert" -noout -subject -nameopt oneline)
  grep -q -- '-----BEGIN .*PRIVATE KEY-----' "$key" || die "$key holds no PEM private key"
  if ! grep -q ENCRYPTED "$key"; then
    own_key=$(openssl pkey -in "$key" -pubout 2>/dev/null) || die "$key holds no private key that can be read"
    [ "$cert_key" = "$own_key" ] || die "the key $key does not belong to the certificate $cert"
  fi
fi

mkdir -p "$root/build"
work=$(mktemp -d "$root/build/release.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/dist
mkdir "$stage"

# The win32 preset's compiler and flags, in a build directory of its own so
# that nothing left from an earlier build takes part.
(
  cd "$root"
  cmake --preset win32 -B "$work/build" -DKORIMBA_TESTS=OFF
  cmake --build "$work/build" --target setup -j 2
) >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  die "the build failed"
}
unsigned=$work/build/setup.exe

if [ -n "$key" ]; then
  osslsigncode sign -key "$key" -certs "$cert" -h sha256 -in "$unsigned" -out "$stage/setup.exe" \
    >"$work/sign.log" 2>&1 || {
    cat "$work/sign.log" >&2
    die "signing failed"
  }
  # The signature must come off again to give the reproducible bytes, which
  # is how a signed release is checked against the source.
  osslsigncode remove-signature -in "$stage/setup.exe" -out "$work/stripped.exe" >"$work/sign.log" 2>&1 &&
    cmp -s "$work/stripped.exe" "$unsigned" || die "the signed setup.exe does not give back the unsigned build"
else
  cp "$unsigned" "$stage/setup.exe"
fi
(cd "$stage" && sha256sum setup.exe >SHA256SUMS)

# Swap the new dist/ in with two renames, so that it is never half written.
if [ -e "$root/dist" ]; then
  mv "$root/dist" "$work/old-dist"
fi
mv "$stage" "$root/dist" || {
  [ -e "$work/old-dist" ] && mv "$work/old-dist" "$root/dist"
  die "cannot write dist/"
}

size=$(stat -c %s "$root/dist/setup.exe")
if [ -n "$key" ]; then
  echo "dist/setup.exe: $size bytes, signed for $subject"
  echo "unsigned build: $(sha256sum <"$unsigned" | cut -d' ' -f1) ($(stat -c %s "$unsigned") bytes)"
else
  echo "dist/setup.exe: $size bytes, not signed"
fi
cat "$root/dist/SHA256SUMS"
