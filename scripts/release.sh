#!/usr/bin/env bash
# Builds the release, the 32-bit setup.exe, from a clean build directory and
# writes dist/setup.exe and dist/SHA256SUMS. The same source gives the same
# bytes on any machine, so anyone can check a shipped file against it.
#   scripts/release.sh                                     unsigned
#   scripts/release.sh --sign KEY.pem CERT.pem             signed (Authenticode) first
#   scripts/release.sh --sign KEY.pem CERT.pem --timestamp URL [--timestamp-ca CA.pem]
#                                                          signed and timestamped (RFC 3161)
# dist/ is replaced only once everything has succeeded, a signed file only
# once it verifies as Windows would check it: a failed run leaves dist/
# exactly as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: scripts/release.sh [--sign KEY.pem CERT.pem [--timestamp URL [--timestamp-ca CA.pem]]]" >&2
  exit 2
}
die() {
  echo "release: $*; dist/ was left as it was" >&2
  exit 1
}

signing=false
key=
cert=
url=
tsa_ca=
while [ $# -gt 0 ]; do
  case $1 in
    --sign)
      [ $# -ge 3 ] && ! $signing || usage
      signing=true key=$2 cert=$3
      shift 3
      ;;
    --timestamp)
      [ $# -ge 2 ] && [ -z "$url" ] && [ -n "$2" ] || usage
      url=$2
      shift 2
      ;;
    --timestamp-ca)
      [ $# -ge 2 ] && [ -z "$tsa_ca" ] || usage
      tsa_ca=$2
      shift 2
      ;;
    *) usage ;;
  esac
done
# A timestamp countersigns a signature; its authority's root only checks one.
if [ -n "$url" ] && ! $signing; then usage; fi
if [ -n "$tsa_ca" ] && [ -z "$url" ]; then usage; fi

packages=(cmake make g++-mingw-w64-i686-win32)
if $signing; then
  for file in "$key" "$cert" ${tsa_ca:+"$tsa_ca"}; do
    [ -f "$file" ] && [ -r "$file" ] || die "cannot read $file"
  done
  key=$(realpath "$key")
  cert=$(realpath "$cert")
  # The system's root certificates anchor a certificate authority's chain
  # and a timestamp authority's.
  packages+=(osslsigncode openssl ca-certificates)
fi
"$root/scripts/install-deps.sh" "${packages[@]}"

mkdir -p "$root/build"
work=$(mktemp -d "$root/build/release.XXXXXX")
# The old dist/ waits in $work between the two renames that swap the new one
# in: whatever ends the run there (a failure, TERM, INT), it goes back
# before $work goes.
restore_dist() {
  if [ ! -e "$root/dist" ] && [ -e "$work/old-dist" ]; then mv "$work/old-dist" "$root/dist"; fi
  rm -rf "$work"
}
trap restore_dist EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
stage=$work/dist
mkdir "$stage"

# extension NAME: the value of the signing certificate's extension NAME
# (keyUsage, extendedKeyUsage) as openssl names it, one comma-separated line;
# nothing when the certificate has no such extension.
extension() {
  openssl x509 -in "$cert" -noout -ext "$1" 2>/dev/null | sed -n '2{s/^ *//;p}'
}
# lists ITEM LIST: whether the comma-separated LIST holds ITEM.
lists() { tr ',' '\n' <<<"$2" | sed 's/^ *//' | grep -qxF "$1"; }

