// The model cell seen as a rig sees it: step responses that give back the
// circuit, compensations and leak subtraction that cancel at the cell's
// values, filters, noise and the ADC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "model_cell.h"

using namespace pelmora::sim;

namespace {

constexpr double kFast = 1.0 / 480e3;  // fastest sample period of the boards
constexpr double kStep = 0.01;         // probe step, V

// With the noise off, tests can hold results to relative tolerances as tight as 1e-9.
CellParams quiet(CellParams p) {
    p.noise_rms = 0;
    return p;
}

// Samples of a step from 0 V to `level` lasting `n` samples, after `pre` samples at 0 V.
std::vector<double> stepResponse(ModelCell& cell, double level, int n, int pre = 0) {
    // The cell is not reset here, so a second call continues from the state the first one left.
    // Several tests rely on this to let one cell settle again under new settings.
    for (int i = 0; i < pre; ++i)
        cell.step(0);
    std::vector<double> out(n);
    for (double& v : out)
        v = cell.step(level);
    return out;
}

// Averages the half-open range [from, to), which must not be empty.
double meanOf(const std::vector<double>& v, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i)
        s += v[i];
    return s / static_cast<double>(to - from);
}

// Current per volt once the capacitors are charged and carry nothing: the seal in parallel with
// whatever path the kind leaves open. With Rs 3 MOhm and Rm 200 MOhm, the whole-cell path adds 1 /
// 203 MOhm, about 4.93 nS, to the seal's share.
double steadyConductance(const CellParams& p) {
    switch (p.kind) {
    case CellKind::WholeCell:
        return 1 / p.seal + 1 / (p.rs + p.rm);
    case CellKind::Open:
        return 1 / p.seal + 1 / p.rs;
    case CellKind::Sealed:
        return 1 / p.seal;
    }
    return 0;
}

// Largest deviation from the steady level over the step.
double transientPeak(const std::vector<double>& r) {
    // The last sample stands for the steady level, so the response must be long enough to have
    // settled.
    const double ss = r.back();
    double peak = 0;
    for (double v : r)
        peak = std::max(peak, std::abs(v - ss));
    return peak;
}

struct Fit {
    double rs, rm, cm;
};

// Recovers Rs, Rm and Cm from a whole-cell step response whose samples are
// means over each period, knowing the seal.
Fit fitStep(const std::vector<double>& r, double period, double dv, double seal) {
    // The steady current is the mean of the last twentieth of the samples. Fewer than 20 samples
    // would leave that range empty and divide by zero.
    const double iss = meanOf(r, r.size() - r.size() / 20, r.size());
    // Log-linear fit of the decay over samples where it is well above zero.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    // The first two samples stay out of the fit, but time still counts from sample 0, so the
    // intercept extrapolates back to the start of the step.
    const double first = r[2] - iss;
    for (std::size_t k = 2; k < r.size(); ++k) {
        const double d = r[k] - iss;
        // The cut at 5 % comes after about three time constants (ln 20 is 3.0). Further out, a
        // small error in iss would dominate the logarithm, and d could reach zero or below.
        if (d < first * 0.05)
            break;
        const double t = static_cast<double>(k) * period, y = std::log(d);
        sx += t, sy += y, sxx += t * t, sxy += t * y, ++n;
    }
    // Ordinary least squares on ln(d) = ln(A) - t / tau; the denominator needs at least two
    // samples to differ from zero.
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / n;
    const double tau = -1 / slope;
    // Averaging a decay over one period scales it by tau / period * (1 - exp(-period / tau)). For
    // a period equal to tau that factor is 0.632, so the fitted intercept is divided by it to get
    // the amplitude at the instant of the step.
    const double amplitude = std::exp(intercept) / (tau / period * (1 - std::exp(-period / tau)));
    Fit f;
    // At the instant of the step the uncharged Cm bypasses Rm, so the current beyond the seal's
    // share is dv / Rs. The steady current then gives Rs + Rm, and tau = Cm * (Rs || Rm) gives Cm;
    // the three lines must run in this order.
    f.rs = dv / (amplitude + iss - dv / seal);
    f.rm = dv / (iss - dv / seal) - f.rs;
    f.cm = tau * (f.rs + f.rm) / (f.rs * f.rm);
    return f;
}

}  // namespace

