// The analysis functions against the model cell: step responses of circuits
// with known values give those values back, and bad input gives defined results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "model_cell.h"
#include "pelmora_analysis.h"

using namespace pelmora::sim;

namespace {

// Most inputs are sweeps that record takes from a simulated cell, so the true resistances and
// capacitance are known and the results are compared with them as ratios. Other tests use
// hand-built arrays or plain numbers, where the expected value follows from arithmetic. KnownCell
// runs the whole chain: the three step functions on one sweep, then their results into the series
// and seal solver. The remaining tests pin down the edge cases: no transient, no steady current,
// very short steps, invalid arguments and the choice of noise window.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The first step_index samples are the baseline and the rest the response. The amplitude is the
// signed change from the holding level, not the absolute command.
struct Sweep {
    std::vector<float> samples;
    int step_index = 0;
    double amplitude = 0;
    double period = 0;
    int n() const { return static_cast<int>(samples.size()); }
};

// A sweep as the acquisition records it: `base` samples at `hold`, then `len`
// samples at hold + step, after the cell has settled at the holding level.
Sweep record(const CellParams& p, const HeadstageSettings& hs, double period, double hold, double step, int base,
             int len, double voltsPerCount = 0, std::uint64_t seed = 7) {
    ModelCell cell(p, seed);
    cell.setHeadstage(hs);
    cell.setSamplePeriod(period);
    // These outputs are thrown away. At 2 us per sample the loop still covers 40 ms, some 250 time
    // constants of the FastSamplingNoSeal cell, so settling at the holding level does not leak
    // into the baseline.
    for (int i = 0; i < 20000; ++i)
        cell.step(hold);
    Sweep s;
    s.step_index = base;
    s.amplitude = step;
    s.period = period;
    // Through the ADC when a count size is given, back in amperes.
    auto measure = [&](double command) {
        // Each call advances the cell by one sample, so the baseline loop must run before the step
        // loop.
        const double amps = cell.step(command);
        if (voltsPerCount == 0)
            return static_cast<float>(amps);
        // Current to feedback volts, to whole counts, and back the same way, which leaves the
        // rounding of the converter in the sample.
        return static_cast<float>(toCounts(amps * hs.feedback_ohm, voltsPerCount) * voltsPerCount / hs.feedback_ohm);
    };
    for (int i = 0; i < base; ++i)
        s.samples.push_back(measure(hold));
    for (int i = 0; i < len; ++i)
        s.samples.push_back(measure(hold + step));
    return s;
}

double rtotal(const Sweep& s) {
    return pelmora_analysis_Rtotal_f(s.samples.data(), s.n(), s.step_index, s.amplitude, s.period);
}
double cmem(const Sweep& s) {
    return pelmora_analysis_Cmembrane_f(s.samples.data(), s.n(), s.step_index, s.amplitude, s.period);
}
double tau(const Sweep& s) {
    return pelmora_analysis_tau_f(s.samples.data(), s.n(), s.step_index, s.amplitude, s.period);
}

struct CellCase {
    std::string name;
    CellParams cell;
    double period;
    double hold, step;
    double bessel_hz = 0;
    double offset_amp = 0;
    double volts_per_count = 0;  // 0: not quantised
};

CellParams wholeCell(double rs, double rm, double cm, double seal, double cpip = 5e-12) {
    CellParams p;
    p.rs = rs;
    p.rm = rm;
    p.cm = cm;
    p.seal = seal;
    p.cpip = cpip;
    return p;
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in messages instead
// of the raw bytes of the struct.
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class KnownCell : public ::testing::TestWithParam<CellCase> {};

TEST_P(KnownCell, GivesBackItsValues) {
    const CellCase& c = GetParam();
    HeadstageSettings hs;
    hs.cfast_farad = c.cell.cpip;  // fast transient compensated, as on a rig
    hs.bessel_hz = c.bessel_hz;
    hs.offset_amp = c.offset_amp;
    const CellParams& p = c.cell;
    // For Typical this is 33 pF times 9.80 Mohm, about 324 us. The step is then 242 samples at 20
    // us, and its last quarter, which gives the steady current, begins after about 11 time
    // constants, when the transient has died away.
    const double tauTrue = p.cm * p.rs * p.rm / (p.rs + p.rm);
    // Baseline of 100 samples and a step of 15 time constants.
    const int len = static_cast<int>(15 * tauTrue / c.period);
    const Sweep s = record(p, hs, c.period, c.hold, c.step, 100, len, c.volts_per_count);

    // The seal lies in parallel with the whole path Rs + Rm: for Typical, 2 Gohm beside 510 Mohm
    // gives about 406 Mohm.
    const double rtTrue = 1 / (1 / p.seal + 1 / (p.rs + p.rm));
    const double rt = rtotal(s), cm = cmem(s), t = tau(s);
    EXPECT_NEAR(rt / rtTrue, 1, 0.02) << rt;
    // The seal leak adds to the asymptotic current and so raises the estimate slightly, by about 1
    // % for Typical, which the 3 % band has to cover.
    EXPECT_NEAR(cm / p.cm, 1, 0.03) << cm;
    EXPECT_NEAR(t / tauTrue, 1, 0.03) << t;

    double rs = 0, rseal = 0;
    // The measured values go in, not the true ones, so their errors add up in Rs; hence its wider
    // 5 % band.
    EXPECT_EQ(pelmora_analysis_Rseries_Rseal(rt, cm, t, &rs, &rseal), 1);
    EXPECT_NEAR(rs / p.rs, 1, 0.05) << rs;
    // The solver cannot tell seal from membrane, so the expected value is the total less Rs, about
    // 396 Mohm for Typical and not the 500 Mohm of Rm.
    EXPECT_NEAR(rseal / (rtTrue - p.rs), 1, 0.03) << rseal;
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cells, KnownCell,
    ::testing::Values(CellCase{"Typical", wholeCell(10e6, 500e6, 33e-12, 2e9), 20e-6, 0, 0.01},
                      CellCase{"SmallCellNegativeStep", wholeCell(20e6, 1e9, 10e-12, 10e9), 10e-6, 0, -0.02},
                      CellCase{"LargeCellLowAccess", wholeCell(4e6, 150e6, 80e-12, 3e9), 20e-6, 0, 0.005},
                      CellCase{"HeldAtMinus70WithOffset", wholeCell(12e6, 300e6, 25e-12, 5e9), 20e-6, -0.07, 0.01,
                               0, 40e-12},
                      CellCase{"FastSamplingNoSeal", wholeCell(8e6, 800e6, 20e-12, 1e15, 0), 2e-6, 0, 0.01},
                      CellCase{"BesselFiltered", wholeCell(10e6, 500e6, 33e-12, 2e9), 10e-6, 0, 0.01, 10e3},
                      // 16-bit ADC over +-10 V at 500 Mohm: 0.6 pA per count.
                      CellCase{"Quantised", wholeCell(10e6, 500e6, 33e-12, 2e9), 20e-6, 0, 0.01, 0, 0, 10.0 / 32768}),
    [](const auto& info) { return info.param.name; });

TEST(Analysis, SealedPatchHasNoTransient) {
    CellParams p;
    p.kind = CellKind::Sealed;
    p.seal = 3e9;
    HeadstageSettings hs;
    hs.cfast_farad = p.cpip;
    const Sweep s = record(p, hs, 20e-6, 0, 0.01, 200, 1000);
    const double rt = rtotal(s);
    EXPECT_NEAR(rt / p.seal, 1, 0.03);
    // Exact comparison is right here: without a resolvable transient both functions return a
    // literal 0, not a small fitted value.
    EXPECT_EQ(tau(s), 0);
    EXPECT_EQ(cmem(s), 0);
    double rs = -1, rseal = -1;
    // A zero capacitance is accepted because the solver handles tau = 0 before it looks at cm. The
    // -1 start values show that both results were written.
    EXPECT_EQ(pelmora_analysis_Rseries_Rseal(rt, 0, 0, &rs, &rseal), 1);
    EXPECT_EQ(rs, 0);
    EXPECT_EQ(rseal, rt);
}

// The infinity depends on an exact zero difference. All samples are the same float and their sums
// are exact in double, so the mean of the 10 baseline samples equals that of the last 7 step
// samples.
TEST(Analysis, NoSteadyCurrentIsInfiniteResistance) {
    // Baseline and step tail at the same level: nothing flows at steady state.
    std::vector<float> v(40, 1e-12f);
    EXPECT_EQ(pelmora_analysis_Rtotal_f(v.data(), 40, 10, 0.01, 1e-5), kInf);
}

TEST(Analysis, BadStepInputGivesNaN) {
    const Sweep good = record(CellParams{}, HeadstageSettings{}, 20e-6, 0, 0.01, 50, 500);
    std::vector<float> withNaN = good.samples;
    // Sample 300 lies before the last quarter of the step, which starts at 425. Rtotal must still
    // give NaN, because the whole sweep is checked and not just the samples averaged.
    withNaN[300] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withInf = good.samples;
    withInf[10] = std::numeric_limits<float>::infinity();
    struct Bad {
        const char* what;
        const float* samples;
        int n, step_index;
        double amplitude, period;
    };
    const float* d = good.samples.data();
    const int n = good.n();
    // Each row spoils one argument of an otherwise valid call. With n = 550, a step index of 549
    // leaves a single step sample, one fewer than the two required.
    const Bad cases[] = {
        {"null samples", nullptr, n, 50, 0.01, 20e-6},
        {"n zero", d, 0, 50, 0.01, 20e-6},
        {"n negative", d, -5, 50, 0.01, 20e-6},
        {"no baseline", d, n, 0, 0.01, 20e-6},
        {"negative step index", d, n, -1, 0.01, 20e-6},
        {"step index at the end", d, n, n - 1, 0.01, 20e-6},
        {"step index beyond", d, n, n + 10, 0.01, 20e-6},
        {"zero amplitude", d, n, 50, 0.0, 20e-6},
        {"NaN amplitude", d, n, 50, kNaN, 20e-6},
        {"infinite amplitude", d, n, 50, kInf, 20e-6},
        {"zero period", d, n, 50, 0.01, 0.0},
        {"negative period", d, n, 50, 0.01, -1e-5},
        {"NaN period", d, n, 50, 0.01, kNaN},
        {"NaN sample", withNaN.data(), n, 50, 0.01, 20e-6},
        {"infinite sample", withInf.data(), n, 50, 0.01, 20e-6},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        EXPECT_TRUE(std::isnan(pelmora_analysis_Rtotal_f(b.samples, b.n, b.step_index, b.amplitude, b.period)));
        EXPECT_TRUE(std::isnan(pelmora_analysis_Cmembrane_f(b.samples, b.n, b.step_index, b.amplitude, b.period)));
        EXPECT_TRUE(std::isnan(pelmora_analysis_tau_f(b.samples, b.n, b.step_index, b.amplitude, b.period)));
    }
}

TEST(Analysis, ShortStepsAreDefined) {
    // Steps too short for a fit still give a resistance and a zero transient.
    const Sweep s = record(CellParams{}, HeadstageSettings{}, 20e-6, 0, 0.01, 10, 500);
    // The fit needs at least four samples after the one following the peak, so lengths 2 to 4
    // never reach it, while 5 and 6 may, depending on where the peak falls. That is why the loop
    // asks for finite results and not for zeros.
    for (int len : {2, 3, 4, 5, 6}) {
        SCOPED_TRACE(len);
        const int n = 10 + len;
        EXPECT_TRUE(std::isfinite(pelmora_analysis_Rtotal_f(s.samples.data(), n, 10, 0.01, 20e-6)));
        const double c = pelmora_analysis_Cmembrane_f(s.samples.data(), n, 10, 0.01, 20e-6);
        const double t = pelmora_analysis_tau_f(s.samples.data(), n, 10, 0.01, 20e-6);
        EXPECT_TRUE(std::isfinite(c));
        EXPECT_TRUE(std::isfinite(t));
        EXPECT_GE(t, 0);
    }
}

TEST(Analysis, SeriesAndSealSolveTheCircuit) {
    const double rs = 10e6, rm = 500e6, cm = 33e-12;
    const double t = cm * rs * rm / (rs + rm);
    double outRs = 0, outSeal = 0;
    // Here tau / cm is Rs Rm / (Rs + Rm), about 9.8 Mohm, and the root of the discriminant is Rm -
    // Rs = 490 Mohm. Rs then comes out as 1e16 / (510e6 + 490e6) = 10 Mohm.
    ASSERT_EQ(pelmora_analysis_Rseries_Rseal(rs + rm, cm, t, &outRs, &outSeal), 1);
    EXPECT_NEAR(outRs, rs, rs * 1e-9);
    EXPECT_NEAR(outSeal, rm, rm * 1e-9);

    // Rs = Rm is the largest time constant a total resistance allows.
    ASSERT_EQ(pelmora_analysis_Rseries_Rseal(2e8, 1e-11, 1e-11 * 0.5e8, &outRs, &outSeal), 1);
    // tau / cm is a quarter of the total, so the discriminant is zero but for rounding; the solver
    // takes a slightly negative one as zero instead of refusing it.
    EXPECT_NEAR(outRs, 1e8, 1);
    EXPECT_NEAR(outSeal, 1e8, 1);

    struct Bad {
        const char* what;
        double rtotal, cm, tau;
    };
    // In the first row tau / cm is 1e8, above the limit of 1e8 / 4. In the last it is 1e296, still
    // finite, and the negative discriminant rejects it.
    const Bad cases[] = {
        {"time constant too long for the resistance", 1e8, 1e-11, 1e-3},
        {"zero resistance", 0, 1e-11, 1e-4},
        {"negative resistance", -1e8, 1e-11, 1e-4},
        {"infinite resistance", kInf, 1e-11, 1e-4},
        {"NaN resistance", kNaN, 1e-11, 1e-4},
        {"zero capacitance", 1e8, 0, 1e-4},
        {"NaN capacitance", 1e8, kNaN, 1e-4},
        {"negative time constant", 1e8, 1e-11, -1e-4},
        {"NaN time constant", 1e8, 1e-11, kNaN},
        {"tiny capacitance", 1e8, 1e-300, 1e-4},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        // Reset so that a NaN left by the previous row cannot satisfy the checks.
        outRs = outSeal = 0;
        EXPECT_EQ(pelmora_analysis_Rseries_Rseal(b.rtotal, b.cm, b.tau, &outRs, &outSeal), 0);
        EXPECT_TRUE(std::isnan(outRs));
        EXPECT_TRUE(std::isnan(outSeal));
    }
    // tau / cm is 1e7, below the limit of 2.5e7, so a solution exists and the return value reports
    // it even with nowhere to store the results.
    EXPECT_EQ(pelmora_analysis_Rseries_Rseal(1e8, 1e-11, 1e-4, nullptr, nullptr), 1);
}

TEST(Analysis, RmsNoiseOfTheCellBaseline) {
    CellParams p;
    p.noise_rms = 2e-12;
    const Sweep s = record(p, HeadstageSettings{}, 20e-6, -0.06, 0.01, 4000, 100);
    // Passing step_index as the length keeps the step out. The 500 blocks of 8 leave 3500 degrees
    // of freedom, so for independent normal noise the estimate scatters by about 1.2 %, well
    // inside 5 %.
    EXPECT_NEAR(pelmora_analysis_rms_noise_f(s.samples.data(), s.step_index, 8) / p.noise_rms, 1, 0.05);
}

TEST(Analysis, RmsWindowLeavesSlowDriftOut) {
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0, 1e-12);
    std::vector<float> v(20000);
    // A float near 5e-9 resolves about 0.4 fA, so rounding is negligible beside 1 pA of noise.
    // Across a block of 64 samples the drift is only 64 fA.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(5e-9 + 1e-15 * static_cast<double>(i) + noise(gen));  // 20 pA of drift
    const int n = static_cast<int>(v.size());
    EXPECT_NEAR(pelmora_analysis_rms_noise_f(v.data(), n, 8) / 1e-12, 1, 0.03);
    EXPECT_NEAR(pelmora_analysis_rms_noise_f(v.data(), n, 64) / 1e-12, 1, 0.03);
    // One block of everything: the drift counts (its standard deviation is 20 pA / sqrt 12).
    const double whole = std::sqrt(1e-24 + std::pow(20e-12, 2) / 12);
    // Windows below 2 or above n fall back to one block, the same as n itself. The expected value
    // is about 5.9 pA against 1 pA for the short windows.
    for (int w : {0, 1, -3, n, n + 1})
        EXPECT_NEAR(pelmora_analysis_rms_noise_f(v.data(), n, w) / whole, 1, 0.03) << w;
}

TEST(Analysis, RmsExactValuesAndBadInput) {
    // Blocks {1,3} {5,7} {9}: squared deviations 4 over 2 degrees of freedom; the lone 9 is left out.
    const float v[] = {1, 3, 5, 7, 9};
    EXPECT_DOUBLE_EQ(pelmora_analysis_rms_noise_f(v, 5, 2), std::sqrt(2.0));
    // One block with mean 4: the squared deviations 9, 1, 1 and 9 add up to 20 over 3 degrees of
    // freedom.
    EXPECT_DOUBLE_EQ(pelmora_analysis_rms_noise_f(v, 4, 4), std::sqrt(20.0 / 3));
    const float withNaN[] = {1, std::numeric_limits<float>::quiet_NaN(), 3};
    EXPECT_TRUE(std::isnan(pelmora_analysis_rms_noise_f(nullptr, 5, 2)));
    EXPECT_TRUE(std::isnan(pelmora_analysis_rms_noise_f(v, 0, 8)));
    EXPECT_TRUE(std::isnan(pelmora_analysis_rms_noise_f(v, -4, 8)));
    // A single sample leaves no degree of freedom to divide by.
    EXPECT_TRUE(std::isnan(pelmora_analysis_rms_noise_f(v, 1, 8)));
    EXPECT_TRUE(std::isnan(pelmora_analysis_rms_noise_f(withNaN, 3, 8)));
}

}  // namespace
