#!/usr/bin/env bash
# Builds the Windows programs and runs them for real under Wine on a virtual
# display of our own: setup.exe in scenario directories, its boxes read and
# closed by box_driver.exe, and the guard test inside the real box. The
# 64-bit build carries the breadth (breadth.sh), replaced files
# (replace.sh), runs that meet on one kit (concurrent.sh) and the checks of
# a user's desktop (desktop.sh); the 32-bit product runs under 32-bit Wine (through
# qemu-i386) in a few runs that cover the most ground (product.sh). The
# plumbing they share is in lib.sh.
#   tests/windows/run.sh
# Needs the packages and the qemu-i386 registration that
# scripts/windows-deps.sh provides.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/windows
cd "$root"
source "$here/lib.sh"

work=$(mktemp -d)
trap 'stop_wine; rm -rf "$work"' EXIT
# The prefix is made while the programs build.
start_wine
start=$(seconds)
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done
record "builds" "$start"
wine_ready

source "$here/breadth.sh"
source "$here/replace.sh"
source "$here/desktop.sh"
source "$here/product.sh"
source "$here/concurrent.sh"

finish Windows
