// The POSIX layer keeps the Windows contracts the core relies on, on real
// directories.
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
#include "tests/support/in_temp_dir.h"
#include "tests/support/test_support.h"

namespace {

// Runs the test body with dir as the current directory.
class InDirectory : public InTempDir {
   protected:
    // Turns every slash into a backslash, so a scratch path such as /tmp/x becomes \tmp\x. That is
    // the form GetCurrentDirectoryA must return. No drive letter is added.
    std::string windows_path(const std::string& posix) const {
        std::string p = posix;
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    }
};

// Each row gives a pattern, a name and whether they match. The rows cover case folding, and a star
// that must still leave the suffix at the very end (a.h.bak fails *.h). They also cover ? standing
// for exactly one character, and an empty name that *.h cannot match.
TEST(WildcardMatch, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.h", "a.h", true},          {"*.h", "A.H", true},          {"*.h", ".h", true},
        {"*.h", "a.hpp", false},       {"*.h", "a.h.bak", false},     {"*.h", "a.b.h", true},
        {"*.lib", "k.LiB", true},      {"*.lib", "x.library", false}, {"?.h", "ab.h", false},
        {"?.h", "a.h", true},          {"a*b*c", "aXbYbZc", true},    {"a*b*c", "aXbYbZ", false},
        {"*", "anything", true},       {"**.h", "a.h", true},         {"*.h", "", false},
        {"\xC4*.h", "\xE4x.h", false},  // only ASCII letters fold
        {"*.h", "\xFF\xFE.h", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.matches, posix_layer::wildcard_match(c.pattern, c.name)) << c.pattern << " vs " << c.name;
}

// The pattern never matches a name with no b. A matcher that retried every split of the name among
// its stars would take time growing as a high power of the 4000 characters. The test expects only
// the false result, reached at all.
TEST(WildcardMatch, StarsDoNotExplode) {
    const std::string name(4000, 'a');
    EXPECT_FALSE(posix_layer::wildcard_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", name.c_str()));
}

// Each row gives argv, the whole line GetCommandLineA must return, and the tail the call returns.
// Only the program name has its slashes turned into backslashes, so /s stays as it is. Any
// argument that is empty or holds a space or tab is wrapped in double quotes. The tail is what
// follows the program name and its separating space: for the second row, a "b c" "".
TEST(CommandLine, JoinsArgvTheWindowsWay) {
    struct Case {
        std::vector<const char*> argv;
        const char* line;
        const char* tail;
    } cases[] = {
        {{"/opt/k/setup"}, "\\opt\\k\\setup", ""},
        {{"./setup", "a", "b c", ""}, ".\\setup a \"b c\" \"\"", "a \"b c\" \"\""},
        {{"/my kit/setup", "/s"}, "\"\\my kit\\setup\" /s", "/s"},
        {{"setup", "x\ty"}, "setup \"x\ty\"", "\"x\ty\""},
    };
    for (auto& c : cases) {
        // The cast only adapts the vector of const strings to the char** parameter.
        // GetCommandLineA is expected to return the line this call just built.
        char* tail = posix_layer::set_command_line(static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data()));
        EXPECT_STREQ(c.line, GetCommandLineA());
        EXPECT_STREQ(c.tail, tail);
    }
}

// GetCurrentDirectoryA returns the length without the terminator when the buffer holds both path
// and terminator. Otherwise it returns the size needed including the terminator. For a
// 20-character path, a size of 21 gives 20 and a size of 20 gives 21.
TEST_F(InDirectory, CurrentDirectoryKeepsTheWindowsContract) {
    const std::string expected = windows_path(dir_.path());
    const DWORD length = static_cast<DWORD>(expected.size());

    char buffer[4096];
    EXPECT_EQ(length, GetCurrentDirectoryA(sizeof buffer, buffer));
    EXPECT_EQ(expected, buffer);
    EXPECT_EQ(length, GetCurrentDirectoryA(length + 1, buffer)) << "exactly fits";

    // Filling the buffer with x makes any write into the too-small buffer visible at its first
    // byte.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(length + 1, GetCurrentDirectoryA(length, buffer)) << "one short: the size needed";
    EXPECT_EQ('x', buffer[0]) << "and the buffer untouched";
    // A null buffer with size zero asks only for the size needed.
    EXPECT_EQ(length + 1, GetCurrentDirectoryA(0, nullptr));
}

// The process is left in a directory removed while it is current, and asking for its path must
// then return zero.
TEST_F(InDirectory, CurrentDirectoryThatIsGoneFails) {
    ASSERT_EQ(0, mkdir("gone", 0700));
    ASSERT_EQ(0, chdir("gone"));
    // The full path is needed because the relative name gone would now be looked up inside gone
    // itself.
    ASSERT_EQ(0, rmdir((dir_ / "gone").c_str()));
    char buffer[4096];
    EXPECT_EQ(0u, GetCurrentDirectoryA(sizeof buffer, buffer));
}

TEST_F(InDirectory, SetAndCreateDirectoryTakeWindowsPaths) {
    const std::string root = windows_path(dir_.path());
    // The directory does not exist yet, so entering it must fail.
    EXPECT_FALSE(SetCurrentDirectoryA((root + "\\INCLUDE").c_str()));
    EXPECT_TRUE(CreateDirectoryA((root + "\\\\INCLUDE").c_str(), nullptr)) << "a doubled separator is one";
    // A trailing backslash is accepted, and the path read back below shows it dropped.
    EXPECT_TRUE(SetCurrentDirectoryA((root + "\\INCLUDE\\").c_str()));
    char buffer[4096];
    GetCurrentDirectoryA(sizeof buffer, buffer);
    EXPECT_EQ(root + "\\INCLUDE", buffer);
    // Creating a directory that exists fails and sets ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(CreateDirectoryA((root + "\\INCLUDE").c_str(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
}

// Runs a whole FindFirstFileA and FindNextFileA walk and returns the names in the order found. It
// can also collect each entry's attributes and dwReserved0, which holds the reparse tag. A pattern
// matching nothing returns an empty list and skips the end checks. Otherwise the walk must end
// with ERROR_NO_MORE_FILES and a successful FindClose.
std::vector<std::string> search(const char* pattern, std::vector<DWORD>* attributes = nullptr,
                                std::vector<DWORD>* tags = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATA found;
    HANDLE handle = FindFirstFileA(pattern, &found);
    if (handle == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(found.cFileName);
        if (attributes) attributes->push_back(found.dwFileAttributes);
        if (tags) tags->push_back(found.dwReserved0);
    } while (FindNextFileA(handle, &found));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
    EXPECT_TRUE(FindClose(handle));
    return names;
}

// The expected order is bytewise, so A.H comes before a.h. The walk returns every kind of entry,
// the fifo and the dangling link included, and *.h leaves out c.hpp.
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
    EXPECT_EQ(
        (std::vector<std::string>{"A.H", "a.h", "b.h", "dangling.h", "dir.h", "dirlink.h", "link.h", "pipe.h", "ro.h"}),
        search("*.h", &attributes, &tags));
    // Each attribute lines up with the name above it. Plain files give NORMAL, the fifo DEVICE and
    // the 0444 file READONLY. A link to a file, dangling or not, gives only REPARSE_POINT.
    EXPECT_EQ((std::vector<DWORD>{FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, link,
                                  FILE_ATTRIBUTE_DIRECTORY, link | FILE_ATTRIBUTE_DIRECTORY, link,
                                  FILE_ATTRIBUTE_DEVICE, FILE_ATTRIBUTE_READONLY}),
              attributes);
    // The symlink tag is set for the three links only, and zero everywhere else.
    EXPECT_EQ((std::vector<DWORD>{0, 0, 0, tag, 0, tag, tag, 0, 0}), tags);
    // Case is ignored in the pattern too: *.LIB finds k.lib but not x.library.
    EXPECT_EQ(std::vector<std::string>{"k.lib"}, search("*.LIB"));

