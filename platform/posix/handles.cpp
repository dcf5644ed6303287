// File handles for the POSIX layer: opening an existing file, or a directory
// for its identity, flushing a file to disk, telling what a handle is on,
// and closing it, with the Windows contracts the core relies on.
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

namespace {

// A handle on the directory at path: a descriptor of the directory pinned
// for the path, the one the layer's calls on it act in, while that is still
// what the path leads to. A handle that named whatever stands at the path
// now would tell the caller that a directory swapped during the run is the
// one its files went to. For its identity alone it is an O_PATH
// descriptor; opened for writing, a descriptor the directory's flush can
// go through, which only one who may write in it gets.
HANDLE open_directory_handle(const char* path, bool write) {
    const int pinned = resolve_directory_in_place(path);
    if (pinned == -1) {
        // A link to anything but a directory: never opened through.
        if (GetLastError() == ERROR_DIRECTORY) set_last_error(ERROR_CANT_RESOLVE_FILENAME);
        return INVALID_HANDLE_VALUE;
    }
    const int handle_fd = openat(pinned, ".", (write ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
    if (handle_fd < 0) {
        fail_with_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (write && faccessat(handle_fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) != 0 && errno != ENOSYS &&
        errno != EINVAL) {
        close(handle_fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return to_handle(handle_fd);
}

}  // namespace

// Only what the core asks for: an existing regular file, opened for writing
// or for reading, never through a symbolic link, or with backup semantics a
// directory, for its identity. A read that shares no writing holds the file
// against writers until the handle is closed (move_source.cpp); other share
// modes have no POSIX counterpart and are ignored, as are security
// attributes, other flags and templates.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    char path[kPathMax];
    Place place;
    if (!resolve_place(lpFileName, path, &place)) return INVALID_HANDLE_VALUE;
    if (dwCreationDisposition != OPEN_EXISTING) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool write = (dwDesiredAccess & GENERIC_WRITE) != 0;
    struct stat st;
    // A directory, or a link that may lead to one, with backup semantics;
    // everything else is opened as a file, and refused unless it is one.
    if ((dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0 &&
        (place.name[0] == '\0' || (fstatat(place.directory, place.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))))
        return open_directory_handle(lpFileName, write);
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
    // Windows flushes only through a handle opened for writing: a file's
    // descriptor for writing, or a directory's that is not O_PATH.
    struct stat st;
    if ((flags & O_PATH) != 0 ||
        ((flags & O_ACCMODE) == O_RDONLY && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)))) {
        set_last_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // What reaches the disk depends on the file system (file_systems.cpp).
    return flush_handle(fd) ? TRUE : fail_with_errno(errno);
}

namespace {

// Seconds from 1601-01-01, where Windows counts file times from, to 1970-01-01.
constexpr std::int64_t kSecondsBefore1970 = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10000000;  // of 100 ns

FILETIME file_time(const struct timespec& t) {
    std::uint64_t ticks = 0;
    if (t.tv_sec >= -kSecondsBefore1970) {
        const std::uint64_t seconds = static_cast<std::uint64_t>(t.tv_sec + kSecondsBefore1970);
        ticks = seconds > UINT64_MAX / kTicksPerSecond - 1 ? UINT64_MAX : seconds * kTicksPerSecond + t.tv_nsec / 100;
    }
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The birth time where the file system keeps one, else the last change.
struct timespec creation_time(int fd, const struct stat& st) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0)
        return timespec{static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
    return st.st_ctim;
}

}  // namespace

// The volume serial number and the file index name the file, as the device
// and inode numbers do: a device number of more than 32 bits is folded into
// the serial number, which then still tells apart any two that differ in
// their low or their high half alone.
BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    const int fd = to_fd(hFile);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd < 0 || errno == EBADF) {
            set_last_error(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return fail_with_errno(errno);
    }
    if (lpFileInformation == nullptr) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BY_HANDLE_FILE_INFORMATION& info = *lpFileInformation;
    const bool directory = S_ISDIR(st.st_mode);
    const std::uint64_t device = st.st_dev, inode = st.st_ino;
    // Windows gives a directory no size and one link; Linux counts its
    // subdirectories' "..", and the size of its entries' blocks.
    const std::uint64_t size = directory || st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    info.dwFileAttributes = attributes_of(st, nullptr);
    info.ftCreationTime = file_time(creation_time(fd, st));
    info.ftLastAccessTime = file_time(st.st_atim);
    info.ftLastWriteTime = file_time(st.st_mtim);
    info.dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    info.nNumberOfLinks = directory ? 1 : static_cast<DWORD>(st.st_nlink > UINT32_MAX ? UINT32_MAX : st.st_nlink);
    info.nFileIndexHigh = static_cast<DWORD>(inode >> 32);
    info.nFileIndexLow = static_cast<DWORD>(inode);
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    const int fd = to_fd(hObject);
    // The descriptor is gone whatever close reports (Linux never retries),
    // unless it was never open.
    release_source(fd);
    if (fd < 0 || (close(fd) != 0 && errno == EBADF)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
