// The trace plot: draws selected channels of a CaptureData against time, or
// one store against another (x-y pairs, results with a fitted line), with a
// grid, tick labels, title, write-position line, channel labels and T (time)
// and Y (value) markers. It reads each channel only under the store's lock of
// that channel and never owns or changes a store.
#pragma once

#include <QImage>
#include <QMutex>
#include <QString>
#include <QVector>
#include <QWidget>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graphs/graph_model.h"

class CaptureData;
class QFontMetrics;
class QPainter;

// What the dense step-scan sweeps of a graph show, but the samples a run
// adds: the graph's size and view, the sweep shape, the store, and per
// selected channel (in selection order) where its held run starts, the run
// and the storage that holds it.
struct SweepKey {
    QSize size;
    qreal ratio = 1;
    graph::Viewport view;
    double period = 0;
    std::int64_t window_samples = 0;
    int iterations = 0;
    std::int64_t first = 0, end = 0;  // the samples of a sweep drawn
    const CaptureData* store = nullptr;
    struct Channel {
        int channel = 0;
        std::uint64_t held_first = 0, run = 0;
        std::size_t size = 0;
        const float* data = nullptr;
        bool operator==(const Channel&) const = default;
    };
    std::vector<Channel> channels;
    bool operator==(const SweepKey&) const = default;
};

// The dense sweeps as last drawn, so that a paint that changes none of what
// they show (a page change, the pointer, a marker) draws them from `image`.
// Per selected channel it keeps the pixel rows its sweeps cover and the held
// end they were drawn to. While the key stays the same a run only adds
// samples, so the rows only grow: a frame covers again the sweeps that took
// samples since the end drawn. They are drawn anew when the key changes,
// when invalidate() was called (binding, selection, period, sweep shape),
// when a held end goes back, or at a frame on a store that is no ring, whose
// samples a frame may rewrite (it has no end to go by).
class SweepCache {
public:
    // A channel's held end; none for a store that is no ring.
    using End = std::optional<std::int64_t>;
    void invalidate() { stale = true; }
    void frameArrived() { frame = true; }
    // Starts a paint of the sweeps `key` names, each channel's held end in
    // `ends`, on columns x rows pixels.
    void begin(SweepKey key, std::vector<End> ends, int columns, int rows);
    std::size_t channels() const { return cover.size(); }
    // The run sample from which channel i's sweeps are to be covered again
    // (0: all of them); none when its rows are up to date.
    std::optional<std::int64_t> coverFrom(std::size_t i) const;
    graph::ColumnCoverage& coverage(std::size_t i) { return cover[i]; }
    // Channel i is covered up to its end.
    void covered(std::size_t i);
    // Whether `image` is to be drawn again from the rows covered.
    bool redraw() const { return dirty; }
    // The paint is done: the next one starts from what it drew.
    void done() { stale = frame = dirty = false; }

    QImage image;

private:
    SweepKey key;
    std::vector<End> drawn_end, next_end;
    std::vector<graph::ColumnCoverage> cover;
    bool stale = true, frame = false, anew = true, dirty = false;
};

// The points of an IV graph: each a circle filled and outlined with the
// painter's brush and pen in the 8-pixel box around it. Where the painter
// maps pixels one to one, every circle is one drawn once and set in place,
// pixel for pixel what drawing each in place gives, at a fraction of the cost.
namespace graph_points {
QRect box(QPoint at);
void draw(QPainter& p, const QVector<QPoint>& points);
}  // namespace graph_points

class QPelmoraGraph : public QWidget {
    Q_OBJECT
public:
    explicit QPelmoraGraph(QWidget* parent = nullptr);
    ~QPelmoraGraph() override;

    // Binding; a null store unbinds. None of these repaints.
    void setData(CaptureData* store, graph::RecordMarkerRef record_marker);
    void setDataPairs(CaptureData* y, CaptureData* x, graph::RecordMarkerRef record_marker);
    void setDataResults(CaptureData* y, CaptureData* x, CaptureData* line, graph::RecordMarkerRef record_marker, int steps,
                        double step_size);
    void setUnits(std::string x_units, std::string y_units);
    // The seconds of the run or sweep the graph is to show: the time window
    // of a graph that has nothing to draw yet.
    void setExpectedDuration(double seconds);

    void setHistogramState(bool on) { histogram_state = on; }
    void setStimulusPlot(bool on);
    // The level of the first IV step: where an IV graph without points starts.
    void setResultsFirstLevel(double level) {
        results_first = level;
        showEmptyView();
    }
    // The step levels an IV graph spans, first to last, whatever its points
    // (the steps a scan plans); NaN: the span follows the points.
    void setResultsSpan(double first, double last) {
        span_first = first;
        span_last = last;
        showEmptyView();
    }
    // The least height at which an IV tile holds its corner labels, the lower
    // value's in a row of its own, and room for its points between them.
    static int resultsMinimumHeight(const QFont& font);
    void setStepScanRange(int first, int last) {
        step_scan_first = first;
        step_scan_last = last;
    }