    WIN32_FIND_DATA found;
    // A pattern matching nothing gives ERROR_FILE_NOT_FOUND, while a missing directory in the
    // pattern gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("*.none", &found));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("missing\\*.h", &found));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

// Each entry is deleted right after it is returned, and aa.h is made once the walk has begun. The
// walk must still return exactly the names present when FindFirstFileA ran.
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

// The 0444 mode stands for the Windows read-only attribute, so DeleteFileA refuses the file with
// ERROR_ACCESS_DENIED even though unlink itself would remove it. Directories are refused too and
// stay where they are.
TEST_F(InDirectory, DeleteRefusesReadOnlyFilesAndDirectories) {
    write_file("ro.h", "x");
    chmod("ro.h", 0444);
    EXPECT_FALSE(DeleteFileA("ro.h"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(exists("ro.h"));
    mkdir("d.h", 0700);
    EXPECT_FALSE(DeleteFileA("d.h"));
    EXPECT_TRUE(exists("d.h"));
    EXPECT_FALSE(DeleteFileA("missing.h"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    write_file("w.h", "x");
    EXPECT_TRUE(DeleteFileA("w.h"));
    EXPECT_FALSE(exists("w.h"));
}

// Opens an existing file with both share modes. Every handle test goes through this one call, so
// that only the access mask differs.
HANDLE open_existing(const char* path, DWORD access) {
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// A handle open for writing flushes and closes. A second close on the same value fails with
// ERROR_INVALID_HANDLE.
TEST_F(InDirectory, HandlesOpenFlushAndCloseExistingFiles) {
    write_file("a.h", "a");
    HANDLE handle = open_existing("a.h", GENERIC_WRITE);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    EXPECT_TRUE(FlushFileBuffers(handle));
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_FALSE(CloseHandle(handle)) << "closed twice";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    const DWORD kGenericRead = 0x80000000;
    // A handle open only for reading is refused a flush with ERROR_ACCESS_DENIED. Opening and
    // closing it leaves the content as it was.
    handle = open_existing("a.h", kGenericRead);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    EXPECT_FALSE(FlushFileBuffers(handle)) << "Windows flushes only through a handle open for writing";
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ("a", read_file("a.h"));
}

// Each refused open gives INVALID_HANDLE_VALUE and its error, and the calls
// the core makes next on that value fail as invalid.
TEST_F(InDirectory, HandlesRefuseWhatWindowsRefuses) {
    write_file("ro.h", "read-only");
    ASSERT_EQ(0, chmod("ro.h", 0444));  // refused as root too: the attribute, not the permission
    ASSERT_EQ(0, mkdir("dir.h", 0755));
    ASSERT_EQ(0, mkfifo("pipe.h", 0600));
    // A link to a device and a link to a regular file are refused with the same error, so the
    // result does not depend on where the link leads.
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
    // The refused open of the read-only file changed nothing in it.
    EXPECT_EQ("read-only", read_file("ro.h"));
}

// Attributes are taken from the entry itself, not its target. Every link, dangling or not, reports
// REPARSE_POINT, and a link to a directory also reports DIRECTORY.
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
        {"a.h", FILE_ATTRIBUTE_NORMAL},           {"ro.h", FILE_ATTRIBUTE_READONLY},
        {"dir", FILE_ATTRIBUTE_DIRECTORY},        {"dangling.h", FILE_ATTRIBUTE_REPARSE_POINT},
        {"link.h", FILE_ATTRIBUTE_REPARSE_POINT}, {"dirlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
    };
    for (const auto& c : cases) EXPECT_EQ(c.attributes, GetFileAttributesA(c.path)) << c.path;
    // A missing name gives INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("missing.h"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// Adds an INCLUDE subdirectory to the scratch directory as the copy destination.
class Copy : public InDirectory {
   protected:
    void SetUp() override {
        InDirectory::SetUp();
        ASSERT_EQ(0, mkdir("INCLUDE", 0755));
    }
    // Only the files the test made: a failed copy leaves nothing behind.
    void expect_include_holds(std::vector<std::string> names) { EXPECT_EQ(names, list_dir(dir_ / "INCLUDE")); }
};

// The 300000-byte content must pass through the copy intact. Mode 0640 and a modification time
// with nanoseconds must come across exactly. In utimensat, times[0] is the access time and
// times[1] the modification time.
TEST_F(Copy, CopiesContentModeAndTimes) {
    const std::string content(300000, 'k');  // more than one buffer's worth
    write_file("a.h", content);
    chmod("a.h", 0640);
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, "a.h", times, 0));

    ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    EXPECT_EQ(content, read_file("INCLUDE/a.h"));
    struct stat st;
    ASSERT_EQ(0, stat("INCLUDE/a.h", &st));
    // Only the permission and special bits are compared; the file type bits are masked off.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1234567890, st.st_mtim.tv_sec);
    EXPECT_EQ(123456789, st.st_mtim.tv_nsec);
    expect_include_holds({"a.h"});
    EXPECT_EQ(content, read_file("a.h")) << "the source is untouched";
}

// A POSIX access ACL as the kernel stores it in system.posix_acl_access:
// the owner rw-, user 4242 r--, the group r--, the mask r--, others ---.
std::string access_acl() {
    const struct {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    } entries[] = {{0x01, 6, ~0u}, {0x02, 4, 4242}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
    const std::uint32_t version = 2;
    // The 32-bit version is followed by the entries, each two 16-bit fields and a 32-bit id, eight
    // bytes, in host byte order.
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

std::string attribute(const char* path, const char* name) {
    char value[256];
    const ssize_t length = getxattr(path, name, value, sizeof value);
    return length < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(length));
}

// The copy keeps what mv keeps. Run by root in a user's kit, the user's
// files stay the user's, with their special mode bits, their own extended
// attributes and the ACL that lets one other user read them.
TEST_F(Copy, KeepsOwnerModeExtendedAttributesAndTheAcl) {
    write_file("a.h", "private");
    ASSERT_EQ(0, chmod("a.h", 0640));
    // Where the file system refuses user extended attributes, nothing below could be checked, so
    // the test is skipped.
    if (setxattr("a.h", "user.origin", "kit", 3, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
    const std::string acl = access_acl();
    ASSERT_EQ(0, setxattr("a.h", "system.posix_acl_access", acl.data(), acl.size(), 0)) << std::strerror(errno);
    // Only root can give the file to another owner and group, so those steps and the owner checks
    // matter only then.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown("a.h", 4242, 4343));
        ASSERT_EQ(0, chmod("a.h", 02640));  // after chown, which clears it
    }
    struct stat source;
    ASSERT_EQ(0, stat("a.h", &source));

    ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    struct stat copy;
    ASSERT_EQ(0, stat("INCLUDE/a.h", &copy));
    // Owner, group and the whole mode, setgid included when run as root, must match the source.
    EXPECT_EQ(source.st_uid, copy.st_uid);
    EXPECT_EQ(source.st_gid, copy.st_gid);
    EXPECT_EQ(source.st_mode, copy.st_mode);
    EXPECT_EQ("kit", attribute("INCLUDE/a.h", "user.origin"));
    EXPECT_EQ(acl, attribute("INCLUDE/a.h", "system.posix_acl_access"));
    // The skip comes last, so the checks above still run and report when not run as root.
    if (!root) GTEST_SKIP() << "owner and group kept only where the process may set them: run as root to see it";
}

// The old destination is longer than the new content. A copy written over it without truncation
// would leave its tail behind.
TEST_F(Copy, ReplacesAnExistingFileAndALinkButNeverWritesThroughALink) {
    write_file("a.h", "new");
    write_file("INCLUDE/a.h", "old, and longer than the new one");
    ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    EXPECT_EQ("new", read_file("INCLUDE/a.h"));

    write_file("elsewhere.txt", "must stay");
    // INCLUDE/b.h is a link pointing out of INCLUDE. The copy must replace the link itself with a
    // regular file, as lstat shows, and leave elsewhere.txt as it was.
    ASSERT_EQ(0, symlink("../elsewhere.txt", "INCLUDE/b.h"));
    write_file("b.h", "b");
    ASSERT_TRUE(CopyFileA("b.h", "INCLUDE\\b.h", FALSE));
    struct stat st;
    ASSERT_EQ(0, lstat("INCLUDE/b.h", &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("b", read_file("INCLUDE/b.h"));
    EXPECT_EQ("must stay", read_file("elsewhere.txt"));
    expect_include_holds({"a.h", "b.h"});
}

TEST_F(Copy, FailsWithoutHarmWhereWindowsFails) {
    write_file("a.h", "new");
    write_file("INCLUDE/ro.h", "old");
    chmod("INCLUDE/ro.h", 0444);
    // Each refused copy below leaves any existing destination as it was.
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\ro.h", FALSE)) << "a read-only destination";
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ("old", read_file("INCLUDE/ro.h"));

    mkdir("INCLUDE/d.h", 0755);
    // A directory destination is refused; its error is not checked.
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\d.h", FALSE)) << "a directory destination";

    write_file("INCLUDE/e.h", "old");
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\e.h", TRUE)) << "replacement not allowed";
    EXPECT_EQ("old", read_file("INCLUDE/e.h"));

    EXPECT_FALSE(CopyFileA("missing.h", "INCLUDE\\m.h", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // A destination in a missing directory gives ERROR_PATH_NOT_FOUND, unlike a missing source.
    EXPECT_FALSE(CopyFileA("a.h", "NOWHERE\\a.h", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());

    EXPECT_FALSE(CopyFileA("INCLUDE", "INCLUDE\\x.h", FALSE)) << "a directory source";
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // Only the entries the test made remain, so no failed copy left a partial or temporary file.
    expect_include_holds({"d.h", "e.h", "ro.h"});
}

// Reading a fifo without a writer, a socket or a device can block or never end. Each must
// therefore be refused before any data is read.
TEST_F(Copy, NeverBlocksOnSpecialFiles) {
    ASSERT_EQ(0, mkfifo("pipe.h", 0600));
    EXPECT_FALSE(CopyFileA("pipe.h", "INCLUDE\\pipe.h", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

    // Binding the socket creates a socket entry named sock.h in the current directory.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "sock.h");
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_FALSE(CopyFileA("sock.h", "INCLUDE\\sock.h", FALSE));
    close(sock);

    EXPECT_FALSE(CopyFileA("/dev/zero", "INCLUDE\\zero.h", FALSE)) << "a device";
    // None of the three refusals left anything in INCLUDE.
    expect_include_holds({});
}

TEST_F(Copy, RefusesToCopyAFileOntoItself) {
    // INCLUDE leading back to the start directory: copying a.h to
    // INCLUDE\a.h would replace a.h with itself, and the delete that follows
    // would lose it.
    rmdir("INCLUDE");
    ASSERT_EQ(0, symlink(".", "INCLUDE"));
    write_file("a.h", "only copy");
    // Through the link, INCLUDE\a.h names the same file as a.h. The copy is refused with
    // ERROR_SHARING_VIOLATION, and a.h keeps its content.
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    EXPECT_EQ("only copy", read_file("a.h"));

    // A hard link is another name, and copying over it is harmless; so is
    // deleting the source then, whose link count the copy changed.
    mkdir("LIB", 0755);
    write_file("k.lib", "k");
    ASSERT_EQ(0, link("k.lib", "LIB/k.lib"));
    EXPECT_TRUE(CopyFileA("k.lib", "LIB\\k.lib", FALSE));
    EXPECT_EQ("k", read_file("LIB/k.lib"));
    // The copy in LIB holds the content, so deleting the source loses nothing.
    EXPECT_TRUE(DeleteFileA("k.lib"));
}

// A link leads wherever its maker chose (a file the kit's owner may not
// read, one that blocks when read): it is never opened as a source.
TEST_F(Copy, NeverFollowsASourceLink) {
    write_file("real.txt", "target");
    ASSERT_EQ(0, symlink("real.txt", "l.h"));
    ASSERT_EQ(0, symlink("nothing", "dangling.h"));
    for (const char* name : {"l.h", "dangling.h"}) {
        SCOPED_TRACE(name);
        // A live link and a dangling link get the same error, so the answer never depends on the
        // target.
        EXPECT_FALSE(CopyFileA(name, (std::string("INCLUDE\\") + name).c_str(), FALSE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME), GetLastError());
    }
    expect_include_holds({});
    // The link's target was never written through.
    EXPECT_EQ("target", read_file("real.txt"));
}

}  // namespace
