#!/usr/bin/env python3
"""Every state a power cut could leave on disk during a real run of setup.

Records runs of the Linux `setup` with strace on a small kit, turns each
trace into the file-system operations the run made, and enumerates every
state the disk could hold after a power cut at any point of the run, under
the persistence model below. In each state it checks that no file of the kit
is lost or torn. A run may have a fault injected by strace (a failing
fsync, say); such a run uses a kit of one header and one library whose
INCLUDE and LIB it makes, may end with exit code 1, and must then have left
in the start directory exactly the files it listed.

The persistence model, weak on purpose (a file system that keeps more order
only allows a subset of these states):
  - The kit as it was before the run is on disk.
  - Data: a write reaches the disk at the latest when its file is fsynced
    (or fdatasynced); before that, any prefix of the data written since the
    file's last flush may have. Files are only ever appended to here; any
    other write is refused as not modelled.
  - Names: a directory operation (create, link, rename, unlink, mkdir)
    reaches the disk at the latest when the directory holding the name is
    fsynced; before that it may or may not have, independently of
    operations in other directories and on other names. Flushing a file
    does not flush its name, and flushing a directory does not flush the
    data of the files in it, nor the directory's own name in its parent.
  - Operations on the same name reach the disk in program order: a later one
    only together with every earlier one, and it is forced only once they
    all are.
  - A rename is atomic: both names change together or neither does. One
    between two directories is forced only once both have been flushed.
  - sync and syncfs flush everything. Attributes (mode, times, owner) are
    not modelled: the check reads names and contents only.
  - A flush that fails (any result of -1) persists nothing. After a failed
    flush the kernel may have dropped the pages it could not write as if
    they were clean, so a later flush that succeeds does not promise them:
    what was not yet forced when the flush failed (the data written to the
    file since its last flush, the directory operations on names in the
    directory) stays unforced for the rest of the run, whatever fsync or
    sync follows. A failed syncfs does so for every file and directory. Data
    written after the failure still only ever reaches the disk as a prefix
    of the file, from the length forced before the failure.
A power cut during a call leaves the disk as a cut just before or just after
it would (a partial write is a prefix), so the crash points are the moments
between two operations that change state: before the first, after each.

The check, in every state: every header and library of the kit is present
with its complete original content under its name in the start directory or
under its name in INCLUDE (headers) or LIB (libraries); a file that was in
INCLUDE or LIB before keeps its old content until the new content is complete
under its name; and no final name holds anything but a complete version
(partial data, an empty copy, a directory).

Unflushed data is tried at every length the check can tell apart: the
flushed length, the full length, each length a complete version has, and one
other length. So the exploration is exhaustive for the kit, not sampled.

The explorer keeps itself honest in the same run: the same trace with the
target directories' flushes removed, and with each copy's data flush moved
after the unlink of its source, must each show a lost file; so must each
run given as a control (a build of setup known to be unsafe under its
injected fault). Anything the trace holds that the model cannot account
for (a call it does not know, a write to a file it cannot resolve, a
truncation, a rename variant, a disk after the run that the trace does not
explain, a fault that hit no call) stops it with an error instead of
passing in silence.

    crash_states.py [--run LABEL SETUP ...] [--injected LABEL SETUP FAULT ...]
                    [--injected-control LABEL SETUP FAULT ...] [--out DIR]

FAULT is strace's inject expression, as in fsync:error=EIO:when=1.

Exit status 0 only when no state loses or tears a file and every control is
caught; the last line of the output says so.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from dataclasses import dataclass, field


class ModelError(Exception):
    """The trace holds something the model cannot account for."""


# ---------------------------------------------------------------------------
# Reading strace's output (-f -y -xx: pids, fd paths, strings in hex).

AT_FDCWD = "AT_FDCWD"


@dataclass
class Call:
    line: int  # line number in the trace file
    pid: int
    name: str
    args: list
    result: str  # as written: "3</k/a.h>", "-1 ENOENT (...)", "?"
    value: object  # the result as a number, None for "?"
    text: str  # the whole call, for messages

    @property
    def failed(self):
        return self.value is not None and self.value < 0


_ESCAPES = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "\\": 92, '"': 34}


def unescape(text):
    """The bytes of a C-escaped string body, as strace writes them."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8", "surrogateescape")
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        elif text[i + 1] in "01234567":
            digits = re.match(r"[0-7]{1,3}", text[i + 1 :]).group()
            out.append(int(digits, 8))
            i += 1 + len(digits)
        else:
            out.append(_ESCAPES[text[i + 1]])
            i += 2
    return bytes(out)


