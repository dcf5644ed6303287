// The control for the contract runner (contract/gtest/gtest.h): a failed
// expectation fails its test and the run, a failed assertion also ends its
// test there, and a passing test passes. run.sh expects exactly that output.
#include <gtest/gtest.h>

#include <string>

namespace {

int after_assertion;

TEST(Control, FailedExpectation) { EXPECT_EQ(std::string("a"), std::string("b")) << "streamed"; }

TEST(Control, FailedAssertion) {
    ASSERT_TRUE(false);
    ++after_assertion;
}

TEST(Control, Passes) {
    EXPECT_EQ(0, after_assertion);
    EXPECT_TRUE(true);
}

}  // namespace

int main() { return ::testing::RunAllTests(); }
