// FPGA stimulus operations as the simulated boards receive them: programs and
// tables, starts and stops, holding levels, steering and zap.
#include <gtest/gtest.h>

#include <cmath>

#include "ok_fixture.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"
#include "thrown_code.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;
using DariduzUVO::Vcmd;
using pelmora_test::thrownCode;

namespace {

// Drives one simulated board per probe() call and compares the journal of what reached it. probe()
// has to come first: it sets the serial and the device that all() works on, so after a second
// probe() the journal read is that of the newer board. Refused calls are checked by their error
// code and, in several tests, by a journal left empty.
class StimulusTest : public BoardTest {
protected:
    // A probe with stimulus tables of nstimuli stimuli.
    std::unique_ptr<HardwareOpalKelly> probe(int type, int flags, int nstimuli = 0) {
        serial = "ST" + std::to_string(type) + "_" + std::to_string(flags);
        useBoards(board(serial, type, flags));
        auto hw = std::make_unique<HardwareOpalKelly>(serial, 1, true);
        EXPECT_EQ(hw->init_error, 0);
        // Set before applyUserConfig(), so that the configuration runs with the forced count; 0
        // keeps the count the board came with.
        if (nstimuli) hw->hw_props.nstimuli = nstimuli;
        hw->applyUserConfig();
        latest = hw.get();
        return hw;
    }
    std::vector<std::string> all() {
        // A synchronous operation follows the pipe writes still queued, so they are in the journal
        // when it is read; the exact comparisons below rely on it adding no line of its own.
        if (latest && latest->device) latest->device->UpdateWireOuts();
        const auto lines = journal(serial);
        // Cleared on each call, so that the next one returns only what was sent in between.
        pelmoraSim_ClearJournal(serial.c_str());
        return lines;
    }
    // Five SET segments with the values 0, 0.01, 0.02, 0.03 and 0.04; the segment and repeat
    // counts show up again in the expected program command.
    static Vcmd fiveSteps(HardwareOpalKelly& hw) {
        Vcmd v(&hw);
        for (int k = 0; k < 5; ++k) v.addSegment(DariduzUVO::SEGMENT_SET, 0.01 * k, 0.01, 0, 0);
        v.delta_count = 1;
        v.repeat_count = 20;
        return v;
    }
    std::string serial;
    // Not owned: it dangles once the pointer that probe() returned is gone, so all() may be called
    // only while that probe lives.
    HardwareOpalKelly* latest = nullptr;
};

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

TEST_F(StimulusTest, ProgramWordAndTablesPerModel) {
    auto plus = probe(3, 1, 2);
    plus->setVcmd(fiveSteps(*plus), 1);
    auto lines = all();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "trigger 0x40 bit 2");  // the stimulus stops first
    EXPECT_EQ(lines[1], "cmd 01_05_41_31 program n=1 b0=1 segments=5 r=20");
    // The two tables go to pipes 0x80 + n and 0x91 + n: for n=1 these are 0x81 and 0x92, for the
    // n=7 below 0x87 and 0x98.
    EXPECT_TRUE(startsWith(lines[2], "pipe 0x81 "));
    EXPECT_TRUE(startsWith(lines[3], "pipe 0x92 "));

    auto merido = probe(6, 129);
    merido->setVcmd(fiveSteps(*merido), 0);
    lines = all();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "cmd 80_00_01_a0 stim-stop mask=0x0080");
    // The caller's stimulus 0 is n=7 on this board, matching bit 7 of the stop mask (0x0080), and
    // the 20 repeats are sent as 19.
    EXPECT_EQ(lines[1], "cmd 00_05_37_c1 program n=7 b0=0 segments=5 r=19");
    EXPECT_TRUE(startsWith(lines[2], "pipe 0x87 "));
    EXPECT_TRUE(startsWith(lines[3], "pipe 0x98 "));

    Vcmd empty(merido.get());
    EXPECT_NE(thrownCode([&] { merido->setVcmd(empty, 0); }), 0);
    EXPECT_EQ(thrownCode([&] { merido->setVcmd(fiveSteps(*merido), 1); }), PELMORA_ERR_INVALID_STIMULUS);
    // A valid setVcmd() begins by stopping the stimulus, so an empty journal shows that both
    // programs were refused before that stop.
    EXPECT_TRUE(all().empty());
}

