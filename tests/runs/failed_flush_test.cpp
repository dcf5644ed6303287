// Whole runs in which a flush fails (strace injects EIO): the first flush
// of a run on a kit of a.h and k.lib is that of the start directory after
// INCLUDE is made, so INCLUDE exists but its entry may never reach the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

using Files = std::vector<std::string>;

// The box of a run whose moves stopped at a failed flush, before its list.
const char kStoppedIntro[] =
    "setup: Korimba was not completely installed: the disk did not confirm a write. These files could not be moved "
    "and are still in the start directory: ";

// Runs setup in kit with its first flush failing (its first fsync and its
// first syncfs: which one a flush is depends on the file system); the trace
// of its mkdir(at) and flush calls is left in trace. Fails the test when the
// failure did not hit the flush that follows the making of INCLUDE.
ProgramRun run_with_first_flush_failing(const std::string& strace, const std::string& setup, const TempDir& kit,
                                        const std::string& trace) {
    const ProgramRun run =
        run_program(strace,
                    {"strace", "-f", "-qq", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                     "trace=mkdir,mkdirat,fsync,syncfs", "-e", "inject=fsync,syncfs:error=EIO:when=1", setup},
                    kit.path());
    const std::string text = read_file(trace);
    // Made by its path, or by its name in the start directory.
    std::size_t mkdir_include = text.find("mkdir(\"" + kit / "INCLUDE" + "\"");
    if (mkdir_include == std::string::npos) mkdir_include = text.find("\"INCLUDE\", 0777)");
    const std::size_t first_fsync = std::min(text.find("fsync("), text.find("syncfs("));
    EXPECT_LT(mkdir_include, first_fsync) << text;
    EXPECT_NE(std::string::npos, text.find("(INJECTED)", first_fsync)) << text;
    return run;
}

// INCLUDE could not be flushed into the start directory, so a.h, which would
// go there, stays and is listed; nothing more is built on a disk that lost a
// write, so k.lib stays too and LIB is not made. The control is the
// installer with that failure hidden from its core, as a core that ignored
// it would run: it deletes a.h after moving it into a directory whose entry
// may be lost.
TEST(FailedFlush, NoFileGoesIntoADirectoryNotFlushedIntoItsParent) {
    const std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    for (const bool control : {false, true}) {
        SCOPED_TRACE(control ? "control: the failure hidden from the core" : "the installer");
        TempDir kit, out;
        write_file(kit / "a.h", "int a;\n");
        write_file(kit / "k.lib", std::string(3000, 'k'));

        const ProgramRun run = run_with_first_flush_failing(
            strace, control ? SETUP_TAKING_UNFLUSHED_DIRECTORY_PATH : SETUP_PATH, kit, out / "trace");
        if (control) {
            EXPECT_EQ(Files{"k.lib"}, list_dir(kit / "LIB"));
            EXPECT_EQ(std::string(3000, 'k'), read_file(kit / "LIB/k.lib"));
            EXPECT_EQ(0, run.exit_code) << run.output;
            EXPECT_FALSE(exists(kit / "a.h")) << "a.h is deleted, to be lost if INCLUDE is";
            EXPECT_EQ(Files{"a.h"}, list_dir(kit / "INCLUDE"));
            continue;
        }
        EXPECT_EQ(std::string(kStoppedIntro) + "a.h, k.lib.\n", run.output);
        EXPECT_EQ(1, run.exit_code);
        EXPECT_EQ("int a;\n", read_file(kit / "a.h"));
        EXPECT_EQ(std::string(3000, 'k'), read_file(kit / "k.lib"));
        EXPECT_EQ(Files{}, list_dir(kit / "INCLUDE"));
        EXPECT_EQ((Files{"INCLUDE", "a.h", "k.lib"}), list_dir(kit.path()));
    }
}

// A step of a move failing under strace's injection, in a kit whose INCLUDE
// and LIB exist: the file stays whole where it was, the box says why where
// the user can act on it (a failed flush stops the moves), and a temporary
// the run could not remove is named.
// Each flush is an fsync or, where the file system keeps no order, two
// syncfs (after an fsync on a file system the layer does not know): the
// copy's flush is the first fsync and the first two syncfs, the flush after
// the rename the second fsync or the third syncfs.
TEST(FailedFlush, AFailedStepIsListedWithWhatTheUserCanDo) {
    const std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const struct {
        const char* what;
        std::vector<std::string> injections;
        std::string output;
        Files include_after;
    } cases[] = {
        {"the copy's flush fails",
         {"inject=fsync,syncfs:error=EIO:when=1"},
         std::string(kStoppedIntro) + "a.h (not confirmed on disk).\n",
         {}},
        {"the flush after the rename fails: the copy is in place, its source stays",
         {"inject=fsync:error=EIO:when=2", "inject=syncfs:error=EIO:when=3"},
         std::string(kStoppedIntro) + "a.h (not confirmed on disk).\n",
         {"a.h"}},
        {"the copy's flush fails, and so does the removal of its temporary",
         {"inject=fsync,syncfs:error=EIO:when=1", "inject=unlink,unlinkat:error=EACCES:when=1"},
         std::string(kStoppedIntro) +
             "a.h (not confirmed on disk). Temporary files were left behind: INCLUDE\\.korimba.0.tmp.\n",
         {".korimba.0.tmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir kit, out;
        write_file(kit / "a.h", "int a;\n");
        for (const char* target : {"INCLUDE", "LIB"}) ASSERT_EQ(0, mkdir((kit / target).c_str(), 0755));
        std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
        for (const std::string& injection : c.injections) {
            argv.push_back("-e");
            argv.push_back(injection);
        }
        argv.push_back(SETUP_PATH);
        const ProgramRun run = run_program(strace, argv, kit.path());
        EXPECT_EQ(1, run.exit_code);
        EXPECT_EQ(c.output, run.output);
        EXPECT_EQ("int a;\n", read_file(kit / "a.h")) << "the source stays whole";
        EXPECT_EQ(c.include_after, list_dir(kit / "INCLUDE"));
        for (const std::string& name : c.include_after)
            EXPECT_EQ("int a;\n", read_file(kit / "INCLUDE" + "/" + name)) << name;
    }
}

}  // namespace
