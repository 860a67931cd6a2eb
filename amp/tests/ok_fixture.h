// Simulated FPGA boards for the driver tests: the board library is the one
// built beside the amplifier library, the boards come from a small file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "frontpanel_sim.h"
#include "frontpanel_sim_journal.h"
#include "src/hardware_opal_kelly/frontpanel_library.h"
#include "temp_paths.h"

namespace ok_test {

using pelmora::frontpanel::testing::journal;

// Points the driver at the simulated board library.
inline void useBoardLibrary() { ::setenv("PELMORA_FRONTPANEL_LIBRARY", PELMORA_TEST_FRONTPANEL, 1); }

// Lists the boards of this process: one "fpga ..." line each, in a file
// removed when the process exits.
inline void useBoards(const std::string& lines) {
    const auto path = pelmora_test::tempPath("ok_boards_", ".txt");
    std::ofstream(path) << lines;
    ::setenv("PELMORA_SIM_CONFIG", path.c_str(), 1);
    ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
}

// The board line of a model's board type and flags.
inline std::string board(const std::string& serial, int type, int flags) {
    return "fpga serial=" + serial + " type=" + std::to_string(type) + " flags=" + std::to_string(flags) + "\n";
}

// Each test starts from the default board with an empty journal, whatever an
// earlier test of the process listed or sent.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        useBoardLibrary();
        ASSERT_TRUE(DariduzUVO::FrontPanelLibrary::instance().load())
            << DariduzUVO::FrontPanelLibrary::instance().error();
        ::unsetenv("PELMORA_SIM_CONFIG");
        ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
    }
};

}  // namespace ok_test
