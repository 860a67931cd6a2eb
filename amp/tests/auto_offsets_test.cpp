// The active offset table, the offset each channel subtracts, the offsets
// as counts and as currents, and the scale and stimulus-DAC switches.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "auto_fake_hardware.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"
#include "thrown_code.h"

namespace DariduzUVO {
namespace {

using pelmora_test::thrownCode;
using testing::AutoFakeHardware;
using testing::AutoFakeOptions;

// Recomputing offsets accepts this value as a channel argument, while the accessors of a single
// table entry refuse it.
constexpr int ALL = Hardware::ALL_CHANNELS;

// Stored entry value that names its own indexes: 1000*s + 100*g + 10*h + c + 1.
int tag(int s, int g, int h, int c) { return 1000 * s + 100 * g + 10 * h + c + 1; }

// Fills the stored table so that a channel's offset tells which entry was selected. The indexes
// run source, gain, filter, channel. The tags stay distinct while gain, filter and channel indexes
// are small enough for their decimal digit, and the added 1 keeps 0 free to mean that no offset is
// applied.
void fillStored(Hardware& hw) {
    auto& t = hw.calibration_offsets.at(0);
    for (std::size_t s = 0; s < t.size(); ++s)
        for (std::size_t g = 0; g < t[s].size(); ++g)
            for (std::size_t h = 0; h < t[s][g].size(); ++h)
                for (std::size_t c = 0; c < t[s][g][h].size(); ++c)
                    t[s][g][h][c] = tag(int(s), int(g), int(h), int(c));
}

int channelOffset(Hardware& hw, int c) { return hw.channels.at(std::size_t(c)).offset.load(); }

TEST(AutoOffsets, SwitchingOnSelectsTheEntryOfEachChannelsSettingsAndOffClearsEveryOffset) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_OBRIVAN, .supports_hpf = true, .hpf_value_max = 3});
    fillStored(hw);
    hw.setGainIndex(1, 2, true);
    hw.setSourceIndex(2, 1);
    ASSERT_EQ(hw.ChannelSetHPF(3, 3), PELMORA_ERR_OK);

    // Channels 1 to 3 each differ from the defaults in one setting, so a mixed-up index shows as a
    // wrong digit: gain 2 on channel 1 gives 202, source 1 on channel 2 gives 1003, and filter 3
    // on channel 3 gives 34.
    hw.setAutoCalibrateEnable(true);
    EXPECT_TRUE(hw.getAutoCalibrateEnable());
    EXPECT_EQ(channelOffset(hw, 0), tag(0, 0, 0, 0));
    EXPECT_EQ(channelOffset(hw, 1), tag(0, 2, 0, 1));
    EXPECT_EQ(channelOffset(hw, 2), tag(1, 0, 0, 2));
    EXPECT_EQ(channelOffset(hw, 3), tag(0, 0, 3, 3));

    // A later change of gain or filter switches to the matching entry at once.
    hw.setGainIndex(0, 3, true);
    EXPECT_EQ(channelOffset(hw, 0), tag(0, 3, 0, 0));
    ASSERT_EQ(hw.ChannelSetHPF(0, 2), PELMORA_ERR_OK);
    // Both changes are now in the index: gain 3 and filter 2 select 321. No apply call is needed
    // between them.
    EXPECT_EQ(channelOffset(hw, 0), tag(0, 3, 2, 0));

    // Mode 2 adds a correction from the JP and the leak, so switching off has to leave the adjust
    // factors at 0 as well for the offsets to be 0.
    hw.offset_adjust_modes.assign(4, 2);
    hw.applyCalibrationOffsets(false);
    EXPECT_FALSE(hw.getAutoCalibrateEnable());
    for (int c = 0; c < 4; ++c) EXPECT_EQ(channelOffset(hw, c), 0) << c;
    for (double f : hw.offset_adjust_factors) EXPECT_EQ(f, 0.0);
    EXPECT_EQ(hw.calibration_offsets[0][0][3][2][1], tag(0, 3, 2, 1)) << "stored table untouched";
}

