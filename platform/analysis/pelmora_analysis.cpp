// Step-response analysis behind the C interface of pelmora_analysis.h.
#include "pelmora_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct StepInput {
    std::span<const float> baseline;
    std::span<const float> step;
    double amplitude = 0;
    double period = 0;
};

// Checks the common arguments; false for anything the analysis cannot use.
bool parseStep(const float* samples, int n, int step_index, double amplitude, double period, StepInput& out) {
    if (samples == nullptr || n < 3 || step_index < 1 || step_index > n - 2)
        return false;
    if (!std::isfinite(amplitude) || amplitude == 0 || !std::isfinite(period) || !(period > 0))
        return false;
    const std::span<const float> all(samples, static_cast<std::size_t>(n));
    if (!std::all_of(all.begin(), all.end(), [](float v) { return std::isfinite(v); }))
        return false;
    out.baseline = all.first(static_cast<std::size_t>(step_index));
    out.step = all.subspan(static_cast<std::size_t>(step_index));
    out.amplitude = amplitude;
    out.period = period;
    return true;
}

double mean(std::span<const float> v) {
    double s = 0;
    for (float x : v)
        s += x;
    return s / static_cast<double>(v.size());
}

// Mean of the last quarter of the step, baseline removed.
double steadyCurrent(const StepInput& in) {
    const std::size_t tail = std::max<std::size_t>(1, in.step.size() / 4);
    return mean(in.step.last(tail)) - mean(in.baseline);
}

struct Decay {
    bool found = false;  // a resolvable decaying transient of the step's sign
    double tau = 0;      // s
    double q2 = 0;       // charge of the exponential from the step edge, C
    double delta = 0;    // asymptotic current less the baseline, A
};

// Least-squares fit of y[k] = c + b r^k for one r, over samples whose mean is
// zero (sum y = 0) and whose sum of squares is syy; one pass over the samples.
struct LinearFit {
    double c = 0, b = 0, sse = std::numeric_limits<double>::infinity();
};

LinearFit fitForRatio(std::span<const double> y, double syy, double r) {
    const double m = static_cast<double>(y.size());
    double sb = 0, sbb = 0, sby = 0, p = 1;
    for (double v : y) {
        sb += p;
        sbb += p * p;
        sby += p * v;
        p *= r;
    }
    const double det = m * sbb - sb * sb;
    LinearFit f;
    if (!(det > 1e-12 * m * sbb))
        return f;
    f.b = m * sby / det;
    f.c = -f.b * sb / m;
    f.sse = std::max(syy - f.b * sby, 0.0);
    return f;
}

Decay fitDecay(const StepInput& in) {
    Decay d;
    const double base = mean(in.baseline);
    const double sign = in.amplitude > 0 ? 1.0 : -1.0;
    const std::size_t m = in.step.size();

    // The fit starts after the peak of the transient, looked for in the first half.
    std::size_t peak = 0;
    const std::size_t search = std::max<std::size_t>(1, m / 2);
    for (std::size_t k = 1; k < search; ++k)
        if (sign * in.step[k] > sign * in.step[peak])
            peak = k;
    const std::size_t k0 = peak + 1;
    if (m < k0 + 4)
        return d;
    std::vector<double> y(m - k0);
    double level = 0;
    for (std::size_t k = k0; k < m; ++k)
        level += static_cast<double>(in.step[k]);
    level /= static_cast<double>(y.size());
    double syy = 0;
    for (std::size_t k = k0; k < m; ++k) {
        y[k - k0] = static_cast<double>(in.step[k]) - level;
        syy += y[k - k0] * y[k - k0];
    }

    const double T = in.period;
    const double lo = std::log(T / 20), hi = std::log(2.0 * T * static_cast<double>(y.size()));
    auto sseAt = [&](double logTau) { return fitForRatio(y, syy, std::exp(-T / std::exp(logTau))).sse; };

    constexpr int kGrid = 40;
    int best = 0;
    double bestSse = std::numeric_limits<double>::infinity();
    for (int i = 0; i <= kGrid; ++i) {
        const double s = sseAt(lo + (hi - lo) * i / kGrid);
        if (s < bestSse) {
            bestSse = s;
            best = i;
        }
    }
    if (best == kGrid)  // slower than anything the span resolves
        return d;

    // Golden-section refinement between the best grid point's neighbours.
    double a = lo + (hi - lo) * std::max(best - 1, 0) / kGrid;
    double b = lo + (hi - lo) * std::min(best + 1, kGrid) / kGrid;
    const double g = (std::sqrt(5.0) - 1) / 2;
    double x1 = b - g * (b - a), x2 = a + g * (b - a);
    double f1 = sseAt(x1), f2 = sseAt(x2);
    for (int it = 0; it < 60 && b - a > 1e-6; ++it) {
        if (f1 <= f2) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - g * (b - a);
            f1 = sseAt(x1);
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + g * (b - a);
            f2 = sseAt(x2);
        }
    }
    const double tau = std::exp((a + b) / 2);
    const double r = std::exp(-T / tau);
    LinearFit f = fitForRatio(y, syy, r);
    if (!std::isfinite(f.sse))
        return d;
    f.c += level - base;

    // The transient must be of the step's sign and stand out of the noise.
    const double noise = std::sqrt(f.sse / static_cast<double>(y.size()));
    if (!(sign * f.b > 3 * noise))
        return d;

    d.found = true;
    d.tau = tau;
    d.delta = f.c;
    // Measured charge up to the fit's start (filters delay the edge but keep its
    // area), the fitted exponential's after it.
    double early = 0;
    for (std::size_t k = 0; k < k0; ++k)
        early += static_cast<double>(in.step[k]) - base - f.c;
    d.q2 = T * (early + f.b / (1 - r));
    return d;
}

}  // namespace

