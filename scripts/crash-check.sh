#!/usr/bin/env bash
# Explores every state a power cut could leave on disk during a run of the
# installer, on both of the layer's copy paths, and checks that the explorer
# still catches two broken flush orders (tests/crash_states.py).
#   scripts/crash-check.sh
# Its last line: "crash states: N explored, 0 lost or torn; controls: 2 of 2
# caught"; it exits 0 only then. The traces stay in build/native/crash-states.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" cmake g++ make libgtest-dev strace python3

cd "$root"
cmake --preset native -DKORIMBA_TESTS=ON >/dev/null
cmake --build --preset native -j2 --target setup setup_without_unnamed_files >/dev/null
exec /usr/bin/python3 tests/crash_states.py --out build/native/crash-states \
  --run "unnamed-file path" build/native/setup \
  --run "named-temporary path" build/native/tests/setup_without_unnamed_files
