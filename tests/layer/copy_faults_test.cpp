// CopyFileA when a step of the copy fails, as it would on a failing or full
// disk: the failure is reported, the source and any old destination stay
// whole, and no temporary file is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "tests/support/fault_injection.h"
#include "tests/support/in_temp_dir.h"
#include "tests/support/test_support.h"

namespace {

struct Fault {
    Call call;
    int nth;
    int error;
};

class CopyFaults : public InTempDir {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InTempDir::SetUp());
        ASSERT_EQ(0, mkdir("INCLUDE", 0755));
        write_file("a.h", source_);
    }
    void TearDown() override {
        clear_faults();
        InTempDir::TearDown();
    }
    // Copies a.h into INCLUDE with the faults armed.
    bool copy_with(const std::vector<Fault>& faults) {
        clear_faults();
        for (const Fault& f : faults) fail_call(f.call, f.nth, f.error);
        const bool ok = CopyFileA("a.h", "INCLUDE\\a.h", FALSE);
        error_ = GetLastError();
        kernel_copies_ = calls_made(Call::copy_file_range);
        clear_faults();
        return ok;
    }

    // Larger than one buffer of the read and write loop.
    const std::string source_ = std::string(200000, 'n') + "end";
    DWORD error_ = 0;
    int kernel_copies_ = 0;  // copy_file_range calls of the last copy_with
};

// Unnamed files unsupported: the copy is written under a temporary name.
const Fault kNoUnnamedFiles{Call::openat, 1, EOPNOTSUPP};
// The kernel declines to copy: the read and write loop does it.
const Fault kNoKernelCopy{Call::copy_file_range, 1, EXDEV};

TEST_F(CopyFaults, AFailedStepKeepsEverythingAndLeavesNoTrace) {
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        bool old_destination;
        DWORD code;
        const char* destination_after;  // nullptr: absent
    } cases[] = {
        {"kernel copy runs out of space", {{Call::copy_file_range, 1, ENOSPC}}, true, ERROR_DISK_FULL, "old"},
        {"write runs out of space", {kNoKernelCopy, {Call::write, 2, ENOSPC}}, false, ERROR_DISK_FULL, nullptr},
        {"read fails", {kNoKernelCopy, {Call::read, 1, EIO}}, true, ERROR_GEN_FAILURE, "old"},
        {"naming fails", {{Call::linkat, 1, EIO}}, false, ERROR_GEN_FAILURE, nullptr},
        {"naming the temporary fails", {{Call::linkat, 1, ENOSPC}}, true, ERROR_DISK_FULL, "old"},
        {"replacing fails", {{Call::renameat, 1, EIO}}, true, ERROR_GEN_FAILURE, "old"},
        {"temporary name: write fails",
         {kNoUnnamedFiles, kNoKernelCopy, {Call::write, 1, ENOSPC}},
         false,
         ERROR_DISK_FULL,
         nullptr},
        {"temporary name: renaming fails",
         {kNoUnnamedFiles, {Call::renameat, 1, EIO}},
         false,
         ERROR_GEN_FAILURE,
         nullptr},
        {"unnamed file cannot be made", {{Call::openat, 1, ENOSPC}}, true, ERROR_DISK_FULL, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink("INCLUDE/a.h");
        if (c.old_destination) write_file("INCLUDE/a.h", "old");

        EXPECT_FALSE(copy_with(c.faults));
        EXPECT_EQ(c.code, error_);
        EXPECT_EQ(source_, read_file("a.h"));
        if (c.destination_after == nullptr) {
            EXPECT_EQ(std::vector<std::string>{}, list_dir("INCLUDE"));
        } else {
            EXPECT_EQ(std::vector<std::string>{"a.h"}, list_dir("INCLUDE")) << "no temporary file left";
            const std::string expected = std::string(c.destination_after) == "new" ? source_ : c.destination_after;
            EXPECT_EQ(expected, read_file("INCLUDE/a.h"));
        }
    }
}

