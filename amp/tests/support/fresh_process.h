// For tests of what the library settles once per process (the USB devices it
// takes from the device file of its first use): a test that is not the first
// of its process runs again in a fresh process of its own, the test program
// started for this test alone, and passes when that run passes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../child_process.h"

namespace pelmora_test {

// True when no other test has started in this process yet.
inline bool firstTestOfProcess() {
    const ::testing::UnitTest& u = *::testing::UnitTest::GetInstance();
    const ::testing::TestInfo* current = u.current_test_info();
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
        const ::testing::TestSuite* suite = u.GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); ++j) {
            const ::testing::TestInfo* test = suite->GetTestInfo(j);
            if (test != current && test->result()->start_timestamp() != 0) return false;
        }
    }
    return true;
}

// Returns true when the current test is to go on in this process; otherwise
// runs it in a fresh process, records its outcome and returns false.
inline bool runHereOrInFreshProcess() {
    // A fresh process runs its test here, whatever ran before it (a repeat,
    // a shuffle): it never starts another one.
    static const char* const marker = "PELMORA_TEST_FRESH_PROCESS";
    if (firstTestOfProcess() || std::getenv(marker)) return true;
    const int status = runThisTestInChild({std::string(marker) + "=1"});
    EXPECT_NE(status, -1) << "cannot start the test program";
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its own process (its output is above)";
    return false;
}

}  // namespace pelmora_test

// First statement of such a test.
#define PELMORA_RUN_IN_FRESH_PROCESS() \
    if (!::pelmora_test::runHereOrInFreshProcess()) return
