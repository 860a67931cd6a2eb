// Widget-free arithmetic of the trace graph: pixel conversion, grid steps,
// channel colours, the column envelope drawn from a min/max pyramid, the
// viewport and its navigation, and the marker records.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace graph {

// Truncation toward zero into a pixel coordinate; infinite and huge values
// saturate far outside any widget, NaN gives 0.
int to_px(double v);
// The same into a sample index.
std::int64_t to_index(double v);

// Read-only view of per-channel write positions: a plain vector (stored
// data) or the acquisition thread's atomics. Empty when made from null.
class RecordMarkerRef {
public:
    RecordMarkerRef() = default;
    RecordMarkerRef(std::nullptr_t) {}
    RecordMarkerRef(const std::vector<int>* v) : vec(v) {}
    template <std::size_t N>
    RecordMarkerRef(const std::array<std::atomic<int>, N>* a) : atomics(a ? a->data() : nullptr), count(a ? N : 0) {}
    explicit operator bool() const { return vec || atomics; }
    std::size_t size() const { return vec ? vec->size() : count; }
    // Entry i, or -1 outside the list.
    int at(std::size_t i) const {
        if (i >= size()) return -1;
        return vec ? (*vec)[i] : atomics[i].load(std::memory_order_relaxed);
    }

private:
    const std::vector<int>* vec = nullptr;
    const std::atomic<int>* atomics = nullptr;
    std::size_t count = 0;
};

struct Rgb {
    float r, g, b;
};
// Colour of a channel: six hues a group, brightness by bit-reversed group,
// repeating every 96 channels. Negative channels take channel 0's colour.
Rgb channel_colour(int channel);
// A component as 0 ... 255 (truncated).
inline int colour_byte(float c) { return static_cast<int>(c * 255.0f); }

// The drawn grid step for a requested grid size: the power of ten nearest on
// a log scale, or half of it when that is closer. 0 when none can be drawn.
double grid_step(double requested);

// Values t = floor(-offset / step) * step, t + step, ... while t < range -
// offset. Empty when the step is unusable or the lines would exceed max_lines.
std::vector<double> grid_values(double offset, double range, double step, std::size_t max_lines = 10000);

// The tick labels of one axis: the unit prefix of the largest magnitude the
// axis shows, so that a label keeps its few digits whatever the grid step
// (-119.2 pA rather than -119200 fA), and as many decimals as the step needs.
struct AxisLabels {
    double scale = 1;    // a value is divided by this
    std::string prefix;  // before the unit
    int decimals = 0;
};
// For the visible values lo ... hi and the drawn grid step; without
// `multiples` no prefix above the unit itself (k, M ...).
AxisLabels axis_labels(double lo, double hi, double step, bool multiples = true);
// A grid value as its label reads, never "-0".
std::string tick_label(double v, const AxisLabels& axis);

// The finite values seen, NaN and infinities left out.
struct Extent {
    double lo = 0, hi = 0;
    bool empty = true;
    void add(double v);
};
// A value window: [-offset, range - offset].
struct Span {
    double offset = 0, range = 0;
};
// The window in which the values of `e` fill the fraction `fill` of the
// height, centred. A flat extent (one value, or values a float cannot tell
// apart) is widened to the size of its value; a flat 0 and no value at all
// to `typical` (typical_span of the axis's unit).
Span fit_values(const Extent& e, double fill, double typical);
// The window of counts (a histogram's bars): from 0, the largest count with
// the margin above it that fit_values leaves; a count of 1 without any.
Span fit_counts(const Extent& e, double fill);
// The span of an axis with nothing to size it from: a nanoampere for
// currents, 100 mV for voltages, 1 in any other unit.
double typical_span(const std::string& unit);

// The time window of an IV graph of `steps` steps of step_size from x_min:
// from a fifth of the span before x_min, 1.3 spans wide. Range 0 when the
// span is 0 or not finite.
Span results_domain(double x_min, int steps, double step_size);

// Whether a graph of w x h pixels, with text lines line_px high and digits
// digit_px wide, is too small for a title and tick labels: it then names its
// channel and shows the ends of its axes instead.
bool compact_graph(int w, int h, int line_px, int digit_px);
// The ends lo and hi of an axis as numbers of three digits in the prefix of
// the larger ("-80", "40" and "mV"); `multiples` as for axis_labels.
struct AxisEnds {
    std::string lo, hi, unit;
};
AxisEnds axis_ends(double lo, double hi, const std::string& unit, bool multiples = true);
// v with `digits` significant digits, at most max_decimals of them after the
// point: no exponent, no trailing zeros, never "-0"; "0" when v is not finite.
std::string significant_text(double v, int digits, int max_decimals);

// Every how many grid lines a label goes, for lines step_px apart and labels
// that need need_px each: the smallest of 1, 2, 5, 10, 20, 50, ... that
// leaves room, so the labelled values stay round. 0 when none fits.
int label_stride(double step_px, double need_px);
// Whether the grid value v (a multiple of step) is one of every stride.
bool labelled(double v, double step, int stride);

// Decimation level for count samples over width columns: 0 draws raw
// samples; s >= 1 reads pyramid level s - 1 (entries of 2^s samples).
// Limited to available_levels so a view far wider than the data never reads
// a level that does not exist.
int envelope_level(std::int64_t count, int width, int available_levels);

