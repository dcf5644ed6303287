"""Every state a power cut could leave on disk during a real run of setup.

Records runs of the Linux `setup` with strace on a small kit (run.py), turns
each trace into the file-system operations the run made (trace.py,
replay.py), and enumerates every state the disk could hold after a power cut
at any point of the run (explore.py); in each state it checks that no file of
the kit is lost or torn (model.py). The same traces with a flush the program
relies on taken away must each show a lost file (controls.py), and so must
each run given as a control. The persistence model, the check and the
controls are described in docs/durability.md.

    python3 -m crash_states [--run LABEL SETUP ...] [--injected LABEL SETUP FAULT ...]
                            [--injected-control LABEL SETUP FAULT ...] [--out DIR]
                            [--trace LABEL KIT BEFORE TRACE ...]

(from tests/, or with tests/ on PYTHONPATH; scripts/crash-check.sh runs it).
FAULT is strace's inject expression, as in fsync:error=EIO:when=1. A
--trace is a run someone else recorded, with a fault injected, in the
directory KIT (which holds what the run left), its kit as it was before the
run laid out in BEFORE. The controls are drawn from the --run traces only: a
run with a failed flush stops moving there, and may have no flush left to
take away.

Exit status 0 only when no state loses or tears a file and every control is
caught; the last line of the output says so.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

from .controls import CONTROLS
from .explore import explore, report
from .run import record, replay_recorded
from .trace import ModelError

# A control is caught by one state that loses a file; its exploration stops
# at this many bad states, which a flush of the whole file system at every
# step would otherwise multiply into hundreds of thousands.
CONTROL_ENOUGH = 1000


def main(argv):
    parser = argparse.ArgumentParser(prog="python3 -m crash_states", description=__doc__.split("\n")[0])
    parser.add_argument("--run", nargs=2, action="append", metavar=("LABEL", "SETUP"), default=[],
                        help="a build of setup to trace, and what to call it")
    parser.add_argument("--injected", nargs=3, action="append", metavar=("LABEL", "SETUP", "FAULT"), default=[],
                        help="the same, with a fault injected (strace -e inject=FAULT), on a kit whose INCLUDE "
                             "and LIB the run makes; it may list files and exit with 1")
    parser.add_argument("--injected-control", nargs=3, action="append", metavar=("LABEL", "SETUP", "FAULT"),
                        default=[], help="such a run that must lose a file in some state (a control)")
    parser.add_argument("--trace", nargs=4, action="append", metavar=("LABEL", "KIT", "BEFORE", "TRACE"),
                        default=[], help="a run recorded elsewhere with a fault injected (strace -f -y -xx -s "
                        "large), in KIT, whose kit before the run is laid out in BEFORE")
    parser.add_argument("--out", default=None, help="where the traces are kept (default: a temporary directory)")
    parser.add_argument("--strace", default=shutil.which("strace") or "strace")
    args = parser.parse_args(argv)
    if not args.run and not args.injected and not args.trace:
        parser.error("nothing to explore: give --run, --injected or --trace")
    out_dir = os.path.abspath(args.out or tempfile.mkdtemp(prefix="korimba-traces-"))
    os.makedirs(out_dir, exist_ok=True)
    started = time.monotonic()
    explored = lost_or_torn = 0
    controls = (len(CONTROLS) if args.run else 0) + len(args.injected_control)
    recorded = []
    try:
        runs = [(label, setup, None) for label, setup in args.run] + [tuple(run) for run in args.injected]
        for label, setup, fault in runs:
            rec, tree, trace = record(label, os.path.abspath(setup), args.strace, out_dir, fault)
            if fault is None:
                recorded.append((label, rec, tree))
            result = explore(rec, rec.ops, tree)
            explored += len(result.distinct)
            lost_or_torn += len(result.bad)
            print(f"{label}: {result.operations} operations, {result.crash_points} crash points, "
                  f"{result.states} states checked, {len(result.distinct)} distinct, "
                  f"{len(result.bad)} lost or torn; {len(result.leftovers)} leave a temporary file behind "
                  f"(trace: {trace})")
            for line in report(rec, result, limit=10):
                print(line)
        for label, kit, before, trace in args.trace:
            rec, tree = replay_recorded(label, kit, before, trace)
            result = explore(rec, rec.ops, tree)
            explored += len(result.distinct)
            lost_or_torn += len(result.bad)
            print(f"{label}: {result.operations} operations, {len(result.distinct)} distinct states, "
                  f"{len(result.bad)} lost or torn (trace: {trace})")
            for line in report(rec, result, limit=10):
                print(line)
        caught = 0
        for name, transform in CONTROLS if recorded else []:
            results = [(label, rec, explore(rec, transform(rec, rec.ops, tree), tree, enough=CONTROL_ENOUGH))
                       for label, rec, tree in recorded]
            every = all(result.lost() for _, _, result in results)
            caught += every
            print(f"control, {name}: " + ("caught" if every else "NOT CAUGHT") + "; "
                  + "; ".join(f"{label}: {'at least ' if r.stopped else ''}{len(r.bad)} distinct states lose or tear "
                              "a file" for label, _, r in results))
            label, rec, result = results[0]
            print(f"  for example, on the {label}:")
            for line in report(rec, result, limit=1, kind="lost"):
                print(line)
        for label, setup, fault in args.injected_control:
            rec, tree, trace = record(label, os.path.abspath(setup), args.strace, out_dir, fault)
            result = explore(rec, rec.ops, tree)
            caught += result.lost()
            print(f"control, {label}: " + ("caught" if result.lost() else "NOT CAUGHT")
                  + f"; {len(result.bad)} of {len(result.distinct)} distinct states lose or tear a file "
                  f"(trace: {trace})")
            for line in report(rec, result, limit=1, kind="lost"):
                print(line)
    except ModelError as error:
        print(f"crash states: the model cannot account for the run: {error}")
        return 2
    print(f"explored in {time.monotonic() - started:.1f} s")
    print(f"crash states: {explored} explored, {lost_or_torn} lost or torn; "
          f"controls: {caught} of {controls} caught")
    return 0 if lost_or_torn == 0 and caught == controls else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
