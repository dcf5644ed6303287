"""From calls to file-system operations: a trace replayed on a model of the
kit's tree.

Anything the trace holds that the model cannot account for (a call it does
not know, a write to a file it cannot resolve, a truncation, a rename
variant) raises ModelError instead of passing in silence."""

import os
import re
from dataclasses import dataclass

from .trace import AT_FDCWD, ModelError, fd_arg, flags_arg, readable, string_arg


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
                          "add it to NO_STATE in tests/crash_states/replay.py")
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
        # Reading a file's flags (whether a directory is append-only) changes
        # nothing.
        if args[1].startswith("FS_IOC_GETFLAGS"):
            return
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
