// Linked into a variant of the installer with -Wl,--wrap=fchdir: once the
// run has begun, its start directory can no longer be entered (as when its
// permissions change under it), while INCLUDE and LIB still can.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" int __real_fchdir(int fd);

extern "C" int __wrap_fchdir(int fd) {
    char self[32], path[4096];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(self, path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        const char* slash = std::strrchr(path, '/');
        const char* last = slash != nullptr ? slash + 1 : path;
        if (std::strcmp(last, "INCLUDE") == 0 || std::strcmp(last, "LIB") == 0) return __real_fchdir(fd);
    }
    errno = EACCES;
    return -1;
}