def string_arg(arg):
    """The bytes of a quoted argument and whether strace cut it short."""
    if not arg.startswith('"'):
        raise ModelError(f"expected a string, found {arg[:40]!r}")
    i = 1
    while arg[i] != '"':
        i += 2 if arg[i] == "\\" else 1
    return unescape(arg[1:i]), arg[i + 1 :].startswith("...")


_FD = re.compile(r"^(AT_FDCWD|-?\d+)(?:<(.*)>)?(\(deleted\))?$", re.S)


def fd_arg(arg):
    """(fd or AT_FDCWD, the path strace noted for it or None)."""
    m = _FD.match(arg.strip())
    if not m:
        raise ModelError(f"expected a file descriptor, found {arg[:40]!r}")
    fd = m.group(1) if m.group(1) == AT_FDCWD else int(m.group(1))
    return fd, unescape(m.group(2)) if m.group(2) is not None else None


def flags_arg(arg):
    return set(re.findall(r"[A-Z_][A-Z0-9_]*", arg))


def readable(text, limit=160):
    """A call as a person reads it: printable bytes shown as themselves."""

    def char(m):
        c = int(m.group(1), 16)
        return chr(c) if 0x20 <= c < 0x7F and chr(c) not in '"\\<>' else m.group(0)

    text = re.sub(r"\\x([0-9a-f]{2})", char, text)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def parse_call(text, line, pid):
    m = re.match(r"([A-Za-z_][A-Za-z0-9_]*)\(", text)
    if not m:
        raise ModelError(f"trace line {line}: cannot read {text[:80]!r}")
    args, depth, start, i = [], 0, m.end(), m.end()
    while True:
        if i >= len(text):
            raise ModelError(f"trace line {line}: unterminated call {text[:80]!r}")
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 1
        elif text.startswith("=>", i) or text.startswith("->", i):
            i += 1
        elif c in "([{" or (c == "<" and text[i - 1].isalnum()):
            depth += 1
        elif c in ")]}>":
            if depth == 0:
                args.append(text[start:i].strip())
                break
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if args == [""]:
        args = []
    m_result = re.match(r"\s*=\s*(.*)$", text[i + 1 :])
    result = m_result.group(1).strip() if m_result else "?"
    m_value = re.match(r"(-?\d+|0x[0-9a-fA-F]+)", result)
    value = int(m_value.group(1), 0) if m_value else None
    return Call(line, pid, m.group(1), args, result, value, text)


def parse_trace(text):
    """The calls of a trace, an interrupted call joined with its resumption."""
    calls, pending = [], {}
    for number, line in enumerate(text.splitlines(), 1):
        m = re.match(r"(\d+)\s+", line)
        pid = int(m.group(1)) if m else None
        line = line[m.end() :] if m else line
        if not line.strip() or line.startswith(("---", "+++")):
            continue  # signals and the process's exit
        if line.endswith("<unfinished ...>"):
            pending[pid] = line[: -len("<unfinished ...>")].rstrip()
            continue
        m = re.match(r"<\.\.\. (\w+) resumed>", line)
        if m:
            if pid not in pending:
                raise ModelError(f"trace line {number}: a resumption without its start")
            line = pending.pop(pid) + " " + line[m.end() :]
        calls.append(parse_call(line, number, pid))
    return calls


