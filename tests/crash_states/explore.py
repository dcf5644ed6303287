"""Every state a power cut can leave during a replayed run, each checked.

The crash points are the moments between two operations that change state:
before the first, after each. Unflushed data is tried at every length the
check can tell apart: the flushed length, the full length, each length a
complete version has, and one other length. So the exploration is
exhaustive for the kit, not sampled."""

from dataclasses import dataclass, field

from .model import check, expectations, show, tried_lengths
from .replay import DIRECTORY


@dataclass
class Violation:
    point: int  # crash point: how many operations had happened
    after: object  # the last operation before the cut, or None
    persisted: list  # directory operations that reached the disk though no flush forced them
    missing: list  # directory operations that had not
    data: list  # (path, on disk, written) for files whose data was not all flushed
    problems: list


@dataclass
class Exploration:
    operations: int = 0
    crash_points: int = 0
    states: int = 0  # states checked, one reached from several crash points counted at each
    distinct: set = field(default_factory=set)
    violations: list = field(default_factory=list)  # one for each crash point a bad state is reached from
    bad: set = field(default_factory=set)  # distinct states that lose or tear a file
    leftovers: set = field(default_factory=set)  # distinct states with a file no run would leave (a temporary)
    stopped: bool = False  # whether it stopped at enough bad states, before the end

    def lost(self):
        return any(kind == "lost" for v in self.violations for kind, _ in v.problems)


def name_choices(unforced, ops):
    """Every subset of the unforced directory operations that keeps each
    name's operations in program order."""

    def choose(i, chosen, blocked):
        if i == len(unforced):
            yield chosen
            return
        keys = ops[unforced[i]].keys()
        yield from choose(i + 1, chosen, blocked | keys)
        if not keys & blocked:
            yield from choose(i + 1, chosen + [unforced[i]], blocked)

    yield from choose(0, [], frozenset())


def forced_operations(ops, dir_ops, flushed_in, stuck):
    """The directory operations surely on disk: each of their directories
    flushed since, not stuck behind a failed flush, and every earlier
    operation on their names forced too (names keep program order)."""
    forced, blocked = set(), set()
    for i in dir_ops:
        if i not in stuck and flushed_in[i] >= ops[i].directories() and not ops[i].keys() & blocked:
            forced.add(i)
        else:
            blocked |= ops[i].keys()
    return forced


