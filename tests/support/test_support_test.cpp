// The test support itself, where a fault would hide others: a TempDir is
// removed whole, even when a test leaves behind what cannot be removed as
// it is.
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

TEST(TempDirCleanup, RemovesEverythingEvenPastAnImmutableFile) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        // Names on both sides of the stubborn one, in any order of the walk.
        for (const char* name : {"a.h", "m.h", "z.h"}) write_file(dir / name, "x");
        ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0500));  // read-only directory
        write_file(dir / "sub.h", "x");
        const int fd = open((dir / "m.h").c_str(), O_RDONLY);
        ASSERT_LE(0, fd);
        int flags = 0;
        const bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                               (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        close(fd);
        // The control: the file really cannot be removed as it is.
        if (!immutable) GTEST_SKIP() << "no immutable files here (needs root and a file system that has them)";
        ASSERT_NE(0, unlink((dir / "m.h").c_str()));
    }
    EXPECT_FALSE(exists(path)) << path;
}

}  // namespace
