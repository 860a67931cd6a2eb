// Runs the current test again in a child process: this test program, started
// for this test alone with extra environment variables (NAME=value, which
// replace inherited ones of the same name). Returns the child's wait status,
// or -1 when it could not be started. Unless given one, the child's temporary
// folder (TMPDIR) is a folder of this process's, removed once the child has
// ended: what the child made there goes with it, however it ended (by
// _Exit(), or killed).
//
// A child is given a wall-clock limit per step: it is hung once it has been
// running for that long without ending or reporting progress (reportProgress,
// a byte on a pipe the parent reads). Its threads' stacks are then printed, it
// is killed, the test fails saying so, and its wait status (killed by SIGKILL)
// is returned. Processor time is no
// sign of life: a child whose simulated board streams uses it while its main
// thread is stuck, and a runnable child on a busy machine may get none.
#pragma once

#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "temp_paths.h"

extern char** environ;

namespace pelmora_test {

// The sanitizers' runtimes in this toolchain (GCC 12) do not hold their own
// locks across fork(): a child forked while another thread of the parent is
// inside one of them can wait for ever in the runtime. Seen under
// AddressSanitizer: a child spinning on the stack depot's lock in its first
// allocation; under ThreadSanitizer: a child's new thread waiting for ever on
// the lock of one of the allocator's size classes, which a thread of the
// parent held at the fork, and the child's main thread waiting in
// pthread_create for that thread to start (the same stacks 20 s and 44 s into
// the child). Tests that fork many children beside busy threads are skipped
// under either; they run in the release build.
inline bool forkBesideAllocatingThreadsIsSafe() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

constexpr const char* kForkUnderAddressSanitizer =
    "the sanitizer's runtime here does not hold its own locks across fork()";

}  // namespace pelmora_test

namespace pelmora_test {

// Generous for a loaded machine: a step of a child (a whole test run in a
// fresh process, or the stretch between two progress reports) that takes
// longer is hung.
inline constexpr std::chrono::seconds kChildStepLimit{300};

inline constexpr const char* kProgressFdVariable = "PELMORA_TEST_PROGRESS_FD";

// Tells a parent waiting in waitForChild, which reads the other end of the
// pipe `fd`, that the child is making progress: its step limit starts again.
inline void reportProgressOn(int fd) {
    if (fd < 0) return;
    const char byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// In a child run by runThisTestInChild: reportProgressOn the parent's pipe.
// Nothing elsewhere.
inline void reportProgress() {
    static const int fd = [] {
        const char* text = std::getenv(kProgressFdVariable);
        return text ? std::atoi(text) : -1;
    }();
    reportProgressOn(fd);
}

// Prints the stack of each thread of a process to standard error, through
// gdb (attached in batch mode, at most two minutes): what a child that made no
// progress waits on tells a deadlock from a slow step.
inline void printStacks(pid_t pid) {
    // The program through /proc: found even when its file has been replaced.
    std::string target = std::to_string(pid), program = "/proc/" + target + "/exe";
    std::string gdb = "gdb", batch = "-batch", nx = "-nx", ex = "-ex", command = "thread apply all bt";
    char* argv[] = {gdb.data(), batch.data(), nx.data(), ex.data(), command.data(), program.data(), target.data(), nullptr};
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return;
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    std::fflush(nullptr);
    std::fprintf(stderr, "stacks of process %d:\n", int(pid));
    pid_t debugger = -1;
    const int spawned = ::posix_spawnp(&debugger, "gdb", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "(gdb could not be started: %s)\n", std::strerror(spawned));
        return;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, debugger, 0));
    if (fd >= 0) {
        pollfd watched{fd, POLLIN, 0};
        int r;
        while ((r = ::poll(&watched, 1, 120000)) < 0 && errno == EINTR) {
        }
        if (r == 0) ::kill(debugger, SIGKILL);
        ::close(fd);
    }
    int status = 0;
    while (::waitpid(debugger, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits for a child process to end; kills it once a step (from the start, or
// from the last byte read from progress_fd, when there is one) has lasted
// step_limit. Returns its wait status, or -1.
inline int waitForChild(pid_t child, std::chrono::milliseconds step_limit = kChildStepLimit, int progress_fd = -1) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (fd >= 0) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {progress_fd, POLLIN, 0}};
        const nfds_t count = progress_fd >= 0 ? 2 : 1;
        auto step_start = std::chrono::steady_clock::now();
        for (;;) {
            const auto left = step_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - step_start);
            if (left.count() <= 0) {
                printStacks(child);
                ADD_FAILURE() << "child process " << child << " made no progress for " << step_limit.count()
                              << " ms: it is hung and was killed (its stacks are above)";
                ::kill(child, SIGKILL);
                break;
            }
            const int r = ::poll(watched, count, static_cast<int>(left.count()) + 1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || watched[0].revents != 0) break;
            if (count == 2 && (watched[1].revents & POLLIN)) {
                char bytes[256];
                if (::read(progress_fd, bytes, sizeof bytes) > 0) step_start = std::chrono::steady_clock::now();
            } else if (count == 2 && watched[1].revents != 0) {
                watched[1].fd = -1;  // every writer has gone; the child's end remains
            }
        }
        ::close(fd);
    }
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) == child) return status;
        if (errno != EINTR) return -1;
    }
}

inline int runThisTestInChild(std::vector<std::string> extra_env,
                              std::chrono::milliseconds step_limit = kChildStepLimit) {
    struct ChildTemp {
        std::filesystem::path dir;
        ~ChildTemp() {
            std::error_code ignored;
            if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        }
    } child_temp;
    bool temp_given = false;
    for (const std::string& extra : extra_env) temp_given |= extra.rfind("TMPDIR=", 0) == 0;
    if (!temp_given) {
        child_temp.dir = makeTempDir("child_");
        if (child_temp.dir.empty()) return -1;
        extra_env.push_back("TMPDIR=" + child_temp.dir.string());
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    char* argv[] = {exe, filter.data(), nullptr};
    // The progress pipe: the parent's end is closed on exec, the child's is
    // passed on (other children started meanwhile hold a copy too, which only
    // delays the end-of-file the parent does not rely on).
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    struct Pipe {
        int* fds;
        ~Pipe() {
            for (int i = 0; i < 2; ++i)
                if (fds[i] >= 0) ::close(fds[i]);
        }
    } pipe_guard{pipe_fds};
    std::vector<std::string> env_text = extra_env;
    env_text.push_back(std::string(kProgressFdVariable) + "=" + std::to_string(pipe_fds[1]));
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
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    // dup2 onto itself clears close-on-exec in the child alone.
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], pipe_fds[1]);
    const int spawned = ::posix_spawn(&child, exe, &actions, nullptr, argv, env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    ::close(pipe_fds[1]);
    pipe_fds[1] = -1;
    return waitForChild(child, step_limit, pipe_fds[0]);
}

}  // namespace pelmora_test
