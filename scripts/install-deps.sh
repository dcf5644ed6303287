#!/usr/bin/env bash
# Installs whichever of the named Debian packages are missing. Where another
# apt or dpkg holds its lock (unattended upgrades on a freshly booted
# machine), says so and waits for it, up to 15 minutes.
set -euo pipefail
missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
lock_wait=900

# Runs apt-get quietly with the given arguments; its output is shown only
# when it fails. apt waits for dpkg's lock when told to (DPkg::Lock::Timeout),
# but apt-get update (apt 2.6) does not wait for its lock on the package
# lists, so a call that found a lock taken is made again until the time is up.
apt_get() {
  local output timeout=0 started=$SECONDS left
  until output=$($sudo env DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout="$timeout" "$@" 2>&1); do
    left=$((lock_wait - (SECONDS - started)))
    if ! grep -q "Could not get lock" <<<"$output" || [ "$left" -le 0 ]; then
      printf '%s\n' "$output" >&2
      return 1
    fi
    [ "$timeout" -gt 0 ] || echo "waiting for another package manager to finish (up to $((lock_wait / 60)) minutes):" \
      "$(grep -m1 -o "Could not get lock.*" <<<"$output")"
    timeout=$left
    sleep 5
  done
}

echo "installing: ${missing[*]}"
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
