"""A real run of setup under strace, on a fresh kit."""

import os
import re
import shutil
import subprocess
import tempfile

from .model import expectations, show
from .replay import DIRECTORY, Recorder
from .trace import ModelError, parse_trace


# Two new headers, one header replacing an older one of other content in
# INCLUDE, and one library into a LIB the run creates.
KIT = {
    b"korimba.h": b'/* Korimba */\n#include "korimba_io.h"\nint korimba_version(void);\n',
    b"korimba_math.h": b"double korimba_root(double x);\ndouble korimba_power(double x, int n);\n",
    b"korimba_io.h": b"int korimba_open(const char *name);\nint korimba_close(int handle);\n",
    b"INCLUDE": DIRECTORY,
    b"INCLUDE/korimba_io.h": b"/* an older version */\nint korimba_open(char *name);\n",
    b"korimba.lib": bytes((i * 131 + 7) % 251 for i in range(5000)),
}

# For runs with a fault injected: one header and one library, with INCLUDE
# and LIB both made by the run, so that the first flush of the run is that
# of the start directory after INCLUDE is made, and LIB is made after it.
INJECTED_KIT = {
    b"a.h": b"int a;\n",
    b"k.lib": bytes((i * 131 + 7) % 251 for i in range(5000)),
}


def make_tree(root, tree):
    for path, content in sorted(tree.items()):
        full = os.path.join(root, path)
        if content is DIRECTORY:
            os.mkdir(full)
        else:
            with open(full, "wb") as f:
                f.write(content)


def read_tree(root):
    tree = {}
    for directory, dirs, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        prefix = b"" if relative == b"." else relative + b"/"
        for name in dirs:
            tree[prefix + name] = DIRECTORY
        for name in files:
            full = os.path.join(directory, name)
            if os.path.islink(full) or not os.path.isfile(full):
                tree[prefix + name] = "something other than a file"
            else:
                with open(full, "rb") as f:
                    tree[prefix + name] = f.read()
    return tree


_LISTED = re.compile(rb"These files could not be moved and are still in the start directory: (.*)\.\n?$")


def check_ending(label, returncode, stdout, stderr, left, fault):
    """Refuses a run that failed, or that left in the start directory other
    files than it listed (left: the kit's files still there). Only a run
    with a fault injected may end with exit code 1, and only with a list."""
    listed = _LISTED.search(stdout) if fault and returncode == 1 else None
    if returncode != 0 and not listed:
        raise ModelError(f"{label}: the run failed ({returncode}): {stdout!r} {stderr!r}")
    named = sorted(listed.group(1).split(b", ")) if listed else []
    if sorted(left) != named:
        raise ModelError(f"{label}: the run left {', '.join(map(show, sorted(left))) or 'nothing'} in the start "
                         f"directory and listed {', '.join(map(show, named)) or 'nothing'}")


def record(label, setup, strace, out_dir, fault=None):
    """Runs setup on a fresh kit under strace; the replayed trace and the kit.
    With a fault (strace's inject expression) the run may also end with exit
    code 1, leaving in the start directory exactly the files it listed."""
    kit = os.fsencode(os.path.realpath(tempfile.mkdtemp(prefix="korimba-crash-")))
    try:
        make_tree(kit, INJECTED_KIT if fault else KIT)
        tree = read_tree(kit)
        trace = os.path.join(out_dir, re.sub(r"[^a-z0-9]+", "-", label.lower()) + ".trace")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        inject = ["-e", "inject=" + fault] if fault else []
        run = subprocess.run([strace, "-f", "-qq", "-y", "-xx", "-s", str(1 << 20), *inject, "-o", trace, "--", setup],
                             cwd=kit, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        after = read_tree(kit)
        left = [name for name in expectations(tree).files if name in after]
        check_ending(label, run.returncode, run.stdout, run.stderr, left, fault)
        with open(trace, "r", encoding="latin-1") as f:
            text = f.read()
        if fault and "(INJECTED)" not in text:
            raise ModelError(f"{label}: the trace shows no call failed by inject={fault}")
        return replay_checked(label, kit, tree, text, after), tree, trace
    finally:
        shutil.rmtree(kit, ignore_errors=True)


def replay_checked(label, kit, tree, text, after):
    """The trace text of a run in kit, which held tree before, replayed;
    refused when it does not explain after, the disk after the run."""
    rec = Recorder(kit, tree).replay(parse_trace(text))
    if rec.tree() != after:
        differ = sorted(show(p) for p in set(after) | set(rec.tree()) if after.get(p) != rec.tree().get(p))
        raise ModelError(f"{label}: the trace does not explain the disk after the run: {', '.join(differ)}")
    return rec


def replay_recorded(label, kit, before, trace):
    """A run that a test recorded in kit (strace -f -y -xx, strings whole),
    its kit as it was before the run laid out again in before: the replayed
    trace and that kit. The disk after is kit as it is now."""
    kit = os.fsencode(os.path.realpath(kit))
    tree = read_tree(os.fsencode(before))
    with open(trace, "r", encoding="latin-1") as f:
        text = f.read()
    if "(INJECTED)" not in text:
        raise ModelError(f"{label}: the trace shows no injected call")
    return replay_checked(label, kit, tree, text, read_tree(kit)), tree
