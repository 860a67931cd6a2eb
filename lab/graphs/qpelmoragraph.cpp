/*
 * Draws channels of a capture store as time traces, overlaid sweeps, x-y pairs or IV points, and
 * turns mouse, wheel and shortcut input into a new view. The view's offsets are added to a value
 * before scaling, so an axis runs from -offset to range - offset. paintEvent settles the insets
 * and the pixels per unit first, then draws grid, traces, labels and markers in that order; the
 * mouse code reuses the scale of the last paint. Samples are read under their channel's mutex, and
 * the t_chosen and y_chosen flags keep defaults from replacing a view that was set.
 */
#include "graphs/qpelmoragraph.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "acquisition/capture_data.h"
#include "shell/helpers.h"

using graph::to_index;
using graph::to_px;

namespace {

QColor qcolour(float r, float g, float b) {
    return QColor(graph::colour_byte(r), graph::colour_byte(g), graph::colour_byte(b));
}

QColor channel_qcolour(int channel) {
    const graph::Rgb c = graph::channel_colour(channel);
    return qcolour(c.r, c.g, c.b);
}

// A real-valued pixel coordinate kept finite and within the painter's reach.
double to_px_f(double v) {
    if (std::isnan(v)) return 0;
    return std::clamp(v, -double(1 << 24), double(1 << 24));
}

// The three parts sum to 3 for white, so 1.5 is half brightness: text on a lighter colour is drawn
// black, on a darker one white.
bool light(float r, float g, float b) { return r + g + b > 1.5f; }

QString tick_text(double v, const graph::AxisLabels& axis) {
    return QString::fromStdString(graph::tick_label(v, axis));
}

// The square in the top right corner that holds the channel number.
QRect number_rect(int width) { return QRect(width - 30, 0, 30, 30); }

// Where the title goes, in its 10-point font.
QRect title_rect(int width, int height, int top, const QFontMetrics& title_metrics) {
    return QRect(4, top, width - 4, std::max(height / 10, title_metrics.height() + 2));
}

QFont sized_font(QFont font, int point_size) {
    font.setWeight(QFont::Normal);
    font.setPointSize(point_size);
    return font;
}

// The value labels' left edge, and the time labels' baseline above the bottom row.
constexpr int y_label_left = 5, t_label_lift = 5;
// An IV point reaches this many pixels beside its centre (pen included), and
// keeps this many clear of a label.
constexpr int point_half_width = 6, point_gap = 2;

void set_font(QPainter& p, int point_size) {
    QFont f = p.font();
    f.setWeight(QFont::Normal);
    f.setPointSize(point_size);
    p.setFont(f);
}

// Where the acquisition writes, counted from the run's start: a ring's clock
// knows it; a store that is no ring writes at its position.
std::int64_t sweep_write_position(CaptureData* store, int c, std::int64_t position) {
    if (!store || c >= capture_max_channels) return position;
    QMutexLocker lock(&store->channel_mutex[c]);
    const RingClock& clock = store->ring_clock[c];
    return clock.active ? static_cast<std::int64_t>(std::min<std::uint64_t>(clock.written, INT64_MAX)) : position;
}

// Locks one channel of up to three stores in the order given, each store's
// lock once even when two arguments name the same store; released in reverse.
class ChannelLocks {
public:
    ChannelLocks(int channel, std::initializer_list<CaptureData*> stores) {
        for (CaptureData* s : stores) {
            if (!s) continue;
            QMutex* m = &s->channel_mutex[channel];
            // QMutex is not recursive: locking the same channel's mutex a second time would block
            // this thread for good.
            if (std::find(held.begin(), held.begin() + n, m) != held.begin() + n) continue;
            m->lock();
            held[n++] = m;
        }
    }
    ~ChannelLocks() {
        while (n > 0) held[--n]->unlock();
    }
    ChannelLocks(const ChannelLocks&) = delete;
    ChannelLocks& operator=(const ChannelLocks&) = delete;

private:
    // Room for three; a longer list in the constructor needs a larger array here.
    std::array<QMutex*, 3> held{};
    int n = 0;
};

}  // namespace

QPelmoraGraph::QPelmoraGraph(QWidget* parent) : QWidget(parent) {
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::white, Qt::SolidPattern));
    setPalette(pal);
    // paintEvent fills the exposed part with white itself, so Qt need not do it first.
    setAutoFillBackground(false);
    // Move events are wanted without a button held: the channel labels follow the pointer.
    setMouseTracking(true);
    // A pan method is named for the way the curve moves, the key for the way the view goes: Left
    // calls panRight, which adds a quarter of t_range to t_offset, so the trace slides right and
    // earlier times come in from the left.
    const struct {
        QKeySequence keys;
        void (QPelmoraGraph::*slot)();
    } shortcuts[] = {
        {QKeySequence(Qt::Key_Left), &QPelmoraGraph::panRight},
        {QKeySequence(Qt::Key_Right), &QPelmoraGraph::panLeft},
        {QKeySequence(Qt::Key_Up), &QPelmoraGraph::panDown},
        {QKeySequence(Qt::Key_Down), &QPelmoraGraph::panUp},
        {QKeySequence(Qt::CTRL | Qt::Key_Left), &QPelmoraGraph::zoomOutT},
        {QKeySequence(Qt::CTRL | Qt::Key_Right), &QPelmoraGraph::zoomInT},
        {QKeySequence(Qt::CTRL | Qt::Key_Up), &QPelmoraGraph::zoomInY},
        {QKeySequence(Qt::CTRL | Qt::Key_Down), &QPelmoraGraph::zoomOutY},
    };
    for (const auto& s : shortcuts) {
        // A window shortcut works while the graph's window is active, even when another widget in
        // it has the focus. The graph is the parent and deletes it.
        auto* sc = new QShortcut(s.keys, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(sc, &QShortcut::activated, this, s.slot);
    }
}

QPelmoraGraph::~QPelmoraGraph() = default;

// Guards the per-channel arrays of the stores. The selection is taken over unchecked, so code that
// indexes a store by a selected channel asks here first.
bool QPelmoraGraph::hasChannel(int c) const { return c >= 0 && c < capture_max_channels; }

// ---- binding and states ----

void QPelmoraGraph::setData(CaptureData* store, graph::RecordMarkerRef marker) {
    // The sweep cache was built from the samples of the store bound until now, so it has to go
    // before the next paint.
    sweeps.invalidate();
    y_store = store;
    record_marker = store ? marker : graph::RecordMarkerRef();
}

void QPelmoraGraph::setDataPairs(CaptureData* y, CaptureData* x, graph::RecordMarkerRef marker) {
    // setData leaves this flag as it is, so it must be set here; it switches drawing and autoscale
    // from time traces to points taken from two stores, and turns the channel labels off.
    data_pairs = true;
    setData(y, marker);
    x_store = x;
}

void QPelmoraGraph::setDataResults(CaptureData* y, CaptureData* x, CaptureData* line, graph::RecordMarkerRef marker,
                                   int steps_new, double step_size_new) {
    steps = steps_new;
    step_size = step_size_new;
    data_pairs = true;
    // An IV graph carries both flags. drawTraces and autoScaleWith ask for results before
    // data_pairs, and that order keeps it from being treated as a plain pair plot.
    results = true;
    setData(y, marker);
    x_store = x;
    line_store = line;
}

void QPelmoraGraph::setUnits(std::string x, std::string y) {
    x_units = std::move(x);
    y_units = std::move(y);
    showEmptyView();
}

void QPelmoraGraph::setExpectedDuration(double seconds) {
    expected_duration = seconds;
    showEmptyView();
}

// Gives an axis its empty-graph default only while that axis has not been chosen. After setDomain,
// for example, t_chosen is set, so a later setUnits changes the value axis alone. The limit for
// zooming out becomes four times the default time range.
void QPelmoraGraph::showEmptyView() {
    graph::Viewport empty = graph::empty_view(y_units, expected_duration);
    // An IV graph spans its steps.
    const graph::Span d = resultsDomain(std::isfinite(results_first) ? results_first : 0);
    // With no points yet the steps can still tell the width of the axis; a range of 0 means that
    // they do not, and the default stays.
    if (results && d.range != 0) {
        empty.t_offset = d.offset;
        empty.t_range = d.range;
        empty.t_grid_size = d.range / 8;
    }
    if (!t_chosen) {
        view.t_offset = empty.t_offset;
        view.t_range = empty.t_range;
        view.t_grid_size = empty.t_grid_size;
        t_range_limit = 4 * view.t_range;
    }
    if (!y_chosen) {
        results_fit.reset();
        view.y_offset = empty.y_offset;
        view.y_range = empty.y_range;
        view.y_grid_size = empty.y_grid_size;
    }
}

void QPelmoraGraph::setStimulusPlot(bool on) {
    stimulus_plot = on;
    // A stimulus plot keeps the marker positions it is given; the default placement at the next
    // paint would move them to the middle.
    t_place_default = !on;
    y_place_default = !on;
}

void QPelmoraGraph::selectedChannelsChanged(std::vector<int>& channels) {
    sweeps.invalidate();
    selected_channels = channels;
    update();
}

void QPelmoraGraph::frameReady() {
    if (!y_store) return;
    // The cache has to hear of the frame before the repaint: for a store without an active clock
    // it is the sign that samples may have changed.
    sweeps.frameArrived();
    update();
}

void QPelmoraGraph::samplePeriodChanged(double p) {
    sweeps.invalidate();
    period = p;
}

void QPelmoraGraph::setStepScanWindowSize(double window, double plot, int iter) {
    sweeps.invalidate();
    window_size = window;
    plot_size = plot;
    iterations = iter;
    // Both counts are derived from the period held now, so the period has to be set before the
    // window. A window of 1 s at 0.5 s a sample gives 2 samples.
    window_samples = to_index(window_size / period);
    plot_samples = to_index(plot_size / period);
}

