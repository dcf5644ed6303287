// Whole runs over kits whose names and entries are meant to trip the
// installer up: odd bytes, long names, links, special files, unreadable
// files, and names that look like paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/runs/install.h"
#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

using Files = std::vector<std::string>;

bool is_regular_file(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(HostileNames, OddNamesAreMovedWholeUnderTheirOwnNames) {
    TempDir kit;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"with space.h", "INCLUDE"},
        {" leading space.h", "INCLUDE"},
        {"two  spaces.lib", "LIB"},
        {"\xE9t\xE9.h", "INCLUDE"},  // Latin-1, not UTF-8
        {"\xFF\xFE\x80.LIB", "LIB"},
        {"-rf.h", "INCLUDE"},
        {"--help.lib", "LIB"},
        {"-.h", "INCLUDE"},
        {"semi;colon.h", "INCLUDE"},
        {"a=b,c[d]{e}.h", "INCLUDE"},
        {std::string(253, 'n') + ".h", "INCLUDE"},  // 255 bytes, the longest name
        {std::string(251, 'L') + ".lib", "LIB"},
    };
    for (const auto& [name, _] : files) write_file(kit / name, "content of " + name);

    // A destination that is a link: replaced, never written through.
    mkdir((kit / "INCLUDE").c_str(), 0755);
    write_file(kit / "outside.txt", "must not change");
    ASSERT_EQ(0, symlink("../outside.txt", (kit / "INCLUDE/dest.h").c_str()));
    write_file(kit / "dest.h", "new dest");

    const ProgramRun run = install(kit.path());
    EXPECT_EQ(0, run.exit_code);
    EXPECT_EQ(kConfirmation, run.output);
    for (const auto& [name, target] : files) {
        EXPECT_EQ("content of " + name, read_file(kit / target + "/" + name)) << name;
        EXPECT_FALSE(exists(kit / name)) << name;
    }
    EXPECT_TRUE(is_regular_file(kit / "INCLUDE/dest.h"));
    EXPECT_EQ("new dest", read_file(kit / "INCLUDE/dest.h"));
    EXPECT_EQ("must not change", read_file(kit / "outside.txt"));
    EXPECT_EQ((Files{"INCLUDE", "LIB", "outside.txt"}), list_dir(kit.path()));
}

// A name holding a character that Windows forbids in file names cannot be
// opened as that file on Windows (under Wine "a:b.h" reads as a stream),
// and the same core runs there: such a file is never acted on anywhere. It
// stays and is named, its control characters shown as '?'.
TEST(HostileNames, NamesWindowsCannotCarryStayAndAreReported) {
    expect_whole_run(
        {{"a:b.h", "g>.h", "l<.h", "new\nline.h", "p|.h", "q\"d.h", "s*.h", "w?.h", "\x01.lib", "t\tab.lib", "ok.h=ok"},
         1,
         std::string(kNotMovedIntro) + "a:b.h, g>.h, l<.h, new?line.h, p|.h, q\"d.h, s*.h, w?.h, ?.lib, t?ab.lib.\n",
         "\x01.lib\n"
         "INCLUDE/\n"
         "INCLUDE/ok.h=ok\n"
         "LIB/\n"
         "a:b.h\n"
         "g>.h\n"
         "l<.h\n"
         "new\nline.h\n"
         "p|.h\n"
         "q\"d.h\n"
         "s*.h\n"
         "t\tab.lib\n"
         "w?.h\n"});
}

