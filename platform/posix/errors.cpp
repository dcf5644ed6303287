// The layer's last-error value, and the one mapping from errno to the
// Windows code that GetLastError reports.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/layer.h"

namespace posix_layer {

namespace {

DWORD last_error;

// What Windows reports for the failure that errno names on Linux. A code
// that depends on the call (EINVAL: a bad parameter here, a bad name there)
// is set by that call itself.
const struct {
    int error;
    DWORD code;
} kErrors[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},  // a directory opened as a file
    {ENXIO, ERROR_ACCESS_DENIED},   // a FIFO without a reader, opened to write
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {EIO, ERROR_GEN_FAILURE},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EAGAIN, ERROR_SHARING_VIOLATION},  // a lease of another process; the layer's opens never wait
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
};

}  // namespace

void set_last_error(DWORD code) { last_error = code; }

DWORD windows_error(int error) {
    for (const auto& entry : kErrors)
        if (entry.error == error) return entry.code;
    // Windows' word for a failure it has no other word for; Wine answers an
    // errno it does not know the same way.
    return ERROR_GEN_FAILURE;
}

BOOL fail_with_errno(int error) {
    last_error = windows_error(error);
    return FALSE;
}

BOOL fail_on_name(int error) {
    if (error != EINVAL) return fail_with_errno(error);
    last_error = ERROR_INVALID_NAME;
    return FALSE;
}

BOOL fail_on_path(int error, const char* path) {
    // A call on a path that is refused as invalid is refused for its name
    // (a file system that takes only some bytes in names).
    if (error == EINVAL) {
        last_error = ERROR_INVALID_NAME;
        return FALSE;
    }
    if (error != ENOENT) return fail_with_errno(error);
    // Windows tells a missing file from a missing directory on its way.
    char copy[kPathMax];
    std::strncpy(copy, path, sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    for (std::size_t end = std::strlen(copy); end > 1 && copy[end - 1] == '/';) copy[--end] = '\0';
    const char* directory;
    const char* name;
    split_path(copy, &directory, &name);
    struct stat st;
    last_error = stat(directory, &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return FALSE;
}

}  // namespace posix_layer

extern "C" DWORD WINAPI GetLastError(void) { return posix_layer::last_error; }
