// The wrappers behind fault_injection.h: each counts its calls and fails or
// shortens the chosen ones, else hands over to the real call. The table of faults is
// constant-initialized, so that a program may arm faults from a static
// initializer (runs/variants/without_unnamed_files.cpp).
#include "tests/support/fault_injection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/posix/layer.h"

namespace {

// The calls of one kind: how many were made, and which are to fail (up to
// four, each with its error, and every one from fail_from on, when not 0).
struct Fault {
    void (*before)() = nullptr;
    int calls = 0;
    int armed = 0;
    int fail_at[4] = {};
    int error[4] = {};
    int fail_from = 0;
    int error_from = 0;
    int shorten_at = 0;
};
Fault faults[static_cast<int>(Call::count)];
unsigned long pretended_type;
const char* pretended_release;
bool no_holes;

// Counts a call and says whether it is one to fail, with errno set.
bool fails(Call call) {
    Fault& fault = faults[static_cast<int>(call)];
    if (void (*action)() = fault.before) {
        fault.before = nullptr;
        action();
    }
    ++fault.calls;
    for (int i = 0; i < fault.armed; ++i) {
        if (fault.fail_at[i] != fault.calls) continue;
        errno = fault.error[i];
        return true;
    }
    if (fault.fail_from != 0 && fault.calls >= fault.fail_from) {
        errno = fault.error_from;
        return true;
    }
    return false;
}

// Whether the call just counted is the one to shorten.
bool shortened(Call call) {
    const Fault& fault = faults[static_cast<int>(call)];
    return fault.shorten_at != 0 && fault.shorten_at == fault.calls;
}

// What a shortened transfer asks of the real call.
size_t half(size_t count) { return count > 1 ? count / 2 : count; }

}  // namespace

const char* call_name(Call call) {
    static const char* const names[] = {"fsync",     "openat", "linkat",    "renameat", "copy_file_range", "read",
                                        "write",     "open",   "lease",     "pread",    "pwrite",          "lseek",
                                        "ftruncate", "fchmod", "fchown",    "futimens", "fsetxattr",       "unlink",
                                        "seek_hole", "syncfs", "renameat2", "link",     "uname",           "fchownat",
                                        "sync_file_range"};
    static_assert(sizeof names / sizeof names[0] == static_cast<int>(Call::count), "a name for each call");
    return names[static_cast<int>(call)];
}

void shorten_call(Call call, int nth) {
    Fault& fault = faults[static_cast<int>(call)];
    fault.shorten_at = fault.calls + nth;
}

void fail_call(Call call, int nth, int error) {
    Fault& fault = faults[static_cast<int>(call)];
    if (fault.armed == 4) std::abort();  // a test asking for more than the wrapper holds
    fault.fail_at[fault.armed] = fault.calls + nth;
    fault.error[fault.armed++] = error;
}

void fail_calls_from(Call call, int nth, int error) {
    Fault& fault = faults[static_cast<int>(call)];
    fault.fail_from = fault.calls + nth;
    fault.error_from = error;
}

void before_next_call(Call call, void (*action)()) { faults[static_cast<int>(call)].before = action; }

void clear_faults() {
    for (Fault& fault : faults) fault = Fault();
    no_holes = false;
}

int calls_made(Call call) { return faults[static_cast<int>(call)].calls; }

void pretend_file_system(unsigned long type) {
    pretended_type = type;
    posix_layer::forget_file_systems();
}

void pretend_no_holes(bool on) { no_holes = on; }

void pretend_kernel_release(const char* release) {
    pretended_release = release;
    posix_layer::forget_kernel_version();
}

extern "C" {

int __real_fsync(int fd);
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
int __real_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
ssize_t __real_copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t length, unsigned flags);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_open(const char* path, int flags, ...);
int __real_fcntl(int fd, int command, ...);
int __real_fstatfs(int fd, struct statfs* buffer);
ssize_t __real_pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t __real_pwrite(int fd, const void* buffer, size_t count, off_t offset);
off_t __real_lseek(int fd, off_t offset, int whence);
int __real_ftruncate(int fd, off_t length);
int __real_fchmod(int fd, mode_t mode);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_futimens(int fd, const struct timespec times[2]);
int __real_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int __real_unlink(const char* path);
int __real_unlinkat(int dirfd, const char* path, int flags);
int __real_syncfs(int fd);
int __real_renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned flags);
int __real_link(const char* from, const char* to);
int __real_fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags);
int __real_uname(struct utsname* name);

// The mode an open passes on: present only when it may create a file.
static mode_t creation_mode(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int __wrap_fsync(int fd) { return fails(Call::fsync) ? -1 : __real_fsync(fd); }

int __wrap_openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        if (fails(Call::openat)) return -1;
    } else if ((flags & O_PATH) == 0 && fails(Call::open)) {
        return -1;
    }
    return __real_openat(dirfd, path, flags, mode);
}

int __wrap_linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    return fails(Call::linkat) ? -1 : __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    return fails(Call::renameat) ? -1 : __real_renameat(olddirfd, oldpath, newdirfd, newpath);
}

