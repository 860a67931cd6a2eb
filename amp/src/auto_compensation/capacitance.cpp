// The capacitance calculation: leak, digital leak and capacitance-register
// settings of one channel from its averaged probe responses.
#include <algorithm>
#include <cmath>
#include <iostream>

#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

namespace {

// Mean of the last quarter of a step window, less two samples.
double pulseLevel(const std::vector<double>& x) {
    const std::size_t n = x.size();
    return autocomp::windowed_average(x, static_cast<int>(n / 4) - 2, 3 * n / 4);
}

// Says which register mix moves the response's peak to a given sample: (1 - mix) of response pair
// plus mix of response pair + 1. amplitude is the mixed response at that sample and later serves
// as the divisor for a step.
struct SweepRecord {
    double mix = 0.0;
    double amplitude = 0.0;
    int pair = 0;
};

// A run of neighbouring residual samples with one sign. index and extreme give its largest
// unweighted sample, while area sums the weighted magnitudes and decides which lobe is worked on
// first.
struct Lobe {
    int index = 0;
    double extreme = 0.0;
    double area = 0.0;
};

}  // namespace

// Works in three stages: leak, then digital leak, then a randomized search over the K register
// settings. base and responses are rewritten in place, and with K > 0 base returns the residual
// left by the chosen settings. Leak and register results are percentages.
void pelmora_auto_calibrate_c_calc(double v_step, double scale, std::vector<double>& base,
                                   std::vector<double>& leak_response, double leak_fraction,
                                   double max_leak_fraction, bool digital_leak,
                                   std::vector<std::vector<double>>& responses, double probe_fraction, double bias,
                                   double& leak_result, double& digital_leak_result,
                                   std::vector<double>& register_results, RandomSource& random) {
    const std::size_t n = base.size();
    const int K = static_cast<int>(responses.size());
    // Every response covers the window; divisors are checked before anything is rewritten.
    for (const auto& r : responses)
        if (r.size() < n) QDU_THROW(PELMORA_ERR_INTERNAL);
    // The negated comparison also refuses a NaN leak_fraction, which is a divisor further down.
    if (!leak_response.empty() && (leak_response.size() < n || !(leak_fraction > 0.0))) QDU_THROW(PELMORA_ERR_INTERNAL);
    if (digital_leak && v_step == 0.0) QDU_THROW(PELMORA_ERR_INTERNAL);
    if (K > 0 && probe_fraction == 0.0) QDU_THROW(PELMORA_ERR_INTERNAL);

    double D = pulseLevel(base);
    QDU_TRACE_MESSAGE("desired_pulse_level = ", D);

    leak_result = 0.0;
    if (!leak_response.empty()) {
        const double DL = pulseLevel(leak_response);
        QDU_TRACE_MESSAGE("leak_pulse_level = ", DL);
        const double diff = D - DL;
        double q = 0.0;
        if (diff != 0.0) {
            // Assumes the level moves linearly with leak, so D * leak_fraction / diff is the
            // fraction that brings it to zero. With D = 100, DL = 80, leak_fraction = 0.1 and no
            // bias, l is 0.5, truncated to 127/255. Each unit of bias takes off one 1/255 step.
            const double l = D * leak_fraction / diff - bias / 255.0;
            const double v = (l <= max_leak_fraction || std::isnan(l)) ? l : max_leak_fraction;
            q = std::trunc(v * 255.0) / 255.0;
            if (!(q < 1.0))
                q = 1.0;
            else if (!(q > 0.0))
                q = 0.0;
            QDU_TRACE_MESSAGE("leak = ", q);
        }
        // The probed leak change is scaled from leak_fraction to q. Base and responses get the
        // same shift, so the differences taken between them later do not depend on the leak.
        for (std::size_t i = 0; i < n; ++i) {
            const double d = (leak_response[i] - base[i]) * q / leak_fraction;
            base[i] += d;
            for (auto& r : responses) r[i] += d;
        }
        // Keeps D equal to the plateau of the rewritten base; in the example above, 100 - 200 *
        // 127/255 leaves about 0.39.
        D -= diff / leak_fraction * q;
        QDU_TRACE_MESSAGE("desired_pulse_level = ", D);
        leak_result = 100.0 * q;
    }

    digital_leak_result = 0.0;
    if (digital_leak) {
        digital_leak_result = D * scale / v_step - bias * 1e-9;
        // The remaining plateau goes from base and responses alike, and D becomes 0 so that the
        // later subtraction of D does not remove it twice.
        for (std::size_t i = 0; i < n; ++i) {
            base[i] -= D;
            for (auto& r : responses) r[i] -= D;
        }
        D = 0.0;
    }

    if (K == 0) return;

    for (std::size_t i = 0; i < n; ++i) {
        // Turns each response into the change per full-scale setting: 12 against a base of 10 at
        // probe_fraction 0.1 gives 20. This must read base before D is taken from it on the next
        // line.
        for (auto& r : responses) r[i] = (r[i] - base[i]) / probe_fraction;
        base[i] -= D;
    }

    // Only the first three quarters are fitted; the last quarter is the plateau that D was
    // measured on.
    const int r_len = static_cast<int>(3 * n / 4);
    std::vector<SweepRecord> sweep(n);
    int p = 0;
    for (int i = 1; i < r_len; ++i)
        if (std::fabs(responses[0][std::size_t(i)]) > std::fabs(responses[0][std::size_t(p)])) p = i;
    const double m = responses[0][std::size_t(p)];
    const bool negative_peak = m < 0.0;
    // Samples up to the first response's own peak use that response alone. Raising p to at least 1
    // fills entry 0 and keeps mixed(p - 1) inside the window.
    for (int i = 0; i < std::max(p, 1); ++i) sweep[std::size_t(i)] = {0.0, m, 0};
    p = std::max(p, 1);

    // Mixing neighbouring registers moves the peak; p never passes the
    // cancellation window (nor the samples p + 1 reads).
    for (int j = 0; j + 1 < K; ++j) {
        const auto& r0 = responses[std::size_t(j)];
        const auto& r1 = responses[std::size_t(j + 1)];
        for (int step = 0; step < 1000; ++step) {
            const double t = step * 0.001;
            auto mixed = [&](int i) { return (1.0 - t) * r0[std::size_t(i)] + t * r1[std::size_t(i)]; };
            const double A = mixed(p - 1), a = mixed(p), B = mixed(p + 1);
            QDU_TRACE_MESSAGE("amp, A, B = ", A, a, B);
            // The mix now leans towards the later sample, so it is recorded for p and the search
            // moves on by one sample.
            if (std::fabs(A) < std::fabs(B)) {
                QDU_TRACE_MESSAGE("ratio: ", p, j, t, a);
                sweep[std::size_t(p)] = {t, a, j};
                if (p + 1 < r_len) ++p;
            }
        }
    }
    // Samples that no mix reached copy the last record before them. With K = 1 every sample
    // therefore keeps mix 0 and pair 0.
    for (int i = p; i < r_len; ++i) sweep[std::size_t(i)] = sweep[std::size_t(i - 1)];

    // A positive bias makes residuals with the peak's sign dearer, a negative one those of the
    // opposite sign: 0.5 gives hi = 1.5 and lo = 1, -0.5 gives hi = 1 and lo = 1.5.
    const double lo = bias < 0.0 ? 1.0 - bias : 1.0;
    const double hi = bias > 0.0 ? 1.0 + bias : 1.0;

    std::vector<double> x(std::size_t(K), 0.0), best(std::size_t(K), 0.0);
    double best_cost = 1e100;
    std::vector<double> res(static_cast<std::size_t>(r_len)), w(static_cast<std::size_t>(r_len));
    std::vector<Lobe> lobes;
    for (int iteration = 0; iteration < 1000; ++iteration) {
        double cost = 0.0;
        for (int i = 0; i < r_len; ++i) {
            const auto ii = std::size_t(i);
            double v = base[ii];
            for (int j = 0; j < K; ++j) v += x[std::size_t(j)] * responses[std::size_t(j)][ii];
            double weight = 1.0;
            // Without a leak response the first two samples get D added back in part, by 1 and
            // then 0.75. The tenfold weight is decided on v before that addition.
            if (leak_response.empty() && i < 2) {
                const double c = 1.0 - (i / 2.0) * (i / 2.0);
                if (negative_peak ? v < -D : v > -D) weight = 10.0;
                v += c * D;
            }
            weight *= (negative_peak ? v <= 0.0 : v > 0.0) ? hi : lo;
            res[ii] = v;
            w[ii] = weight;
            cost += std::fabs(weight * v);
        }
        // The cost belongs to x as it stood before this pass changes it. Random steps can make
        // things worse, so the cheapest x is kept apart.
        if (cost < best_cost) {
            best_cost = cost;
            best = x;
        }

        lobes.clear();
        for (int i = 0; i < r_len; ++i) {
            const auto ii = std::size_t(i);
            const bool positive = res[ii] >= 0.0;
            if (i == 0 || positive != (res[ii - 1] >= 0.0)) lobes.push_back({i, res[ii], 0.0});
            Lobe& lobe = lobes.back();
            if (std::fabs(res[ii]) > std::fabs(lobe.extreme)) {
                lobe.index = i;
                lobe.extreme = res[ii];
            }
            lobe.area += std::fabs(w[ii] * res[ii]);
        }
        std::stable_sort(lobes.begin(), lobes.end(), [](const Lobe& a, const Lobe& b) { return a.area > b.area; });

        // Remainders 70 to 99 pick the second largest lobe, which helps the search leave a dead
        // end; a single lobe is always index 0. This draw precedes the jitter draw, and swapping
        // them changes the result for a given random sequence.
        std::size_t k = random.next() % 100 > 69 ? 1 : 0;
        k = std::min(k, lobes.size() - 1);
        const Lobe& L = lobes[k];
        const SweepRecord& S = sweep[std::size_t(L.index)];
        // Half of the setting that would cancel the extreme: 8 against an amplitude of 20 gives
        // 0.2, shared between the two registers by t.
        double step = S.amplitude == 0.0 ? 0.5 : 0.5 * L.extreme / S.amplitude;
        if (!std::isfinite(step)) step = 0.0;
        double t = S.mix + (static_cast<int>(random.next() % 1000) - 500) / 10000.0;
        if (!(t < 1.0))
            t = 1.0;
        else if (!(t > 0.0))
            t = 0.0;
        const int j = S.pair;
        if (j < K) x[std::size_t(j)] -= (1.0 - t) * step;
        if (j + 1 < K) x[std::size_t(j + 1)] -= t * step;
        // NaN is replaced explicitly because std::clamp would let it through.
        for (double& v : x) v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    }

    // The residual is the one the applied (best) settings leave.
    for (int j = 0; j < K; ++j) {
        // The residual uses settings cut to 1/255 steps, whereas the reported percentages keep the
        // uncut values.
        const double q = std::trunc(best[std::size_t(j)] * 255.0) / 255.0;
        for (std::size_t i = 0; i < n; ++i) base[i] += q * responses[std::size_t(j)][i];
    }
    std::cout << "\n(cfast,cslowA,B,C,D) = ";
    for (int j = 0; j < K; ++j) std::cout << 100.0 * best[std::size_t(j)] << ", ";
    std::cout << std::flush;
    for (std::size_t j = 0; j < register_results.size() && j < best.size(); ++j) register_results[j] = 100.0 * best[j];
}

}  // namespace DariduzUVO
