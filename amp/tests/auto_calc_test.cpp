// The capacitance calculation, the artifact templates and the
// frequency-boost kernel.
#include <numeric>

#include "auto_fixture.h"

namespace DariduzUVO::autotest {
namespace {

// A generator that plays back a list, then repeats it.
class Scripted : public RandomSource {
public:
    explicit Scripted(std::vector<unsigned> v) : values(std::move(v)) {}
    // The modulo starts the list over at its end, so the list must not be empty. i is not reset
    // and thus counts the draws made so far.
    unsigned next() override { return values[i++ % values.size()]; }
    std::vector<unsigned> values;
    std::size_t i = 0;
};

struct CalcResult {
    double leak = -1.0, digital = -1.0;
    std::vector<double> registers;
};

// Runs the calculation with a fixed seed, so repeated runs give the same result. base and
// responses are changed in place, and tests that need the inputs afterwards must copy them first.
// The outputs start at -1, so a value that was never written stands out.
CalcResult calc(std::vector<double>& base, std::vector<double>& leak_response, double F, double M, bool digital,
                std::vector<std::vector<double>>& responses, double v_step = 0.01, double bias = 0.0,
                double scale = 1e-12) {
    CalcResult r;
    r.registers.assign(responses.size(), -1.0);
    SeededRandom random(7);
    pelmora_auto_calibrate_c_calc(v_step, scale, base, leak_response, F, M, digital, responses, 1.0, bias, r.leak,
                                  r.digital, r.registers, random);
    return r;
}

TEST(AutoCalc, DigitalLeakFollowsThePulseLevel) {
    std::vector<double> base(40, 20.0), none;
    std::vector<std::vector<double>> no_registers;
    const CalcResult r = calc(base, none, 0.0, 1.0, true, no_registers);
    // The level of 20 times the scale of 1e-12, divided by the step of 0.01, gives 2e-9.
    EXPECT_DOUBLE_EQ(r.digital, 2e-9);
    EXPECT_EQ(r.leak, 0.0);
    EXPECT_EQ(base, std::vector<double>(40, 0.0)) << "the level is taken out";

    std::vector<double> biased(40, 20.0);
    // The bias counts in units of 1e-9 and is subtracted, so 0.5 leaves 1.5e-9. A fresh input is
    // needed because the first call has emptied base.
    EXPECT_DOUBLE_EQ(calc(biased, none, 0.0, 1.0, true, no_registers, 0.01, 0.5).digital, 2e-9 - 0.5e-9);
}

TEST(AutoCalc, LeakFractionIsLimitedQuantizedAndAppliedToTheResponses) {
    struct Case {
        const char* name;
        double base_level, leak_level, F, M;
        double leak;
    };
    // The fraction is F * base / (base - leak), held between 0 and the smaller of M and 1, then
    // cut to a whole number of 255ths. Limited: 0.5 * 100 / 80 = 0.625 becomes 0.5, and 127.5
    // becomes 127. Above one: 0.5 * 100 / 10 = 5 becomes 1. Opposite sign: -2.5 becomes 0.
    const Case cases[] = {
        {"equal levels", 50, 50, 0.3, 1.0, 0.0},
        {"limited by the maximum", 100, 20, 0.5, 0.5, 100.0 * 127 / 255},
        {"within range", 100, 50, 0.3, 1.0, 100.0 * 153 / 255},  // 0.6 -> 153/255
        {"above one", 100, 90, 0.5, 9.0, 100.0},
        {"opposite sign", 100, 120, 0.5, 1.0, 0.0},
    };
    for (const Case& k : cases) {
        std::vector<double> base(40, k.base_level), leak(40, k.leak_level);
        std::vector<std::vector<double>> no_registers;
        const CalcResult r = calc(base, leak, k.F, k.M, false, no_registers);
        EXPECT_NEAR(r.leak, k.leak, 1e-9) << k.name;
        const double q = r.leak / 100.0;
        // The base moves toward the leak response by q / F of their difference. Within range this
        // is 100 - 50 * 0.6 / 0.3 = 0, so the leak is cancelled completely; the limited case
        // leaves a rest.
        EXPECT_NEAR(base[0], k.base_level + (k.leak_level - k.base_level) * q / k.F, 1e-9) << k.name;
    }
    std::vector<double> base(40, 1.0), leak(40, 0.5);
    std::vector<std::vector<double>> none;
    // F = 0 is refused here because a leak response is given; the digital test above passes the
    // same F without one and succeeds.
    EXPECT_EQ(thrownCode([&] { calc(base, leak, 0.0, 1.0, false, none); }), PELMORA_ERR_INTERNAL) << "F = 0";
    std::vector<double> short_base(10, 1.0), empty;
    EXPECT_EQ(thrownCode([&] { calc(short_base, empty, 0.0, 1.0, false, none); }), PELMORA_ERR_INTERNAL)
        << "no level window";
}

// A transient that a register at 100 % cancels exactly.
std::vector<double> transient(int n, double amplitude) {
    std::vector<double> t(static_cast<std::size_t>(n));
    // Falls by a factor of e every three samples, so with 40 samples the last value is some two
    // millionths of the first.
    for (int i = 0; i < n; ++i) t[std::size_t(i)] = amplitude * std::exp(-i / 3.0);
    return t;
}

TEST(AutoCalc, OneRegisterCancelsTheTransientAndTheResidualIsThatOfTheResult) {
    for (double fraction : {1.0, 0.4}) {
        const int n = 40;
        std::vector<double> base = transient(n, 100.0), empty;
        // Kept because the calculation overwrites base with the residual, while the expected
        // values need the input.
        const std::vector<double> base_in = base;
        // The level that the calculation takes out of the base, averaged between samples 8 and 30
        // for n = 40.
        const double D = autocomp::windowed_average(base_in, n / 4 - 2, 3 * n / 4);
        // The register at 100 % leaves base - (transient / fraction).
        std::vector<std::vector<double>> responses(1, base);
        // With fraction 0.4 the full register removes 2.5 times the transient: the first sample
        // goes from 100 to -150. A setting of 40 % therefore cancels it exactly, and with fraction
        // 1.0 a setting of 100 % does.
        for (int i = 0; i < n; ++i) responses[0][std::size_t(i)] -= base_in[std::size_t(i)] / fraction;
        const std::vector<double> raw = responses[0];
        const CalcResult r = calc(base, empty, 0.0, 1.0, false, responses);
        // The tolerance of 1.5 percentage points is for the search, which need not hit the exact
        // setting. The residual below is checked tightly against whatever setting was found.
        EXPECT_NEAR(r.registers[0], 100.0 * fraction, 1.5) << fraction;
        // The setting as a whole number of 255ths, cut and not rounded: 40 % gives 102/255. The
        // residual must belong to this value and not to the unrounded result.
        const double q = std::trunc(r.registers[0] / 100.0 * 255.0) / 255.0;
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(base[std::size_t(i)], base_in[std::size_t(i)] - D + q * (raw[std::size_t(i)] - base_in[std::size_t(i)]),
                        1e-9)
                << i;
    }
}

TEST(AutoCalc, SweepStaysInsideTheWindowWhenTheMixKeepsGrowing) {
    const int n = 24;
    std::vector<double> base(std::size_t(n), 0.0), empty;
    std::vector<std::vector<double>> responses(3, std::vector<double>(std::size_t(n)));
    for (int i = 0; i < n; ++i) {
        base[std::size_t(i)] = 10.0 * i;
        // The responses grow far faster than the base, 1000 i² against 10 i, so adding a
        // register's share makes the mix larger toward the end instead of settling it.
        for (auto& r : responses) r[std::size_t(i)] = 1000.0 * i * i;
    }
    const CalcResult r = calc(base, empty, 0.0, 1.0, false, responses);
    // No particular setting is expected for such input, just one between 0 and 100 %. The
    // comparison also fails for NaN.
    for (double v : r.registers) EXPECT_TRUE(v >= 0.0 && v <= 100.0) << v;
}

TEST(AutoCalc, TheSearchDrawsFromItsOwnGenerator) {
    SeededRandom a(1), b(1), c(2);
    std::vector<unsigned> va, vb, vc;
    for (int i = 0; i < 8; ++i) {
        va.push_back(a.next());
        vb.push_back(b.next());
        vc.push_back(c.next());
    }
    EXPECT_EQ(va, vb);
    EXPECT_NE(va, vc);
    // The result depends only on the inputs and the draws.
    for (int run = 0; run < 2; ++run) {
        // Built anew in each run, since the calculation changes its inputs.
        std::vector<double> base = transient(40, 80.0), empty;
        std::vector<std::vector<double>> responses(2, std::vector<double>(40, 0.0));
        Scripted draws({10, 700, 90, 100});
        double leak = 0, digital = 0;
        std::vector<double> out(2);
        pelmora_auto_calibrate_c_calc(0.01, 1e-12, base, empty, 0, 1, false, responses, 1.0, 0.0, leak, digital, out,
                                      draws);
        // 2000 draws at two a step are 1000 search steps. Both runs must take the same number, as
        // nothing else may draw from this generator.
        EXPECT_EQ(draws.i, 2000u) << "two draws per search step";
    }
}

// ---- Artifact templates -------------------------------------------------------------

TEST(AutoArtifact, TemplateIsTaperedAfterTheDecayStartAndRampsInTheTail) {
    struct Case {
        double fraction;
        int k;
        double taper;
    };
    // x[k] = k, so the tail mean of the last 25 of 100 values is 87.
    const Case cases[] = {{0.8, 2, 1.0},  {0.8, 80, 1.0}, {0.8, 81, 0.95},        {0.8, 99, 0.05},
                          {1.0, 99, 1.0}, {1.5, 99, 1.0}, {0.0, 0, 1.0},          {0.0, 50, 0.5}};
    for (const Case& c : cases) {
        AutoFakeHardware hw({.nchans = 2});
        hw.artifact_decay_start = c.fraction;
        std::vector<std::vector<double>> x(2, std::vector<double>(100));
        for (auto& v : x) std::iota(v.begin(), v.end(), 0.0);
        // All channels are updated by one call; the checks look at the second, so an update that
        // stopped after the first would fail.
        autoArtifactUpdateHelper(hw, x, 100, 0.5, 0);
        // The tail mean is brought in over the first five samples, so the template keeps its first
        // value. For k = 2 it counts 0.4 times: (2 - 34.8) / 0.5 = -65.6.
        const double ramp = c.k < 5 ? c.k / 5.0 : 1.0;
        const auto t = autocomp::artifactTemplate(hw.channels[1]);
        ASSERT_EQ(t.size(), 100u);
        // With a decay start of 0.8 the taper begins after sample 80 and falls in a line over the
        // last 20: at 81 it is 19/20, giving 0.95 * (81 - 87) / 0.5 = -11.4. A start of 1.0 or
        // more leaves the template untapered.
        EXPECT_NEAR(t[std::size_t(c.k)], c.taper * (c.k - 87.0 * ramp) / 0.5, 1e-9) << c.fraction << " k=" << c.k;
        EXPECT_TRUE(hw.channels[1].artifactEnable.load());
    }
}

TEST(AutoArtifact, AZeroStepOrATooShortWindowIsRefusedAndChangesNothing) {
    AutoFakeHardware hw({.nchans = 2});
    const std::vector<double> old = {1.0, 2.0};
    // A template of two values, unlike the ten samples offered below, so its size shows whether a
    // refused update replaced it.
    hw.autoArtifactSet(0, old.data(), 2);
    std::vector<std::vector<double>> x(2, std::vector<double>(10, 1.0));
    EXPECT_EQ(thrownCode([&] { autoArtifactUpdateHelper(hw, x, 10, 0.0, 0); }), PELMORA_ERR_INVALID_STIMULUS);
    EXPECT_EQ(thrownCode([&] { autoArtifactUpdateHelper(hw, x, 3, 0.1, 0); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(hw.autoArtifactGetSize(0), 2);
    EXPECT_FALSE(hw.channels[0].artifactEnable.load());
    EXPECT_EQ(thrownCode([&] { hw.autoArtifactUpdate(0.0, 0.01, 0.0, 0.01, 1, 0); }), PELMORA_ERR_INVALID_STIMULUS);
    EXPECT_EQ(thrownCode([&] { hw.autoArtifactUpdate(0.0, 0.01, 0.1, 0.01, 0, 0); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(thrownCode([&] { hw.autoArtifactUpdate(0.0, 0.01, 0.1, 0.01, 1, 1); }), PELMORA_ERR_INVALID_STIMULUS);
    // The log is still empty, so the three refusals came before the amplifier was asked to do
    // anything it records.
    EXPECT_TRUE(hw.log.empty());
}

TEST(AutoArtifact, TemplatesReadWriteAndCapacitance) {
    AutoFakeHardware hw({.nchans = 2});
    hw.channels[1].i2dScale.store(2e-12);
    const std::vector<double> amps = {4e-12, 6e-12, 8e-12, 2e-12};
    hw.autoArtifactSet(1, amps.data(), 4);
    EXPECT_EQ(hw.autoArtifactGetSize(1), 4);
    // The template is stored but switched off, and then the capacitance reads 0. Once enabled it
    // is the sum of the four values, 20e-12, times 1e-4.
    EXPECT_EQ(hw.autoArtifactGetCapacitance(1), 0.0) << "off";
    hw.autoArtifactEnable(true, 0);
    EXPECT_DOUBLE_EQ(hw.autoArtifactGetCapacitance(1), 20e-12 * 1e-4);

    std::vector<double> out(4, 0.0);
    int actual = -1;
    // Three of the four stored values are asked for, and the count reports what was copied, not
    // what is stored.
    hw.autoArtifactGet(1, out.data(), 3, &actual);
    EXPECT_EQ(actual, 3);
    EXPECT_DOUBLE_EQ(out[2], 8e-12);
    hw.autoArtifactGet(1, out.data(), 0, &actual);
    EXPECT_EQ(actual, 0);
    EXPECT_EQ(thrownCode([&] { hw.autoArtifactGet(1, out.data(), 3, nullptr); }), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { hw.autoArtifactSet(1, nullptr, 3); }), PELMORA_ERR_ARGUMENT_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { hw.autoArtifactGetSize(2); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(thrownCode([&] { hw.autoArtifactDecayStart(std::nan("")); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(hw.autoArtifactDecayStart(0.5), 0);
    EXPECT_EQ(hw.artifact_decay_start, 0.5);
}

TEST(AutoArtifact, UpdateAveragesItsProbesAndLeavesSubtractionOn) {
    AutoFakeHardware hw({.nchans = 2});
    // First probe: transient 100, second: 300; their mean is 200 at the step.
    hw.respond = [&hw](const ProbeSample& p) {
        if (p.command == 0.0) return 0.0;
        // The fake counts a probe before it asks for that probe's samples, so the count is 1
        // throughout the first. The two answers differ so that the average can be told from
        // either.
        return (hw.probes == 1 ? 100.0 : 300.0) * std::exp(-p.since_change / 2.0);
    };
    ASSERT_EQ(hw.autoArtifactUpdate(0.0, 0.002, 0.1, 0.004, 2, 0), 0);
    const auto t = autocomp::artifactTemplate(hw.channels[0]);
    // The step of 0.004 s gives 40 samples, 0.1 ms each.
    ASSERT_EQ(t.size(), 40u);
    // The tail mean has no share in the first sample, so this is the plain average of 100 and 300,
    // divided by the step of 0.1.
    EXPECT_NEAR(t[0], 200.0 / 0.1, 1e-6);
    // Two samples after the change the answers have fallen by a factor of e, to 36.8 and 110.4.
    // The expected 37 and 110 show that samples arrive as whole counts.
    EXPECT_NEAR(t[2], (37.0 + 110.0) / 2 / 0.1, 1e-6) << "the tail is near 0";
    EXPECT_TRUE(hw.channels[0].artifactEnable.load());
    EXPECT_EQ(hw.probes, 2);
    EXPECT_FALSE(hw.vcmds[0].get_is_owned());
}

// ---- Frequency boost -------------------------------------------------------------------

TEST(AutoBoost, KernelDeconvolvesOneResponseIntoTheOther) {
    std::vector<double> r0(60);
    // A response that begins at 0.5 and climbs toward 1.5; its first value is not zero, which the
    // kernel needs, as the last checks show.
    for (std::size_t i = 0; i < r0.size(); ++i) r0[i] = 1.0 - std::exp(-double(i) / 5.0) + 0.5;
    std::vector<double> twice = r0;
    for (double& v : twice) v *= 2.0;
    for (auto [r1, tap] : {std::pair{r0, 1.0}, std::pair{twice, 2.0}}) {
        const auto k = boostKernel(r0, r1);
        ASSERT_EQ(k.size(), 100u);
        // Equal responses give a single 1 at tap 49 of 100, a filter that passes the signal
        // unchanged but for a delay. A response twice as large gives a 2 there.
        for (std::size_t i = 0; i < 100; ++i) EXPECT_NEAR(k[i], i == 49 ? tap : 0.0, 1e-9) << i;
    }
    std::vector<double> zero_start = r0;
    zero_start[0] = 0.0;
    // Unusable input is reported by an empty kernel and not by an exception, so a caller has to
    // test for it.
    EXPECT_TRUE(boostKernel(zero_start, r0).empty());
    EXPECT_TRUE(boostKernel(std::vector<double>(10, 1.0), std::vector<double>(10, 1.0)).empty());
}

TEST(AutoBoost, InstallsEachKernelAndRestoresTheGains) {
    AutoFakeHardware hw({.nchans = 2});
    attachCell(hw);
    // The two channels get different gains, so a restore that gave both the same one would be
    // caught.
    hw.setGainIndex(0, 2, true);
    hw.setGainIndex(1, 3, true);
    hw.autoFrequencyBoostFilter(7, 0);
    EXPECT_EQ(hw.getGainIndex(0), 2);
    EXPECT_EQ(hw.getGainIndex(1), 3);
    const auto k = autocomp::filterKernel(hw.channels[1]);
    ASSERT_EQ(k.size(), 100u);
    EXPECT_NEAR(k[49], 1.0, 1e-6) << "the cell answers alike at every gain";
    EXPECT_FALSE(hw.vcmds[0].get_is_owned());
}

TEST(AutoBoost, NoResponseInstallsNothingAndReportsIt) {
    AutoFakeHardware hw({.nchans = 2});
    hw.setGainIndex(1, 3, true);
    // Taken after the gain was set, so the comparison also covers the return to gain 3 once the
    // update has failed. No cell is attached here, unlike in the test above.
    const AmplifierState before = snapshot(hw);
    EXPECT_EQ(thrownCode([&] { hw.autoFrequencyBoostFilter(0, 0); }), PELMORA_ERR_INTERNAL);
    EXPECT_EQ(differences(snapshot(hw), before), "");
}

}  // namespace
}  // namespace DariduzUVO::autotest
