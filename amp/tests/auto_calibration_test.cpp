// Auto scale, ADC offset calibration and current-command offset calibration
// on the fake amplifier.
#include <cmath>
#include <filesystem>
#include <set>
#include <unistd.h>

#include "auto_fixture.h"
#include "temp_paths.h"

namespace DariduzUVO::autotest {
namespace {

// Step response 10 counts on source 0, 110 on source 2: 100 counts of model current.
double scaleCell(Hardware& hw, const ProbeSample& p) {
    return p.command > 0.0 ? (hw.getSourceIndex(p.channel) == 2 ? 110.0 : 10.0) : 0.0;
}

// 12-bit counts of a current at a gain (16 x 5 V / 32768 per count).
double countsOf(Hardware& hw, int channel, double amperes) {
    return amperes * hw.gain_resistances[std::size_t(hw.getGainIndex(channel))] * 32768 / (16 * 5.0);
}

// A cell of 4.9e-10 S loads the input (4 counts of a 20 mV command at 1 GOhm,
// 40 at 10 GOhm); the headstage itself leaks 2.44e-11 S at gain 2 (2 counts
// there); source 2 adds the 110 MOhm model resistor.
constexpr double kLoadSiemens = 4 / (0.02 * 1e9 * 32768 / 80.0);
constexpr double kHeadstageLeak = 2 / (0.02 * 1e10 * 32768 / 80.0);
double loadedInput(Hardware& hw, const ProbeSample& p) {
    const int g = hw.getGainIndex(p.channel);
    double siemens = kLoadSiemens;
    if (g == 2) siemens += kHeadstageLeak;
    if (hw.getSourceIndex(p.channel) == 2) siemens += 1 / 1.1e8;
    // The probe's levels as the calibration takes them (the fake's DAC steps are coarser).
    const double level = std::fabs(p.command) > 0.015 ? 0.02 : 0.01;
    return p.command == 0.0 ? 0.0 : countsOf(hw, p.channel, siemens * std::copysign(level, p.command));
}

TEST(AutoScaleRun, HighGainsAreMeasuredAndTheOthersGetNominalScales) {
    AutoFakeHardware hw({.nchans = 3});
    hw.hw_props.bits_per_sample = 12;
    hw.stimulus2chan_map[0] = {0, 1};
    hw.respond = [&hw](const ProbeSample& p) { return loadedInput(hw, p); };
    hw.calibration_scales[0][2][2] = 5.0;  // outside the group
    hw.calibration_leaks[0][2][0] = 1e-9;  // an earlier calibration's, not in force during the probes
    hw.setAutoScaleEnable(true);
    hw.setGainIndex(0, 2, true);
    hw.setSourceIndex(0, 1);
    hw.registers.leak->setValue(0, 40.0);
    hw.channels[0].setDigitalLeak(3e-9);

    hw.autoScale(true, 0);
    for (int c : {0, 1}) {
        const auto ch = std::size_t(c);
        EXPECT_DOUBLE_EQ(hw.calibration_scales[0][0][ch], 4.8828125e-12) << "5e8 ohms: nominal";
        EXPECT_DOUBLE_EQ(hw.calibration_scales[0][1][ch], 16 * 5.0 / 32768 / 1e9) << "1e9 ohms exactly";
        // The model resistor's step, whole counts per sample: within 0.2 % of the truth.
        EXPECT_NEAR(hw.calibration_scales[0][2][ch], 16 * 5.0 / 32768 / 1e10, 2e-3 * 16 * 5.0 / 32768 / 1e10);
        EXPECT_NEAR(hw.calibration_scales[0][3][ch], 16 * 5.0 / 32768 / 5e10, 2e-3 * 16 * 5.0 / 32768 / 5e10);
        // The load reads alike at the reference gain (1 GOhm) and drops out: the
        // headstage's own leak remains, and none where it has none.
        EXPECT_NEAR(hw.calibration_leaks[0][2][ch], kHeadstageLeak, 5e-3 * kLoadSiemens) << c;
        EXPECT_NEAR(hw.calibration_leaks[0][3][ch], 0.0, 5e-3 * kLoadSiemens) << c;
        EXPECT_EQ(hw.calibration_leaks[0][0][ch], 0.0);
        EXPECT_EQ(hw.calibration_leaks[0][1][ch], 0.0);
    }
    EXPECT_EQ(hw.calibration_scales[0][2][2], 5.0);
    EXPECT_TRUE(hw.getAutoScaleEnable());
    EXPECT_EQ(hw.active_scales, hw.calibration_scales[0]);
    // Channel 0 is back at gain 2, source 1, its leak and digital leak, with the new scale.
    EXPECT_EQ(hw.getGainIndex(0), 2);
    EXPECT_EQ(hw.getSourceIndex(0), 1);
    EXPECT_DOUBLE_EQ(hw.registers.leak->getValue(0), 40.0);
    EXPECT_DOUBLE_EQ(hw.channels[0].getDigitalLeak(), 3e-9);
    EXPECT_DOUBLE_EQ(hw.channels[0].i2dScale.load(), hw.calibration_scales[0][2][0]);
    EXPECT_DOUBLE_EQ(hw.channels[0].getLeakCorrection(), hw.calibration_leaks[0][2][0]);
    // Two probes per measured gain, and one at the reference gain per probe form.
    EXPECT_EQ(hw.probes, 6);
    EXPECT_FALSE(hw.vcmds[0].get_is_owned());
}

// Without a gain at or below 1 GOhm nothing tells the headstage's leak from
// the input's load: the scales are measured, the leak corrections stay 0.
TEST(AutoScaleRun, WithoutAReferenceGainTheLeakCorrectionsStayZero) {
    AutoFakeHardware hw({.nchans = 1, .ngains = 2, .gain_resistances = {1e10, 5e10}});
    hw.hw_props.bits_per_sample = 12;
    hw.respond = [&hw](const ProbeSample& p) { return loadedInput(hw, p); };
    hw.autoScale(true, 0);
    EXPECT_NEAR(hw.calibration_scales[0][0][0], 16 * 5.0 / 32768 / 1e10, 2e-3 * 16 * 5.0 / 32768 / 1e10);
    EXPECT_EQ(hw.calibration_leaks[0][0][0], 0.0);
    EXPECT_EQ(hw.calibration_leaks[0][1][0], 0.0);
    EXPECT_EQ(hw.probes, 4);
}

// The probe is a voltage step: a configuration whose command is a current
// probes nothing and keeps every gain's nominal scale.
TEST(AutoScaleRun, ACurrentCommandConfigurationKeepsTheNominalScales) {
    AutoFakeHardware hw({.nchans = 1, .supports_icmd = true, .supports_vcmd = false});
    hw.respond = [&hw](const ProbeSample& p) { return loadedInput(hw, p); };
    hw.calibration_scales[0][3][0] = 7e-12;
    hw.calibration_leaks[0][3][0] = 1e-9;
    hw.autoScale(true, 0);
    for (int g = 0; g < 4; ++g) {
        EXPECT_DOUBLE_EQ(hw.calibration_scales[0][std::size_t(g)][0], autocomp::nominalScale(hw, g)) << g;
        EXPECT_EQ(hw.calibration_leaks[0][std::size_t(g)][0], 0.0) << g;
    }
    EXPECT_EQ(hw.probes, 0);
    EXPECT_TRUE(hw.getAutoScaleEnable());
    EXPECT_FALSE(hw.vcmds[0].get_is_owned());
}

TEST(AutoScaleRun, NoStepResponseKeepsTheOldCalibration) {
    AutoFakeHardware hw({.nchans = 1});
    hw.respond = [](const ProbeSample& p) { return p.command > 0.0 ? 10.0 : 0.0; };  // same on both sources
    hw.calibration_scales[0][2][0] = 7e-12;
    const AmplifierState before = snapshot(hw);
    EXPECT_EQ(thrownCode([&] { hw.autoScale(true, 0); }), PELMORA_ERR_INTERNAL);
    EXPECT_EQ(differences(snapshot(hw), before), "");
}

TEST(AutoScaleRun, ObrivanCalibratesEveryGainWithASquareStepOnBothStimuli) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_OBRIVAN, .nchans = 2, .nstimuli = 2, .supports_hpf = true,
                         .hpf_value_max = 3});
    hw.stimulus2chan_map[0] = {0};
    hw.stimulus2chan_map[1] = {1};
    hw.respond = [&hw](const ProbeSample& p) {
        return p.command > 0.0 && hw.getSourceIndex(p.channel) == 1 ? 50.0 : 0.0;
    };
    ASSERT_EQ(hw.ChannelSetHPF(0, 2), 0);
    hw.holds = {0.1, 0.2};
    hw.autoScale(true, 0);
    for (int g = 0; g < 4; ++g) {
        EXPECT_DOUBLE_EQ(hw.calibration_scales[0][std::size_t(g)][0], 0.01 / 50.0) << g;
        EXPECT_EQ(hw.calibration_scales[0][std::size_t(g)][1], 0.0) << "outside the group";
    }
    EXPECT_EQ(hw.registers.hpf->getValue(0), 2);
    EXPECT_EQ(hw.holds, (std::vector<double>{0.1, 0.2}));
    EXPECT_FALSE(hw.vcmds[0].get_is_owned());
    EXPECT_FALSE(hw.vcmds[1].get_is_owned());
}

