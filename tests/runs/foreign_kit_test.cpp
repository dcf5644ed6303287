// Whole runs where another user has a hand in the kit: root installing a kit
// that belongs to someone else, where that user made INCLUDE a link to a
// directory of root's, or swaps INCLUDE for such a link, or for a hard link
// to a file of root's, while the run goes on; and a start directory that is
// swapped for another in the middle of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/runs/install.h"
#include "tests/support/kit.h"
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

// What a swap leaves for the test to read: how many of the wrapped calls
// the run made, and whether the swap happened (setup_with_swaps).
struct SwapReport {
    long calls = 0;
    bool swapped = false;
};

SwapReport read_report(const std::string& path) {
    SwapReport report;
    int swapped = 0;
    if (std::sscanf(read_file(path).c_str(), "%ld %d", &report.calls, &swapped) != 2) report.calls = -1;
    report.swapped = swapped != 0;
    return report;
}

// Gives the kit and everything in it to nobody, as a kit of theirs.
void give_to_nobody(const std::string& kit) {
    ASSERT_EQ(0, lchown(kit.c_str(), kNobody, kNobody));
    for (const std::string& name : list_dir(kit)) ASSERT_EQ(0, lchown((kit + "/" + name).c_str(), kNobody, kNobody));
}

// Root installs nobody's kit, and the change of owner of the directories it
// makes is refused (strace makes every fchownat fail, as root on a network
// file system may see). What counts is whether nobody can write them: a
// directory still closed to them is removed again and its files stay,
// listed, for the owner could not remove them from it; one that lets the
// owner's group in (a kit with the set-group-ID bit, run with umask 002)
// is kept, and the kit installed.
TEST(ForeignKit, ADirectoryItsOwnerCouldNotWriteIsNotKept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run in a kit of another user";
    const std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const struct {
        const char* what;
        mode_t kit_mode;
        mode_t umask;
        int exit_code;
        std::string listing;
    } cases[] = {
        {"closed to the owner", 0755, 022, 1, "a.h=a\nk.lib=k\n"},
        {"open to the owner's group", 02775, 002, 0, "INCLUDE/\nINCLUDE/a.h=a\nLIB/\nLIB/k.lib=k\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir kit, out;
        lay_out(kit.path(), {"a.h=a", "k.lib=k"});
        give_to_nobody(kit.path());
        ASSERT_EQ(0, chmod(kit.path().c_str(), c.kit_mode));
        const mode_t previous = umask(c.umask);
        const ProgramRun run =
            run_program(strace,
                        {"strace", "-f", "-qq", "-o", out / "trace", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                         "trace=fchownat", "-e", "inject=fchownat:error=EPERM", SETUP_PATH},
                        kit.path());
        umask(previous);
        EXPECT_NE(std::string::npos, read_file(out / "trace").find("(INJECTED)")) << "no change of owner refused";
        EXPECT_EQ(c.exit_code, run.exit_code) << run.output;
        EXPECT_EQ(c.listing, listing(kit.path()));
        if (c.exit_code != 0) {
            // The core may add a word on why; the files are listed first.
            EXPECT_EQ(0u, run.output.find(std::string(kNotMovedIntro) + "a.h")) << run.output;
            EXPECT_NE(std::string::npos, run.output.find("k.lib")) << run.output;
        } else {
            EXPECT_EQ(kConfirmation, run.output);
        }
    }
}

// Runs setup_with_swaps in a kit laid out by lay_out_kit, the swap (action)
// made before call 1 of the run, then before call 2, and so on until a run
// makes fewer calls; check reads what each run left. Returns the number of
// runs in which the swap happened.
long swap_before_each_call(const char* action, const std::function<void(const TempDir& kit)>& lay_out_kit,
                           const std::function<void(const TempDir& kit, const TempDir& system)>& check,
                           const std::string& linked_file_name = "") {
    long runs = 0, swaps = 0;
    const auto failures = [] {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int failures_before = failures();
    for (long at = 1;; ++at) {
        TempDir kit, system, out;
        lay_out_kit(kit);
        write_file(system / "config.h", "root's config");
        write_file(system / "secret", "root's secret");
        EXPECT_EQ(0, chmod((system / "secret").c_str(), 0600));
        EXPECT_EQ(0, symlink(system.path().c_str(), (kit / "owners").c_str()));
        give_to_nobody(kit.path());
        setenv("KORIMBA_SWAP_KIT", kit.path().c_str(), 1);
        setenv("KORIMBA_SWAP_ACTION", action, 1);
        setenv("KORIMBA_SWAP_AT", std::to_string(at).c_str(), 1);
        setenv("KORIMBA_SWAP_REPORT", (out / "report").c_str(), 1);
        setenv("KORIMBA_SWAP_FILE", (system / (linked_file_name.empty() ? "secret" : linked_file_name)).c_str(), 1);
        const ProgramRun run = install(kit.path(), SETUP_WITH_SWAPS_PATH);
        for (const char* name :
             {"KORIMBA_SWAP_KIT", "KORIMBA_SWAP_ACTION", "KORIMBA_SWAP_AT", "KORIMBA_SWAP_REPORT", "KORIMBA_SWAP_FILE"})
            unsetenv(name);
        const SwapReport report = read_report(out / "report");
        EXPECT_LT(0, report.calls) << "the variant reported nothing; it printed: " << run.output;
        ++runs;
        swaps += report.swapped ? 1 : 0;
        {
            SCOPED_TRACE("swapped before call " + std::to_string(at) + " of " + std::to_string(report.calls) +
                         (report.swapped ? "" : " (no swap: nothing to swap yet)") +
                         "; the run printed: " + run.output);
            check(kit, system);
        }
        // One point where something went astray is enough to show.
        if (at >= report.calls || failures() != failures_before) break;
    }
    std::printf("%s: %ld runs, a swap tried before each call, made in %ld of them\n", action, runs, swaps);
    return swaps;
}

// How many times name is in the kit, with that content: in the kit itself,
// or in INCLUDE or owners where either is a directory (not a link).
int copies_in_kit(const TempDir& kit, const std::string& name, const std::string& content) {
    int copies = 0;
    for (const std::string directory : {".", "INCLUDE", "owners"}) {
        struct stat st;
        const std::string path = kit / (directory + "/" + name);
        if (lstat((kit / directory).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !exists(path)) continue;
        EXPECT_EQ(content, read_file(path)) << directory << "/" << name;
        ++copies;
    }
    return copies;
}

// Root's directory as the test made it, whatever the run did.
void expect_roots_directory_untouched(const TempDir& system) {
    EXPECT_EQ("config.h=root's config\nsecret=root's secret\n", listing(system.path()));
    for (const char* name : {"config.h", "secret"}) {
        struct stat st;
        ASSERT_EQ(0, lstat((system / name).c_str(), &st));
        EXPECT_EQ(0u, st.st_uid) << name << " is still root's";
        EXPECT_EQ(0u, st.st_gid) << name;
    }
}

// The kit's owner swaps INCLUDE for their link to a directory of root's
// (renameat2 with RENAME_EXCHANGE, one step) between two system calls of
// the run, at each point in turn: before the directory was looked at, after
// it was checked, in the middle of a copy. Nothing of the owner's may reach
// root's directory, and nothing of root's may change; the header is either
// moved into the kit's real INCLUDE, wherever that is by then, or stays.
TEST(ForeignKit, AnIncludeSwappedForTheOwnersLinkBetweenAnyTwoCallsTakesNothingOutOfTheKit) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run in a kit of another user";
    for (const bool include_there : {true, false}) {
        SCOPED_TRACE(include_there ? "INCLUDE there before the run" : "INCLUDE made by the run");
        const long swaps = swap_before_each_call(
            "exchange",
            [&](const TempDir& kit) {
                write_file(kit / "config.h", "the owner's config");
                if (include_there) {
                    ASSERT_EQ(0, mkdir((kit / "INCLUDE").c_str(), 0755));
                }
            },
            [](const TempDir& kit, const TempDir& system) {
                expect_roots_directory_untouched(system);
                // The header is in the kit once: where it was, or in the
                // directory the run made or found as INCLUDE.
                EXPECT_EQ(1, copies_in_kit(kit, "config.h", "the owner's config"));
            });
        EXPECT_LT(0, swaps) << "no swap was ever made";
    }
}

// A new INCLUDE made by root in the owner's kit is given to the owner. Here
// the owner puts a hard link to a file of root's under its name (made by
// the test, as root, in its own scratch directory) between two calls of
// the run, at each point in turn: that file stays root's.
TEST(ForeignKit, AHardLinkPutInPlaceOfTheNewIncludeKeepsItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run in a kit of another user";
    const long swaps = swap_before_each_call(
        "hardlink", [](const TempDir& kit) { write_file(kit / "a.h", "a"); },
        [](const TempDir&, const TempDir& system) {
            struct stat st;
            ASSERT_EQ(0, lstat((system / "secret").c_str(), &st));
            EXPECT_EQ(0u, st.st_uid) << "root's file is still root's";
            EXPECT_EQ(0u, st.st_gid);
            EXPECT_EQ(0600u, st.st_mode & 07777);
            EXPECT_EQ("root's secret", read_file(system / "secret"));
        });
    EXPECT_LT(0, swaps) << "no hard link was ever put in INCLUDE's place";
}

// The kit's owner swaps INCLUDE and their link to a directory of root's in
// a loop, as fast as they can, while root runs the installer in their kit,
// five times. Nothing of the owner's may reach root's directory, and every
// header is in the kit once, whole.
TEST(ForeignKit, AnOwnerSwappingIncludeInALoopGetsNothingOutOfTheKit) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run in a kit of another user";
    constexpr int kRuns = 5, kHeaders = 100;
    long total = 0;
    for (int r = 0; r < kRuns; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        TempDir kit, system;
        write_file(system / "config.h", "root's config");
        write_file(system / "secret", "root's secret");
        ASSERT_EQ(0, chmod((system / "secret").c_str(), 0600));
        for (int i = 0; i < kHeaders; ++i)
            write_file(kit / ("h" + std::to_string(i) + ".h"), "the owner's " + std::to_string(i));
        ASSERT_EQ(0, mkdir((kit / "INCLUDE").c_str(), 0755));
        give_to_nobody(kit.path());

        int ready[2], result[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(result));
        const pid_t swapper = fork();
        ASSERT_LE(0, swapper);
        if (swapper == 0) {
            // The owner: their own link, then the swaps until told to stop.
            static volatile sig_atomic_t stop = 0;
            signal(SIGTERM, [](int) { stop = 1; });
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
            if (symlink(system.path().c_str(), (kit / "owners").c_str()) != 0) _exit(3);
            const std::string include = kit / "INCLUDE", owners = kit / "owners";
            if (write(ready[1], "r", 1) != 1) _exit(4);
            long exchanges = 0;
            while (!stop)
                if (renameat2(AT_FDCWD, include.c_str(), AT_FDCWD, owners.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
            if (write(result[1], &exchanges, sizeof exchanges) != sizeof exchanges) _exit(5);
            _exit(0);
        }
        close(ready[1]);
        close(result[1]);
        char byte;
        ASSERT_EQ(1, read(ready[0], &byte, 1)) << "the swapper did not start";
        const ProgramRun run = install(kit.path());
        kill(swapper, SIGTERM);
        long exchanges = 0;
        EXPECT_EQ(static_cast<ssize_t>(sizeof exchanges), read(result[0], &exchanges, sizeof exchanges));
        int status = 0;
        waitpid(swapper, &status, 0);
        close(ready[0]);
        close(result[0]);
        std::printf("run %d: %ld exchanges of INCLUDE and the owner's link during the run\n", r, exchanges);
        total += exchanges;

        expect_roots_directory_untouched(system);
        for (int i = 0; i < kHeaders; ++i) {
            const std::string name = "h" + std::to_string(i) + ".h";
            const int copies = copies_in_kit(kit, name, "the owner's " + std::to_string(i));
            EXPECT_EQ(1, copies) << name << ", once, in the kit; the run printed: " << run.output;
        }
    }
    std::printf("%ld exchanges in %d runs\n", total, kRuns);
    EXPECT_LT(0, total) << "the swapper never swapped during a run";
}

// Just before LIB is made, the start directory is renamed and something
// else put under its path: a link to a directory of root's, or another
// directory. The run carries on in the directory it started in, under its
// new name, as on Windows, which keeps a directory in use from being
// renamed: nothing reaches root's directory (whose files would be moved) or
// the other directory of the same path (which is not the kit).
TEST(ForeignKit, AStartDirectorySwappedDuringTheRunKeepsTheRunWhereItStarted) {
    TempDir scratch, system;
    write_file(system / "system.lib", "root's library");
    const struct {
        const char* what;
        bool as_link;
        Files there_after;  // what is under the start directory's path afterwards
    } cases[] = {
        {"a link to a directory of root's", true, Files{"system.lib"}},
        {"another directory", false, Files{"decoy.lib"}},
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
        EXPECT_EQ(0, run.exit_code);
        EXPECT_EQ(kConfirmation, run.output);
        EXPECT_EQ("INCLUDE/\nINCLUDE/a.h=a\nLIB/\nLIB/k.lib=k\n", listing(kit + ".moved"))
            << "the library goes into the kit's LIB";
        if (c.as_link) {
            EXPECT_EQ(c.there_after, list_dir(system.path()));
            EXPECT_EQ("root's library", read_file(system / "system.lib"));
            unlink(kit.c_str());
        } else {
            EXPECT_EQ(c.there_after, list_dir(kit)) << "decoy.lib is not the kit's, and stays alone";
            unlink((kit + "/decoy.lib").c_str());
            rmdir(kit.c_str());
        }
        for (const char* name : {"/INCLUDE/a.h", "/LIB/k.lib"}) unlink((kit + ".moved" + name).c_str());
        rmdir((kit + ".moved/INCLUDE").c_str());
        rmdir((kit + ".moved/LIB").c_str());
        rmdir((kit + ".moved").c_str());
    }
}

}  // namespace
