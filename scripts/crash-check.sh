#!/usr/bin/env bash
# Explores every state a power cut could leave on disk during a run of the
# installer, on both of the layer's copy paths and in a run whose flush of a
# new directory into its parent fails, and checks that the explorer still
# catches two broken flush orders and the installer that would take such a
# directory as made (the explorer, tests/crash_states/; its model is in
# docs/durability.md).
#   scripts/crash-check.sh
# Its last line: "crash states: N explored, 0 lost or torn; controls: 3 of 3
# caught"; it exits 0 only then. The traces stay in build/native/crash-states.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" cmake g++ make libgtest-dev strace python3

cd "$root"
cmake --preset native -DKORIMBA_TESTS=ON >/dev/null
cmake --build --preset native -j2 --target setup setup_without_unnamed_files setup_taking_unflushed_directory >/dev/null
# The first flush of the injected runs (its first fsync and its first syncfs:
# which one a flush is depends on the file system) is that of the start
# directory after INCLUDE is made.
PYTHONPATH="$root/tests" exec /usr/bin/python3 -m crash_states --out build/native/crash-states \
  --run "unnamed-file path" build/native/setup \
  --run "named-temporary path" build/native/tests/setup_without_unnamed_files \
  --injected "failed directory flush" build/native/setup fsync,syncfs:error=EIO:when=1 \
  --injected-control "failed directory flush taken as made" build/native/tests/setup_taking_unflushed_directory \
  fsync,syncfs:error=EIO:when=1