extern "C" {

double pelmora_analysis_Rtotal_f(const float* samples, int n, int step_index, double step_amplitude,
                                 double sample_period) {
    StepInput in;
    if (!parseStep(samples, n, step_index, step_amplitude, sample_period, in))
        return kNaN;
    const double iss = steadyCurrent(in);
    if (iss == 0)
        return std::numeric_limits<double>::infinity();
    return in.amplitude / iss;
}

double pelmora_analysis_Cmembrane_f(const float* samples, int n, int step_index, double step_amplitude,
                                    double sample_period) {
    StepInput in;
    if (!parseStep(samples, n, step_index, step_amplitude, sample_period, in))
        return kNaN;
    const Decay d = fitDecay(in);
    if (!d.found)
        return 0;
    const double q = d.q2 + d.delta * d.tau;
    return q * q / (in.amplitude * d.q2);
}

double pelmora_analysis_tau_f(const float* samples, int n, int step_index, double step_amplitude,
                              double sample_period) {
    StepInput in;
    if (!parseStep(samples, n, step_index, step_amplitude, sample_period, in))
        return kNaN;
    const Decay d = fitDecay(in);
    return d.found ? d.tau : 0;
}

int pelmora_analysis_Rseries_Rseal(double rtotal, double cm, double tau, double* rseries, double* rseal) {
    double rs = kNaN, rl = kNaN;
    int ok = 0;
    if (std::isfinite(rtotal) && rtotal > 0 && std::isfinite(tau) && tau >= 0) {
        if (tau == 0) {
            rs = 0;
            rl = rtotal;
            ok = 1;
        } else if (std::isfinite(cm) && cm > 0) {
            // Rs Rm / (Rs + Rm) = tau / cm with Rs + Rm = rtotal; the smaller root, in a
            // form without cancellation.
            const double par = tau / cm;
            double disc = rtotal * (rtotal - 4 * par);
            if (disc < 0 && disc > -1e-12 * rtotal * rtotal)
                disc = 0;  // Rs = Rm, within rounding
            if (std::isfinite(par) && disc >= 0) {
                rs = 2 * par * rtotal / (rtotal + std::sqrt(disc));
                rl = rtotal - rs;
                ok = 1;
            }
        }
    }
    if (rseries != nullptr)
        *rseries = rs;
    if (rseal != nullptr)
        *rseal = rl;
    return ok;
}

double pelmora_analysis_rms_noise_f(const float* samples, int n, int window) {
    if (samples == nullptr || n < 2)
        return kNaN;
    const std::span<const float> all(samples, static_cast<std::size_t>(n));
    if (!std::all_of(all.begin(), all.end(), [](float v) { return std::isfinite(v); }))
        return kNaN;
    const std::size_t w = (window < 2 || window > n) ? all.size() : static_cast<std::size_t>(window);
    double sum = 0;
    std::size_t dof = 0;
    for (std::size_t at = 0; at + 2 <= all.size(); at += w) {
        const std::span<const float> block = all.subspan(at, std::min(w, all.size() - at));
        const double mu = mean(block);
        for (float v : block)
            sum += (v - mu) * (v - mu);
        dof += block.size() - 1;
    }
    return std::sqrt(sum / static_cast<double>(dof));
}

}  // extern "C"