// A symbolic link is not a file of the kit: copying one would take whatever
// its maker pointed it at (run as root, a file the kit's owner may not read;
// a FIFO, which blocks), and deleting one could remove what it leads to.
// Links, to anything, stay and are named; what they lead to is untouched.
// As root the kit belongs to another user, whose link leads to a private
// file of root's.
TEST(HostileNames, LinksStayAndAreReportedAndWhatTheyLeadToIsUntouched) {
    TempDir kit, elsewhere;
    write_file(elsewhere / "private", "root's secret");
    ASSERT_EQ(0, chmod((elsewhere / "private").c_str(), 0600));
    write_file(elsewhere / "victim.txt", "outside the kit");
    ASSERT_EQ(0, mkfifo((elsewhere / "fifo").c_str(), 0600));
    write_file(kit / "real.h", "real");
    const std::vector<std::pair<std::string, std::string>> links = {
        {"alias.h", "real.h"},
        {"notes.h", elsewhere / "private"},
        {"out.h", elsewhere / "victim.txt"},
        {"pipe.lib", elsewhere / "fifo"},
    };
    for (const auto& [name, target] : links) ASSERT_EQ(0, symlink(target.c_str(), (kit / name).c_str())) << name;
    if (geteuid() == 0) {
        chown(kit.path().c_str(), kNobody, kNobody);
        for (const std::string& name : list_dir(kit.path())) lchown((kit / name).c_str(), kNobody, kNobody);
    }

    const ProgramRun run = install(kit.path());  // a run that blocked on the FIFO would be killed
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ(std::string(kNotMovedIntro) + "alias.h, notes.h, out.h, pipe.lib.\n", run.output);
    EXPECT_EQ((Files{"INCLUDE", "LIB", "alias.h", "notes.h", "out.h", "pipe.lib"}), list_dir(kit.path()));
    EXPECT_EQ(Files{"real.h"}, list_dir(kit / "INCLUDE"));
    EXPECT_EQ("real", read_file(kit / "INCLUDE/real.h"));
    EXPECT_EQ(Files{}, list_dir(kit / "LIB"));
    EXPECT_EQ((Files{"fifo", "private", "victim.txt"}), list_dir(elsewhere.path()));
    EXPECT_EQ("root's secret", read_file(elsewhere / "private"));
    EXPECT_EQ("outside the kit", read_file(elsewhere / "victim.txt"));
}

// A run that blocked on the FIFO would be killed; a link to a directory is
// a link, unlike a directory.
TEST(HostileNames, SpecialEntriesStayAndAreReported) {
    TempDir elsewhere;
    ASSERT_EQ(0, mkfifo((elsewhere / "fifo").c_str(), 0600));
    expect_whole_run({{"ok.h=ok"},
                      1,
                      std::string(kNotMovedIntro) + "dangling.h, socket.h, to-dir.h, to-fifo.h, device.lib.\n",
                      "INCLUDE/\n"
                      "INCLUDE/ok.h=ok\n"
                      "LIB/\n"
                      "dangling.h (link to /nowhere)\n"
                      "device.lib (link to /dev/null)\n"
                      "socket.h (socket)\n"
                      "to-dir.h (link to " +
                          elsewhere.path() + ")\n" + "to-fifo.h (link to " + elsewhere / "fifo" + ")\n",
                      [&elsewhere](const TempDir& kit) {
                          ASSERT_EQ(0, symlink((elsewhere / "fifo").c_str(), (kit / "to-fifo.h").c_str()));
                          ASSERT_EQ(0, symlink("/dev/null", (kit / "device.lib").c_str()));
                          ASSERT_TRUE(make_socket(kit / "socket.h"));
                          ASSERT_EQ(0, symlink("/nowhere", (kit / "dangling.h").c_str()));
                          ASSERT_EQ(0, symlink(elsewhere.path().c_str(), (kit / "to-dir.h").c_str()));
                      }});
    EXPECT_EQ(Files{"fifo"}, list_dir(elsewhere.path()));
}

// Without a display the messages go to the terminal: a reported name must
// not break the one line or carry an escape sequence there, whether its
// controls are C0 bytes, single C1 bytes (0x9B is a CSI) or C1 characters
// in UTF-8; other UTF-8 is printed as it is, and bytes that are not UTF-8
// are shown as '?'.
TEST(HostileNames, ControlCharactersInAReportedNameAreNotPrinted) {
    TempDir kit;
    write_file(kit / "INCLUDE", "a plain file, so every header is reported");
    for (const char* name : {"\x1b]0;owned\x07\x1b[2J\nx.h",
                             "\x9b"
                             "31mred.h",
                             "\xc2\x9b"
                             "2J.h",
                             "\xd1\x8f\xd0\xb4\xd1\x80\xd0\xbe.h", "\xe9t\xe9.h", "\xf0\x9f\x93\xa6.h"})
        write_file(kit / name, "x");

    const ProgramRun run = install(kit.path());
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ(std::string(kNotMovedIntro) +
                  "?]0;owned??[2J?x.h, ?31mred.h, ?2J.h, \xd1\x8f\xd0\xb4\xd1\x80\xd0\xbe.h, ?t?.h, "
                  "\xf0\x9f\x93\xa6.h.\n",
              run.output);
}

