// The layer's current directory, search and deletion where Linux has more
// than Windows (links, FIFOs, a directory gone), on real directories; the
// contracts both implementations keep are in contract_test.cpp.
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

// A process can sit in a directory that no longer exists; asking for its path must then fail with
// 0 rather than return a stale name.
TEST_F(InDirectory, CurrentDirectoryThatIsGoneFails) {
    ASSERT_EQ(0, mkdir("gone", 0700));
    ASSERT_EQ(0, chdir("gone"));
    // Removed by its full path, because the process is inside it.
    ASSERT_EQ(0, rmdir((dir_ / "gone").c_str()));
    char buffer[4096];
    EXPECT_EQ(0u, GetCurrentDirectoryA(sizeof buffer, buffer));
}

// Returns every name the search yields in the order given, optionally with each entry's attributes
// and reparse tag; a pattern with no matches gives an empty list.
std::vector<std::string> search(const char* pattern, std::vector<DWORD>* attributes = nullptr,
                                std::vector<DWORD>* tags = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATA found;
    HANDLE handle = FindFirstFileA(pattern, &found);
    if (handle == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(found.cFileName);
        if (attributes) attributes->push_back(found.dwFileAttributes);
        // The reparse tag of a link is reported in dwReserved0, as Windows does.
        if (tags) tags->push_back(found.dwReserved0);
    } while (FindNextFileA(handle, &found));
    // The loop must end because the listing ran out, not because FindNextFileA failed for another
    // reason.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
    EXPECT_TRUE(FindClose(handle));
    return names;
}

TEST_F(InDirectory, SearchMatchesNamesInOrderIgnoringCase) {
    for (const char* name : {"b.h", "A.H", "c.hpp", "k.lib", "x.library", "notes.txt", "a.h"}) write_file(name, "x");
    ASSERT_EQ(0, mkdir("dir.h", 0700));
    ASSERT_EQ(0, mkfifo("pipe.h", 0600));
    ASSERT_EQ(0, symlink("b.h", "link.h"));
    ASSERT_EQ(0, symlink("missing", "dangling.h"));
    ASSERT_EQ(0, symlink("dir.h", "dirlink.h"));
    write_file("ro.h", "x");
    ASSERT_EQ(0, chmod("ro.h", 0444));

    // Links show as Windows shows them: reparse points tagged as symbolic
    // links, directory links as directories too.
    const DWORD link = FILE_ATTRIBUTE_REPARSE_POINT;
    const DWORD tag = IO_REPARSE_TAG_SYMLINK;
    std::vector<DWORD> attributes, tags;
    // Names come back in byte order, so "A.H" precedes "a.h"; "*.h" skips c.hpp and notes.txt.
    EXPECT_EQ(
        (std::vector<std::string>{"A.H", "a.h", "b.h", "dangling.h", "dir.h", "dirlink.h", "link.h", "pipe.h", "ro.h"}),
        search("*.h", &attributes, &tags));
    const DWORD file = FILE_ATTRIBUTE_ARCHIVE;
    // A dangling link is only a reparse point, a FIFO shows as a device, and a mode of 0444 adds
    // the read-only flag.
    EXPECT_EQ((std::vector<DWORD>{file, file, file, link, FILE_ATTRIBUTE_DIRECTORY, link | FILE_ATTRIBUTE_DIRECTORY,
                                  link, FILE_ATTRIBUTE_DEVICE, file | FILE_ATTRIBUTE_READONLY}),
              attributes);
    EXPECT_EQ((std::vector<DWORD>{0, 0, 0, tag, 0, tag, tag, 0, 0}), tags);
    // The extension matches without regard to case, and only whole: x.library is not listed.
    EXPECT_EQ(std::vector<std::string>{"k.lib"}, search("*.LIB"));

    WIN32_FIND_DATA found;
    // No match in an existing directory is ERROR_FILE_NOT_FOUND; a missing directory is
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("*.none", &found));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("missing\\*.h", &found));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

// The listing is fixed by FindFirstFileA: files deleted during the walk are still reported, and
// aa.h, made after it, is not.
TEST_F(InDirectory, SearchIsASnapshot) {
    for (const char* name : {"a.h", "b.h", "c.h"}) write_file(name, "x");
    WIN32_FIND_DATA found;
    HANDLE handle = FindFirstFileA("*.h", &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    std::vector<std::string> names{found.cFileName};
    unlink(found.cFileName);  // as the installer deletes what it moved
    write_file("aa.h", "x");
    while (FindNextFileA(handle, &found)) {
        names.push_back(found.cFileName);
        unlink(found.cFileName);
    }
    FindClose(handle);
    EXPECT_EQ((std::vector<std::string>{"a.h", "b.h", "c.h"}), names);
}

}  // namespace
