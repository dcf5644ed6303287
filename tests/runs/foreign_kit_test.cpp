// Whole runs where another user has a hand in the kit: root installing a kit
// that belongs to someone else, where that user made INCLUDE a link to a
// directory of root's, and a start directory that is swapped for another
// in the middle of a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/runs/install.h"
#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

using Files = std::vector<std::string>;

uid_t owner_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Root runs the installer in nobody's kit, where INCLUDE is a link to a
// directory of root's. Made by nobody, the link is not followed: nothing
// reaches root's directory, and the header stays and is named with the
// reason. Made by root itself, it leads where root put it.
TEST(ForeignKit, ALinkIsFollowedOnlyWhenTheRunnerMadeIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run in a kit of another user";
    const struct {
        const char* what;
        uid_t link_owner;
        int exit_code;
        std::string output;
        const char* root_config_after;
    } cases[] = {
        {"a link of nobody's", kNobody, 1,
         std::string(kNotMovedIntro) + "config.h. INCLUDE is another user's link, which is not followed.\n",
         "root's config"},
        {"a link of root's own", 0, 0, kConfirmation, "nobody's config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir kit, system;
        write_file(system / "config.h", "root's config");
        write_file(kit / "config.h", "nobody's config");
        write_file(kit / "k.lib", "k");
        ASSERT_EQ(0, symlink(system.path().c_str(), (kit / "INCLUDE").c_str()));
        ASSERT_EQ(0, lchown((kit / "INCLUDE").c_str(), c.link_owner, c.link_owner));
        for (const char* name : {"", "/config.h", "/k.lib"})
            ASSERT_EQ(0, chown((kit.path() + name).c_str(), kNobody, kNobody));

        const ProgramRun run = install(kit.path());
        EXPECT_EQ(c.exit_code, run.exit_code);
        EXPECT_EQ(c.output, run.output);
        EXPECT_EQ(c.root_config_after, read_file(system / "config.h"));
        EXPECT_EQ(Files{"config.h"}, list_dir(system.path())) << "no temporary left";
        EXPECT_EQ("k", read_file(kit / "LIB/k.lib"));
        EXPECT_EQ(kNobody, owner_of(kit / "LIB")) << "the new directory belongs to the kit's owner";
        EXPECT_EQ(kNobody, owner_of(kit / "LIB/k.lib"));
    }
}

// Just before LIB is made, the start directory is renamed and something
// else put under its path. The run must not carry on there: not through a
// link to a directory of root's (whose files would be moved), and not in a
// directory of the same path that is not the one it started in.
TEST(ForeignKit, AStartDirectorySwappedDuringTheRunStopsIt) {
    TempDir scratch, system;
    write_file(system / "system.lib", "root's library");
    const struct {
        const char* what;
        bool as_link;
        Files there_after;  // what is under the start directory's path afterwards
    } cases[] = {
        {"a link to a directory of root's", true, Files{"system.lib"}},
        {"another directory", false, Files{"LIB", "decoy.lib"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_link && geteuid() != 0) {
            std::printf("skipped: %s needs root, to make the link nobody's\n", c.what);
            continue;
        }
        const std::string kit = scratch / "kit";
        ASSERT_EQ(0, mkdir(kit.c_str(), 0755));
        write_file(kit + "/a.h", "a");
        write_file(kit + "/k.lib", "k");
        if (c.as_link) setenv("KORIMBA_SWAP_LINK_TO", system.path().c_str(), 1);
        const ProgramRun run = install(kit, SETUP_WITH_START_SWAPPED_PATH);
        unsetenv("KORIMBA_SWAP_LINK_TO");
        EXPECT_EQ(1, run.exit_code);
        EXPECT_EQ("setup: Korimba was not completely installed: the start directory could not be entered again.\n",
                  run.output);
        EXPECT_EQ("INCLUDE/\nINCLUDE/a.h=a\nk.lib=k\n", listing(kit + ".moved")) << "the library stays in the kit";
        if (c.as_link) {
            EXPECT_EQ(c.there_after, list_dir(system.path()));
            EXPECT_EQ("root's library", read_file(system / "system.lib"));
            unlink(kit.c_str());
        } else {
            EXPECT_EQ(c.there_after, list_dir(kit));
            EXPECT_EQ(Files{}, list_dir(kit + "/LIB")) << "decoy.lib is not the kit's, and stays";
            rmdir((kit + "/LIB").c_str());
            unlink((kit + "/decoy.lib").c_str());
            rmdir(kit.c_str());
        }
        for (const char* name : {"/INCLUDE/a.h", "/k.lib"}) unlink((kit + ".moved" + name).c_str());
        rmdir((kit + ".moved/INCLUDE").c_str());
        rmdir((kit + ".moved").c_str());
    }
}

}  // namespace
