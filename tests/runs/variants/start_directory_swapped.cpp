// Linked into a variant of the installer with
// -Wl,--wrap=SetCurrentDirectoryA: as the run turns to LIB, once its
// headers are moved, another program puts its start directory away (renamed
// to its name with ".moved" behind it) and puts something else under its
// path: with KORIMBA_SWAP_LINK_TO set, a symbolic link to that directory
// which the user nobody owns, as if nobody had made it; else a new
// directory holding decoy.lib, a file that is not the kit's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32.h"

extern "C" BOOL WINAPI __real_SetCurrentDirectoryA(LPCSTR path);

namespace {

void swap_start_directory() {
    char start[4096], moved[4200], decoy[4200];
    if (getcwd(start, sizeof start) == nullptr) return;
    std::snprintf(moved, sizeof moved, "%s.moved", start);
    if (rename(start, moved) != 0) return;
    if (const char* target = std::getenv("KORIMBA_SWAP_LINK_TO")) {
        if (symlink(target, start) == 0) lchown(start, 65534, 65534);
        return;
    }
    mkdir(start, 0755);
    std::snprintf(decoy, sizeof decoy, "%s/decoy.lib", start);
    const int fd = open(decoy, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) close(fd);
}

}  // namespace

extern "C" BOOL WINAPI __wrap_SetCurrentDirectoryA(LPCSTR path) {
    static bool swapped;
    const std::size_t length = std::strlen(path);
    if (!swapped && length >= 4 && std::strcmp(path + length - 4, "\\LIB") == 0) {
        swapped = true;
        swap_start_directory();
    }
    return __real_SetCurrentDirectoryA(path);
}
