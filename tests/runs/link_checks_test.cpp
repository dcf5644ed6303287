// Whole runs where INCLUDE is a link of the runner's own that is hard to
// check: one whose target is a path of nearly the longest length, which
// is followed; and one whose check cannot be completed (the link cannot be
// read, or following it would make a path longer than any the layer
// handles), which leads nowhere: the header stays and is listed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/runs/install.h"
#include "tests/support/kit.h"
#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

// A kit at a path of at least 271 characters under scratch, made.
std::string deep_kit(const TempDir& scratch) {
    std::string kit = scratch.path();
    while (kit.size() < 271) {
        kit += "/" + std::string(40, 'k');
        EXPECT_EQ(0, mkdir(kit.c_str(), 0755));
    }
    return kit;
}

// A relative link target of about 4,000 characters that leads, through
// directories that exist (s, there and back 799 times), to name.
std::string long_target(const std::string& name) {
    std::string target;
    for (int i = 0; i < 799; ++i) target += "s/../";
    return target + name;
}

// The runner's INCLUDE is a link whose target is nearly as long as a link's
// target can be, in a kit at a long path: followed like any other link of
// the runner's. (The check of the links on a path once put the link's
// directory and its target together in a buffer of a path's size.)
TEST(LinkChecks, TheRunnersOwnLinkIsFollowedHoweverLongItsTarget) {
    TempDir scratch;
    const std::string kit = deep_kit(scratch);
    ASSERT_EQ(0, mkdir((kit + "/s").c_str(), 0755));
    ASSERT_EQ(0, mkdir((kit + "/real").c_str(), 0755));
    const std::string target = long_target("real");
    ASSERT_LT(3990u, target.size());
    ASSERT_EQ(0, symlink(target.c_str(), (kit + "/INCLUDE").c_str()));
    write_file(kit + "/a.h", "a");
    write_file(kit + "/k.lib", "k");

    const ProgramRun run = install(kit);
    EXPECT_EQ(0, run.exit_code);
    EXPECT_EQ(kConfirmation, run.output);
    EXPECT_EQ("a", read_file(kit + "/real/a.h"));
    EXPECT_EQ("k", read_file(kit + "/LIB/k.lib"));
}

// A link on the way to INCLUDE that the check cannot examine is not
// followed: the header stays and is listed, the library is installed. The
// control: the same kit without the fault installs both.
TEST(LinkChecks, ALinkThatCannotBeExaminedLeadsNowhere) {
    const std::string strace = find_program("strace");
    const struct {
        const char* what;
        bool unreadable;  // every readlink and readlinkat fails with EIO
        bool too_long;    // INCLUDE -> L/d...d, L -> a long target: together longer than a path
        bool installs;
    } cases[] = {
        {"control: a link that can be read", false, false, true},
        {"a link that cannot be read", true, false, false},
        {"links that together make a path too long to follow", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unreadable && strace.empty()) {
            std::printf("skipped: %s needs strace\n", c.what);
            continue;
        }
        TempDir scratch;
        const std::string kit = deep_kit(scratch);
        const std::string deep(200, 'd');
        for (const std::string& directory : std::vector<std::string>{"/s", "/real", "/real/" + deep})
            ASSERT_EQ(0, mkdir((kit + directory).c_str(), 0755));
        if (c.too_long) {
            ASSERT_EQ(0, symlink(long_target("real").c_str(), (kit + "/L").c_str()));
            ASSERT_EQ(0, symlink(("L/" + deep).c_str(), (kit + "/INCLUDE").c_str()));
        } else {
            ASSERT_EQ(0, symlink(("real/" + deep).c_str(), (kit + "/INCLUDE").c_str()));
        }
        write_file(kit + "/a.h", "a");
        write_file(kit + "/k.lib", "k");

        const ProgramRun run =
            c.unreadable
                ? run_program(strace,
                              {"strace", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                               "trace=readlink,readlinkat", "-e", "inject=readlink,readlinkat:error=EIO", SETUP_PATH},
                              kit)
                : install(kit);
        EXPECT_EQ(c.installs ? 0 : 1, run.exit_code);
        EXPECT_EQ(c.installs ? std::string(kConfirmation) : std::string(kNotMovedIntro) + "a.h.\n", run.output);
        EXPECT_EQ(c.installs ? std::vector<std::string>{"a.h"} : std::vector<std::string>{},
                  list_dir(kit + "/real/" + deep));
        EXPECT_EQ(!c.installs, exists(kit + "/a.h")) << "the header stays where the link leads nowhere";
        EXPECT_EQ("k", read_file(kit + "/LIB/k.lib"));
    }
}

}  // namespace
