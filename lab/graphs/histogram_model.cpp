/*
 * Turns samples in amperes into counts per whole-pA value, the counts into bars as point lists,
 * and the bars back into read-outs and totals. bin_pA is the one binning rule for both Counts and
 * ValueRange, so bounds fitted to the samples follow the same values that are counted later. The
 * bar builders sum the counts in groups; trimming and counting between markers then work on the
 * bars alone.
 */
#include "graphs/histogram_model.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "graphs/graph_model.h"

namespace histogram {

bool bin_pA(double amperes, int& value) {
    const double v = amperes * 1e12 + 0.5;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too; converting a value outside int would be undefined.
    if (!(v > INT_MIN - 1.0 && v < INT_MAX + 1.0)) return false;
    value = static_cast<int>(v);
    return true;
}

void Counts::reset(int lower, int upper) {
    lower_ = std::min(lower, upper);
    upper_ = std::max(lower, upper);
    // The width is taken in 64 bits, as upper - lower can overflow an int; -2000 ... 2000 gives
    // 4001 zeroed slots.
    counts_.assign(static_cast<std::size_t>(static_cast<std::int64_t>(upper_) - lower_ + 1), 0);
}

void Counts::add(double sample) {
    int i;
    if (bin_pA(sample, i) && i >= lower_ && i <= upper_) ++counts_[static_cast<std::size_t>(static_cast<std::int64_t>(i) - lower_)];
}

void Counts::add(std::span<const float> samples) {
    for (float s : samples) add(static_cast<double>(s));
}

int group_size(double scale) {
    const double b = scale * 1e12;
    if (!(b >= 1)) return 1;
    return b >= INT_MAX ? INT_MAX : static_cast<int>(b);
}

namespace {
float sum(const Counts& counts, std::int64_t from, int b) {
    const auto& c = counts.counts();
    std::uint64_t total = 0;
    for (std::int64_t i = from; i < from + b && i < static_cast<std::int64_t>(c.size()); ++i) total += c[i];
    return static_cast<float>(total);
}
}  // namespace

Bars live_bars(const Counts& counts, int b) {
    b = std::max(b, 1);
    Bars bars;
    // Only whole groups are drawn: 4001 values in groups of 3 give 1333 bars, and the last two
    // values get none.
    const std::int64_t n = static_cast<std::int64_t>(counts.counts().size()) / b;
    const std::int64_t lower = counts.lower();
    const std::int64_t half = b / 2;
    bars.x.resize(2 * n);
    bars.y.resize(2 * n);
    for (std::int64_t k = 0; k < n; ++k) {
        const float h = sum(counts, k * b, b);
        bars.x[2 * k] = static_cast<float>((lower - half + k * b - 0.5) / 1e12);
        bars.x[2 * k + 1] = static_cast<float>((lower + half + k * b + 0.5) / 1e12);
        bars.y[2 * k] = bars.y[2 * k + 1] = h;
    }
    return bars;
}

Bars file_bars(const Counts& counts, int b) {
    b = std::max(b, 1);
    Bars bars;
    const std::int64_t lower = counts.lower();
    // The last bar may be short: for -2000 ... 2000 and b = 3, n is 1333, and bar 1333 starts at
    // 1999 and sums two values, as sum stops at the table's end.
    const std::int64_t n = (static_cast<std::int64_t>(counts.upper()) - lower) / b;
    bars.x.resize(2 * (n + 1));
    bars.y.resize(2 * (n + 1));
    for (std::int64_t h = 0; h <= n; ++h) {
        const float height = sum(counts, h * b, b);
        bars.x[2 * h] = static_cast<float>((lower + h * b - 0.5) / 1e12);
        bars.x[2 * h + 1] = static_cast<float>((lower + h * b + b - 0.5) / 1e12);
        bars.y[2 * h] = bars.y[2 * h + 1] = height;
    }
    return bars;
}

Limits trim_empty_groups(Bars& bars, Limits fallback) {
    // Heights 0 0 0 5 0 0 keep groups 2 to 4, that is 0 5 0.
    std::size_t first = 0, last = bars.groups();
    while (last - first >= 2 && bars.y[2 * first] == 0 && bars.y[2 * first + 2] == 0) ++first;
    while (last - first >= 2 && bars.y[2 * last - 2] == 0 && bars.y[2 * last - 4] == 0) --last;
    // The tail goes before the front, because erasing the front would shift the indices.
    bars.x.erase(bars.x.begin() + 2 * last, bars.x.end());
    bars.y.erase(bars.y.begin() + 2 * last, bars.y.end());
    bars.x.erase(bars.x.begin(), bars.x.begin() + 2 * first);
    bars.y.erase(bars.y.begin(), bars.y.begin() + 2 * first);
    if (bars.x.empty()) return fallback;
    return {static_cast<int>(static_cast<double>(bars.x.front()) * 1e12),
            static_cast<int>(static_cast<double>(bars.x.back()) * 1e12)};
}

void ValueRange::add(std::span<const float> samples) {
    for (float s : samples) {
        int v;
        if (!bin_pA(s, v)) continue;
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    }
}

Limits fitted_bounds(const ValueRange& values, int limit, Limits fallback) {
    if (values.empty()) return fallback;
    limit = std::max(limit, 0);
    // Takes 64-bit values so that one step beyond INT_MAX or INT_MIN cannot overflow before the
    // clamp.
    const auto clamp = [&](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, -limit, limit)); };
    return {clamp(std::int64_t{values.lower()} - 1), clamp(std::int64_t{values.upper()} + 1)};
}