// ---- viewport ----

void QPelmoraGraph::emitViewport() {
    emit changeViewport(view.t_offset, view.y_offset, view.t_range, view.y_range, view.t_grid_size, view.y_grid_size);
}

// The visible time runs from -offset to range - offset and is split into eight grid cells: offset
// 0 and range 8 show 0 to 8 with a grid of 1. Neither a repaint nor changeViewport follows from
// here.
void QPelmoraGraph::setDomain(double offset, double range) {
    t_chosen = true;
    view.t_offset = offset;
    view.t_range = range;
    t_range_limit = 4 * range;
    view.t_grid_size = range / 8;
}

void QPelmoraGraph::setRange(double offset, double range) {
    y_chosen = true;
    // While results_fit holds values, paintEvent fits the value axis of an IV graph to them again
    // at each paint, which would undo the range set here. zoom, pan and the drags drop it for the
    // same reason.
    results_fit.reset();
    view.y_offset = offset;
    view.y_range = range;
    view.y_grid_size = range / 8;
}

// Takes a view from elsewhere. It is repainted but not emitted, so one graph's changeViewport can
// be passed to another without an echo. The limit for zooming out stays as it was.
void QPelmoraGraph::setViewport(double t_offset, double y_offset, double t_range, double y_range, double t_grid_size,
                                double y_grid_size) {
    t_chosen = y_chosen = true;
    results_fit.reset();
    view = {t_offset, y_offset, t_range, y_range, t_grid_size, y_grid_size};
    update();
}

void QPelmoraGraph::getViewport(double& t_offset, double& y_offset, double& t_range, double& y_range,
                                double& t_grid_size, double& y_grid_size) const {
    t_offset = view.t_offset;
    y_offset = view.y_offset;
    t_range = view.t_range;
    y_range = view.y_range;
    t_grid_size = view.t_grid_size;
    y_grid_size = view.y_grid_size;
}

// The centres are fractions of the widget measured from the left and the bottom edge, as
// wheelEvent passes them: a wheel turn 30 pixels below the top of a graph 120 high gives a y
// centre of 0.75.
void QPelmoraGraph::zoom(double t_center, double t_zoom, double y_center, double y_zoom) {
    t_chosen = y_chosen = true;
    results_fit.reset();
    view.zoom(t_center, t_zoom, y_center, y_zoom);
    update();
    emitViewport();
}

// Moves the view by amounts in axis units, not pixels, and counts as a choice of both axes even
// when one of the amounts is 0.
void QPelmoraGraph::pan(double dt, double dy) {
    t_chosen = y_chosen = true;
    results_fit.reset();
    view.pan(dt, dy);
    update();
    emitViewport();
}

void QPelmoraGraph::panLeft() { pan(-0.25 * view.t_range, 0); }
void QPelmoraGraph::panRight() { pan(0.25 * view.t_range, 0); }
void QPelmoraGraph::panUp() { pan(0, 0.25 * view.y_range); }
void QPelmoraGraph::panDown() { pan(0, -0.25 * view.y_range); }

void QPelmoraGraph::autoScale() { autoScaleWith(fill_fraction); }

void QPelmoraGraph::zoomOut() {
    autoScaleWith(0.2);
    // The wide fit is for this call alone: later autoscaling and live fitting use two thirds.
    fill_fraction = 2.0 / 3.0;
}

// Every mode fits the values the same way: the flat line, the single IV
// point and the empty graph included, in the graph's own unit, so nothing
// drawn before (another page, another run) decides the scale.
void QPelmoraGraph::autoScaleWith(double f) {
    results_fit.reset();
    // There is no channel to measure: an axis that was not chosen falls back to the empty view,
    // and a chosen one stays.
    if (!y_store || selected_channels.empty() || !hasChannel(selected_channels.front())) {
        showEmptyView();
        update();
        return;
    }
    // Only the size is read under this lock. heldValues below locks the same mutex, so the lock
    // has to end first.
    std::size_t first_count;
    {
        QMutexLocker lock(&y_store->channel_mutex[selected_channels.front()]);
        first_count = y_store->samples[selected_channels.front()].size();
    }
    // Nothing yet and no view chosen: the view of an empty graph.
    if (first_count == 0 && !results && !step_scan && !viewChosen()) {
        showEmptyView();
        update();
        return;
    }
    graph::Extent values = heldValues();

    // The time window; with nothing to size it from it stays as it is.
    std::optional<std::pair<double, double>> domain;  // offset, range
    // Each mode has its own source for the time window: IV graphs use their steps, pairs the x
    // store, sweeps plot_size, and a time trace its sample count, where 20000 samples at 0.0001 s
    // give 2 s. An unset domain leaves the time axis alone while the values are still fitted.
    if (results) {
        graph::Extent x;
        for (int c : selected_channels) {
            if (!hasChannel(c) || !x_store) continue;
            QMutexLocker lock(&x_store->channel_mutex[c]);
            x = {};
            for (float v : x_store->samples[c]) x.add(v);
        }
        const double x_min = !x.empty ? x.lo : std::isfinite(results_first) ? results_first : 0;
        const graph::Span d = resultsDomain(x_min);
        if (d.range != 0) domain = {{d.offset, d.range}};
    } else if (data_pairs) {
        double x_min = 0, x_max = 0;
        for (int c : selected_channels) {
            if (!hasChannel(c) || !x_store) continue;
            QMutexLocker lock(&x_store->channel_mutex[c]);
            const auto& x = x_store->samples[c];
            std::size_t from = 0, to = x.size();
            if (step_scan) {
                // The range of points is half open, step_scan_first to step_scan_last - 1, and
                // negative settings count as 0 before they become unsigned.
                from = static_cast<std::size_t>(std::max(step_scan_first, 0));
                to = std::min(to, static_cast<std::size_t>(std::max(step_scan_last, 0)));
            }
            for (std::size_t i = from; i < to; ++i) {
                if (i == 0) {
                    x_min = x_max = x[0];
                } else {
                    x_min = std::min<double>(x_min, x[i]);
                    x_max = std::max<double>(x_max, x[i]);
                }
            }
        }
        // A histogram starts at its lowest bar edge: x from -5 to 5 pA needs an offset of 5 pA and
        // a range of 10 pA.
        if (first_count > 0) domain = {{histogram_state ? -x_min : 0, x_max - x_min}};
    } else if (step_scan) {
        domain = {{0, plot_size}};
    } else if (first_count > 0) {
        domain = {{0, static_cast<double>(first_count) * period}};
    }
    t_chosen = y_chosen = true;
    if (domain) {
        view.t_offset = domain->first;
        view.t_range = domain->second;
        t_range_limit = 4 * view.t_range;
        view.t_grid_size = view.t_range / 8;
    }

    if (results) {
        // The points set the values' span; the reference line (which may run
        // far beyond them) is drawn clipped to it. A graph without points yet
        // shows its line.
        values = {};
        for (int c : selected_channels) {
            if (!hasChannel(c)) continue;
            QMutexLocker lock(&y_store->channel_mutex[c]);
            for (float v : y_store->samples[c])
                if (std::isfinite(v)) values.add(v);
        }
        if (values.empty && line_store)
            for (int c : selected_channels) {
                if (!hasChannel(c)) continue;
                QMutexLocker lock(&line_store->channel_mutex[c]);
                for (float v : line_store->samples[c])
                    if (std::isfinite(v)) values.add(v);
            }
        // fitResults writes the view itself. The values are kept so that paintEvent can repeat the
        // fit when the graph's size has changed. A graph too low for its label rows gets the
        // ordinary fit below, with a fill of 1 / 1.2.
        if (fitResults(values)) {
            results_fit = values;
            update();
            return;
        }
        f = 1 / 1.2;
    }
    const graph::Span fit = histogram_state && data_pairs ? graph::fit_counts(values, f)
                                                          : graph::fit_values(values, f, graph::typical_span(y_units));
    view.y_offset = fit.offset;
    view.y_range = fit.range;
    view.y_grid_size = view.y_range / 8;
    update();
}

// A small graph names its channel and its axis ends in its top and bottom
// rows: its points, circles of 11 pixels, stay whole between them, and clear
// of the row above the bottom one when the lower value's label takes it. A
// larger one keeps them below the title and the channel number and above the
// time labels. The rows are those of the graph's size now.
bool QPelmoraGraph::fitResults(const graph::Extent& values) {
    // Tries the layouts in turn and writes only the value axis of the view. False means that fewer
    // than four rows were left for the points; the view then stays as the caller had it.
    const QFontMetrics metrics(sized_font(font(), 8));
    const int H = height();
    // The values from `fill` in rows a (the highest) ... H - 1 - b (the lowest).
    const auto fit_rows = [&](double fill, int a, int b) {
        const int band = H - 1 - a - b;
        if (band < 4) return false;
        const graph::Span whole = graph::fit_values(values, fill, graph::typical_span(y_units));
        const double lo = -whole.offset, hi = whole.range - whole.offset;
        // The span is stretched so that the values take the band and the label rows lie outside
        // it. With H 200, a 20 and b 30 the band is 149 rows; a fitted span of 0 to 149 gives a
        // range of 200 and an offset of 30, which puts the lowest value in row 169 and the highest
        // in row 20.
        view.y_range = (hi - lo) * H / band;
        view.y_offset = b * view.y_range / H - lo;
        view.y_grid_size = view.y_range / 8;
        return true;
    };
    if (isCompact(metrics)) {
        const int line = metrics.height();
        const int a = line + 1 + 7;  // the top row and half a point
        bool fitted = false;
        // The lower label's text depends on the view, so each layout is fitted first and measured
        // after. One bottom row is tried first; where the value and the time ends do not fit side
        // by side, the points move up to free a second row. If that leaves too little room, the
        // first fit stands.
        for (bool two_rows : {false, true}) {
            if (!fit_rows(1, a, (two_rows ? 2 * line + 3 : line + 2) + 6)) break;
            fitted = true;
            if (lowerBeside(metrics)) break;
        }
        return fitted;
    }
    const auto [a, b] = resultsRows();
    return fit_rows(1 / 1.2, a, b);
}

