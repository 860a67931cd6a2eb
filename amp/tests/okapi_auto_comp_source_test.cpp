// The channel settings panel's compensation call at a model's default input
// source and at "Model", whose 110 MOhm test resistor the simulated boards
// switch in beside the cell (the Salvine starts on it, the others on "None").
#include <numeric>

#include "okapi_auto_fixture.h"

using namespace okapi_auto;

namespace {

// The hold/step cycles of a train averaged into one step window, each less the
// mean of the second half of its hold.
std::vector<double> stepWindow(const std::vector<short>& x, int n, int cycles) {
    std::vector<double> avg(static_cast<std::size_t>(n), 0.0);
    for (int k = 0; k < cycles; ++k) {
        const std::size_t start = std::size_t(2 * k * n + n);
        const double base = mean(x, start - std::size_t(n / 2), start);
        for (int i = 0; i < n; ++i) avg[std::size_t(i)] += (x.at(start + std::size_t(i)) - base) / cycles;
    }
    return avg;
}

// The settled step current: the mean of the window's last quarter.
double settled(const std::vector<double>& w) {
    const std::size_t q = w.size() / 4;
    return std::accumulate(w.end() - long(q), w.end(), 0.0) / double(q);
}

// The capacitive transient of a step window: the signed deviation of largest
// magnitude in the first quarter from the settled current as the output filter
// passes it (its level times `edge`, the filter's response to a unit step of a
// pure conductance). Taken from the level alone, the rounded leading edge of a
// large steady current reads as a transient of the opposite sign.
double capacitivePeak(const std::vector<double>& w, const std::vector<double>& edge) {
    const double level = settled(w);
    double peak = 0;
    for (std::size_t i = 0; i < w.size() / 4; ++i)
        if (std::fabs(w[i] - level * edge[i]) > std::fabs(peak)) peak = w[i] - level * edge[i];
    return peak;
}

// The Salvine, which starts on "Model", and the default board, which starts on
// "None" as the others do. Every board's "Model" is the same resistor beside
// the same cell, so two boards show it; the larger ones take a minute a case.
std::vector<Model> boards() {
    std::vector<Model> out;
    for (const Model& m : kModels)
        if (!m.pair && (std::string(m.name) == "Salvine" || std::string(m.name) == "KorvalPlus")) out.push_back(m);
    return out;
}

constexpr int kHead = 1, kModel = 2;  // source indexes ("None", "Head", "Model")

}  // namespace

class OkAutoSources : public OkAuto {
protected:
    static constexpr double kStep = -0.02, kT = 0.02;  // the panel's call
    static constexpr int kCycles = 5;
    int n = 0;

    // Step windows of the checked channels at a source.
    std::vector<std::vector<double>> windows(int source) {
        EXPECT_EQ(pelmora_chan_set_source(h, 0x8000, source), PELMORA_ERR_OK);
        std::vector<std::vector<double>> w;
        for (const auto& x : record(0.0, stepTrain(0.0, kStep, kT, kCycles))) w.push_back(stepWindow(x, n, kCycles));
        return w;
    }
};

