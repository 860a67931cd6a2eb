// Every procedure leaves the amplifier as it found it when any step fails,
// and refuses to run during a non-continuous acquisition.
#include "auto_fixture.h"

namespace DariduzUVO::autotest {
namespace {

// Runs a table of automatic procedures against a fake amplifier and compares its state before and
// after. Each entry holds the options that build the fake, a setup that gives it settings to
// preserve, and the call under test. Every attempt builds a new fake, runs the setup and takes the
// snapshot before the call, so no attempt inherits another's state. The tests differ in the
// obstacle: a failure injected at step k, an acquisition in progress, or a stimulus already
// claimed.
struct Procedure {
    const char* name;
    AutoFakeOptions options;
    std::function<void(AutoFakeHardware&)> setup;
    std::function<void(AutoFakeHardware&)> run;
};

// Channels get differing settings, such as gain indices 0, 1, 2 and JP values 4, 5, 6, so a
// restore that mixes up channels or writes one common value can be told from a correct one.
void korvalSetup(AutoFakeHardware& hw) {
    attachCell(hw);
    hw.stimulus2chan_map[0] = {0, 2};  // channel 1 stays outside
    hw.offset_adjust_modes = {3, 0, 1};
    for (int c = 0; c < 3; ++c) {
        hw.setGainIndex(c, c % 3, true);
        hw.registers.jp_en->setValue(c, 1);
        hw.setJP(c, 4.0 + c);
        hw.registers.leak_en->setValue(c, c % 2);
        hw.channels[std::size_t(c)].artifactEnable.store(c == 0);
    }
    const std::vector<double> artifact = {1e-12, 2e-12};
    hw.autoArtifactSet(2, artifact.data(), 2);
    hw.calibration_offsets[0][0][1][0][2] = 3;
    hw.calibration_scales[0][3][0] = 4e-12;
    hw.applyCalibrationOffsets(true);
    hw.setAutoScaleEnable(true);
    hw.holds[0] = 0.03;
    hw.vcmds[0] = autocomp::levelStimulus(hw, {{0.02, 0.001}, {-0.01, 0.002}});
    hw.clear();
    // Entries made by the setup have to go, since the claimed-stimulus test expects an empty log
    // after the run.
    hw.log.clear();
    hw.owned_at_vcmd.clear();
}

void scaleCellSetup(AutoFakeHardware& hw) {
    korvalSetup(hw);
    // The source is looked up at each probe, so readings follow the procedure's own switching:
    // channel 1 gives 111 on source 2 and 11 on another, against 1 for a command of zero or less.
    hw.respond = [&hw](const ProbeSample& p) {
        return p.command > 0.0 ? (hw.getSourceIndex(p.channel) == 2 ? 110.0 : 10.0) + p.channel : 1.0;
    };
}

// Three channels are the least that korvalSetup can work with, as it indexes 0 to 2; options not
// named keep their defaults.
const AutoFakeOptions KORVAL{.nchans = 3};

std::vector<Procedure> procedures() {
    return {
        {"autoOffset", KORVAL, korvalSetup, [](AutoFakeHardware& hw) { hw.autoOffset(50.0, 0); }},
        {"autoCompensate", KORVAL, korvalSetup,
         [](AutoFakeHardware& hw) {
             hw.autoCompensate(-0.01, 0.01, 0.01, 0.01, true, true, true, true, false, false, true, true, 0.1, 2, 0);
         }},
        {"autoArtifactUpdate", KORVAL, korvalSetup,
         [](AutoFakeHardware& hw) { hw.autoArtifactUpdate(0.0, 0.005, 0.02, 0.005, 2, 0); }},
        {"autoFrequencyBoostFilter", KORVAL, korvalSetup,
         [](AutoFakeHardware& hw) { hw.autoFrequencyBoostFilter(0, 0); }},
        {"autoScale", KORVAL, scaleCellSetup, [](AutoFakeHardware& hw) { hw.autoScale(true, 0); }},
        {"autoScale (Obrivan)",
         {.model = PELMORA_HW_MODEL_OBRIVAN, .nchans = 2, .nstimuli = 2, .supports_hpf = true, .hpf_value_max = 3},
         [](AutoFakeHardware& hw) {
             hw.respond = [&hw](const ProbeSample& p) { return p.command > 0.0 ? 50.0 + hw.getGainIndex(p.channel) : 0.0; };
             hw.stimulus2chan_map[0] = {0};
             hw.stimulus2chan_map[1] = {1};
             hw.ChannelSetHPF(0, 2);
             hw.setGainIndex(0, 1, true);
             hw.clear();
         },
         [](AutoFakeHardware& hw) { hw.autoScale(true, 0); }},
        {"autoCalibrateADC", KORVAL, korvalSetup, [](AutoFakeHardware& hw) { hw.autoCalibrateADC(true, 0); }},
        {"autoCalibrateADC (Obrivan)",
         {.model = PELMORA_HW_MODEL_OBRIVAN, .nchans = 2, .nstimuli = 2, .supports_hpf = true, .hpf_value_max = 3},
         [](AutoFakeHardware& hw) {
             hw.respond = [&hw](const ProbeSample& p) { return 3.0 + hw.registers.hpf->getValue(p.channel); };
             hw.holds = {0.1, -0.1};
             hw.clear();
         },
         [](AutoFakeHardware& hw) { hw.autoCalibrateADC(true, 0); }},
        {"autoOffsetIcmd", {.model = PELMORA_HW_MODEL_KORVAL_PLUS, .nchans = 2, .supports_icmd = true},
         [](AutoFakeHardware& hw) {
             hw.respond = [&hw](const ProbeSample& p) {
                 // Crosses zero between whole register steps: 12 steps read 4 and 13 read -4, so
                 // no whole step gives exactly zero.
                 return 100.0 - 8.0 * hw.registers.icmd_adj->getValue(p.channel) / hw.registers.icmd_adj->getLsb();
             };
             hw.registers.icmd_adj->setValue(1, 3.0);
             hw.setSourceIndex(0, 1);
             hw.clear();
         },
         [](AutoFakeHardware& hw) { hw.autoOffsetIcmd(true, 0); }},
        {"autoOffsetIcmdDigital",
         {.model = PELMORA_HW_MODEL_NIXO, .nchans = 1, .supports_icmd = true, .sample_period = 5e-5},
         [](AutoFakeHardware& hw) {
             // Reads zero at a register value of 2063, as 30 - 2 * 15 = 0.
             hw.respond = [&hw](const ProbeSample&) { return 30.0 - 2.0 * (hw.last_amp_reg_64 - 2048); };
             hw.calibration_stimulus_offsets[0][0] = -3.7;
             hw.applyStimulusDacCalibration(true);
             hw.clear();
         },
         [](AutoFakeHardware& hw) { hw.autoOffsetIcmd(true, 0); }},
    };
}

TEST(AutoRestore, AFailureAtAnyStepLeavesTheAmplifierAsItWas) {
    for (const Procedure& p : procedures()) {
        int k = 1;
        for (;; ++k) {
            ASSERT_LT(k, 3000) << p.name << " never completes";
            AutoFakeHardware hw(p.options);
            p.setup(hw);
            // Steps used by the setup must not count, so that k numbers the procedure's own steps.
            hw.steps = 0;
            const AmplifierState before = snapshot(hw);
            hw.fail_at = k;
            const int code = thrownCode([&] { p.run(hw); });
            // No error means k has passed the last step: a procedure of 5 steps fails for k = 1 to
            // 5, completes at 6, and 5 is printed.
            if (code == 0) {
                EXPECT_GT(hw.steps, 1) << p.name;
                // A procedure that changes nothing would pass every restore check below without
                // restoring anything.
                EXPECT_NE(differences(snapshot(hw), before), "") << p.name << " changed nothing";
                break;
            }
            // Any other code means the run stopped for a reason of its own, and the comparison
            // below would then say nothing about step k.
            ASSERT_EQ(code, hw.fail_code) << p.name << " step " << k;
            ASSERT_EQ(differences(snapshot(hw), before), "") << p.name << " failing at step " << k;
        }
        std::cout << p.name << ": " << k - 1 << " failure points\n";
    }
}

TEST(AutoRestore, ANonContinuousAcquisitionIsRefusedWithNothingStarted) {
    for (const Procedure& p : procedures()) {
        AutoFakeHardware hw(p.options);
        p.setup(hw);
        hw.acquiring = true;
        const AmplifierState before = snapshot(hw);
        EXPECT_EQ(thrownCode([&] { p.run(hw); }), PELMORA_ERR_DEVICE_CONTENTION) << p.name;
        EXPECT_EQ(std::count(hw.log.begin(), hw.log.end(), "start"), 0) << p.name;
        EXPECT_EQ(differences(snapshot(hw), before), "") << p.name;
    }
}

TEST(AutoRestore, AClaimedStimulusIsRefusedWithNothingChanged) {
    for (const Procedure& p : procedures()) {
        AutoFakeHardware hw(p.options);
        p.setup(hw);
        hw.vcmds[0].claim_ownership(1, true, "pelmora_stimulus_set(0)");
        const AmplifierState before = snapshot(hw);
        EXPECT_EQ(thrownCode([&] { p.run(hw); }), PELMORA_ERR_DEVICE_CONTENTION) << p.name;
        EXPECT_TRUE(hw.log.empty()) << p.name;
        EXPECT_EQ(differences(snapshot(hw), before), "") << p.name;
        // A procedure that gives up its claims on the way out must leave one it did not make.
        EXPECT_TRUE(hw.vcmds[0].get_is_owned()) << p.name << " kept the other owner's claim";
    }
}

}  // namespace
}  // namespace DariduzUVO::autotest
