// The device list a streaming test writes, and a scratch folder a test is in,
// live as long as their process: they are gone once the process has exited,
// whether its tests passed or failed, even when exit() left the folder's
// owner on the stack, and a child forked from it leaves the parent's in
// place. Only a process killed by a signal leaves them behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "okapi_rig.h"
#include "temp_paths.h"

namespace {

constexpr char kPrefix[] = "okapi_device_list_";
constexpr char kFolderPrefix[] = "okapi_device_list_folder_";
constexpr char kDevices[] = "fpga serial=LIST0001 type=8 flags=1\n";

std::filesystem::path listOf(pid_t pid) {
    return std::filesystem::temp_directory_path() / (kPrefix + std::to_string(pid));
}
std::filesystem::path folderOf(pid_t pid) {
    return std::filesystem::temp_directory_path() / (kFolderPrefix + std::to_string(pid));
}

enum class Ending { Passed, Failed, Killed };

struct Case {
    const char* name;
    Ending ending;
    bool leftBehind;
};

// The process ends as a test run does: exit status 0 (all passed) or 1 (a
// test failed, the runner returning from main), or killed by a signal.
const Case kCases[] = {
    {"Passed", Ending::Passed, false},
    {"Failed", Ending::Failed, false},
    {"Killed", Ending::Killed, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DeviceList : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceList, IsRemovedWhenTheProcessEnds) {
    // The parent's own list, which its child inherits the record of.
    ASSERT_NO_FATAL_FAILURE(okapi_rig::useDevices(kPrefix, kDevices));
    ASSERT_TRUE(std::filesystem::exists(listOf(::getpid())));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        okapi_rig::useDevices(kPrefix, kDevices);
        if (::testing::Test::HasFailure() || !std::filesystem::exists(listOf(::getpid()))) ::_exit(2);
        // In use when the process ends: exit() does not unwind to its destructor.
        pelmora_test::ScratchDir scratch{kFolderPrefix};
        std::ofstream("written.txt") << "by the child\n";
        if (!std::filesystem::exists(folderOf(::getpid()) / "written.txt")) ::_exit(2);
        switch (GetParam().ending) {
        case Ending::Passed: std::exit(0);
        case Ending::Failed: std::exit(1);
        case Ending::Killed: ::raise(SIGKILL);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (GetParam().ending == Ending::Killed) {
        ASSERT_TRUE(WIFSIGNALED(status));
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "the child wrote no list or file";
    }
    const bool left = std::filesystem::exists(listOf(child));
    const bool folderLeft = std::filesystem::exists(folderOf(child));
    std::error_code ignored;
    std::filesystem::remove(listOf(child), ignored);
    std::filesystem::remove_all(folderOf(child), ignored);
    EXPECT_EQ(left, GetParam().leftBehind) << (left ? "the ended process left its list" : "no list was left");
    EXPECT_EQ(folderLeft, GetParam().leftBehind)
        << (folderLeft ? "the ended process left its folder" : "no folder was left");
    EXPECT_TRUE(std::filesystem::exists(listOf(::getpid()))) << "the child removed its parent's list";
}

INSTANTIATE_TEST_SUITE_P(Endings, DeviceList, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
