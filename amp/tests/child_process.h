// Runs the current test again in a child process: this test program, started
// for this test alone with extra environment variables (NAME=value, which
// replace inherited ones of the same name). Returns the child's wait status,
// or -1 when it could not be started.
//
// A child is waited for as long as it makes progress, that is while it keeps
// using processor time; one that uses none for a whole stall period is hung:
// it is killed, the test fails saying so, and its wait status (killed by
// SIGKILL) is returned.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace pelmora_test {

// Long enough for a child that waits on a simulated device or a settling
// time; a busy machine slows a child down but does not stop its clock.
inline constexpr std::chrono::seconds kChildStallLimit{120};

// Processor time the process has used so far, in clock ticks; -1 once it is
// gone.
inline long long processorTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return -1;
    // Fields after the command name, which may hold blanks: state is field 3,
    // utime and stime are 14 and 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

// Waits for a child process to end; kills it once it has used no processor
// time for stall_limit. Returns its wait status, or -1.
inline int waitForChild(pid_t child, std::chrono::milliseconds stall_limit = kChildStallLimit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (fd >= 0) {
        pollfd ended{fd, POLLIN, 0};
        long long ticks = processorTicks(child);
        auto progress = std::chrono::steady_clock::now();
        for (;;) {
            // A few looks per stall period, so that a hung child is found soon after it.
            const int r = ::poll(&ended, 1, static_cast<int>(stall_limit.count() / 4 + 1));
            if (r > 0 || (r < 0 && errno != EINTR)) break;
            if (r < 0) continue;
            const long long now = processorTicks(child);
            if (now != ticks) {
                ticks = now;
                progress = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - progress < stall_limit) continue;
            ADD_FAILURE() << "child process " << child << " used no processor time for " << stall_limit.count()
                          << " ms: it is hung and was killed";
            ::kill(child, SIGKILL);
            break;
        }
        ::close(fd);
    }
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) == child) return status;
        if (errno != EINTR) return -1;
    }
}

inline int runThisTestInChild(const std::vector<std::string>& extra_env,
                              std::chrono::milliseconds stall_limit = kChildStallLimit) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    char* argv[] = {exe, filter.data(), nullptr};
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const std::string& extra : extra_env)
            replaced |= entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
        if (!replaced) env_text.push_back(entry);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, exe, nullptr, nullptr, argv, env.data()) != 0) return -1;
    return waitForChild(child, stall_limit);
}

}  // namespace pelmora_test
