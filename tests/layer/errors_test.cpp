// The one mapping from errno to the code GetLastError reports: each errno
// the layer's calls can meet gives Windows' code for that failure, and any
// other gives Windows' word for a failure it has no other word for.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/posix/layer.h"
#include "tests/layer/scratch.h"

namespace {

TEST(Errors, EachErrnoGivesWindowsCode) {
    const struct {
        int error;
        DWORD code;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},
        {ENXIO, ERROR_ACCESS_DENIED},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EXDEV, ERROR_NOT_SAME_DEVICE},
        {EROFS, ERROR_WRITE_PROTECT},
        {EIO, ERROR_GEN_FAILURE},
        {EBUSY, ERROR_SHARING_VIOLATION},
        {ETXTBSY, ERROR_SHARING_VIOLATION},
        {EAGAIN, ERROR_SHARING_VIOLATION},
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
        // Nothing Windows could say better: the default.
        {ESTALE, ERROR_GEN_FAILURE},
        {ENOLINK, ERROR_GEN_FAILURE},
        {0, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        posix_layer::set_last_error(0);
        EXPECT_EQ(FALSE, posix_layer::fail_with_errno(c.error)) << c.error;
        EXPECT_EQ(c.code, GetLastError()) << "errno " << c.error;
    }
}

// On a name in a directory already resolved, a refusal as invalid is one of
// the name; anything else is as the table says.
TEST(Errors, OnANameEinvalIsABadName) {
    const struct {
        int error;
        DWORD code;
    } cases[] = {
        {EINVAL, ERROR_INVALID_NAME},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        posix_layer::set_last_error(0);
        EXPECT_EQ(FALSE, posix_layer::fail_on_name(c.error)) << c.error;
        EXPECT_EQ(c.code, GetLastError()) << "errno " << c.error;
    }
}

// On a path, the code depends on the path: a missing file or a missing
// directory on its way; a name the file system refuses.
class ErrorsOnPaths : public Scratch {};

TEST_F(ErrorsOnPaths, TheCodeTellsWhatIsMissing) {
    make_file("a.h", "a");
    make_directory("d");
    const struct {
        int error;
        const char* path;
        DWORD code;
    } cases[] = {
        {ENOENT, "missing.h", ERROR_FILE_NOT_FOUND}, {ENOENT, "d/missing.h", ERROR_FILE_NOT_FOUND},
        {ENOENT, "d/", ERROR_FILE_NOT_FOUND},        {ENOENT, "missing/x.h", ERROR_PATH_NOT_FOUND},
        {ENOENT, "a.h/x.h", ERROR_PATH_NOT_FOUND},   {EINVAL, "a.h", ERROR_INVALID_NAME},
        {EACCES, "a.h", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FALSE, posix_layer::fail_on_path(c.error, c.path));
        EXPECT_EQ(c.code, GetLastError()) << c.path;
    }
}

}  // namespace