# ---------------------------------------------------------------------------
# From calls to file-system operations.

DIRECTORY = "directory"  # the value of a directory in a tree


@dataclass
class Op:
    kind: str  # "link", "unlink", "rename", "write", "fsync", "sync", "failed fsync", "failed sync"
    line: int  # where it is in the trace
    call: str  # the call, readable
    inode: int = -1  # what is linked, unlinked, renamed, written, flushed
    dir: int = -1  # the directory of the name (of the old name for a rename)
    name: bytes = b""
    to_dir: int = -1  # a rename's new name
    to_name: bytes = b""
    size: int = 0  # write: the file's length after it
    made: bool = False  # link: the call also made the inode (create, mkdir)

    def keys(self):
        if self.kind == "rename":
            return {(self.dir, self.name), (self.to_dir, self.to_name)}
        return {(self.dir, self.name)}

    def directories(self):
        return {self.dir, self.to_dir} if self.kind == "rename" else {self.dir}


@dataclass
class Open:
    kind: str  # "file" or "dir" in the kit, "outside", "other" (pipe, device), "unknown"
    inode: int = -1
    path: bytes = b""  # absolute, for directories and files outside the kit
    offset: int = 0
    append: bool = False


# Calls that change no file-system state. A call that is in neither this list
# nor the handlers below stops the exploration: it might change state.
NO_STATE = {
    "access", "arch_prctl", "brk", "capget", "clock_getres", "clock_gettime", "clock_nanosleep", "exit",
    "exit_group", "faccessat", "faccessat2", "fadvise64", "fgetxattr", "flistxattr", "flock", "fstat",
    "fstatfs", "futex", "getcwd", "getdents", "getdents64", "getegid", "geteuid", "getgid", "getgroups",
    "getpid", "getppid", "getrandom", "getrlimit", "gettid", "gettimeofday", "getuid", "getxattr", "kill",
    "lgetxattr", "listxattr", "llistxattr", "lstat", "madvise", "membarrier", "mprotect", "mremap", "msync",
    "munmap", "nanosleep", "newfstatat", "poll", "ppoll", "pread64", "preadv", "preadv2", "prlimit64",
    "pselect6", "readlink", "readlinkat", "rseq", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn",
    "sched_getaffinity", "sched_yield", "select", "set_robust_list", "set_tid_address", "sigaltstack", "stat",
    "statfs", "statx", "sysinfo", "tgkill", "time", "umask", "uname",
    # Gives no durability: whatever it wrote may still be lost.
    "sync_file_range",
}

# Attribute changes: real state, but the check reads only names and contents.
ATTRIBUTES = {
    "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat", "utime", "utimes",
    "futimesat", "utimensat", "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr",
    "fremovexattr",
}

# Calls that write or name files in ways the model does not follow.
NOT_MODELLED = {
    "truncate", "ftruncate", "fallocate", "symlink", "symlinkat", "mknod", "mknodat", "io_setup", "io_submit",
    "io_uring_setup", "io_uring_enter", "open_by_handle_at", "clone", "clone3", "fork", "vfork",
    "memfd_create",
}

_PROC_FD = re.compile(rb"^/proc/(?:self|\d+)/fd/(\d+)$")


