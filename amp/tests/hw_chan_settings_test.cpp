// Channel settings: gains and their scales, filters, the compensation
// registers with their limits and the series-resistance / leak rule, enables,
// digital leak, junction potential and leak, register properties, labels,
// utility outputs and boost.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hw_chan_fixture.h"
#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO::chantest {
namespace {

// An amplifier without a model table: every role a placeholder, then the
// registers each test needs, on known ranges and device addresses.
class Amp : public FakeHardware {
public:
    // build() must run before a test adds registers: it fills every role with a placeholder, and
    // add() then replaces the ones the test needs.
    explicit Amp(int nchans = 4, int model = PELMORA_HW_MODEL_AUTO_DETECT)
        : FakeHardware({.model = model, .nchans = nchans, .nsources = 4, .ngains = 4}) {
        registers.build();
    }
    // A real register on the FPGA bus at address.
    void addDouble(DoubleRole& role, double min, double max, int address, const wchar_t* name,
                   const wchar_t* units = L"u") {
        // The range is spread over 255 steps, so one step is (max - min) / 255: 0.1 for 0 to 25.5,
        // and 0.01 for -1.28 to 1.27.
        registers.add(role, new RegisterDouble(this, min, max, new FPGAReg(this, name, address, 0), "#", units));
    }
    void addInt(IntRole& role, int max, int address, const wchar_t* name) {
        registers.add(role, new RegisterInt(this, max, new FPGAReg(this, name, address, 0), "#", L""));
    }
    double getStimulusHold(int) override { return 0.0; }
};

// Leak 0..25.5 (step 0.1) and series resistance 0..255 (step 1).
class CompensationAmp : public Amp {
public:
    CompensationAmp() {
        addDouble(registers.leak, 0.0, 25.5, 0x10, L"Leak", L"nS");
        addDouble(registers.rseries, 0.0, 255.0, 0x11, L"Rseries", L"MOhm");
        addDouble(registers.cfast, 0.0, 51.0, 0x12, L"Cfast", L"pF");
        addInt(registers.leak_en, 1, 0x13, L"LeakEn");
        // Forgets whatever was recorded while the registers were set up, so tests count only their
        // own writes.
        clear();
    }
};

TEST(ChannelSetReg, ValueLimitsAllowHalfAStepBeyondEachEnd) {
    CompensationAmp hw;
    // One step is 0.2, so 51.1 and -0.1 are just accepted, as they still round onto the grid, and
    // 1e-9 more is refused. NaN compares false with everything, so a check written as "below
    // minimum or above maximum" would let it pass.
    const double lsb = 51.0 / 255.0;
    struct Case {
        double value;
        int code;
    };
    const Case cases[] = {
        {51.0 + lsb / 2, PELMORA_ERR_OK},
        {51.0 + lsb / 2 + 1e-9, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {-lsb / 2, PELMORA_ERR_OK},
        {-lsb / 2 - 1e-9, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {NAN, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {25.0, PELMORA_ERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        hw.clear();
        EXPECT_EQ(thrownCode([&] { hw.ChannelSetReg(PELMORA_REG_CFAST, 1, c.value, false); }), c.code);
        EXPECT_EQ(hw.writes.size(), c.code ? 0u : 1u);
    }
}

TEST(ChannelSetReg, ChannelAndSelectorChecks) {
    CompensationAmp hw;
    EXPECT_EQ(thrownCode([&] { hw.ChannelSetReg(PELMORA_REG_CFAST, -1, 1.0, false); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(thrownCode([&] { hw.ChannelSetReg(PELMORA_REG_CFAST, 4, 1.0, false); }), PELMORA_ERR_INVALID_CHANNEL);
    // No register answers to selector 13, so reading and writing refuse it. GetRegProps treats the
    // same selector differently and returns a record marked as unsupported.
    EXPECT_EQ(thrownCode([&] { hw.ChannelSetReg(static_cast<PELMORA_REGISTER>(13), 0, 0.0, false); }),
              PELMORA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(hw.ChannelSetReg(PELMORA_REG_CFAST, ALL, 10.0, false), 0);
    double value = 0.0;
    EXPECT_EQ(hw.ChannelGetReg(PELMORA_REG_CFAST, 3, &value, false), 0);
    // The tolerance is one step of 0.2, because the value read back is that of the stored step.
    // Channel 3 stands for the channels reached by the write to all.
    EXPECT_NEAR(value, 10.0, 51.0 / 255.0);
    // The channel is checked before the pointer.
    EXPECT_EQ(thrownCode([&] { hw.ChannelGetReg(PELMORA_REG_CFAST, 4, nullptr, false); }),
              PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(thrownCode([&] { hw.ChannelGetReg(PELMORA_REG_CFAST, 0, nullptr, false); }),
              PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { hw.ChannelGetReg(static_cast<PELMORA_REGISTER>(13), 0, &value, false); }),
              PELMORA_ERR_NOT_SUPPORTED);

    // The throw site names the operation that refused.
    ::testing::internal::CaptureStderr();
    // The error site is printed to stderr when the exception is thrown, so the capture has to
    // begin before this call.
    EXPECT_THROW(hw.ChannelGetRegEnable(PELMORA_REG_LEAK, 0, nullptr), PELMORA_ERRNUM);
    const std::string site = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(site.find("ChannelGetRegEnable, throwing from here"), std::string::npos) << site;
}

TEST(ChannelSetReg, PercentModeIsCheckedAgainstZeroToHundred) {
    CompensationAmp hw;  // leak's value range ends at 25.5
    EXPECT_EQ(hw.ChannelSetReg(PELMORA_REG_LEAK, 0, 50.0, true), 0);
    // Half of 255 steps is 127.5, which rounds to step 128, so about 50.2 percent is read back
    // instead of 50.
    EXPECT_EQ(hw.registers.leak->getPct(0), 128 / 255.0 * 100.0);
    EXPECT_EQ(hw.ChannelSetReg(PELMORA_REG_LEAK, 0, 100.0, true), 0);
    EXPECT_EQ(hw.registers.leak->getValue(0), 25.5);
    hw.clear();
    // Percent mode has no half-step allowance: 0.1 is less than half a step of about 0.39 percent
    // and is refused all the same.
    for (double bad : {-0.1, 100.1, double(NAN)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(thrownCode([&] { hw.ChannelSetReg(PELMORA_REG_CFAST, 0, bad, true); }),
                  PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    EXPECT_TRUE(hw.writes.empty());
    double pct = 0.0;
    EXPECT_EQ(hw.ChannelGetReg(PELMORA_REG_LEAK, 0, &pct, true), 0);
    EXPECT_EQ(pct, 100.0);
}

// With a leak g on a channel, a series resistance rs with rs * 1000 > 1e6 / g
// is refused for that channel only; leak 10 allows up to 100.
TEST(ChannelSetReg, SeriesResistanceAgainstLeakFailsOnTheOffendingChannelOnly) {
    CompensationAmp hw;
    struct Case {
        const char* name;
        PELMORA_REGISTER reg;
        int channel;
        double value;
        bool pct;
        int code;
    };
    // With leak 10 the limit is 1e6 / 10 = 100000. A resistance of 100 gives exactly 100000 and
    // passes; 101 gives 101000 and fails. Percentages are judged by the step they select: 50
    // percent becomes 128, which is too much, and 15 percent is 38.25, which becomes 38 and
    // passes.
    const Case cases[] = {
        {"rseries at the limit", PELMORA_REG_RSERIES, 1, 100.0, false, PELMORA_ERR_OK},
        {"rseries beyond the limit", PELMORA_REG_RSERIES, 1, 101.0, false, PELMORA_ERR_INVALID_REGISTER_COMBINATION},
        {"rseries on a channel without leak", PELMORA_REG_RSERIES, 0, 255.0, false, PELMORA_ERR_OK},
        {"rseries for all channels", PELMORA_REG_RSERIES, ALL, 101.0, false,
         PELMORA_ERR_INVALID_REGISTER_COMBINATION},
        {"rseries percent selecting 128", PELMORA_REG_RSERIES, 1, 50.0, true,
         PELMORA_ERR_INVALID_REGISTER_COMBINATION},
        {"rseries percent selecting 38", PELMORA_REG_RSERIES, 1, 15.0, true, PELMORA_ERR_OK},
        {"leak beside a large rseries", PELMORA_REG_LEAK, 2, 10.0, false, PELMORA_ERR_INVALID_REGISTER_COMBINATION},
        {"leak 0 beside a large rseries", PELMORA_REG_LEAK, 2, 0.0, false, PELMORA_ERR_OK},
        {"leak on another channel", PELMORA_REG_LEAK, 3, 10.0, false, PELMORA_ERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both registers are cleared on all channels before the two values are set, so no case
        // inherits from the last. setValue writes the register directly and skips the combination
        // rule, which leaves channel 1 with only a leak and channel 2 with only a resistance.
        hw.registers.leak->setValue(ALL, 0.0);
        hw.registers.rseries->setValue(ALL, 0.0);
        hw.registers.leak->setValue(1, 10.0);
        hw.registers.rseries->setValue(2, 200.0);
        hw.clear();
        EXPECT_EQ(thrownCode([&] { hw.ChannelSetReg(c.reg, c.channel, c.value, c.pct); }), c.code);
        // In the case for all channels only channel 1 breaks the rule, yet the whole request is
        // refused before any write.
        EXPECT_EQ(hw.writes.size(), c.code ? 0u : 1u) << "a refused setting reaches no device";
    }

    // With every leak at 0 no series resistance is refused.
    hw.registers.leak->setValue(ALL, 0.0);
    EXPECT_EQ(hw.ChannelSetReg(PELMORA_REG_RSERIES, ALL, 255.0, false), 0);
}

TEST(ChannelFilters, BesselRangeAndHighPassBoundedByItsCalibrationEntries) {
    Amp hw;
    hw.addDouble(hw.registers.bessel, 0.0, 255.0, 0x20, L"Bessel");
    hw.addInt(hw.registers.hpf, 255, 0x21, L"HPF");
    // The register itself could take values up to 255, but only 0 to 3 have calibration entries.
    // That is why 4 and 255 are refused below although they fit the register.
    hw.hw_props_ex.hpf_value_max = 3;
    for (int v : {0, 255}) EXPECT_EQ(hw.ChannelSetBessel(0, v), 0);
    for (int v : {-1, 256})
        EXPECT_EQ(thrownCode([&] { hw.ChannelSetBessel(0, v); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(hw.ChannelSetBessel(1, 77), 0);
    int value = 0;
    EXPECT_EQ(hw.ChannelGetBessel(1, &value), 0);
    EXPECT_EQ(value, 77);

    hw.clear();
    for (int v : {0, 3}) EXPECT_EQ(hw.ChannelSetHPF(2, v), 0);
    // The offset depends on the high-pass setting, so each accepted value triggers an update of
    // that channel. Refused values trigger none.
    EXPECT_EQ(hw.offset_updates, (std::vector<int>{2, 2}));
    EXPECT_EQ(hw.ChannelGetHPF(2, &value), 0);
    EXPECT_EQ(value, 3);
    hw.clear();
    for (int v : {-1, 4, 255})
        EXPECT_EQ(thrownCode([&] { hw.ChannelSetHPF(2, v); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE) << v;
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_TRUE(hw.offset_updates.empty());
}

// The Bessel value is a raw step: every step written reads back unchanged on
// the models' own registers, whose step width is not exact in binary.
TEST(ChannelFilters, EveryBesselStepReadsBackOnTheModelTables) {
    for (int model : {PELMORA_HW_MODEL_KORVAL, PELMORA_HW_MODEL_GORLANDE, PELMORA_HW_MODEL_SALVINE,
                      PELMORA_HW_MODEL_ZUK, PELMORA_HW_MODEL_NIXO}) {
        SCOPED_TRACE(::testing::Message() << "model " << model);
        FakeHardware hw({.model = model, .nchans = 2, .build_registers = true});
        int mismatches = 0;
        for (int step = 0; step <= 255; ++step) {
            ASSERT_EQ(hw.ChannelSetBessel(1, step), 0);
            int read = -1;
            ASSERT_EQ(hw.ChannelGetBessel(1, &read), 0);
            if (read != step) {
                ADD_FAILURE() << "step " << step << " read back as " << read;
                // Stops after three mismatches per model, since a systematic rounding error would
                // otherwise report up to 256 failures.
                if (++mismatches == 3) break;
            }
        }
    }
}

TEST(ChannelGain, SetGainLoadsScaleLeakAndOffsetsOfEveryChannel) {
    Amp hw(3);
    hw.registers.add(hw.registers.gain_choice,
                     new RegisterChoice(&hw, std::make_shared<RegisterInt>(&hw, 255, new FPGAReg(&hw, L"Gain", 0x30, 0),
                                                                           "#", L""),
                                        0, {0, 1, 2, 3}));
    // Indexed by gain, then by channel. Choosing gain 1 must load the second row {0, 2, 3}; the
    // other rows hold different numbers so that a wrong row shows up.
    hw.active_scales = {{0.5, 0.5, 0.5}, {0.0, 2.0, 3.0}, {1, 1, 1}, {1, 1, 1}};
    hw.active_leaks = {{0, 0, 0}, {0.1, 0.2, 0.3}, {0, 0, 0}, {0, 0, 0}};
    // Non-zero at the start, so that the reset to 0 by the gain change can be seen.
    hw.offset_adjust_factors = {7.0, 7.0, 7.0};
    hw.clear();

    EXPECT_EQ(hw.ChannelSetGain(ALL, 1), 0);
    // A stored scale of 0 counts as uncalibrated and is replaced by 1.0; used as it is, it would
    // turn every sample into zero.
    EXPECT_EQ(hw.channels[0].i2dScale.load(), 1.0);  // uncalibrated entry
    EXPECT_EQ(hw.channels[1].i2dScale.load(), 2.0);
    EXPECT_EQ(hw.channels[2].i2dScale.load(), 3.0);
    EXPECT_EQ(hw.channels[2].getLeakCorrection(), 0.3);
    EXPECT_EQ(hw.offset_adjust_factors, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(hw.offset_updates, (std::vector<int>{0, 1, 2}));
    // The register is written once for all channels, while the scales, leaks and offsets are
    // handled channel by channel.
    ASSERT_EQ(hw.writes.size(), 1u);
    EXPECT_EQ(hw.writes[0].channel, ALL);

    int gain = -1;
    EXPECT_EQ(hw.ChannelGetGain(2, &gain), 0);
    EXPECT_EQ(gain, 1);
    EXPECT_EQ(hw.getGainIndex(2), 1);
    for (int bad : {4, -1}) EXPECT_EQ(thrownCode([&] { hw.ChannelSetGain(0, bad); }), PELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(thrownCode([&] { hw.ChannelSetGain(3, 0); }), PELMORA_ERR_INVALID_CHANNEL);

    // A gain-1 register that is the gain register behaves as ChannelSetGain.
    hw.registers.gain1_choice = hw.registers.gain_choice;
    hw.hw_props_ex.gain1_count = 2;
    EXPECT_EQ(hw.ChannelSetGain1(0, 3), 0);
    EXPECT_EQ(hw.channels[0].i2dScale.load(), 1.0);
    EXPECT_EQ(hw.getGainIndex(0), 3);

    // A separate second stage: bounded by its own count, no scale reload.
    hw.addInt(hw.registers.gain2_choice, 255, 0x31, L"Gain2");
    hw.hw_props_ex.gain2_count = 3;
    hw.clear();
    // With a count of 3 the highest index is 2. The refused 3 writes nothing, so one write is left
    // in the record, and the empty offset list shows that this stage does not touch the
    // calibration.
    EXPECT_EQ(hw.ChannelSetGain2(1, 2), 0);
    EXPECT_EQ(thrownCode([&] { hw.ChannelSetGain2(1, 3); }), PELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(hw.ChannelGetGain2(1, &gain), 0);
    EXPECT_EQ(gain, 2);
    EXPECT_TRUE(hw.offset_updates.empty());
    EXPECT_EQ(hw.writes.size(), 1u);

    // Tables that lack the gain (not yet sized) leave the channel uncalibrated.
    hw.active_scales.clear();
    hw.active_leaks.clear();
    // Channel 1 still has scale 2.0 from the gain change above, so reading 1.0 afterwards proves
    // that it was reset and not merely left alone.
    hw.setGainIndex(1, 2, false);
    EXPECT_EQ(hw.channels[1].i2dScale.load(), 1.0);
}

TEST(ChannelGain, SalvineGainBitsSourceBitsAndActiveLowJunctionEnable) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_SALVINE, .nchans = 4, .nsources = 3, .build_registers = true});
    // Clears all four gain bits of channel 1, a state that no gain selection produces. For it
    // ChannelGetGain reports 1 and getGainIndex reports 0, so the two are not interchangeable
    // here.
    for (auto* bit : {&hw.registers.gain0_choice, &hw.registers.gain1_choice, &hw.registers.gain2_choice,
                      &hw.registers.gain3_choice})
        (*bit)->setValue(1, 0);
    int gain = -1;
    EXPECT_EQ(hw.ChannelGetGain(1, &gain), 0);
    EXPECT_EQ(gain, 1);
    EXPECT_EQ(hw.getGainIndex(1), 0);

    // The gain is coded as one set bit: choosing 2 sets gain2_choice and has to clear the others.
    hw.setGainIndex(1, 2, true);
    EXPECT_EQ(hw.registers.gain0_choice->getValue(1), 0);
    EXPECT_EQ(hw.registers.gain2_choice->getValue(1), 1);
    EXPECT_EQ(hw.getGainIndex(1), 2);

    for (int source : {0, 1, 2}) {
        EXPECT_EQ(hw.ChannelSetSource(0, source), 0);
        int read = -1;
        EXPECT_EQ(hw.ChannelGetSource(0, &read), 0);
        EXPECT_EQ(read, source);
    }
    EXPECT_EQ(thrownCode([&] { hw.ChannelSetSource(0, 3); }), PELMORA_ERR_INVALID_CHOICE);

    // The enable bit is inverted on this model: switching on stores 0 and switching off stores 1.
    // The inversion stays inside the call pair, so a caller reads back the state it gave.
    EXPECT_EQ(hw.ChannelSetRegEnable(PELMORA_REG_JP, 2, true), 0);
    EXPECT_EQ(hw.registers.jp_en->getValue(2), 0);
    bool enabled = false;
    EXPECT_EQ(hw.ChannelGetRegEnable(PELMORA_REG_JP, 2, &enabled), 0);
    EXPECT_TRUE(enabled) << "reads back what was given";
    EXPECT_EQ(hw.ChannelSetRegEnable(PELMORA_REG_JP, 2, false), 0);
    EXPECT_EQ(hw.registers.jp_en->getValue(2), 1);
    // While the register is switched off, getJP reports 0, whatever value is stored.
    EXPECT_EQ(hw.getJP(2), 0.0) << "switched off";
}

TEST(JunctionAndLeak, CoarseAndFineSplit) {
    Amp hw;
    hw.addDouble(hw.registers.jp, 0.0, 255.0, 0x40, L"JP");
    hw.addDouble(hw.registers.jp_fine, -1.28, 1.27, 0x41, L"JPfine");
    // The coarse register takes the nearest step, the fine one the difference.
    struct Case {
        double value, coarse, fine;
    };
    // With 10.6 the nearest coarse step is 11, so the fine part must go negative, to -0.4; this is
    // why its range extends below zero. Cutting off to 10 instead would leave 0.6 for the fine
    // register.
    for (const Case& c : {Case{10.37, 10.0, 0.37}, Case{10.6, 11.0, -0.4}, Case{0.0, 0.0, 0.0}}) {
        SCOPED_TRACE(c.value);
        hw.setJP(1, c.value);
        EXPECT_EQ(hw.registers.jp->getValue(1), c.coarse);
        EXPECT_NEAR(hw.registers.jp_fine->getValue(1), c.fine, 1e-9);
        // The combined value is exact to half a fine step, 0.005, plus a small margin for
        // floating-point error.
        EXPECT_NEAR(hw.getJP(1), c.value, 0.01 / 2 + 1e-9);
    }

    // Only the coarse register: the value rounded onto its grid.
    hw.registers.setPlaceholder(hw.registers.jp_fine);
    for (double v : {10.4, 0.0}) {
        hw.setJP(2, v);
        EXPECT_EQ(hw.getJP(2), std::round(v)) << "a request of " << v;
    }

    // Only the fine register: it takes the whole value.
    hw.addDouble(hw.registers.leak_fine, 0.0, 25.5, 0x42, L"LeakFine");
    hw.setLeak(0, 3.3);
    EXPECT_NEAR(hw.getLeak(0), 3.3, 1e-9);
    // The new enable register starts at 0, so the leak now counts as off and reads 0. The stored
    // 3.3 is kept and appears again once the enable is set to 1.
    hw.addInt(hw.registers.leak_en, 1, 0x43, L"LeakEn");
    EXPECT_EQ(hw.getLeak(0), 0.0) << "leak switched off";
    hw.registers.leak_en->setValue(0, 1);
    EXPECT_NEAR(hw.getLeak(0), 3.3, 1e-9);

    // These calls work on one channel, so the all-channels index is refused just like the indexes
    // out of range.
    for (int bad : {ALL, 4, -1}) {
        EXPECT_EQ(thrownCode([&] { hw.setJP(bad, 1.0); }), PELMORA_ERR_INVALID_CHANNEL);
        EXPECT_EQ(thrownCode([&] { hw.getLeak(bad); }), PELMORA_ERR_INVALID_CHANNEL);
    }
}

TEST(RegisterProperties, RecordOfPresentAbsentAndUnknownRegisters) {
    CompensationAmp hw;
    pelmora_reg_props props{};
    EXPECT_EQ(hw.GetRegProps(PELMORA_REG_LEAK, &props), 0);
    EXPECT_EQ(std::wstring(props.label), L"Leak");
    EXPECT_EQ(std::wstring(props.units), L"nS");
    EXPECT_TRUE(props.supported);
    // Follows from the separate leak_en register. Cfast has none, so its record says false and
    // ChannelSetRegEnable refuses it.
    EXPECT_TRUE(props.can_be_disabled);
    EXPECT_EQ(props.v_min, 0.0);
    EXPECT_EQ(props.v_max, 25.5);
    EXPECT_EQ(props.v_lsb, 0.1);
    // 255 steps make 256 distinct values, from 0 to 25.5 in steps of 0.1. pct_lsb is a fraction of
    // the range, 1/255, and not a number out of 100.
    EXPECT_EQ(props.v_divisions, 256);
    EXPECT_EQ(props.pct_lsb, 1.0 / 255.0);

    EXPECT_EQ(hw.GetRegProps(PELMORA_REG_CFAST, &props), 0);
    EXPECT_TRUE(props.supported);
    EXPECT_FALSE(props.can_be_disabled);
    EXPECT_EQ(thrownCode([&] { hw.ChannelSetRegEnable(PELMORA_REG_CFAST, 0, true); }), PELMORA_ERR_NOT_SUPPORTED);

    // A register the model lacks: the placeholder's record.
    EXPECT_EQ(hw.GetRegProps(PELMORA_REG_JP_FINE, &props), 0);
    EXPECT_FALSE(props.supported);
    EXPECT_FALSE(props.can_be_disabled);
    EXPECT_EQ(props.v_max, 1.0);
    hw.clear();
    // Enabling an absent register succeeds without doing anything, whereas a present register that
    // has no enable, such as Cfast, is refused with PELMORA_ERR_NOT_SUPPORTED.
    EXPECT_EQ(hw.ChannelSetRegEnable(PELMORA_REG_JP_FINE, 0, true), 0);
    EXPECT_TRUE(hw.writes.empty());

    // An unknown selector is not an error here: the caller gets a filled record with N/A texts, so
    // a loop over selectors can go on.
    EXPECT_EQ(hw.GetRegProps(static_cast<PELMORA_REGISTER>(13), &props), 0);
    EXPECT_EQ(std::wstring(props.label), L"N/A");
    EXPECT_EQ(std::wstring(props.units), L"N/A");
    EXPECT_FALSE(props.supported);
    EXPECT_EQ(props.v_divisions, 0);
    EXPECT_EQ(thrownCode([&] { hw.GetRegProps(PELMORA_REG_LEAK, nullptr); }), PELMORA_ERR_RETURN_POINTER_NULL);
}

TEST(DigitalLeak, ChecksAndAllChannels) {
    Amp hw(3);
    EXPECT_EQ(hw.ChannelSetDigitalLeak(ALL, 2.5), 0);
    EXPECT_EQ(hw.ChannelSetDigitalLeakEnable(1, true), 0);
    double g = 0.0;
    bool on = false;
    EXPECT_EQ(hw.ChannelGetDigitalLeak(2, &g), 0);
    EXPECT_EQ(g, 2.5);
    EXPECT_EQ(hw.ChannelGetDigitalLeakEnable(1, &on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(thrownCode([&] { hw.ChannelGetDigitalLeak(ALL, &g); }), PELMORA_ERR_INVALID_CHANNEL);
    // Here the pointer is checked before the channel: 9 is out of range too, yet the null pointer
    // is reported. ChannelGetReg checks in the opposite order.
    EXPECT_EQ(thrownCode([&] { hw.ChannelGetDigitalLeak(9, nullptr); }), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { hw.ChannelSetDigitalLeak(3, 1.0); }), PELMORA_ERR_INVALID_CHANNEL);
}

TEST(Labels, GainAndSourceLabelsAreBounded) {
    Amp hw;
    hw.gain_labels = {L"1G", L"10G", L"100G", L"1T"};
    EXPECT_EQ(std::wstring(hw.getGainLabel(3)), L"1T");
    EXPECT_EQ(thrownCode([&] { hw.getGainLabel(4); }), PELMORA_ERR_INVALID_CHOICE);
    hw.gain1_labels = {L"a"};
    // Two limits apply, the number of choices and the number of labels. Index 1 is within the
    // count of 2 but has no label, and must be refused instead of being read past the end of the
    // list.
    hw.hw_props_ex.gain1_count = 2;  // more choices than labels
    EXPECT_EQ(thrownCode([&] { hw.getGain1Label(1); }), PELMORA_ERR_INVALID_CHOICE);

    struct Case {
        int model;
        int index;
        const wchar_t* label;
    };
    const Case cases[] = {{PELMORA_HW_MODEL_OBRIVAN, 3, L"NA"}, {PELMORA_HW_MODEL_OBRIVAN, 1, L"Loopback"},
                          {PELMORA_HW_MODEL_GORLANDE, 3, L"Model 2"}, {PELMORA_HW_MODEL_GORLANDE, 0, L"None"}};
    for (const Case& c : cases) {
        // Changing the model on the living object is enough, because the source label is looked up
        // by model at each call.
        hw.model = c.model;
        EXPECT_EQ(std::wstring(hw.getSourceLabel(c.index)), c.label);
    }
    // Index 4 passes the check against six sources, so only the check against the label table
    // itself can refuse it.
    hw.hw_props.nsources = 6;  // more sources than labels: no read beyond the table
    EXPECT_EQ(thrownCode([&] { hw.getSourceLabel(4); }), PELMORA_ERR_INVALID_CHOICE);
}

TEST(UtilityStimulus, OutputsFollowTheChannelsAndAllChannelsIndexIsRefused) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_ZUK, .nchans = 4, .nstimuli = 1, .build_registers = true});
    hw.hw_props.n_utility_dacs = 2;
    hw.setUtilityStimulus(1, 0);
    // Utility outputs come after the channels in the register: with four channels, output 1 uses
    // entry 4 + 1 = 5. The code is 7, as for a channel on this model.
    EXPECT_EQ(hw.registers.vcmd_select->getValue(5), 7);
    // With two outputs, 2 is the first index beyond. The all-channels index has to be refused
    // explicitly, as there is no all-outputs form of this call.
    for (int bad : {ALL, 2, -1}) {
        SCOPED_TRACE(bad);
        // A copy of the cached values, taken before the call, so that a change to any entry is
        // noticed and not just one to the entry addressed.
        const auto before = hw.registers.vcmd_select->getCache()->values;
        EXPECT_EQ(thrownCode([&] { hw.setUtilityStimulus(bad, 0); }), PELMORA_ERR_INVALID_CHANNEL);
        EXPECT_EQ(hw.registers.vcmd_select->getCache()->values, before);
    }
}

TEST(Boost, TableEntryOfEachChannelsCurrentGainIsApplied) {
    Amp hw(2);
    hw.registers.add(hw.registers.gain_choice,
                     new RegisterChoice(&hw, std::make_shared<RegisterInt>(&hw, 255, new FPGAReg(&hw, L"Gain", 0x30, 0),
                                                                           "#", L""),
                                        0, {0, 1, 2, 3}));
    hw.addInt(hw.registers.boost_en, 1, 0x50, L"BoostEn");
    hw.addDouble(hw.registers.boost_lpf, 0.0, 255.0, 0x51, L"BoostLpf");
    hw.addDouble(hw.registers.boost_gain, 0.0, 255.0, 0x52, L"BoostGain");
    hw.addDouble(hw.registers.boost_freq, 0.0, 255.0, 0x53, L"BoostFreq");
    hw.boost_table.assign(2, std::vector<BoostSetting>(4));
    // The table is indexed by channel, then by gain. The entry for gain 0 below holds other
    // numbers, so using a fixed gain instead of the channel's current one would be caught.
    hw.boost_table[1][2] = {true, 10.0, 20.0, 30.0};
    hw.boost_table[1][0] = {true, 1.0, 2.0, 3.0};
    hw.registers.gain_choice->setValue(1, 2);
    hw.clear();

    hw.applyBoostSettings(ALL);
    bool on = false;
    EXPECT_EQ(hw.ChannelGetBoostEnable(1, &on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(hw.registers.boost_lpf->getValue(1), 10.0);
    EXPECT_EQ(hw.registers.boost_gain->getValue(1), 20.0);
    EXPECT_EQ(hw.registers.boost_freq->getValue(1), 30.0);
    EXPECT_EQ(hw.ChannelGetBoostEnable(0, &on), 0);
    // Channel 0 is at gain 0, whose entry was left at its defaults. It is written like the others,
    // which switches its boost off.
    EXPECT_FALSE(on);
    EXPECT_EQ(hw.writes.size(), 8u);  // four registers, two channels, one at a time
    bool supported = false;
    EXPECT_EQ(hw.ChannelGetBoostEnableSupported(&supported), 0);
    EXPECT_TRUE(supported);
    EXPECT_EQ(thrownCode([&] { hw.applyBoostSettings(2); }), PELMORA_ERR_INVALID_CHANNEL);
}

}  // namespace
}  // namespace DariduzUVO::chantest