// Per-column minimum and maximum of one channel, columns 0 ... size - 1.
class ColumnEnvelope {
public:
    void reset(int columns);
    // Merges entries [first, end) of the min/max arrays; entry k lies between
    // column x0 + (k - first) * dx and the next. Contributions outside the
    // columns are dropped.
    void accumulate(std::span<const float> mins, std::span<const float> maxs, std::int64_t first, std::int64_t end,
                    double x0, double dx);
    // Merges samples [first, end) of a channel, sample a between column
    // x0 + (a - first) * dx and the next: whole entries of pyramid level
    // `level` (0: none; entries of 2^level samples, `mins`/`maxs` holding one
    // list per level from 2 samples up) where they fit, single samples at
    // the edges and wherever the pyramid stops short.
    void accumulateSamples(std::span<const float> samples, const std::vector<std::vector<float>>& mins,
                           const std::vector<std::vector<float>>& maxs, int level, std::int64_t first,
                           std::int64_t end, double x0, double dx);
    int columns() const { return static_cast<int>(min_.size()); }
    bool filled(int column) const { return min_[column] <= max_[column]; }
    float min(int column) const { return min_[column]; }
    float max(int column) const { return max_[column]; }
    // Columns merged since the last reset: [touchedFirst, touchedEnd); empty when none.
    int touchedFirst() const { return touched_first; }
    int touchedEnd() const { return touched_end; }

private:
    // Entries [begin, end) after the first start in `column`; the last of
    // them ends in `after`.
    struct Run {
        std::int64_t begin, end;
        int column, after;
    };
    // The runs of `count` entries from x0 at dx a column, kept for the next
    // call with the same x0 and dx (every sweep of a graph has them alike).
    const std::vector<Run>& runs(double x0, double dx, std::int64_t count);
    void merge(int column, float lo, float hi);
    std::vector<float> min_, max_;
    int touched_first = 0, touched_end = 0;
    std::vector<Run> runs_;
    double runs_x0 = 0, runs_dx = 0;
    std::int64_t runs_count = 0;
};

// The pixel rows that traces of one colour cover in each column, one bit a
// row: however many traces lie over a row, it is drawn once.
class ColumnCoverage {
public:
    void reset(int columns, int rows);
    // Rows from a to b of a column, in either order, clipped to the rows.
    void cover(int column, int a, int b);
    // Each run of covered rows of each column, top to bottom: f(column, first, last).
    template <typename F>
    void forEachRun(F f) const {
        for (int c = 0; c < columns_; ++c) {
            const std::uint64_t* words = &bits[static_cast<std::size_t>(c) * words_per_column];
            int r = 0;
            while (r < rows_) {
                const std::uint64_t word = words[r >> 6] >> (r & 63);
                if (word == 0) {
                    r = (r | 63) + 1;
                    continue;
                }
                r += __builtin_ctzll(word);
                const int start = r;
                while (r < rows_ && ((words[r >> 6] >> (r & 63)) & 1)) ++r;
                f(c, start, r - 1);
            }
        }
    }

private:
    int columns_ = 0, rows_ = 0;
    std::size_t words_per_column = 0;
    std::vector<std::uint64_t> bits;
};

// The visible window: times [-t_offset, t_range - t_offset] and values
// [-y_offset, y_range - y_offset].
struct Viewport {
    double t_offset = 0;
    double y_offset = 5e-10;
    double t_range = 4000;
    double y_range = 1e-9;
    double t_grid_size = 1000;
    double y_grid_size = 2e-10;

    // Centres are the fractions of the window (from the left, from the
    // bottom) that stay in place.
    void zoom(double t_center, double t_zoom, double y_center, double y_zoom);
    void pan(double dt, double dy) {
        t_offset += dt;
        y_offset += dy;
    }
    // Zoom click by factor f about pixel (x, y) of a W x H widget; Shift keeps
    // the value axis, Ctrl the time axis.
    void zoomAbout(double f, int x, int y, int W, int H, bool keep_values, bool keep_time);
    // Right-button drag from a press at (local_x, local_y) with the view then
    // being `from`; dx and dy are the global pointer moves since the press.
    void zoomDrag(const Viewport& from, int dx, int dy, int local_x, int local_y, int W, int H, bool keep_values,
                  bool keep_time);
    bool operator==(const Viewport&) const = default;
};

// The view of a graph with nothing to draw yet: `duration` seconds from 0
// (a typical second when it is not known) and values centred on 0 over the
// typical span of their unit.
Viewport empty_view(const std::string& y_units, double duration);

// The factor a wheel delta or zoom click may apply: zooming in as asked,
// zooming out no further than the range limits (1 at or beyond them).
double limited_factor(double factor, const Viewport& v, double t_limit, double y_limit);
inline double wheel_factor(int delta) { return delta >= 120 ? 0.5 : 2.0; }

struct Marker {
    double position;
    std::string label;
    float r, g, b;
    double box;  // row of the box centre (T markers), column (Y markers)
};

constexpr int marker_handle_width = 12;
constexpr int marker_handle_height = 8;
constexpr int marker_box_width = 120;
constexpr int marker_box_height = 50;
constexpr double t_box_default = 39;  // 12 / 2 + 50 / 2 + 8
constexpr double y_box_default = 74;  // 12 / 2 + 120 / 2 + 8
constexpr int handle_strip = marker_handle_height + marker_handle_width / 2;

std::vector<Marker> default_t_markers();
std::vector<Marker> default_y_markers();
// Cuts or extends the list to the incoming positions: black, "T1", existing
// markers keep their box position, new ones get the default.
void set_t_markers(std::vector<Marker>& markers, const std::vector<double>& positions);
// Box centre limits while dragging: T boxes by row, Y boxes by column.
double drag_t_box(int y, int H);
double drag_y_box(int x, int W);

}  // namespace graph
