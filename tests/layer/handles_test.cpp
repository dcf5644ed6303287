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

HANDLE open_with_backup_semantics(const std::string& path, DWORD access = GENERIC_READ) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A file's identity as GetFileInformationByHandle gives it, and as stat
// gives it for the path (following links).
struct Identity {
    DWORD volume, high, low;
    bool operator==(const Identity& o) const { return volume == o.volume && high == o.high && low == o.low; }
};
Identity identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info = {};
    EXPECT_TRUE(GetFileInformationByHandle(handle, &info));
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}
Identity identity_at(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    const std::uint64_t device = st.st_dev, inode = st.st_ino;
    return Identity{static_cast<DWORD>(device ^ (device >> 32)), static_cast<DWORD>(inode >> 32),
                    static_cast<DWORD>(inode)};
}

// The handle on a target directory is on the directory the layer's calls on
// its path act in, the one pinned when the path was first resolved, and the
// path opens again only while that directory is still what it leads to.
// Each case copies a file in, which pins INCLUDE, changes what stands at its
// path (between the two opens, or before the first), and copies another file
// in: both go to the pinned directory, and the second open tells whether
// that is still the one at the path.
TEST_F(InDirectory, ADirectoryHandleIsOnTheDirectoryTheFilesGoTo) {
    enum Second { kSame, kFails, kAnother };
    const struct {
        const char* what;
        bool link_at_start;  // INCLUDE is the owner's link to "real"
        void (*change)(const std::string& dir);
        bool before_first_open;
        Second second;
        const char* lands_in;  // where the copies go
    } cases[] = {
        {"unchanged", false, [](const std::string&) {}, false, kSame, "INCLUDE"},
        {"renamed away", false,
         [](const std::string& d) { ASSERT_EQ(0, rename((d + "/INCLUDE").c_str(), (d + "/INCLUDE.old").c_str())); },
         false, kFails, "INCLUDE.old"},
        {"renamed away, a new directory at its name", false,
         [](const std::string& d) {
             ASSERT_EQ(0, rename((d + "/INCLUDE").c_str(), (d + "/INCLUDE.old").c_str()));
             ASSERT_EQ(0, mkdir((d + "/INCLUDE").c_str(), 0755));
         },
         false, kFails, "INCLUDE.old"},
        {"renamed away, the owner's link to it at its name", false,
         [](const std::string& d) {
             ASSERT_EQ(0, rename((d + "/INCLUDE").c_str(), (d + "/INCLUDE.old").c_str()));
             ASSERT_EQ(0, symlink("INCLUDE.old", (d + "/INCLUDE").c_str()));
         },
         false, kSame, "INCLUDE.old"},
        {"renamed away and replaced before the first open", false,
         [](const std::string& d) {
             ASSERT_EQ(0, rename((d + "/INCLUDE").c_str(), (d + "/INCLUDE.old").c_str()));
             ASSERT_EQ(0, mkdir((d + "/INCLUDE").c_str(), 0755));
         },
         true, kFails, "INCLUDE.old"},
        {"the owner's link, unchanged", true, [](const std::string&) {}, false, kSame, "real"},
        {"the owner's link turned to another directory", true,
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/other").c_str(), 0755));
             ASSERT_EQ(0, unlink((d + "/INCLUDE").c_str()));
             ASSERT_EQ(0, symlink("other", (d + "/INCLUDE").c_str()));
         },
         false, kFails, "real"},
        {"the directory the link leads to renamed, a new one at its name", true,
         [](const std::string& d) {
             ASSERT_EQ(0, rename((d + "/real").c_str(), (d + "/real.old").c_str()));
             ASSERT_EQ(0, mkdir((d + "/real").c_str(), 0755));
         },
         false, kFails, "real.old"},
        {"removed and made again", false,
         [](const std::string& d) {
             ASSERT_EQ(0, unlink((d + "/INCLUDE/a.h").c_str()));
             ASSERT_EQ(0, rmdir((d + "/INCLUDE").c_str()));
             ASSERT_EQ(0, mkdir((d + "/INCLUDE").c_str(), 0755));
         },
         false, kAnother, "INCLUDE"},
    };
    write_file("a.h", "a");
    write_file("b.h", "b");
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = "case" + std::to_string(++made);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        if (c.link_at_start) {
            ASSERT_EQ(0, mkdir((dir + "/real").c_str(), 0755));
            ASSERT_EQ(0, symlink("real", (dir + "/INCLUDE").c_str()));
        } else {
            ASSERT_EQ(0, mkdir((dir + "/INCLUDE").c_str(), 0755));
        }
        const std::string path = windows_path(dir_.path() + "/" + dir + "/INCLUDE");
        ASSERT_TRUE(CopyFileA("a.h", (path + "\\a.h").c_str(), FALSE));

        if (c.before_first_open) c.change(dir);
        const HANDLE first = open_with_backup_semantics(path);
        if (c.before_first_open) {
            EXPECT_EQ(INVALID_HANDLE_VALUE, first);
            EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, GetLastError());
        } else {
            ASSERT_NE(INVALID_HANDLE_VALUE, first) << GetLastError();
            c.change(dir);
        }
        ASSERT_TRUE(CopyFileA("b.h", (path + "\\b.h").c_str(), FALSE));
        EXPECT_TRUE(exists(dir + "/" + c.lands_in + "/b.h"));

        const HANDLE second = open_with_backup_semantics(path);
        const DWORD error = GetLastError();
        if (first != INVALID_HANDLE_VALUE && c.second != kAnother) {
            EXPECT_EQ(identity_at(dir + "/" + c.lands_in), identity_of(first)) << "the pinned directory";
        }
        switch (c.second) {
            case kSame:
                ASSERT_NE(INVALID_HANDLE_VALUE, second) << error;
                EXPECT_EQ(identity_of(first), identity_of(second));
                break;
            case kFails:
                EXPECT_EQ(INVALID_HANDLE_VALUE, second);
                EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, error);
                break;
            case kAnother:
                ASSERT_NE(INVALID_HANDLE_VALUE, second) << error;
                EXPECT_FALSE(identity_of(first) == identity_of(second));
                break;
        }
        if (second != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(identity_at(dir + "/" + c.lands_in), identity_of(second)) << "where the files went";
            EXPECT_TRUE(CloseHandle(second));
        }
        if (first != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(first));
        }
    }
}