class Recorder:
    """Replays a trace on a model of the kit's tree, as the program saw it,
    and keeps the operations that changed it."""

    def __init__(self, root, tree, cwd=None):
        self.root = os.path.normpath(root)
        self.cwd = os.path.normpath(cwd or root)
        self.entries = {0: {}}  # directory inode -> {name: inode}
        self.parent = {0: None}  # directory inode -> (parent inode, name)
        self.is_dir = {0: True}
        self.content = {}  # file inode -> its bytes (appended to, never cut)
        for path in sorted(tree, key=lambda p: p.count(b"/")):
            directory, _, name = path.rpartition(b"/")
            self.make(self.walk(directory), name, tree[path] is DIRECTORY, tree[path])
        self.initial_entries = {d: dict(e) for d, e in self.entries.items()}
        self.initial_length = {inode: len(c) for inode, c in self.content.items()}
        self.fds = {}
        self.ops = []
        self.pid = None
        self.call = None

    # The tree -----------------------------------------------------------

    def make(self, directory, name, is_dir, content=b""):
        inode = len(self.is_dir)
        self.is_dir[inode] = is_dir
        if is_dir:
            self.entries[inode] = {}
            self.parent[inode] = (directory, name)
        else:
            self.content[inode] = bytearray(content)
        if directory is not None:
            self.entries[directory][name] = inode
        return inode

    def walk(self, relative):
        inode = 0
        for part in filter(None, relative.split(b"/")):
            inode = self.entries[inode][part]
        return inode

    def dir_path(self, inode):
        """A directory's path in the kit, "" for the kit itself, "INCLUDE/"."""
        if self.parent.get(inode) is None:
            return b""
        directory, name = self.parent[inode]
        return self.dir_path(directory) + name + b"/"

    def tree(self):
        """The kit as the program left it: {relative path: bytes or DIRECTORY}."""
        out, stack = {}, [(0, b"")]
        while stack:
            directory, prefix = stack.pop()
            for name, inode in self.entries[directory].items():
                out[prefix + name] = DIRECTORY if self.is_dir[inode] else bytes(self.content[inode])
                if self.is_dir[inode]:
                    stack.append((inode, prefix + name + b"/"))
        return out

    # Paths and descriptors ------------------------------------------------

    def fail(self, why):
        raise ModelError(f"trace line {self.call.line}: {why}: {readable(self.call.text)}")

    def inside(self, path):
        return path == self.root or path.startswith(self.root + b"/")

    def base(self, arg):
        """The directory a relative path in a call starts from."""
        fd, noted = fd_arg(arg)
        if fd == AT_FDCWD:
            if noted is not None and os.path.normpath(noted) != self.cwd:
                self.fail(f"strace's working directory {noted!r} is not the model's {self.cwd!r}")
            return self.cwd
        entry = self.fd(arg)
        if entry.kind not in ("dir", "outside"):
            self.fail("a path relative to a descriptor that is not a directory")
        return entry.path

    def absolute(self, dir_arg, path):
        # The kit holds no symbolic links, so ".." can be resolved by text.
        return os.path.normpath(path if path.startswith(b"/") else self.base(dir_arg) + b"/" + path)

    def locate(self, absolute):
        """(directory inode, name, inode or None) of a path in the kit;
        (None, None, 0) for the kit itself; None outside it."""
        if not self.inside(absolute):
            return None
        if absolute == self.root:
            return None, None, 0
        directory, _, name = absolute[len(self.root) + 1 :].rpartition(b"/")
        inode = 0
        for part in filter(None, directory.split(b"/")):
            inode = self.entries[inode].get(part)
            if inode is None or not self.is_dir[inode]:
                self.fail(f"a successful call on {absolute!r}, which the model does not have")
        return inode, name, self.entries[inode].get(name)

    def place(self, dir_arg, path_arg, why):
        """The name a state-changing call acts on; outside the kit is refused."""
        path, cut = string_arg(path_arg)
        if cut:
            self.fail("a path cut short by strace")
        absolute = self.absolute(dir_arg, path)
        where = self.locate(absolute)
        if where is None or where[0] is None:
            self.fail(f"{why} {absolute!r}, outside the kit")
        return where

    def fd(self, arg):
        fd, noted = fd_arg(arg)
        if fd in self.fds:
            return self.fds[fd]
        if noted is not None:
            if noted.startswith((b"pipe:", b"socket:", b"anon_inode:", b"/dev/")):
                return Open("other")
            if self.inside(os.path.normpath(noted)):
                self.fail(f"descriptor {fd} leads into the kit, but the trace never opened it")
            return Open("outside", path=os.path.normpath(noted))
        return Open("unknown")

    def written_file(self, arg):
        """The kit file a data call writes to; None for a pipe or a device."""
        entry = self.fd(arg)
        if entry.kind == "other":
            return None
        if entry.kind != "file":
            self.fail(f"data written to a descriptor the model cannot resolve ({entry.kind})")
        return entry

    # Operations -----------------------------------------------------------

    def op(self, kind, **fields):
        self.ops.append(Op(kind, self.call.line, readable(self.call.text), **fields))

    def append(self, entry, offset, data):
        content = self.content[entry.inode]
        if offset != len(content):
            self.fail(f"a write at offset {offset} of a file of {len(content)} bytes (only appending is modelled)")
        content += data
        self.op("write", inode=entry.inode, size=len(content))

    def replay(self, calls):
        for call in calls:
            self.call = call
            if self.pid is None:
                self.pid = call.pid
            if call.pid != self.pid:
                self.fail("a call from a second process or thread, whose descriptors the model does not follow")
            if call.name == "execve" and call is calls[0]:
                continue
            if call.value is None and call.name not in NO_STATE:
                self.fail("a call whose result the trace does not show")
            if call.failed:
                # A failed call changes nothing; a failed flush also leaves
                # what it was to force unforced for good (see explore).
                if call.name in ("fsync", "fdatasync", "syncfs"):
                    self.on_failed_flush(call.name, call.args)
                continue
            handler = getattr(self, "on_" + call.name, None)
            if handler is not None:
                handler(call.args, call.value)
            elif call.name in NOT_MODELLED:
                self.fail(f"{call.name} changes state in a way the model does not follow")
            elif call.name not in NO_STATE and call.name not in ATTRIBUTES:
                self.fail(f"{call.name} is not known to the model; if it changes no file-system state, "
                          "add it to NO_STATE in tests/crash_states.py")
        return self

    # Opening and closing.

    def open_path(self, dir_arg, path_arg, flags, fd):
        path, _ = string_arg(path_arg)
        absolute = self.absolute(dir_arg, path)
        where = self.locate(absolute)
        changing = flags & {"O_CREAT", "O_TRUNC", "O_TMPFILE"}
        if where is None:
            if changing:
                self.fail(f"a file made or truncated outside the kit, {absolute!r}")
            self.fds[fd] = Open("outside", path=absolute)
            return
        directory, name, inode = where
        if "O_TMPFILE" in flags:
            # An unnamed file: it has no name to lose until it is linked.
            self.fds[fd] = Open("file", self.make(None, None, False))
            return
        if inode is None:
            if "O_CREAT" not in flags:
                self.fail(f"{absolute!r} opened, but the model does not have it")
            inode = self.make(directory, name, False)
            self.op("link", inode=inode, dir=directory, name=name, made=True)
        elif "O_TRUNC" in flags and not self.is_dir[inode] and self.content[inode]:
            self.fail("a truncation, which the model does not follow")
        kind = "dir" if self.is_dir[inode] else "file"
        self.fds[fd] = Open(kind, inode, absolute, append="O_APPEND" in flags)

    def on_open(self, args, fd):
        self.open_path(AT_FDCWD, args[0], flags_arg(args[1]), fd)

    def on_openat(self, args, fd):
        self.open_path(args[0], args[1], flags_arg(args[2]), fd)

    def on_openat2(self, args, fd):
        m = re.search(r"flags=([A-Z0-9_|]+)", args[2])
        self.open_path(args[0], args[1], flags_arg(m.group(1) if m else ""), fd)

    def on_creat(self, args, fd):
        self.open_path(AT_FDCWD, args[0], {"O_CREAT", "O_WRONLY", "O_TRUNC"}, fd)

    def on_close(self, args, _):
        self.fds.pop(fd_arg(args[0])[0], None)

    def on_close_range(self, args, _):
        first, last = int(args[0], 0), int(args[1], 0)
        for fd in [fd for fd in self.fds if first <= fd <= last]:
            del self.fds[fd]

    def on_dup(self, args, fd):
        self.fds[fd] = self.fd(args[0])  # shared, offset and all

    on_dup2 = on_dup3 = on_dup

    def on_fcntl(self, args, value):
        # Duplicates follow the descriptor; flags, locks and leases change
        # nothing on disk.
        if args[1] in ("F_DUPFD", "F_DUPFD_CLOEXEC"):
            self.fds[value] = self.fd(args[0])

    def on_chdir(self, args, _):
        path, _ = string_arg(args[0])
        self.cwd = os.path.normpath(path if path.startswith(b"/") else self.cwd + b"/" + path)

    def on_fchdir(self, args, _):
        self.cwd = self.base(args[0])

    # Reading only moves offsets.

    def on_read(self, args, n):
        self.fd(args[0]).offset += n

    on_readv = on_read

    def on_lseek(self, args, position):
        self.fd(args[0]).offset = position

    def on_mmap(self, args, _):
        fd = fd_arg(args[4])[0]
        if fd != -1 and "MAP_SHARED" in flags_arg(args[3]) and "PROT_WRITE" in flags_arg(args[2]):
            if self.fd(args[4]).kind != "other":
                self.fail("a shared writable mapping of a file, whose writes the trace does not show")

    def on_ioctl(self, args, _):
        if self.fd(args[0]).kind in ("file", "dir", "unknown") or "FICLONE" in args[1] or "FIDEDUPE" in args[1]:
            self.fail("an ioctl on a file, which the model does not follow")

    # Data.

    def write_data(self, fd_arg_text, data, n, offset=None):
        entry = self.written_file(fd_arg_text)
        if entry is None:
            return
        if len(data) < n:
            self.fail("data cut short by strace")
        position = len(self.content[entry.inode]) if entry.append else entry.offset
        self.append(entry, position if offset is None else offset, data[:n])
        if offset is None:
            entry.offset = position + n

    # What strace shows of a buffer; where it shows less than was written,
    # write_data refuses the call.
    def buffer(self, arg):
        return string_arg(arg)[0] if arg.startswith('"') else b""

    def vector(self, arg):
        return b"".join(string_arg(m.group(1))[0] for m in re.finditer(r'iov_base=("(?:[^"\\]|\\.)*")', arg))

    def on_write(self, args, n):
        self.write_data(args[0], self.buffer(args[1]), n)

    def on_pwrite64(self, args, n):
        self.write_data(args[0], self.buffer(args[1]), n, int(args[3], 0))

    def on_writev(self, args, n):
        self.write_data(args[0], self.vector(args[1]), n)

    def on_pwritev(self, args, n):
        self.write_data(args[0], self.vector(args[1]), n, int(args[3], 0))

    on_pwritev2 = on_pwritev

    def on_copy_file_range(self, args, n):
        source, target = self.fd(args[0]), self.written_file(args[2])
        if target is None:
            self.fail("copy_file_range into a pipe or device")
        if source.kind != "file":
            self.fail("copied from a file the model does not have")

        def position(entry, arg):
            m = re.match(r"\[(\d+)", arg)
            return int(m.group(1)) if m else entry.offset

        start, at = position(source, args[1]), position(target, args[3])
        data = bytes(self.content[source.inode][start : start + n])
        if len(data) != n:
            self.fail("more copied than the source holds")
        self.append(target, at, data)
        if args[1] == "NULL":
            source.offset += n
        if args[3] == "NULL":
            target.offset += n

    def moves_into_file(self, arg):
        if self.fd(arg).kind != "other":
            self.fail("data moved into a file without passing through the process")

    def on_sendfile(self, args, n):
        if n > 0:
            self.moves_into_file(args[0])

    def on_splice(self, args, n):
        if n > 0:
            self.moves_into_file(args[2])

    def on_tee(self, args, n):
        if n > 0:
            self.moves_into_file(args[1])

    def on_vmsplice(self, args, n):
        if n > 0:
            self.moves_into_file(args[0])

    # Flushes.

    def on_fsync(self, args, _):
        entry = self.fd(args[0])
        if entry.kind in ("file", "dir"):
            self.op("fsync", inode=entry.inode)
        elif entry.kind == "unknown":
            self.fail("a flush of a descriptor the model cannot resolve")

    on_fdatasync = on_fsync

    def on_failed_flush(self, name, args):
        # A descriptor the model cannot resolve is not one the program
        # opened in the kit (strace notes the path of every open one).
        if self.fd(args[0]).kind in ("file", "dir"):
            if name == "syncfs":
                self.op("failed sync")
            else:
                self.op("failed fsync", inode=self.fd(args[0]).inode)

    def on_sync(self, args, _):
        self.op("sync")

    def on_syncfs(self, args, _):
        if self.fd(args[0]).kind in ("file", "dir"):
            self.op("sync")

    # Names.

    def link(self, directory, name, inode):
        if name in self.entries[directory]:
            self.fail("a link over a name the model already has")
        self.entries[directory][name] = inode
        self.op("link", inode=inode, dir=directory, name=name)

    def on_linkat(self, args, _):
        old, _ = string_arg(args[1])
        if old == b"" and "AT_EMPTY_PATH" in flags_arg(args[4]):
            entry = self.fd(args[0])
        elif _PROC_FD.match(old):
            entry = self.fd(_PROC_FD.match(old).group(1).decode())
        else:
            inode = self.place(args[0], args[1], "a link from")[2]
            entry = Open("file" if inode is not None and not self.is_dir[inode] else "unknown", inode)
        if entry.kind != "file":
            self.fail("a link to something the model does not have")
        directory, name, _ = self.place(args[2], args[3], "a link made at")
        self.link(directory, name, entry.inode)

    def on_link(self, args, value):
        self.on_linkat([AT_FDCWD, args[0], AT_FDCWD, args[1], "0"], value)

    def on_renameat2(self, args, _):
        if len(args) > 4 and flags_arg(args[4]) - {"RENAME_NOREPLACE"}:
            self.fail("a rename variant the model does not follow")
        directory, name, inode = self.place(args[0], args[1], "a rename from")
        to_dir, to_name, replaced = self.place(args[2], args[3], "a rename to")
        if inode is None:
            self.fail("a rename of a name the model does not have")
        if self.is_dir[inode] or (replaced is not None and self.is_dir[replaced]):
            self.fail("a rename of a directory, which the model does not follow")
        if replaced == inode:
            return  # two names of one file: rename does nothing
        del self.entries[directory][name]
        self.entries[to_dir][to_name] = inode
        self.op("rename", inode=inode, dir=directory, name=name, to_dir=to_dir, to_name=to_name)

    on_renameat = on_renameat2

    def on_rename(self, args, value):
        self.on_renameat2([AT_FDCWD, args[0], AT_FDCWD, args[1]], value)

    def on_unlinkat(self, args, _):
        directory, name, inode = self.place(args[0], args[1], "an unlink of")
        if inode is None:
            self.fail("an unlink of a name the model does not have")
        del self.entries[directory][name]
        self.op("unlink", inode=inode, dir=directory, name=name)

    def on_unlink(self, args, value):
        self.on_unlinkat([AT_FDCWD, args[0], "0"], value)

    def on_rmdir(self, args, value):
        self.on_unlinkat([AT_FDCWD, args[0], "AT_REMOVEDIR"], value)

    def on_mkdirat(self, args, _):
        directory, name, existing = self.place(args[0], args[1], "a directory made at")
        if existing is not None:
            self.fail("a directory made over a name the model already has")
        inode = self.make(directory, name, True)
        self.op("link", inode=inode, dir=directory, name=name, made=True)

    def on_mkdir(self, args, value):
        self.on_mkdirat([AT_FDCWD, args[0]], value)


