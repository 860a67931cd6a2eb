// Shared main of the program's tests: one application object per process,
// on the offscreen platform unless the environment names another.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/lab_application.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    LabApplication app(argc, argv);
    init_lab_resources();
    return RUN_ALL_TESTS();
}
