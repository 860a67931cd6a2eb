/*
 * Simulates one patch-clamp channel sample by sample. Changes of settings or period turn the
 * circuit into a matrix exponential and the filters into biquad and one-pole coefficients, so step
 * only does sums of products on the stored state. A noiseless cell that has stopped changing
 * returns its last output and merely counts steps; catchUp makes these up for the states left
 * behind, and has to run before coefficients or states change. Free functions supply repeatable
 * channel variation, input offsets and the conversion to counts.
 */
#include "model_cell.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace pelmora::sim {

namespace {

// Moves the caller's state by a fixed odd constant and mixes a copy of it, so successive calls
// give different words.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// A deterministic value in [-1, 1) from a few integers.
double hashUnit(std::initializer_list<long long> keys) {
    std::uint64_t state = 0x5EEDC0FFEEULL;
    for (long long k : keys) {
        state ^= static_cast<std::uint64_t>(k);
        state = splitmix64(state);
    }
    const std::uint64_t bits = splitmix64(state) >> 11;  // 53 bits
    // 53 bits fit a double exactly: 0 maps to -1, and the largest value to just below 1.
    return static_cast<double>(bits) * (2.0 / 9007199254740992.0) - 1.0;
}

double clampOr(double v, double lo, double hi, double fallback) {
    // std::clamp would let NaN through; infinities also take the fallback, not the nearer limit.
    if (!std::isfinite(v))
        return fallback;
    return std::clamp(v, lo, hi);
}

// Dense square matrix of up to 16 x 16, row major.
struct Dense {
    // Exactly what rebuildCircuit needs: 7 states, their 7 integrals, the input and the constant.
    // Another state needs a larger kMax.
    static constexpr int kMax = 16;
    int n = 0;
    std::array<double, kMax * kMax> a{};
    double& operator()(int r, int c) { return a[r * kMax + c]; }
    double operator()(int r, int c) const { return a[r * kMax + c]; }
};

// Builds the product in a new matrix, so a caller may assign it to one of the factors, as expm
// does.
Dense multiply(const Dense& x, const Dense& y) {
    Dense z;
    z.n = x.n;
    for (int r = 0; r < x.n; ++r)
        for (int k = 0; k < x.n; ++k) {
            const double v = x(r, k);
            if (v == 0)
                continue;
            for (int c = 0; c < x.n; ++c)
                z(r, c) += v * y(k, c);
        }
    return z;
}

// exp(m) by scaling and squaring with a Taylor series.
Dense expm(Dense m) {
    double norm = 0;
    for (int r = 0; r < m.n; ++r) {
        double row = 0;
        for (int c = 0; c < m.n; ++c)
            row += std::abs(m(r, c));
        norm = std::max(norm, row);
    }
    int squarings = 0;
    // Halve the matrix until its norm is at most 0.25, where the series converges fast. A norm of
    // 100 gives ceil(log2(400)) = 9 halvings, leaving about 0.2.
    if (norm > 0.25)
        squarings = static_cast<int>(std::ceil(std::log2(norm / 0.25)));
    const double scale = std::ldexp(1.0, -squarings);
    for (double& v : m.a)
        v *= scale;
    Dense result, term;
    result.n = term.n = m.n;
    for (int i = 0; i < m.n; ++i)
        result(i, i) = term(i, i) = 1;
    for (int k = 1; k <= 20; ++k) {
        term = multiply(term, m);
        for (double& v : term.a)
            v /= k;
        for (int i = 0; i < Dense::kMax * Dense::kMax; ++i)
            result.a[i] += term.a[i];
    }
    // Each squaring undoes one halving, since exp(m) = exp(m / 2) squared.
    for (int s = 0; s < squarings; ++s)
        result = multiply(result, result);
    return result;
}

// Normalised 4-pole Bessel low-pass (-3 dB at 1 rad/s): one pole of each
// conjugate pair.
constexpr double kBesselPoles[2][2] = {{-0.99520876435, 1.25710573945}, {-1.37006783055, 0.41024971749}};

}  // namespace

CellParams defaultCellParams(int channel) { return variedCellParams(CellParams{}, channel); }

