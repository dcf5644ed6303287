"""Controls: the same trace with a flush the program relies on taken away."""

from .model import expectations


def without_target_flushes(rec, ops, tree):
    """The flushes of INCLUDE and LIB are removed, and so are the flushes of
    the whole file system, which flush them too (where the layer flushes
    that way, on a file system that keeps no order)."""
    targets = {rec.entries[0].get(b"INCLUDE"), rec.entries[0].get(b"LIB")} - {None}
    return [op for op in ops if not ((op.kind == "fsync" and op.inode in targets) or op.kind == "sync")]


def data_flush_after_unlink(rec, ops, tree):
    """Each copy's data flushes are moved to just after its source's unlink."""
    ops = list(ops)
    for name, (target, _) in expectations(tree).files.items():
        directory, _, base = target.rpartition(b"/")
        copy = rec.entries[rec.walk(directory)].get(base)
        unlink = next((i for i, op in enumerate(ops) if op.kind == "unlink" and op.dir == 0 and op.name == name), None)
        if copy is None or unlink is None:
            continue
        # The flush of the whole file system that flushed the copy counts as
        # the copy's: the last one before the unlink, with the syncs right
        # before it (a flush there may be two in a row).
        last = max((i for i, op in enumerate(ops[:unlink]) if op.kind == "sync"), default=None)
        first = last
        while first is not None and first > 0 and ops[first - 1].kind == "sync":
            first -= 1
        syncs = ops[first : last + 1] if last is not None else []
        moved = [op for op in ops[:unlink] if op.kind == "fsync" and op.inode == copy] + syncs
        ops = [op for op in ops if not any(op is m for m in moved)]
        at = next(i for i, op in enumerate(ops) if op.kind == "unlink" and op.dir == 0 and op.name == name)
        ops[at + 1 : at + 1] = moved
    return ops


CONTROLS = [
    ("target directory flush removed", without_target_flushes),
    ("data flush moved after the unlink", data_flush_after_unlink),
]