    // Repaints and emits no signal, so linked graphs do not echo each other.
    void setViewport(double t_offset, double y_offset, double t_range, double y_range, double t_grid_size,
                     double y_grid_size);
    void getViewport(double& t_offset, double& y_offset, double& t_range, double& y_range, double& t_grid_size,
                     double& y_grid_size) const;
    graph::Viewport viewport() const { return view; }
    // Whether the view was set, scaled to data or moved by the user rather
    // than following the units and the expected duration (each axis on its
    // own: a domain set leaves the values following their unit).
    bool viewChosen() const { return t_chosen || y_chosen; }
    // The finite values the selected channels hold (for a sweep store, what
    // its run wrote), as auto-scaling fits them; `from_levels` reads them
    // from the stores' decimation levels where they have them (a ring's may
    // lag a block behind).
    graph::Extent heldValues(bool from_levels = false);
    // Seconds of samples the first selected channel holds; 0 when none.
    double heldDuration();
    // Fits a live view: times from 0 over t_range (kept when 0), values to
    // `values` as auto-scaling fits them. With `grow` the value window only
    // widens, to take in values outside it.
    void fitLive(const graph::Extent& values, double t_range, bool grow);
    // Auto-scale with the data filling the middle fifth of the height.
    void zoomOut();
    // Markers back to the middle of the view, boxes to their default places.
    void resetMarkers();

    const std::vector<int>& selectedChannels() const { return selected_channels; }
    std::vector<double> getYMarkers() const;
    double tRangeLimit() const { return t_range_limit; }
    // A tick label as the last paint drew it.
    struct GridLabel {
        QRect box;
        QString text;
    };
    const std::vector<GridLabel>& gridLabels() const { return grid_labels; }
    // The boxes of the IV points as the last paint drew them.
    const std::vector<QRect>& pointBoxes() const { return point_boxes; }
    // How many pixels inside its left and right edges the last paint drew the
    // time window (an IV graph's); 0 and 0 for a graph drawn edge to edge.
    std::pair<int, int> timeInsets() const { return {x_inset, x_inset_right}; }
    // The title as the last paint drew it ("pA vs ms").
    const QString& title() const { return title_text; }
    QRect titleBox() const { return title_box; }
    std::pair<double, double> markerBoundaries() const { return {marker_lower, marker_upper}; }

signals:
    void changeViewport(double t_offset, double y_offset, double t_range, double y_range, double t_grid_size,
                        double y_grid_size);
    void updateMarkerPositions(std::vector<double> marker_positions);

public slots:
    void selectedChannelsChanged(std::vector<int>& selected_channels);
    void frameReady();
    void samplePeriodChanged(double period);

    void drawLabels(bool draw) { labels_state = draw; }
    void drawMarkers(bool draw) { t_markers_shown = draw; }
    void drawMarkerBoxes(bool draw_boxes) { t_boxes_shown = draw_boxes; }
    void drawYMarkers(bool draw_y) { y_markers_shown = draw_y; }
    void drawYMarkerBoxes(bool draw_y_boxes) { y_boxes_shown = draw_y_boxes; }
    void setStepScan(bool step_scan_state) { step_scan = step_scan_state; }
    void setDataPairsState(bool draw_pair_state_new) { data_pairs = draw_pair_state_new; }
    void setResults(bool results_state_new) { results = results_state_new; }
    void setRedMarkerState(bool red_marker_state_new) { red_marker = red_marker_state_new; }
    void setStepScanWindowSize(double window_size, double plot_size, int iterations);

    void setDomain(double offset, double range);
    void setRange(double offset, double range);
    void autoScale();
    void zoom(double t_center, double t_zoom, double y_center, double y_zoom);
    void zoomInT() { zoom(0, 0.7, 0.5, 1); }
    void zoomOutT() { zoom(0, 1.3, 0.5, 1); }
    void zoomInY() { zoom(0.5, 1, 0.5, 0.7); }
    void zoomOutY() { zoom(0.5, 1, 0.5, 1.3); }
    void pan(double dt, double dy);
    void panLeft();
    void panRight();
    void panUp();
    void panDown();

    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

