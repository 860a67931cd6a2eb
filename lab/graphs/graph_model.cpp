/*
 * Does the arithmetic of a graph without drawing: pixel conversion, grid steps and labels, fitted
 * ranges, zooming, marker places and the reduction of samples to one minimum and maximum per pixel
 * column. An axis is kept as offset and range and shows the values from -offset to range - offset,
 * which the fits, the grid and the zooms all rely on. For a trace, envelope_level picks a
 * reduction level, accumulateSamples splits the samples between raw and reduced data, and merge
 * collects both into the columns that reset prepared.
 */
#include "graphs/graph_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "shell/helpers.h"

namespace graph {

namespace {
// 2^24 leaves an int ample room, so column + 1 or the difference of two pixels cannot overflow.
constexpr double px_limit = 1 << 24;
}

// Converting a double outside int's range is undefined, hence the clamp first; NaN would pass
// through the clamp and is tested before it. The cast cuts towards zero, so -0.5 becomes pixel 0.
int to_px(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(v, -px_limit, px_limit));
}

std::int64_t to_index(double v) {
    // Below half of the int64 maximum (about 9.2e18), so the sum of two results still fits.
    constexpr double lim = 4.0e18;
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(std::clamp(v, -lim, lim));
}

namespace {
std::array<Rgb, 384> make_colours() {
    std::array<Rgb, 384> table{};
    for (int i = 0; i < 384; ++i) {
        const int g = (i / 6) & 15;
        // Reverses the four bits of g, so neighbouring groups of six differ clearly in brightness:
        // g = 0, 1, 2, 3 gives r = 0, 8, 4, 12. The pattern repeats after 96 entries.
        const int r = ((g & 1) << 3) | ((g & 2) << 1) | ((g & 4) >> 1) | ((g & 8) >> 3);
        const float v = static_cast<float>((r + 20) / 45.0);
        // 1 to 6 leaves out 0 and 7, where all three components would be equal and give a grey.
        const int B = i % 6 + 1;
        auto comp = [&](int bit) {
            const float b = (B >> bit) & 1;
            return std::clamp(static_cast<float>(v - 10.0 / 23.0 + v * b), 0.0f, 1.0f);
        };
        table[i] = {comp(2), comp(1), comp(0)};
    }
    return table;
}
}  // namespace

Rgb channel_colour(int channel) {
    static const std::array<Rgb, 384> table = make_colours();
    // A negative channel would give a negative remainder and index before the table.
    if (channel < 0) channel = 0;
    return table[channel % 384];
}

// Rounds g to a power of ten or half of one, whichever is nearer. For g = 0.04, k is 11, full is
// 0.1 and half 0.05, so the step is 0.05. 0 means no grid, and grid_values then returns no lines.
double grid_step(double g) {
    if (!std::isfinite(g) || g <= 0) return 0;
    const int k = static_cast<int>(std::log(g * 1e12) / std::log(10.0) + 0.5);
    const double full = std::pow(10.0, k) / 1e12;
    const double half = std::pow(10.0, k) / (2 * 1e12);
    const double step = std::abs(full - g) > std::abs(half - g) ? half : full;
    return std::isfinite(step) && step > 0 ? step : 0;
}

std::vector<double> grid_values(double offset, double range, double step, std::size_t max_lines) {
    std::vector<double> out;
    if (!(step > 0) || !std::isfinite(step) || !std::isfinite(offset) || !std::isfinite(range)) return out;
    // Rounded down to a multiple of the step, so the first line may lie just before the visible
    // start. Offset 0.5, range 1 and step 0.25 give -0.5, -0.25, 0 and 0.25; the end itself is
    // excluded.
    const double start = std::floor(-offset / step) * step;
    const double end = range - offset;
    if ((end - start) / step > static_cast<double>(max_lines)) return out;
    // Multiples of the step rather than a running sum keep 0 exactly 0.
    const double k0 = std::floor(-offset / step);
    for (double k = 0, t = start; t < end; ++k, t = (k0 + k) * step) {
        out.push_back(t);
        // Also ends the loop when k0 is so large that adding k no longer changes the sum. Too many
        // lines give none rather than a part.
        if (out.size() > max_lines) return {};
    }
    return out;
}

