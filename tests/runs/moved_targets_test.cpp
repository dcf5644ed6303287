// Whole runs whose target directory is renamed away while files are moved
// into it, and runs in a kit whose INCLUDE holds many temporaries of other
// runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using Files = std::vector<std::string>;

const char kMovedNote[] =
    " INCLUDE was moved or replaced during the run: the files moved into it went with it, and so may a temporary file (.korimba.*.tmp) of this run.";
const char kOthersNote[] =
    " INCLUDE holds temporary files of other runs (.korimba.*.tmp): delete them while no installer runs there.";

std::size_t count_headers(const std::string& dir) {
    std::size_t n = 0;
    for (const std::string& name : list_dir(dir)) n += name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0;
    return n;
}

// INCLUDE renamed to INCLUDE.old once some files are in it, and in the
// second case a new INCLUDE made at once: files moved before the rename are
// not under INCLUDE when the run ends, so the run must not claim success,
// and it must say why. The check counts only when the rename fell inside
// the moves, with files on both sides of it.
TEST(MovedTargets, AnIncludeRenamedAwayMidRunIsNoSuccess) {
    for (const bool new_include : {false, true}) {
        SCOPED_TRACE(new_include ? "a new INCLUDE made in its place" : "nothing in its place");
        TempDir kit, scratch;
        const int total = 400;
        for (int i = 0; i < total; ++i)
            write_file(kit / ("h" + std::to_string(i) + ".h"), "header " + std::to_string(i) + "\n");
        write_file(kit / "k.lib", "library\n");

        const pid_t run = start_program(SETUP_PATH, {"/opt/korimba/setup"}, kit.path(), scratch / "out");
        ASSERT_GT(run, 0);
        std::size_t before = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((before = exists(kit / "INCLUDE") ? count_headers(kit / "INCLUDE") : 0) < 5 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(0, rename((kit / "INCLUDE").c_str(), (kit / "INCLUDE.old").c_str()));
        if (new_include) {
            ASSERT_EQ(0, mkdir((kit / "INCLUDE").c_str(), 0755));
        }
        const std::size_t left_at_rename = count_headers(kit.path());
        int status = 0;
        ASSERT_EQ(run, waitpid(run, &status, 0));
        const std::string output = read_file(scratch / "out");

        const std::size_t in_old = count_headers(kit / "INCLUDE.old");
        const std::size_t in_new = new_include ? count_headers(kit / "INCLUDE") : 0;
        const std::size_t in_start = count_headers(kit.path());
        std::cout << (new_include ? "with a new INCLUDE: " : "without one: ") << before << " moved before the rename, "
                  << left_at_rename << " still to move then; at the end " << in_old << " in INCLUDE.old, " << in_new
                  << " in INCLUDE, " << in_start << " in the start directory" << std::endl;
        ASSERT_GT(before, 0u) << "inconclusive: nothing moved before the rename";
        ASSERT_GT(left_at_rename, 0u) << "inconclusive: everything moved before the rename";

        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
        EXPECT_EQ(std::string::npos, output.find("successfully")) << output;
        EXPECT_NE(std::string::npos, output.find(kMovedNote)) << output;
        EXPECT_EQ(std::string::npos, output.find("(not confirmed on disk)")) << output;
        // Nothing lost: each header whole in one of the three places.
        EXPECT_EQ(static_cast<std::size_t>(total), in_old + in_new + in_start);
        for (int i = 0; i < total; ++i) {
            const std::string name = "h" + std::to_string(i) + ".h";
            const std::string content = "header " + std::to_string(i) + "\n";
            const bool whole = read_file(kit / name) == content ||
                               read_file(kit / ("INCLUDE.old/" + name)) == content ||
                               (new_include && read_file(kit / ("INCLUDE/" + name)) == content);
            EXPECT_TRUE(whole) << name;
        }
        for (const char* dir : {"INCLUDE.old", "INCLUDE"}) {
            if (!exists(kit / dir)) continue;
            for (const std::string& name : list_dir(kit / dir))
                EXPECT_NE(0u, name.rfind(".korimba", 0)) << dir << "/" << name << " left: " << output;
        }
    }
}

// A hundred and fifty temporaries that other runs left in INCLUDE, some
// read-only: every file still installs, the leftovers stay untouched, and
// the box says once that they are there.
TEST(MovedTargets, ManyLeftoversOfOtherRunsStopNoFile) {
    TempDir kit;
    ASSERT_EQ(0, mkdir((kit / "INCLUDE").c_str(), 0755));
    for (int i = 0; i < 150; ++i) {
        const std::string leftover = kit / ("INCLUDE/.korimba." + std::to_string(i) + ".tmp");
        write_file(leftover, "left by another run " + std::to_string(i));
        if (i % 3 == 0) {
            ASSERT_EQ(0, chmod(leftover.c_str(), 0444));
        }
    }
    const Files headers = {"a.h", "b.h", "c.h"};
    for (const std::string& name : headers) write_file(kit / name, "new " + name);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "the run that installs" : "a second run, with nothing to move");
        const ProgramRun result = run_program(SETUP_PATH, {"/opt/korimba/setup"}, kit.path());
        EXPECT_EQ(0, result.exit_code);
        EXPECT_EQ(std::string("setup: Korimba successfully installed!") + kOthersNote + "\n", result.output);
    }
    EXPECT_EQ((Files{"INCLUDE", "LIB"}), list_dir(kit.path()));
    for (const std::string& name : headers) EXPECT_EQ("new " + name, read_file(kit / ("INCLUDE/" + name)));
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ("left by another run " + std::to_string(i),
                  read_file(kit / ("INCLUDE/.korimba." + std::to_string(i) + ".tmp")));
    EXPECT_EQ(153u, list_dir(kit / "INCLUDE").size());
}

}  // namespace
