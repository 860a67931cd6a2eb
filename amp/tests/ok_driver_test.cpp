// The FPGA driver against simulated boards: opening, bit file, device set-up
// and what the boards receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fake_hardware.h"
#include "ok_fixture.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;

namespace {

// Tests that use KP16000001 without calling useBoards rely on the default board list that SetUp
// reloads. The others replace that list, and must do so before a driver object looks for its
// board.
class DriverTest : public BoardTest {
protected:
    // Compares whole lines, so a differing value or mask counts as absent. The position in the
    // journal is not checked.
    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(DriverTest, DefaultBoardOpensWithItsBitFileByAbsolutePath) {
    // Taken before the constructor, so the comparison below shows that finding and loading the bit
    // file leaves the working directory of the process unchanged.
    const auto cwd = std::filesystem::current_path();
    HardwareOpalKelly hw("KP16000001", 1, false);
    ASSERT_EQ(hw.init_error, 0);
    EXPECT_EQ(hw.model, PELMORA_HW_MODEL_KORVAL_PLUS);
    EXPECT_EQ(hw.hw_props.nchans, 16);
    EXPECT_EQ(hw.device_serial, "KP16000001");
    EXPECT_EQ(hw.hw_props.hwvers, 0x0103);
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    // The echo test fails on a fresh board, so the clock and the bit file follow it.
    const auto lines = journal("KP16000001");
    // Stops the test if there are fewer than 14 lines, because entries up to index 13 are read
    // below.
    ASSERT_GE(lines.size(), 14u);
    EXPECT_EQ(lines[0], "wire-in 0x1e 0x7ece/0xffff");
    EXPECT_EQ(lines[12], "pll p=400 q=48 out0=0,on");
    EXPECT_EQ(lines[13], "configure korvalplus.bit");
    EXPECT_EQ(pelmoraSim_Get("KP16000001", "configured"), 1.0);
}

TEST_F(DriverTest, RegisterResetReachesTheBoardInOrder) {
    HardwareOpalKelly hw("KP16000001", 1, false);
    ASSERT_EQ(hw.init_error, 0);
    const auto lines = journal("KP16000001");
    // The register writes between the FPGA reset and the first holding level.
    auto reset = std::find(lines.begin(), lines.end(), "reset fpga");
    // Without a reset line the loop below would collect nothing, so the test ends here.
    ASSERT_NE(reset, lines.end());
    std::vector<std::string> written;
    // The loop ends at the first line that begins with "wire-in 0x00". From a line that begins
    // with "cmd " it drops that word and the next one, since the search for a space starts at
    // index 4; what is left starts at the bus name, as in "reg board=0x00 ch=3 ...".
    for (auto it = reset; it != lines.end() && it->find("wire-in 0x00") != 0; ++it)
        if (it->rfind("cmd ", 0) == 0) written.push_back(it->substr(it->find(' ', 4) + 1));

    // The same register table on a recording amplifier gives the expected writes.
    DariduzUVO::testing::FakeHardwareOptions options;
    options.model = PELMORA_HW_MODEL_KORVAL_PLUS;
    options.variant_flags = 1;
    options.nchans = 16;
    options.nsources = 3;
    DariduzUVO::testing::FakeHardware fake(options);
    fake.registers.build();
    // Forgets anything recorded so far, so that the expected list holds just the writes of
    // resetAll.
    fake.clear();
    fake.registers.resetAll();
    std::vector<std::string> expected;
    for (const auto& w : fake.writes) {
        using Bus = DariduzUVO::testing::FakeHardware::Bus;
        // The text built below knows two bus names and would label any other bus "i2c".
        ASSERT_TRUE(w.bus == Bus::Reg || w.bus == Bus::I2C);
        // Channel 0x8000 of the recording amplifier appears in the journal as 16, one past the
        // sixteen channels 0 to 15.
        const int channel = w.channel == 0x8000 ? 16 : w.channel;
        char value[8];
        // Keeps the low byte as two hex digits: 0x1A5 becomes "0xa5". The address below keeps its
        // low six bits and is printed in decimal, so 0x45 becomes 5.
        std::snprintf(value, sizeof value, "0x%02x", w.value & 0xFF);
        expected.push_back(std::string(w.bus == Bus::Reg ? "reg" : "i2c") + " board=0x00 ch=" +
                           std::to_string(channel) + " addr=" + std::to_string(w.address & 0x3F) + " value=" + value);
    }
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(written, expected);
}

TEST_F(DriverTest, ProbeFillsPropertiesAndWritesNothing) {
    useBoards(board("ZU00000130", 4, 130));
    {
        HardwareOpalKelly probe("ZU00000130", 0, true);
        ASSERT_EQ(probe.init_error, 0);
        EXPECT_EQ(probe.model, PELMORA_HW_MODEL_ZUK);
        EXPECT_EQ(probe.hw_props.nchans, 32);
        EXPECT_EQ(probe.hw_props.nslots, 2);
        EXPECT_EQ(std::wstring(probe.hw_props.serial_number), L"ZU00000130");
        EXPECT_EQ(pelmoraSim_Get("ZU00000130", "open"), 1.0);
    }
    // Read after the block has destroyed the probe, so the empty journal covers closing as well,
    // and "open" has gone from 1 back to 0.
    EXPECT_TRUE(journal("ZU00000130").empty());
    EXPECT_EQ(pelmoraSim_Get("ZU00000130", "open"), 0.0);
}

TEST_F(DriverTest, BoardsThatCannotBeOpenedGiveTheirStatus) {
    // BAD0000141 is listed, but type 3 does not allow flags 141, so it is refused for its
    // identity. GONE000001 has a valid identity and fails through the simulator switch set below.
    useBoards(board("BAD0000141", 3, 141) + board("GOOD000001", 3, 1) + board("GONE000001", 3, 1));
    struct Case {
        const char* serial;
        int status;
    };
    pelmoraSim_Set("GONE000001", "fail_open", 1);
    for (const Case& c : {Case{"NOSUCHBOARD", PELMORA_ERR_DEVICE_OPEN_FAILED},
                          Case{"BAD0000141", PELMORA_ERR_DEVICE_OPEN_FAILED},
                          Case{"GONE000001", PELMORA_ERR_DEVICE_OPEN_FAILED}}) {
        HardwareOpalKelly hw(c.serial, 1, false);
        EXPECT_EQ(hw.init_error, c.status) << c.serial;
        EXPECT_FALSE(hw.device);
    }
    // This board passes identification and fails later, at the bit file, which gives a different
    // status from the cases above.
    pelmoraSim_Set("GOOD000001", "fail_configure", 1);
    const auto cwd = std::filesystem::current_path();
    HardwareOpalKelly hw("GOOD000001", 1, false);
    EXPECT_EQ(hw.init_error, PELMORA_ERR_DEVICE_INIT_FAILED);
    EXPECT_FALSE(hw.device);
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    // Nothing after the refused configuration reached the board.
    EXPECT_EQ(journal("GOOD000001").back(), "pll p=400 q=48 out0=0,on");
}

TEST_F(DriverTest, EchoingObrivanIsResetNotReconfigured) {
    useBoards(board("OB00000001", 8, 1));
    HardwareOpalKelly hw("OB00000001", 1, false);
    ASSERT_EQ(hw.init_error, 0);
    EXPECT_TRUE(contains(journal("OB00000001"), "configure obrivan.bit"));
    // Drops the lines of the first opening, which did load the bit file, so the checks below see
    // the second initialisation alone.
    pelmoraSim_ClearJournal("OB00000001");
    ASSERT_EQ(hw.setUserConfig(0), 0);
    const auto lines = journal("OB00000001");
    EXPECT_FALSE(contains(lines, "configure obrivan.bit"));
    EXPECT_FALSE(contains(lines, "pll p=400 q=48 out0=0,on"));
    EXPECT_TRUE(contains(lines, "reset fpga"));
    EXPECT_TRUE(contains(lines, "wire-in 0x1e 0x7ece/0xffff"));
}

TEST_F(DriverTest, ZukIsReconfiguredOnEveryInitialisation) {
    useBoards(board("ZU00000130", 4, 130));
    HardwareOpalKelly hw("ZU00000130", 1, false);
    ASSERT_EQ(hw.init_error, 0);
    pelmoraSim_ClearJournal("ZU00000130");
    ASSERT_EQ(hw.setUserConfig(1), 0);  // "Turbo"
    // Two slots give 2 * 16 = 32 channels by default and 2 * 2 = 4 in this configuration.
    EXPECT_EQ(hw.hw_props.nchans, 4);
    EXPECT_EQ(hw.channels.size(), 4u);
    const auto lines = journal("ZU00000130");
    EXPECT_TRUE(contains(lines, "configure zuk.bit"));
    EXPECT_TRUE(contains(lines, "wire-in 0x1c 0x2000/0xffff"));  // two boards
    // The valid choices are 0 and 1. A refused choice must leave the current one in force.
    EXPECT_EQ(hw.setUserConfig(2), PELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(hw.getUserConfigCurrent(), 1);
    pelmora_hw_props other{};
    ASSERT_EQ(hw.getUserConfig(0, &other, nullptr), 0);  // describes without switching
    EXPECT_EQ(other.nchans, 32);
    EXPECT_EQ(hw.hw_props.nchans, 4);
    ASSERT_EQ(hw.setUserConfig(0), 0);  // and back
    EXPECT_EQ(hw.hw_props.nchans, 32);
    // The per-channel containers must follow the channel count upwards too, here from 4 back to
    // 32.
    EXPECT_EQ(hw.channels.size(), 32u);
    EXPECT_EQ(hw.boost_table.size(), 32u);
}

TEST_F(DriverTest, StimulusTablesAfterReset) {
    HardwareOpalKelly hw("KP16000001", 1, true);
    // Set by hand after opening, because the tables take their sizes from the current property.
    hw.hw_props.nstimuli = 4;
    hw.resetStimulusTables();
    EXPECT_EQ(hw.vcmds.size(), 4u);
    EXPECT_EQ(hw.holdValues, std::vector<double>(4, 0.0));
    // The map has one list more than there are stimuli: 4 + 1 = 5. After a reset all 16 channels
    // are in list 0 and the extra last list is empty.
    ASSERT_EQ(hw.stimulus2chan_map.size(), 5u);
    EXPECT_EQ(hw.stimulus2chan_map[0].size(), 16u);
    EXPECT_TRUE(hw.stimulus2chan_map[4].empty());
}

TEST_F(DriverTest, StreamMapInterleavesBoards) {
    useBoards(board("ZU00000001", 4, 1) + board("OB00000001", 8, 1) + board("KV00000001", 2, 1));
    HardwareOpalKelly zuk("ZU00000001", 0, true);
    // With three slots of 16 channels, successive positions take one channel from each board in
    // turn: 0, 16, 32, then 1 from the first board again.
    zuk.boardSlots = {0, 1, 2};
    EXPECT_EQ((std::vector<int>{zuk.getStreamChannel(0), zuk.getStreamChannel(1), zuk.getStreamChannel(2),
                                zuk.getStreamChannel(3)}),
              (std::vector<int>{0, 16, 32, 1}));
    zuk.boardSlots.clear();
    // With no slots there is no board to pick, and the answer is -1.
    EXPECT_EQ(zuk.getStreamChannel(5), -1);
    HardwareOpalKelly obrivan("OB00000001", 0, true);
    // Below 64, even positions give n / 2 and odd ones 32 + n / 2: 1 gives 32, 2 gives 1, 63 gives
    // 32 + 31 = 63. Position 64 lies outside this pairing and maps to itself.
    EXPECT_EQ((std::vector<int>{obrivan.getStreamChannel(1), obrivan.getStreamChannel(2),
                                obrivan.getStreamChannel(63), obrivan.getStreamChannel(64)}),
              (std::vector<int>{32, 1, 63, 64}));
    HardwareOpalKelly korval("KV00000001", 0, true);
    // A type 2 board has 8 channels of its own. With 16 set here, position 0 maps to 15, the last
    // channel.
    korval.hw_props.nchans = 16;
    EXPECT_EQ(korval.getStreamChannel(0), 15);
}

}  // namespace
