// Whole runs that replace files on a file system where the layer keeps a
// replaced file's second name until the rename is on disk
// (setup_on_unplaced_file_system): on one without hard links, where the
// second name is a copy, every run replaces; and a second name the run
// leaves behind (its removal refused, or the flush after the rename
// failed, so that it must stay) is named in the box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/runs/install.h"
#include "tests/support/kit.h"
#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

using Files = std::vector<std::string>;

// Runs the variant in kit, as on vfat or not, under strace with the
// injections given when there are any (the calls named in trace_calls
// traced to trace).
ProgramRun run_variant(const std::string& kit, bool as_on_vfat, const std::vector<std::string>& injections = {},
                       const std::string& trace = "", const std::string& trace_calls = "") {
    if (as_on_vfat) setenv("KORIMBA_AS_ON_VFAT", "1", 1);
    ProgramRun run;
    if (injections.empty()) {
        run = install(kit, SETUP_ON_UNPLACED_FILE_SYSTEM_PATH);
    } else {
        std::vector<std::string> argv = {"strace", "-f",
                                         "-qq",    "-y",
                                         "-o",     trace,
                                         "-E",     "ASAN_OPTIONS=detect_leaks=0",
                                         "-e",     "trace=" + trace_calls};
        for (const std::string& injection : injections) {
            argv.push_back("-e");
            argv.push_back(injection);
        }
        argv.push_back(SETUP_ON_UNPLACED_FILE_SYSTEM_PATH);
        run = run_program(find_program("strace"), argv, kit);
    }
    unsetenv("KORIMBA_AS_ON_VFAT");
    return run;
}

// The entries of INCLUDE that are the layer's temporaries, ".korimba.*".
Files second_names(const std::string& kit) {
    Files names;
    for (const std::string& name : list_dir(kit + "/INCLUDE"))
        if (name.rfind(".korimba.", 0) == 0) names.push_back(name);
    return names;
}