TEST(AutoOffsets, WithoutFilterSupportTheFilterEntryIsZero) {
    AutoFakeHardware hw({.supports_hpf = false, .hpf_value_max = 1});
    fillStored(hw);
    // The register is written directly, so it holds a filter setting that the amplifier does not
    // claim to support.
    hw.registers.hpf->setValue(0, 1);
    hw.applyCalibrationOffsets(true);
    EXPECT_EQ(channelOffset(hw, 0), tag(0, 0, 0, 0));
    int entry = 0;
    hw.getAutoCalibrateOffset(0, &entry);  // the accessors read the register regardless
    // The recompute ignores the register and takes filter entry 0, tag 1, but the accessor follows
    // the register to filter entry 1, tag 11. The two can therefore address different entries on
    // such an amplifier.
    EXPECT_EQ(entry, tag(0, 0, 1, 0));
}

// Modes 2 and 3 add JP * leak * factor, modes 0 and 1 ignore the factor. The sum is truncated, not
// the correction: 10 - 2.7 = 7.3 gives 7, where truncating -2.7 first would give 8. A factor of
// -0.9 gives 12.7 and so 12, which rules out rounding to nearest.
TEST(AutoOffsets, AdjustModesAddJunctionPotentialTimesLeakTimesFactorTruncated) {
    struct Case {
        int mode;
        double factor;
        int expected;
    };
    // JP -3 mV, leak 1: a factor of 0.9 is a correction of -2.7 on a base of 10.
    const Case cases[] = {{0, 0.9, 10}, {1, 0.9, 10}, {2, 0.9, 7}, {3, 0.9, 7}, {2, -0.9, 12}, {3, 0.0, 10}};
    for (const Case& k : cases) {
        AutoFakeHardware hw;
        hw.calibration_offsets[0][0][0][0][1] = 10;
        hw.applyCalibrationOffsets(true);
        hw.registers.jp_en->setValue(1, 1);
        hw.registers.leak_en->setValue(1, 1);
        hw.setJP(1, -3.0);
        hw.setLeak(1, 1.0);
        // The expected integers depend on the registers holding exactly -3 and 1, so the case
        // stops here if their steps cannot represent these values.
        ASSERT_DOUBLE_EQ(hw.getJP(1), -3.0);
        ASSERT_DOUBLE_EQ(hw.getLeak(1), 1.0);
        // Mode and factor are plain table entries. Storing them does not move the channel's
        // offset, which changes with the recompute below.
        hw.offset_adjust_modes[1] = k.mode;
        hw.offset_adjust_factors[1] = k.factor;
        hw.updateChannelOffsets(1);
        EXPECT_EQ(channelOffset(hw, 1), k.expected) << "mode " << k.mode << " factor " << k.factor;
    }
}

TEST(AutoOffsets, RecomputingIsSafeWithoutChannelsOrRegistersAndIgnoresForeignChannels) {
    AutoFakeHardware none({.nchans = 0});
    // With no channels there is nothing to select or store. These calls pass by returning without
    // an exception.
    none.applyCalibrationOffsets(true);
    none.updateChannelOffsets(ALL);

    testing::FakeHardware unbuilt;  // no register table yet
    unbuilt.channels[0].offset.store(5);
    // The qualified name calls the base version directly, past any override in the fake. Without
    // registers no entry can be selected, so the offset stored before must survive.
    unbuilt.Hardware::updateChannelOffsets(ALL);
    EXPECT_EQ(unbuilt.channels[0].offset.load(), 5);

    AutoFakeHardware hw;
    // The amplifier has channels 0 to 3. Index 4 is still a valid output elsewhere, so the
    // recompute has to ignore it and not throw.
    hw.updateChannelOffsets(4);  // first utility output, no channel
    hw.updateChannelOffsets(-1);
}

