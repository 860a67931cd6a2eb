// The child processes of the tests: one that hangs has its stacks printed, is
// killed and fails its test, instead of hanging the test program, also while
// its threads keep the processor busy; one that ends is waited for, and one
// that reports progress is given its step limit again at each report.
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
        // Its stacks are printed before it is killed: the main thread waits in pause().
        ::testing::internal::CaptureStderr();
        EXPECT_NONFATAL_FAILURE(runChild(mode, std::chrono::seconds(1)), "it is hung and was killed");
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find("pause"), std::string::npos) << printed;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    }
}

TEST(ChildProcess, AChildThatEndsIsWaitedFor) {
    if (std::getenv(kChildMode)) std::exit(3);
    runChild("exit", pelmora_test::kChildStepLimit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "wait status " << status;
}

// Reports progress as soon as it runs, then every tenth of a second until
// it has run for longer than the limit since then, and exits: more than one
// limit in all, never one without progress. Its start, up to the first
// report, is a step of its own.
TEST(ChildProcess, AChildThatReportsProgressIsGivenItsLimitAgain) {
    constexpr auto kLimit = std::chrono::seconds(10);
    if (std::getenv(kChildMode)) {
        const auto first = std::chrono::steady_clock::now();
        do {
            pelmora_test::reportProgress();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() - first < kLimit + std::chrono::seconds(1));
        std::exit(4);
    }
    runChild("progress", kLimit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "wait status " << status;
}

}  // namespace