// On Linux a backslash is an ordinary character in a name, while the
// installer builds Windows paths in which it separates directories: such a
// name must never lead the installer to another file, inside the kit or
// outside it. It stays, and the user hears of it.
TEST(HostileNames, NamesWithABackslashNeverReachOtherFiles) {
    TempDir base;
    const std::string kit = base / "kit";
    mkdir(kit.c_str(), 0755);
    write_file(base / "victim.h", "outside the kit");
    mkdir((kit + "/sub").c_str(), 0755);
    write_file(kit + "/sub/x.h", "in a subdirectory");
    mkdir((kit + "/INCLUDE").c_str(), 0755);
    mkdir((kit + "/INCLUDE/sub").c_str(), 0755);
    write_file(kit + "/..\\victim.h", "up");
    write_file(kit + "/sub\\x.h", "down");
    write_file(kit + "/plain.h", "plain");

    const ProgramRun run = install(kit);
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ(std::string(kNotMovedIntro) + "..\\victim.h, sub\\x.h.\n", run.output);
    EXPECT_EQ("outside the kit", read_file(base / "victim.h"));
    EXPECT_EQ("in a subdirectory", read_file(kit + "/sub/x.h"));
    EXPECT_EQ("up", read_file(kit + "/..\\victim.h"));
    EXPECT_EQ("down", read_file(kit + "/sub\\x.h"));
    EXPECT_EQ((Files{"plain.h", "sub"}), list_dir(kit + "/INCLUDE"));
    EXPECT_EQ(Files{}, list_dir(kit + "/INCLUDE/sub"));
    EXPECT_EQ((Files{"..\\victim.h", "INCLUDE", "LIB", "sub", "sub\\x.h"}), list_dir(kit));
}

// Started in a directory whose path holds a backslash, the installer must
// not sort the directory that the path seems to name in Windows form.
TEST(HostileNames, AStartDirectoryWithABackslashInstallsNothing) {
    TempDir base;
    mkdir((base / "my").c_str(), 0755);
    mkdir((base / "my/kit").c_str(), 0755);
    mkdir((base / "my\\kit").c_str(), 0755);
    write_file(base / "my/kit/other.h", "another directory");
    write_file(base / "my\\kit/a.h", "a");

    const ProgramRun run = install(base / "my\\kit");
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ("setup: Nothing was installed: the current directory could not be read.\n", run.output);
    EXPECT_EQ(Files{"other.h"}, list_dir(base / "my/kit"));
    EXPECT_EQ(Files{"a.h"}, list_dir(base / "my\\kit"));
}

// How to start the installer so that file modes bind. Root reads and lists
// everything whatever its mode, so as root the run drops to nobody through
// setpriv, from a copy of the installer that nobody can reach, in a kit that
// nobody owns. probe is a shell command that nobody must fail (exit 1) for
// the mode to bind; when that cannot be arranged, skip says why.
struct Unprivileged {
    std::string program = SETUP_PATH;
    std::vector<std::string> argv = {"/opt/korimba/setup"};
    std::string skip;
};

Unprivileged unprivileged_installer(const TempDir& kit, const TempDir& bin, const std::string& probe) {
    Unprivileged run;
    if (geteuid() != 0) return run;
    const std::string setpriv = find_program("setpriv");
    if (setpriv.empty()) {
        run.skip = "running as root without setpriv: no way to make a mode bind";
        return run;
    }
    const std::string setup = bin / "setup";
    write_file(setup, read_file(SETUP_PATH));
    chmod(setup.c_str(), 0755);
    chmod(bin.path().c_str(), 0755);
    chown(kit.path().c_str(), kNobody, kNobody);
    for (const std::string& name : list_dir(kit.path())) chown((kit / name).c_str(), kNobody, kNobody);
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe_argv = as_nobody;
    probe_argv.insert(probe_argv.end(),
                      {"/bin/sh", "-c", "test -x " + setup + " && test -w . || exit 2; " + probe + " || exit 1"});
    const ProgramRun result = run_program(setpriv, probe_argv, kit.path());
    if (result.exit_code == 0)
        run.skip = "nobody is not held back by the mode here";
    else if (result.exit_code != 1)
        run.skip = "cannot run the installer as nobody in " + kit.path();
    run.program = setpriv;
    run.argv = as_nobody;
    run.argv.push_back(setup);
    return run;
}