TEST(AutoOffsets, AnEntrySetThroughTheInterfaceChangesOnlyTheActiveTableUntilTheNextApply) {
    AutoFakeHardware hw;
    fillStored(hw);
    hw.applyCalibrationOffsets(true);
    hw.setGainIndex(2, 1, true);
    // The entry addressed is the one of the channel's present settings, here gain 1, which held
    // tag 103.
    hw.setAutoCalibrateOffset(2, -77);
    int entry = 0;
    hw.getAutoCalibrateOffset(2, &entry);
    EXPECT_EQ(entry, -77);
    EXPECT_EQ(hw.active_offsets[0][1][0][2], -77);
    EXPECT_EQ(hw.calibration_offsets[0][0][1][0][2], tag(0, 1, 0, 2));
    EXPECT_EQ(channelOffset(hw, 2), tag(0, 1, 0, 2)) << "the channel keeps its offset until recomputed";
    hw.updateChannelOffsets(2);
    EXPECT_EQ(channelOffset(hw, 2), -77);
    // Applying copies the stored table over the active one, so the value set through the interface
    // is lost.
    hw.applyCalibrationOffsets(true);
    hw.getAutoCalibrateOffset(2, &entry);
    EXPECT_EQ(entry, tag(0, 1, 0, 2));
}

TEST(AutoOffsets, OffsetsAsCurrentsUseTheGivenGainForEveryChannel) {
    AutoFakeHardware hw;  // gain 0: 5e8 ohms
    // Switching off leaves an active table of zeros, so the entries set below are the nonzero
    // ones.
    hw.applyCalibrationOffsets(false);
    hw.setGainIndex(1, 3, true);  // a channel at another gain still reports gain 0's entry
    hw.setAutoCalibrateOffset(0, 100);
    hw.active_offsets[0][0][0][1] = -100;
    // Channel 1 runs at gain 3, so this entry would be reported if the channel's own gain were
    // used instead of the argument.
    hw.active_offsets[0][3][0][1] = 55;

    // The buffer starts at 9.0, so the 0.0 expected for channel 2 has to be written by the call.
    std::vector<double> amps(4, 9.0);
    EXPECT_EQ(hw.getAcquireOffsets(0, amps.data()), 0);
    // One count is 5 V / 32768 / 5e8 ohms = 3.05e-13 A, and 100 counts are 3.05e-11 A.
    EXPECT_DOUBLE_EQ(amps[0], 3.0517578125e-11);
    EXPECT_DOUBLE_EQ(amps[1], -3.0517578125e-11);
    EXPECT_EQ(amps[2], 0.0);

    const double count = 5.0 / 32768.0 / 5e8;
    // Currents are turned back into counts by truncation toward zero: 1.5 counts store 1 and -1.5
    // counts store -1. The first value is the current read above and must return to exactly 100.
    const std::vector<double> in = {3.0517578125e-11, 1.5 * count, -1.5 * count, 0.0};
    EXPECT_EQ(hw.setAcquireOffsets(0, in.data()), 0);
    EXPECT_EQ(hw.active_offsets[0][0][0][0], 100);
    EXPECT_EQ(hw.active_offsets[0][0][0][1], 1);
    EXPECT_EQ(hw.active_offsets[0][0][0][2], -1);
    EXPECT_EQ(hw.active_offsets[0][3][0][1], 55);
    EXPECT_EQ(hw.calibration_offsets[0][0][0][0][0], 0);
    // Setting the entries leaves the channel's own offset at 0, because nothing has recomputed it
    // yet.
    EXPECT_EQ(channelOffset(hw, 0), 0);
}