CellParams variedCellParams(const CellParams& base, int channel) {
    CellParams p = base;
    // The field number is part of the hash key, so each parameter varies independently;
    // renumbering the fields would change every simulated channel.
    auto vary = [channel](int field, double spread) { return 1.0 + spread * hashUnit({channel, field}); };
    p.rs *= vary(1, 0.05);
    p.rm *= vary(2, 0.05);
    p.cm *= vary(3, 0.05);
    p.seal *= vary(4, 0.05);
    p.cpip *= vary(5, 0.05);
    p.noise_rms *= vary(6, 0.03);
    return p;
}

double inputOffset(int channel, int source, int gain_index, int hpf_index) {
    return 10e-12 * hashUnit({0x0FF5E7, channel, source, gain_index, hpf_index});
}

double inputOffset(int channel, int source, int gain_index, int hpf_index, double feedback_ohm) {
    // At 500 Mohm the 2 mV limit is 4 pA at the input, at 50 Mohm it is 40 pA, against a current
    // offset of up to 10 pA.
    const double volts = 2e-3 * hashUnit({0x0FF5E7A, channel, source, gain_index, hpf_index});
    const double r = feedback_ohm > 0 && std::isfinite(feedback_ohm) ? feedback_ohm : 500e6;
    return inputOffset(channel, source, gain_index, hpf_index) + volts / r;
}

std::int16_t toCounts(double signal_volts, double volts_per_count) {
    if (!(volts_per_count > 0) || !std::isfinite(volts_per_count) || std::isnan(signal_volts))
        return 0;
    // Limits are checked before the cast, because converting an out-of-range double is undefined.
    // -10 V at 0.3 mV per count gives -33333 and clips to -32768; infinite signals clip too.
    const double counts = std::round(signal_volts / volts_per_count);
    if (counts >= 32767.0)
        return 32767;
    if (counts <= -32768.0)
        return -32768;
    return static_cast<std::int16_t>(counts);
}

ModelCell::ModelCell(const CellParams& params, std::uint64_t seed) {
    const CellParams d;
    params_.kind = params.kind;
    if (params_.kind != CellKind::WholeCell && params_.kind != CellKind::Open && params_.kind != CellKind::Sealed)
        params_.kind = CellKind::WholeCell;
    params_.rs = clampOr(params.rs, 1e3, 1e12, d.rs);
    params_.rm = clampOr(params.rm, 1e3, 1e15, d.rm);
    params_.cm = clampOr(params.cm, 1e-15, 1e-6, d.cm);
    params_.seal = clampOr(params.seal, 1e3, 1e15, d.seal);
    params_.cpip = clampOr(params.cpip, 0, 1e-6, d.cpip);
    params_.vj = clampOr(params.vj, -1, 1, d.vj);
    params_.noise_rms = clampOr(params.noise_rms, 0, 1e-3, d.noise_rms);
    // The generator must not start with all four words zero; splitmix64 maps distinct states to
    // distinct words, so at most one can be zero.
    std::uint64_t s = seed;
    for (auto& word : rng_)
        word = splitmix64(s);
    rebuildCircuit();
    rebuildFilters();
}

void ModelCell::setSamplePeriod(double seconds) {
    if (!std::isfinite(seconds))
        return;
    // Counted steps belong to the old period, so they are made up before the coefficients change.
    catchUp();
    still_ = false;
    seconds = std::clamp(seconds, 1e-7, 1.0);
    if (seconds == period_)
        return;
    period_ = seconds;
    rebuildCircuit();
    rebuildFilters();
}

