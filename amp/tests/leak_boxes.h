// Where a recorded current holds the library's leak term and where the
// simulated device's own step lies: the boxes that the command-term tests
// compare sample by sample.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <vector>

namespace leak_boxes {

constexpr int kGap = INT_MIN;  // no sample at this index

struct Box {
    long begin, end;  // sample indices, end excluded
};

inline std::ostream& operator<<(std::ostream& os, const std::vector<Box>& boxes) {
    os << "{";
    for (const Box& b : boxes) os << " [" << b.begin << ", " << b.end << ")";
    return os << " }";
}

// The runs of samples for which inside holds.
template <typename Inside>
std::vector<Box> runsOf(const std::vector<int>& x, Inside inside) {
    std::vector<Box> boxes;
    for (long i = 0; i < long(x.size()); ++i) {
        if (x[size_t(i)] == kGap || !inside(i)) continue;
        if (!boxes.empty() && boxes.back().end == i) ++boxes.back().end;
        else boxes.push_back({i, i + 1});
    }
    return boxes;
}

// Splits x, recorded around level base, into the library's leak boxes (the
// runs lowered by about leakCounts) and the device's steps in what is left.
// The head's filter rounds the device's edges: each edge is where the
// response leaves the level it had, by 1 % of the step.
inline void find(const std::vector<int>& x, int base, int leakCounts, std::vector<Box>& library,
                 std::vector<Box>& device) {
    library = runsOf(x, [&](long i) { return x[size_t(i)] < base - leakCounts / 2; });
    std::vector<int> residual = x;
    for (const Box& b : library)
        for (long i = b.begin; i < b.end; ++i) residual[size_t(i)] += leakCounts;
    int peak = 0;
    for (int v : residual)
        if (v != kGap) peak = std::max(peak, std::abs(v - base));
    ASSERT_GT(peak, 20) << "the device's step does not show";
    ASSERT_LT(peak, leakCounts / 3) << "the device's step hides the leak";
    const std::vector<Box> halves =
        runsOf(residual, [&](long i) { return std::abs(residual[size_t(i)] - base) > peak / 2; });
    for (const Box& b : halves) {
        const double level = residual[size_t((b.begin + b.end) / 2)] - base;
        auto fraction = [&](long i) {
            const int v = residual[size_t(std::clamp<long>(i, 0, long(x.size()) - 1))];
            return v == kGap ? 0.0 : (v - base) / level;
        };
        Box edge = b;
        while (edge.begin > 0 && fraction(edge.begin - 1) > 0.01) --edge.begin;
        edge.end = (b.begin + b.end) / 2;
        while (edge.end < b.end && fraction(edge.end) > 0.99) ++edge.end;
        device.push_back(edge);
    }
}

}  // namespace leak_boxes