TEST(AutoOffsets, BadArgumentsAreRefusedAndChangeNothing) {
    // Gain 1 has a resistance of 0, so counts at that gain have no current and the conversion must
    // be refused, not divided by zero.
    AutoFakeHardware hw({.gain_resistances = {5e8, 0.0, 1e10, 5e10}});
    hw.applyCalibrationOffsets(false);
    int entry = 0;
    std::vector<double> amps(4, 0.0);
    const double nan = std::nan("");
    // A NaN has no integer count, and converting one to an integer is undefined in C++, so it has
    // to be refused before the conversion.
    const std::vector<double> bad = {0.0, 0.0, nan, 0.0};
    const struct {
        const char* name;
        int code;
        std::function<void()> call;
    } cases[] = {
        {"get channel -1", PELMORA_ERR_INVALID_CHANNEL, [&] { hw.getAutoCalibrateOffset(-1, &entry); }},
        {"get channel 4", PELMORA_ERR_INVALID_CHANNEL, [&] { hw.getAutoCalibrateOffset(4, &entry); }},
        {"get all channels", PELMORA_ERR_INVALID_CHANNEL, [&] { hw.getAutoCalibrateOffset(ALL, &entry); }},
        {"set channel 4", PELMORA_ERR_INVALID_CHANNEL, [&] { hw.setAutoCalibrateOffset(4, 1); }},
        {"get null", PELMORA_ERR_RETURN_POINTER_NULL, [&] { hw.getAutoCalibrateOffset(0, nullptr); }},
        {"currents gain 4", PELMORA_ERR_INVALID_CHOICE, [&] { hw.getAcquireOffsets(4, amps.data()); }},
        {"currents gain -1", PELMORA_ERR_INVALID_CHOICE, [&] { hw.setAcquireOffsets(-1, amps.data()); }},
        {"currents zero resistance", PELMORA_ERR_INVALID_CHOICE, [&] { hw.getAcquireOffsets(1, amps.data()); }},
        {"currents null", PELMORA_ERR_RETURN_POINTER_NULL, [&] { hw.getAcquireOffsets(0, nullptr); }},
        {"set currents null", PELMORA_ERR_RETURN_POINTER_NULL, [&] { hw.setAcquireOffsets(0, nullptr); }},
        {"set current NaN", PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, [&] { hw.setAcquireOffsets(0, bad.data()); }},
    };
    // The copy is taken before the first refused call, so a single comparison afterwards covers
    // the setters of all cases.
    const auto before = hw.active_offsets;
    for (const auto& k : cases) EXPECT_EQ(thrownCode(k.call), k.code) << k.name;
    EXPECT_EQ(hw.active_offsets, before);

    // A source that the table lacks (an index outside its list) is refused too.
    hw.registers.source_choice->setValue(0, 3);
    EXPECT_EQ(thrownCode([&] { hw.getAutoCalibrateOffset(0, &entry); }), PELMORA_ERR_INVALID_CHOICE);
    // The recompute does not throw for the missing source as the accessor does. It leaves the
    // channel with an offset of 0.
    hw.updateChannelOffsets(0);
    EXPECT_EQ(channelOffset(hw, 0), 0);
}

TEST(AutoScaleSwitch, NominalScalesFollowResistanceAndSampleWidthAndChannelsPickThemUp) {
    struct Case {
        int bits;
        double resistance;
        double scale;
    };
    // The nominal scale is 5 V / 32768 / resistance, times 2 for each bit below 16: 12 bits at 5e8
    // ohms give 16 * 3.05e-13 = 4.88e-12 A per count, and 14 bits give a factor of 4. A resistance
    // of 0 yields a scale of 0.
    const Case cases[] = {{12, 5e8, 4.8828125e-12}, {16, 5e8, 3.0517578125e-13}, {14, 1e9, 4 * 5.0 / 32768 / 1e9},
                          {16, 0.0, 0.0}};
    for (const Case& k : cases) {
        AutoFakeHardware hw({.gain_resistances = {k.resistance, 1e9, 1e10, 5e10}});
        hw.hw_props.bits_per_sample = k.bits;
        // The stored scale and leak differ from the nominal ones, so taking either from the stored
        // table would show in the active one.
        hw.calibration_scales[0][0][0] = 1.0;
        hw.calibration_leaks[0][0][0] = 2.0;
        hw.setAutoScaleEnable(false);
        EXPECT_FALSE(hw.getAutoScaleEnable());
        EXPECT_DOUBLE_EQ(hw.active_scales[0][0], k.scale) << k.bits << " bits";
        EXPECT_EQ(hw.active_leaks[0][0], 0.0);
        // An uncalibrated entry (0) reads as 1.0 in the channel.
        EXPECT_DOUBLE_EQ(hw.channels[0].i2dScale.load(), k.scale == 0.0 ? 1.0 : k.scale);
        EXPECT_EQ(hw.calibration_scales[0][0][0], 1.0) << "stored table untouched";
    }
}