void ModelCell::setHeadstage(const HeadstageSettings& settings) {
    HeadstageSettings s = settings;
    s.feedback_ohm = clampOr(s.feedback_ohm, 1e3, 1e13, 500e6);
    s.bessel_hz = clampOr(s.bessel_hz, 0, 1e9, 0);
    s.hpf_hz = clampOr(s.hpf_hz, 0, 1e9, 0);
    s.leak_siemens = clampOr(s.leak_siemens, -1, 1, 0);
    s.cfast_farad = clampOr(s.cfast_farad, 0, 1e-6, 0);
    s.cslow_farad = clampOr(s.cslow_farad, 0, 1e-6, 0);
    s.rs_comp_ohm = clampOr(s.rs_comp_ohm, 0, 1e12, 0);
    s.jp_volt = clampOr(s.jp_volt, -1, 1, 0);
    s.offset_amp = clampOr(s.offset_amp, -1, 1, 0);
    for (double& c : s.cslow_bank_farad)
        c = clampOr(c, 0, 1e-6, 0);
    // The owed steps ran under the old settings and must be applied before the state is converted
    // or the circuit rebuilt.
    catchUp();
    still_ = false;

    // Carry the state across a change of mode or a newly enabled compensation.
    if (s.vclamp != hs_.vclamp)
        x_[0] += s.vclamp ? params_.vj : -params_.vj;
    // x_[0] now holds Va, which is Vp + vj. Bank states starting at Va carry no current until it
    // moves.
    if (s.vclamp && !hs_.vclamp)
        for (int k = 3; k < kStates; ++k)
            x_[k] = x_[0];
    if (s.vclamp && s.cslow_farad > 0 && !(hs_.vclamp && hs_.cslow_farad > 0))
        x_[2] = x_[0];
    // feedback_ohm and offset_amp are left out: the circuit solution uses neither, and step reads
    // the offset directly.
    const bool circuit = s.vclamp != hs_.vclamp || s.leak_siemens != hs_.leak_siemens ||
                         s.cfast_farad != hs_.cfast_farad || s.cslow_farad != hs_.cslow_farad ||
                         s.rs_comp_ohm != hs_.rs_comp_ohm || s.jp_volt != hs_.jp_volt ||
                         s.cslow_bank_farad != hs_.cslow_bank_farad;
    const bool filters = s.bessel_hz != hs_.bessel_hz || s.hpf_hz != hs_.hpf_hz;
    // Both rebuilds read hs_, so it is stored first.
    hs_ = s;
    if (circuit)
        rebuildCircuit();
    if (filters)
        rebuildFilters();
}

// Settings, coefficients and the noise generator are kept, so the noise sequence continues instead
// of restarting.
void ModelCell::reset() {
    still_ = false;
    still_steps_ = 0;
    x_ = {};
    for (Biquad& q : lp_)
        q.z1 = q.z2 = 0;
    hp_x_ = hp_y_ = 0;
}

