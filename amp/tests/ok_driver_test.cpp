// The FPGA driver against simulated boards: opening, bit file, device set-up
// and the register transport as the boards see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "ok_fixture.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;

namespace {

class DriverTest : public BoardTest {};

TEST_F(DriverTest, DefaultBoardOpensWithItsBitFileByAbsolutePath) {
    const auto cwd = std::filesystem::current_path();
    HardwareOpalKelly hw("KP16000001", 1, false);
    ASSERT_EQ(hw.init_error, 0);
    EXPECT_EQ(hw.model, PELMORA_HW_MODEL_KORVAL_PLUS);
    EXPECT_EQ(hw.hw_props.nchans, 16);
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    const auto lines = journal("KP16000001");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "configure korvalplus.bit"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pll p=400 q=48 out0=0,on"), lines.end());
}

}  // namespace