TEST(ModelCell, StepResponseGivesBackTheCircuit) {
    CellParams small = defaultCellParams(0);
    // Here tau is 100 pF * 2.96 MOhm, about 296 us. At the 100 us period the fit then rests on
    // only about nine samples.
    small.rs = 3e6, small.rm = 200e6, small.cm = 100e-12;
    const CellParams cells[] = {defaultCellParams(0), defaultCellParams(7), small};
    const double periods[] = {kFast, 10e-6, 50e-6, 100e-6};
    for (const CellParams& base : cells) {
        CellParams p = quiet(base);
        p.cpip = 0;  // the fast transient is compensated away in a real fit
        const double tau = p.cm * p.rs * p.rm / (p.rs + p.rm);
        for (double period : periods) {
            SCOPED_TRACE(testing::Message() << "rs " << p.rs << " cm " << p.cm << " period " << period);
            ModelCell cell(p, 1);
            cell.setSamplePeriod(period);
            // Twenty time constants bring the decay down to about 2e-9 of its start, which the
            // 1e-6 steady-state check needs. The extra 20 samples keep fitStep's tail range from
            // being empty. For the `small` cell at 100 us this is 59 + 20 = 79 samples.
            const int n = static_cast<int>(20 * tau / period) + 20;
            const std::vector<double> r = stepResponse(cell, kStep, n);
            const Fit f = fitStep(r, period, kStep, p.seal);
            EXPECT_NEAR(f.rs / p.rs, 1, 0.03);
            EXPECT_NEAR(f.rm / p.rm, 1, 0.03);
            EXPECT_NEAR(f.cm / p.cm, 1, 0.03);
            // Steady state: the step through Rs + Rm in parallel with the seal.
            EXPECT_NEAR(r.back() / (kStep * steadyConductance(p)), 1, 1e-6);
        }
        // Sampled fast enough, the first samples reach the instantaneous V/Rs.
        ModelCell cell(p, 1);
        // Samples are means over a period, so the peak comes close to the instantaneous current
        // only when the period is short against tau; the 3 % tolerance takes up the rest.
        cell.setSamplePeriod(kFast);
        const std::vector<double> r = stepResponse(cell, kStep, 20);
        const double peak = *std::max_element(r.begin(), r.end());
        EXPECT_NEAR(peak / (kStep / p.rs + kStep / p.seal), 1, 0.03);
    }
}

TEST(ModelCell, KindsAndJunctionPotentialAtSteadyState) {
    for (CellKind kind : {CellKind::WholeCell, CellKind::Open, CellKind::Sealed}) {
        // One channel's cell is used for all three kinds, so only the current path differs between
        // the rounds.
        CellParams p = quiet(defaultCellParams(3));
        p.kind = kind;
        p.vj = 0.004;
        SCOPED_TRACE(static_cast<int>(kind));
        ModelCell cell(p, 1);
        cell.setSamplePeriod(100e-6);
        const double g = steadyConductance(p);
        // At 0 V the junction potential drives -vj through the cell.
        std::vector<double> r = stepResponse(cell, 0.0, 3000);
        EXPECT_NEAR(r.back(), -p.vj * g, 1e-6 * p.vj * g);
        r = stepResponse(cell, -0.07, 3000);
        // The junction potential subtracts from the command: -70 mV with vj at 4 mV puts -74 mV
        // across the conductance.
        EXPECT_NEAR(r.back(), (-0.07 - p.vj) * g, 1e-6 * 0.07 * g);
        // The correction at the junction potential cancels it.
        HeadstageSettings hs;
        hs.jp_volt = p.vj;
        // The setting changes on a running cell, so another 3000 samples, 0.3 s at this period,
        // let the current settle before the check.
        cell.setHeadstage(hs);
        r = stepResponse(cell, 0.0, 3000);
        EXPECT_NEAR(r.back(), 0, 1e-6 * p.vj * g);
    }
}