// From no compensation, at the model's default source and at the other of
// "Head" and "Model": the capacitive transient left is at most a quarter of
// the one before and keeps its sign (or is within 5 % of it), and the call
// finds the same capacitance (CFast and the slow ones together, within 5 %)
// whether or not the test resistor's steady current lies on the cell's.
// "Model" less "Head" is that resistor's current alone: the 110 MOhm that
// auto scale takes it for, and, normalised, the filter's step response.
TEST_P(OkAutoSources, PanelCompensationAtTheDefaultSourceKeepsTheTransientsSign) {
    const Model& m = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(""));
    n = int(std::lround(kT / period));
    int initial = -1;
    ASSERT_EQ(pelmora_chan_get_source(h, 0, &initial), PELMORA_ERR_OK);
    EXPECT_EQ(initial, std::string(m.name) == "Salvine" ? kModel : 0);
    ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, m.gain), PELMORA_ERR_OK);

    const auto head = windows(kHead), model = windows(kModel);
    const double resistor = kStep / 110e6 * m.gains[std::size_t(m.gain)] / kVoltsPerCount;  // counts
    std::vector<std::vector<double>> edge(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
        std::vector<double> d(static_cast<std::size_t>(n), 0.0);
        for (std::size_t k = 0; k < d.size(); ++k) d[k] = model[i][k] - head[i][k];
        const double level = settled(d);
        EXPECT_NEAR(level, resistor, 0.02 * std::fabs(resistor)) << "channel " << channels[i];
        for (double& v : d) v /= level;
        edge[i] = d;
    }

    const PELMORA_REGISTER capacitances[] = {PELMORA_REG_CFAST, PELMORA_REG_CSLOW_A, PELMORA_REG_CSLOW_B,
                                             PELMORA_REG_CSLOW_C, PELMORA_REG_CSLOW_D};
    std::vector<std::vector<double>> found;  // pF per checked channel, per source
    for (int source : {initial, initial == kModel ? kHead : kModel}) {
        SCOPED_TRACE("source " + std::to_string(source));
        for (PELMORA_REGISTER r : capacitances) {
            if (!props(r).supported) continue;
            for (int ch : channels) ASSERT_EQ(pelmora_chan_set_pct(h, r, ch, 0.0), PELMORA_ERR_OK);
        }
        const auto before = windows(source);
        ASSERT_EQ(pelmora_auto_comp(h, 0.0, kT, kStep, kT, false, false, true, true, true, true, true, false, 0.0,
                                    kCycles, 0),
                  PELMORA_ERR_OK);
        expectRegistersInRange();
        const auto after = windows(source);
        double b_lo = 1e9, b_hi = -1e9, a_lo = 1e9, a_hi = -1e9, l_lo = 1e9, l_hi = -1e9;
        const std::vector<double> flat(static_cast<std::size_t>(n), 1.0);
        double f_lo = 1e9, f_hi = -1e9;  // the transient after, from the level alone
        found.emplace_back();
        for (std::size_t i = 0; i < channels.size(); ++i) {
            double pf = 0;
            for (PELMORA_REGISTER r : capacitances)
                if (props(r).supported) pf += reg(r, channels[i]);
            found.back().push_back(pf);
            const double b = capacitivePeak(before[i], edge[i]), a = capacitivePeak(after[i], edge[i]);
            EXPECT_LE(std::fabs(a), std::fabs(b) / 4) << "channel " << channels[i] << ": " << b << " -> " << a;
            EXPECT_TRUE(a * b >= 0 || std::fabs(a) <= 0.05 * std::fabs(b))
                << "channel " << channels[i] << ": " << b << " -> " << a;
            b_lo = std::min(b_lo, b), b_hi = std::max(b_hi, b), a_lo = std::min(a_lo, a), a_hi = std::max(a_hi, a);
            l_lo = std::min(l_lo, settled(after[i])), l_hi = std::max(l_hi, settled(after[i]));
            const double f = capacitivePeak(after[i], flat);
            f_lo = std::min(f_lo, f), f_hi = std::max(f_hi, f);
        }
        std::printf(
            "%s source %d gain %d: steady %.0f..%.0f, transient %.0f..%.0f -> %.0f..%.0f counts "
            "(from the level alone %.0f..%.0f)\n",
            m.name, source, m.gain, l_lo, l_hi, b_lo, b_hi, a_lo, a_hi, f_lo, f_hi);
    }
    for (std::size_t i = 0; i < channels.size() && found.size() == 2; ++i)
        EXPECT_NEAR(found[1][i], found[0][i], 0.05 * found[0][i]) << "channel " << channels[i];
}

INSTANTIATE_TEST_SUITE_P(Models, OkAutoSources, ::testing::ValuesIn(boards()), modelName);
