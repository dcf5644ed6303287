#!/usr/bin/env bash
# Builds the installer and runs it on a kit directory, showing the tree
# before and after. Without an argument it runs on a fresh copy of the
# sample kit in kit/, which it removes afterwards, so the repository itself
# never changes. Only the installer built here is ever run, never a program
# that a kit brings along.
#   scripts/demo.sh [KIT_DIRECTORY]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" cmake g++ make libsdl2-2.0-0 tree

# The installer alone: the tests (and GoogleTest) are not needed for it.
cd "$root"
cmake --preset native -DKORIMBA_TESTS=OFF >/dev/null
cmake --build --preset native --target setup >/dev/null
installer=$root/build/native/setup

if [ $# -ge 1 ]; then
  kit=$(cd "$1" && pwd)
else
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  kit=$scratch/kit
  cp -r "$root/kit" "$kit"
  # The installer inside its kit, as a vendor ships it.
  cp "$installer" "$kit/setup"
  installer=$kit/setup
fi

echo "== before: $kit"
tree -a --noreport "$kit"
echo "== running $installer in $kit"
status=0
(cd "$kit" && "$installer") || status=$?
echo "== after (exit code $status)"
tree -a --noreport "$kit"
[ $# -ge 1 ] || echo "== removed the copy in $scratch"
exit "$status"
