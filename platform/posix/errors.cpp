// The layer's last-error value, and the one mapping from errno to the
// Windows code that GetLastError reports.
#include <cerrno>

#include "platform/posix/layer.h"

namespace posix_layer {

namespace {
DWORD last_error;
}  // namespace

void set_last_error(DWORD code) { last_error = code; }

BOOL fail_with_errno(int error) {
    DWORD code;
    switch (error) {
        case ENOENT: code = ERROR_FILE_NOT_FOUND; break;
        case ENOTDIR: code = ERROR_PATH_NOT_FOUND; break;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ENXIO: code = ERROR_ACCESS_DENIED; break;
        case EBADF: code = ERROR_INVALID_HANDLE; break;
        case ENOMEM: code = ERROR_NOT_ENOUGH_MEMORY; break;
        case EROFS: code = ERROR_WRITE_PROTECT; break;
        case EBUSY:
        case ETXTBSY:
        case EAGAIN:  // a lease of another process; the layer's opens never wait
            code = ERROR_SHARING_VIOLATION;
            break;
        case EEXIST: code = ERROR_ALREADY_EXISTS; break;
        case ENOSPC:
        case EDQUOT: code = ERROR_DISK_FULL; break;
        case ENOTEMPTY: code = ERROR_DIR_NOT_EMPTY; break;
        case ENAMETOOLONG: code = ERROR_FILENAME_EXCED_RANGE; break;
        case EFBIG: code = ERROR_FILE_TOO_LARGE; break;
        case ELOOP: code = ERROR_CANT_RESOLVE_FILENAME; break;
        case EINVAL: code = ERROR_INVALID_NAME; break;
        default: code = ERROR_GEN_FAILURE; break;
    }
    last_error = code;
    return FALSE;
}

}  // namespace posix_layer

extern "C" DWORD WINAPI GetLastError(void) { return posix_layer::last_error; }