TEST_F(StimulusTest, StartAndStopWords) {
    auto zuk = probe(4, 1, 2);
    const int both[] = {0, 1};
    zuk->startStimulus(both, 2, true, false, 1, false);
    // Stimuli 0 and 1 are bits 7 and 8 of the mask: 0x0080 + 0x0100 = 0x0180.
    EXPECT_EQ(all(), (std::vector<std::string>{"cmd 80_01_00_28 stim-start mask=0x0180"}));
    // Here the bits count from 0, so both stimuli give 1 + 2 = 3; the call hands them out once and
    // then returns 0.
    EXPECT_EQ(zuk->startStimulusWorkaround(), 3);  // started while nothing acquires
    EXPECT_EQ(zuk->startStimulusWorkaround(), 0);
    // Index 2 is one past the last stimulus; its valid neighbour 0 must not start either, since
    // the list is refused as a whole.
    const int bad[] = {0, 2};
    EXPECT_EQ(thrownCode([&] { zuk->startStimulus(bad, 2, true, false, 1, false); }), PELMORA_ERR_INVALID_STIMULUS);
    zuk->startStimulus(bad, 2, false, false, 1, false);  // neither start nor continuous: nothing
    EXPECT_TRUE(all().empty());

    auto belnor = probe(7, 1);
    belnor->stopStimulus(0, true);
    EXPECT_EQ(all(), (std::vector<std::string>{"cmd 80_00_01_a0 stim-stop mask=0x0080"}));
}

TEST_F(StimulusTest, HoldingLevelGoesToTheStimulusDacs) {
    auto zuk = probe(4, 1, 2);
    zuk->setStimulusHold(0.1, 1);
    const auto lines = all();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0].substr(0, 16), "wire-in 0x00 0x4");  // DAC 16
    EXPECT_EQ(lines[3], "wire-in 0x00 0x4600/0xffff");     // DAC 17, code 0x200
    EXPECT_EQ(lines[8], "trigger 0x44 bit 8");
    // The tolerance is just over one 0.5 mV step, so it holds whichever way the level is rounded
    // to the grid.
    EXPECT_NEAR(zuk->getStimulusHold(1), 0.1, 0.00051);
    EXPECT_DOUBLE_EQ(zuk->getStimulusHold(0), 0.0);
    // The level read back is the one the DAC plays: on the 0.5 mV grid, not the one asked for.
    zuk->setStimulusHold(0.1003, 0);
    const double held = zuk->getStimulusHold(0);
    EXPECT_NE(held, 0.1003);
    EXPECT_NEAR(held, 0.1003, 0.00051);
    // std::remainder gives the signed distance to the nearest multiple, so a difference a hair
    // under a whole step still comes out near 0. Comparing two held levels leaves out any offset
    // of the grid itself.
    EXPECT_NEAR(std::remainder(held - zuk->getStimulusHold(1), 0.0005), 0.0, 1e-12);
    EXPECT_EQ(thrownCode([&] { zuk->setStimulusHold(0.0, 2); }), PELMORA_ERR_INVALID_STIMULUS);
}