// A sweep store answers from what its run wrote: its untouched pages are
// never read.
graph::Extent QPelmoraGraph::heldValues(bool from_levels) {
    graph::Extent values;
    if (!y_store) return values;
    for (int c : selected_channels) {
        if (!hasChannel(c)) continue;
        QMutexLocker lock(&y_store->channel_mutex[c]);
        MinMax held{};
        const std::size_t n = y_store->samples[c].size();
        // The min/max levels are asked for the whole buffer, and only when the caller wants them,
        // they exist and the store's clock has no sweep period. Otherwise heldExtent answers, and
        // a channel for which it returns false adds nothing.
        if (from_levels && n > 0 && y_store->ring_clock[c].sweep_period == 0 && !y_store->min_levels[c].empty()) {
            held = y_store->rangeMinMax(c, 0, n);
            values.add(held.min);
            values.add(held.max);
        } else if (y_store->heldExtent(c, held)) {
            values.add(held.min);
            values.add(held.max);
        }
    }
    return values;
}

// The first selected channel speaks for the graph. Without a store or a usable channel the
// duration is 0, which fitLive takes as no time range.
double QPelmoraGraph::heldDuration() {
    if (!y_store || selected_channels.empty() || !hasChannel(selected_channels.front())) return 0;
    QMutexLocker lock(&y_store->channel_mutex[selected_channels.front()]);
    return static_cast<double>(y_store->samples[selected_channels.front()].size()) * period;
}

// Refits during a run. A time range that is not positive and finite leaves the time axis alone.
// With grow the value window can only widen, so the trace does not jump as extremes come and go: a
// view of -1 to 1 and a fit of -0.5 to 3 become -1 to 3, stored as offset 1 and range 4.
void QPelmoraGraph::fitLive(const graph::Extent& values, double t_range, bool grow) {
    results_fit.reset();
    if (t_range > 0 && std::isfinite(t_range)) {
        view.t_offset = 0;
        view.t_range = t_range;
        view.t_grid_size = t_range / 8;
        t_range_limit = 4 * t_range;
        t_chosen = true;
    }
    graph::Span fit = graph::fit_values(values, fill_fraction, graph::typical_span(y_units));
    if (grow) {
        if (values.empty) {
            update();
            return;
        }
        // The window as it is, widened to the fitted one where that reaches further.
        const double lo = std::min(-view.y_offset, -fit.offset);
        const double hi = std::max(view.y_range - view.y_offset, fit.range - fit.offset);
        // Exact comparison works here: where the fit reaches no further, lo and hi are the view's
        // own ends, taken from the same expressions.
        if (lo == -view.y_offset && hi == view.y_range - view.y_offset) {
            update();
            return;
        }
        fit = {-lo, hi - lo};
    }
    view.y_offset = fit.offset;
    view.y_range = fit.range;
    view.y_grid_size = fit.range / 8;
    y_chosen = true;
    update();
}

// ---- markers ----

void QPelmoraGraph::setMarkers(std::vector<double> incoming) {
    // Given positions must survive the next paint, where the default placement would put the
    // markers in the middle.
    t_place_default = false;
    QMutexLocker lock(&t_marker_mutex);
    graph::set_t_markers(t_markers, incoming);
}

std::vector<double> QPelmoraGraph::getMarkers() {
    QMutexLocker lock(&t_marker_mutex);
    std::vector<double> out;
    for (const auto& m : t_markers) out.push_back(m.position);
    return out;
}

std::vector<double> QPelmoraGraph::getYMarkers() const {
    QMutexLocker lock(&y_marker_mutex);
    std::vector<double> out;
    for (const auto& m : y_markers) out.push_back(m.position);
    return out;
}

// The limits may come in either order, and one below 0 becomes 0. They are applied while a time
// marker is dragged; setMarkers does not consult them.
void QPelmoraGraph::setMarkerBoundaries(double a, double b) {
    a = std::max(a, 0.0);
    b = std::max(b, 0.0);
    marker_lower = std::min(a, b);
    marker_upper = std::max(a, b);
    markers_bounded = true;
}

void QPelmoraGraph::resetMarkers() {
    // The positions are only flagged here: the middle of the view is worked out at the next paint,
    // when the pixels per unit are known. The boxes go back at once.
    t_place_default = true;
    y_place_default = true;
    {
        QMutexLocker lock(&y_marker_mutex);
        for (auto& m : y_markers) m.box = graph::y_box_default;
    }
    {
        QMutexLocker lock(&t_marker_mutex);
        for (auto& m : t_markers) m.box = graph::t_box_default;
    }
    update();
}

// ---- mouse ----

void QPelmoraGraph::mousePressEvent(QMouseEvent* e) {
    // The first target under the pointer wins: marker boxes, then the value markers' lines, then
    // the time markers' handles in the top strip. What is left zooms by a step with Alt held, or
    // starts a pan with the left button and a zoom drag with the right one.
    const int x = e->position().toPoint().x(), y = e->position().toPoint().y();
    const int W = width(), H = height();
    auto t_column = [&](double pos) { return to_px((pos + view.t_offset) * W / view.t_range); };
    auto y_row = [&](double pos) { return to_px((H - 1) - (pos + view.y_offset) * px_per_y); };

    if (t_boxes_shown) {
        QMutexLocker lock(&t_marker_mutex);
        for (unsigned i = 0; i < t_markers.size(); ++i) {
            const int c = t_column(t_markers[i].position);
            const double b = t_markers[i].box;
            // The box is 120 by 50 pixels around the marker's column and its stored row, the size
            // drawTMarker paints. Both drag flags are set, so the box and its marker move
            // together.
            if (c - 60 < x && x < c + 60 && b - 25 < y && y < b + 25) {
                t_box_drag = t_drag = true;
                t_drag_index = i;
                return;
            }
        }
    }
    if (y_boxes_shown) {
        for (unsigned i = 0; i < y_markers.size(); ++i) {
            const int r = y_row(y_markers[i].position);
            const double b = y_markers[i].box;
            if (r - 25 < y && y < r + 25 && b - 60 < x && x < b + 60) {
                y_box_drag = y_drag = true;
                y_drag_index = i;
                return;
            }
        }
    }
    if (y_markers_shown) {
        for (unsigned i = 0; i < y_markers.size(); ++i) {
            const int r = y_row(y_markers[i].position);
            // Six pixels to either side match the height of the painted handle, but the line can
            // be grabbed along its whole length.
            if (r - 6 < y && y < r + 6) {
                y_drag = true;
                y_drag_index = i;
                return;
            }
        }
    }
    // The top strip belongs to the handles: a press there that misses them ends here and starts no
    // pan.
    if (y < graph::handle_strip) {
        if (t_markers_shown) {
            QMutexLocker lock(&t_marker_mutex);
            for (unsigned i = 0; i < t_markers.size(); ++i) {
                const int c = t_column(t_markers[i].position);
                if (c - 6 < x && x < c + 6) {
                    t_drag = true;
                    t_drag_index = i;
                    return;
                }
            }
        }
        return;
    }
    const auto mods = e->modifiers();
    if (mods & Qt::AltModifier) {
        double factor;
        if (e->button() == Qt::LeftButton)
            factor = 0.5;
        else if (e->button() == Qt::RightButton)
            factor = 2.0;
        else
            return;
        const double f = graph::limited_factor(factor, view, t_range_limit, y_range_limit);
        t_chosen = y_chosen = true;
        results_fit.reset();
        view.zoomAbout(f, x, y, W, H, mods & Qt::ShiftModifier, mods & Qt::ControlModifier);
        update();
        emitViewport();
        return;
    }
    if (e->button() == Qt::LeftButton) {
        // A drag is worked out from the view and the pointer as they were at the press. Each move
        // replaces the view instead of adding to it, so rounding does not build up.
        pan_drag = true;
        press_global = e->globalPosition().toPoint();
        view_at_press = view;
    } else if (e->button() == Qt::RightButton) {
        zoom_drag = true;
        press_global = e->globalPosition().toPoint();
        press_local = e->position().toPoint();
        view_at_press = view;
    }
}

void QPelmoraGraph::mouseMoveEvent(QMouseEvent* e) {
    const int x = e->position().toPoint().x(), y = e->position().toPoint().y();
    const int W = width(), H = height();
    mouse_x = x;
    mouse_y = y;
    const auto mods = e->modifiers();
    const QPoint g = e->globalPosition().toPoint();
    // A drag counts as a choice of both axes, even if Shift or Control holds one of them still.
    if (pan_drag || zoom_drag) {
        t_chosen = y_chosen = true;
        results_fit.reset();
    }
    if (pan_drag) {
        // The scale comes from the last paint, and a zero or infinite one would spoil the offset.
        // At 100 pixels a second, 50 pixels to the right add 0.5 s to t_offset. Control holds the
        // time axis still and Shift the value axis.
        if (!(mods & Qt::ControlModifier) && px_per_t != 0 && std::isfinite(px_per_t))
            view.t_offset = view_at_press.t_offset + (g.x() - press_global.x()) / px_per_t;
        // Subtracted, because rows are counted downwards while values grow upwards.
        if (!(mods & Qt::ShiftModifier) && px_per_y != 0 && std::isfinite(px_per_y))
            view.y_offset = view_at_press.y_offset - (g.y() - press_global.y()) / px_per_y;
        update();
        emitViewport();
    } else if (zoom_drag) {
        view.zoomDrag(view_at_press, g.x() - press_global.x(), g.y() - press_global.y(), press_local.x(),
                      press_local.y(), W, H, mods & Qt::ShiftModifier, mods & Qt::ControlModifier);
        update();
        emitViewport();
    } else if (t_drag) {
        QMutexLocker lock(&t_marker_mutex);
        // setMarkers can change the list during a drag, so the index is checked at each move.
        if (t_drag_index < t_markers.size()) {
            auto& m = t_markers[t_drag_index];
            if (t_box_drag) m.box = graph::drag_t_box(y, H);
            // The inverse of the column test at the press: column 200 of 800 in a view 4 s wide is
            // 1 s from the left edge, and an offset of 0.5 makes it the time 0.5 s.
            m.position = x * view.t_range / W - view.t_offset;
            if (markers_bounded) m.position = std::clamp(m.position, marker_lower, marker_upper);
        }
        update();
        emitViewport();
    } else if (!y_drag) {
        // With no drag going on the repaint serves the channel labels, which follow mouse_x and
        // mouse_y.
        update();
    } else {
        QMutexLocker lock(&y_marker_mutex);
        if (y_drag_index < y_markers.size()) {
            auto& m = y_markers[y_drag_index];
            if (y_box_drag) m.box = graph::drag_y_box(x, W);
            m.position = ((H - 1) - y) * view.y_range / H - view.y_offset;
        }
        // Released before the signal goes out: a directly connected slot that reads the value
        // markers takes the same mutex.
        lock.unlock();
        update();
        emitViewport();
    }
}

