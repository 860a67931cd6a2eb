// Auto offset and auto compensation on the fake cell.
#include <filesystem>
#include <set>
#include <unistd.h>

#include "auto_fixture.h"
#include "temp_paths.h"

namespace DariduzUVO::autotest {
namespace {

// Mean reading of a channel at the command, as the cell gives it now.
double reading(AutoFakeHardware& hw, int c, double command) {
    return cell(hw, {c, 0, 0, command, command, 1000});
}

TEST(AutoOffset, JunctionPotentialIsSetWhereTheReadingCrossesZero) {
    AutoFakeHardware hw({.nchans = 3});
    hw.stimulus2chan_map[0] = {0, 1};
    attachCell(hw);
    // The two channels of the group start with different leak enables, so putting one common value
    // back for the group would fail the checks at the end.
    hw.registers.leak_en->setValue(0, 1);
    hw.registers.jp_en->setValue(2, 0);
    // Channel 2 hangs on no listed channel of stimulus 0. Its nonzero JP with the correction off
    // would reveal a write outside the group.
    hw.setJP(2, 7.0);
    hw.autoOffset(50.0, 0);
    for (int c : {0, 1}) {
        EXPECT_NEAR(hw.getJP(c), -30.0, 0.5) << c;  // 12 counts / 0.4 counts per mV
        // With the found JP in force the cell must read zero at a command of 0 to within one
        // count, which checks the result by its effect and not just by its register value.
        EXPECT_LE(std::fabs(reading(hw, c, 0.0)), 1.0) << c;
        EXPECT_EQ(hw.registers.jp_en->getValue(c), 1);
        EXPECT_EQ(hw.offset_adjust_factors[std::size_t(c)], 0.0);
        EXPECT_FALSE(hw.channels[std::size_t(c)].artifactEnable.load());
    }
    EXPECT_EQ(hw.registers.leak_en->getValue(0), 1) << "restored";
    EXPECT_EQ(hw.registers.leak_en->getValue(1), 0);
    EXPECT_EQ(hw.registers.jp_en->getValue(2), 0) << "outside the group";
    EXPECT_DOUBLE_EQ(hw.registers.jp->getValue(2), 7.0);
    EXPECT_EQ(hw.probes, 2 + 3 * 3) << "two captures, three compensation runs of three probes";
    EXPECT_FALSE(hw.vcmds[0].get_is_owned());
}

// The Salvine's JP enable is active low: the procedure switches the
// correction on with 0 there, or its JP probe would act on nothing.
TEST(AutoOffset, SalvineSwitchesItsActiveLowJPOn) {
    AutoFakeHardware hw({.model = PELMORA_HW_MODEL_SALVINE, .nchans = 1});
    // The reading at command 0 vanishes where 0.8 * JP equals 10, so the crossing lies at 10 / 0.8
    // = 12.5 mV.
    hw.respond = [&](const ProbeSample& p) { return 10.0 - 0.8 * hw.getJP(0) + 400.0 * p.command; };
    hw.autoOffset(50.0, 0);
    EXPECT_EQ(hw.registers.jp_en->getValue(0), 0);
    EXPECT_NEAR(hw.getJP(0), 12.5, 0.5);
}

// The crossing follows from a line through two readings. A step of 50 mV reads 10 and then -30
// counts, so the zero lies at 50 * 10 / 40 = 12.5 mV. A requested step of 0 selects the default of
// 40 mV, which reads -22 counts and gives 40 * 10 / 32 = 12.5 mV again.
TEST(AutoOffset, WorkedCrossingAndTheDefaultProbeStep) {
    struct Case {
        double jp_delta;
        double probe_jp;
    };
    for (const Case& k : {Case{50.0, 50.0}, Case{0.0, 40.0}}) {
        AutoFakeHardware hw({.nchans = 1});
        std::vector<double> jp_seen;
        // 10 counts at JP 0 and -30 at JP 50 (0.8 counts per mV, falling).
        hw.respond = [&](const ProbeSample& p) {
            // Sample 0 comes once per capture on this single channel, so the list holds one JP per
            // probe and its second entry is the JP of the second capture.
            if (p.index == 0) jp_seen.push_back(hw.getJP(0));
            return 10.0 - 0.8 * hw.getJP(0) + 400.0 * p.command;
        };
        hw.autoOffset(k.jp_delta, 0);
        ASSERT_GE(jp_seen.size(), 2u);
        EXPECT_EQ(jp_seen[1], k.probe_jp);
        EXPECT_NEAR(hw.getJP(0), 12.5, 0.5);
    }
}

TEST(AutoOffset, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        int model;
        int code;
    };
    // The expected code 0 means that the call returns without throwing: Obrivan skips the
    // procedure quietly, whereas an amplifier lacking the JP register reports an error. Neither
    // may start an acquisition or touch the hold or the stimulus, which the empty log shows.
    for (const Case& k : {Case{"Obrivan has no auto offset", PELMORA_HW_MODEL_OBRIVAN, 0},
                          Case{"no JP register", PELMORA_HW_MODEL_AUTO_DETECT, PELMORA_ERR_NOT_SUPPORTED}}) {
        AutoFakeHardware hw({.model = k.model, .nchans = 1});
        const AmplifierState before = snapshot(hw);
        EXPECT_EQ(thrownCode([&] { hw.autoOffset(50.0, 0); }), k.code) << k.name;
        EXPECT_TRUE(hw.log.empty()) << k.name;
        EXPECT_EQ(differences(snapshot(hw), before), "") << k.name;
    }
    AutoFakeHardware hw({.nchans = 1});
    hw.respond = [](const ProbeSample&) { return 5.0; };  // the JP has no effect: no crossing
    // The JP is neither 0 nor the 50 mV probe step, so the caller's own value can be told from one
    // that the procedure left behind.
    hw.setJP(0, 3.0);
    const AmplifierState before = snapshot(hw);
    EXPECT_EQ(thrownCode([&] { hw.autoOffset(50.0, 0); }), PELMORA_ERR_INTERNAL);
    EXPECT_EQ(differences(snapshot(hw), before), "");
    // A JP that barely acts crosses zero far beyond the register's range: a
    // failure, never a code outside the range.
    hw.respond = [&](const ProbeSample&) { return 100.0 - 0.02 * hw.getJP(0); };
    // The crossing would be at 100 / 0.02 = 5000 mV. The failure is found after the probes have
    // moved the JP, so the earlier value has to be put back before the error leaves.
    EXPECT_EQ(thrownCode([&] { hw.autoOffset(50.0, 0); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(differences(snapshot(hw), before), "");
    EXPECT_EQ(thrownCode([&] { hw.autoOffset(50.0, 1); }), PELMORA_ERR_INVALID_STIMULUS);
}

TEST(AutoComp, NothingSelectedCorrectsTheJunctionPotentialOfAdjustingChannelsOnly) {
    AutoFakeHardware hw({.nchans = 2});
    attachCell(hw);
    // A nonzero adjust mode opts a channel into the JP correction even with every selection flag
    // off. Channel 1 has mode 0 and must keep its JP of 0.
    hw.offset_adjust_modes = {1, 0};
    for (int c : {0, 1}) {
        hw.registers.jp_en->setValue(c, 1);
        // Both channels start with artifact subtraction on, because the run has to clear it for
        // the whole group, including the channel whose JP it leaves alone.
        hw.channels[std::size_t(c)].artifactEnable.store(true);
    }
    hw.autoCompensate(0.0, 0.01, 0.01, 0.01, false, false, false, false, false, false, false, false, 0.0, 2, 0);
    EXPECT_NEAR(hw.getJP(0), -30.0, 1.0);
    EXPECT_EQ(hw.getJP(1), 0.0);
    EXPECT_EQ(hw.probes, 3);
    for (int c : {0, 1}) EXPECT_FALSE(hw.channels[std::size_t(c)].artifactEnable.load());
}

TEST(AutoComp, LeakAndFastCapacitanceAreMeasuredAndSet) {
    AutoFakeHardware hw({.nchans = 2});
    attachCell(hw);
    // The flags select the leak, the fast capacitance and the artifact, in that order. The
    // artifact flag is why the subtraction is on afterwards, where the run with nothing selected
    // leaves it off.
    hw.autoCompensate(0.0, 0.01, 0.01, 0.01, true, false, true, false, false, false, false, true, 0.0, 2, 0);
    for (int c : {0, 1}) {
        EXPECT_EQ(hw.registers.leak_en->getValue(c), 1);
        EXPECT_NEAR(hw.registers.leak->getPct(c), 100.0 * 127 / 255, 0.5) << "half the range cancels the leak";
        EXPECT_NEAR(hw.registers.leak_fine->getPct(c), 50.0, 0.5);
        EXPECT_GE(hw.registers.cfast->getPct(c), 90.0) << "the transient is cancelled";
        EXPECT_TRUE(hw.channels[std::size_t(c)].artifactEnable.load());
        // The artifact covers one step window: 10 ms at the fake's sample period of 0.1 ms gives
        // 100 samples.
        EXPECT_EQ(hw.autoArtifactGetSize(c), 100);
    }
    // Baseline, leak trial, CFast probe, two verification probes.
    EXPECT_EQ(hw.probes, 5);
    EXPECT_FALSE(hw.vcmds[0].get_is_owned());
}

// A step of a few counts on a standing current between two counts: the leak
// comes from the levels above the exact baseline, not a rounded one (which
// would add half a count to a 4-count step and 16 register steps to the leak).
TEST(AutoComp, SmallLeakOnAFractionalBaselineIsFoundWithinAStep) {
    AutoFakeHardware hw({.nchans = 1});
    hw.respond = [&hw](const ProbeSample& p) {
        // The register value is taken as a fraction of its range, so the simulated correction does
        // not depend on the register's units.
        const double leak = hw.getLeak(0) / hw.registers.leak->getMax();
        // The standing current alternates between 2 and 3 counts, a mean of 2.5. A 10 mV step adds
        // 400 * 0.01 = 4 counts, and the register takes away 8 counts at full range, so half the
        // range cancels the step.
        return 2.0 + (p.index % 2) + 400.0 * p.command - 800.0 * leak * p.command;
    };
    hw.autoCompensate(0.0, 0.01, 0.01, 0.01, true, false, false, false, false, false, false, false, 0.0, 2, 0);
    // The tolerance is half of one register step out of 255, about 0.2 percent. A baseline rounded
    // down to 2 would turn 4 counts into 4.5 and miss it by far.
    EXPECT_NEAR(hw.registers.leak->getPct(0), 100.0 * 127 / 255, 0.5 * 100.0 / 255);
}

TEST(AutoComp, DigitalLeakTakesTheStepCurrent) {
    AutoFakeHardware hw({.nchans = 1});
    attachCell(hw);
    // The digital leak is a conductance in real units, so the channel's scale enters the result: 4
    // counts become 4 pA, and 4 pA over 10 mV is 4e-10 S.
    hw.channels[0].i2dScale.store(1e-12);
    hw.autoCompensate(0.0, 0.01, 0.01, 0.01, false, true, false, false, false, false, false, false, 0.0, 1, 0);
    // 4 counts per 10 mV step at 1 pA per count.
    EXPECT_NEAR(hw.channels[0].getDigitalLeak(), 4e-12 / 0.01, 1e-12);
    EXPECT_TRUE(hw.channels[0].getDigitalLeakEnable());
}

TEST(AutoComp, BadArgumentsAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        double v_step, t_step;
        int iterations, stimulus, code;
    };
    // The arguments a case does not name stay valid, so its code can be traced to one cause. The
    // short window of 1.1 ms holds 11 samples at 0.1 ms.
    const Case cases[] = {
        {"no step", 0.0, 0.01, 1, 0, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"not a number", std::nan(""), 0.01, 1, 0, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"no cycle", 0.01, 0.01, 0, 0, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"window too short to level", 0.01, 0.0011, 1, 0, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"stimulus", 0.01, 0.01, 1, 1, PELMORA_ERR_INVALID_STIMULUS},
    };
    for (const Case& k : cases) {
        AutoFakeHardware hw({.nchans = 1});
        attachCell(hw);
        const AmplifierState before = snapshot(hw);
        EXPECT_EQ(thrownCode([&] {
                      // Every selection is on, so a call that got past the argument checks would
                      // have work to do and would show up in the log.
                      hw.autoCompensate(0.0, 0.01, k.v_step, k.t_step, true, true, true, true, true, true, true, true,
                                        0.0, k.iterations, k.stimulus);
                  }),
                  k.code)
            << k.name;
        EXPECT_TRUE(hw.log.empty()) << k.name;
        EXPECT_EQ(differences(snapshot(hw), before), "") << k.name;
    }
}

TEST(AutoComp, WhileTracingEveryProbeLeavesItsCapture) {
    const auto dir = pelmora_test::tempPath("pelmora_autocomp_");
    // Files left by an earlier run would enter the set of names compared below, so the directory
    // has to start empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    AutoFakeHardware hw({.nchans = 2, .nstimuli = 2});
    hw.stimulus2chan_map[0] = {0};
    hw.stimulus2chan_map[1] = {1};
    attachCell(hw);
    // An open trace file switches the captures on, and they land in its directory.
    qdu::open_trace_file((dir / "trace.txt").string());
    // The run uses stimulus 1, which gives the captures their s1_ prefix. One cycle still takes
    // two capacitance probes and a second baseline.
    hw.autoCompensate(0.0, 0.01, 0.01, 0.01, true, false, true, false, false, true, false, false, 0.0, 1, 1);
    qdu::close_trace_file();
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    // The whole set is compared, so a missing capture fails and so does an unexpected one. The
    // trace file itself is part of the set.
    EXPECT_EQ(names, (std::set<std::string>{"trace.txt", "s1_autocomp_baseline.qrf", "s1_autocomp_leak.qrf",
                                            "s1_autocomp_cap_0.qrf", "s1_autocomp_cap_1.qrf",
                                            "s1_autocomp_baseline2.qrf"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace DariduzUVO::autotest