TEST_F(StimulusTest, ObrivanSteeringWords) {
    auto hw = probe(8, 1);
    hw->steerStimulus(0, 3, true);
    // One steering call becomes two register writes, the choice 3 at address 2 and the on flag at
    // address 3.
    EXPECT_EQ(all(), (std::vector<std::string>{"cmd 03_00_02_20 reg ch=0 addr=2 value=0x03",
                                               "cmd 01_00_03_20 reg ch=0 addr=3 value=0x01"}));
    EXPECT_EQ(hw->steeringWords, (std::vector<std::uint32_t>{7, 0}));
    EXPECT_EQ(thrownCode([&] { hw->steerStimulus(0, 68, true); }), PELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(thrownCode([&] { hw->steerStimulus(2, 1, true); }), PELMORA_ERR_INVALID_STIMULUS);
    auto plus = probe(3, 1);
    EXPECT_EQ(thrownCode([&] { plus->steerStimulus(0, 1, true); }), PELMORA_ERR_NOT_SUPPORTED);
}

TEST_F(StimulusTest, ZapWordsAndRanges) {
    auto zuk = probe(4, 1);
    zuk->registers.build();
    const int list[] = {3};
    zuk->doZap(0.5, 0.0004, list, 1);
    auto lines = all();
    auto word = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return startsWith(l, "cmd 40_40_02_10"); });
    EXPECT_NE(word, lines.end());  // b0 = 0x80 - 64, and b1 = b0 for a duration under 0.5 ms
    // Wire 0x04 takes the duration in whole milliseconds: 0.4 ms is raised to 1 rather than
    // dropped to 0, and the 10 ms below is 0x000a.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "wire-in 0x04 0x0001/0xffff"), lines.end());
    zuk->doZap(-1.0, 0.01, list, 1);
    lines = all();
    // 0x80 + 128 would be 0x100, which does not fit the byte, so -1 V is held at 0xff.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return startsWith(l, "cmd ff_80_02_10"); }),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "wire-in 0x04 0x000a/0xffff"), lines.end());
    // Each pair has one value out of range. 66 s would be 66000 ms, more than the 65535 that a
    // 16-bit wire holds.
    for (auto [amplitude, duration] : {std::pair{0.5, 66.0}, {0.5, -1.0}, {1.5, 0.01}, {-1.1, 0.01}})
        EXPECT_EQ(thrownCode([&] { zuk->doZap(amplitude, duration, list, 1); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE)
            << amplitude << " V for " << duration << " s";
    const int badList[] = {128};
    EXPECT_EQ(thrownCode([&] { zuk->doZap(0.5, 0.01, badList, 1); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_TRUE(all().empty());
}

// A negative amplitude plays its nearest step, not one step short; the lowest
// amplitude never wraps to the top of the range in the register command.
TEST_F(StimulusTest, ZapAmplitudeCodes) {
    // With steps of 1/128 V, the Zuk's first byte is 0x80 less the steps: -0.5 V is -64 steps,
    // 0x80 + 64 = 0xc0, and 0.0039 V rounds to 0 steps, 0x80. The Korval takes the steps as a
    // two's complement byte: -64 is 0xc0, -1 is 0xff and -128 is 0x80.
    const struct {
        int type;
        double amplitude;
        const char* code;  // the zap's register command (Zuk) or its wire-in 3 (Korval)
    } cases[] = {
        {4, -0.5, "cmd c0_80_02_10"},      {4, -0.0078125, "cmd 81_80_02_10"}, {4, -1.0, "cmd ff_80_02_10"},
        {4, 0.9921875, "cmd 01_80_02_10"}, {4, 0.0039, "cmd 80_80_02_10"},
        {2, -0.5, "wire-in 0x03 0x00c0/0xffff"}, {2, -0.0078125, "wire-in 0x03 0x00ff/0xffff"},
        {2, -1.0, "wire-in 0x03 0x0080/0xffff"}, {2, 0.9921875, "wire-in 0x03 0x007f/0xffff"},
    };
    for (const auto& c : cases) {
        auto hw = probe(c.type, 1);
        hw->registers.build();
        // Called only to empty the journal: writes made before the zap must not be taken for the
        // zap's own.
        all();
        const int list[] = {0};
        hw->doZap(c.amplitude, 0.01, list, 1);
        const std::string kind = c.type == 4 ? "cmd " : "wire-in 0x03 ";
        std::string last;  // the zap's write is the last of its kind
        for (const std::string& line : all())
            if (startsWith(line, kind)) last = line;
        // If the zap wrote nothing of this kind, last is still empty and the check fails.
        EXPECT_TRUE(startsWith(last, c.code)) << "type " << c.type << ", " << c.amplitude << " V: " << last;
    }
}

}  // namespace
