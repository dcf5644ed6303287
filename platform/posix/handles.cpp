// File handles for the POSIX layer: opening an existing file, flushing it to
// disk and closing it, with the Windows contracts the core relies on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/posix/layer.h"

using namespace posix_layer;

// A handle is its descriptor plus one, so that no valid handle is null and
// none equals INVALID_HANDLE_VALUE.
HANDLE posix_layer::to_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd) + 1); }

namespace {

// -1 for a value that no descriptor gives, such as a search handle, which
// cut down to an int could otherwise name some open descriptor.
int to_fd(HANDLE handle) {
    const std::intptr_t value = reinterpret_cast<std::intptr_t>(handle);
    if (value < 1 || value > INT_MAX) return -1;
    return static_cast<int>(value - 1);
}

}  // namespace

int posix_layer::open_regular_file(int directory, const char* name, int flags, struct stat* st) {
    // Only a regular file is opened at all: opening a device can act by
    // itself (a tape rewinds, a watchdog starts), and a link leads out of the
    // directory it stands in, to whatever its maker chose. Non-blocking, so
    // that a FIFO put in its place meanwhile, or another process's lease,
    // cannot hold the caller; checked again once open.
    if (fstatat(directory, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail_on_name(errno);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        set_last_error(S_ISLNK(st->st_mode) ? ERROR_CANT_RESOLVE_FILENAME : ERROR_ACCESS_DENIED);
        return -1;
    }
    const int fd = openat(directory, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fail_on_name(errno);
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return -1;
    }
    fcntl(fd, F_SETFL, 0);
    return fd;
}

// Only what the core asks for: an existing regular file, opened for writing
// or for reading, never through a symbolic link. A read that shares no
// writing holds the file against writers until the handle is closed
// (move_source.cpp); other share modes have no POSIX counterpart and are
// ignored, as are security attributes, flags and templates.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD, HANDLE) {
    char path[kPathMax];
    Place place;
    if (!resolve_place(lpFileName, path, &place)) return INVALID_HANDLE_VALUE;
    if (dwCreationDisposition != OPEN_EXISTING) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool write = (dwDesiredAccess & GENERIC_WRITE) != 0;
    struct stat st;
    const int fd = open_regular_file(place.directory, place.name, write ? O_WRONLY : O_RDONLY, &st);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    // Windows refuses write access to a read-only file, for an administrator
    // too.
    if (write && (st.st_mode & S_IWUSR) == 0) {
        close(fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (!write && (dwShareMode & FILE_SHARE_WRITE) == 0 && !hold_source(path, fd, st)) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    return to_handle(fd);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    const int fd = to_fd(hFile);
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Windows flushes only through a handle opened for writing.
    if ((flags & O_ACCMODE) == O_RDONLY) {
        set_last_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // What reaches the disk depends on the file system (file_systems.cpp).
    return flush_to_disk(fd) ? TRUE : fail_with_errno(errno);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    const int fd = to_fd(hObject);
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The descriptor is gone whatever close reports (Linux never retries).
    release_source(fd);
    close(fd);
    return TRUE;
}