void QPelmoraGraph::mouseReleaseEvent(QMouseEvent* e) {
    // Releasing any button ends a marker drag, since a marker can be grabbed with any of them; pan
    // and zoom end with the button that began them.
    t_drag = t_box_drag = y_drag = y_box_drag = false;
    if (e->button() == Qt::LeftButton) pan_drag = false;
    if (e->button() == Qt::RightButton) zoom_drag = false;
}

void QPelmoraGraph::mouseDoubleClickEvent(QMouseEvent* e) {
    // With Alt held a double click is more zooming, so it goes to the press handling; an autoscale
    // would throw away the view just zoomed.
    if (e->modifiers() & Qt::AltModifier) {
        mousePressEvent(e);
        mousePressEvent(e);
        return;
    }
    autoScale();
    emitViewport();
}

void QPelmoraGraph::wheelEvent(QWheelEvent* e) {
    // With Alt held some platforms turn the wheel sideways.
    const QPoint delta = e->angleDelta();
    const double f = graph::limited_factor(graph::wheel_factor(delta.y() != 0 ? delta.y() : delta.x()), view,
                                           t_range_limit, y_range_limit);
    const QPointF p = e->position();
    zoom(p.x() / width(), f, (height() - p.y()) / height(), f);
}

// ---- painting ----

int QPelmoraGraph::column(double t) const { return x_inset + to_px((t + view.t_offset) * px_per_t); }
// Row for a value: the view's lowest value, -y_offset, falls in the bottom row, height - 1, and
// higher values have smaller row numbers.
int QPelmoraGraph::row(double v) const { return to_px((height() - 1) - (v + view.y_offset) * px_per_y); }

void QPelmoraGraph::paintEvent(QPaintEvent* event) {
    const QRect E = event->rect();
    const int W = width(), H = height(), bottom = H - 1;
    QPainter p(this);
    // A histogram counts from 0: its value axis shows no negative counts.
    if (histogram_state && data_pairs && view.y_offset > 0) view.y_offset = 0;
    // A view fitted to an IV graph's values keeps them in the rows between
    // its labels at whatever size the graph has now.
    if (results && results_fit) fitResults(*results_fit);
    // Steps spanned first to last put the end points at the edges: they keep
    // clear of the value axis' line in column 0, and of the right edge where
    // a tile's neighbour has its line, as of a label.
    const bool spanned = results && spansSteps();
    // With a gap of 2 and half a point of 6 the points keep 9 pixels on the left, one of them for
    // the axis line, and 8 on the right.
    x_inset = spanned ? 1 + point_gap + point_half_width : 0;
    x_inset_right = spanned ? point_gap + point_half_width : 0;
    px_per_y = H / view.y_range;
    if (results && !isCompact(QFontMetrics(sized_font(font(), 8)))) {
        // The value labels take the left edge: the points start right of the
        // widest of them.
        const QFontMetrics metrics(sized_font(font(), 8));
        // The label width depends on the value range, which fitResults may just have changed, so
        // it is measured after that call and before px_per_t is computed.
        const double y_step = graph::grid_step(view.y_grid_size);
        const graph::AxisLabels y_axis = graph::axis_labels(-view.y_offset, view.y_range - view.y_offset, y_step);
        int widest = 0;
        for (double v : graph::grid_values(view.y_offset, view.y_range, y_step))
            widest = std::max(widest, metrics.horizontalAdvance(tick_text(v, y_axis)));
        x_inset = y_label_left + widest + point_gap + point_half_width;
        x_inset_right = point_gap + point_half_width;
        // A graph no wider than its insets would get a zero or negative time scale; it goes
        // without them.
        if (x_inset + x_inset_right >= W) x_inset = x_inset_right = 0;
    }
    // The insets come off the width first: 217 pixels less 9 and 8 leave 200, so a range of 2
    // gives 100 pixels a unit. The drawing below, and the mouse code until the next paint, rely on
    // this scale.
    px_per_t = (W - x_inset - x_inset_right) / view.t_range;
    p.fillRect(E, Qt::white);
    // drawResults collects the boxes of its points here, and drawGridLabels drops tick labels that
    // would hide one of them, so the list has to start empty at each paint.
    point_boxes.clear();
    drawGrid(p, E);

    // Markers need something to stand on: drawTraces returns false where an IV graph or a pair
    // plot lacks one of its further stores. The labels are drawn either way.
    const bool markers = y_store && !selected_channels.empty() && drawTraces(p, E);
    drawGridLabels(p);
    if (markers) drawMarkersAll(p);

    if (selected_channels.size() == 1 && !compact) {
        set_font(p, 8);
        p.setPen(Qt::black);
        p.drawText(number_rect(W), Qt::AlignCenter, QString::number(selected_channels.front() + 1));
    }

    if (record_marker && red_marker) {
        p.setPen(QColor(255, 0, 0));
        for (int c : selected_channels) {
            if (c < 0) continue;
            std::int64_t pos = record_marker.at(static_cast<std::size_t>(c));
            if (pos <= 0) continue;
            if (step_scan) {
                if (window_samples <= 0) continue;
                // Sweeps lie over each other, so the line goes to the place within the current
                // sweep: run sample 2300 with windows of 1000 stands at 300.
                pos = sweep_write_position(y_store, c, pos) % window_samples;
            }
            const int x = to_px((pos * period + view.t_offset) * px_per_t);
            p.drawLine(x, 0, x, bottom);
        }
    }

    if (!step_scan && !data_pairs && !results) drawChannelLabels(p);
}

void QPelmoraGraph::drawGrid(QPainter& p, const QRect& E) {
    // Grid lines are drawn now, under the traces, while labels are only placed and put into
    // grid_labels; drawGridLabels paints them after the traces. The order of placing decides who
    // wins a contested spot: title and channel number first, then time labels, then value labels.
    const int W = width(), H = height(), bottom = H - 1;
    set_font(p, 8);
    const QFontMetrics metrics = p.fontMetrics();
    // Neighbouring labels stay a digit's width apart, and a pixel row.
    const QSize spacing(metrics.horizontalAdvance(QLatin1Char('0')), 1);
    grid_labels.clear();
    compact = isCompact(metrics);

    const double t_step = graph::grid_step(view.t_grid_size);
    const graph::AxisLabels t_axis =
        graph::axis_labels(-view.t_offset, view.t_range - view.t_offset, t_step, false);
    const double y_step = graph::grid_step(view.y_grid_size);
    const graph::AxisLabels y_axis = graph::axis_labels(-view.y_offset, view.y_range - view.y_offset, y_step);

    // The title and the channel number go where they always go; the labels
    // keep clear of the room they take.
    // A small graph has neither: its corners name the channel and the axis ends.
    // The title stays below the T markers' flags.
    title_text = compact ? QString()
                         : QString::fromStdString(y_axis.prefix + y_units + " vs " + t_axis.prefix + x_units);
    const QString& title = title_text;
    set_font(p, 10);
    const int title_top = t_markers_shown ? graph::handle_strip : 4;
    const QRect title_rect = ::title_rect(W, H, title_top, p.fontMetrics());
    // Labels avoid the room the title's text takes, not the whole strip it is centred in, so
    // labels beside a short title survive.
    title_box = compact ? QRect() : p.fontMetrics().boundingRect(title_rect, Qt::AlignCenter, title);
    set_font(p, 8);
    number_box = selected_channels.size() == 1 && !compact
                     ? metrics.boundingRect(number_rect(W), Qt::AlignCenter,
                                            QString::number(selected_channels.front() + 1))
                     : QRect();
    p.setPen(Qt::black);
    p.drawLine(0, bottom, W - 1, bottom);
    const std::vector<double> ts = graph::grid_values(view.t_offset, view.t_range, t_step);
    int widest = 0;
    for (double t : ts) widest = std::max(widest, metrics.horizontalAdvance(tick_text(t, t_axis)));
    // Where grid lines are closer together than the widest label plus a gap, only some of them can
    // be labelled. The stride is derived from the widest text, so that it suits the others too.
    const int t_stride = graph::label_stride(t_step * px_per_t, widest + spacing.width());
    for (double t : ts) {
        const int x = x_inset + to_px((t + view.t_offset) * px_per_t);
        // Lines are limited to the exposed part, but time labels are placed for the whole axis:
        // one left out here would change which of the later ones find room.
        if (E.left() <= x && x <= E.right()) {
            p.setPen(Qt::gray);
            p.drawLine(x, E.top(), x, E.bottom());
        }
        if (!compact && graph::labelled(t, t_step, t_stride))
            addGridLabel(p, x + 3, bottom - t_label_lift, tick_text(t, t_axis), spacing);
    }

    p.setPen(Qt::black);
    p.drawLine(0, 0, 0, bottom);
    const int y_stride = graph::label_stride(y_step * px_per_y, metrics.height() + spacing.height());
    for (double v : graph::grid_values(view.y_offset, view.y_range, y_step)) {
        const int y = to_px(bottom - (v + view.y_offset) * px_per_y);
        p.setPen(Qt::gray);
        p.drawLine(E.left(), y, E.right(), y);
        // The value labels sit at the left edge, so an exposed part that starts at column 100 or
        // beyond goes without them.
        if (!compact && E.left() < 100 && graph::labelled(v, y_step, y_stride))
            addGridLabel(p, y_label_left, y - 3, tick_text(v, y_axis), spacing);
    }

    if (compact) {
        addCornerLabels(p);
        return;
    }
    set_font(p, 10);
    p.setPen(Qt::black);
    p.drawText(title_rect, Qt::AlignCenter, title);
}

