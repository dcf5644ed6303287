// The core's move_files and WinMain in one process, with the message box
// replaced by a recorder: what a run reports when move_files is asked for a
// target that cannot be formed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installer/installer.h"
#include "tests/support/recording_message_box.h"
#include "tests/support/test_support.h"

namespace {

// The target path holds the start directory, the subdirectory, a separator
// and a name in 512 characters: a subdirectory too long for it stops the
// run, which must then not claim success nor move anything.
TEST(MoveFiles, ATargetThatCannotBeFormedStopsTheRunAndIsReported) {
    TempDir kit;
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(kit.path().c_str()));
    write_file("a.h", "a");
    write_file("k.lib", "k");
    recorded_box = RecordedBox();

    move_files("*.h", ("\\" + std::string(520, 'x')).c_str());
    const int exit_code = WinMain(nullptr, nullptr, nullptr, SW_SHOWDEFAULT);
    ASSERT_EQ(0, chdir(previous));
    EXPECT_EQ(1, exit_code);
    EXPECT_EQ(1, recorded_box.calls);
    EXPECT_EQ("Korimba was not completely installed: the path of a target directory is too long.", recorded_box.text);
    EXPECT_EQ((std::vector<std::string>{"a.h", "k.lib"}), list_dir(kit.path()));
}

}  // namespace