# ---------------------------------------------------------------------------
# The states a power cut can leave, and the check of each.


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


def explore(rec, ops, tree):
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


# ---------------------------------------------------------------------------
# Controls: the same trace with a flush the program relies on taken away.


def without_target_flushes(rec, ops, tree):
    """The flushes of INCLUDE and LIB are removed."""
    targets = {rec.entries[0].get(b"INCLUDE"), rec.entries[0].get(b"LIB")} - {None}
    return [op for op in ops if not (op.kind == "fsync" and op.inode in targets)]


def data_flush_after_unlink(rec, ops, tree):
    """Each copy's data flushes are moved to just after its source's unlink."""
    ops = list(ops)
    for name, (target, _) in expectations(tree).files.items():
        directory, _, base = target.rpartition(b"/")
        copy = rec.entries[rec.walk(directory)].get(base)
        unlink = next((i for i, op in enumerate(ops) if op.kind == "unlink" and op.dir == 0 and op.name == name), None)
        if copy is None or unlink is None:
            continue
        moved = [op for op in ops[:unlink] if op.kind == "fsync" and op.inode == copy]
        ops = [op for op in ops if not any(op is m for m in moved)]
        at = next(i for i, op in enumerate(ops) if op.kind == "unlink" and op.dir == 0 and op.name == name)
        ops[at + 1 : at + 1] = moved
    return ops