TEST(ModelCell, LeakSubtractionAtTheTruthZeroesTheSteadyCurrent) {
    for (CellKind kind : {CellKind::WholeCell, CellKind::Open, CellKind::Sealed}) {
        CellParams p = quiet(defaultCellParams(5));
        p.kind = kind;
        SCOPED_TRACE(static_cast<int>(kind));
        ModelCell cell(p, 1);
        cell.setSamplePeriod(50e-6);
        // 4000 samples of 50 us are 0.2 s, and the last one is taken as the steady current. The
        // later readings use the same length so that they compare like with like.
        const double before = stepResponse(cell, -0.06, 4000).back();
        HeadstageSettings hs;
        hs.leak_siemens = steadyConductance(p);
        cell.setHeadstage(hs);
        const double after = stepResponse(cell, -0.06, 4000).back();
        EXPECT_LT(std::abs(after), 1e-6 * std::abs(before));
        // Half the conductance leaves half the current.
        hs.leak_siemens /= 2;
        cell.setHeadstage(hs);
        // A ratio of 0.5 shows that the subtraction is proportional to the setting, which the zero
        // result above could not tell from a current that is simply switched off.
        EXPECT_NEAR(stepResponse(cell, -0.06, 4000).back() / before, 0.5, 1e-6);
    }
}

TEST(ModelCell, CompensationsAtTheTruthShrinkTheTransient) {
    const double periods[] = {kFast, 20e-6, 100e-6};
    for (double period : periods) {
        SCOPED_TRACE(period);
        const CellParams p = quiet(defaultCellParams(2));
        // Each response lasts 10 ms whatever the period, about 4800 samples at the fastest and 100
        // at the slowest, so transientPeak finds a settled last sample.
        const int n = static_cast<int>(0.01 / period);
        ModelCell bare(p, 1);
        bare.setSamplePeriod(period);
        const double raw = transientPeak(stepResponse(bare, kStep, n));

        ModelCell comp(p, 1);
        comp.setSamplePeriod(period);
        HeadstageSettings hs;
        // The settings equal the cell's own values, so the compensation should cancel most of the
        // charging current; the test asks for more than a tenfold reduction.
        hs.cfast_farad = p.cpip;
        hs.cslow_farad = p.cm;
        hs.rs_comp_ohm = p.rs;
        comp.setHeadstage(hs);
        const double left = transientPeak(stepResponse(comp, kStep, n));
        EXPECT_LT(left * 10, raw) << left << " of " << raw;

        // Cfast alone removes the whole transient of a seal without a cell.
        CellParams sp = p;
        // A sealed pipette has no membrane branch, which leaves cpip as the only source of the
        // transient and lets Cfast be tested by itself.
        sp.kind = CellKind::Sealed;
        ModelCell sealed(sp, 1);
        sealed.setSamplePeriod(period);
        const double sraw = transientPeak(stepResponse(sealed, kStep, n));
        HeadstageSettings fast;
        fast.cfast_farad = sp.cpip;
        ModelCell scomp(sp, 1);
        scomp.setSamplePeriod(period);
        scomp.setHeadstage(fast);
        // What is left is the seal current following the command's rise.
        const double sleft = transientPeak(stepResponse(scomp, kStep, n));
        EXPECT_LT(sleft, 1e-2 * sraw);
        EXPECT_LE(sleft, kStep / sp.seal);
        // Over-compensation inverts the transient.
        fast.cfast_farad = 2 * sp.cpip;
        // The reset discards the charge left by the previous step, so the new response starts from
        // rest like the raw one it is compared with.
        scomp.reset();
        scomp.setHeadstage(fast);
        const std::vector<double> over = stepResponse(scomp, kStep, n);
        // Doubling the setting leaves cpip - 2 * cpip = -cpip, roughly a mirror image of the raw
        // transient; half its height is enough to pass.
        EXPECT_LT(*std::min_element(over.begin(), over.end()), -0.5 * sraw);
    }
}

