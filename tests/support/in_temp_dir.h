// The fixture of tests that act on relative paths: each test runs with a
// fresh temporary directory, dir_, as the current directory.
#ifndef KORIMBA_TESTS_SUPPORT_IN_TEMP_DIR_H
#define KORIMBA_TESTS_SUPPORT_IN_TEMP_DIR_H

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_support.h"

class InTempDir : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NE(nullptr, getcwd(previous_, sizeof previous_));
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
    }
    void TearDown() override { ASSERT_EQ(0, chdir(previous_)); }

    TempDir dir_;

   private:
    char previous_[4096];
};

#endif