std::string seconds_text(double seconds) {
    if (!std::isfinite(seconds)) return "0 s";
    const double a = std::abs(seconds);
    double scale = 1;
    const char* unit = "s";
    if (a > 0 && a < 1e-3) {
        scale = 1e-6;
        unit = "\u00b5s";
    } else if (a > 0 && a < 1) {
        scale = 1e-3;
        unit = "ms";
    }
    return graph::significant_text(seconds / scale, 4, 3) + " " + unit;
}

namespace {
std::int64_t hundredths(double amperes) {
    const double v = amperes * 1e14;
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(std::clamp(v, -1e17, 1e17));
}
int to_int(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }
}  // namespace

Readout marker_readout(double a, double b, Limits display) {
    const std::int64_t L = hundredths(std::min(a, b));
    const std::int64_t H = hundredths(std::max(a, b));
    Readout out{};
    // Working in hundredths of a pA lets a marker on a bar's edge pick the bar inside the pair: at
    // 10.50 a lower marker reads 11, an upper one 10.
    std::int64_t q = L / 100, r = L - 100 * q;
    if (q < display.lower)
        out.lower = display.lower;
    else
        out.lower = to_int(r >= 50 ? q + 1 : r <= -51 ? q - 1 : q);
    q = H / 100;
    r = H - 100 * q;
    if (q > display.upper)
        out.upper = display.upper;
    else
        out.upper = to_int(r >= 51 ? q + 1 : r <= -51 ? q - 1 : q);
    return out;
}

std::uint64_t count_between(const Bars& bars, int lower, int upper) {
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < bars.groups(); ++k) {
        // A bar counts by its centre, with a quarter pA of slack because the edges are stored as
        // rounded floats.
        const double centre = 0.5 * (double(bars.x[2 * k]) + double(bars.x[2 * k + 1])) * 1e12;
        if (centre >= lower - 0.25 && centre <= upper + 0.25 && bars.y[2 * k] > 0)
            n += static_cast<std::uint64_t>(bars.y[2 * k]);
    }
    return n;
}

bool counted_edges(const Bars& bars, double& lo, double& hi) {
    bool any = false;
    for (std::size_t k = 0; k < bars.groups(); ++k) {
        if (!(bars.y[2 * k] > 0)) continue;
        if (!any) lo = bars.x[2 * k];
        hi = bars.x[2 * k + 1];
        any = true;
    }
    return any;
}

}  // namespace histogram