void ModelCell::rebuildCircuit() {
    const CellParams& p = params_;
    const bool whole = p.kind == CellKind::WholeCell;
    const bool open = p.kind == CellKind::Open;
    const double T = period_;
    const double gs = 1 / p.rs, gseal = 1 / p.seal;

    // Continuous system x' = M x + N [u, 1], output y = c x + d [u, 1].
    Dense m;
    // The exponential of the extended system [x, z, u, 1] gives the end state and the integral z
    // of x together. The rows of u and 1 stay zero, which holds both constant over the step.
    m.n = 2 * kStates + 2;
    const int iu = 2 * kStates, i1 = iu + 1;
    double c[kStates] = {}, du = 0, d1 = 0;
    if (hs_.vclamp) {
        // x = (driven potential Va, membrane Vm, slow compensation Vc); the pipette is at Va - vj.
        const double tc = kCommandRiseSeconds;
        m(0, 0) = -1 / tc;
        m(0, iu) = 1 / tc;
        m(0, i1) = hs_.jp_volt / tc;
        if (whole) {
            m(1, 0) = gs / p.cm;
            m(1, 1) = -(gs + 1 / p.rm) / p.cm;
            m(1, i1) = -p.vj * gs / p.cm;
        }
        // The remaining capacitive current is cnet * (u + jp_volt - Va) / tc, split here over
        // c[0], du and d1. It vanishes when cfast equals cpip.
        const double cnet = p.cpip - hs_.cfast_farad;
        c[0] = -cnet / tc + gseal - hs_.leak_siemens;
        du = cnet / tc;
        d1 = cnet * hs_.jp_volt / tc - p.vj * gseal;
        if (whole || open) {
            c[0] += gs;
            d1 -= p.vj * gs;
            if (whole)
                c[1] -= gs;
        }
        if (hs_.cslow_farad > 0) {
            // The floor keeps the divisions finite when rs_comp_ohm is 0. With 10 Mohm and 33 pF,
            // Vc follows Va with a time constant of 330 us.
            const double rsc = std::max(hs_.rs_comp_ohm, 1e3);
            m(2, 0) = 1 / (rsc * hs_.cslow_farad);
            m(2, 2) = -m(2, 0);
            c[0] -= 1 / rsc;
            c[2] += 1 / rsc;
        }
        // Bank state b follows Va with its time constant; its current is C db/dt.
        for (int k = 0; k < 4; ++k) {
            const int i = 3 + k;
            const double rate = 1 / kCslowBankTau[k];
            m(i, 0) = rate;
            m(i, i) = -rate;
            // A zero setting leaves c[i] and hence h_[i] at zero, which marks the state as one
            // catchUp may have to advance.
            c[0] -= hs_.cslow_bank_farad[k] * rate;
            c[i] += hs_.cslow_bank_farad[k] * rate;
        }
    } else {
        // x = (pipette potential Vp, membrane Vm, unused); the command is a current.
        const double cp = std::max(p.cpip - hs_.cfast_farad, 0.1e-12);
        m(0, 0) = -gseal / cp;
        m(0, iu) = 1 / cp;
        if (whole || open)
            m(0, 0) -= gs / cp;
        if (whole) {
            m(0, 1) = gs / cp;
            m(1, 0) = gs / p.cm;
            m(1, 1) = -(gs + 1 / p.rm) / p.cm;
        }
        c[0] = 1;
        d1 = p.vj - hs_.jp_volt;
    }
    // Integral rows: z' = x.
    for (int i = 0; i < kStates; ++i)
        m(kStates + i, i) = 1;
    for (double& v : m.a)
        v *= T;
    const Dense e = expm(m);

    for (int r = 0; r < kStates; ++r) {
        phi0_[r] = e(r, 0);
        phi1_[r] = e(r, 1);
        // For the first two states the diagonal is already in phi0_ and phi1_; storing it here
        // would count it twice.
        diag_[r] = r >= 2 ? e(r, r) : 0;
        gam_u_[r] = e(r, iu);
        gam_1_[r] = e(r, i1);
    }
    // Mean output over the step from the state at its start.
    h_ = {};
    // The direct terms are constant over the step, so they enter the mean unchanged; the state
    // terms are integrals divided by T.
    g_u_ = du;
    g_1_ = d1;
    for (int r = 0; r < kStates; ++r) {
        if (c[r] == 0)
            continue;
        for (int k = 0; k < kStates; ++k)
            h_[k] += c[r] * e(kStates + r, k) / T;
        g_u_ += c[r] * e(kStates + r, iu) / T;
        g_1_ += c[r] * e(kStates + r, i1) / T;
    }
    noise_in_input_ = !hs_.vclamp;
}

void ModelCell::rebuildFilters() {
    const double T = period_;
    const double fs = 1 / T;
    lp_on_ = hs_.bessel_hz > 0;
    if (lp_on_) {
        // The cap keeps tan away from its pole at half the sample rate: at 20 kHz sampling the
        // cutoff is at most 9 kHz.
        const double fc = std::min(hs_.bessel_hz, 0.45 * fs);
        // Prewarping puts the cutoff at fc after the bilinear transform.
        const double wc = 2 * fs * std::tan(std::numbers::pi * fc / fs);
        const double k = 2 * fs;
        for (int i = 0; i < 2; ++i) {
            const double re = kBesselPoles[i][0] * wc, im = kBesselPoles[i][1] * wc;
            const double a = -2 * re, b = re * re + im * im;
            // Each pole pair gives s^2 + a s + b; the numerator b makes the gain at zero frequency
            // 1.
            const double a0 = k * k + a * k + b;
            Biquad& q = lp_[i];
            q.b0 = b / a0;
            q.b1 = 2 * b / a0;
            q.b2 = b / a0;
            q.a1 = (2 * b - 2 * k * k) / a0;
            q.a2 = (k * k - a * k + b) / a0;
        }
    }
    hp_on_ = hs_.hpf_hz > 0;
    if (hp_on_)
        hp_a_ = std::exp(-2 * std::numbers::pi * std::min(hs_.hpf_hz, 0.45 * fs) * T);
}

