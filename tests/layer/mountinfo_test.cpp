// The lines of /proc/self/mountinfo that tell where an overlay's upper
// directory is: the fields the kernel escapes, the upper directory's own
// escapes, and the upperdir option told apart from the same text elsewhere
// on the line.
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/layer.h"

namespace {

// A line up to its super options, which each case gives.
std::string overlay_line(const std::string& super_options, const std::string& source = "overlay") {
    return "1234 1200 0:52 / /kit rw,relatime shared:5 master:3 - overlay " + source + " " + super_options;
}

TEST(Mountinfo, FindsTheUpperDirectoryAsTheOverlayNamesIt) {
    const struct {
        const char* what;
        std::string line;
        const char* upper;  // null: no upper directory found
        const char* root = "/";
        const char* mount_point = "/kit";
    } cases[] = {
        {"as a container has it",
         overlay_line("rw,lowerdir=/var/lib/o/l/A:/var/lib/o/l/B,upperdir=/var/lib/o/x/diff,workdir=/var/lib/o/x/work"),
         "/var/lib/o/x/diff"},
        {"the last option", overlay_line("rw,lowerdir=/lo,workdir=/w,upperdir=/up"), "/up"},
        // The overlay keeps a comma in a path as "\,"; mountinfo writes that
        // backslash and that comma as octal escapes.
        {"a comma in its path", overlay_line("rw,lowerdir=/lo,upperdir=/data/up\\134\\054per,workdir=/w"),
         "/data/up,per"},
        {"a backslash in its path", overlay_line("rw,lowerdir=/lo,upperdir=/data/back\\134\\134slash,workdir=/w"),
         "/data/back\\slash"},
        {"a space, a tab and a newline", overlay_line("rw,upperdir=/d/a\\040b\\011c\\012d,workdir=/w"), "/d/a b\tc\nd"},
        {"upperdir= inside a lower directory's path",
         overlay_line("rw,lowerdir=/lo/upperdir=x,upperdir=/real/up,workdir=/w"), "/real/up"},
        {"upperdir= inside the work directory's path", overlay_line("rw,workdir=/w/upperdir=y,upperdir=/real/up"),
         "/real/up"},
        {"upperdir= as the source", overlay_line("rw,lowerdir=/lo,upperdir=/real/up,workdir=/w", "upperdir=/fake"),
         "/real/up"},
        {"the mount point and root escaped",
         "77 1 0:60 /sub\\040dir /mnt/my\\040kit rw - overlay overlay rw,lowerdir=/lo,upperdir=/up,workdir=/w", "/up",
         "/sub dir", "/mnt/my kit"},
        {"no optional fields", "77 1 0:60 / /k rw - overlay overlay rw,lowerdir=/lo,upperdir=/up,workdir=/w", "/up",
         "/", "/k"},
        {"only lower directories", overlay_line("ro,lowerdir=/a:/b"), nullptr},
        {"upperdir= only inside another option", overlay_line("rw,lowerdir=/lo/upperdir=/x,workdir=/w"), nullptr},
        // A relative path, as mount passes it on when given one, counts
        // from a directory this process cannot know.
        {"a relative upper directory", overlay_line("rw,lowerdir=lo,upperdir=up,workdir=work"), nullptr},
        {"not an overlay", "29 1 254:0 / / rw,relatime - ext4 /dev/vda rw", nullptr},
        {"cut before its super options", "29 1 254:0 / / rw,relatime - overlay", nullptr},
        {"no separator", "29 1 254:0 / / rw,relatime", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char root[posix_layer::kPathMax], mount_point[posix_layer::kPathMax], upper[posix_layer::kPathMax];
        const bool found = posix_layer::overlay_mount_line(c.line.c_str(), root, mount_point, upper, sizeof root);
        if (c.upper == nullptr) {
            EXPECT_FALSE(found) << upper;
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(std::string(c.upper), upper);
        EXPECT_EQ(std::string(c.root), root);
        EXPECT_EQ(std::string(c.mount_point), mount_point);
    }
}

// A field that does not fit is not cut short: the line gives nothing.
TEST(Mountinfo, AFieldThatDoesNotFitGivesNothing) {
    const std::string line = overlay_line("rw,lowerdir=/lo,upperdir=/a/long/upper,workdir=/w");
    char root[8], mount_point[8], upper[8];
    EXPECT_FALSE(posix_layer::overlay_mount_line(line.c_str(), root, mount_point, upper, sizeof root));
}

}  // namespace
