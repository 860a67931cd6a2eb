// A caller that returns from main with amplifiers open and streaming, never
// calling pelmora_finalize: the library closes them as it goes, and the
// process ends normally. Each case runs in a child process of its own (this
// test program again, told which case to run), whose exit status is checked.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pelmora_amp.h"
#include "scratch_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "PELMORA_TEST_EXIT_CASE";

struct Case {
    const char* name;
    const char* devices;  // the device file
    bool pair;            // the two devices are opened as a pair, which streams
};

const Case kCases[] = {
    {"KorvalPlus", "fpga serial=SIM00001 type=3 flags=1\n", false},
    {"Salvine", "fpga serial=SIM00001 type=1 flags=2\n", false},
    {"NixoProduct3", "nixo serial=NX000001 product=3\n", false},
    {"NixoProduct10", "nixo serial=NX000001 product=10\n", false},
    {"KorvalPlusPair", "fpga serial=SIM00001 type=3 flags=1\nfpga serial=SIM00002 type=3 flags=1\n", true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The child: opens every listed device, starts a continuous acquisition,
// waits for its first samples and leaves without finalizing.
[[noreturn]] void openStreamAndExit(const Case& c) {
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
    if (c.pair && pelmora_initialize_pair(&h, handles[0], handles[1]) != PELMORA_ERR_OK) fail("pair", h);
    if (const int r = pelmora_acquire_start(h, 1, true, false, false, false)) fail("acquire start", r);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    unsigned available = 0;
    while (available == 0) {
        if (const int r = pelmora_acquire_samples_available(h, 0, &available)) fail("samples available", r);
        if (std::chrono::steady_clock::now() > deadline) fail("no samples", 0);
        std::this_thread::yield();
    }
    std::exit(0);  // as a return from main: the statics go, the amplifiers are open
}

class ExitWithoutFinalize : public ::testing::TestWithParam<Case> {};

TEST_P(ExitWithoutFinalize, ExitsNormallyWithTheAcquisitionRunning) {
    if (std::getenv(kChildVariable)) openStreamAndExit(GetParam());

    pelmora_test::ScratchDir scratch{"exit_without_finalize_"};
    const fs::path file = scratch.dir / "devices.txt";
    std::ofstream(file) << GetParam().devices;

    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char* argv[] = {exe, filter.data(), nullptr};
    std::vector<std::string> env_text{std::string(kChildVariable) + "=1", "PELMORA_SIM_CONFIG=" + file.string()};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PELMORA_SIM_CONFIG=", 19) != 0) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, exe, nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << WEXITSTATUS(status);
}

INSTANTIATE_TEST_SUITE_P(Devices, ExitWithoutFinalize, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
