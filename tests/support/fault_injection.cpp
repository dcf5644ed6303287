// The wrappers behind fault_injection.h: each counts its calls and fails the
// chosen ones, else hands over to the real call. The table of faults is
// constant-initialized, so that a program may arm faults from a static
// initializer (runs/variants/without_unnamed_files.cpp).
#include "tests/support/fault_injection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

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
};
Fault faults[static_cast<int>(Call::count)];
unsigned long pretended_type;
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

}  // namespace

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

void pretend_file_system(unsigned long type) { pretended_type = type; }

void pretend_no_holes(bool on) { no_holes = on; }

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
off_t __real_lseek(int fd, off_t offset, int whence);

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
    if ((flags & O_TMPFILE) == O_TMPFILE && fails(Call::openat)) return -1;
    return __real_openat(dirfd, path, flags, mode);
}

int __wrap_linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    return fails(Call::linkat) ? -1 : __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    return fails(Call::renameat) ? -1 : __real_renameat(olddirfd, oldpath, newdirfd, newpath);
}

ssize_t __wrap_copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t length, unsigned flags) {
    return fails(Call::copy_file_range) ? -1 : __real_copy_file_range(in, in_off, out, out_off, length, flags);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    return fails(Call::read) ? -1 : __real_read(fd, buffer, count);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
    return fails(Call::write) ? -1 : __real_write(fd, buffer, count);
}

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    return fails(Call::open) ? -1 : __real_open(path, flags, mode);
}

// Every command the layer uses takes an int or nothing, passed on as a long.
int __wrap_fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    const long argument = va_arg(args, long);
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
off_t __wrap_lseek(int fd, off_t offset, int whence) {
    if (whence != SEEK_HOLE) return __real_lseek(fd, offset, whence);
    if (fails(Call::seek_hole)) return -1;
    return no_holes ? __real_lseek(fd, 0, SEEK_END) : __real_lseek(fd, offset, whence);
}

}  // extern "C"