TEST(HostileNames, AnUnreadableSourceStaysAndIsReported) {
    TempDir kit, bin;
    write_file(kit / "a.h", "a");
    write_file(kit / "secret.h", "secret");
    write_file(kit / "k.lib", "k");
    ASSERT_EQ(0, chmod((kit / "secret.h").c_str(), 0200));  // writable, so not read-only, but unreadable
    const Unprivileged installer = unprivileged_installer(kit, bin, "cat secret.h >/dev/null 2>&1");
    if (!installer.skip.empty()) GTEST_SKIP() << installer.skip;

    const ProgramRun run = run_program(installer.program, installer.argv, kit.path());
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ(std::string(kNotMovedIntro) + "secret.h.\n", run.output);
    EXPECT_EQ((Files{"INCLUDE", "LIB", "secret.h"}), list_dir(kit.path()));
    EXPECT_EQ(Files{"a.h"}, list_dir(kit / "INCLUDE"));
    EXPECT_EQ(Files{"k.lib"}, list_dir(kit / "LIB"));
    chmod((kit / "secret.h").c_str(), 0600);
    EXPECT_EQ("secret", read_file(kit / "secret.h"));
}

// A start directory that can be entered and written but not listed: the
// run cannot see what it should move, so it must not claim success.
TEST(HostileNames, AStartDirectoryThatCannotBeListedIsAFailure) {
    TempDir kit, bin;
    write_file(kit / "a.h", "a");
    write_file(kit / "k.lib", "k");
    const Unprivileged installer = unprivileged_installer(kit, bin, "chmod 311 . && ls . >/dev/null 2>&1");
    ASSERT_EQ(0, chmod(kit.path().c_str(), 0311));
    if (!installer.skip.empty()) GTEST_SKIP() << installer.skip;

    const ProgramRun run = run_program(installer.program, installer.argv, kit.path());
    chmod(kit.path().c_str(), 0755);
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ("setup: Korimba was not completely installed: the start directory could not be searched.\n", run.output);
    EXPECT_EQ((Files{"INCLUDE", "a.h", "k.lib"}), list_dir(kit.path())) << "nothing more after the failed search";
    EXPECT_EQ(Files{}, list_dir(kit / "INCLUDE"));
}

// Every search must run in the start directory: when the run cannot go back
// there, it stops rather than sort whatever directory it is in.
TEST(HostileNames, AStartDirectoryThatCannotBeEnteredAgainStopsTheRun) {
    expect_whole_run({{"a.h=a", "k.lib=k", "INCLUDE/b.h=would be moved from INCLUDE into itself"},
                      1,
                      "setup: Korimba was not completely installed: the start directory could not be entered again.\n",
                      "INCLUDE/\n"
                      "INCLUDE/b.h=would be moved from INCLUDE into itself\n"
                      "a.h=a\n"
                      "k.lib=k\n",
                      nullptr,
                      SETUP_UNREACHABLE_START_PATH});
}

}  // namespace

namespace {

// Sets or clears the append-only flag of path; false where the file system
// or the process cannot.
bool set_append_only(const std::string& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

// An append-only INCLUDE (chattr +a) takes new names but lets none be
// replaced or removed: its installed a.h cannot be replaced, and a copy
// made there under a temporary name could never be removed again. The
// header stays and is named, and nothing is left in INCLUDE.
TEST(HostileNames, AnAppendOnlyTargetLeavesNoTemporaryBehind) {
    TempDir kit;
    lay_out(kit.path(), {"a.h=new", "INCLUDE/a.h=old"});
    if (!set_append_only(kit / "INCLUDE", true)) GTEST_SKIP() << "cannot make a directory append-only here";
    const ProgramRun run = install(kit.path());
    set_append_only(kit / "INCLUDE", false);
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ(std::string(kNotMovedIntro) + "a.h.\n", run.output);
    EXPECT_EQ("INCLUDE/\nINCLUDE/a.h=old\nLIB/\na.h=new\n", listing(kit.path()));
}

}  // namespace
