// Whole runs with an X display in the environment: SDL's message box is
// what the run ends in there, and it must end even where the display does
// not answer.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

// A server that takes the connection and never answers (stopped, or a
// socket nobody reads) would keep SDL's box waiting forever, after the
// files were moved. The run gives up on it and prints the message instead;
// run_program ends a run still going after 30 seconds (exit code -1).
TEST(Display, AServerThatNeverAnswersStillEndsInThePrintedLine) {
    // Without SDL nothing would wait: the line would come at once.
    void* sdl = dlopen("libSDL2-2.0.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (sdl == nullptr) GTEST_SKIP() << "SDL2 is not installed";
    dlclose(sdl);
    const MuteDisplay display;
    ASSERT_NE("", display.name()) << "no free display number";

    TempDir kit;
    write_file(kit / "a.h", "int a;\n");
    ASSERT_EQ(0, link(SETUP_PATH, (kit / "setup").c_str()) == 0 ? 0 : symlink(SETUP_PATH, (kit / "setup").c_str()));
    const ProgramRun run = run_program(kit / "setup", {kit / "setup"}, kit.path(), 30, display.name());

    EXPECT_TRUE(display.was_called()) << "the run never asked the display for a box";
    EXPECT_EQ(0, run.exit_code) << "-1: still waiting for the display after 30 seconds";
    EXPECT_EQ(kConfirmation, run.output);
    EXPECT_EQ(std::vector<std::string>{"a.h"}, list_dir(kit / "INCLUDE"));
}

}  // namespace