    void setMarkers(std::vector<double> incoming_markers);
    std::vector<double> getMarkers();
    void setMarkerBoundaries(double start_new, double end_new);

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void emitViewport();
    // Until the view is set, scaled to data or moved by the user it follows
    // the units and the expected duration.
    void showEmptyView();
    // A small graph's channel and axis ends at its corners.
    void addCornerLabels(QPainter& p);
    // Whether the graph is too small for a title and tick labels.
    bool isCompact(const QFontMetrics& metrics) const;
    // The texts of a small graph's lower value and time ends, with their units.
    std::pair<QString, QString> lowerCornerTexts() const;
    // Whether the lower value fits beside the time ends in the bottom row;
    // otherwise it takes the row above.
    bool lowerBeside(const QFontMetrics& metrics) const;
    // The pixel rows, from the top and from the bottom, that an IV graph with
    // a title and tick labels keeps its points' centres out of: the title's
    // and the channel number's rows, the time labels' row, half a point each.
    std::pair<int, int> resultsRows() const;
    // Whether the graph was given step levels to span.
    bool spansSteps() const;
    // The domain an IV graph spans from its first point or level x_min;
    // range 0 when it has no span.
    graph::Span resultsDomain(double x_min) const;
    void autoScaleWith(double fill);
    // Fits an IV graph's values between its labels at its present size;
    // false when it has no rows for them.
    bool fitResults(const graph::Extent& values);
    void drawGrid(QPainter& p, const QRect& e);
    void addGridLabel(QPainter& p, int x, int baseline, const QString& text, QSize spacing);
    void drawGridLabels(QPainter& p);
    // Draws the traces; whether the markers go over them.
    bool drawTraces(QPainter& p, const QRect& e);
    void drawTime(QPainter& p, std::int64_t first, std::int64_t limit, std::int64_t count);
    void drawSweeps(QPainter& p, std::int64_t first, std::int64_t limit);
    // Adds to `covered` the rows that channel c's sweeps cover in [first,
    // end), from the sweep that holds run sample `from` on.
    void coverSweeps(int c, graph::ColumnCoverage& covered, std::int64_t first, std::int64_t end, std::int64_t from);
    // What the dense sweeps drawn in [first, end) show but the samples a run
    // adds; `ends` gets each selected channel's held end.
    SweepKey sweepKey(std::int64_t first, std::int64_t end, qreal ratio, std::vector<SweepCache::End>& ends);
    bool drawPairs(QPainter& p);
    bool drawResults(QPainter& p);
    void drawMarkersAll(QPainter& p);
    void drawTMarker(QPainter& p, std::size_t i, bool record);
    void drawYMarker(QPainter& p, std::size_t i);
    void drawChannelLabels(QPainter& p);
    void drawChannelLabel(QPainter& p, int channel, int a, int y);
    // Sample of a channel at an index, under its lock; false when out of range.
    bool sampleAt(int channel, std::int64_t index, float& value);
    // Value drawn under column a: first or last sample outside the data.
    float valueAtColumn(int channel, int a);
    int column(double t) const;
    int row(double v) const;
    bool hasChannel(int c) const;

    std::vector<int> selected_channels;
    CaptureData* y_store = nullptr;
    CaptureData* x_store = nullptr;
    CaptureData* line_store = nullptr;
    graph::RecordMarkerRef record_marker;

    graph::Viewport view = graph::empty_view("Y", 0);
    bool t_chosen = false, y_chosen = false;
    // The values an IV graph's view was fitted to, fitted again at each paint
    // so that a graph resized since keeps them between its labels; none once
    // the view is set, moved or fitted another way.
    std::optional<graph::Extent> results_fit;
    double expected_duration = 0;
    bool compact = false;
    double t_range_limit = 4;
    double y_range_limit = 1e100;
    double period = 0.00005;
    double px_per_t = 0, px_per_y = 0;
    double fill_fraction = 2.0 / 3.0;

    std::string x_units = "X", y_units = "Y";

    bool labels_state = false;
    bool t_markers_shown = false, t_boxes_shown = false;
    bool y_markers_shown = false, y_boxes_shown = false;
    bool step_scan = false, data_pairs = false, results = false;
    bool stimulus_plot = false, histogram_state = false, red_marker = true;

    double window_size = 0, plot_size = 0;
    std::int64_t window_samples = 0, plot_samples = 0;
    int iterations = 0;
    int step_scan_first = 0, step_scan_last = 0;
    int steps = 0;
    double step_size = 0;
    double results_first = std::numeric_limits<double>::quiet_NaN();
    double span_first = std::numeric_limits<double>::quiet_NaN();
    double span_last = std::numeric_limits<double>::quiet_NaN();
    // An IV graph draws its domain this many pixels inside its left and right
    // edges: one that spans its steps first to last so that the points at
    // either end are drawn whole; one with tick labels also right of its
    // value labels.
    int x_inset = 0, x_inset_right = 0;

    mutable QMutex t_marker_mutex, y_marker_mutex;
    std::vector<graph::Marker> t_markers = graph::default_t_markers();
    std::vector<graph::Marker> y_markers = graph::default_y_markers();
    bool t_place_default = true, y_place_default = true;
    std::vector<double> painted_t_positions;
    std::vector<GridLabel> grid_labels;
    QString title_text;
    // What tick labels keep clear of: the title and the channel number, and
    // the IV points, which a label would hide.
    QRect title_box, number_box;
    std::vector<QRect> point_boxes;
    SweepCache sweeps;

    // Mouse interaction.
    int mouse_x = 0, mouse_y = 0;
    bool pan_drag = false, zoom_drag = false;
    QPoint press_global, press_local;
    graph::Viewport view_at_press;
    bool t_drag = false, t_box_drag = false, y_drag = false, y_box_drag = false;
    unsigned t_drag_index = 0, y_drag_index = 0;
    double marker_lower = 0, marker_upper = 1000;
    // Dragged T markers stay within the boundaries once they have been set.
    bool markers_bounded = false;
};