// Counts the rows that points must leave free above and below. Only heights matter, so a lone 0 is
// measured for the title and the number. If the title ends in row 20, 20 + 1 + 2 + 6 frees 29 rows
// above. With a height of 200 and an ascent of 10 the time labels start at row 184, and 200 - 184
// + 2 + 6 frees 24 below.
std::pair<int, int> QPelmoraGraph::resultsRows() const {
    const QFontMetrics title_metrics(sized_font(font(), 10)), metrics(sized_font(font(), 8));
    const int W = width(), H = height();
    const QRect title = title_metrics.boundingRect(
        title_rect(W, H, t_markers_shown ? graph::handle_strip : 4, title_metrics), Qt::AlignCenter, "0");
    int top = title.bottom();
    if (selected_channels.size() == 1)
        top = std::max(top, metrics.boundingRect(number_rect(W), Qt::AlignCenter, "0").bottom());
    const int label_top = (H - 1) - t_label_lift - metrics.ascent();
    return {top + 1 + point_gap + point_half_width, H - label_top + point_gap + point_half_width};
}

// At a font height of 12 this gives 6 * 13 = 78 pixels, below the 7 * 12 = 84 from which isCompact
// can let an IV graph have tick labels, so a graph at its minimum height uses the corner labels.
int QPelmoraGraph::resultsMinimumHeight(const QFont& font) {
    QFont f = font;
    f.setWeight(QFont::Normal);
    f.setPointSize(8);
    return 6 * (QFontMetrics(f).height() + 1);
}

// An IV graph keeps its corners until it is tall enough for tick labels
// beside its points.
bool QPelmoraGraph::isCompact(const QFontMetrics& metrics) const {
    const int line = metrics.height();
    return graph::compact_graph(width(), height(), line, metrics.horizontalAdvance(QLatin1Char('0'))) ||
           (results && height() < 7 * line);
}

// Two equal ends would make a range of 0 and an endless scale, so they do not count as a span, and
// neither do ends that are not finite.
bool QPelmoraGraph::spansSteps() const {
    return std::isfinite(span_first) && std::isfinite(span_last) && span_first != span_last;
}

graph::Span QPelmoraGraph::resultsDomain(double x_min) const {
    // The steps may run either way: from 40 to -80 or from -80 to 40 gives offset 80 and range
    // 120.
    if (spansSteps())
        return {-std::min(span_first, span_last), std::abs(span_last - span_first)};
    return graph::results_domain(x_min, steps, step_size);
}

std::pair<QString, QString> QPelmoraGraph::lowerCornerTexts() const {
    const graph::AxisEnds v = graph::axis_ends(-view.y_offset, view.y_range - view.y_offset, y_units);
    const graph::AxisEnds t = graph::axis_ends(-view.t_offset, view.t_range - view.t_offset, x_units, false);
    // Two dots between the ends: a dash would read as the minus of the second.
    return {QString::fromStdString(v.lo + " " + v.unit), QString::fromStdString(t.lo + ".." + t.hi + " " + t.unit)};
}

namespace {
// Labels in one row of a small graph's corners keep two digits apart, so
// that neither reads as part of the other.
QSize corner_spacing(const QFontMetrics& metrics) { return {2 * metrics.horizontalAdvance(QLatin1Char('0')), 1}; }
}  // namespace

// Tells whether the lower value and the time ends fit in one row. The margins of 3 and the spacing
// repeat those of addCornerLabels and have to change with them, or fitResults would reserve the
// wrong number of rows.
bool QPelmoraGraph::lowerBeside(const QFontMetrics& metrics) const {
    const auto [lo, t] = lowerCornerTexts();
    return 3 + metrics.horizontalAdvance(lo) - 1 + corner_spacing(metrics).width() <
           width() - 3 - metrics.horizontalAdvance(t);
}

void QPelmoraGraph::addCornerLabels(QPainter& p) {
    const int W = width(), H = height();
    set_font(p, 8);
    const QFontMetrics metrics = p.fontMetrics();
    const QSize spacing = corner_spacing(metrics);
    const int top = 1 + metrics.ascent(), bottom = H - 2 - metrics.descent();
    // Whether the label found room.
    const auto put = [&](const QString& label, int baseline, bool right) {
        const int x = right ? W - 3 - metrics.horizontalAdvance(label) : 3;
        // addGridLabel drops a label silently; whether the list grew tells if this one was kept.
        const std::size_t kept = grid_labels.size();
        addGridLabel(p, x, baseline, label, spacing);
        return grid_labels.size() > kept;
    };
    // In order of need: a label that finds no room leaves the later ones theirs.
    if (selected_channels.size() == 1) put(QStringLiteral("Ch %1").arg(selected_channels.front() + 1), top, true);
    const graph::AxisEnds v = graph::axis_ends(-view.y_offset, view.y_range - view.y_offset, y_units);
    put((v.hi + " " + v.unit).c_str(), top, false);
    const auto [lo, t] = lowerCornerTexts();
    put(t, bottom, true);
    // The lower value, with its unit, beside the time ends, or in the row
    // above them where both do not fit.
    if (!lowerBeside(metrics) || !put(lo, bottom, false)) put(lo, bottom - metrics.height() - 1, false);
}

// A label is kept only whole inside the widget and clear of the title, the
// channel number and the labels kept before it (the time and value labels
// meet at the origin; short graphs crowd their own, and in a small graph the
// title reaches down over the value labels), so every label drawn stays
// readable.
void QPelmoraGraph::addGridLabel(QPainter& p, int x, int baseline, const QString& text, QSize spacing) {
    const QFontMetrics metrics = p.fontMetrics();
    // The box is kept instead of the baseline. drawGridLabels gets the baseline back by adding the
    // ascent to the top, so both have to use the same 8-point font.
    const QRect box(x, baseline - metrics.ascent(), metrics.horizontalAdvance(text), metrics.height());
    if (!rect().contains(box)) return;
    // Grown on every side by the spacing, so a label that comes too close counts as overlapping.
    const QRect spaced = box.adjusted(-spacing.width(), -spacing.height(), spacing.width(), spacing.height());
    if (spaced.intersects(title_box) || spaced.intersects(number_box)) return;
    for (const GridLabel& kept : grid_labels)
        if (spaced.intersects(kept.box)) return;
    grid_labels.push_back({box, text});
}

// Labels go over the traces, each on white, so no trace hides a digit or a
// sign; a label that would hide an IV point is left out.
void QPelmoraGraph::drawGridLabels(QPainter& p) {
    // A small graph's corner labels are all it has to name its channel and
    // its axes: they stay, on white over whatever lies under them.
    if (!compact) std::erase_if(grid_labels, [&](const GridLabel& label) {
        return std::any_of(point_boxes.begin(), point_boxes.end(),
                           [&](const QRect& point) { return point.intersects(label.box); });
    });
    set_font(p, 8);
    const int ascent = p.fontMetrics().ascent();
    for (const GridLabel& label : grid_labels) {
        p.fillRect(label.box, Qt::white);
        p.setPen(Qt::black);
        p.drawText(label.box.left(), label.box.top() + ascent, label.text);
    }
}

bool QPelmoraGraph::drawTraces(QPainter& p, const QRect& E) {
    // Columns are turned back into sample indices, one pixel beyond the exposed part on either
    // side. limit is exclusive and takes in one sample after last, so that a line runs on across
    // the edge instead of ending short of it.
    std::int64_t first = to_index(((E.left() - 1) / px_per_t - view.t_offset) / period);
    const std::int64_t last = to_index(((E.right() + 1) / px_per_t - view.t_offset) / period);
    const std::int64_t limit = last + 2;
    first = std::max<std::int64_t>(first, 0);
    const std::int64_t count = limit - first;
    const int c0 = selected_channels.front();
    if (hasChannel(c0)) {
        // A channel without samples sets no limit: the view keeps the one it has.
        QMutexLocker lock(&y_store->channel_mutex[c0]);
        // The limit for zooming out is three times the recorded length of the first channel, so 10
        // s of data allow 30 s.
        const double limit = static_cast<double>(y_store->samples[c0].size()) * period * 3;
        if (limit > 0 && std::isfinite(limit)) t_range_limit = limit;
    }

    bool markers = true;
    // Pairs of a step scan are left to drawPairs, which splits them into sweeps itself.
    if (step_scan && !data_pairs)
        drawSweeps(p, first, limit);
    else if (results)
        markers = drawResults(p);
    else if (data_pairs)
        markers = drawPairs(p);
    else
        drawTime(p, first, limit, count);
    return markers;
}

