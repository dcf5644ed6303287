// Runs of the installer as a user starts it: by its absolute path, in the
// kit's directory, without a display (message boxes arrive on standard
// output); and the shape most whole-run tests share, one row each.
#ifndef KORIMBA_TESTS_RUNS_INSTALL_H
#define KORIMBA_TESTS_RUNS_INSTALL_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/kit.h"
#include "tests/support/test_support.h"

// Runs setup (the installer, or one of its variants) in dir.
inline ProgramRun install(const std::string& dir, const std::string& setup = SETUP_PATH) {
    return run_program(setup, {"/opt/korimba/setup"}, dir);
}

// One whole run: a kit laid out, the run, and what it must end with.
struct WholeRun {
    std::vector<std::string> kit;  // in the kit notation (tests/README.md)
    int exit_code;
    std::string output;   // the confirmation or the box, as printed
    std::string listing;  // the kit afterwards, in the same notation
    // Lays out what the notation cannot say (special entries, modes).
    std::function<void(const TempDir&)> prepare = nullptr;
    std::string setup = SETUP_PATH;
};

// Runs row in a fresh kit and checks its ending.
inline void expect_whole_run(const WholeRun& row) {
    TempDir kit;
    lay_out(kit.path(), row.kit);
    if (row.prepare) {
        ASSERT_NO_FATAL_FAILURE(row.prepare(kit));
    }
    const ProgramRun run = install(kit.path(), row.setup);
    EXPECT_EQ(row.exit_code, run.exit_code);
    EXPECT_EQ(row.output, run.output);
    EXPECT_EQ(row.listing, listing(kit.path()));
}

#endif