double ModelCell::noise() {
    // The polar method yields two Gaussian values per round; the second is kept for the next call.
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    auto next = [this] {
        const std::uint64_t result = std::rotl(rng_[1] * 5, 7) * 9;
        const std::uint64_t t = rng_[1] << 17;
        rng_[2] ^= rng_[0];
        rng_[3] ^= rng_[1];
        rng_[1] ^= rng_[2];
        rng_[0] ^= rng_[3];
        rng_[2] ^= t;
        rng_[3] = std::rotl(rng_[3], 45);
        return static_cast<double>(result >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    };
    double u, v, s;
    // Points outside the unit circle are rejected to keep the direction uniform, and s == 0
    // because the logarithm would diverge.
    do {
        u = next();
        v = next();
        s = u * u + v * v;
    } while (s >= 1 || s == 0);
    const double f = std::sqrt(-2 * std::log(s) / s);
    spare_ = v * f;
    has_spare_ = true;
    return u * f;
}

void ModelCell::catchUp() {
    if (still_steps_ == 0)
        return;
    // Va or Vp and Vm did not change during the counted steps, so one pair of values serves all of
    // them.
    const double x0 = x_[0], x1 = x_[1], u = still_input_;
    for (int r = 2; r < kStates; ++r) {
        if (h_[r] != 0)
            continue;  // held still with the output
        double v = x_[r];
        for (std::uint64_t i = 0; i < still_steps_; ++i) {
            const double next = stateStep(r, x0, x1, v, u);
            if (std::bit_cast<std::uint64_t>(next) == std::bit_cast<std::uint64_t>(v))
                break;  // settled: the remaining steps leave it as it is
            v = next;
        }
        x_[r] = v;
    }
    still_steps_ = 0;
}

double ModelCell::step(double command) {
    // A NaN or infinity would stay in the states and filters for good.
    if (!std::isfinite(command))
        command = 0;
    if (still_) {
        if (std::bit_cast<std::uint64_t>(command) == std::bit_cast<std::uint64_t>(still_command_)) {
            ++still_steps_;
            return still_output_;
        }
        catchUp();
        still_ = false;
    }
    const bool noisy = params_.noise_rms > 0;
    double n = noisy ? params_.noise_rms * noise() : 0;
    double u = command;
    if (noise_in_input_) {
        u += n;
        n = 0;
    }
    // Kept to compare with the state after the step and so detect standstill.
    const Vec before = x_;
    const std::array<Biquad, 2> lp_before = lp_;
    const double hp_x_before = hp_x_, hp_y_before = hp_y_;
    // The output is the mean over the period expressed from the starting state, so it is formed
    // before x_ advances.
    double y = g_u_ * u + g_1_ + n;
    for (int k = 0; k < kStates; ++k)
        y += h_[k] * x_[k];
    // The loop overwrites x_[0] and x_[1] first, yet every later state needs their old values.
    const double x0 = x_[0], x1 = x_[1];
    for (int r = 0; r < kStates; ++r)
        x_[r] = stateStep(r, x0, x1, x_[r], u);

    if (hp_on_) {
        // A constant input cancels in y - hp_x_, leaving the output to decay by hp_a_ per step.
        const double out = hp_a_ * (hp_y_ + y - hp_x_);
        hp_x_ = y;
        hp_y_ = out;
        y = out;
    }
    if (lp_on_) {
        for (Biquad& q : lp_) {
            const double out = q.b0 * y + q.z1;
            q.z1 = q.b1 * y - q.a1 * out + q.z2;
            q.z2 = q.b2 * y - q.a2 * out;
            y = out;
        }
    }
    // Added after the filters, so the high-pass does not remove it.
    if (hs_.vclamp)
        y += hs_.offset_amp;
    // A noisy cell never counts as still, because every step must draw a new value.
    if (!noisy) {
        // Still: the output and the states it depends on (Va or Vp, Vm and
        // the states of nonzero weight; the others depend on nothing but
        // those two and themselves) are as they were, so are the filters.
        auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
        bool unchanged = same(hp_x_, hp_x_before) && same(hp_y_, hp_y_before);
        for (int k = 0; k < kStates && unchanged; ++k)
            unchanged = (k >= 2 && h_[k] == 0) || same(x_[k], before[k]);
        for (int i = 0; i < 2 && unchanged; ++i)
            unchanged = same(lp_[i].z1, lp_before[i].z1) && same(lp_[i].z2, lp_before[i].z2);
        still_ = unchanged;
        still_command_ = command;
        // Without noise u equals the command; catchUp replays the counted steps with it.
        still_input_ = u;
        still_output_ = y;
    }
    return y;
}

}  // namespace pelmora::sim