TEST(ModelCell, SlowBankIsLinearAndRemovesItsCharge) {
    const CellParams p = quiet(defaultCellParams(4));
    const double period = 10e-6;
    const int n = 2000;  // 20 ms: every bank time constant has settled
    // The reference has no bank compensation. Subtracting it from each later response leaves the
    // effect of the bank alone.
    ModelCell ref(p, 1);
    ref.setSamplePeriod(period);
    const std::vector<double> base = stepResponse(ref, kStep, n);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        std::vector<double> effect[2];
        for (int scale = 1; scale <= 2; ++scale) {
            HeadstageSettings hs;
            // One bank element at a time is set, first to 20 pF and then to 40 pF, so its charge,
            // linearity and time constant can be read without the others mixing in.
            hs.cslow_bank_farad[k] = scale * 20e-12;
            ModelCell cell(p, 1);
            cell.setSamplePeriod(period);
            cell.setHeadstage(hs);
            const std::vector<double> r = stepResponse(cell, kStep, n);
            for (int i = 0; i < n; ++i)
                effect[scale - 1].push_back(r[i] - base[i]);
        }
        double charge = 0, worst = 0, peak_at = 0, peak = 0;
        for (int i = 0; i < n; ++i) {
            charge += effect[0][i] * period;
            // Doubling the capacitance must double the effect in every sample, not just in total.
            worst = std::max(worst, std::abs(effect[1][i] - 2 * effect[0][i]));
            if (std::abs(effect[0][i]) > peak)
                peak = std::abs(effect[0][i]), peak_at = i * period;
        }
        // A capacitor takes C * V: 20 pF times 10 mV is 0.2 pC. The sign is negative because
        // compensation removes that charge from the reading.
        EXPECT_NEAR(charge, -20e-12 * kStep, 1e-3 * 20e-12 * kStep);
        EXPECT_LT(worst, 1e-9 * peak);
        // Time constants grow along the bank: the decay to 1/e takes about tau.
        int i = static_cast<int>(peak_at / period);
        while (i < n && std::abs(effect[0][i]) > peak / std::numbers::e)
            ++i;
        // The time counts from the step, not from the peak, so the two extra periods allow for the
        // peak's position and the sampling grid.
        EXPECT_NEAR(i * period, kCslowBankTau[k], 0.15 * kCslowBankTau[k] + 2 * period);
    }
}

TEST(ModelCell, CurrentClampSettlesAtIR) {
    for (CellKind kind : {CellKind::WholeCell, CellKind::Open, CellKind::Sealed}) {
        CellParams p = quiet(defaultCellParams(1));
        p.kind = kind;
        p.vj = 0.003;
        SCOPED_TRACE(static_cast<int>(kind));
        for (double period : {kFast, 100e-6}) {
            ModelCell cell(p, 1);
            cell.setSamplePeriod(period);
            HeadstageSettings hs;
            // With vclamp off the meaning of step() turns round: it takes a current in amperes and
            // returns a voltage.
            hs.vclamp = false;
            cell.setHeadstage(hs);
            // 0.3 s of samples, 3000 at 100 us, so that the membrane has charged before the last
            // one is read.
            const int n = static_cast<int>(0.3 / period);
            const double i = 20e-12;
            const std::vector<double> r = stepResponse(cell, i, n);
            // The reading includes the junction potential.
            EXPECT_NEAR(r.back(), i / steadyConductance(p) + p.vj, 1e-4 * i / steadyConductance(p));
            hs.jp_volt = p.vj;
            cell.setHeadstage(hs);
            // A single step is enough because the correction shifts the reading and does not have
            // to charge anything.
            EXPECT_NEAR(cell.step(i), i / steadyConductance(p), 1e-4 * i / steadyConductance(p));
            EXPECT_NEAR(stepResponse(cell, 0.0, n).back(), 0, 1e-6);
        }
    }
}