// What GetFileInformationByHandle reports, field by field, against what was
// set: times to the 100 ns, a size past 4 GiB, links, attributes; a
// directory as Windows shows one (no size, one link).
TEST_F(InDirectory, FileInformationIsWhatTheFileIs) {
    write_file("f.h", "abc");
    const struct timespec times[2] = {{0, 0}, {1000000000, 123456789}};  // access, write
    ASSERT_EQ(0, utimensat(AT_FDCWD, "f.h", times, 0));
    ASSERT_EQ(0, chmod("f.h", 0444));
    write_file("big.h", "");
    ASSERT_EQ(0, truncate("big.h", (std::int64_t{1} << 32) + 3));
    write_file("linked.h", "l");
    ASSERT_EQ(0, link("linked.h", "second.h"));
    ASSERT_EQ(0, mkdir("dir", 0755));
    ASSERT_EQ(0, mkdir("dir/sub", 0755));
    const struct {
        const char* path;
        DWORD attributes, size_high, size_low, links;
    } cases[] = {
        {"f.h", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0, 3, 1},
        {"big.h", FILE_ATTRIBUTE_ARCHIVE, 1, 3, 1},
        {"linked.h", FILE_ATTRIBUTE_ARCHIVE, 0, 1, 2},
        {"dir", FILE_ATTRIBUTE_DIRECTORY, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HANDLE handle = open_with_backup_semantics(c.path);
        ASSERT_NE(INVALID_HANDLE_VALUE, handle) << GetLastError();
        BY_HANDLE_FILE_INFORMATION info = {};
        ASSERT_TRUE(GetFileInformationByHandle(handle, &info));
        EXPECT_EQ(c.attributes, info.dwFileAttributes);
        EXPECT_EQ(c.size_high, info.nFileSizeHigh);
        EXPECT_EQ(c.size_low, info.nFileSizeLow);
        EXPECT_EQ(c.links, info.nNumberOfLinks);
        EXPECT_EQ(identity_at(c.path), identity_of(handle));
        if (std::string(c.path) == "f.h") {
            const auto ticks = [](const FILETIME& t) {
                return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
            };
            EXPECT_EQ(std::uint64_t{116444736000000000}, ticks(info.ftLastAccessTime)) << "1970-01-01";
            EXPECT_EQ(std::uint64_t{126444736001234567}, ticks(info.ftLastWriteTime)) << "2001-09-09 01:46:40.1234567";
        }
        EXPECT_TRUE(CloseHandle(handle));
        EXPECT_FALSE(GetFileInformationByHandle(handle, &info)) << "closed";
        EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
    }
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA("*.h", &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    BY_HANDLE_FILE_INFORMATION info;
    EXPECT_FALSE(GetFileInformationByHandle(search, &info)) << "a search";
    EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
    FindClose(search);
}

// With backup semantics a link is followed only to a directory, a directory
// is opened for writing only by one who may write in it and flushed only
// through a handle opened for writing, and what is neither a directory nor
// a regular file is refused as without.
TEST_F(InDirectory, BackupSemanticsOpenNoMoreThanADirectoryOrAFile) {
    write_file("real.h", "real");
    ASSERT_EQ(0, symlink("real.h", "link.h"));
    ASSERT_EQ(0, symlink("nowhere", "dangling"));
    ASSERT_EQ(0, mkdir("dir", 0755));
    ASSERT_EQ(0, mkdir("locked", 0555));
    ASSERT_EQ(0, mkfifo("pipe.h", 0600));
    struct Case {
        const char* path;
        DWORD access, error;
    };
    std::vector<Case> cases = {
        {"link.h", GENERIC_READ, ERROR_CANT_RESOLVE_FILENAME},
        {"dangling", GENERIC_READ, ERROR_FILE_NOT_FOUND},
        {"pipe.h", GENERIC_READ, ERROR_ACCESS_DENIED},
    };
    // Root may write anywhere.
    if (geteuid() != 0) cases.push_back({"locked", GENERIC_READ | GENERIC_WRITE, ERROR_ACCESS_DENIED});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HANDLE handle = open_with_backup_semantics(c.path, c.access);
        EXPECT_EQ(INVALID_HANDLE_VALUE, handle);
        EXPECT_EQ(c.error, GetLastError());
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    const HANDLE read_only = open_with_backup_semantics("dir");
    ASSERT_NE(INVALID_HANDLE_VALUE, read_only);
    EXPECT_FALSE(FlushFileBuffers(read_only));
    EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, GetLastError());
    EXPECT_TRUE(CloseHandle(read_only));
    const HANDLE writable = open_with_backup_semantics("dir", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(INVALID_HANDLE_VALUE, writable) << GetLastError();
    EXPECT_TRUE(FlushFileBuffers(writable)) << GetLastError();
    EXPECT_TRUE(CloseHandle(writable));
}

}  // namespace
