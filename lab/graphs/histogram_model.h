// Widget-free arithmetic of the amplitude histogram: the whole-pA binning,
// the count tables, the bars as x-y point lists and the marker read-outs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace histogram {

// Whole-pA value of a sample in amperes: v * 1e12 + 0.5 truncated toward
// zero. False for NaN and for values too large for an int.
bool bin_pA(double amperes, int& value);

// Counts of the whole-pA values lower ... upper (bounds are ordered).
class Counts {
public:
    Counts() { reset(0, 0); }
    Counts(int lower, int upper) { reset(lower, upper); }
    void reset(int lower, int upper);
    void add(std::span<const float> samples);
    void add(double sample);
    int lower() const { return lower_; }
    int upper() const { return upper_; }
    const std::vector<std::uint64_t>& counts() const { return counts_; }

private:
    int lower_ = 0, upper_ = 0;
    std::vector<std::uint64_t> counts_;
};

// Bars as flat tops: bar k spans x[2k] ... x[2k+1] (amperes) at height
// y[2k] = y[2k+1].
struct Bars {
    std::vector<float> x, y;
    std::size_t groups() const { return x.size() / 2; }
};

// Group size in whole pA for a scale in amperes per sample count: at least 1.
int group_size(double scale);

// Live bars: (upper - lower + 1) / b groups of b values, each drawn centred
// on its first value.
Bars live_bars(const Counts& counts, int b);

// File bars: bar h sums the counts of values lower + h*b ... lower + h*b + b - 1
// and spans lower + h*b - 0.5 ... lower + h*b + b - 0.5 pA.
Bars file_bars(const Counts& counts, int b);

// Drops empty groups from both ends while the two outermost are empty, so one
// empty bar stays beside the data; at least one group remains. Returns the
// display limits (outer bar edges in whole pA, truncated), or the given
// fallback when there are no bars.
struct Limits {
    int lower, upper;
};
Limits trim_empty_groups(Bars& bars, Limits fallback);

// The whole-pA values of the samples seen (by the binning rule).
class ValueRange {
public:
    void add(std::span<const float> samples);
    bool empty() const { return !any; }
    int lower() const { return lo; }
    int upper() const { return hi; }

private:
    bool any = false;
    int lo = 0, hi = 0;
};
// Bounds that fit the values seen: one value beside each end, so the outer
// bars stand clear of the edges, within -limit ... limit; the fallback when
// no value was seen.
Limits fitted_bounds(const ValueRange& values, int limit, Limits fallback);

// A time as text in s, ms or \u00b5s, whichever keeps it readable, with at most
// four significant digits: "32.37 ms", "4.15 s", "210 ms".
std::string seconds_text(double seconds);

// Marker read-outs in whole pA from two positions in amperes.
struct Readout {
    int lower, upper;
};
Readout marker_readout(double a, double b, Limits display);

// The count of the bars centred on values lower ... upper pA.
std::uint64_t count_between(const Bars& bars, int lower, int upper);
// The outer edges (amperes) of the first and the last bar with a count;
// false when every bar is empty.
bool counted_edges(const Bars& bars, double& lo, double& hi);

}  // namespace histogram