TEST(ModelCell, StableAndConsistentAtEverySamplePeriod) {
    const double periods[] = {1e-7, kFast, 1.0 / 300e3, 1e-5, 5e-5, 1e-4, 1e-3};
    CellParams extreme = quiet(defaultCellParams(0));
    // Rs and Cm make a time constant of only 1 us, far below most of the periods. An explicit
    // Euler step longer than 2 us would diverge here, so this cell shows up an integration scheme
    // that is not stable for stiff circuits.
    extreme.rs = 1e3, extreme.cm = 1e-9, extreme.seal = 1e15, extreme.cpip = 50e-12;
    for (const CellParams& p : {quiet(defaultCellParams(0)), extreme}) {
        for (double period : periods) {
            SCOPED_TRACE(testing::Message() << "rs " << p.rs << " period " << period);
            ModelCell cell(p, 1);
            cell.setSamplePeriod(period);
            HeadstageSettings hs;
            hs.cfast_farad = 3e-12;
            hs.cslow_farad = 20e-12;
            hs.rs_comp_ohm = 0;  // a degenerate estimate is stiff, not unstable
            hs.cslow_bank_farad = {1e-12, 2e-12, 3e-12, 4e-12};
            cell.setHeadstage(hs);
            // Half a second of simulated time, from about 5 million samples at 0.1 us down to 500
            // at 1 ms.
            const int n = std::max(200, static_cast<int>(1.0 / period * 0.5));
            double worst = 0;
            double last = 0;
            for (int i = 0; i < n; ++i) {
                // The command flips between +50 mV and -50 mV every 1000 samples, which gives the
                // 0.1 V swing used in the bound below.
                last = cell.step(i % 2000 < 1000 ? 0.05 : -0.05);
                // ASSERT ends the test at the first bad sample; EXPECT could report millions of
                // failures.
                ASSERT_TRUE(std::isfinite(last));
                worst = std::max(worst, std::abs(last));
            }
            // No sample exceeds what the 0.1 V swings can drive through the
            // resistances plus the charge of every capacitance in one period.
            const double charge = 0.1 * (std::abs(p.cpip - hs.cfast_farad) + hs.cslow_farad + 10e-12 + p.cm);
            EXPECT_LT(worst, 0.1 * (1 / p.rs + 1 / p.seal) + charge / period);
            // After the alternation, the step settles to the same level whatever the period.
            const double settled = stepResponse(cell, 0.05, std::max(10, static_cast<int>(2.0 / period / 100))).back();
            EXPECT_NEAR(settled / (0.05 * steadyConductance(p)), 1, 1e-3);
        }
    }
}

TEST(ModelCell, FiltersHaveTheirCorners) {
    // An open pipette without capacitance is a resistor: the current is the command over Rs || seal.
    CellParams p = quiet(defaultCellParams(0));
    p.kind = CellKind::Open;
    p.cpip = 0;
    const double g = steadyConductance(p);
    const double period = 1.0 / 200e3;
    // Measures the gain at one frequency on a fresh cell, so that no filter state carries over. It
    // drives a 10 mV sine for 20 cycles to settle and takes the peak of the next 10, divided by
    // the unfiltered 0.01 * g. At 200 Hz that is 20000 and 10000 samples.
    auto gainAt = [&](const HeadstageSettings& hs, double f) {
        ModelCell cell(p, 1);
        cell.setSamplePeriod(period);
        cell.setHeadstage(hs);
        const int settle = static_cast<int>(20 / (f * period)), n = static_cast<int>(10 / (f * period));
        for (int i = 0; i < settle; ++i)
            cell.step(0.01 * std::sin(2 * std::numbers::pi * f * i * period));
        double peak = 0;
        // Counting on from `settle` keeps the sine continuous; starting again at 0 could add a
        // phase jump and a new transient.
        for (int i = settle; i < settle + n; ++i)
            peak = std::max(peak, std::abs(cell.step(0.01 * std::sin(2 * std::numbers::pi * f * i * period))));
        return peak / (0.01 * g);
    };
    HeadstageSettings lp;
    lp.bessel_hz = 5e3;
    EXPECT_NEAR(gainAt(lp, 200), 1, 0.01);
    // A gain of sqrt(0.5), about 0.707, is the -3 dB point that defines the corner.
    EXPECT_NEAR(gainAt(lp, 5e3), std::sqrt(0.5), 0.03);
    EXPECT_LT(gainAt(lp, 40e3), 0.02);
    HeadstageSettings hp;
    hp.hpf_hz = 20;
    EXPECT_NEAR(gainAt(hp, 20), std::sqrt(0.5), 0.03);
    EXPECT_NEAR(gainAt(hp, 2000), 1, 0.01);

    // Bessel step response: settles to the level with under 1 % overshoot.
    ModelCell cell(p, 1);
    cell.setSamplePeriod(period);
    cell.setHeadstage(lp);
    const std::vector<double> r = stepResponse(cell, 0.01, 400);
    EXPECT_NEAR(r.back() / (0.01 * g), 1, 1e-6);
    EXPECT_LT(*std::max_element(r.begin(), r.end()) / (0.01 * g), 1.01);
    // The high-pass removes a held level.
    ModelCell ac(p, 1);
    ac.setSamplePeriod(period);
    ac.setHeadstage(hp);
    // 200000 samples are one second, over 100 times the 8 ms time constant of a 20 Hz corner, so
    // nothing of the held level should remain.
    EXPECT_LT(std::abs(stepResponse(ac, 0.01, 200000).back()), 1e-6 * 0.01 * g);
    // A corner above the Nyquist frequency still filters stably.
    lp.bessel_hz = 1e6;
    ModelCell wide(p, 1);
    wide.setSamplePeriod(period);
    wide.setHeadstage(lp);
    EXPECT_NEAR(stepResponse(wide, 0.01, 100).back() / (0.01 * g), 1, 1e-6);
}