// The Obrivan's scale is 0.01 over its mean response to the 1 V step: a
// response of no count or of the wrong sign gives no scale a calibration file
// could hold, and fails with its cause; one count is the smallest it takes.
TEST(AutoScaleRun, ObrivanStoresOnlyScalesOfAResponseOfOneCountOrMore) {
    struct Case {
        const char* name;
        double response;  // counts, on source 1 while the step is up
        bool calibrates;
    };
    const Case cases[] = {
        {"no response", 0.0, false},
        {"a response of the wrong sign", -50.0, false},
        {"a response of one count", 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoFakeHardware hw({.model = PELMORA_HW_MODEL_OBRIVAN, .nchans = 1, .nstimuli = 2, .supports_hpf = true,
                             .hpf_value_max = 3});
        hw.respond = [&](const ProbeSample& p) {
            return p.command > 0.0 && hw.getSourceIndex(p.channel) == 1 ? c.response : 0.0;
        };
        hw.calibration_scales[0][2][0] = 1.5e-5;
        const AmplifierState before = snapshot(hw);
        FailureCauseScope call;  // the causes of this call alone
        const int code = thrownCode([&] { hw.autoScale(true, 0); });
        const std::wstring cause = hw.takeFailureCause();
        if (c.calibrates) {
            EXPECT_EQ(code, PELMORA_ERR_OK);
            EXPECT_DOUBLE_EQ(hw.calibration_scales[0][2][0], 0.01);
            continue;
        }
        EXPECT_EQ(code, PELMORA_ERR_INTERNAL);
        EXPECT_NE(cause.find(L"channel index 0 reads the step as"), std::wstring::npos)
            << std::string(cause.begin(), cause.end());
        EXPECT_EQ(differences(snapshot(hw), before), "");
    }
}

TEST(AutoCalibrate, EveryGainIsMeasuredIntoEverySourceEntryAndApplied) {
    AutoFakeHardware hw({.nchans = 3});
    hw.stimulus2chan_map[0] = {1, 2};
    hw.respond = [&hw](const ProbeSample& p) { return 7.0 + 10.0 * hw.getGainIndex(p.channel) + p.channel; };
    hw.calibration_offsets[0][1][2][0][0] = 99;  // channel 0 is outside the group
    hw.setGainIndex(1, 2, true);
    hw.setSourceIndex(1, 1);

    hw.autoCalibrateADC(true, 0);
    for (int s = 0; s < 3; ++s)
        for (int g = 0; g < 4; ++g)
            for (int c : {1, 2}) EXPECT_EQ(hw.calibration_offsets[0][std::size_t(s)][std::size_t(g)][0][std::size_t(c)], 7 + 10 * g + c);
    EXPECT_EQ(hw.calibration_offsets[0][1][2][0][0], 99);
    EXPECT_EQ(hw.probes, 4);
    EXPECT_TRUE(hw.getAutoCalibrateEnable());
    EXPECT_EQ(hw.getGainIndex(1), 2);
    EXPECT_EQ(hw.getSourceIndex(1), 1);
    EXPECT_EQ(hw.channels[1].offset.load(), 28);
    EXPECT_FALSE(hw.vcmds[0].get_is_owned());
}

TEST(AutoCalibrate, PlansOfTheModels) {
    struct Case {
        const char* name;
        int model, config_code, nstimuli, hpf_max;
        int probes;
        std::vector<int> written_sources;
    };
    const Case cases[] = {
        {"Obrivan: two sources, two filter settings, dummies", PELMORA_HW_MODEL_OBRIVAN, 0, 2, 3, 2 * 2 * 4 + 2, {0, 1}},
        {"Nixo I=0", PELMORA_HW_MODEL_NIXO, 3, 1, 0, 4 + 2, {0}},
        {"Nixo current clamp", PELMORA_HW_MODEL_NIXO, 5, 1, 0, 4 + 2, {0, 1, 2}},
        {"Nixo VFollow", PELMORA_HW_MODEL_NIXO, 8, 1, 0, 4 + 2, {0, 1}},
    };
    for (const Case& k : cases) {
        AutoFakeHardware hw({.model = k.model, .nchans = 2, .nstimuli = k.nstimuli, .supports_hpf = k.hpf_max > 0,
                             .hpf_value_max = k.hpf_max});
        hw.config_code = k.config_code;
        // The reading tells the high-pass setting apart.
        hw.respond = [&hw](const ProbeSample& p) { return 5.0 + 100.0 * hw.registers.hpf->getValue(p.channel); };
        for (auto& by_gain : hw.calibration_offsets[0])
            for (auto& by_hpf : by_gain)
                for (auto& by_chan : by_hpf) by_chan.assign(by_chan.size(), 55);
        hw.autoCalibrateADC(true, 0);
        EXPECT_EQ(std::count(hw.log.begin(), hw.log.end(), "start"), k.probes) << k.name;
        for (int s = 0; s < 3; ++s) {
            const bool written = std::find(k.written_sources.begin(), k.written_sources.end(), s) != k.written_sources.end();
            EXPECT_EQ(hw.calibration_offsets[0][std::size_t(s)][1][0][0], written ? 5 : 55) << k.name << " source " << s;
        }
        if (k.hpf_max == 3) {
            for (int h : {1, 2, 3}) EXPECT_EQ(hw.calibration_offsets[0][0][1][std::size_t(h)][0], 305) << k.name;
        }
        for (std::size_t s = 0; s < hw.vcmds.size(); ++s) EXPECT_FALSE(hw.vcmds[s].get_is_owned()) << k.name;
    }
}

TEST(AutoCalibrate, DisabledOrUnmeasuredAmplifiersOnlySwitchTheOffsetsOff) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_KORVAL_PLUS, .nchans = 1, .supports_icmd = true});
    hw.board_class = 140;
    hw.calibration_offsets[0][0][0][0][0] = 9;
    hw.applyCalibrationOffsets(true);
    hw.autoCalibrateADC(true, 0);
    EXPECT_FALSE(hw.getAutoCalibrateEnable());
    EXPECT_EQ(hw.channels[0].offset.load(), 0);
    EXPECT_EQ(hw.probes, 0);
}

