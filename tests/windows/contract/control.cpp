// The control for the contract runner: a failed expectation fails its test
// and the run, a failed assertion also ends its test there, the operands of
// a failed expectation are evaluated once (a call under test run twice would
// leave GetLastError to the second run), and a passing test passes. run.sh
// expects exactly that output.
#include <gtest/gtest.h>

#include <string>

namespace {

int after_assertion;
int evaluations;

std::string counted(const char* value) {
    ++evaluations;
    return value;
}

TEST(Control, FailedExpectation) { EXPECT_EQ(counted("a"), std::string("b")) << "streamed"; }

TEST(Control, FailedAssertion) {
    ASSERT_TRUE(false);
    ++after_assertion;
}

TEST(Control, Passes) {
    EXPECT_EQ(0, after_assertion);
    EXPECT_EQ(1, evaluations) << "the failed expectation's operand, evaluated once";
}

}  // namespace