# Refuse what Windows would refuse before building anything. The
# certificate comes first in its file, followed by any intermediates.
if $signing; then
  openssl x509 -in "$cert" -noout -pubkey >"$work/cert-key.pem" 2>/dev/null || die "$cert holds no PEM certificate"
  subject=$(openssl x509 -in "$cert" -noout -subject -nameopt oneline)
  grep -q -- '-----BEGIN .*PRIVATE KEY-----' "$key" || die "$key holds no PEM private key"

  # Authenticode signatures that Windows verifies are RSA or ECDSA on the
  # NIST curves.
  key_text=$(openssl x509 -in "$cert" -noout -text)
  if ! grep -qE '^ *Public Key Algorithm: rsaEncryption$' <<<"$key_text" &&
    ! grep -qE '^ *NIST CURVE: P-(256|384|521)$' <<<"$key_text"; then
    die "the certificate $cert holds a key Windows cannot verify a signature of (RSA, or EC on P-256, P-384 or P-521)"
  fi

  # The key is the certificate's when what it signs verifies with the
  # certificate's public key: for RSA and EC keys alike, however the key
  # file writes the key (an EC key may spell out its curve's parameters
  # where the certificate names the curve). An encrypted key is left to
  # osslsigncode, which asks for its pass phrase once and refuses a key
  # that is not the certificate's.
  if ! grep -q ENCRYPTED "$key"; then
    printf 'korimba release\n' >"$work/probe"
    openssl dgst -sha256 -sign "$key" -out "$work/probe.sig" "$work/probe" 2>/dev/null ||
      die "$key holds no private key that can be read"
    openssl dgst -sha256 -verify "$work/cert-key.pem" -signature "$work/probe.sig" "$work/probe" >/dev/null 2>&1 ||
      die "the key $key does not belong to the certificate $cert"
  fi

  # The certificate must be meant for code signing: its extended key usage
  # names code signing, or it has none; its key usage, where it has one,
  # allows digital signatures.
  usage_of=$(extension extendedKeyUsage)
  [ -z "$usage_of" ] || lists "Code Signing" "$usage_of" ||
    die "the certificate $cert is not for code signing (extended key usage: $usage_of)"
  usage_of=$(extension keyUsage)
  [ -z "$usage_of" ] || lists "Digital Signature" "$usage_of" ||
    die "the certificate $cert does not allow digital signatures (key usage: $usage_of)"

  # And it must be valid now.
  not_before=$(openssl x509 -in "$cert" -noout -startdate | cut -d= -f2)
  not_after=$(openssl x509 -in "$cert" -noout -enddate | cut -d= -f2)
  now=$(date +%s)
  [ "$(date -d "$not_before" +%s)" -le "$now" ] || die "the certificate $cert is not valid before $not_before"
  [ "$now" -le "$(date -d "$not_after" +%s)" ] || die "the certificate $cert expired on $not_after"
fi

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

if $signing; then
  osslsigncode sign -key "$key" -certs "$cert" -h sha256 -in "$unsigned" -out "$work/signed.exe" \
    >"$work/sign.log" 2>&1 || {
    cat "$work/sign.log" >&2
    die "signing failed"
  }
  # The timestamp is a step of its own, bounded in time: a server that
  # accepts the request and never answers would otherwise hold the release
  # for good.
  if [ -n "$url" ]; then
    timeout 60 osslsigncode add -h sha256 -ts "$url" -in "$work/signed.exe" -out "$stage/setup.exe" \
      >"$work/sign.log" 2>&1 || {
      [ $? -eq 124 ] && echo "no answer within 60 seconds" >>"$work/sign.log"
      cat "$work/sign.log" >&2
      die "no timestamp from $url"
    }
  else
    mv "$work/signed.exe" "$stage/setup.exe"
  fi

  # The signed file must verify as Windows checks it: a certificate meant
  # for code signing, valid when signed, chained to a root. A self-signed
  # certificate, or a chain that ends in its root, is its own anchor; a
  # chain without its root needs one of the system's. The timestamp's
  # countersignature is checked against the system's roots, or the given
  # ones. Revocation lists are not fetched: the release works offline.
  system_roots=/etc/ssl/certs/ca-certificates.crt
  [ -f "$system_roots" ] || system_roots=/dev/null
  cat "$cert" "$system_roots" >"$work/roots.pem"
  verify=(-CAfile "$work/roots.pem")
  if [ -n "$url" ]; then
    cat ${tsa_ca:+"$tsa_ca"} "$system_roots" >"$work/tsa-roots.pem"
    verify+=(-TSA-CAfile "$work/tsa-roots.pem")
  fi
  osslsigncode verify "${verify[@]}" -ignore-cdp -in "$stage/setup.exe" >"$work/verify.log" 2>&1 &&
    grep -qx "Signature verification: ok" "$work/verify.log" || {
    cat "$work/verify.log" >&2
    die "the signed setup.exe does not verify against $cert and the system's root certificates"
  }
  if [ -n "$url" ] && ! grep -qx "Timestamp Server Signature verification: ok" "$work/verify.log"; then
    cat "$work/verify.log" >&2
    die "the timestamp from $url does not verify (its authority's root may be given with --timestamp-ca)"
  fi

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
mv "$stage" "$root/dist" || die "cannot write dist/"

size=$(stat -c %s "$root/dist/setup.exe")
if $signing; then
  echo "dist/setup.exe: $size bytes, signed for $subject"
  echo "unsigned build: $(sha256sum <"$unsigned" | cut -d' ' -f1) ($(stat -c %s "$unsigned") bytes)"
  if [ -n "$url" ]; then
    echo "timestamped by $url: Windows accepts the signature after the certificate expires"
  else
    days=$((($(date -d "$not_after" +%s) - now) / 86400))
    echo "not timestamped: Windows accepts the signature until the certificate expires on $not_after" \
      "($days day$([ "$days" -eq 1 ] || echo s) from now)"
  fi
else
  echo "dist/setup.exe: $size bytes, not signed"
fi
cat "$root/dist/SHA256SUMS"