ssize_t __wrap_copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t length, unsigned flags) {
    if (fails(Call::copy_file_range)) return -1;
    if (shortened(Call::copy_file_range)) length = half(length);
    return __real_copy_file_range(in, in_off, out, out_off, length, flags);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    if (fails(Call::read)) return -1;
    return __real_read(fd, buffer, shortened(Call::read) ? half(count) : count);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
    if (fails(Call::write)) return -1;
    return __real_write(fd, buffer, shortened(Call::write) ? half(count) : count);
}

ssize_t __wrap_pread(int fd, void* buffer, size_t count, off_t offset) {
    if (fails(Call::pread)) return -1;
    return __real_pread(fd, buffer, shortened(Call::pread) ? half(count) : count, offset);
}

ssize_t __wrap_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (fails(Call::pwrite)) return -1;
    return __real_pwrite(fd, buffer, shortened(Call::pwrite) ? half(count) : count, offset);
}

int __wrap_syncfs(int fd) { return fails(Call::syncfs) ? -1 : __real_syncfs(fd); }
int __real_sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags);
int __wrap_sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
    return fails(Call::sync_file_range) ? -1 : __real_sync_file_range(fd, offset, count, flags);
}

int __wrap_renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned flags) {
    return fails(Call::renameat2) ? -1 : __real_renameat2(from_directory, from, to_directory, to, flags);
}

int __wrap_ftruncate(int fd, off_t length) { return fails(Call::ftruncate) ? -1 : __real_ftruncate(fd, length); }

int __wrap_fchmod(int fd, mode_t mode) { return fails(Call::fchmod) ? -1 : __real_fchmod(fd, mode); }

int __wrap_fchown(int fd, uid_t owner, gid_t group) {
    return fails(Call::fchown) ? -1 : __real_fchown(fd, owner, group);
}

int __wrap_futimens(int fd, const struct timespec times[2]) {
    return fails(Call::futimens) ? -1 : __real_futimens(fd, times);
}

int __wrap_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    return fails(Call::fsetxattr) ? -1 : __real_fsetxattr(fd, name, value, size, flags);
}

int __wrap_link(const char* from, const char* to) { return fails(Call::link) ? -1 : __real_link(from, to); }

int __wrap_fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
    return fails(Call::fchownat) ? -1 : __real_fchownat(dirfd, path, owner, group, flags);
}

int __wrap_uname(struct utsname* name) {
    if (fails(Call::uname)) return -1;
    const int result = __real_uname(name);
    if (result == 0 && pretended_release != nullptr) {
        std::strncpy(name->release, pretended_release, sizeof name->release - 1);
        name->release[sizeof name->release - 1] = '\0';
    }
    return result;
}

int __wrap_unlink(const char* path) { return fails(Call::unlink) ? -1 : __real_unlink(path); }

int __wrap_unlinkat(int dirfd, const char* path, int flags) {
    return fails(Call::unlink) ? -1 : __real_unlinkat(dirfd, path, flags);
}

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    return (flags & O_PATH) == 0 && fails(Call::open) ? -1 : __real_open(path, flags, mode);
}

// The third argument is read only where the command takes one: reading one
// that was not passed (F_GETFL, F_GETFD, F_GETLEASE) is undefined. The
// commands that take a pointer pass it on as one, the others an int.
int __wrap_fcntl(int fd, int command, ...) {
    switch (command) {
        case F_GETFD:
        case F_GETFL:
        case F_GETOWN:
        case F_GETSIG:
        case F_GETLEASE:
        case F_GETPIPE_SZ:
        case F_GET_SEALS: return __real_fcntl(fd, command);
        default: break;
    }
    va_list args;
    va_start(args, command);
    switch (command) {
        case F_GETLK:
        case F_SETLK:
        case F_SETLKW:
        case F_OFD_GETLK:
        case F_OFD_SETLK:
        case F_OFD_SETLKW:
        case F_GETOWN_EX:
        case F_SETOWN_EX: {
            void* pointer = va_arg(args, void*);
            va_end(args);
            return __real_fcntl(fd, command, pointer);
        }
        default: break;
    }
    const int argument = va_arg(args, int);
    va_end(args);
    if (command == F_SETLEASE && argument == F_RDLCK && fails(Call::lease)) return -1;
    return __real_fcntl(fd, command, argument);
}

int __wrap_fstatfs(int fd, struct statfs* buffer) {
    const int result = __real_fstatfs(fd, buffer);
    if (result == 0 && pretended_type != 0) buffer->f_type = static_cast<decltype(buffer->f_type)>(pretended_type);
    return result;
}

// The end of the file is where SEEK_HOLE finds a hole when every block is
// taken for data; the offset moves there, as it does to a hole found.
// Every lseek counts as lseek; a SEEK_HOLE counts as seek_hole too.
off_t __wrap_lseek(int fd, off_t offset, int whence) {
    if (fails(Call::lseek)) return -1;
    if (whence != SEEK_HOLE) return __real_lseek(fd, offset, whence);
    if (fails(Call::seek_hole)) return -1;
    return no_holes ? __real_lseek(fd, 0, SEEK_END) : __real_lseek(fd, offset, whence);
}

}  // extern "C"