TEST(AutoIcmd, AnalogOffsetIsTheZeroCrossingOfTwoReadings) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_KORVAL_PLUS, .nchans = 2, .supports_icmd = true});
    IRegisterDouble& icmd = *hw.registers.icmd_adj;
    ASSERT_TRUE(autocomp::present(&icmd));
    const double lsb = icmd.getLsb();
    // 100 counts with the register at 0, 60 at 5 steps, on source 2.
    hw.respond = [&](const ProbeSample& p) {
        return hw.getSourceIndex(p.channel) == 2 ? 100.0 - 8.0 * icmd.getValue(p.channel) / lsb : 1000.0;
    };
    hw.setSourceIndex(1, 1);
    hw.autoOffsetIcmd(true, 0);
    for (int c : {0, 1}) EXPECT_NEAR(icmd.getValue(c), 12.5 * lsb, lsb) << c;
    EXPECT_EQ(hw.getSourceIndex(1), 1);
    EXPECT_EQ(hw.probes, 2);

    hw.autoOffsetIcmd(false, 0);
    for (int c : {0, 1}) EXPECT_NEAR(icmd.getValue(c), 0.0, lsb / 2) << c;
    EXPECT_EQ(hw.probes, 2);

    AutoFakeHardware without({.nchans = 1, .supports_icmd = true});
    EXPECT_EQ(thrownCode([&] { without.autoOffsetIcmd(false, 0); }), PELMORA_ERR_NOT_SUPPORTED);
}