TEST(ModelCell, NoiseHasItsRmsAndFollowsTheSeed) {
    CellParams p = defaultCellParams(0);
    // A sealed cell held at 0 V carries no signal current, so the samples are the noise itself.
    p.kind = CellKind::Sealed;
    p.noise_rms = 2e-12;
    // a and b share a seed and must agree bit for bit; c has another seed and must not follow
    // them.
    ModelCell a(p, 42), b(p, 42), c(p, 43);
    a.setSamplePeriod(50e-6);
    b.setSamplePeriod(50e-6);
    c.setSamplePeriod(50e-6);
    const int n = 200000;
    double sum = 0, sq = 0;
    int same = 0, differs = 0;
    for (int i = 0; i < n; ++i) {
        const double va = a.step(0), vb = b.step(0), vc = c.step(0);
        sum += va;
        sq += va * va;
        same += va == vb;
        differs += va != vc;
    }
    const double mean = sum / n, rms = std::sqrt(sq / n - mean * mean);
    EXPECT_NEAR(rms / p.noise_rms, 1, 0.05);
    // Five standard errors of the mean: 5 * 2 pA / sqrt(200000) is about 0.022 pA.
    EXPECT_LT(std::abs(mean), 5 * p.noise_rms / std::sqrt(n));
    EXPECT_EQ(same, n);
    // Ten equal samples are tolerated, since two independent streams may coincide by chance.
    EXPECT_GT(differs, n - 10);
    // The Bessel filter narrows the noise.
    HeadstageSettings hs;
    hs.bessel_hz = 1e3;
    a.setHeadstage(hs);
    sq = 0;
    for (int i = 0; i < n; ++i) {
        const double v = a.step(0);
        sq += v * v;
    }
    // Sampling at 20 kHz spreads the noise up to 10 kHz. An ideal 1 kHz filter would leave about
    // sqrt(0.1), or 0.32, of the rms, which fits under the limit of 0.5.
    EXPECT_LT(std::sqrt(sq / n), 0.5 * p.noise_rms);
}