CONTROLS = [
    ("target directory flush removed", without_target_flushes),
    ("data flush moved after the unlink", data_flush_after_unlink),
]


# ---------------------------------------------------------------------------
# A real run.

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
        rec = Recorder(kit, tree).replay(parse_trace(text))
        if rec.tree() != after:
            differ = sorted(show(p) for p in set(after) | set(rec.tree()) if after.get(p) != rec.tree().get(p))
            raise ModelError(f"{label}: the trace does not explain the disk after the run: {', '.join(differ)}")
        return rec, tree, trace
    finally:
        shutil.rmtree(kit, ignore_errors=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--run", nargs=2, action="append", metavar=("LABEL", "SETUP"), default=[],
                        help="a build of setup to trace, and what to call it")
    parser.add_argument("--injected", nargs=3, action="append", metavar=("LABEL", "SETUP", "FAULT"), default=[],
                        help="the same, with a fault injected (strace -e inject=FAULT), on a kit whose INCLUDE "
                             "and LIB the run makes; it may list files and exit with 1")
    parser.add_argument("--injected-control", nargs=3, action="append", metavar=("LABEL", "SETUP", "FAULT"),
                        default=[], help="such a run that must lose a file in some state (a control)")
    parser.add_argument("--out", default=None, help="where the traces are kept (default: a temporary directory)")
    parser.add_argument("--strace", default=shutil.which("strace") or "strace")
    args = parser.parse_args(argv)
    if not args.run and not args.injected:
        parser.error("nothing to explore: give --run or --injected")
    out_dir = os.path.abspath(args.out or tempfile.mkdtemp(prefix="korimba-traces-"))
    os.makedirs(out_dir, exist_ok=True)
    started = time.monotonic()
    explored = lost_or_torn = 0
    controls = len(CONTROLS) + len(args.injected_control)
    recorded = []
    try:
        runs = [(label, setup, None) for label, setup in args.run] + [tuple(run) for run in args.injected]
        for label, setup, fault in runs:
            rec, tree, trace = record(label, os.path.abspath(setup), args.strace, out_dir, fault)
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
        caught = 0
        for name, transform in CONTROLS:
            results = [(label, rec, explore(rec, transform(rec, rec.ops, tree), tree)) for label, rec, tree in recorded]
            every = all(result.lost() for _, _, result in results)
            caught += every
            print(f"control, {name}: " + ("caught" if every else "NOT CAUGHT") + "; "
                  + "; ".join(f"{label}: {len(r.bad)} distinct states lose or tear a file" for label, _, r in results))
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