TEST(AutoIcmd, DigitalOffsetMovesTheStimulusReference) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_NIXO, .nchans = 1, .supports_icmd = true, .sample_period = 5e-5});
    // 30 counts at the nominal reference, -10 at 20 codes above it.
    hw.respond = [&hw](const ProbeSample&) { return 30.0 - 2.0 * (hw.last_amp_reg_64 - 2048); };
    hw.autoOffsetIcmd(true, 0);
    EXPECT_DOUBLE_EQ(hw.calibration_stimulus_offsets[0][0], 15.0);
    EXPECT_DOUBLE_EQ(hw.active_stimulus_offsets[0], 15.0);
    EXPECT_EQ(hw.last_amp_reg_64, 2063);
    EXPECT_TRUE(hw.icmd_calibration_enabled);
}

TEST(AutoIcmd, ADigitalProbeShorterThanItsWindowFailsAndRestoresTheReference) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_NIXO, .nchans = 1, .supports_icmd = true, .sample_period = 1e-4});
    hw.respond = [&hw](const ProbeSample&) { return 30.0 - 2.0 * (hw.last_amp_reg_64 - 2048); };
    hw.calibration_stimulus_offsets[0][0] = 4.0;
    hw.applyStimulusDacCalibration(true);
    const AmplifierState before = snapshot(hw);
    EXPECT_EQ(thrownCode([&] { hw.autoOffsetIcmd(true, 0); }), PELMORA_ERR_STD_EXCEPTION);
    EXPECT_EQ(differences(snapshot(hw), before), "");
    EXPECT_EQ(hw.last_amp_reg_64, 2052);
}

