// The model cells behind a simulated board's channels: the holding level and
// the stimulus tables written to the board drive them, the gain register sets
// the range (with clipping at full scale), the calibration source adds its
// resistor, and the line's signal key is checked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontpanel_api.h"
#include "frontpanel_sim.h"
#include "temp_paths.h"

namespace {

const char* SERIAL = "KPCELL0001";

// A Korval Plus board with an open pipette of 1 MOhm and no noise.
void useBoard(const std::string& extra = "", int flags = 1, int type = 3) {
    const auto path = pelmora_test::tempPath("fp_cell_");
    std::ofstream(path) << "fpga serial=" << SERIAL << " type=" << type << " flags=" << flags << " cell=open rs=1e6 seal=1e15 cpip=0 noise=0 "
                        << extra << "\n";
    ::setenv("PELMORA_SIM_CONFIG", path.c_str(), 1);
}

struct Board {
    explicit Board(int flags = 1, int type = 3) : h(okUsbFrontPanel_Construct()) {
        useBoard("", flags, type);
        EXPECT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
        EXPECT_EQ(okUsbFrontPanel_OpenBySerial(h, SERIAL), 0);
        pelmoraSim_Set(SERIAL, "speed", 1e6);
        command({2, 0x00, 25, 0x0C});  // every channel's input on the head (code 0 leaves it open)
    }
    ~Board() { okUsbFrontPanel_Destruct(h); }
    void command(std::vector<unsigned char> word) {
        ASSERT_EQ(okUsbFrontPanel_WriteToBlockPipeIn(h, 0x90, 2, long(word.size()), word.data()), long(word.size()));
    }
    void pipe(int ep, std::vector<unsigned char> bytes) {
        ASSERT_EQ(okUsbFrontPanel_WriteToBlockPipeIn(h, ep, int(bytes.size()), long(bytes.size()), bytes.data()),
                  long(bytes.size()));
    }
    // The gain register of every channel.
    void gain(int code) { command({uint8_t(code), 0x00, 24, 0x0C}); }
    // The input source of every channel.
    void source(int code) { command({uint8_t(code), 0x00, 25, 0x0C}); }
    // The holding level of stimulus 0 as a DAC word.
    void hold(int code) {
        okUsbFrontPanel_SetWireInValue(h, 0x00, unsigned(code) & 0xFFF, 0xFFFF);
        okUsbFrontPanel_UpdateWireIns(h);
        okUsbFrontPanel_ActivateTriggerIn(h, 0x40, 0);
    }
    // Stimulus 0 as one delta of two set segments: 0 V for 10 ticks, then the
    // DAC word `code` for `ticks` ticks (table A; repeat: its third page too).
    void twoSegments(int code, int ticks, bool repeat = false) {
        command({1, 2, 0x10, 0x30});
        std::vector<unsigned char> a(1024, 0), none(1024, 0);
        const unsigned char seg0[4] = {0x00, 0x08, 10, 0};
        const unsigned char seg1[4] = {uint8_t(code & 0xFF), uint8_t(code >> 8), uint8_t(ticks), 0};
        for (size_t k = 0; k < 4; ++k) {
            a[k] = seg0[k];
            a[4 + k] = seg1[k];
            if (repeat) {
                a[512 + k] = seg0[k];
                a[516 + k] = seg1[k];
            }
        }
        pipe(0x80, a);
        pipe(0x91, none);
    }
    // Streams one channel at 50 us; startStimulus: the stimulus starts with it.
    void start(bool startStimulus) {
        okUsbFrontPanel_SetWireInValue(h, 0x05, startStimulus ? 0x8000 : 0xA000, 0xFFFF);
        okUsbFrontPanel_SetWireInValue(h, 0x07, 0x8000 | 50, 0xFFFF);
        okUsbFrontPanel_SetWireInValue(h, 0x0E, 1, 0xFFFF);
        okUsbFrontPanel_UpdateWireIns(h);
        okUsbFrontPanel_ActivateTriggerIn(h, 0x42, 1);
    }
    std::vector<int> read(long words) {
        std::vector<unsigned char> bytes(size_t(words) * 2);
        EXPECT_EQ(okUsbFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 2, long(bytes.size()), bytes.data()), long(bytes.size()));
        std::vector<int> out;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(bytes[i] | bytes[i + 1] << 8);
        return out;
    }
    okFrontPanel_HANDLE h;
};