TEST(AutoScaleSwitch, OnActivatesTheStoredTablesAndAutoScaleOffSelectsNominal) {
    AutoFakeHardware hw;
    hw.hw_props.bits_per_sample = 16;
    // The scale tables are indexed by source, gain and channel. Channel 1 is set to gain 2 below,
    // so that it uses this entry.
    hw.calibration_scales[0][2][1] = 7e-12;
    hw.calibration_leaks[0][2][1] = 3e-10;
    hw.setGainIndex(1, 2, true);
    hw.setAutoScaleEnable(true);
    EXPECT_TRUE(hw.getAutoScaleEnable());
    EXPECT_EQ(hw.getGainIndex(1), 2) << "the channel keeps its gain";
    EXPECT_DOUBLE_EQ(hw.channels[1].i2dScale.load(), 7e-12);
    EXPECT_DOUBLE_EQ(hw.channels[1].getLeakCorrection(), 3e-10);

    hw.autoScale(false, 0);
    EXPECT_FALSE(hw.getAutoScaleEnable());
    // The nominal scale is that of the channel's present gain 2, 1e10 ohms, and the leak
    // correction goes back to 0 with it.
    EXPECT_DOUBLE_EQ(hw.channels[1].i2dScale.load(), 5.0 / 32768 / 1e10);
    EXPECT_EQ(hw.channels[1].getLeakCorrection(), 0.0);
    EXPECT_EQ(hw.calibration_scales[0][2][1], 7e-12);
}

// A calibration file saved before any calibration (its scales all 0) loads
// to the scales the amplifier starts with, not to 1 A per count; a measured
// entry reads as measured.
TEST(AutoScaleSwitch, AFileOfNoCalibrationLoadsToTheScalesTheAmplifierStartsWith) {
    AutoFakeHardware hw({.nchans = 2});
    hw.hw_props.bits_per_sample = 16;
    hw.setAutoScaleEnable(false);  // as a device starts
    // Steps channel 0 through its four gains and records the scale that each one brings. It leaves
    // the channel at gain 3, so a later check has to set its gain again.
    auto scalesOfChannel0 = [&hw] {
        std::vector<double> scales;
        for (int g = 0; g < 4; ++g) {
            hw.setGainIndex(0, g, true);
            scales.push_back(hw.channels[0].i2dScale.load());
        }
        return scales;
    };
    const std::vector<double> started = scalesOfChannel0();
    EXPECT_DOUBLE_EQ(started[2], 5.0 / 32768 / 1e10);

    std::stringstream file;
    hw.saveCalibrationToFile(file);
    hw.loadCalibrationFromFile(file);
    // Loading switches the stored tables on, so the scales compared next come from the file's
    // zeros and not from a switch that is still off.
    ASSERT_TRUE(hw.getAutoScaleEnable());
    EXPECT_EQ(scalesOfChannel0(), started);

    hw.calibration_scales[0][2][0] = 7e-12;
    // Editing the stored table has no effect on the channel by itself. Enabling again copies it
    // into the active table.
    hw.setAutoScaleEnable(true);
    hw.setGainIndex(0, 2, true);
    EXPECT_DOUBLE_EQ(hw.channels[0].i2dScale.load(), 7e-12);
}