TEST(ModelCell, OffsetsAreAddedAndDeterministic) {
    const CellParams p = quiet(defaultCellParams(0));
    ModelCell cell(p, 1);
    HeadstageSettings hs;
    hs.offset_amp = inputOffset(3, 1, 2, 0);
    cell.setHeadstage(hs);
    // At 0 V without noise the configured offset is all that reaches the output.
    EXPECT_NEAR(stepResponse(cell, 0, 10).back(), hs.offset_amp, 1e-18);

    EXPECT_EQ(inputOffset(3, 1, 2, 0), inputOffset(3, 1, 2, 0));
    std::vector<double> seen;
    for (int ch = 0; ch < 4; ++ch)
        for (int src = 0; src < 3; ++src)
            for (int gain = 0; gain < 4; ++gain)
                for (int hpf = 0; hpf < 2; ++hpf) {
                    const double o = inputOffset(ch, src, gain, hpf);
                    EXPECT_LE(std::abs(o), 10e-12);
                    seen.push_back(o);
                }
    // With the output stage's voltage offset, low gains show an offset in counts too.
    double largest = 0;
    for (int ch = 0; ch < 8; ++ch) {
        const double low = inputOffset(ch, 0, 0, 0, 10e6), high = inputOffset(ch, 0, 0, 0, 1e9);
        EXPECT_EQ(low, inputOffset(ch, 0, 0, 0, 10e6));
        // The last argument is a resistance, and the voltage offset adds V / R to the current. An
        // offset of 1 mV gives 100 pA at 10 MOhm and 1 pA at 1 GOhm; the 99 pA difference over 99
        // nS returns 1 mV.
        const double volts = (low - high) / (1 / 10e6 - 1 / 1e9);
        EXPECT_LE(std::abs(volts), 2e-3);
        largest = std::max(largest, std::abs(volts));
        EXPECT_NEAR(high, inputOffset(ch, 0, 0, 0) + volts / 1e9, 1e-20);
    }
    // At least one of the eight channels must exceed 0.5 mV, so an offset stuck near zero would
    // fail.
    EXPECT_GT(largest, 0.5e-3);
    // A resistance of zero must not turn V / R into infinity.
    EXPECT_TRUE(std::isfinite(inputOffset(0, 0, 0, 0, 0.0)));
    std::sort(seen.begin(), seen.end());
    // After sorting, equal values lie side by side, so this checks that no two of the 96
    // combinations share an offset.
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
    EXPECT_LT(seen.front(), -2e-12);
    EXPECT_GT(seen.back(), 2e-12);
}

TEST(ModelCell, ChannelDefaultsVaryALittle) {
    const CellParams nominal;
    bool differ = false;
    for (int ch = 0; ch < 384; ++ch) {
        const CellParams p = defaultCellParams(ch);
        const CellParams again = defaultCellParams(ch);
        EXPECT_EQ(p.rs, again.rs);
        for (auto [value, base] : {std::pair{p.rs, nominal.rs}, {p.rm, nominal.rm}, {p.cm, nominal.cm},
                                   {p.seal, nominal.seal}, {p.cpip, nominal.cpip}, {p.noise_rms, nominal.noise_rms}})
            EXPECT_NEAR(value / base, 1, 0.05) << ch;
        // One pair of neighbours that differs is enough; requiring it of each pair would forbid a
        // chance match.
        differ = differ || p.rs != defaultCellParams(ch + 1).rs;
        EXPECT_EQ(p.kind, CellKind::WholeCell);
    }
    EXPECT_TRUE(differ);

    CellParams configured;
    configured.kind = CellKind::Open;
    configured.rs = 4e6;
    configured.vj = 0.01;
    const CellParams v = variedCellParams(configured, 9);
    EXPECT_EQ(v.kind, CellKind::Open);
    EXPECT_EQ(v.vj, 0.01);
    EXPECT_NEAR(v.rs / 4e6, 1, 0.05);
    // The configured cell gets the same factor per channel as the default one. If channel 9 scaled
    // Rs by 1.02, 4 MOhm would become 4.08 MOhm, while kind and vj stay as configured.
    EXPECT_DOUBLE_EQ(v.rs / 4e6, defaultCellParams(9).rs / CellParams{}.rs);
}

