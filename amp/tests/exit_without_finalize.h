// A caller that returns from main with amplifiers open and streaming, never
// calling pelmora_finalize, must end normally. Each case runs in a child
// process of its own (this test program again, told to run the case), whose
// exit status is checked.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pelmora_amp.h"
#include "temp_paths.h"

namespace pelmora_test {

struct ExitCase {
    const char* name;
    const char* devices;  // the device file
    bool pair;            // the two devices are opened as a pair, which streams
};

inline void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

inline constexpr const char* kExitCaseVariable = "PELMORA_TEST_EXIT_CASE";

// The child: opens every listed device, starts a continuous acquisition,
// waits for its first samples and leaves as a return from main does.
[[noreturn]] inline void openStreamAndExit(const ExitCase& c) {
    auto fail = [](const char* what, int code) {
        std::fprintf(stderr, "%s: %d\n", what, code);
        std::fflush(stderr);
        std::_Exit(2);
    };
    int count = 0;
    if (const int r = pelmora_enumerate(&count)) fail("enumerate", r);
    if (count != (c.pair ? 2 : 1)) fail("device count", count);
    std::vector<int> handles;
    for (int i = 0; i < count; ++i) {
        int h = -1;
        if (const int r = pelmora_initialize(&h, i)) fail("initialize", r);
        handles.push_back(h);
    }
    int h = handles.front();
    if (c.pair) {
        if (const int r = pelmora_initialize_pair(&h, handles[0], handles[1])) fail("pair", r);
    }
    if (const int r = pelmora_acquire_start(h, 1, true, false, false, false)) fail("acquire start", r);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    unsigned available = 0;
    while (available == 0) {
        if (const int r = pelmora_acquire_samples_available(h, 0, &available)) fail("samples available", r);
        if (std::chrono::steady_clock::now() > deadline) fail("no samples", 0);
        std::this_thread::yield();
    }
    std::exit(0);
}

// In the child, runs the case; in the test, runs the child over the case's
// device file and expects a normal exit.
inline void expectExitWithoutFinalize(const ExitCase& c) {
    if (std::getenv(kExitCaseVariable)) openStreamAndExit(c);
    ScratchDir scratch{"exit_without_finalize_"};
    const std::filesystem::path file = scratch.dir / "devices.txt";
    std::ofstream(file) << c.devices;
    const int status =
        runThisTestInChild({std::string(kExitCaseVariable) + "=1", "PELMORA_SIM_CONFIG=" + file.string()});
    ASSERT_NE(status, -1) << "cannot run the child";
    EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << WEXITSTATUS(status);
}

}  // namespace pelmora_test
