// Whole runs of the installer, started as a user starts it, in temporary
// kit directories on the real file system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/runs/install.h"
#include "tests/support/test_support.h"

namespace {

// Runs the installer binary in dir, invoked by its absolute path.
using Files = std::vector<std::string>;

TEST(Installer, SortsAKitAndConfirms) {
    TempDir kit;
    write_file(kit / "a.h", "int a;\n");
    write_file(kit / "b.h", "int b;\n");
    write_file(kit / "k.lib", std::string("\0\1lib", 5));
    // The installer inside its own kit, started by its own path.
    ASSERT_EQ(0, link(SETUP_PATH, (kit / "setup").c_str()) == 0 ? 0 : symlink(SETUP_PATH, (kit / "setup").c_str()));

    const ProgramRun run = run_program(kit / "setup", {kit / "setup"}, kit.path());
    EXPECT_EQ(0, run.exit_code);
    EXPECT_EQ(kConfirmation, run.output);
    EXPECT_EQ((Files{"INCLUDE", "LIB", "setup"}), list_dir(kit.path()));
    EXPECT_EQ((Files{"a.h", "b.h"}), list_dir(kit / "INCLUDE"));
    EXPECT_EQ((Files{"k.lib"}), list_dir(kit / "LIB"));
    EXPECT_EQ("int a;\n", read_file(kit / "INCLUDE/a.h"));
    EXPECT_EQ(std::string("\0\1lib", 5), read_file(kit / "LIB/k.lib"));

    // A second run finds nothing to move and confirms again.
    const ProgramRun again = run_program(kit / "setup", {kit / "setup"}, kit.path());
    EXPECT_EQ(0, again.exit_code);
    EXPECT_EQ(kConfirmation, again.output);
    EXPECT_EQ((Files{"a.h", "b.h"}), list_dir(kit / "INCLUDE"));
    EXPECT_EQ((Files{"k.lib"}), list_dir(kit / "LIB"));
}

TEST(Installer, EmptyDirectoryStillGainsBothSubdirectories) {
    expect_whole_run({{}, 0, kConfirmation, "INCLUDE/\nLIB/\n"});
}

// A matching directory (docs.h) is passed over silently.
TEST(Installer, ReplacesMovesUpperCaseAndLeavesTheRestAlone) {
    expect_whole_run({{"INCLUDE/a.h=old a", "INCLUDE/keep.h=already installed", "a.h=new a", "A2.H=upper",
                       "K.LIB=upper lib", "readme.txt", "a.hpp", "x.library", "h", "lib", "docs.h/"},
                      0,
                      kConfirmation,
                      "INCLUDE/\n"
                      "INCLUDE/A2.H=upper\n"
                      "INCLUDE/a.h=new a\n"
                      "INCLUDE/keep.h=already installed\n"
                      "LIB/\n"
                      "LIB/K.LIB=upper lib\n"
                      "a.hpp\n"
                      "docs.h/\n"
                      "h\n"
                      "lib\n"
                      "readme.txt\n"
                      "x.library\n"});
}

TEST(Installer, IncludeAsAPlainFileKeepsTheHeadersAndSaysSo) {
    expect_whole_run({{"INCLUDE=not a directory", "a.h=a", "b.h=b", "k.lib=k"},
                      1,
                      std::string(kNotMovedIntro) + "a.h, b.h.\n",
                      "INCLUDE=not a directory\n"
                      "LIB/\n"
                      "LIB/k.lib=k\n"
                      "a.h=a\n"
                      "b.h=b\n"});
}

// A read-only source is installed, as a file that is not read-only, but
// kept, and the box says why and what to do; a FIFO that blocked the run
// would time out here.
TEST(Installer, ReadOnlyAndSpecialSourcesStayAndAreReported) {
    expect_whole_run({{"ro.h=read-only", "ok.h=ok"},
                      1,
                      std::string(kNotMovedIntro) + "pipe.h, ro.h (read-only), dangling.lib." + kReadOnlyHint + "\n",
                      "INCLUDE/\n"
                      "INCLUDE/ok.h=ok\n"
                      "INCLUDE/ro.h=read-only\n"
                      "LIB/\n"
                      "dangling.lib (link to nowhere)\n"
                      "pipe.h (fifo)\n"
                      "ro.h=read-only (read-only)\n",
                      [](const TempDir& kit) {
                          ASSERT_EQ(0, chmod((kit / "ro.h").c_str(), 0444));
                          ASSERT_EQ(0, mkfifo((kit / "pipe.h").c_str(), 0600));
                          ASSERT_EQ(0, symlink("nowhere", (kit / "dangling.lib").c_str()));
                      }});
}

// A read-only kit (a checkout, a copy off a CD): the first run installs
// every file but cannot delete the sources; once the user makes them
// writable, the next run finishes, replacing the copies it made and an
// installed file that an earlier version left read-only.
TEST(Installer, AReadOnlyKitIsInstalledAndTheNextRunFinishes) {
    TempDir kit;
    lay_out(kit.path(), {"r.h=new r", "k.lib=new k", "LIB/k.lib=old k"});
    for (const char* name : {"r.h", "k.lib", "LIB/k.lib"}) ASSERT_EQ(0, chmod((kit / name).c_str(), 0444));

    const ProgramRun first = install(kit.path());
    EXPECT_EQ(1, first.exit_code);
    EXPECT_EQ(std::string(kNotMovedIntro) + "r.h (read-only), k.lib (read-only)." + kReadOnlyHint + "\n", first.output);
    EXPECT_EQ("INCLUDE/\nINCLUDE/r.h=new r\nLIB/\nLIB/k.lib=new k\nk.lib=new k (read-only)\nr.h=new r (read-only)\n",
              listing(kit.path()));

    ASSERT_EQ(0, chmod((kit / "LIB/k.lib").c_str(), 0444));
    for (const char* name : {"r.h", "k.lib"}) ASSERT_EQ(0, chmod((kit / name).c_str(), 0644));
    const ProgramRun second = install(kit.path());
    EXPECT_EQ(0, second.exit_code);
    EXPECT_EQ(kConfirmation, second.output);
    EXPECT_EQ("INCLUDE/\nINCLUDE/r.h=new r\nLIB/\nLIB/k.lib=new k\n", listing(kit.path()));
}

TEST(Installer, ALongListOfFailuresEndsWithACount) {
    TempDir kit;
    write_file(kit / "INCLUDE", "blocks every header");
    for (int i = 0; i < 200; ++i) write_file(kit / (std::string(20, 'h') + std::to_string(1000 + i) + ".h"), "x");

    const ProgramRun run = install(kit.path());
    EXPECT_EQ(1, run.exit_code);
    const std::string first_line = run.output.substr(0, run.output.find('\n'));
    EXPECT_LE(first_line.size(), sizeof "setup: " + 1023u);
    EXPECT_EQ(0u, first_line.find(kNotMovedIntro));
    // Names are listed while they fit; the rest is counted.
    const std::size_t listed = std::count(first_line.begin(), first_line.end(), ',') + 1;
    EXPECT_NE(std::string::npos, first_line.find(" and " + std::to_string(200 - listed) + " more."));
    EXPECT_EQ(200u + 2, list_dir(kit.path()).size()) << "the headers, INCLUDE and LIB";
}

// A directory path of at least length characters under base, made of
// nested directories of 100 characters.
std::string deep_directory(const std::string& base, std::size_t length) {
    std::string path = base;
    while (path.size() < length) {
        path += "/" + std::string(std::min<std::size_t>(99, std::max<std::size_t>(1, length - path.size() - 1)), 'd');
        mkdir(path.c_str(), 0755);
    }
    return path;
}

TEST(Installer, ADirectoryPathOver498CharactersInstallsNothing) {
    TempDir base;
    const std::string kit = deep_directory(base.path(), 499);
    ASSERT_EQ(499u, kit.size());
    write_file(kit + "/a.h", "a");

    const ProgramRun run = install(kit);
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ("setup: Nothing was installed: the path of the current directory is longer than 498 characters.\n",
              run.output);
    EXPECT_EQ(Files{"a.h"}, list_dir(kit));

    // At 498 characters it still works.
    TempDir base2;
    const std::string kit2 = deep_directory(base2.path(), 498);
    write_file(kit2 + "/a.h", "a");
    EXPECT_EQ(0, install(kit2).exit_code);
    EXPECT_EQ(Files{"a.h"}, list_dir(kit2 + "/INCLUDE"));
}

TEST(Installer, ATargetPathOver511CharactersLeavesThatFileInPlace) {
    TempDir base;
    const std::string kit = deep_directory(base.path(), 480);
    // 480 + "\INCLUDE\" is 489: names of up to 22 characters fit.
    const std::string fits = std::string(20, 'f') + ".h";
    const std::string too_long = std::string(21, 'g') + ".h";
    write_file(kit + "/" + fits, "fits");
    write_file(kit + "/" + too_long, "too long");

    const ProgramRun run = install(kit);
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ(std::string(kNotMovedIntro) + too_long + ".\n", run.output);
    EXPECT_EQ(Files{fits}, list_dir(kit + "/INCLUDE"));
    EXPECT_EQ("too long", read_file(kit + "/" + too_long));
}

TEST(Installer, AnUnreadableCurrentDirectoryInstallsNothing) {
    TempDir base;
    const std::string gone = base / "gone";
    mkdir(gone.c_str(), 0755);
    // The installer starts in a directory that was removed: getcwd fails.
    const ProgramRun run = run_program(
        "/bin/bash",
        {"bash", "-c", "cd '" + gone + "' && rmdir '" + gone + "' && exec -a /opt/korimba/setup '" SETUP_PATH "'"},
        base.path());
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ("setup: Nothing was installed: the current directory could not be read.\n", run.output);
    EXPECT_EQ(Files{}, list_dir(base.path()));
}

// Whatever the launcher leaves the run (standard descriptors closed, SIGIO
// ignored or blocked), the start-up sets what the run needs before it
// begins, and the kit is sorted; the probe exits 97 or 98 otherwise.
TEST(Installer, StartsSoundWhateverItInherits) {
    const struct {
        const char* what;
        bool close_standard;
        bool ignore_io;
        bool block_io;
    } cases[] = {
        {"standard input, output and error closed", true, false, false},
        {"SIGIO ignored", false, true, false},
        {"SIGIO blocked", false, false, true},
        {"all of it", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir kit;
        write_file(kit / "a.h", "a");
        const pid_t child = fork();
        if (child == 0) {
            if (chdir(kit.path().c_str()) != 0) _exit(126);
            if (c.ignore_io) signal(SIGIO, SIG_IGN);
            if (c.block_io) {
                sigset_t io;
                sigemptyset(&io);
                sigaddset(&io, SIGIO);
                sigprocmask(SIG_BLOCK, &io, nullptr);
            }
            if (c.close_standard) {
                for (int fd = 0; fd <= 2; ++fd) close(fd);
            }
            unsetenv("DISPLAY");
            execl(SETUP_PROBING_START_STATE_PATH, "setup", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status)) << "97: a standard descriptor closed, 98: SIGIO ignored or blocked";
        EXPECT_EQ(Files{"a.h"}, list_dir(kit / "INCLUDE"));
    }
}

}  // namespace
