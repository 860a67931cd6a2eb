// The child processes of the tests: one that hangs is killed and fails its
// test, instead of hanging the test program, also while its threads keep the
// processor busy; one that ends is waited for, and one that reports progress
// is given its step limit again at each report.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_process.h"

namespace {

constexpr const char* kChildMode = "PELMORA_TEST_CHILD_MODE";

int status = 0;
void runChild(const char* mode, std::chrono::milliseconds limit) {
    status = pelmora_test::runThisTestInChild({std::string(kChildMode) + "=" + mode}, limit);
}

TEST(ChildProcess, AChildThatHangsIsKilledAndFailsTheTest) {
    if (const char* mode = std::getenv(kChildMode)) {
        // A thread that keeps the processor busy, as a streaming device does.
        if (std::string(mode) == "busy") std::thread([] {
                for (volatile unsigned n = 0;; n = n + 1) {
                }
            }).detach();
        for (;;) ::pause();
    }
    for (const char* mode : {"idle", "busy"}) {
        SCOPED_TRACE(mode);
        EXPECT_NONFATAL_FAILURE(runChild(mode, std::chrono::seconds(1)), "it is hung and was killed");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    }
}

TEST(ChildProcess, AChildThatEndsIsWaitedFor) {
    if (std::getenv(kChildMode)) std::exit(3);
    runChild("exit", pelmora_test::kChildStepLimit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "wait status " << status;
}

// Reports progress four times, each after under a third of the step limit,
// and exits: longer than one limit in all, never a limit without progress.
TEST(ChildProcess, AChildThatReportsProgressIsGivenItsLimitAgain) {
    constexpr auto kLimit = std::chrono::seconds(10);
    if (std::getenv(kChildMode)) {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            pelmora_test::reportProgress();
        }
        std::exit(4);
    }
    runChild("progress", kLimit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "wait status " << status;
}

}  // namespace
