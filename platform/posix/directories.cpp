// The current directory, new directories, deletion and attributes for the
// layer, with the Windows contracts the core relies on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/layer.h"

namespace posix_layer {

// A symbolic link shows as Windows shows one, as a reparse point; it is a
// directory link when it leads to a directory (follows: what it leads to,
// where that can be read).
DWORD attributes_of(const struct stat& st, const struct stat* follows) {
    if (S_ISLNK(st.st_mode))
        return FILE_ATTRIBUTE_REPARSE_POINT |
               (follows != nullptr && S_ISDIR(follows->st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0);
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if (!S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_DEVICE;
    // A file as Windows makes it carries the archive attribute.
    return FILE_ATTRIBUTE_ARCHIVE | ((st.st_mode & S_IWUSR) == 0 ? FILE_ATTRIBUTE_READONLY : 0);
}

}  // namespace posix_layer

using namespace posix_layer;

DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
    char cwd[kPathMax];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        if (errno == ERANGE || errno == ENAMETOOLONG) {
            // Longer than any path the layer handles; the exact size is
            // unknown, and this is a lower bound of it.
            set_last_error(ERROR_FILENAME_EXCED_RANGE);
            return static_cast<DWORD>(kPathMax + 1);
        }
        fail_with_errno(errno);
        return 0;
    }
    // A backslash in the path has no Windows form: handed out, it would be
    // read as a separator and name another directory.
    if (std::strchr(cwd, '\\') != nullptr) {
        set_last_error(ERROR_INVALID_NAME);
        return 0;
    }
    const std::size_t length = std::strlen(cwd);
    if (length + 1 > nBufferLength) return static_cast<DWORD>(length + 1);
    for (std::size_t i = 0; i <= length; ++i) lpBuffer[i] = cwd[i] == '/' ? '\\' : cwd[i];
    return static_cast<DWORD>(length);
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName) {
    char path[kPathMax];
    if (!to_posix_path(lpPathName, path, sizeof path)) return FALSE;
    if (chdir(path) == 0) return TRUE;
    const int error = errno;
    struct stat st;
    if (error == ENOTDIR && stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
        set_last_error(ERROR_DIRECTORY);  // the path leads to a file
        return FALSE;
    }
    return fail_with_errno(error, path);
}

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    char path[kPathMax];
    if (!to_posix_path(lpPathName, path, sizeof path)) return FALSE;
    if (mkdir(path, 0777) != 0) return fail_with_errno(errno, path);
    // Files are about to be moved into the new directory and deleted from
    // its parent: its own entry must be on disk before they are.
    for (std::size_t end = std::strlen(path); end > 1 && path[end - 1] == '/';) path[--end] = '\0';
    const char* parent;
    const char* name;
    split_path(path, &parent, &name);
    const int parent_fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return fail_with_errno(errno);
    const int synced = fsync(parent_fd);
    const int error = errno;
    close(parent_fd);
    return synced == 0 ? TRUE : fail_with_errno(error);
}

namespace {

BOOL remove_file(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return fail_with_errno(errno, path);
    // Unlinked by another process between finding the name and reading its
    // attributes: it is gone, and the name may already lead to a new file
    // that is not ours to delete.
    if (st.st_nlink == 0) return fail_with_errno(ENOENT);
    // Windows refuses to delete a directory or a read-only file; without an
    // owner write bit a file counts as read-only, for root too.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Nor does it delete a file that another process has open for writing;
    // here that shows as a held source written to since it was opened.
    if (source_changed(path, st)) {
        set_last_error(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    return unlink(path) == 0 ? TRUE : fail_with_errno(errno);
}

}  // namespace

// A symbolic link is deleted itself, never what it leads to, as on Windows.
BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
    char path[kPathMax];
    return to_posix_path(lpFileName, path, sizeof path) && remove_file(path) ? TRUE : FALSE;
}

// The entry itself, not what a link leads to, as on Windows.
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
    char path[kPathMax];
    struct stat st;
    if (!to_posix_path(lpFileName, path, sizeof path)) return INVALID_FILE_ATTRIBUTES;
    if (lstat(path, &st) != 0) {
        fail_with_errno(errno, path);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat follows;
    return attributes_of(st, S_ISLNK(st.st_mode) && stat(path, &follows) == 0 ? &follows : nullptr);
}
