// The layer's handles and attributes keep the Windows contracts the core
// relies on, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "tests/layer/in_directory.h"
#include "tests/support/test_support.h"

namespace {

HANDLE open_existing(const char* path, DWORD access) {
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Each refused open gives INVALID_HANDLE_VALUE and its error, and the calls
// the core makes next on that value fail as invalid.
TEST_F(InDirectory, HandlesRefuseWhatWindowsRefuses) {
    write_file("ro.h", "read-only");
    ASSERT_EQ(0, chmod("ro.h", 0444));  // refused as root too: the attribute, not the permission
    ASSERT_EQ(0, mkdir("dir.h", 0755));
    ASSERT_EQ(0, mkfifo("pipe.h", 0600));
    ASSERT_EQ(0, symlink("/dev/null", "device.h"));
    write_file("real.h", "real");
    ASSERT_EQ(0, symlink("real.h", "link.h"));
    const struct {
        const char* path;
        DWORD error;
    } cases[] = {
        {"missing.h", ERROR_FILE_NOT_FOUND},
        {"ro.h", ERROR_ACCESS_DENIED},
        {"dir.h", ERROR_ACCESS_DENIED},
        {"pipe.h", ERROR_ACCESS_DENIED},  // would block a writer without a reader
        {"device.h", ERROR_CANT_RESOLVE_FILENAME},
        {"link.h", ERROR_CANT_RESOLVE_FILENAME},  // never opened through a link
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HANDLE handle = open_existing(c.path, GENERIC_WRITE);
        EXPECT_EQ(INVALID_HANDLE_VALUE, handle);
        EXPECT_EQ(c.error, GetLastError());
        EXPECT_FALSE(FlushFileBuffers(handle));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
    EXPECT_EQ("read-only", read_file("ro.h"));
}

TEST_F(InDirectory, AttributesDescribeTheEntryItself) {
    write_file("a.h", "a");
    write_file("ro.h", "r");
    ASSERT_EQ(0, chmod("ro.h", 0444));
    ASSERT_EQ(0, mkdir("dir", 0755));
    ASSERT_EQ(0, symlink("nowhere", "dangling.h"));
    ASSERT_EQ(0, symlink("a.h", "link.h"));
    ASSERT_EQ(0, symlink("dir", "dirlink"));
    const struct {
        const char* path;
        DWORD attributes;
    } cases[] = {
        {"a.h", FILE_ATTRIBUTE_ARCHIVE},          {"ro.h", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {"dir", FILE_ATTRIBUTE_DIRECTORY},        {"dangling.h", FILE_ATTRIBUTE_REPARSE_POINT},
        {"link.h", FILE_ATTRIBUTE_REPARSE_POINT}, {"dirlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
    };
    for (const auto& c : cases) EXPECT_EQ(c.attributes, GetFileAttributesA(c.path)) << c.path;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("missing.h"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

}  // namespace
