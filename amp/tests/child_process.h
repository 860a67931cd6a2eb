// Runs the current test again in a child process: this test program, started
// for this test alone with extra environment variables (NAME=value, which
// replace inherited ones of the same name). Returns the child's wait status,
// or -1 when it could not be started.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace pelmora_test {

inline int runThisTestInChild(const std::vector<std::string>& extra_env) {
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
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return status;
}

}  // namespace pelmora_test
