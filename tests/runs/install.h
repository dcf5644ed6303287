// A run of the installer as a user starts it: by its absolute path, in the
// kit's directory, without a display (message boxes arrive on standard
// output).
#ifndef KORIMBA_TESTS_RUNS_INSTALL_H
#define KORIMBA_TESTS_RUNS_INSTALL_H

#include <string>

#include "tests/support/test_support.h"

// Runs setup (the installer, or one of its variants) in dir.
inline ProgramRun install(const std::string& dir, const std::string& setup = SETUP_PATH) {
    return run_program(setup, {"/opt/korimba/setup"}, dir);
}

#endif
