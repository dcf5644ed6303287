// Linked into a variant of the installer with -Wl,--wrap=chdir: once the
// run has begun, its start directory can no longer be entered (as when its
// permissions change under it), while INCLUDE and LIB still can.
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" int __real_chdir(const char* path);

extern "C" int __wrap_chdir(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* last = slash != nullptr ? slash + 1 : path;
    if (std::strcmp(last, "INCLUDE") == 0 || std::strcmp(last, "LIB") == 0) return __real_chdir(path);
    errno = EACCES;
    return -1;
}
