// Register transport and device settings of the FPGA driver as the simulated
// boards decode them: command words, wire-in sequences, DAC words, slot layout.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ok_fixture.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"
#include "thrown_code.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;
using pelmora_test::thrownCode;

namespace {

// A probe of a board: open, identified, nothing written; the test then
// drives the write primitives itself.
class RegistersTest : public BoardTest {
protected:
    // Drives single write primitives of the driver against simulated boards and compares what each
    // board decoded with exact journal lines. Each test opens a board through probe, calls the
    // driver, then reads the lines through words or all, which first flush the deferred writes and
    // then clear the journal, so an expectation covers only what was sent since the last read.
    // Both readers follow the board probed last, so a test with two boards must finish reading the
    // first before it probes the second.
    std::unique_ptr<HardwareOpalKelly> probe(int type, int flags) {
        serial = "SN" + std::to_string(type) + "_" + std::to_string(flags);
        useBoards(board(serial, type, flags));
        auto hw = std::make_unique<HardwareOpalKelly>(serial, 1, true);
        EXPECT_EQ(hw->init_error, 0);
        latest = hw.get();
        return hw;
    }
    // Waits until the latest probe's deferred writes have reached its board.
    void sync() {
        if (latest && latest->device) latest->device->UpdateWireOuts();
    }
    // Returns only the command words but clears the whole journal, so wire-in and trigger lines
    // logged in the same span are gone afterwards.
    std::vector<std::string> words() {
        sync();
        const auto lines = journal(serial, "cmd ");
        pelmoraSim_ClearJournal(serial.c_str());
        return lines;
    }
    std::vector<std::string> all() {
        sync();
        const auto lines = journal(serial);
        pelmoraSim_ClearJournal(serial.c_str());
        return lines;
    }
    std::string serial;
    // Not owned: the test's unique_ptr must still be alive when sync runs. Null until the first
    // probe.
    HardwareOpalKelly* latest = nullptr;
};

// The board byte has one bit per slot, and the channel is split: its low two bits sit on top of
// the address byte, the rest in the last byte. Channel 20 is board 1, channel 4, in slot 5, hence
// 0x20. Channel 17 gives channel 1, so address 0x21 becomes 0x61. 0x8000 selects both slots (0x04
// | 0x20 = 0x24) and channel 16, meaning all channels.
TEST_F(RegistersTest, ZukWordsAddressBoardsBySlot) {
    auto hw = probe(4, 1);  // Zuk, 16 channels per board
    hw->boardSlots = {2, 5};
    hw->hw_props.nchans = 32;
    hw->sendReg(20, 5, 3, L"");
    hw->sendReg(0x8000, 5, 3, L"");
    hw->sendI2C(17, 0x21, 0x5A, L"");
    hw->sendI2C(0x8000, 0x21, 0x5A, L"");
    EXPECT_EQ(words(), (std::vector<std::string>{
                           "cmd 03_20_05_09 reg board=0x20 ch=4 addr=5 value=0x03",
                           "cmd 03_24_05_0c reg board=0x24 ch=16 addr=5 value=0x03",
                           "cmd 5a_20_61_18 i2c board=0x20 ch=1 addr=33 value=0x5a",
                           "cmd 5a_24_21_1c i2c board=0x24 ch=16 addr=33 value=0x5a",
                       }));
}

// Channel 50 is 48 + 2, so bit 1 of the board byte is set and the 2 lands in the top bits of the
// address byte: 0x80 | 0x07 = 0x87. For 0x8000 all eight board bits are set and the channel is 64.
TEST_F(RegistersTest, MeridoWordsForAllChannelsAndOneChannel) {
    auto hw = probe(6, 1);  // Merido, 48 channels per board in slots 0..7
    hw->sendReg(0x8000, 7, 1, L"");
    hw->sendI2C(0x8000, 7, 1, L"");
    hw->sendReg(50, 7, 1, L"");  // board 1, channel 2
    EXPECT_EQ(words(), (std::vector<std::string>{
                           "cmd 01_ff_07_30 reg board=0xff ch=64 addr=7 value=0x01",
                           "cmd 01_ff_07_70 i2c board=0xff ch=64 addr=7 value=0x01",
                           "cmd 01_02_87_20 reg board=0x02 ch=2 addr=7 value=0x01",
                       }));
}

// With 16 channels, channel 0 goes out as 15, while 0x8000 passes through unreversed. Both kinds
// of write load the same three wire-ins; only the trigger bit, 0 or 2, tells them apart.
TEST_F(RegistersTest, KorvalWritesThroughWireInsWithReversedChannels) {
    auto hw = probe(2, 1);  // Korval
    hw->hw_props.nchans = 16;
    hw->sendReg(0, 9, 0x44, L"");
    hw->sendI2C(0x8000, 9, 0x44, L"");
    EXPECT_EQ(all(), (std::vector<std::string>{
                         "wire-in 0x01 0x000f/0xffff", "wire-in 0x02 0x0009/0xffff", "wire-in 0x03 0x0044/0xffff",
                         "update wire-ins", "trigger 0x41 bit 0", "reg ch=15 addr=9 value=0x44",
                         "wire-in 0x01 0x8000/0xffff", "wire-in 0x02 0x0009/0xffff", "wire-in 0x03 0x0044/0xffff",
                         "update wire-ins", "trigger 0x41 bit 2", "i2c ch=32768 addr=9 value=0x44",
                     }));
}

// Oversized arguments are cut to their fields: address 0x25 arrives as 5, and port value 0x1F as
// 0x0f in the low half of the last byte.
TEST_F(RegistersTest, ObrivanRegisterAndPortExpanderWords) {
    auto hw = probe(8, 1);
    hw->sendReg(0x8000, 0x25, 0x81, L"");
    hw->sendI2Cio(3, 0x12, 0x1F, L"");
    EXPECT_EQ(words(), (std::vector<std::string>{
                           "cmd 81_80_05_20 reg ch=128 addr=5 value=0x81",
                           "cmd 00_03_12_4f i2cio ch=3 addr=18 value=0x0f",
                       }));
}

TEST_F(RegistersTest, PortExpanderIsRefusedWithoutOne) {
    auto hw = probe(7, 1);  // Belnor
    EXPECT_EQ(thrownCode([&] { hw->sendI2Cio(0, 1, 1, L""); }), PELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(all().empty());
}

TEST_F(RegistersTest, ChannelsWithoutABoardAreRefusedNotShifted) {
    auto hw = probe(4, 130);  // Zuk, two boards, no board for other channels
    hw->boardSlots = {0};     // channels 16..31 now lie beyond the boards
    // Channel 20 belongs to board 20 / 16 = 1, but boardSlots holds only entry 0. This is an
    // internal error, unlike an index outside the channel table below.
    EXPECT_EQ(thrownCode([&] { hw->sendReg(20, 1, 1, L""); }), PELMORA_ERR_INTERNAL);
    // Past the channels and the utility outputs' entries that follow them.
    const int beyond = hw->hw_props.nchans + hw->hw_props.n_utility_dacs;
    EXPECT_EQ(thrownCode([&] { hw->sendReg(beyond, 1, 1, L""); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(thrownCode([&] { hw->sendReg(-1, 1, 1, L""); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_TRUE(all().empty());
}

TEST_F(RegistersTest, WritesAreAtLeastTenMillisecondsApart) {
    auto hw = probe(3, 1);
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        if (i % 2) hw->sendI2C(i, 1, i, L"");
        else hw->sendReg(i, 1, i, L"");
        // Times each call alone, the first included, so the call itself has to take the 10 ms.
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(10));
    }
    EXPECT_EQ(words().size(), 3u);
}

// The code fills the low bits and the DAC number sits above it, at a position that depends on the
// model: 15 << 10 | 0x1FF = 0x3dff on the Zuk, 1 << 14 | 0x800 = 0x4800 on the other.
TEST_F(RegistersTest, DacWordsPackDacAndCode) {
    auto zuk = probe(4, 1);
    zuk->writeDacWord(15, 0x1FF);
    EXPECT_EQ(all(), (std::vector<std::string>{"wire-in 0x00 0x3dff/0xffff", "update wire-ins", "trigger 0x40 bit 0"}));
    auto plus = probe(3, 1);
    plus->writeDacWord(1, 0x800);
    EXPECT_EQ(all().front(), "wire-in 0x00 0x4800/0xffff");
}

// Slots take three bits each, five to the low word; a sixth starts the high word, whose top three
// bits hold the slot count minus one. Slots 0 to 3 give 1 << 3 | 2 << 6 | 3 << 9 = 0x0688 and 3 <<
// 13 = 0x6000. With six, 4 << 12 joins the low word, and the high word is 5 << 13 | 5 = 0xa005.
TEST_F(RegistersTest, SlotLayoutWords) {
    auto hw = probe(4, 1);
    struct Case {
        std::vector<int> slots;
        const char* low;
        const char* high;
    };
    for (const Case& c : {Case{{0, 1, 2, 3}, "wire-in 0x1b 0x0688/0xffff", "wire-in 0x1c 0x6000/0xffff"},
                          Case{{0, 1, 2, 3, 4, 5}, "wire-in 0x1b 0x4688/0xffff", "wire-in 0x1c 0xa005/0xffff"}}) {
        hw->boardSlots = c.slots;
        hw->configureSlots();
        EXPECT_EQ(all(), (std::vector<std::string>{c.low, c.high, "update wire-ins"}));
    }
    auto merido = probe(6, 1);
    merido->channelsPerBoard = 16;
    EXPECT_EQ(thrownCode([&] { merido->configureSlots(); }), PELMORA_ERR_INTERNAL);
    EXPECT_TRUE(all().empty());
    // An empty slot list has no count minus one to encode, so it must be refused as well.
    merido->boardSlots.clear();
    merido->channelsPerBoard = 32;
    EXPECT_EQ(thrownCode([&] { merido->configureSlots(); }), PELMORA_ERR_INTERNAL);
}

TEST_F(RegistersTest, UtilityDacRangeAndWord) {
    auto hw = probe(3, 1);
    hw->setUtilityDAC(hw->hw_props.utility_dac_max, 2);
    EXPECT_EQ(words(), (std::vector<std::string>{"cmd ff_00_0a_20 udac index=2 code=0xff"}));
    // One step above the maximum is refused rather than clamped to code 0xff.
    EXPECT_EQ(thrownCode([&] { hw->setUtilityDAC(hw->hw_props.utility_dac_max + hw->hw_props.utility_dac_lsb, 2); }),
              PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(thrownCode([&] { hw->setUtilityDAC(1.0, 8); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_TRUE(all().empty());
}

TEST_F(RegistersTest, SlewChoicesSwapTheirBits) {
    auto hw = probe(3, 137);
    // Bit 0 of the choice goes to bit 3 and bit 1 to bit 2, so 1 becomes 0x0008 and 2 becomes
    // 0x0004. The mask 0x000c leaves the other bits of that wire-in alone.
    for (auto [choice, value] : {std::pair{1, "0x0008"}, {2, "0x0004"}, {3, "0x000c"}}) {
        EXPECT_EQ(hw->setSlew(choice, 0), 0);
        EXPECT_EQ(all().front(), std::string("wire-in 0x01 ") + value + "/0x000c");
    }
    // Failures come back in two ways: a bad stimulus as a return value, a bad choice as an
    // exception.
    EXPECT_EQ(hw->setSlew(0, 1), PELMORA_ERR_INVALID_STIMULUS);
    EXPECT_EQ(thrownCode([&] { hw->setSlew(4, 0); }), PELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(std::wstring(hw->getSlewLabel(2)), L"10.00uF");
    auto zuk = probe(4, 1);
    EXPECT_EQ(zuk->setSlew(9, 0), PELMORA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(std::wstring(zuk->getSlewLabel(0)), L"??F");
    EXPECT_TRUE(all().empty());
}

TEST_F(RegistersTest, TriggerOutputsOfKorvalPlusOnly) {
    auto hw = probe(3, 1);
    hw->setTriggerOut(1);
    EXPECT_EQ(all(), (std::vector<std::string>{"trigger 0x40 bit 5"}));
    EXPECT_EQ(thrownCode([&] { hw->setTriggerOut(2); }), PELMORA_ERR_INVALID_CHOICE);
    auto zuk = probe(4, 1);
    // Other models ignore the call without an error, even for output 2, which the model above
    // rejects.
    zuk->setTriggerOut(2);
    EXPECT_TRUE(all().empty());
}

}  // namespace
