// Runs the layer's contract tests against Windows' own calls.
#include <gtest/gtest.h>

int main() { return ::testing::RunAllTests(); }
