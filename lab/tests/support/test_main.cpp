// Shared main of the program's tests: one application object per process,
// on the offscreen platform unless the environment names another.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lab_test_support.h"
#include "shell/lab_application.h"
#include "temp_paths.h"

namespace {

// Every test starts from the default simulated board, whatever an earlier test
// of the process configured.
class DefaultBoards : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { use_sim_config(nullptr); }
};

}  // namespace

// The sanitizers' suppressions for the uninstrumented Qt libraries, from the
// files beside the tests; options given in the environment still apply.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() { return "suppressions=" LAB_TSAN_SUPPRESSIONS; }
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() { return "suppressions=" LAB_LSAN_SUPPRESSIONS; }

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    pelmora_test::useOwnRuntimeFolder();
    ::testing::InitGoogleTest(&argc, argv);
    LabApplication app(argc, argv);
    init_lab_resources();
    ::testing::UnitTest::GetInstance()->listeners().Append(new DefaultBoards);
    return RUN_ALL_TESTS();
}
