// Measures of recorded probe trains shared by the end-to-end tests of the
// automatic procedures.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace probe_measures {

inline double mean(const std::vector<short>& x, std::size_t from, std::size_t to) {
    to = std::min(to, x.size());
    return std::accumulate(x.begin() + long(from), x.begin() + long(to), 0.0) / double(to - from);
}

// The deviation of largest magnitude from the settled step level in the first
// quarter of the step, with its sign, averaged over the cycles of a hold/step train.
inline double signedTransientPeak(const std::vector<short>& x, int hold, int step, int cycles) {
    std::vector<double> avg(std::size_t(step), 0.0);
    for (int k = 0; k < cycles; ++k) {
        const std::size_t start = std::size_t(k * (hold + step) + hold);
        const double base = mean(x, start - std::size_t(hold / 2), start);
        for (int i = 0; i < step; ++i) avg[std::size_t(i)] += (x.at(start + std::size_t(i)) - base) / cycles;
    }
    const double level = std::accumulate(avg.end() - step / 4, avg.end(), 0.0) / (step / 4);
    double peak = 0;
    for (int i = 0; i < step / 4; ++i)
        if (std::fabs(avg[std::size_t(i)] - level) > std::fabs(peak)) peak = avg[std::size_t(i)] - level;
    return peak;
}

// Its magnitude.
inline double transientPeak(const std::vector<short>& x, int hold, int step, int cycles) {
    return std::fabs(signedTransientPeak(x, hold, step, cycles));
}

// (level, duration) pairs of a hold/step train.
inline std::vector<std::pair<double, double>> stepTrain(double hold, double step, double t, int cycles) {
    std::vector<std::pair<double, double>> levels;
    for (int k = 0; k < cycles; ++k) {
        levels.emplace_back(hold, t);
        levels.emplace_back(hold + step, t);
    }
    return levels;
}

}  // namespace probe_measures