TEST(ModelCell, ResetReturnsToRestAndBadInputIsHarmless) {
    ModelCell cell(quiet(defaultCellParams(0)), 1);
    cell.setSamplePeriod(20e-6);
    const std::vector<double> first = stepResponse(cell, kStep, 300);
    cell.reset();
    // Exact equality holds only if reset() clears all the state that affects the output, such as
    // the charge on the membrane.
    EXPECT_EQ(stepResponse(cell, kStep, 300), first);

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    cell.setSamplePeriod(nan);
    cell.setSamplePeriod(-1);
    // Neither the NaN nor the negative period may be taken over as it is, since the model divides
    // time by it.
    EXPECT_GT(cell.samplePeriod(), 0);
    HeadstageSettings bad;
    bad.bessel_hz = nan;
    bad.hpf_hz = -5;
    bad.leak_siemens = inf;
    bad.cfast_farad = nan;
    bad.cslow_farad = inf;
    bad.rs_comp_ohm = -1;
    bad.jp_volt = nan;
    bad.cslow_bank_farad = {nan, -1, inf, 0};
    cell.setHeadstage(bad);
    EXPECT_TRUE(std::isfinite(cell.step(nan)));
    // This runs on the same cell after the NaN step, so it also shows that the NaN did not lodge
    // in the state, where it would spoil later samples.
    EXPECT_TRUE(std::isfinite(cell.step(inf)));

    CellParams junk;
    junk.rs = 0, junk.rm = nan, junk.cm = -1, junk.seal = inf, junk.cpip = nan, junk.noise_rms = -1;
    // A value outside the enumerators must fall back to WholeCell.
    junk.kind = static_cast<CellKind>(17);
    ModelCell odd(junk, 1);
    EXPECT_GT(odd.params().rs, 0);
    EXPECT_EQ(odd.params().kind, CellKind::WholeCell);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(std::isfinite(odd.step(0.01)));
}

TEST(ModelCell, ToCountsRoundsAndClips) {
    // A 16-bit range over 5 V, so one count is about 152.6 uV.
    const double vpc = 5.0 / 32768;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double volts, vpc;
        int counts;
    };
    // Halves round away from zero (2.5 gives 3), the range is asymmetric (-5 V is exactly -32768,
    // the top is 32767), and infinities clip to its ends. A NaN voltage, or a scale that is not
    // finite and positive, gives 0.
    const Case cases[] = {
        {0, vpc, 0},          {vpc * 1.4, vpc, 1},       {vpc * 1.6, vpc, 2},       {-vpc * 1.6, vpc, -2},
        {vpc * 2.5, vpc, 3},  {vpc * 32767, vpc, 32767}, {vpc * 40000, vpc, 32767}, {-5.0, vpc, -32768},
        {-6.0, vpc, -32768},  {inf, vpc, 32767},         {-inf, vpc, -32768},       {nan, vpc, 0},
        {1.0, 0, 0},          {1.0, -vpc, 0},            {1.0, nan, 0},             {1.0, inf, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toCounts(c.volts, c.vpc), c.counts) << c.volts << " / " << c.vpc;
}

TEST(ModelCell, SwitchingClampModeAtTheHoldingCurrentKeepsThePotential) {
    CellParams p = quiet(defaultCellParams(6));
    p.vj = 0.005;
    const double hold = -0.06;
    ModelCell cell(p, 1);
    cell.setSamplePeriod(20e-6);
    // 50000 samples of 20 us are one second, enough for the 1e-9 match with the steady current.
    const double current = stepResponse(cell, hold, 50000).back();
    EXPECT_NEAR(current, (hold - p.vj) * steadyConductance(p), 1e-9 * std::abs(current));
    HeadstageSettings cc;
    cc.vclamp = false;
    cell.setHeadstage(cc);
    for (double v : stepResponse(cell, current, 2000))
        ASSERT_NEAR(v, hold, 1e-6);
    // And back: the clamp holds the same current without a transient.
    cell.setHeadstage(HeadstageSettings{});
    // The reverse switch is looser, 0.1 % of the current, but again applies from the first sample
    // on.
    for (double i : stepResponse(cell, hold, 2000))
        ASSERT_NEAR(i, current, 1e-3 * std::abs(current));
}
