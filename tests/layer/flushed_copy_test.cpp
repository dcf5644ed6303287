// The core's flush of a finished copy (CreateFileA, FlushFileBuffers): left
// out only for a copy that CopyFileA made durable with its name and that
// nothing changed since, and only where the directory flush also committed
// the copy's link. The fsync calls are counted through the wrapper of
// fault_injection.h; fstatfs is made to report the file system chosen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/posix/layer.h"
#include "tests/support/fault_injection.h"
#include "tests/support/in_temp_dir.h"
#include "tests/support/test_support.h"

namespace {

constexpr unsigned long kXfs = 0x58465342;
constexpr unsigned long kBtrfs = 0x9123683E;
constexpr unsigned long kTmpfs = 0x01021994;

class FlushedCopy : public InTempDir {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InTempDir::SetUp());
        ASSERT_EQ(0, mkdir("INCLUDE", 0755));
        write_file("a.h", "#define A 1\n");
    }
    void TearDown() override {
        pretend_file_system(0);
        clear_faults();
        InTempDir::TearDown();
    }

    // Copies a.h into INCLUDE on a file system of that type, lets change
    // act on the copy, and counts the fsync calls of the core's flush.
    int flushes_after(unsigned long type, void (*change)()) {
        pretend_file_system(type);
        EXPECT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
        pretend_file_system(0);
        // Past the clock tick of the copy's last change, so that a kernel
        // with coarse timestamps shows a change too.
        struct stat st;
        EXPECT_EQ(0, stat("INCLUDE/a.h", &st));
        for (struct timespec now;;) {
            clock_gettime(CLOCK_REALTIME_COARSE, &now);
            if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
                break;
        }
        if (change != nullptr) change();
        clear_faults();
        const HANDLE copy = CreateFileA("INCLUDE\\a.h", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, copy);
        EXPECT_TRUE(FlushFileBuffers(copy));
        CloseHandle(copy);
        return calls_made(Call::fsync);
    }
};

void append() {
    const int fd = open("INCLUDE/a.h", O_WRONLY | O_APPEND);
    ASSERT_EQ(1, write(fd, "\n", 1));
    close(fd);
}

// Other bytes of the same length, with the modification time as it was
// when keep_modified is set.
void rewrite(bool keep_modified) {
    struct stat st;
    ASSERT_EQ(0, stat("INCLUDE/a.h", &st));
    const int fd = open("INCLUDE/a.h", O_WRONLY);
    ASSERT_EQ(12, pwrite(fd, "#define A 2\n", 12, 0));
    if (keep_modified) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        ASSERT_EQ(0, futimens(fd, times));
    }
    close(fd);
}

// Another file of the same size and times put under the copy's name.
void replace() {
    struct stat st;
    ASSERT_EQ(0, stat("INCLUDE/a.h", &st));
    write_file("INCLUDE/other", "#define A 3\n");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, "INCLUDE/other", times, 0));
    ASSERT_EQ(0, rename("INCLUDE/other", "INCLUDE/a.h"));
}

TEST_F(FlushedCopy, OnlyAChangedCopyIsFlushedAgain) {
    const struct {
        const char* what;
        unsigned long file_system;
        void (*change)();
        int flushes;
    } cases[] = {
        {"unchanged, xfs", kXfs, nullptr, 0},
        {"unchanged, btrfs", kBtrfs, nullptr, 0},
        {"appended", kXfs, append, 1},
        {"rewritten at the same size", kXfs, [] { rewrite(false); }, 1},
        {"rewritten, modification time put back", kXfs, [] { rewrite(true); }, 1},
        {"replaced under its name", kXfs, replace, 1},
        {"unchanged, on a file system not known to commit links", kTmpfs, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.flushes, flushes_after(c.file_system, c.change));
    }
}

// Whether the scratch directory is on ext4 without a journal: the kernel
// lists a journal of each ext4 file system under /proc/fs/jbd2.
bool on_ext4_without_journal() {
    struct statfs fs;
    struct stat st;
    if (statfs(".", &fs) != 0 || fs.f_type != 0xEF53 || stat(".", &st) != 0) return false;
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const std::string device = std::strrchr(target, '/') + 1;
    for (const std::string& journal : list_dir("/proc/fs/jbd2"))
        if (journal.compare(0, device.size() + 1, device + "-") == 0) return false;
    return true;
}

// Without a journal the copy made from an unnamed file reaches the disk with
// no links, and the directory flush does not write its inode again: the
// core's flush is what keeps the copy from being taken for deleted.
TEST_F(FlushedCopy, WithoutAJournalTheCopyIsFlushedAgain) {
    if (!on_ext4_without_journal()) GTEST_SKIP() << "the scratch directory is not on ext4 without a journal";
    EXPECT_EQ(1, flushes_after(0, nullptr));
}

}  // namespace
