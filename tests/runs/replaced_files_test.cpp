// Whole runs that replace files on a file system where the layer keeps a
// replaced file's second name until the rename is on disk
// (setup_on_unplaced_file_system): on one without hard links, where the
// second name is a copy, every run replaces.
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
        std::vector<std::string> argv = {"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=" + trace_calls};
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

}  // namespace