def explore(rec, ops, tree, enough=None):
    """Every state a power cut could leave during ops; with enough, it stops
    once that many distinct states are bad and one of them loses a file (a
    control needs only to be caught)."""
    kit = expectations(tree)
    version_lengths = {len(v) for versions in kit.allowed.values() for v in versions}
    result = Exploration(operations=len(ops), crash_points=len(ops) + 1)
    length = dict(rec.initial_length)  # what each file holds in the page cache
    flushed = dict(rec.initial_length)  # what of it is surely on disk
    dir_ops, flushed_in = [], {}  # directory operations so far; the directories flushed since each
    # What a failed flush left unforced, for the rest of the run: directory
    # operations, and files whose flushed length no later flush advances.
    stuck, frozen = set(), set()
    forced = set()
    verdicts = {}
    for point in range(len(ops) + 1):
        if point > 0:
            op = ops[point - 1]
            if op.kind in ("link", "unlink", "rename"):
                dir_ops.append(point - 1)
                flushed_in[point - 1] = set()
            elif op.kind == "write":
                length[op.inode] = op.size
            elif op.kind == "fsync" and rec.is_dir[op.inode]:
                for i in dir_ops:
                    if op.inode in ops[i].directories():
                        flushed_in[i].add(op.inode)
            elif op.kind == "fsync":
                if op.inode not in frozen:
                    flushed[op.inode] = length.get(op.inode, 0)
            elif op.kind == "sync":
                for i in dir_ops:
                    flushed_in[i] |= ops[i].directories()
                flushed.update({inode: n for inode, n in length.items() if inode not in frozen})
            elif op.kind in ("failed fsync", "failed sync"):
                every = op.kind == "failed sync"
                stuck |= {i for i in dir_ops if i not in forced and (every or op.inode in ops[i].directories())}
                frozen |= {inode for inode, n in length.items()
                           if n > flushed.get(inode, 0) and (every or inode == op.inode)}
        forced = forced_operations(ops, dir_ops, flushed_in, stuck)
        unforced = [i for i in dir_ops if i not in forced]
        for chosen in name_choices(unforced, ops):
            entries = {d: dict(e) for d, e in rec.initial_entries.items()}
            for i in sorted(forced | set(chosen)):
                op = ops[i]
                target = entries.setdefault(op.dir, {})
                if op.kind == "link":
                    target[op.name] = op.inode
                elif op.kind == "unlink":
                    target.pop(op.name)
                else:
                    target.pop(op.name)
                    entries.setdefault(op.to_dir, {})[op.to_name] = op.inode
            # What the names lead to, from the kit down.
            paths, stack = {}, [(0, b"")]
            while stack:
                directory, prefix = stack.pop()
                for name, inode in entries.get(directory, {}).items():
                    paths[prefix + name] = inode
                    if rec.is_dir[inode]:
                        stack.append((inode, prefix + name + b"/"))
            # Unflushed data, at each length the check can tell apart.
            shown = sorted({inode for inode in paths.values() if not rec.is_dir[inode]})
            open_data = [i for i in shown if length.get(i, 0) > flushed.get(i, 0)]
            cuts = [{}]
            for inode in open_data:
                cuts = [{**c, inode: n} for c in cuts
                        for n in tried_lengths(flushed.get(inode, 0), length[inode], version_lengths)]
            for cut in cuts:
                state = {}
                for path, inode in paths.items():
                    if rec.is_dir[inode]:
                        state[path] = DIRECTORY
                    else:
                        state[path] = bytes(rec.content[inode][: cut.get(inode, length.get(inode, 0))])
                key = frozenset(state.items())
                result.states += 1
                result.distinct.add(key)
                if any(path not in tree and path not in kit.allowed and value is not DIRECTORY
                       for path, value in state.items()):
                    result.leftovers.add(key)
                if key not in verdicts:
                    verdicts[key] = check(state, kit)
                if verdicts[key]:
                    result.bad.add(key)
                    data = [(path, cut[inode], length[inode]) for path, inode in sorted(paths.items()) if inode in cut]
                    result.violations.append(Violation(point, ops[point - 1] if point else None,
                                                       [ops[i] for i in chosen],
                                                       [ops[i] for i in unforced if i not in chosen],
                                                       data, verdicts[key]))
                    if enough is not None and len(result.bad) >= enough and result.lost():
                        result.stopped = True
                        return result
    return result


def describe_op(rec, op):
    where = show(rec.dir_path(op.dir) + op.name)
    if op.kind == "link":
        verb = ("mkdir" if rec.is_dir[op.inode] else "create") if op.made else "link"
        text = f"{verb} {where}"
    elif op.kind == "rename":
        text = f"rename {where} -> {show(rec.dir_path(op.to_dir) + op.to_name)}"
    else:
        text = f"{op.kind} {where}"
    return f"{text} (line {op.line})"


def report(rec, exploration, limit=3, kind=None):
    """Violations as text: the crash point, the operations that persisted,
    and what is lost or torn; only those with a problem of kind if given."""
    lines = []
    shown = [v for v in exploration.violations if kind is None or any(k == kind for k, _ in v.problems)]
    for v in shown[:limit]:
        if v.after is None:
            lines.append("  lost or torn: power cut before the first operation")
        else:
            lines.append(f"  lost or torn: power cut after operation {v.point} of {exploration.operations}, "
                         f"trace line {v.after.line}: {v.after.call}")
        lines.append("    persisted although no flush forced it: "
                     + (", ".join(describe_op(rec, op) for op in v.persisted) or "nothing"))
        lines.append("    not persisted: " + (", ".join(describe_op(rec, op) for op in v.missing) or "nothing"))
        for path, on_disk, written in v.data:
            lines.append(f"    unflushed data on disk: {show(path)} {on_disk} of {written} bytes")
        for kind, text in v.problems:
            lines.append(f"    {kind}: {text}")
    rest = len(exploration.violations) - min(limit, len(shown))
    if rest > 0:
        lines.append(f"  ... and {rest} more")
    return lines
