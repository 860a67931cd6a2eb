// The child processes of the tests: one that hangs is killed and fails its
// test, instead of hanging the test program; one that ends is waited for.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "child_process.h"

namespace {

constexpr const char* kChildMode = "PELMORA_TEST_CHILD_MODE";

int status = 0;
void runChild(const char* mode) {
    status = pelmora_test::runThisTestInChild({std::string(kChildMode) + "=" + mode}, std::chrono::seconds(1));
}

TEST(ChildProcess, AChildThatHangsIsKilledAndFailsTheTest) {
    if (std::getenv(kChildMode))
        for (;;) ::pause();
    EXPECT_NONFATAL_FAILURE(runChild("hang"), "it is hung and was killed");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
}

TEST(ChildProcess, AChildThatEndsIsWaitedFor) {
    if (std::getenv(kChildMode)) std::exit(3);
    runChild("exit");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "wait status " << status;
}

}  // namespace