AxisLabels axis_labels(double lo, double hi, double step, bool multiples) {
    double largest = std::max(std::abs(lo), std::abs(hi));
    if (!std::isfinite(largest)) largest = 0;
    SiPrefix p = si_prefix(largest);
    // Without multiples a prefix above 1 is dropped and large values stay in the plain unit;
    // prefixes below 1 remain.
    if (!multiples && p.scale > 1) p = SiPrefix(1, "");
    AxisLabels axis{p.scale, p.prefix, 0};
    if (step > 0 && std::isfinite(step)) {
        // Steps are 1 or 5 times a power of ten: its digits after the point.
        const double digits = -std::log10(step / p.scale);
        // The 1e-9 keeps a rounding error in the logarithm from adding a digit. A shown step of
        // 0.05 gives 1.30 and so 2 decimals; 10 gives -1, clamped to 0.
        axis.decimals = std::clamp(static_cast<int>(std::ceil(digits - 1e-9)), 0, 12);
    }
    return axis;
}

std::string tick_label(double v, const AxisLabels& axis) {
    double shown = v / axis.scale;
    const double unit = std::pow(10.0, axis.decimals);
    shown = std::round(shown * unit) / unit;
    // Rounding can leave -0, which equals 0 here and is replaced, so no label reads "-0.00".
    if (shown == 0 || !std::isfinite(shown)) shown = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", axis.decimals, shown);
    return text;
}

