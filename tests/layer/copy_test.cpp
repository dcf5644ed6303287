// The layer's CopyFileA on real files: what it keeps, what it replaces, and
// what it refuses, as Windows does.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "tests/layer/in_directory.h"
#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

class Copy : public InDirectory {
   protected:
    void SetUp() override {
        InDirectory::SetUp();
        ASSERT_EQ(0, mkdir("INCLUDE", 0755));
    }
    // Only the files the test made: a failed copy leaves nothing behind.
    void expect_include_holds(std::vector<std::string> names) { EXPECT_EQ(names, list_dir(dir_ / "INCLUDE")); }
};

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
    if (setxattr("a.h", "user.origin", "kit", 3, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
    const std::string acl = access_acl();
    ASSERT_EQ(0, setxattr("a.h", "system.posix_acl_access", acl.data(), acl.size(), 0)) << std::strerror(errno);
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
    EXPECT_EQ(source.st_uid, copy.st_uid);
    EXPECT_EQ(source.st_gid, copy.st_gid);
    EXPECT_EQ(source.st_mode, copy.st_mode);
    EXPECT_EQ("kit", attribute("INCLUDE/a.h", "user.origin"));
    EXPECT_EQ(acl, attribute("INCLUDE/a.h", "system.posix_acl_access"));
    if (!root) GTEST_SKIP() << "owner and group kept only where the process may set them: run as root to see it";
}

// A read-only source keeps its user attributes when the run is not root:
// the kernel refuses attributes to a read-only file's owner, so they go on
// before the mode. Run as root, the copy is made by nobody.
TEST_F(Copy, AReadOnlySourceKeepsItsUserAttributesWithoutRoot) {
    write_file("a.h", "read-only");
    if (setxattr("a.h", "user.origin", "kit", 3, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
    ASSERT_EQ(0, chmod("a.h", 0444));
    if (geteuid() == 0) {
        for (const char* path : {".", "a.h", "INCLUDE"}) ASSERT_EQ(0, chown(path, kNobody, kNobody)) << path;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(3);
        if (!CopyFileA("a.h", "INCLUDE\\a.h", FALSE)) _exit(1);
        _exit(attribute("INCLUDE/a.h", "user.origin") == "kit" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: not copied, 2: the attribute lost, 3: could not become nobody";
    struct stat copy;
    ASSERT_EQ(0, stat("INCLUDE/a.h", &copy));
    EXPECT_EQ(0444u, copy.st_mode & 07777);
}

TEST_F(Copy, ReplacesAnExistingFileAndALinkButNeverWritesThroughALink) {
    write_file("a.h", "new");
    write_file("INCLUDE/a.h", "old, and longer than the new one");
    ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    EXPECT_EQ("new", read_file("INCLUDE/a.h"));

    write_file("elsewhere.txt", "must stay");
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
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\ro.h", FALSE)) << "a read-only destination";
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ("old", read_file("INCLUDE/ro.h"));

    mkdir("INCLUDE/d.h", 0755);
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\d.h", FALSE)) << "a directory destination";

    write_file("INCLUDE/e.h", "old");
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\e.h", TRUE)) << "replacement not allowed";
    EXPECT_EQ("old", read_file("INCLUDE/e.h"));

    EXPECT_FALSE(CopyFileA("missing.h", "INCLUDE\\m.h", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(CopyFileA("a.h", "NOWHERE\\a.h", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());

    EXPECT_FALSE(CopyFileA("INCLUDE", "INCLUDE\\x.h", FALSE)) << "a directory source";
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    expect_include_holds({"d.h", "e.h", "ro.h"});
}

TEST_F(Copy, NeverBlocksOnSpecialFiles) {
    ASSERT_EQ(0, mkfifo("pipe.h", 0600));
    EXPECT_FALSE(CopyFileA("pipe.h", "INCLUDE\\pipe.h", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "sock.h");
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_FALSE(CopyFileA("sock.h", "INCLUDE\\sock.h", FALSE));
    close(sock);

    EXPECT_FALSE(CopyFileA("/dev/zero", "INCLUDE\\zero.h", FALSE)) << "a device";
    expect_include_holds({});
}

TEST_F(Copy, RefusesToCopyAFileOntoItself) {
    // INCLUDE leading back to the start directory: copying a.h to
    // INCLUDE\a.h would replace a.h with itself, and the delete that follows
    // would lose it.
    rmdir("INCLUDE");
    ASSERT_EQ(0, symlink(".", "INCLUDE"));
    write_file("a.h", "only copy");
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
        EXPECT_FALSE(CopyFileA(name, (std::string("INCLUDE\\") + name).c_str(), FALSE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME), GetLastError());
    }
    expect_include_holds({});
    EXPECT_EQ("target", read_file("real.txt"));
}

}  // namespace