// A kit on a file system that takes no hard link (vfat, exFAT) is installed
// over again and again: each replaced file is kept as a copy under its
// second name until the rename is on disk, and nothing else stays. Also
// with only the second name's link refused (strace makes every second
// linkat fail: the first names a copy, the second is the old file's).
TEST(ReplacedFiles, WithoutHardLinksEveryRunReplacesAndLosesNothing) {
    const bool have_strace = !find_program("strace").empty();
    const struct {
        const char* what;
        bool as_on_vfat;
        std::vector<std::string> injections;
    } cases[] = {
        {"as on vfat: no unnamed files, no hard links", true, {}},
        {"every second name's link refused", false, {"inject=linkat:error=EPERM:when=2+2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.injections.empty() && !have_strace) continue;
        TempDir kit, out;
        lay_out(kit.path(), {"INCLUDE/a.h=old a", "LIB/k.lib=old k"});
        for (const char* version : {"first", "second", "third"}) {
            SCOPED_TRACE(std::string("the ") + version + " run");
            lay_out(kit.path(), {std::string("a.h=") + version + " a", std::string("k.lib=") + version + " k"});
            const ProgramRun run = run_variant(kit.path(), c.as_on_vfat, c.injections, out / "trace", "linkat");
            EXPECT_EQ(0, run.exit_code);
            // Under strace the box is captioned with the variant's own file name.
            EXPECT_EQ(c.injections.empty() ? kConfirmation
                                           : "setup_on_unplaced_file_system: Korimba successfully installed!\n",
                      run.output);
            EXPECT_EQ(std::string("INCLUDE/\nINCLUDE/a.h=") + version + " a\nLIB/\nLIB/k.lib=" + version + " k\n",
                      listing(kit.path()));
            if (!c.injections.empty()) {
                EXPECT_NE(std::string::npos, read_file(out / "trace").find("(INJECTED)")) << "no link was refused";
            }
        }
    }
}

// The line of the trace at which the first injected call fails, and the
// line of the first call that holds what; -1 when there is none.
struct TraceMarks {
    long injected = -1;
    long first = -1;
    std::string injected_line;
};

TraceMarks read_marks(const std::string& trace, const std::string& what) {
    TraceMarks marks;
    const std::vector<std::string> lines = lines_of(read_file(trace));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (marks.first < 0 && !what.empty() && lines[i].find(what) != std::string::npos)
            marks.first = static_cast<long>(i);
        if (marks.injected < 0 && lines[i].find("(INJECTED)") != std::string::npos) {
            marks.injected = static_cast<long>(i);
            marks.injected_line = lines[i];
        }
    }
    return marks;
}

// A replaced file's second name that the run leaves behind is named in the
// box, the first by its path below the start directory and the others
// counted: when its removal fails (the move is done: the run confirms), and
// when the flush after the rename fails (it must stay: the rename may be
// only half on disk; the source stays and is listed). Each with the second
// name a link to the old file and a copy of it (as on vfat).
TEST(ReplacedFiles, ASecondNameLeftBehindIsNamedInTheBox) {
    if (find_program("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const std::string kLeft = " Copies of replaced files were left behind: ";
    // Under strace the box is captioned with the variant's own file name.
    const std::string kSuccess = "setup_on_unplaced_file_system: Korimba successfully installed!";
    // A failed flush stops the moves: what is still to come is listed, and
    // LIB is not made.
    const std::string kStopped =
        "setup_on_unplaced_file_system: Korimba was not completely installed: the disk did not confirm a write. "
        "These files could not be moved and are still in the start directory: ";
    const struct {
        const char* what;
        bool as_on_vfat;
        Files kit;
        std::vector<std::string> injections;
        std::string trace_calls;
        // The injected call's line holds this, or follows the first line that does.
        std::string injected_holds, injected_after;
        int exit_code;
        std::string output_before;    // the box up to the sentence
        std::string more;             // what follows the first name
        std::string listing_besides;  // the kit afterwards, less the second names
    } cases[] = {
        {"its removal fails",
         false,
         {"a.h=new a", "INCLUDE/a.h=old a"},
         {"inject=unlinkat:error=EACCES:when=1"},
         "unlink,unlinkat",
         ".korimba.",
         "",
         0,
         kSuccess,
         "",
         "INCLUDE/\nINCLUDE/a.h=new a\nLIB/\n"},
        {"its removal fails, as on vfat",
         true,
         {"a.h=new a", "INCLUDE/a.h=old a"},
         {"inject=unlinkat:error=EACCES:when=1"},
         "unlink,unlinkat",
         ".korimba.",
         "",
         0,
         kSuccess,
         "",
         "INCLUDE/\nINCLUDE/a.h=new a\nLIB/\n"},
        {"the removals of two fail",
         false,
         {"a.h=new a", "b.h=new b", "INCLUDE/a.h=old a", "INCLUDE/b.h=old b"},
         {"inject=unlinkat:error=EACCES:when=1+2"},
         "unlink,unlinkat",
         ".korimba.",
         "",
         0,
         kSuccess,
         " and 1 more",
         "INCLUDE/\nINCLUDE/a.h=new a\nINCLUDE/b.h=new b\nLIB/\n"},
        {"the flush after the rename fails",
         false,
         {"a.h=new a", "INCLUDE/a.h=old a"},
         {"inject=fsync:error=EIO:when=2"},
         "fsync,renameat2",
         "",
         "\"a.h\", 0)",
         1,
         kStopped + "a.h (not confirmed on disk).",
         "",
         "INCLUDE/\nINCLUDE/a.h=new a\na.h=new a\n"},
        // As on vfat, the copy is flushed too before the rename: the third fsync.
        {"the flush after the rename fails, as on vfat",
         true,
         {"a.h=new a", "INCLUDE/a.h=old a"},
         {"inject=fsync:error=EIO:when=3"},
         "fsync,renameat2",
         "",
         "\"a.h\", 0)",
         1,
         kStopped + "a.h (not confirmed on disk).",
         "",
         "INCLUDE/\nINCLUDE/a.h=new a\na.h=new a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir kit, out;
        lay_out(kit.path(), c.kit);
        const ProgramRun run = run_variant(kit.path(), c.as_on_vfat, c.injections, out / "trace", c.trace_calls);
        const TraceMarks marks = read_marks(out / "trace", c.injected_after);
        ASSERT_LE(0, marks.injected) << "nothing injected";
        EXPECT_NE(std::string::npos, marks.injected_line.find(c.injected_holds)) << marks.injected_line;
        EXPECT_LT(marks.first, marks.injected) << "injected before " << c.injected_after;

        // The second names hold the old files; the first named is a.h's.
        const Files left = second_names(kit.path());
        ASSERT_EQ(c.more.empty() ? 1u : 2u, left.size()) << listing(kit.path());
        std::string first;
        for (const std::string& name : left) {
            const std::string content = read_file(kit / "INCLUDE/" + name);
            EXPECT_EQ(0u, content.rfind("old ", 0)) << name;
            if (content == "old a") first = name;
        }
        EXPECT_EQ(c.exit_code, run.exit_code);
        EXPECT_EQ(c.output_before + kLeft + "INCLUDE\\" + first + c.more + ".\n", run.output);
        std::string besides;
        for (const std::string& line : lines_of(listing(kit.path())))
            if (line.rfind("INCLUDE/.korimba.", 0) != 0) besides += line + "\n";
        EXPECT_EQ(c.listing_besides, besides);
    }
}

}  // namespace