void QPelmoraGraph::drawTime(QPainter& p, std::int64_t first, std::int64_t limit, std::int64_t count) {
    const int W = width(), bottom = height() - 1;
    // Above 1.5 samples a column a polyline would paint the same columns many times over; a
    // vertical line from minimum to maximum in each column keeps the peaks. On 1000 columns the
    // switch comes above 1500 samples. count is the width of the view, not the number of samples
    // the store holds.
    if (static_cast<double>(count) > 1.5 * W) {
        graph::ColumnEnvelope env;
        QVector<QLine> lines;
        lines.reserve(W + 2);
        for (int c : selected_channels) {
            if (!hasChannel(c)) continue;
            lines.clear();
            {
                QMutexLocker lock(&y_store->channel_mutex[c]);
                const auto& s = y_store->samples[c];
                if (s.empty()) continue;
                const auto& mins = y_store->min_levels[c];
                const auto& maxs = y_store->max_levels[c];
                const int levels = static_cast<int>(std::min(mins.size(), maxs.size()));
                // One entry of level lv stands for 2^lv samples, hence the shifts and dx below: at
                // level 3 an entry covers 8 samples, so sample 800 is in entry 100. Level 0 is the
                // samples themselves, serving as minimum and maximum alike. The level count is
                // that of the shorter list, so both can be indexed.
                const int lv = graph::envelope_level(count, W, levels);
                const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(s.size()), limit);
                std::span<const float> lo(s), hi(s);
                if (lv > 0) {
                    lo = mins[lv - 1];
                    hi = maxs[lv - 1];
                }
                env.reset(W + 2);
                const double x0 = (period * first + view.t_offset) * px_per_t;
                const double dx = std::ldexp(period * px_per_t, lv);
                env.accumulate(lo, hi, first >> lv, n >> lv, x0, dx);
                // Columns before the first sample or after the last stay out of the loop, and the
                // bounds keep col inside the W + 2 columns the envelope was reset to.
                const int from = std::max(0, to_px((first * period + view.t_offset) * px_per_t));
                const int to = std::min(W + 2, to_px((view.t_offset + n * period) * px_per_t));
                for (int col = from; col < to; ++col) {
                    if (!env.filled(col)) continue;
                    lines.append(QLine(col, to_px(bottom - (env.min(col) + view.y_offset) * px_per_y), col,
                                       to_px(bottom - (env.max(col) + view.y_offset) * px_per_y)));
                }
            }
            // The lines were built under the channel's lock and are painted after it is released,
            // so a thread that writes samples does not wait for the painting.
            p.setPen(channel_qcolour(c));
            p.drawLines(lines);
        }
    } else if (count > 0) {
        // At this density each sample in range gets a point of its own. count fits an int here,
        // being at most 1.5 times the width.
        QVector<QPoint> points;
        points.reserve(static_cast<int>(count));
        for (int c : selected_channels) {
            if (!hasChannel(c)) continue;
            points.clear();
            {
                QMutexLocker lock(&y_store->channel_mutex[c]);
                const auto& s = y_store->samples[c];
                const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(s.size()), limit);
                for (std::int64_t i = first; i < n; ++i)
                    points.append(QPoint(to_px((i * period + view.t_offset) * px_per_t),
                                         to_px(bottom - (s[i] + view.y_offset) * px_per_y)));
            }
            if (points.isEmpty()) continue;
            p.setPen(channel_qcolour(c));
            p.drawPolyline(points.data(), points.size());
        }
    }
}

// Sweep k is run samples w*k .. w*k + w - 1 (for a ring, as its clock places
// them); only what the store still holds of each sweep is drawn. Above 1.5
// samples a column each sweep is reduced to its min/max per column from the
// store's levels, and the rows that a channel's sweeps cover are drawn once a
// column: the cost follows the graph's size and the number of sweeps, not
// the run's length.
void QPelmoraGraph::drawSweeps(QPainter& p, std::int64_t first, std::int64_t limit) {
    const int W = width(), bottom = height() - 1;
    const std::int64_t w = window_samples;
    // Indices are counted within a sweep here, so the visible part ends at the window's length
    // even if the view reaches further.
    const std::int64_t e = std::min(w, limit);
    if (iterations <= 0 || e <= first) return;
    if (static_cast<double>(e - first) > 1.5 * W) {
        const qreal ratio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        std::vector<SweepCache::End> ends;
        // The paint goes through the cache in fixed steps: the key says what the picture depends
        // on, begin compares it with the last one, each channel then adds the sweeps that changed,
        // and the image is redrawn if the cache asks for it. done comes last, once coverage and
        // image agree.
        SweepKey key = sweepKey(first, e, ratio, ends);
        sweeps.begin(std::move(key), std::move(ends), W + 2, height());
        for (std::size_t i = 0; i < sweeps.channels(); ++i) {
            const std::optional<std::int64_t> from = sweeps.coverFrom(i);
            // No value means that nothing was added to the channel since it was last covered.
            if (!from) continue;
            coverSweeps(selected_channels[i], sweeps.coverage(i), first, e, *from);
            sweeps.covered(i);
        }
        // The image is painted whole even when a single channel grew, since the channels overlap
        // and their order decides which one lies on top.
        if (sweeps.redraw()) {
            QImage& image = sweeps.image;
            // Sized in device pixels but drawn in widget coordinates through the ratio: a graph
            // 400 pixels wide at ratio 2 gets an image 800 pixels wide.
            image = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            QPainter layer(&image);
            QVector<QLine> lines;
            for (std::size_t i = 0; i < sweeps.channels(); ++i) {
                lines.clear();
                sweeps.coverage(i).forEachRun(
                    [&](int col, int top, int last) { lines.append(QLine(col, top, col, last)); });
                if (lines.isEmpty()) continue;
                layer.setPen(channel_qcolour(selected_channels[i]));
                layer.drawLines(lines);
            }
        }
        sweeps.done();
        p.drawImage(0, 0, sweeps.image);
        return;
    }
    QVector<QPoint> points;
    for (int c : selected_channels) {
        if (!hasChannel(c)) continue;
        QMutexLocker lock(&y_store->channel_mutex[c]);
        const auto& s = y_store->samples[c];
        if (s.empty()) continue;
        const HeldRun held = y_store->heldRun(c);
        // The run's counters are unsigned; cut to INT64_MAX they can be subtracted from and
        // compared as signed numbers below.
        const std::int64_t held_first = static_cast<std::int64_t>(std::min<std::uint64_t>(held.first, INT64_MAX));
        const std::int64_t held_end = static_cast<std::int64_t>(std::min<std::uint64_t>(held.end, INT64_MAX));
        // A sweep store keeps only the first part of each sweep.
        const std::int64_t kept = static_cast<std::int64_t>(std::min<std::uint64_t>(y_store->keptPerSweep(c), INT64_MAX));
        const std::int64_t end = std::min(e, kept);
        p.setPen(channel_qcolour(c));
        for (int k = 0; k < iterations; ++k) {
            // Positions in the run are turned into positions within sweep k. With w 1000 and run
            // samples 2300 to 4799 held, sweep 2 is drawn from 300 to 999 and sweep 4 from 0 to
            // 799, while sweeps 0 and 1 give an empty range and draw nothing.
            const std::int64_t base = w * k;
            const std::int64_t from = std::max(first, held_first - base);
            const std::int64_t to = std::min(end, held_end - base);
            points.clear();
            for (std::int64_t i = from; i < to; ++i)
                points.append(QPoint(to_px((i * period + view.t_offset) * px_per_t),
                                     to_px(bottom - (s[y_store->ringSlot(c, static_cast<std::uint64_t>(base + i))] +
                                                     view.y_offset) * px_per_y)));
            if (!points.isEmpty()) p.drawPolyline(points.data(), points.size());
        }
    }
}

// Splits what a sweep picture depends on. The key holds what makes the old picture useless when it
// differs, such as view, size, run and sample storage; ends holds what may grow without harm.
// held.first is in the key because this code only adds rows to the coverage, so samples dropped
// from a ring would otherwise stay visible.
SweepKey QPelmoraGraph::sweepKey(std::int64_t first, std::int64_t e, qreal ratio, std::vector<SweepCache::End>& ends) {
    SweepKey key;
    key.size = size();
    key.ratio = ratio;
    key.view = view;
    key.period = period;
    key.window_samples = window_samples;
    key.iterations = iterations;
    key.first = first;
    key.end = e;
    key.store = y_store;
    ends.clear();
    for (int c : selected_channels) {
        if (!hasChannel(c)) {
            // An unusable channel still gets an entry: drawSweeps uses one index for
            // selected_channels, the coverage and the ends.
            key.channels.push_back({c});
            ends.emplace_back(0);
            continue;
        }
        QMutexLocker lock(&y_store->channel_mutex[c]);
        const HeldRun held = y_store->heldRun(c);
        key.channels.push_back(
            {c, held.first, y_store->ring_clock[c].run, y_store->samples[c].size(), y_store->samples[c].data()});
        // A ring's or sweep store's run writes each sample once: what a frame
        // adds lies past the held end drawn.
        if (y_store->ring_clock[c].active)
            ends.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(held.end, INT64_MAX)));
        else
            ends.emplace_back();
    }
    return key;
}

void SweepCache::begin(SweepKey next_key, std::vector<End> ends, int columns, int rows) {
    anew = stale || next_key != key || ends.size() != drawn_end.size();
    // Coverage can be extended only if a channel's end is known and has not gone back. An end that
    // appears, vanishes or drops starts everything over. A channel without a known end, which is
    // one whose clock is not active, starts over whenever a frame has arrived.
    for (std::size_t i = 0; i < ends.size() && !anew; ++i) {
        const End &now = ends[i], &was = drawn_end[i];
        anew = now.has_value() != was.has_value() || (now && *now < *was) || (!now && frame);
    }
    key = std::move(next_key);
    next_end = std::move(ends);
    dirty = anew;
    if (anew) {
        // The coverage and the drawn ends are emptied together; coverFrom then returns 0, so each
        // channel is covered from the run's start.
        cover.assign(next_end.size(), {});
        for (auto& c : cover) c.reset(columns, rows);
        drawn_end.assign(next_end.size(), End{});
    }
}