// The offset calibration is both procedures or neither: when the
// current-command one fails (here the readings do not move with the register),
// the ADC offsets that the first measured are not kept, nor put in force.
TEST(AutoCalibrate, AFailedCurrentCommandCalibrationKeepsNoOffsetsOfTheFirst) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_KORVAL_PLUS, .nchans = 2, .supports_icmd = true});
    hw.respond = [](const ProbeSample&) { return 100.0; };
    hw.calibration_offsets[0][1][2][0][1] = 5;
    hw.applyCalibrationOffsets(true);
    const AmplifierState before = snapshot(hw);
    EXPECT_EQ(thrownCode([&] { hw.autoCalibrateAll(true, 0); }), PELMORA_ERR_INTERNAL);
    EXPECT_GT(hw.probes, 2) << "the ADC offsets were measured";
    EXPECT_EQ(differences(snapshot(hw), before), "");
}

TEST(AutoCalibrate, WhileTracingTheCalibrationsLeaveTheirNamedCaptures) {
    const auto dir = pelmora_test::tempPath("pelmora_auto_names_");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    AutoFakeHardware hw({.nchans = 1, .ngains = 4, .gain_resistances = {5e8, 1e9, 1e9, 5e10}});
    hw.respond = [&hw](const ProbeSample& p) { return scaleCell(hw, p); };
    qdu::open_trace_file((dir / "trace.txt").string());
    hw.autoScale(true, 0);
    hw.autoCalibrateADC(true, 0);
    qdu::close_trace_file();
    hw.autoCalibrateADC(true, 0);  // tracing off: no captures
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"trace.txt", "s0_auto_scale_u0_g1_R.qrf", "s0_auto_scale_u0_g3_A.qrf",
                                            "s0_auto_scale_u0_g3_B.qrf",
                                            "s0_auto_calibrate_u0_s0_h0_g0.qrf", "s0_auto_calibrate_u0_s0_h0_g1.qrf",
                                            "s0_auto_calibrate_u0_s0_h0_g2.qrf",
                                            "s0_auto_calibrate_u0_s0_h0_g3.qrf"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace DariduzUVO::autotest
