"""What a power cut may not do to the kit: the check of one disk state."""

import os
from collections import defaultdict
from dataclasses import dataclass

from .replay import DIRECTORY


@dataclass
class Kit:
    """What the check expects, read from the kit before the run."""

    files: dict  # name -> (target path, original content)
    allowed: dict  # final name -> the complete versions it may hold
    old: set  # headers and libraries in INCLUDE/LIB before the run: never absent


def target_of(name):
    """Where the installer puts a file of the start directory, or None."""
    lower = name.lower()
    if b"/" in name or not lower.endswith((b".h", b".lib")):
        return None
    return (b"INCLUDE/" if lower.endswith(b".h") else b"LIB/") + name


def expectations(tree):
    files, allowed = {}, defaultdict(set)
    # Headers and libraries installed before; anything else there (a stale
    # temporary, say) is not the kit's to keep.
    old = {path for path in tree if tree[path] is not DIRECTORY and path.count(b"/") == 1
           and target_of(path.rpartition(b"/")[2]) == path}
    for path in old:
        allowed[path].add(tree[path])
    for name, content in tree.items():
        target = target_of(name)
        if target is None or content is DIRECTORY:
            continue
        files[name] = (target, content)
        allowed[name].add(content)
        allowed[target].add(content)
    return Kit(files, dict(allowed), old)


def show(path):
    return os.fsdecode(path)


def describe(value, versions=(), older=()):
    if value is None:
        return "absent"
    if value is DIRECTORY:
        return "a directory"
    if value in older:
        return "the older version"
    for version in sorted(versions, key=len):
        if version.startswith(value) and len(value) < len(version):
            return f"{len(value)} of {len(version)} bytes"
    return f"{len(value)} bytes" if value in versions else f"{len(value)} bytes of other content"


def check(state, kit):
    """The problems of one disk state: [("lost" or "torn", text)]."""
    problems = []
    for name, (target, content) in sorted(kit.files.items()):
        if state.get(name) != content and state.get(target) != content:
            problems.append(("lost", f"{show(name)}: no complete copy ({show(name)} "
                             f"{describe(state.get(name), {content})}, {show(target)} "
                             f"{describe(state.get(target), {content}, kit.allowed[target] - {content})})"))
    for path, versions in sorted(kit.allowed.items()):
        value = state.get(path)
        if value is None and path in kit.old:
            problems.append(("lost", f"{show(path)}: its old content is gone before the new one is complete"))
        elif value is not None and value not in versions:
            problems.append(("torn", f"{show(path)} holds {describe(value, versions)}"))
    return problems


def tried_lengths(low, high, versions):
    """The lengths of a file's unflushed data that the check can tell apart."""
    picks = {low, high} | {n for n in versions if low <= n <= high}
    spare = next((n for n in range(low + 1, high) if n not in picks), None)
    return sorted(picks | ({spare} if spare is not None else set()))