TEST(AutoScaleSwitch, ReapplyingKeepsEveryChannelsGainOnAModelWithGainBits) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_SALVINE});
    hw.setGainIndex(2, 3, true);
    hw.setAutoScaleEnable(false);
    EXPECT_EQ(hw.getGainIndex(2), 3);
}

TEST(AutoCalibrateSwitch, DisabledCalibrationOnlySwitchesTheOffsetsOff) {
    AutoFakeHardware hw;
    fillStored(hw);
    hw.applyCalibrationOffsets(true);
    // The offsets must be on first, or the zeros checked below would prove nothing.
    ASSERT_NE(channelOffset(hw, 1), 0);
    hw.autoCalibrateAll(false, 0);
    EXPECT_FALSE(hw.getAutoCalibrateEnable());
    for (int c = 0; c < 4; ++c) EXPECT_EQ(channelOffset(hw, c), 0);
    EXPECT_TRUE(hw.log.empty()) << "nothing programmed";
    EXPECT_FALSE(hw.vcmds[0].get_is_owned());
}

TEST(StimulusDacSwitch, NixoReferenceFollowsTheStoredOffsetAndTheFlagFollowsTheRequest) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_NIXO, .nchans = 1, .supports_icmd = true});
    hw.calibration_stimulus_offsets[0][0] = -3.7;
    // Drops the register writes recorded so far, so that the list compared below starts with the
    // first apply.
    hw.clear();

    hw.applyStimulusDacCalibration(true);
    EXPECT_TRUE(hw.icmd_calibration_enabled);
    EXPECT_DOUBLE_EQ(hw.active_stimulus_offsets[0], -3.7);
    hw.applyStimulusDacCalibration(false);
    EXPECT_FALSE(hw.icmd_calibration_enabled);
    EXPECT_EQ(hw.active_stimulus_offsets[0], 0.0);
    EXPECT_EQ(hw.calibration_stimulus_offsets[0][0], -3.7);
    // A new stored offset reaches the register at the next apply, which is the third write
    // expected below.
    hw.calibration_stimulus_offsets[0][0] = 15.0;
    hw.applyStimulusDacCalibration(true);

    using W = testing::FakeHardware::Write;
    // The expected writes differ in their value alone. It is the nominal 2048 plus the offset as a
    // whole number: 2048 - 3.7 gives 2044, switching off gives 2048, and an offset of 15 gives
    // 2063.
    const auto ref = [](int v) { return W{testing::FakeHardware::Bus::AmpReg, -1, 64, v, L"Stimulus DAC Reference"}; };
    EXPECT_EQ(hw.writes, (std::vector<W>{ref(2044), ref(2048), ref(2063)}));

    // Without current-command support the reference stays nominal.
    hw.hw_props.supports_icmd = false;
    hw.clear();
    // The stored offset is still 15, yet the nominal reference is written and the active offset is
    // 0.
    hw.applyStimulusDacCalibration(true);
    EXPECT_EQ(hw.writes, (std::vector<W>{ref(2048)}));
    EXPECT_EQ(hw.active_stimulus_offsets[0], 0.0);
}

TEST(StimulusDacSwitch, OtherModelsKeepTheOffsetsAndWriteNothing) {
    AutoFakeHardware hw({.nstimuli = 2, .supports_icmd = true});
    hw.calibration_stimulus_offsets[0] = {1.5, -2.5};
    hw.clear();
    hw.applyStimulusDacCalibration(true);
    // There is one offset per stimulus. Without a reference register to program, the fractional
    // values stay in the active table.
    EXPECT_EQ(hw.active_stimulus_offsets, (std::vector<double>{1.5, -2.5}));
    EXPECT_TRUE(hw.writes.empty());
}

}  // namespace
}  // namespace DariduzUVO