std::optional<std::int64_t> SweepCache::coverFrom(std::size_t i) const {
    if (anew) return 0;
    if (next_end[i] == drawn_end[i]) return std::nullopt;
    // Both ends hold a value at this point: begin starts over when only one of them has, and two
    // empty ones compare equal above.
    return *drawn_end[i];
}

void SweepCache::covered(std::size_t i) {
    // From here on the samples up to this end count as drawn, so this call has to follow
    // coverSweeps.
    drawn_end[i] = next_end[i];
    dirty = true;
}

void QPelmoraGraph::coverSweeps(int c, graph::ColumnCoverage& covered, std::int64_t first, std::int64_t e,
                                std::int64_t from) {
    if (!hasChannel(c)) return;
    const int bottom = height() - 1;
    const std::int64_t w = window_samples;
    const double dx = period * px_per_t;
    graph::ColumnEnvelope env;
    QMutexLocker lock(&y_store->channel_mutex[c]);
    const auto& s = y_store->samples[c];
    if (s.empty() || w <= 0) return;
    const auto& mins = y_store->min_levels[c];
    const auto& maxs = y_store->max_levels[c];
    // The level is picked from the visible samples of one sweep, not of all together, as each
    // sweep is reduced by itself.
    const int level = graph::envelope_level(e - first, width(), static_cast<int>(std::min(mins.size(), maxs.size())));
    const HeldRun held = y_store->heldRun(c);
    const std::int64_t held_first = static_cast<std::int64_t>(std::min<std::uint64_t>(held.first, INT64_MAX));
    const std::int64_t held_end = static_cast<std::int64_t>(std::min<std::uint64_t>(held.end, INT64_MAX));
    const std::int64_t size = static_cast<std::int64_t>(s.size());
    // A sweep store keeps only the first part of each sweep.
    const std::int64_t end =
        std::min(e, static_cast<std::int64_t>(std::min<std::uint64_t>(y_store->keptPerSweep(c), INT64_MAX)));
    // Sweeps before the one that holds `from` were whole when last drawn;
    // that one is drawn again whole, and the rows it covers only grow.
    for (std::int64_t k = std::max<std::int64_t>(from, 0) / w; k < iterations; ++k) {
        const std::int64_t base = w * k;
        // With windows of 1000 and 2300 samples covered before, the loop starts at sweep 2; it
        // ends at the first sweep that lies wholly beyond what is held.
        if (base >= held_end) break;
        const std::int64_t lo = std::max(first, held_first - base);
        const std::int64_t to = std::min(end, held_end - base);
        if (to <= lo) continue;
        // Cleared for each sweep: a common envelope would also fill the gap between two sweeps
        // that do not touch.
        env.reset(width() + 2);
        // The sweep's samples in the ring: up to its end, then from slot 0.
        std::int64_t i = lo;
        // A sweep can wrap around the ring. In a ring of 4000 slots, 300 samples from slot 3900
        // come in two pieces, 100 up to the end and 200 from slot 0. The x of a piece is computed
        // from i, so the second goes on where the first stopped.
        while (i < to) {
            const std::int64_t slot =
                static_cast<std::int64_t>(y_store->ringSlot(c, static_cast<std::uint64_t>(base + i)));
            const std::int64_t n = std::min(to - i, size - slot);
            // A piece without samples would leave i where it is and the loop running.
            if (n <= 0) break;
            env.accumulateSamples(s, mins, maxs, level, slot, slot + n,
                                  (static_cast<double>(i) * period + view.t_offset) * px_per_t, dx);
            i += n;
        }
        // Only columns this sweep reached are visited. The maximum is passed first because it has
        // the smaller row number.
        for (int col = env.touchedFirst(); col < env.touchedEnd(); ++col)
            if (env.filled(col))
                covered.cover(col, to_px(bottom - (env.max(col) + view.y_offset) * px_per_y),
                              to_px(bottom - (env.min(col) + view.y_offset) * px_per_y));
    }
}

bool QPelmoraGraph::drawPairs(QPainter& p) {
    if (!x_store) return false;
    // Pair points keep fractions of a pixel, so the row arithmetic is done in double.
    const double bottom = height() - 1;
    QVector<QPointF> points;
    for (int c : selected_channels) {
        if (!hasChannel(c)) continue;
        // Both stores stay locked while a channel's points are built, so neither list can change
        // its size between the checks and the reads.
        ChannelLocks locks(c, {y_store, x_store});
        const auto& x = x_store->samples[c];
        const auto& y = y_store->samples[c];
        if (x.empty() || y.empty()) continue;
        const std::int64_t nx = static_cast<std::int64_t>(x.size());
        std::int64_t per;
        if (step_scan) {
            if (iterations <= 0) continue;
            per = nx / iterations;
        } else {
            per = nx;
            iterations = 1;
        }
        // Sweep 0 is drawn last and so lies on top of the others; in a stimulus plot it is the red
        // one.
        for (int j = iterations - 1; j >= 0; --j) {
            QPen pen = p.pen();
            if (j == 0 && stimulus_plot) {
                pen.setWidth(2);
                pen.setColor(QColor(255, 0, 0));
                p.setBrush(QColor(255, 0, 0));
            } else {
                pen.setWidth(3);
                pen.setColor(channel_qcolour(c));
                p.setBrush(channel_qcolour(c));
            }
            p.setPen(pen);
            points.clear();
            for (std::int64_t k = 0; k < per; ++k) {
                const std::int64_t yi = to_index(k + j * plot_size);
                if (k >= nx || yi < 0 || yi >= static_cast<std::int64_t>(y.size())) break;
                points.append(QPointF(to_px_f((x[k] + view.t_offset) * px_per_t),
                                      to_px_f(bottom - (y[yi] + view.y_offset) * px_per_y)));
            }
            if (!points.isEmpty()) p.drawPolyline(points.data(), points.size());
        }
    }
    // The painter goes on to the labels and markers, which should not inherit the fill.
    p.setBrush(Qt::NoBrush);
    return true;
}

bool QPelmoraGraph::drawResults(QPainter& p) {
    if (!x_store || !line_store) return false;
    const int bottom = height() - 1;
    QVector<QPoint> points;
    for (int c : selected_channels) {
        if (!hasChannel(c)) continue;
        ChannelLocks locks(c, {y_store, x_store, line_store});
        const auto& x = x_store->samples[c];
        const auto& y = y_store->samples[c];
        const auto& line = line_store->samples[c];
        if (x.empty() || line.empty() || y.empty()) continue;
        // The line and the points share their x values and the inset, so a line value lies
        // straight above or below its point.
        auto point = [&](std::size_t k, float v) {
            return QPoint(x_inset + to_px((x[k] + view.t_offset) * px_per_t),
                          to_px(bottom - (v + view.y_offset) * px_per_y));
        };
        QPen pen(QColor(192, 192, 192));
        pen.setWidth(2);
        p.setPen(pen);
        // The reference line goes first, so that the channel's points lie over it.
        points.clear();
        // A sweep whose window could not be read has no value, and no point.
        for (std::size_t k = 0; k < line.size() && k < x.size(); ++k)
            if (std::isfinite(line[k])) points.append(point(k, line[k]));
        p.drawPolyline(points.data(), points.size());

        pen.setColor(channel_qcolour(c));
        p.setPen(pen);
        p.setBrush(QBrush(channel_qcolour(c), Qt::SolidPattern));
        points.clear();
        for (std::size_t k = 0; k < y.size() && k < x.size(); ++k) {
            // A point that is not finite is left out, and the polyline joins its neighbours
            // directly.
            if (!std::isfinite(y[k])) continue;
            const QPoint pt = point(k, y[k]);
            point_boxes.push_back(QRect(pt.x() - 5, pt.y() - 5, 11, 11));  // with the pen
            points.append(pt);
        }
        graph_points::draw(p, points);
        p.drawPolyline(points.data(), points.size());
        p.setBrush(Qt::NoBrush);
    }
    return true;
}

void QPelmoraGraph::drawMarkersAll(QPainter& p) {
    if (t_markers_shown) {
        set_font(p, 6);
        painted_t_positions.clear();
        // Only the count is read under the lock: drawTMarker takes the same mutex itself and
        // checks the index again.
        std::size_t n;
        {
            QMutexLocker lock(&t_marker_mutex);
            n = t_markers.size();
        }
        for (std::size_t i = 0; i < n; ++i) drawTMarker(p, i, true);
        // The positions go out once for the whole set, after the loop and with no marker lock held
        // here, so a slot may call getMarkers. The dragged marker is then drawn a second time to
        // lie on top, without being recorded twice.
        emit updateMarkerPositions(painted_t_positions);
        if (t_drag) drawTMarker(p, t_drag_index, false);
    }
    if (y_markers_shown) {
        std::size_t n;
        {
            QMutexLocker lock(&y_marker_mutex);
            n = y_markers.size();
        }
        for (std::size_t i = 0; i < n; ++i) drawYMarker(p, i);
        if (y_drag) drawYMarker(p, y_drag_index);
    }
}

// False leaves value untouched; the marker box then shows the name of the quantity without a
// number.
bool QPelmoraGraph::sampleAt(int channel, std::int64_t index, float& value) {
    if (!y_store || !hasChannel(channel)) return false;
    QMutexLocker lock(&y_store->channel_mutex[channel]);
    const auto& s = y_store->samples[channel];
    if (index < 0 || index >= static_cast<std::int64_t>(s.size())) return false;
    value = s[index];
    return true;
}