TEST(FpCell, HoldingLevelThroughTheGainWithClippingAtFullScale) {
    // Korval Plus: volts = -(code - 2048) x 125 uV; gain codes 8 and 1 are 9.95 MOhm and 5 GOhm.
    struct Case {
        const char* name;
        int holdCode;
        int gainCode;
        int word;  // expected ADC word, within the input offset
        int sourceCode = 0;
    };
    const Case cases[] = {
        {"+0.2 V at 9.95 MOhm", 2048 - 1600, 8, 0x8000 + 13041},
        {"-0.2 V at 9.95 MOhm", 2048 + 1600, 8, 0x8000 - 13041},
        {"+0.2 V at 5 GOhm clips high", 2048 - 1600, 1, 0xFFFF},
        {"-0.2 V at 5 GOhm clips low", 2048 + 1600, 1, 0x0000},
        {"0 V", 2048, 8, 0x8000},
        // Source index 2 (code 1) adds the 110 MOhm calibration resistor: 1.82 nA more.
        {"+0.2 V with the calibration source", 2048 - 1600, 8, 0x8000 + 13041 + 119, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        b.hold(c.holdCode);
        b.gain(c.gainCode);
        b.source(c.sourceCode);
        b.start(false);
        const auto words = b.read(64);
        ASSERT_EQ(words.size(), 64u);
        EXPECT_NEAR(words.back(), c.word, 16);  // the offset is within 2 mV: 13 counts
    }
}

TEST(FpCell, CurrentClampMeasuresInvertedVoltsUnderACurrentCommand) {
    Board b(140);
    b.hold(2048 + 1600);                 // 1600 codes of 6.25 pA: 10 nA into the pipette
    b.gain(8);
    b.command({1, 0x00, 20, 0x0C});      // current clamp on every channel
    b.start(false);
    const auto words = b.read(400);
    ASSERT_EQ(words.size(), 400u);
    EXPECT_NEAR(words.back(), 0x8000 - 655, 3);  // 10 mV over 1 MOhm, x10, inverted: 655 counts below
    b.command({0, 0x00, 20, 0x0C});      // back to voltage clamp: 1600 codes are -0.2 V
    EXPECT_NEAR(b.read(64).back(), 0x8000 - 13041, 16);
}

TEST(FpCell, EachChannelFollowsTheStimulusItSelects) {
    // A Gorlande board (16 channels a board, 10-bit DAC words): stimulus 0 holds +0.1 V,
    // stimulus 1 -0.1 V; channel 1 selects stimulus 1, the others keep stimulus 0.
    Board b(1, 5);
    auto dacWord = [&](unsigned dac, unsigned code) {
        okUsbFrontPanel_SetWireInValue(b.h, 0x00, dac << 10 | code, 0xFFFF);
        okUsbFrontPanel_UpdateWireIns(b.h);
        okUsbFrontPanel_ActivateTriggerIn(b.h, 0x40, 0);
    };
    dacWord(0, 512 - 200);
    dacWord(2, 512 + 200);
    b.command({1, 0x01, 0x1F | (1 << 6), 0x08});  // board in slot 0, channel 1, register 0x1f := 1
    okUsbFrontPanel_SetWireInValue(b.h, 0x1C, 0, 0xFFFF);  // one board
    okUsbFrontPanel_UpdateWireIns(b.h);
    b.command({0x00, 0x00, 0x02, 0x28});  // acquisition start
    const auto words = b.read(3 + 16 * 128);
    ASSERT_EQ(words.size(), size_t(3 + 16 * 128));
    const size_t lastRow = 3 + 16 * 127;
    EXPECT_EQ(words[lastRow + 0], 0xFFFF);  // +100 nA at 500 MOhm: clipped high
    EXPECT_EQ(words[lastRow + 1], 0x0000);  // -100 nA: clipped low
    EXPECT_EQ(words[lastRow + 2], 0xFFFF);
}

TEST(FpCell, StimulusTablesPlayFromTheAcquisitionStart) {
    Board b;
    b.hold(2048);
    b.gain(8);
    // One delta, two set segments of 10 ticks (1 ms, 20 samples): 0 V, then +0.1 V (code 1248).
    b.twoSegments(1248, 10, true);
    b.start(true);
    const auto x = b.read(60);
    ASSERT_EQ(x.size(), 60u);
    const int base = x[0];
    for (int i = 0; i < 20; ++i) EXPECT_NEAR(x[size_t(i)], base, 2) << "sample " << i;  // the ADC's noise
    EXPECT_GT(x[20], base) << "the level starts at sample 20";
    EXPECT_NEAR(x[39] - base, 6520, 70);  // 100 nA x 9.95 MOhm in 152.6 uV counts
    EXPECT_LT(x[59] - base, 300);         // back at the holding level once played
}

// The slow capacitance registers are capacitors of one whole-cell
// compensation: each removes its charge C x dV of a step with the same time
// constant (320 us, a typical whole cell's), whatever register it is.
TEST(FpCell, SlowCapacitanceRegistersShareTheWholeCellTimeConstant) {
    // Korval Plus: CSlowA to CSlowC span 0..47 pF, CSlowD 0..37 pF (I2C 33, 34, 35, 48).
    struct Case {
        const char* name;
        int address;
        double farad;  // at code 255
    };
    const Case cases[] = {{"CSlowA", 33, 47e-12}, {"CSlowB", 34, 47e-12}, {"CSlowC", 35, 47e-12}, {"CSlowD", 48, 37e-12}};
    // A +0.1 V step (code 1248) at sample 20, held for 6 ms (120 samples of 50 us).
    auto stepWith = [](int address, int code) {
        Board b;
        b.hold(2048);
        b.gain(8);  // 9.95 MOhm: 15.3 pA a count
        b.command({uint8_t(code), 0x00, uint8_t(address), 0x1C});  // I2C register of every channel
        b.twoSegments(1248, 60);
        b.start(true);
        return b.read(140);
    };
    const std::vector<int> plain = stepWith(33, 0);
    ASSERT_EQ(plain.size(), 140u);
    const double ampsPerCount = 5.0 / 32768 / 9.95e6, period = 50e-6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> x = stepWith(c.address, 255);
        ASSERT_EQ(x.size(), 140u);
        std::vector<double> removed(x.size());
        for (size_t i = 0; i < x.size(); ++i) removed[i] = plain[i] - x[i];
        // Past the filter's delay the removed current decays with 320 us: e^-1.25 over 8 samples.
        const double tau = 8 * period / std::log(removed[28] / removed[36]);
        EXPECT_NEAR(tau, 320e-6, 16e-6);
        double charge = 0;
        for (size_t i = 20; i < x.size(); ++i) charge += removed[i] * ampsPerCount * period;
        EXPECT_NEAR(charge, c.farad * 0.1, 0.03 * c.farad * 0.1);
    }
}

TEST(FpCell, SignalKeyIsCellOrRamp) {
    useBoard("signal=noise");
    EXPECT_NE(pelmoraSim_Reload(), 0);
    EXPECT_NE(std::string(pelmoraSim_LastError()).find("signal= must be cell or ramp"), std::string::npos);
    useBoard("signal=ramp");
    EXPECT_EQ(pelmoraSim_Reload(), 0);
}

}  // namespace