TEST_F(CopyFaults, FallbackPathsStillCopy) {
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        bool old_destination;
        int kernel_copies;  // copy_file_range calls: exactly these when exact, else at least
        bool exact;
    } cases[] = {
        {"temporary name, new file", {kNoUnnamedFiles}, false, 1, false},
        {"temporary name over an old file", {kNoUnnamedFiles}, true, 1, false},
        // Refused once, the kernel is not asked again: the buffer copies.
        {"read and write loop", {kNoKernelCopy}, true, 1, true},
        // The kernel copy is asked again, not left to the read and write
        // loop, which would copy the file just as well: without the retry
        // there would be one call.
        {"interrupted kernel copies are retried", {{Call::copy_file_range, 1, EINTR}}, false, 2, false},
        {"interrupted writes are retried",
         {kNoKernelCopy, {Call::write, 1, EINTR}, {Call::read, 2, EINTR}},
         false,
         1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink("INCLUDE/a.h");
        if (c.old_destination) write_file("INCLUDE/a.h", "old");
        EXPECT_TRUE(copy_with(c.faults));
        if (c.exact) {
            EXPECT_EQ(c.kernel_copies, kernel_copies_);
        } else {
            EXPECT_LE(c.kernel_copies, kernel_copies_);
        }
        EXPECT_EQ(source_, read_file("INCLUDE/a.h"));
        EXPECT_EQ(std::vector<std::string>{"a.h"}, list_dir("INCLUDE"));
        EXPECT_EQ(source_, read_file("a.h"));
    }
}

// Without /proc, an unnamed file can only be linked by its descriptor, which
// older kernels grant to privileged processes only. There the copy is made
// again under a temporary name, and every later copy goes that way at once.
TEST_F(CopyFaults, WhereUnnamedFilesCannotBeNamedCopiesUseTemporaryNames) {
    const struct {
        const char* what;
        int error;  // of the direct link, after /proc was not found
        bool old_destination;
    } cases[] = {
        {"refused, new file", EPERM, false},
        {"refused, over an old file", EPERM, true},
        {"refused as not found, as older kernels do", ENOENT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        posix_layer::forget_naming_refusal();
        unlink("INCLUDE/a.h");
        if (c.old_destination) write_file("INCLUDE/a.h", "old");
        EXPECT_TRUE(copy_with({{Call::linkat, 1, ENOENT}, {Call::linkat, 2, c.error}})) << error_;
        EXPECT_EQ(source_, read_file("INCLUDE/a.h"));
        EXPECT_EQ(std::vector<std::string>{"a.h"}, list_dir("INCLUDE")) << "no temporary file left";

        write_file("b.h", "b");
        ASSERT_TRUE(CopyFileA("b.h", "INCLUDE\\b.h", FALSE));
        EXPECT_EQ(0, calls_made(Call::openat)) << "no unnamed file tried again";
        EXPECT_EQ(0, calls_made(Call::linkat));
        EXPECT_EQ("b", read_file("INCLUDE/b.h"));
        unlink("INCLUDE/b.h");
    }
    posix_layer::forget_naming_refusal();
}

// A copy that may not replace its destination keeps that promise even when
// the name is taken between its look and its naming, on both paths.
TEST_F(CopyFaults, ANameTakenMeanwhileIsNotReplacedWhenReplacingIsNotAllowed) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed file" : "temporary name");
        unlink("INCLUDE/a.h");
        clear_faults();
        if (!unnamed) fail_call(kNoUnnamedFiles.call, kNoUnnamedFiles.nth, kNoUnnamedFiles.error);
        // An unnamed copy is linked under the name, one under a temporary
        // name renamed without replacing.
        before_next_call(unnamed ? Call::linkat : Call::renameat2,
                         [] { write_file("INCLUDE/a.h", "another program's"); });
        EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\a.h", TRUE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
        EXPECT_EQ("another program's", read_file("INCLUDE/a.h"));
        EXPECT_EQ(std::vector<std::string>{"a.h"}, list_dir("INCLUDE")) << "no temporary file left";
        EXPECT_EQ(source_, read_file("a.h"));
    }
}