void QPelmoraGraph::drawTMarker(QPainter& p, std::size_t i, bool record) {
    const int W = width(), bottom = height() - 1;
    QMutexLocker lock(&t_marker_mutex);
    // The default places are found here, where the scale is known. The markers start in the
    // middle, each one pixel right of the one before: a width of 801 without insets gives columns
    // 400 and 401.
    if (t_place_default) {
        t_place_default = false;
        for (std::size_t k = 0; k < t_markers.size(); ++k)
            t_markers[k].position = (static_cast<int>(k) + (W - 1) / 2) / px_per_t - view.t_offset;
    }
    if (i >= t_markers.size()) return;
    const graph::Marker& m = t_markers[i];
    if (record) painted_t_positions.push_back(m.position);
    // Set for each marker, because the read-out box of the one before leaves the 8-point font in
    // the painter.
    set_font(p, 6);
    const QColor colour = qcolour(m.r, m.g, m.b);
    p.setPen(colour);
    p.setBrush(QBrush(colour, Qt::SolidPattern));
    const int x = column(m.position);
    p.drawLine(x, 0, x, bottom);
    const QPoint handle[] = {{x - 6, 0}, {x + 6, 0}, {x + 6, 8}, {x - 6, 8}};
    p.drawPolygon(handle, 4, Qt::OddEvenFill);
    const QPoint tip[] = {{x - 6, 8}, {x, 14}, {x + 6, 8}};
    p.drawPolygon(tip, 3, Qt::OddEvenFill);
    p.setPen(light(m.r, m.g, m.b) ? Qt::black : Qt::white);
    p.drawText(x - 4, 8, QString::fromStdString(m.label));

    if (t_boxes_shown && !stimulus_plot && !histogram_state) {
        const double b = m.box;
        p.setBrush(QBrush(Qt::white, Qt::SolidPattern));
        p.setPen(Qt::black);
        const QPoint box[] = {{x - 60, to_px(b - 25)}, {x + 60, to_px(b - 25)}, {x + 60, to_px(b + 25)},
                              {x - 60, to_px(b + 25)}};
        p.drawPolygon(box, 4, Qt::OddEvenFill);
        set_font(p, 8);
        const QString xu = QString::fromStdString(x_units), yu = QString::fromStdString(y_units);
        // The read-outs take their values from the first selected channel, which exists because
        // paintEvent draws markers only with a selection. The deltas compare the first two
        // markers, whichever one this box belongs to.
        const int c0 = selected_channels.front();
        p.drawText(x - 55, to_px(b - 14), "t: " + QString::number(m.position, 'g', 6) + xu);
        float s;
        QString y_text = "y: ";
        if (sampleAt(c0, to_index(m.position / period), s)) y_text += QString::number(s, 'g', 6) + yu;
        p.drawText(x - 55, to_px(b - 2), y_text);
        QString t_delta = "t delta: ", y_delta = "y delta: ";
        if (t_markers.size() >= 2) {
            const double p0 = t_markers[0].position, p1 = t_markers[1].position;
            t_delta += QString::number(std::abs(p0 - p1), 'g', 6) + xu;
            float s0, s1;
            if (sampleAt(c0, to_index(p0 / period), s0) && sampleAt(c0, to_index(p1 / period), s1))
                y_delta += QString::number(std::abs(s0 - s1), 'g', 6) + yu;
        }
        p.drawText(x - 55, to_px(b + 10), t_delta);
        p.drawText(x - 55, to_px(b + 22), y_delta);
    }
    p.setBrush(Qt::NoBrush);
}

void QPelmoraGraph::drawYMarker(QPainter& p, std::size_t i) {
    const int W = width(), H = height();
    QMutexLocker lock(&y_marker_mutex);
    if (y_place_default) {
        y_place_default = false;
        // A height of 201 puts the value markers 100 rows above the bottom one, in the middle of
        // the graph.
        for (auto& m : y_markers) m.position = ((H - 1) - (H - 1) / 2) / px_per_y - view.y_offset;
    }
    if (i >= y_markers.size()) return;
    const graph::Marker& m = y_markers[i];
    set_font(p, 6);
    const QColor colour = qcolour(m.r, m.g, m.b);
    p.setPen(colour);
    p.setBrush(QBrush(colour, Qt::SolidPattern));
    const int y = row(m.position);
    p.drawLine(0, y, W - 1, y);
    const QPoint handle[] = {{0, y + 6}, {8, y + 6}, {8, y - 6}, {0, y - 6}};
    p.drawPolygon(handle, 4, Qt::OddEvenFill);
    const QPoint tip[] = {{8, y + 6}, {14, y}, {8, y - 6}};
    p.drawPolygon(tip, 3, Qt::OddEvenFill);
    p.setPen(light(m.r, m.g, m.b) ? Qt::black : Qt::white);
    p.drawText(1, y + 3, QString::fromStdString(m.label));

    if (y_boxes_shown && !stimulus_plot && !histogram_state) {
        // For a value marker the stored box position is a column, and its row follows the marker;
        // a time marker's box has it the other way round.
        const double c = m.box;
        p.setBrush(QBrush(Qt::white, Qt::SolidPattern));
        p.setPen(Qt::black);
        const QPoint box[] = {{to_px(c - 60), y + 25}, {to_px(c + 60), y + 25}, {to_px(c + 60), y - 25},
                              {to_px(c - 60), y - 25}};
        p.drawPolygon(box, 4, Qt::OddEvenFill);
        set_font(p, 8);
        const QString yu = QString::fromStdString(y_units);
        p.drawText(to_px(c - 55), y - 14, "y: " + QString::number(m.position, 'g', 6) + yu);
        QString delta = "y delta: ";
        if (y_markers.size() >= 2)
            delta += QString::number(std::abs(y_markers[0].position - y_markers[1].position), 'g', 6) + yu;
        p.drawText(to_px(c - 55), y - 2, delta);
    }
    p.setBrush(Qt::NoBrush);
}

// A column left of the data gives the first sample and one right of it the last, so a channel's
// label stays level with the end of its trace. An empty channel gives 0.
float QPelmoraGraph::valueAtColumn(int channel, int a) {
    if (!y_store || !hasChannel(channel)) return 0;
    QMutexLocker lock(&y_store->channel_mutex[channel]);
    const auto& s = y_store->samples[channel];
    if (s.empty()) return 0;
    const std::int64_t i = to_index((a / px_per_t - view.t_offset) / period);
    if (i < 0) return s.front();
    if (i >= static_cast<std::int64_t>(s.size())) return s.back();
    return s[i];
}

void QPelmoraGraph::drawChannelLabel(QPainter& p, int channel, int a, int y) {
    const graph::Rgb rgb = graph::channel_colour(channel);
    const QColor colour = channel_qcolour(channel);
    p.setPen(colour);
    p.setBrush(QBrush(colour, Qt::SolidPattern));
    p.drawEllipse(QRect(a - 6, y - 12, 16, 16));
    p.setBrush(Qt::NoBrush);
    p.setPen(light(rgb.r, rgb.g, rgb.b) ? Qt::black : Qt::white);
    // Channel indices from 9 up are shown as 10 and more; two digits start three pixels further
    // left to stay centred in the circle.
    p.drawText(channel > 8 ? a - 3 : a, y, QString::number(channel + 1));
}

void QPelmoraGraph::drawChannelLabels(QPainter& p) {
    set_font(p, 8);
    const int bottom = height() - 1;
    // With this state on each selected channel gets a label, the next one 14 pixels further right,
    // at the height its trace has in the label's own column rather than in the pointer's.
    if (labels_state) {
        for (std::size_t i = 0; i < selected_channels.size(); ++i) {
            const int c = selected_channels[i];
            const int a = mouse_x + 14 * static_cast<int>(i);
            drawChannelLabel(p, c, a, to_px(bottom - (valueAtColumn(c, a) + view.y_offset) * px_per_y));
        }
        return;
    }
    // Otherwise only the trace nearest to the pointer is named, and only if it is less than 20
    // rows away. The test is strict, so of two equally near traces the earlier in the selection
    // keeps the label.
    int best = -1, best_row = 0, best_distance = 20;
    for (int c : selected_channels) {
        const int y = to_px(bottom - (valueAtColumn(c, mouse_x) + view.y_offset) * px_per_y);
        const int d = std::abs(y - mouse_y);
        if (d < best_distance) {
            best = c;
            best_row = y;
            best_distance = d;
        }
    }
    if (best >= 0) drawChannelLabel(p, best, mouse_x, best_row);
}

namespace graph_points {

QRect box(QPoint at) { return QRect(at.x() - 4, at.y() - 4, 8, 8); }

void draw(QPainter& p, const QVector<QPoint>& points) {
    // Stamped only where the painter maps logical pixels one to one onto
    // whole device pixels, without smoothing or blending that would tell a
    // stamp from an ellipse drawn in place; otherwise drawn each.
    const QTransform t = p.deviceTransform();
    // Copying a small image is cheaper than drawing an ellipse for each point, but a lone point
    // would pay for the stamp and gain nothing.
    const bool stamped = points.size() > 1 && t.type() <= QTransform::TxTranslate && t.dx() == std::floor(t.dx()) &&
                         t.dy() == std::floor(t.dy()) && !(p.renderHints() & QPainter::Antialiasing) &&
                         p.compositionMode() == QPainter::CompositionMode_SourceOver && p.opacity() == 1.0 &&
                         p.pen().color().alpha() == 255 && p.brush().color().alpha() == 255;
    if (!stamped) {
        for (const QPoint& at : points) p.drawEllipse(box(at));
        return;
    }
    // One point drawn around the middle of a clear image, its pixels then
    // set at every point.
    constexpr int half = 8;
    // A half of 8 leaves 4 clear pixels around the 8-pixel ellipse for the pen; a pen reaching
    // further would be cut off at the stamp's edge.
    QImage stamp(2 * half, 2 * half, QImage::Format_ARGB32_Premultiplied);
    stamp.fill(Qt::transparent);
    {
        // The inner block ends this painter before the stamp is used as a source.
        QPainter s(&stamp);
        s.setPen(p.pen());
        s.setBrush(p.brush());
        s.drawEllipse(box(QPoint(half, half)));
    }
    for (const QPoint& at : points) p.drawImage(at.x() - half, at.y() - half, stamp);
}

}  // namespace graph_points
