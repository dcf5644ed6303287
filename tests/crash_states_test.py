#!/usr/bin/env python3
"""The crash-state explorer on small hand-written traces: what it reads,
which orders it finds unsafe, and what it refuses to model."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import crash_states as cs  # noqa: E402

D = cs.DIRECTORY

# A header moved into an existing INCLUDE the safe way: copied to an unnamed
# file, flushed, named, the directory flushed, then the source unlinked.
OPEN_SOURCE = 'openat(AT_FDCWD</k>, "a.h", O_RDONLY) = 3</k/a.h>'
OPEN_TARGET = 'openat(AT_FDCWD</k>, "/k/INCLUDE", O_RDONLY|O_DIRECTORY) = 4</k/INCLUDE>'
UNNAMED = 'openat(4</k/INCLUDE>, ".", O_WRONLY|O_TMPFILE, 0600) = 5</k/INCLUDE/#12>(deleted)'
COPY = "copy_file_range(3, NULL, 5, NULL, 6, 0) = 6"
FLUSH_COPY = "fsync(5) = 0"
NAME = 'linkat(AT_FDCWD</k>, "/proc/self/fd/5", 4, "a.h", AT_SYMLINK_FOLLOW) = 0'
FLUSH_TARGET = "fsync(4) = 0"
UNLINK = 'unlink("a.h") = 0'
SAFE = [OPEN_SOURCE, OPEN_TARGET, UNNAMED, COPY, FLUSH_COPY, NAME, FLUSH_TARGET, UNLINK]

KIT = {b"a.h": b"header", b"INCLUDE": D}
OLD = {b"a.h": b"header", b"INCLUDE": D, b"INCLUDE/a.h": b"old"}
NO_INCLUDE = {b"a.h": b"header"}


def recorded(tree, lines):
    return cs.Recorder(b"/k", tree).replay(cs.parse_trace("\n".join(lines)))


def problems(tree, lines):
    rec = recorded(tree, lines)
    result = cs.explore(rec, rec.ops, tree)
    return {kind for v in result.violations for kind, _ in v.problems}


def without(lines, *removed):
    return [line for line in lines if line not in removed]


class ReadingTraces(unittest.TestCase):
    def test_calls_come_apart_as_strace_writes_them(self):
        calls = cs.parse_trace(
            "12 openat(AT_FDCWD<\\x2f\\x6b>, \"\\x61\\x2c\\x62\", O_RDONLY) = 3<\\x2f\\x6b\\x2f\\x61\\x2c\\x62>\n"
            "12 getdents64(3</k>, 0x5569 /* 7 entries, more */, 32768) = 184\n"
            "12 --- SIGCHLD {si_signo=SIGCHLD} ---\n"
            '12 write(5</k/#1>(deleted), "ab"..., 2 <unfinished ...>\n'
            "12 <... write resumed>) = 2\n"
            "12 unlink(\"x\") = -1 ENOENT (No such file or directory)\n"
            "12 exit_group(0) = ?\n"
            "12 +++ exited with 0 +++\n")
        self.assertEqual(["openat", "getdents64", "write", "unlink", "exit_group"], [c.name for c in calls])
        openat = calls[0]
        self.assertEqual((cs.AT_FDCWD, b"/k"), cs.fd_arg(openat.args[0]))
        self.assertEqual((b"a,b", False), cs.string_arg(openat.args[1]))
        self.assertEqual(3, openat.value)
        self.assertEqual(3, len(calls[1].args))
        self.assertEqual((5, b"/k/#1"), cs.fd_arg(calls[2].args[0]))
        self.assertEqual((b"ab", True), cs.string_arg(calls[2].args[1]))
        self.assertEqual((2, 5), (calls[2].value, calls[2].line))
        self.assertTrue(calls[3].failed)
        self.assertIsNone(calls[4].value)


class FindingUnsafeOrders(unittest.TestCase):
    CASES = [
        ("the safe move", KIT, SAFE, set()),
        ("the safe move, data written through the process", KIT,
         [line if line != COPY else 'write(5, "header", 6) = 6' for line in SAFE], set()),
        ("the safe move, data written in pieces", KIT,
         [line if line != COPY else 'writev(5, [{iov_base="hea", iov_len=3}, {iov_base="der", iov_len=3}], 2) = 6'
          for line in SAFE], set()),
        ("source unlinked before the target directory is flushed", KIT, without(SAFE, FLUSH_TARGET), {"lost"}),
        ("copy named before its data is flushed", KIT,
         without(SAFE, FLUSH_COPY) + [FLUSH_COPY], {"lost", "torn"}),
        ("an old file replaced by a rename", OLD,
         SAFE[:5] + ['linkat(AT_FDCWD, "/proc/self/fd/5", 4, ".t", AT_SYMLINK_FOLLOW) = 0',
                     'renameat(4, ".t", 4, "a.h") = 0', FLUSH_TARGET, UNLINK], set()),
        ("an old file unlinked before the new one is linked", OLD,
         SAFE[:5] + ['unlinkat(4, "a.h", 0) = 0', NAME, FLUSH_TARGET, UNLINK], {"lost"}),
        ("a stale temporary swept from the target", {**KIT, b"INCLUDE/.korimba-1-0.tmp": b"stale"},
         SAFE[:2] + ['unlinkat(4, ".korimba-1-0.tmp", 0) = 0'] + SAFE[2:], set()),
        ("a new directory not flushed into its parent", NO_INCLUDE,
         ['mkdir("/k/INCLUDE", 0777) = 0'] + SAFE, {"lost"}),
        ("a new directory flushed into its parent", NO_INCLUDE,
         ['mkdir("/k/INCLUDE", 0777) = 0', 'openat(AT_FDCWD, "/k", O_RDONLY|O_DIRECTORY) = 6', "fsync(6) = 0"]
         + SAFE, set()),
        ("a copy under a temporary name, renamed", KIT,
         SAFE[:2] + ['openat(4, ".t", O_WRONLY|O_CREAT|O_EXCL, 0600) = 5', COPY, FLUSH_COPY,
                     'renameat(4, ".t", 4, "a.h") = 0', FLUSH_TARGET, UNLINK], set()),
        ("data and names flushed by sync", KIT, SAFE[:4] + ["sync() = 0", NAME, "sync() = 0", UNLINK], set()),
    ]

    def test_cases(self):
        for description, tree, lines, expected in self.CASES:
            with self.subTest(description):
                self.assertEqual(expected, problems(tree, lines))

    def test_controls_break_the_safe_move(self):
        rec = recorded(KIT, SAFE)
        for name, control in cs.CONTROLS:
            with self.subTest(name):
                self.assertTrue(cs.explore(rec, control(rec, rec.ops, KIT), KIT).lost())

    def test_unflushed_data_is_tried_at_each_length_the_check_tells_apart(self):
        self.assertEqual([2, 3, 5, 9], cs.tried_lengths(2, 9, {5, 9, 40}))
        self.assertEqual([0, 1, 2], cs.tried_lengths(0, 2, set()))
        self.assertEqual([4], cs.tried_lengths(4, 4, {4}))


EIO = "-1 EIO (Input/output error) (INJECTED)"
MAKE_INCLUDE = ['mkdir("/k/INCLUDE", 0777) = 0', 'openat(AT_FDCWD, "/k", O_RDONLY|O_DIRECTORY) = 6']


class FailedFlushes(unittest.TestCase):
    """A failed flush persists nothing, and what it left unforced no later
    flush of the same file or directory promises."""

    CASES = [
        ("the target's flush failed", KIT, [*SAFE[:6], f"fsync(4) = {EIO}", UNLINK], {"lost"}),
        ("the target's flush failed, then succeeded", KIT,
         [*SAFE[:6], f"fsync(4) = {EIO}", FLUSH_TARGET, UNLINK], {"lost"}),
        ("the target's flush failed before the copy was named", KIT,
         [*SAFE[:5], f"fsync(4) = {EIO}", *SAFE[5:]], set()),
        ("the target's flush failed, the copy named again after it: the name keeps its order", KIT,
         [*SAFE[:6], f"fsync(4) = {EIO}", 'unlinkat(4, "a.h", 0) = 0', NAME, FLUSH_TARGET, UNLINK], {"lost"}),
        ("the copy's flush failed, then succeeded", KIT,
         [*SAFE[:4], f"fsync(5) = {EIO}", *SAFE[4:]], {"lost", "torn"}),
        ("the copy's flush failed before anything was written to it", KIT,
         [*SAFE[:3], f"fsync(5) = {EIO}", *SAFE[3:]], set()),
        ("a new directory's flush into its parent failed, then succeeded", NO_INCLUDE,
         [*MAKE_INCLUDE, f"fsync(6) = {EIO}", "fsync(6) = 0", *SAFE], {"lost"}),
        ("a failed syncfs, then sync", KIT, [*SAFE[:6], f"syncfs(4) = {EIO}", "sync() = 0", UNLINK], {"lost"}),
    ]

    def test_cases(self):
        for description, tree, lines, expected in self.CASES:
            with self.subTest(description):
                self.assertEqual(expected, problems(tree, lines))

    def test_a_run_with_a_fault_may_end_with_1_only_leaving_what_it_listed(self):
        listed = b"setup: Korimba was not completely installed. These files could not be moved and are still " \
                 b"in the start directory: a.h, b.h.\n"
        fault = "fsync:error=EIO:when=1"
        cases = [
            ("listed and left", fault, 1, listed, [b"b.h", b"a.h"], True),
            ("one listed file not left", fault, 1, listed, [b"a.h"], False),
            ("a file left unlisted", fault, 0, b"setup: Korimba successfully installed!\n", [b"a.h"], False),
            ("exit code 1 without a fault", None, 1, listed, [b"a.h", b"b.h"], False),
            ("another failure", fault, 2, b"", [], False),
        ]
        for description, fault, code, stdout, left, accepted in cases:
            with self.subTest(description):
                if accepted:
                    cs.check_ending("run", code, stdout, b"", left, fault)
                else:
                    self.assertRaises(cs.ModelError, cs.check_ending, "run", code, stdout, b"", left, fault)


class RecordedElsewhere(unittest.TestCase):
    """A run a test recorded itself (--trace), its kit before the run laid
    out apart: replayed only when it explains the disk after the run and
    shows the injected call."""

    def test_the_trace_must_explain_the_disk_after_the_run(self):
        # The target's flush fails after the copy is named: the run stops,
        # the source stays.
        lines = [*SAFE[:6], f"fsync(4) = {EIO}"]
        cases = [
            ("as the trace leaves it", lines, {}, True),
            ("a file the trace never made", lines, {"INCLUDE/b.h": b"b"}, False),
            ("no call injected", [*SAFE[:6], "fsync(4) = -1 EIO (Input/output error)"], {}, False),
        ]
        for description, trace_lines, extra, accepted in cases:
            with self.subTest(description), tempfile.TemporaryDirectory() as scratch:
                kit, before, trace = (os.path.join(scratch, name) for name in ("kit", "before", "trace"))
                for root, tree in ((before, KIT), (kit, {b"a.h": b"header", b"INCLUDE": D,
                                                          b"INCLUDE/a.h": b"header"})):
                    cs.make_tree(os.fsencode(root), {b"": D, **tree})
                for path, content in extra.items():
                    with open(os.path.join(kit, path), "wb") as f:
                        f.write(content)
                with open(trace, "w") as f:
                    f.write("\n".join(line.replace("/k", kit) for line in trace_lines) + "\n")
                if accepted:
                    rec, tree = cs.replay_recorded("run", kit, before, trace)
                    self.assertEqual(KIT, tree)
                    self.assertFalse(cs.explore(rec, rec.ops, tree).bad)
                else:
                    self.assertRaises(cs.ModelError, cs.replay_recorded, "run", kit, before, trace)


class RefusingWhatItDoesNotModel(unittest.TestCase):
    CASES = [
        ("truncation", "ftruncate(5, 0) = 0"),
        ("a rename variant", 'renameat2(4, "a.h", 4, "b.h", RENAME_EXCHANGE) = 0'),
        ("a write to a descriptor never opened", 'write(9, "x", 1) = 1'),
        ("a write that does not append", 'pwrite64(5, "z", 1, 0) = 1'),
        ("a symbolic link", 'symlinkat("a.h", 4, "b.h") = 0'),
        ("a shared writable mapping", "mmap(NULL, 6, PROT_READ|PROT_WRITE, MAP_SHARED, 5, 0) = 0x7f0000"),
        ("a call it does not know", "frobnicate(4) = 0"),
        ("a second process", "13 unlink(\"a.h\") = 0"),
        ("a change outside the kit", 'unlink("/etc/passwd") = 0'),
        ("a descriptor into the kit that was never opened", "fsync(8</k/INCLUDE>) = 0"),
    ]

    def test_cases(self):
        prefix = ["12 " + line for line in SAFE[:5]]
        for description, line in self.CASES:
            with self.subTest(description):
                with self.assertRaises(cs.ModelError):
                    recorded(KIT, prefix + [line if line[0].isdigit() else "12 " + line])

    def test_calls_that_change_nothing_pass(self):
        rec = recorded(KIT, SAFE[:5] + ["fcntl(3, F_SETLEASE, F_RDLCK) = 0", "fchmod(5, 0644) = 0",
                                        'write(1<pipe:[7]>, "done", 4) = 4', "getdents64(4, 0x1, 100) = 0"])
        self.assertEqual(["write", "fsync"], [op.kind for op in rec.ops])


if __name__ == "__main__":
    unittest.main()
