/*
 * Runs the built-in self tests; with true, the test expects an abort printing the assertion text.
 */
#include "app/self_tests.h"

#include <gtest/gtest.h>

#include <csignal>

TEST(SelfTests, PassOnThisMachine)
{
    EXPECT_EQ(run_self_tests(), 0);
}

TEST(SelfTestsDeathTest, AWrongAnswerAbortsWithTheAssertionText)
{
    EXPECT_EXIT(run_self_tests(true), ::testing::KilledBySignal(SIGABRT), "^runtime assertion$");
}
