// Linked into a variant of the installer with -Wl,--wrap for each system
// call below that takes a path or acts on a directory: just before the Nth
// of them (KORIMBA_SWAP_AT, counted from 1), the kit's owner changes what
// the name <KORIMBA_SWAP_KIT>/INCLUDE leads to, once:
// - KORIMBA_SWAP_ACTION=exchange: INCLUDE and <kit>/owners (the owner's
//   link to a directory of root's) trade places, as renameat2 with
//   RENAME_EXCHANGE does in one step;
// - KORIMBA_SWAP_ACTION=hardlink: INCLUDE is renamed to INCLUDE.made and a
//   hard link to the file KORIMBA_SWAP_FILE is put under its name.
// At exit it writes "CALLS SWAPPED" to KORIMBA_SWAP_REPORT: how many of
// these calls the run made, and whether the change happened (it cannot
// while INCLUDE does not exist yet).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long calls;
bool swapped;

void report() {
    const char* path = std::getenv("KORIMBA_SWAP_REPORT");
    if (path == nullptr) return;
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%ld %d\n", calls, swapped ? 1 : 0);
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (fd < 0) return;
    if (syscall(SYS_write, fd, text, length) < 0) {
    }
    syscall(SYS_close, fd);
}

void change_include() {
    const std::string kit = std::getenv("KORIMBA_SWAP_KIT");
    const std::string include = kit + "/INCLUDE";
    const std::string action = std::getenv("KORIMBA_SWAP_ACTION");
    if (action == "exchange") {
        swapped = syscall(SYS_renameat2, AT_FDCWD, include.c_str(), AT_FDCWD, (kit + "/owners").c_str(),
                          2 /* RENAME_EXCHANGE */) == 0;
    } else if (action == "hardlink") {
        struct stat st;
        if (syscall(SYS_newfstatat, AT_FDCWD, include.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            return;
        swapped = syscall(SYS_renameat2, AT_FDCWD, include.c_str(), AT_FDCWD, (include + ".made").c_str(), 0) == 0 &&
                  syscall(SYS_linkat, AT_FDCWD, std::getenv("KORIMBA_SWAP_FILE"), AT_FDCWD, include.c_str(), 0) == 0;
    }
}

void before_call() {
    static const long at = std::getenv("KORIMBA_SWAP_AT") ? std::atol(std::getenv("KORIMBA_SWAP_AT")) : 0;
    static bool registered = (std::atexit(report), true);
    (void)registered;
    if (++calls == at) change_include();
}

mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int __real_open(const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
int __real_lstat(const char* path, struct stat* st);
int __real_stat(const char* path, struct stat* st);
int __real_fstatat(int dir, const char* path, struct stat* st, int flags);
ssize_t __real_readlink(const char* path, char* buffer, size_t size);
ssize_t __real_readlinkat(int dir, const char* path, char* buffer, size_t size);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int dir, const char* path, mode_t mode);
int __real_fchownat(int dir, const char* path, uid_t uid, gid_t gid, int flags);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __real_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
int __real_link(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_unlinkat(int dir, const char* path, int flags);
DIR* __real_opendir(const char* path);
DIR* __real_fdopendir(int fd);
int __real_fchdir(int fd);
int __real_fchmod(int fd, mode_t mode);

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    before_call();
    return __real_open(path, flags, mode);
}
int __wrap_openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    before_call();
    return __real_openat(dir, path, flags, mode);
}
int __wrap_lstat(const char* path, struct stat* st) { return before_call(), __real_lstat(path, st); }
int __wrap_stat(const char* path, struct stat* st) { return before_call(), __real_stat(path, st); }
int __wrap_fstatat(int dir, const char* path, struct stat* st, int flags) {
    return before_call(), __real_fstatat(dir, path, st, flags);
}
ssize_t __wrap_readlink(const char* path, char* buffer, size_t size) {
    return before_call(), __real_readlink(path, buffer, size);
}
ssize_t __wrap_readlinkat(int dir, const char* path, char* buffer, size_t size) {
    return before_call(), __real_readlinkat(dir, path, buffer, size);
}
int __wrap_mkdir(const char* path, mode_t mode) { return before_call(), __real_mkdir(path, mode); }
int __wrap_mkdirat(int dir, const char* path, mode_t mode) { return before_call(), __real_mkdirat(dir, path, mode); }
int __wrap_fchownat(int dir, const char* path, uid_t uid, gid_t gid, int flags) {
    return before_call(), __real_fchownat(dir, path, uid, gid, flags);
}
int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return before_call(), __real_renameat2(from_dir, from, to_dir, to, flags);
}
int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return before_call(), __real_linkat(from_dir, from, to_dir, to, flags);
}
int __wrap_link(const char* from, const char* to) { return before_call(), __real_link(from, to); }
int __wrap_unlink(const char* path) { return before_call(), __real_unlink(path); }
int __wrap_unlinkat(int dir, const char* path, int flags) { return before_call(), __real_unlinkat(dir, path, flags); }
DIR* __wrap_opendir(const char* path) { return before_call(), __real_opendir(path); }
DIR* __wrap_fdopendir(int fd) { return before_call(), __real_fdopendir(fd); }
int __wrap_fchdir(int fd) { return before_call(), __real_fchdir(fd); }
int __wrap_fchmod(int fd, mode_t mode) { return before_call(), __real_fchmod(fd, mode); }

}  // extern "C"