void Extent::add(double v) {
    // An infinity would stay as an end for good. An extent that gets no finite value remains
    // empty, which the fits handle.
    if (!std::isfinite(v)) return;
    if (empty) {
        lo = hi = v;
        empty = false;
        return;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
}

// Centres the extent so that it takes up the share fill of the axis. For 2 to 6 and fill 0.8 the
// range is 5 and the offset -1.5, which shows 1.5 to 6.5.
Span fit_values(const Extent& e, double fill, double typical) {
    double lo = e.empty ? 0 : e.lo, hi = e.empty ? 0 : e.hi;
    const double largest = std::max(std::abs(lo), std::abs(hi));
    // A float holds about seven digits: a narrower extent is one value.
    if (hi - lo <= largest * 1e-6) {
        const double mid = 0.5 * (lo + hi);
        // A flat trace at 3 is widened to 1.5 to 4.5; one at 0, or an empty extent, gets the
        // typical size around 0.
        const double size = largest > 0 ? largest : typical;
        lo = mid - 0.5 * size;
        hi = mid + 0.5 * size;
    }
    Span s;
    s.range = (hi - lo) / fill;
    s.offset = (1 - fill) * 0.5 * s.range - lo;
    return s;
}

Span fit_counts(const Extent& e, double fill) {
    const double top = e.empty || !(e.hi > 0) ? 1 : e.hi;
    Span s;
    // Counts start at 0, so only the top gets a margin, as large as one of the two in fit_values:
    // a top of 40 with fill 0.8 gives 45.
    s.range = top * (1 + (1 - fill) / (2 * fill));
    s.offset = 0;
    return s;
}

double typical_span(const std::string& unit) {
    if (unit == "A") return 1e-9;
    if (unit == "V") return 0.1;
    return 1;
}

Viewport empty_view(const std::string& y_units, double duration) {
    Viewport v;
    v.t_offset = 0;
    v.t_range = duration > 0 && std::isfinite(duration) ? duration : 1.0;
    v.t_grid_size = v.t_range / 8;
    v.y_range = typical_span(y_units);
    v.y_offset = v.y_range / 2;
    v.y_grid_size = v.y_range / 8;
    return v;
}

Span results_domain(double x_min, int steps, double step_size) {
    const double span = steps * step_size;
    if (span == 0 || !std::isfinite(span) || !std::isfinite(x_min)) return {};
    // Leaves a fifth of the span before x_min and a tenth after its end: x_min 10 with 5 steps of
    // 2 shows 8 to 21.
    return {-(x_min - std::abs(0.2 * span)), std::abs(1.3 * span)};
}

bool compact_graph(int w, int h, int line_px, int digit_px) { return h < 4 * line_px || w < 14 * digit_px; }

std::string significant_text(double v, int digits, int max_decimals) {
    if (!std::isfinite(v)) return "0";
    const double a = std::abs(v);
    // For 0.01234 and 3 digits the logarithm's floor is -2, which gives 4 decimals and "0.0123".
    // Digits before the point are never cut: 1234 stays "1234".
    const int decimals =
        a > 0 ? std::clamp(digits - 1 - static_cast<int>(std::floor(std::log10(a))), 0, max_decimals) : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s = text;
    // Zeros are stripped only after a point, otherwise "100" would become "1".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

AxisEnds axis_ends(double lo, double hi, const std::string& unit, bool multiples) {
    // Step 0 leaves the decimals unused; only the scale and prefix, shared by both ends, are
    // needed.
    const AxisLabels axis = axis_labels(lo, hi, 0, multiples);
    return {significant_text(lo / axis.scale, 3, 6), significant_text(hi / axis.scale, 3, 6), axis.prefix + unit};
}

// Finds the smallest of 1, 2, 5, 10, 20, 50 and so on that leaves need_px between labels: 12 px
// steps and 50 px needed give 5. 0 means no labels, as labelled reads it.
int label_stride(double step_px, double need_px) {
    if (!(step_px > 0) || !std::isfinite(step_px) || !std::isfinite(need_px)) return 0;
    for (int decade = 1; decade <= 100000000; decade *= 10)
        for (int k : {1, 2, 5})
            if (k * decade * step_px >= need_px) return k * decade;
    return 0;
}

bool labelled(double v, double step, int stride) {
    if (stride <= 0 || !(step > 0)) return false;
    // Counts steps from zero rather than from the visible edge, so the same values keep their
    // labels while the view moves. Rounding removes the error of the division.
    const double k = std::round(v / step);
    return std::isfinite(k) && std::fmod(k, stride) == 0;
}

// Halves the samples per column until at most 2 remain: 100000 samples on 800 columns give 125 and
// level 6, where an entry spans 64 samples. Level 0 means the raw samples.
int envelope_level(std::int64_t count, int width, int available_levels) {
    if (width <= 0) return 0;
    int s = 0;
    for (std::int64_t r = count / width; r > 2; r /= 2) ++s;
    return std::min(s, std::max(available_levels, 0));
}

void ColumnEnvelope::reset(int columns) {
    columns = std::max(columns, 0);
    // With the infinities the wrong way round the first number merged replaces both; a column
    // without data keeps min above max.
    min_.assign(columns, std::numeric_limits<float>::infinity());
    max_.assign(columns, -std::numeric_limits<float>::infinity());
    touched_first = columns;
    touched_end = 0;
}

void ColumnEnvelope::merge(int column, float lo, float hi) {
    if (column < 0 || column >= columns()) return;
    if (lo < min_[column]) min_[column] = lo;
    if (hi > max_[column]) max_[column] = hi;
    // The touched range grows even if lo and hi are NaN, so a column inside it may still hold its
    // infinities.
    touched_first = std::min(touched_first, column);
    touched_end = std::max(touched_end, column + 1);
}

// Reads whole blocks of 2^level samples from the reduced data and the uneven ends from the
// samples. At level 3, samples 5 to 29 become raw 5 to 7, entries 1 and 2 for 8 to 23, and raw 24
// to 29. x0 is the place of the first sample left after the clamping below.
void ColumnEnvelope::accumulateSamples(std::span<const float> samples, const std::vector<std::vector<float>>& mins,
                                       const std::vector<std::vector<float>>& maxs, int level, std::int64_t first,
                                       std::int64_t end, double x0, double dx) {
    first = std::max<std::int64_t>(first, 0);
    end = std::min<std::int64_t>(end, static_cast<std::int64_t>(samples.size()));
    if (first >= end) return;
    std::int64_t a = first;
    if (level > 0 && static_cast<std::size_t>(level) <= std::min(mins.size(), maxs.size())) {
        const std::int64_t span = std::int64_t{1} << level;
        const auto& lo = mins[static_cast<std::size_t>(level - 1)];
        const auto& hi = maxs[static_cast<std::size_t>(level - 1)];
        const std::int64_t entries = static_cast<std::int64_t>(std::min(lo.size(), hi.size()));
        const std::int64_t head = std::min(end, (first + span - 1) / span * span);
        // Stops at the entries the level really has; samples beyond them are read raw.
        const std::int64_t body_end = std::max(head, std::min(end / span, entries) * span);
        if (body_end > head) {
            accumulate(samples, samples, first, head, x0, dx);
            accumulate(lo, hi, head / span, body_end / span, x0 + static_cast<double>(head - first) * dx,
                       dx * static_cast<double>(span));
            a = body_end;
        }
    }
    // If no reduced block was used, a is still first and this call handles the whole stretch.
    accumulate(samples, samples, a, end, x0 + static_cast<double>(a - first) * dx, dx);
}

void ColumnCoverage::reset(int columns, int rows) {
    columns_ = std::max(columns, 0);
    rows_ = std::max(rows, 0);
    words_per_column = (static_cast<std::size_t>(rows_) + 63) / 64;
    bits.assign(static_cast<std::size_t>(columns_) * words_per_column, 0);
}

// Marks the rows from a to b, both included and in either order; parts outside the graph are cut
// off.
void ColumnCoverage::cover(int column, int a, int b) {
    if (column < 0 || column >= columns_ || rows_ == 0) return;
    if (a > b) std::swap(a, b);
    if (b < 0 || a >= rows_) return;
    a = std::max(a, 0);
    b = std::min(b, rows_ - 1);
    std::uint64_t* words = &bits[static_cast<std::size_t>(column) * words_per_column];
    for (int r = a; r <= b;) {
        const int bit = r & 63;
        const int n = std::min(64 - bit, b - r + 1);
        // A shift by 64 is undefined, so a full word gets its own case. Rows 60 to 130 take three
        // rounds of 4, 64 and 3 bits.
        const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1) << bit;
        words[r >> 6] |= mask;
        r += n;
    }
}

void ColumnEnvelope::accumulate(std::span<const float> mins, std::span<const float> maxs, std::int64_t first,
                                std::int64_t end, double x0, double dx) {
    first = std::max<std::int64_t>(first, 0);
    end = std::min<std::int64_t>({end, static_cast<std::int64_t>(mins.size()), static_cast<std::int64_t>(maxs.size())});
    if (first >= end) return;
    // Entry k starts at x0 + (k - first) * dx. Several entries a column:
    // the entries that start in one column are merged there at once, and the
    // last of them also where it ends.
    if (dx > 0 && dx < 1 && std::isfinite(x0)) {
        const std::int64_t n = end - first;
        for (const Run& run : runs(x0, dx, n)) {
            const float* lo = mins.data() + first;
            const float* hi = maxs.data() + first;
            // Comparisons that a NaN fails leave it out, as merge does.
            float a = std::numeric_limits<float>::infinity(), b = -a;
            for (std::int64_t i = run.begin; i < run.end; ++i) {
                a = lo[i] < a ? lo[i] : a;
                b = hi[i] > b ? hi[i] : b;
            }
            merge(run.column, a, b);
            // The last entry reaches into the next column, so its values count there too and
            // neighbouring columns join up.
            if (run.after != run.column) merge(run.after, lo[run.end - 1], hi[run.end - 1]);
        }
        return;
    }
    // With a dx of 1 or more an entry counts in the columns where it starts and ends; columns
    // between them stay untouched. At x0 = 0 and dx = 2.5 the first entry goes to columns 0 and 2.
    for (std::int64_t k = first; k < end; ++k) {
        const int before = to_px(x0 + static_cast<double>(k - first) * dx);
        const int after = to_px(x0 + static_cast<double>(k + 1 - first) * dx);
        merge(before, mins[k], maxs[k]);
        if (after != before) merge(after, mins[k], maxs[k]);
    }
}

// Groups the entries by starting column and keeps the latest grouping, so traces with the same x0,
// dx and count reuse it. The reference holds the new runs after a call with other arguments.
const std::vector<ColumnEnvelope::Run>& ColumnEnvelope::runs(double x0, double dx, std::int64_t count) {
    if (x0 == runs_x0 && dx == runs_dx && count == runs_count) return runs_;
    runs_.clear();
    runs_x0 = x0;
    runs_dx = dx;
    runs_count = count;
    const auto at = [&](std::int64_t k) { return to_px(x0 + static_cast<double>(k) * dx); };
    for (std::int64_t k = 0; k < count;) {
        const int column = at(k);
        // From the column's edge, then to the first entry past it.
        const double guess = std::floor((column + 1 - x0) / dx);
        // At least k + 1, so each run holds an entry and the loop advances. The guess may be off
        // by rounding; the two loops after it move j until the run agrees with to_px.
        std::int64_t j = static_cast<std::int64_t>(std::clamp(guess, static_cast<double>(k + 1), static_cast<double>(count)));
        while (j > k + 1 && at(j - 1) != column) --j;
        while (j < count && at(j) == column) ++j;
        runs_.push_back(Run{k, j, column, at(j)});
        k = j;
    }
    return runs_;
}

// Keeps the value at the given fraction of each axis in place. The offset must change before the
// range, as it needs the old one: range 10, offset 0, centre 0.5 and zoom 2 give offset 5 and
// range 20, with 5 still in the middle.
void Viewport::zoom(double t_center, double t_zoom, double y_center, double y_zoom) {
    y_offset += y_range * y_center * (y_zoom - 1);
    y_range *= y_zoom;
    y_grid_size *= y_zoom;
    t_offset += t_range * t_center * (t_zoom - 1);
    t_range *= t_zoom;
    t_grid_size *= t_zoom;
}

void Viewport::zoomAbout(double f, int x, int y, int W, int H, bool keep_values, bool keep_time) {
    if (!keep_values) {
        // Pixels count from the top but values from the bottom, hence H - y.
        y_offset += (f - 1) * (static_cast<double>(H - y) / H) * y_range;
        y_range *= f;
        y_grid_size *= f;
    }
    if (!keep_time) {
        t_offset += (f - 1) * (static_cast<double>(x) / W) * t_range;
        t_range *= f;
        t_grid_size *= f;
    }
}

// Works from the view saved in from, not the current one, so repeated moves do not compound and
// returning to the start restores it. 35 pixels in dx roughly halve the time range; 35 in dy
// roughly double the value range.
void Viewport::zoomDrag(const Viewport& from, int dx, int dy, int local_x, int local_y, int W, int H,
                        bool keep_values, bool keep_time) {
    if (!keep_time) {
        const double h = std::pow(1.02, -dx);
        t_range = from.t_range * h;
        t_offset = (h - 1) * from.t_range * (static_cast<double>(local_x) / W) + from.t_offset;
        t_grid_size = h * from.t_grid_size;
    }
    if (!keep_values) {
        const double h = std::pow(1.02, dy);
        y_range = from.y_range * h;
        y_offset = (h - 1) * from.y_range * (static_cast<double>(H - local_y) / H) + from.y_offset;
        y_grid_size = h * from.y_grid_size;
    }
}

double limited_factor(double factor, const Viewport& v, double t_limit, double y_limit) {
    // Zooming in is never limited; zooming out stops at the limits, and a
    // view already beyond one stays as it is rather than shrinking.
    if (!(factor > 1)) return factor;
    // One factor serves both axes, so the tighter limit decides: with room for 5 in y and 3 in t,
    // a factor of 4 becomes 3.
    const double room = std::min(y_limit / v.y_range, t_limit / v.t_range);
    if (!(room > 1)) return 1;
    return std::min(factor, room);
}

std::vector<Marker> default_t_markers() {
    return {{0, "T1", 0, 0, 1, t_box_default}, {0, "T1", 0, 1, 0, t_box_default}};
}

std::vector<Marker> default_y_markers() {
    return {{0, "Y1", 1, 0, 0, y_box_default}, {0, "Y1", 1, 0, 0, y_box_default}};
}

void set_t_markers(std::vector<Marker>& markers, const std::vector<double>& positions) {
    // Markers already there keep their box place and only new ones get the default; surplus ones
    // are dropped.
    markers.resize(positions.size(), Marker{0, "T1", 0, 0, 0, t_box_default});
    for (std::size_t i = 0; i < positions.size(); ++i) {
        markers[i].position = positions[i];
        markers[i].label = "T1";
        markers[i].r = markers[i].g = markers[i].b = 0;
    }
}

double drag_t_box(int y, int H) {
    // Within a box height of the bottom the box snaps to half its height above the edge. This test
    // comes first, so it also wins over the default minimum in a very low graph.
    if (y > (H - 1) - marker_box_height) return (H - 1) - marker_box_height / 2;
    return std::max<double>(y, t_box_default);
}

double drag_y_box(int x, int W) {
    if (x > (W - 1) - marker_box_width) return (W - 1) - marker_box_width / 2;
    return std::max<double>(x, y_box_default);
}

}  // namespace graph