// Opening a device can do something by itself (a tape rewinds, a watchdog
// starts), so a file that is not a regular file must not even be opened,
// whatever a link named like a header leads to: not as the source of a copy,
// nor as the copy opened again to flush it.
TEST_F(CopyFaults, NeverOpensAFileThatIsNotARegularFile) {
    ASSERT_EQ(0, symlink("/dev/null", "device.h"));
    ASSERT_EQ(0, mkfifo("pipe.h", 0600));
    ASSERT_EQ(0, symlink("pipe.h", "to-pipe.h"));
    ASSERT_EQ(0, symlink("a.h", "to-file.h"));
    const struct {
        const char* path;
        DWORD error;
        bool opened;  // the control: a regular file is opened, through the wrapper
    } cases[] = {
        {"device.h", ERROR_CANT_RESOLVE_FILENAME, false},  {"pipe.h", ERROR_ACCESS_DENIED, false},
        {"to-pipe.h", ERROR_CANT_RESOLVE_FILENAME, false}, {"to-file.h", ERROR_CANT_RESOLVE_FILENAME, false},
        {"INCLUDE", ERROR_ACCESS_DENIED, false},           {"a.h", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        clear_faults();
        // Each call either succeeds, on the regular file, or fails with the
        // case's error.
        const auto expect_outcome = [&c](bool succeeded) {
            EXPECT_EQ(c.opened, succeeded);
            if (!succeeded) {
                EXPECT_EQ(c.error, GetLastError());
            }
        };
        for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
            const DWORD share =
                access == GENERIC_READ ? FILE_SHARE_READ | FILE_SHARE_DELETE : FILE_SHARE_READ | FILE_SHARE_WRITE;
            const HANDLE handle =
                CreateFileA(c.path, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            expect_outcome(handle != INVALID_HANDLE_VALUE);
            CloseHandle(handle);
        }
        expect_outcome(CopyFileA(c.path, "INCLUDE\\x.h", FALSE) != FALSE);
        EXPECT_EQ(c.opened, calls_made(Call::open) > 0);
    }
    EXPECT_EQ(std::vector<std::string>{"x.h"}, list_dir("INCLUDE"));
    EXPECT_EQ(source_, read_file("INCLUDE/x.h"));
}

// A source with holes keeps them in its copy, with its size and every byte,
// whether the kernel copies the data or the buffer does, and whether the
// file system reports the holes or not (then its blocks of zeros become
// holes, as with cp).
TEST_F(CopyFaults, HolesStayHoles) {
    constexpr off_t kSize = 16 << 20;
    const struct Layout {
        const char* what;
        off_t data[2];  // 4 KiB written at each, ending in a zero byte
    } layouts[] = {
        {"data, hole, data, hole", {0, kSize / 2}},
        {"hole, data, hole, data at the end", {kSize / 4 + 512, kSize - 4096}},
    };
    enum class Holes { reported, unsupported, none_found };
    for (const Layout& layout : layouts) {
        for (const Holes holes : {Holes::reported, Holes::unsupported, Holes::none_found}) {
            for (const bool kernel : {true, false}) {
                SCOPED_TRACE(std::string(layout.what) + (kernel ? ", kernel copy" : ", buffer copy") +
                             (holes == Holes::reported      ? ", holes reported"
                              : holes == Holes::unsupported ? ", SEEK_HOLE unsupported"
                                                            : ", no hole found"));
                const int fd = open("sparse.lib", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ASSERT_GE(fd, 0);
                std::string block(4095, 'd');
                block += '\0';
                for (const off_t at : layout.data) ASSERT_EQ(4096, pwrite(fd, block.data(), 4096, at));
                ASSERT_EQ(0, ftruncate(fd, kSize));
                ASSERT_EQ(0, fsync(fd));
                close(fd);
                struct stat source, copy;
                ASSERT_EQ(0, stat("sparse.lib", &source));
                // The control: this file system keeps holes at all.
                if (source.st_blocks * 512 >= kSize) GTEST_SKIP() << "no holes on this file system";

                clear_faults();
                if (!kernel) fail_call(Call::copy_file_range, 1, EXDEV);
                if (holes == Holes::unsupported) fail_calls_from(Call::seek_hole, 1, EINVAL);
                pretend_no_holes(holes == Holes::none_found);
                ASSERT_TRUE(CopyFileA("sparse.lib", "INCLUDE\\sparse.lib", FALSE));
                const int seeks = calls_made(Call::seek_hole);
                clear_faults();
                EXPECT_LE(1, seeks) << "the holes were asked for";
                ASSERT_EQ(0, stat("INCLUDE/sparse.lib", &copy));
                EXPECT_EQ(kSize, copy.st_size);
                EXPECT_LE(copy.st_blocks, source.st_blocks + 128) << "allocated " << copy.st_blocks * 512 << " bytes";
                EXPECT_TRUE(read_file("sparse.lib") == read_file("INCLUDE/sparse.lib")) << "the same bytes";
            }
        }
    }
}

}  // namespace
