#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "acquisition/capture_data.h"
#include "acquisition/ring_writer.h"
#include "graphs/graph_model.h"
#include "graphs/qpelmoragraph.h"
#include "shell/helpers.h"
#include "resident_pages.h"

namespace {

constexpr int W = 400, H = 200;

QImage paint(QPelmoraGraph& g) {
    QImage img(g.size(), QImage::Format_RGB32);
    img.fill(Qt::magenta);
    g.render(&img);
    return img;
}

QColor colour_of(int channel) {
    const graph::Rgb c = graph::channel_colour(channel);
    return QColor(graph::colour_byte(c.r), graph::colour_byte(c.g), graph::colour_byte(c.b));
}

bool column_has(const QImage& img, int x, QColor c) {
    for (int y = 0; y < img.height(); ++y)
        if (img.pixelColor(x, y) == c) return true;
    return false;
}

// A store with channels filled by f(i) and their levels built.
std::unique_ptr<CaptureData> make_store(int channels, unsigned n, float (*f)(unsigned, int)) {
    auto s = std::make_unique<CaptureData>(channels);
    s->allocate(n);
    for (int c = 0; c < channels; ++c) {
        for (unsigned i = 0; i < n; ++i) s->samples[c][i] = f(i, c);
        s->buildMinMax(c, n);
    }
    return s;
}

// A graph of w x h pixels in the given units showing the view v.
void set_up(QPelmoraGraph& g, int w, int h, const char* x_units, const char* y_units, const graph::Viewport& v) {
    g.resize(w, h);
    g.setUnits(x_units, y_units);
    g.setViewport(v.t_offset, v.y_offset, v.t_range, v.y_range, v.t_grid_size, v.y_grid_size);
}

struct GraphFixture : ::testing::Test {
    GraphFixture() { g.resize(W, H); }
    void select(std::vector<int> channels) { g.selectedChannelsChanged(channels); }
    // Mouse events straight to the handlers, the screen 1000 pixels off the widget.
    void mouse(QEvent::Type type, int x, int y, Qt::MouseButton button, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        const QPointF local(x, y), global(x + 1000, y + 1000);
        QMouseEvent e(type, local, local, global, button, type == QEvent::MouseMove ? held : Qt::MouseButtons(button),
                      mods);
        if (type == QEvent::MouseButtonPress) {
            held |= button;
            g.mousePressEvent(&e);
        } else if (type == QEvent::MouseButtonRelease) {
            held &= ~Qt::MouseButtons(button);
            g.mouseReleaseEvent(&e);
        } else if (type == QEvent::MouseMove) {
            g.mouseMoveEvent(&e);
        } else {
            g.mouseDoubleClickEvent(&e);
        }
    }
    void drag(QPoint from, QPoint to, Qt::MouseButton button = Qt::LeftButton) {
        mouse(QEvent::MouseButtonPress, from.x(), from.y(), button);
        mouse(QEvent::MouseMove, to.x(), to.y(), Qt::NoButton);
        mouse(QEvent::MouseButtonRelease, to.x(), to.y(), button);
    }
    QPelmoraGraph g;
    Qt::MouseButtons held;
};

}  // namespace

TEST_F(GraphFixture, UnboundGraphPaintsAxesAndGridButNoMarkers) {
    QSignalSpy positions(&g, &QPelmoraGraph::updateMarkerPositions);
    g.drawMarkers(true);
    g.drawYMarkers(true);
    const QImage img = paint(g);
    EXPECT_EQ(img.pixelColor(0, 100), QColor(Qt::black));        // left axis
    // A typical second, values -0.5 ... 0.5 of a unit that is not known.
    EXPECT_EQ(img.pixelColor(200, H - 1), QColor(Qt::gray));     // -0.5 grid line over the bottom axis
    EXPECT_EQ(img.pixelColor(W / 5, 150), QColor(Qt::gray));     // t = 0.2
    EXPECT_EQ(img.pixelColor(W - 1, 99), QColor(Qt::gray));      // value 0: 199 - 0.5 * 200 / 1
    EXPECT_EQ(img.pixelColor(W - 2, 102), QColor(Qt::white));
    EXPECT_FALSE(column_has(img, W / 2, QColor(0, 0, 255)));     // no T marker
    EXPECT_EQ(positions.count(), 0);
}

TEST_F(GraphFixture, DenseTraceIsDrawnFromTheLevelsWithItsSpikeInPlace) {
    // 400 000 samples over 400 columns: 1000 per column, one spike at column 123.
    auto store = make_store(1, 400000, [](unsigned i, int) { return i == 123456u ? 1.0f : 0.0f; });
    g.samplePeriodChanged(1e-3);
    g.setData(store.get(), nullptr);
    select({0});
    g.setDomain(0, 400);
    g.setRange(0.5, 2);  // values -0.5 ... 1.5
    const QImage img = paint(g);
    const int spike_row = (H - 1) - static_cast<int>(1.5 * H / 2);
    EXPECT_EQ(img.pixelColor(123, spike_row), colour_of(0));
    EXPECT_NE(img.pixelColor(200, spike_row), colour_of(0));
    EXPECT_EQ(img.pixelColor(200, (H - 1) - H / 4), colour_of(0));  // the zero line
}

TEST_F(GraphFixture, ViewWiderThanThePyramidOrWithoutLevelsStaysInBounds) {
    // Far zoomed out the decimation level would pass the store's deepest one;
    // stores filled as point lists have no levels and use their samples.
    struct Case {
        bool levels;
        double domain;
        bool drawn;
    } cases[] = {{true, 1e9, false}, {false, 1e9, false}, {false, 4000, true}};
    for (const auto& c : cases) {
        CaptureData store(1);
        if (c.levels) {
            store.allocate(4096);
            std::fill(store.samples[0].begin(), store.samples[0].end(), 0.25f);
            store.buildMinMax(0, 4096);
        } else {
            store.resizeSamples(4096, 0);
            std::fill(store.samples[0].begin(), store.samples[0].end(), 0.25f);
        }
        QPelmoraGraph graph;
        graph.resize(W, H);
        graph.samplePeriodChanged(1);
        graph.setData(&store, nullptr);
        std::vector<int> ch{0};
        graph.selectedChannelsChanged(ch);
        graph.setDomain(0, c.domain);
        graph.setRange(0, 1);
        const QImage img = paint(graph);
        EXPECT_EQ(img.pixelColor(1, (H - 1) - H / 4) == colour_of(0), c.drawn) << c.levels << " " << c.domain;
    }
}

TEST_F(GraphFixture, SparseTraceIsAPolylineThroughTheSamples) {
    auto store = make_store(2, 100, [](unsigned i, int c) { return c == 0 ? 0.0f : static_cast<float>(i) / 100; });
    g.samplePeriodChanged(1);
    g.setData(store.get(), nullptr);
    select({0, 1});
    g.setDomain(0, 100);
    g.setRange(0, 1);
    const QImage img = paint(g);
    EXPECT_EQ(img.pixelColor(200, H - 1 - 0), colour_of(0));  // channel 0 flat on the bottom row
    EXPECT_EQ(img.pixelColor(200, (H - 1) - 100), colour_of(1));  // channel 1 at 0.5 in the middle
}

TEST_F(GraphFixture, WritePositionLineFollowsTheRecordMarker) {
    auto store = make_store(3, 1000, [](unsigned, int) { return -10.0f; });  // traces off screen
    g.samplePeriodChanged(1);
    g.setDomain(0, 400);
    g.setRange(0, 1);
    struct Case {
        std::vector<int> marker;
        bool red, step_scan, line;
    } cases[] = {{{100, 0, 0}, true, false, true},    {{0, 0, 0}, true, false, false},
                 {{-1, 0, 0}, true, false, false},    {{100, 0, 0}, false, false, false},
                 {{100}, true, false, true},          {{0, 0, 100}, true, false, false},  // channel 2 not selected
                 {{350, 0, 0}, true, true, true}};    // step scan: 350 mod 250
    for (auto& c : cases) {
        g.setData(store.get(), &c.marker);
        select({0, 1});
        g.setRedMarkerState(c.red);
        g.setStepScan(c.step_scan);
        g.setStepScanWindowSize(250, 250, 1);
        const QImage img = paint(g);
        EXPECT_EQ(column_has(img, 100, QColor(255, 0, 0)), c.line) << c.marker[0];
    }
    g.setData(nullptr, nullptr);  // unbinding drops the marker too
    g.setData(nullptr, nullptr);
}

// Step scan over a ring shorter than the run: each sweep the ring still holds
// is drawn at its own place from its own samples, a sweep overwritten in part
// only where it is held, sweeps overwritten whole not at all; the write
// position is where the run is in its sweep, not where the ring is. Drawn
// through every sample (4 columns a sample) and from each sweep's minimum
// and maximum per column (5 samples a column), where a sweep that wraps round
// the ring's end is read from both ends and a single sample's spike keeps
// its column.
TEST_F(GraphFixture, SweepsOfAWrappedRingAreDrawnInTheirOwnPlace) {
    // Five sweeps of s samples, sweep k at (k + 1) / 8 with sample s / 2 of
    // sweep 3 at 7 / 8; 4.7 s run samples in a ring of 2.5 s: run samples
    // 2.2 s .. 4.7 s - 1 are held, sweep 2 in the ring's last and first slots.
    for (unsigned s : {100u, 2000u}) {
        SCOPED_TRACE(s);
        CaptureData store(1);
        store.restartRingClock(-1);
        unsigned position = 0;
        const unsigned block = s / 10;
        std::vector<short> raw(block);
        for (unsigned a = 0; a < 47 * block; a += block) {
            std::fill(raw.begin(), raw.end(), static_cast<short>(a / s + 1));
            if (a == 3 * s + s / 2) raw[0] = 7;
            position = write_ring_block(store, 0, position, raw.data(), block, 0.125, {}, static_cast<int>(25 * block));
        }
        std::vector<int> marker{static_cast<int>(position)};
        g.samplePeriodChanged(1);
        g.setData(&store, &marker);
        select({0});
        g.setStepScan(true);
        g.setStepScanWindowSize(s, s, 5);
        g.setDomain(0, s);
        g.setRange(0, 1);
        const QImage img = paint(g);
        auto row = [](int k) { return (H - 1) - (k + 1) * H / 8; };
        const struct {
            int sweep, column;
            bool drawn;
        } cases[] = {
            {0, 40, false}, {0, 200, false}, {1, 200, false}, {1, 360, false},  // overwritten
            {2, 40, false}, {2, 120, true},  {2, 200, true},  {2, 360, true},   // held from 0.2 s on
            {3, 40, true},  {3, 160, true},  {3, 360, true},                    // whole
            {4, 40, true},  {4, 200, true},  {4, 320, false},                   // written up to 0.7 s
            {6, 200, true}, {6, 100, false},                                    // the spike
        };
        for (const auto& c : cases)
            EXPECT_EQ(img.pixelColor(c.column, row(c.sweep)) == colour_of(0), c.drawn)
                << "sweep " << c.sweep << " column " << c.column;
        EXPECT_TRUE(column_has(img, 280, QColor(255, 0, 0)));
        EXPECT_FALSE(column_has(img, 80, QColor(255, 0, 0)));
        g.setData(nullptr, nullptr);
    }
}

// Dense sweeps are drawn once for what they show: a repaint that changes
// none of it (a page change, the pointer over the graph) reuses the drawing,
// even when the samples changed in place unannounced; a frame, new samples,
// a new view or a new selection draw them again.
TEST_F(GraphFixture, DenseSweepsAreDrawnAgainOnlyWhenWhatTheyShowChanges) {
    CaptureData store(2);
    store.allocate(4000);
    std::fill(store.samples[0].begin(), store.samples[0].end(), 0.25f);
    std::fill(store.samples[1].begin(), store.samples[1].end(), 0.75f);
    for (int c : {0, 1}) store.buildMinMax(c, 4000);
    g.samplePeriodChanged(1);
    g.setData(&store, nullptr);
    select({0});
    g.setStepScan(true);
    g.setStepScanWindowSize(2000, 2000, 2);
    g.setDomain(0, 2000);
    g.setRange(0, 1);
    const int quarter = (H - 1) - H / 4, half = (H - 1) - H / 2;
    ASSERT_EQ(paint(g).pixelColor(100, quarter), colour_of(0));

    // Moved to one half in place, unannounced: the drawing stands.
    std::fill(store.samples[0].begin(), store.samples[0].end(), 0.5f);
    store.buildMinMax(0, 4000);
    EXPECT_EQ(paint(g).pixelColor(100, quarter), colour_of(0));
    g.frameReady();
    QImage img = paint(g);
    EXPECT_NE(img.pixelColor(100, quarter), colour_of(0));
    EXPECT_EQ(img.pixelColor(100, half), colour_of(0));

    // Each change with channel 0 moved unannounced to a level of its own.
    const struct {
        const char* name;
        float level;
        std::function<void()> change;
        double offset;
    } cases[] = {
        {"new samples", 0.125f, [&] { store.resizeSamples(3000, 0); }, 0},
        {"new view", 0.375f, [&] { g.setRange(0.25, 1); }, 0.25},
        {"new selection", 0.625f, [&] { select({0, 1}); }, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(store.samples[0].begin(), store.samples[0].end(), c.level);
        store.buildMinMax(0, static_cast<unsigned>(store.samples[0].size()));
        c.change();
        EXPECT_EQ(paint(g).pixelColor(100, (H - 1) - static_cast<int>((c.level + c.offset) * H)), colour_of(0));
    }
}

// A frame draws only the sweeps that took samples since the last, over what
// was drawn: after every frame the graph equals one drawn whole from the
// same store, for a sweep store and for a ring that wraps.
TEST_F(GraphFixture, DenseSweepsDrawnFrameByFrameEqualTheGraphDrawnWhole) {
    constexpr int sweep = 2000, sweeps = 3;
    const struct {
        const char* name;
        bool sweep_store;
        std::vector<int> blocks;
    } cases[] = {
        {"sweep store, frames inside sweeps", true, {700, 700, 700, 1500, 2400}},
        {"sweep store, frames of whole sweeps", true, {2000, 2000, 2000}},
        {"ring wrapping", false, {1500, 1500, 1500, 1500, 1500, 1500}},
    };
    auto level = [](int c, std::uint64_t a) {
        const int k = static_cast<int>(a / sweep), i = static_cast<int>(a % sweep);
        return static_cast<short>((c + 1) * ((i * 7 + k * 13) % 40 - 20) + (i >= 500 && i < 900 ? 30 * (k - 1) : 0));
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CaptureData store(2);
        if (tc.sweep_store) {
            ASSERT_TRUE(store.sizeSweeps(sweeps, sweep, sweep));
        } else {
            store.allocate(2 * sweep);
            for (int c : {0, 1}) store.restartRingClock(c);
        }
        QPelmoraGraph whole;
        whole.resize(W, H);
        std::vector<int> both{0, 1};
        for (QPelmoraGraph* graph : {&g, &whole}) {
            graph->samplePeriodChanged(1);
            graph->setData(&store, nullptr);
            graph->selectedChannelsChanged(both);
            graph->setStepScan(true);
            graph->setStepScanWindowSize(sweep, sweep, sweeps);
            graph->setDomain(0, sweep);
            graph->setRange(0.5, 1);
        }
        std::vector<unsigned> position(2, 0);
        for (int n : tc.blocks) {
            for (int c : {0, 1}) {
                std::vector<short> raw(static_cast<std::size_t>(n));
                const std::uint64_t at = store.ring_clock[c].written;
                for (int i = 0; i < n; ++i) raw[static_cast<std::size_t>(i)] = level(c, at + static_cast<std::uint64_t>(i));
                position[c] = write_ring_block(store, c, position[c], raw.data(), static_cast<unsigned>(n), 0.01,
                                               RingBlend{}, tc.sweep_store ? 0 : 2 * sweep);
            }
            g.frameReady();
            const QImage by_frames = paint(g);
            whole.selectedChannelsChanged(both);
            EXPECT_EQ(by_frames, paint(whole)) << "after " << store.ring_clock[0].written << " samples";
        }
    }
}

TEST_F(GraphFixture, ChannelNumberOnlyForASingleChannel) {
    auto store = make_store(2, 10, [](unsigned, int) { return -10.0f; });
    g.setData(store.get(), nullptr);
    auto corner_has_ink = [&](const QImage& img) {
        for (int x = W - 30; x < W; ++x)
            for (int y = 0; y < 30; ++y)
                if (qGray(img.pixel(x, y)) < 128) return true;
        return false;
    };
    g.setRange(100, 1);  // no grid labels near the corner
    select({1});
    EXPECT_TRUE(corner_has_ink(paint(g)));
    select({0, 1});
    EXPECT_FALSE(corner_has_ink(paint(g)));
}

TEST_F(GraphFixture, MarkersStartInTheMiddleAndAreReportedEveryPaint) {
    auto store = make_store(1, 1000, [](unsigned i, int) { return static_cast<float>(i); });
    g.samplePeriodChanged(1);
    g.setData(store.get(), nullptr);
    select({0});
    g.setDomain(0, 400);
    g.setRange(0, 1000);
    g.drawMarkers(true);
    g.drawYMarkers(true);
    QSignalSpy positions(&g, &QPelmoraGraph::updateMarkerPositions);
    QImage img = paint(g);
    ASSERT_EQ(positions.count(), 1);
    const auto reported = positions.at(0).at(0).value<std::vector<double>>();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_DOUBLE_EQ(reported[0], 199);
    EXPECT_DOUBLE_EQ(reported[1], 200);
    EXPECT_EQ(g.getMarkers(), reported);
    EXPECT_TRUE(column_has(img, 199, QColor(0, 0, 255)));
    EXPECT_TRUE(column_has(img, 200, QColor(0, 255, 0)));
    EXPECT_EQ(img.pixelColor(300, 99), QColor(255, 0, 0));  // Y marker on the middle row

    g.setMarkers({10, 20, 30});
    img = paint(g);
    EXPECT_EQ(positions.last().at(0).value<std::vector<double>>(), (std::vector<double>{10, 20, 30}));
    EXPECT_TRUE(column_has(img, 30, QColor(0, 0, 0)));
    g.setMarkers({});
    paint(g);
    EXPECT_TRUE(positions.last().at(0).value<std::vector<double>>().empty());

    // Boxes with fewer than two markers, beyond the data, under the stimulus style.
    g.setMarkers({5000});
    g.drawMarkerBoxes(true);
    g.drawYMarkerBoxes(true);
    paint(g);
    g.setStimulusPlot(true);
    paint(g);
}

TEST_F(GraphFixture, AutoScaleFitsTheDataByMode) {
    auto store = make_store(2, 100, [](unsigned i, int c) { return c == 0 ? static_cast<float>(i) : -100.0f; });
    g.samplePeriodChanged(0.01);
    g.setData(store.get(), nullptr);
    select({0, 1});
    g.autoScale();
    graph::Viewport v = g.viewport();
    EXPECT_DOUBLE_EQ(v.t_offset, 0);
    EXPECT_DOUBLE_EQ(v.t_range, 1.0);
    EXPECT_NEAR(v.y_range, 199 * 1.5, 1e-9);
    EXPECT_NEAR(v.y_offset, v.y_range / 6 + 100, 1e-9);
    EXPECT_NEAR(g.tRangeLimit(), 4.0, 1e-12);
    paint(g);
    EXPECT_NEAR(g.tRangeLimit(), 3.0, 1e-12);  // the paint sets three buffer durations

    g.zoomOut();
    EXPECT_NEAR(g.viewport().y_range, 199 / 0.2, 1e-9);
    g.autoScale();
    EXPECT_NEAR(g.viewport().y_range, 199 * 1.5, 1e-9);  // fill fraction back to 2/3

    // A flat line shows its value with half its size either side, filled as any.
    auto flat = make_store(1, 10, [](unsigned, int) { return 3.0f; });
    g.setData(flat.get(), nullptr);
    select({0});
    g.autoScale();
    EXPECT_DOUBLE_EQ(g.viewport().y_range, 4.5);
    EXPECT_DOUBLE_EQ(g.viewport().y_offset, -0.75);

    // An empty channel keeps the time window and shows the unit's typical span about 0.
    CaptureData empty(1);
    g.setData(&empty, nullptr);
    g.setUnits("s", "A");
    const graph::Viewport before = g.viewport();
    g.autoScale();
    EXPECT_DOUBLE_EQ(g.viewport().t_offset, before.t_offset);
    EXPECT_DOUBLE_EQ(g.viewport().t_range, before.t_range);
    EXPECT_DOUBLE_EQ(g.viewport().y_range, 1.5e-9);
    EXPECT_DOUBLE_EQ(g.viewport().y_offset, 0.75e-9);
}

// A step scan's store is sized for every sweep before the run: scaling fits
// the sweeps written so far and never reads (so never maps) the pages the
// run has not reached; before the run's first block it shows the unit's
// typical span.
TEST_F(GraphFixture, AutoScaleOfASweepStoreFitsOnlyWhatTheRunWrote) {
    constexpr unsigned sweeps = 64, sweep = 8192;  // 2 MiB a channel
    CaptureData store(2);
    ASSERT_TRUE(store.sizeSweeps(sweeps, sweep, sweep));
    g.samplePeriodChanged(1);
    g.setData(&store, nullptr);
    g.setUnits("s", "A");
    g.setStepScan(true);
    g.setStepScanWindowSize(sweep, sweep, sweeps);
    select({0, 1});
    g.autoScale();
    EXPECT_DOUBLE_EQ(g.viewport().y_range, 1.5e-9);

    // Two sweeps of 2 .. 3 on channel 0, one of -1 on channel 1: the fit
    // is -1 .. 3, the untouched zeros of later sweeps do not count.
    store.restartRingClock(-1);
    std::vector<short> raw(2 * sweep);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<short>(200 + i % 101);
    write_ring_block(store, 0, 0, raw.data(), 2 * sweep, 0.01, RingBlend{}, 0);
    std::fill(raw.begin(), raw.end(), short{100});
    write_ring_block(store, 1, 0, raw.data(), sweep, -0.01, RingBlend{}, 0);
    for (int c : {0, 1}) {
        select({c});
        g.autoScale();
        const double lo = c == 0 ? 2.0 : -1.0, hi = c == 0 ? 3.0 : -1.0;
        const graph::Viewport v = g.viewport();
        EXPECT_LT(-v.y_offset, lo) << c;
        EXPECT_GT(v.y_range - v.y_offset, hi) << c;
        EXPECT_FALSE(-v.y_offset < 0 && v.y_range - v.y_offset > 0) << "the fit of channel " << c << " spans 0";
    }
    select({0, 1});
    g.autoScale();
    EXPECT_NEAR(-g.viewport().y_offset + g.viewport().y_range / 2, 1.0, 1e-6);
#ifdef PELMORA_TEST_RESIDENT_PAGES
    const std::size_t page_floats = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / sizeof(float);
    EXPECT_LE(resident_pages(store.samples[0].data(), store.samples[0].size()), 2 * sweep / page_floats + 2);
    EXPECT_LE(resident_pages(store.samples[1].data(), store.samples[1].size()), sweep / page_floats + 2);
#endif
}

TEST_F(GraphFixture, AutoScaleOfPairsStartsAtTheSmallestXOnlyForHistograms) {
    CaptureData y(1), x(1);
    y.resizeSamples(3, 0);
    x.resizeSamples(3, 0);
    x.samples[0] = {5, 7, 9};
    y.samples[0] = {1, 2, 3};
    for (bool hist : {false, true}) {
        g.setDataPairs(&y, &x, nullptr);
        select({0});
        g.setHistogramState(hist);
        g.autoScale();
        EXPECT_DOUBLE_EQ(g.viewport().t_offset, hist ? -5 : 0);
        EXPECT_DOUBLE_EQ(g.viewport().t_range, 4);
        paint(g);
    }
    // One store serving as both x and y must not lock its channel twice.
    g.setDataPairs(&y, &y, nullptr);
    paint(g);
    g.setDataResults(&y, &y, &y, nullptr, 3, 1);
    g.autoScale();
    paint(g);
    // All x values equal: a zero-wide window still paints and ends.
    x.samples[0] = {1, 1, 1};
    g.setDataResults(&y, &x, nullptr, nullptr, 0, 0);
    g.setResults(false);
    g.autoScale();
    paint(g);
}

TEST_F(GraphFixture, WheelAndAltClicksZoomAboutThePointerWithinTheLimits) {
    QSignalSpy vp(&g, &QPelmoraGraph::changeViewport);
    g.setDomain(0, 100);  // limit 400
    g.setRange(0, 1);
    auto wheel = [&](int delta) {
        QWheelEvent e(QPointF(200, 100), QPointF(200, 100), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        g.wheelEvent(&e);
    };
    wheel(120);
    EXPECT_DOUBLE_EQ(g.viewport().t_range, 50);
    EXPECT_DOUBLE_EQ(g.viewport().y_range, 0.5);
    wheel(-120);
    wheel(60);
    wheel(0);
    EXPECT_DOUBLE_EQ(g.viewport().t_range, 400);  // 50 -> 100 -> 200 -> 400 (limit)
    wheel(-120);
    EXPECT_DOUBLE_EQ(g.viewport().t_range, 400);
    EXPECT_EQ(vp.count(), 5);

    struct Case {
        Qt::KeyboardModifiers mods;
        double t_range, y_range;
    } cases[] = {{Qt::AltModifier, 50, 0.5},
                 {Qt::AltModifier | Qt::ShiftModifier, 50, 1},
                 {Qt::AltModifier | Qt::ControlModifier, 100, 0.5},
                 {Qt::AltModifier | Qt::ShiftModifier | Qt::ControlModifier, 100, 1}};
    for (const auto& c : cases) {
        g.setDomain(0, 100);
        g.setRange(0, 1);
        vp.clear();
        mouse(QEvent::MouseButtonPress, 100, 100, Qt::LeftButton, c.mods);
        mouse(QEvent::MouseButtonRelease, 100, 100, Qt::LeftButton, c.mods);
        EXPECT_DOUBLE_EQ(g.viewport().t_range, c.t_range);
        EXPECT_DOUBLE_EQ(g.viewport().y_range, c.y_range);
        EXPECT_EQ(vp.count(), 1);
    }
}

TEST_F(GraphFixture, DragsPanAndMoveMarkersButTheHandleStripNeverPans) {
    g.setDomain(0, 400);
    g.setRange(0, 200);
    paint(g);
    QSignalSpy vp(&g, &QPelmoraGraph::changeViewport);
    drag({100, 5}, {150, 5});
    EXPECT_DOUBLE_EQ(g.viewport().t_offset, 0);
    EXPECT_EQ(vp.count(), 0);

    drag({100, 100}, {150, 80});
    EXPECT_DOUBLE_EQ(g.viewport().t_offset, 50);  // content follows the pointer
    EXPECT_DOUBLE_EQ(g.viewport().y_offset, 20);
    EXPECT_GE(vp.count(), 1);

    // T box drag: within 50 rows of the bottom the box stays 25 above it.
    g.setDomain(0, 400);
    auto store = make_store(1, 10, [](unsigned, int) { return 0.0f; });
    g.setData(store.get(), nullptr);
    select({0});
    g.samplePeriodChanged(1);
    g.drawMarkers(true);
    g.drawMarkerBoxes(true);
    g.setMarkers({100, 300});
    paint(g);
    drag({100, 39}, {120, 190});
    EXPECT_DOUBLE_EQ(g.getMarkers()[0], 120);
    // Grabbing the handle in the strip moves the second marker.
    drag({302, 3}, {250, 3});
    EXPECT_DOUBLE_EQ(g.getMarkers()[1], 250);

    // setViewport repaints without a signal.
    vp.clear();
    g.setViewport(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(vp.count(), 0);
    double a, b, c, d, e, f;
    g.getViewport(a, b, c, d, e, f);
    EXPECT_EQ((std::vector<double>{a, b, c, d, e, f}), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST_F(GraphFixture, DoubleClickAutoScalesAndAnnounces) {
    auto store = make_store(1, 100, [](unsigned i, int) { return static_cast<float>(i); });
    g.samplePeriodChanged(1);
    g.setData(store.get(), nullptr);
    select({0});
    QSignalSpy vp(&g, &QPelmoraGraph::changeViewport);
    mouse(QEvent::MouseButtonDblClick, 200, 100, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(g.viewport().t_range, 100);
    EXPECT_GE(vp.count(), 1);
}

TEST_F(GraphFixture, KeysPanByAQuarterAndZoom) {
    g.setDomain(0, 400);
    g.setRange(0, 100);
    g.panLeft();
    EXPECT_DOUBLE_EQ(g.viewport().t_offset, -100);
    g.panDown();
    EXPECT_DOUBLE_EQ(g.viewport().y_offset, -25);
    g.zoomInY();
    EXPECT_DOUBLE_EQ(g.viewport().y_range, 70);
    g.setMarkerBoundaries(5, -3);
    EXPECT_EQ(g.markerBoundaries(), std::make_pair(0.0, 5.0));
}

TEST_F(GraphFixture, ChannelLabelGoesToTheNearestTraceEarlierOnTies) {
    // Channel 0 at row 90, channel 1 at row 110, channel 2 far away.
    auto store = make_store(3, 400, [](unsigned, int c) { return c == 0 ? 109.0f : c == 1 ? 89.0f : 0.0f; });
    g.samplePeriodChanged(1);
    g.setData(store.get(), nullptr);
    g.setDomain(0, 400);
    g.setRange(0, 200);
    select({1, 0, 2});
    struct Case {
        int mouse_y;
        int channel;  // -1: no label
        int row;
    } cases[] = {{100, 1, 110}, {92, 0, 90}, {60, -1, 0}};
    for (const auto& c : cases) {
        mouse(QEvent::MouseMove, 200, c.mouse_y, Qt::NoButton);
        const QImage img = paint(g);
        for (int ch : {0, 1}) {
            const int row = ch == 0 ? 90 : 110;
            EXPECT_EQ(img.pixelColor(196, row - 5) == colour_of(ch), ch == c.channel) << c.mouse_y << " " << ch;
        }
    }
    // Labels state: every channel at its own column along the pointer.
    g.drawLabels(true);
    mouse(QEvent::MouseMove, 100, 10, Qt::NoButton);
    const QImage img = paint(g);
    EXPECT_EQ(img.pixelColor(96, 105), colour_of(1));
    EXPECT_EQ(img.pixelColor(96 + 14, 85), colour_of(0));
}

// Every tick label readable: whole inside the widget, a digit's width clear
// of its neighbours, of the title and of the channel number (fewer labels
// where they would crowd), over the traces but never over an IV point, and
// naming the value of its own grid line, sign included. The shapes: the
// origin, where the first time label meets the lowest value label; a small
// IV plot beside its step-scan traces; a live graph 1 s into its window; an
// IV plot's negative voltages up to the left edge; a stimulus preview below 0;
// the IV window's grid of 16 at the program's default size, tiled, narrow
// and maximised, whose title reaches down over the value labels and whose first
// point lies under them.
TEST(GraphGridLabels, EveryDrawnLabelIsReadableAndNamesItsGridLine) {
    const struct {
        const char* name;
        int w, h;
        graph::Viewport view;  // offsets, ranges, grid sizes
        const char *x_units, *y_units;
        bool iv_points;  // 13 IV points from -80 mV in 10 mV steps, else a trace
        int time_labels, value_labels;  // at least
    } cases[] = {
        {"new graph", 400, 200, {0.0, 5e-10, 4000.0, 1e-9, 500.0, 1.25e-10}, "X", "Y", false, 2, 2},
        {"origin at zero", 400, 200, {0.0, 0.0, 1.0, 2.0, 0.125, 0.25}, "s", "A", false, 2, 2},
        {"IV plot", 180, 120, {0.1, 3e-9, 0.16, 6e-9, 0.02, 7.5e-10}, "V", "A", false, 2, 2},
        {"short IV plot", 240, 60, {0.12, 1e-9, 0.18, 2e-9, 0.0225, 2.5e-10}, "V", "A", false, 2, 2},
        {"live graph after 1 s", 300, 150, {-1.0, 2e-9, 0.5, 4e-9, 0.0625, 5e-10}, "s", "A", false, 2, 2},
        {"live graph, long view", 420, 150, {-1.0, 2e-9, 1.0, 4e-9, 0.125, 5e-10}, "s", "A", false, 2, 2},
        {"IV plot, negative steps", 260, 140, {0.1105, 2e-9, 0.16, 4e-9, 0.01, 5e-10}, "V", "A", false, 2, 2},
        {"stimulus preview", 500, 160, {0.0, 0.08, 0.5, 0.11, 0.0625, 0.01}, "s", "V", false, 2, 2},
        {"IV grid tile, maximised", 167, 117, {0.106, 2.2e-10, 0.169, 1.44e-9, 0.021125, 1.8e-10}, "V", "A", true, 2, 2},
        {"IV window, one graph", 520, 300, {0.106, 2.2e-10, 0.169, 1.44e-9, 0.021125, 1.8e-10}, "V", "A", true, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPelmoraGraph g;
        const graph::Viewport& v = c.view;
        set_up(g, c.w, c.h, c.x_units, c.y_units, v);
        CaptureData y(1), x(1);
        std::vector<QPoint> points;
        if (c.iv_points) {
            // Currents rising from -1e-10 A, one point per step.
            constexpr int steps = 13;
            y.resizeSamples(steps, 0);
            x.resizeSamples(steps, 0);
            for (int k = 0; k < steps; ++k) {
                x.samples[0][k] = float(-0.08 + 0.01 * k);
                y.samples[0][k] = float((0.01 * k - 0.01) * 1e-8);
            }
            g.setResults(true);
            g.setDataResults(&y, &x, &y, nullptr, steps, 0.01);
        } else {
            // A trace along the time labels and up through the value labels.
            y.resizeSamples(3, 0);
            x.resizeSamples(3, 0);
            const double left = 8 * v.t_range / c.w - v.t_offset, low = 10 * v.y_range / c.h - v.y_offset;
            const float ys[] = {float(-v.y_offset + v.y_range), float(low), float(low)};
            const float xs[] = {float(left), float(left), float(left + v.t_range)};
            std::copy(std::begin(ys), std::end(ys), y.samples[0].begin());
            std::copy(std::begin(xs), std::end(xs), x.samples[0].begin());
            g.setDataPairs(&y, &x, nullptr);
        }
        std::vector<int> channels{0};
        g.selectedChannelsChanged(channels);
        const QImage img = paint(g);

        const auto& labels = g.gridLabels();
        QFont font = g.font();
        font.setPointSize(8);
        const QFontMetrics metrics(font);
        const int digit = metrics.horizontalAdvance('0');
        // The title, "pA vs mV" and the like, centred in the top tenth, and the
        // channel number in the top right corner, where they are drawn.
        const graph::AxisLabels t_axis = graph::axis_labels(-v.t_offset, v.t_range - v.t_offset,
                                                            graph::grid_step(v.t_grid_size), false);
        const graph::AxisLabels y_axis =
            graph::axis_labels(-v.y_offset, v.y_range - v.y_offset, graph::grid_step(v.y_grid_size));
        const QString title = QString::fromStdString(y_axis.prefix + c.y_units + " vs " + t_axis.prefix + c.x_units);
        EXPECT_EQ(g.title(), title);
        const QRect title_box = g.titleBox();
        EXPECT_TRUE(QRect(0, 0, c.w, c.h).contains(title_box));
        const QRect number_box = metrics.boundingRect(QRect(c.w - 30, 0, 30, 30), Qt::AlignCenter, "1");
        // An IV graph draws its time window between insets (clear of its value labels).
        const auto [inset_left, inset_right] = g.timeInsets();
        const int span_px = c.w - inset_left - inset_right;
        if (c.iv_points)
            for (std::size_t k = 0; k < x.samples[0].size(); ++k)
                points.emplace_back(inset_left + graph::to_px((x.samples[0][k] + v.t_offset) * span_px / v.t_range),
                                    graph::to_px((c.h - 1) - (y.samples[0][k] + v.y_offset) * c.h / v.y_range));
        for (const QPoint& pt : points)
            if (QRect(0, 0, c.w, c.h).contains(pt)) {
                EXPECT_EQ(img.pixelColor(pt), colour_of(0)) << "point at " << pt.x() << "," << pt.y();
            }
        int time_labels = 0;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const QRect& b = labels[i].box;
            EXPECT_TRUE(QRect(0, 0, c.w, c.h).contains(b)) << labels[i].text.toStdString();
            EXPECT_FALSE(b.intersects(title_box)) << labels[i].text.toStdString();
            EXPECT_FALSE(b.intersects(number_box)) << labels[i].text.toStdString();
            for (std::size_t j = i + 1; j < labels.size(); ++j) {
                const QRect& o = labels[j].box;
                if (b.bottom() < o.top() || o.bottom() < b.top()) continue;  // rows apart
                const int gap = std::max(o.left() - b.right(), b.left() - o.right()) - 1;
                EXPECT_GE(gap, digit * 8 / 10) << labels[i].text.toStdString() << " " << labels[j].text.toStdString();
            }
            // No trace pixel inside a label.
            int covered = 0;
            for (int py = b.top(); py <= b.bottom(); ++py)
                for (int px = b.left(); px <= b.right(); ++px) covered += img.pixelColor(px, py) == colour_of(0);
            EXPECT_EQ(covered, 0) << labels[i].text.toStdString();
            // The value of the label's own grid line, read back from where it stands.
            const int baseline = b.top() + metrics.ascent();
            // Value labels stand at x 5, time labels 3 right of their grid line.
            const bool time = baseline == c.h - 1 - 5 && b.left() != 5;
            time_labels += time;
            const double step = graph::grid_step(time ? v.t_grid_size : v.y_grid_size);
            const graph::AxisLabels& axis = time ? t_axis : y_axis;
            const double at = time ? (b.left() - 3 - inset_left) * v.t_range / span_px - v.t_offset
                                   : ((c.h - 1) - (baseline + 3)) * v.y_range / c.h - v.y_offset;
            const double grid = std::round(at / step) * step;
            bool number = false;
            EXPECT_NEAR(labels[i].text.toDouble(&number) * axis.scale, grid, step * 1e-6)
                << labels[i].text.toStdString() << " at " << at;
            EXPECT_TRUE(number) << labels[i].text.toStdString();
        }
        EXPECT_GE(time_labels, c.time_labels);
        EXPECT_GE(static_cast<long>(labels.size()) - time_labels, c.value_labels);
    }
}

// Auto-scaling shows what a graph draws in its own unit, with a prefix that
// keeps a few digits, whatever the graph drew before: the step-scan preview
// over a store of zeros (sized before the scan), a live IV's first point, an
// empty IV graph, a flat recording played back, a flat live trace, a lost IV
// window (NaN) among its points. Each case on a new graph and on one graph
// that drew every case before it.
TEST(GraphAutoScale, EveryGraphShowsItsSignalInItsOwnUnitWhateverDrewBefore) {
    enum Mode { time, sweeps, iv };
    const float nan = std::nanf("");
    const struct Case {
        const char* name;
        Mode mode;
        const char* y_units;
        std::vector<float> y, x;  // the IV's x values and its line are the same count
        const char* title;
    } cases[] = {
        {"step-scan preview over zeros", sweeps, "A", std::vector<float>(4000, 0.0f), {}, "pA vs ms"},
        {"a live IV's first point", iv, "A", {-2e-10f}, {-0.08f}, "pA vs mV"},
        {"an empty IV graph", iv, "A", {}, {}, "pA vs mV"},
        {"a flat recording played back", time, "A", {}, {}, "pA vs ms"},
        {"a flat live trace", time, "A", std::vector<float>(1000, 0.0f), {}, "pA vs ms"},
        {"a holding level in volts", time, "V", std::vector<float>(1000, -0.07f), {}, "mV vs ms"},
        {"an IV with a lost window", iv, "A", {nan, -1e-10f, -2e-10f}, {-0.08f, -0.07f, -0.06f}, "pA vs mV"},
    };
    QPelmoraGraph reused;
    reused.resize(W, H);
    for (const Case& c0 : cases) {
        SCOPED_TRACE(c0.name);
        Case c = c0;
        if (c.mode == time && c.y.empty())  // -119 pA and a little noise
            for (int i = 0; i < 1000; ++i) c.y.push_back(float(-119e-12 + 0.3e-12 * std::sin(i * 0.05)));
        CaptureData y(1), x(1), line(1);
        y.resizeSamples(static_cast<unsigned>(c.y.size()), 0);
        std::copy(c.y.begin(), c.y.end(), y.samples[0].begin());
        y.buildMinMax(0, static_cast<unsigned>(c.y.size()));
        x.resizeSamples(static_cast<unsigned>(c.x.size()), 0);
        std::copy(c.x.begin(), c.x.end(), x.samples[0].begin());
        line.resizeSamples(static_cast<unsigned>(c.x.size()), 0);
        std::copy(c.y.begin(), c.y.begin() + std::min(c.x.size(), c.y.size()), line.samples[0].begin());

        QPelmoraGraph fresh;
        fresh.resize(W, H);
        std::vector<graph::Viewport> views;
        for (QPelmoraGraph* g : {&fresh, &reused}) {
            g->samplePeriodChanged(5e-5);
            g->setStepScan(c.mode == sweeps);
            g->setResults(c.mode == iv);
            g->setDataPairsState(c.mode == iv);
            if (c.mode == iv) {
                g->setUnits("V", c.y_units);
                g->setDataResults(&y, &x, &line, nullptr, 13, 0.01);
            } else {
                g->setUnits("s", c.y_units);
                g->setData(&y, nullptr);
            }
            if (c.mode == sweeps) g->setStepScanWindowSize(0.05, 0.05, 4);
            std::vector<int> channels{0};
            g->selectedChannelsChanged(channels);
            g->autoScale();
            paint(*g);
            views.push_back(g->viewport());
            EXPECT_EQ(g->title(), c.title);
            const graph::Viewport& v = g->viewport();
            ASSERT_TRUE(std::isfinite(v.y_offset) && std::isfinite(v.y_range) && v.y_range > 0);
            for (float value : c.y)
                if (std::isfinite(value)) {
                    EXPECT_GT(value, -v.y_offset) << value;
                    EXPECT_LT(value, v.y_range - v.y_offset) << value;
                }
            for (float value : c.x) {
                EXPECT_GT(value, -v.t_offset) << value;
                EXPECT_LT(value, v.t_range - v.t_offset) << value;
            }
            EXPECT_FALSE(g->gridLabels().empty());
            for (const auto& label : g->gridLabels()) {
                bool number = false;
                const double shown = label.text.toDouble(&number);
                EXPECT_TRUE(number) << label.text.toStdString();
                EXPECT_LT(std::abs(shown), 1000) << label.text.toStdString();
            }
        }
        EXPECT_EQ(views[0], views[1]);
    }
}

// A graph too small for a title and tick labels (a tile of the 384-channel
// grid, of the IV grid, of the step-scan tab with its markers) names its
// channel and the ends of its axes, with their unit, in its corners: each
// label whole, with its unit, and two digits clear of the others in its row
// (so that none reads as part of its neighbour), the channel's first when
// room is short. The lower value that does not fit beside the time ends goes
// in the row above them.
TEST(GraphSmall, NamesItsChannelAndTheEndsOfItsAxes) {
    QFont font = QPelmoraGraph().font();
    font.setPointSize(8);
    const QFontMetrics metrics(font);
    const int line = metrics.height(), digit = metrics.horizontalAdvance('0');
    const graph::Viewport trace{0.0, 80e-12, 1.2, 200e-12, 0.15, 25e-12};
    const graph::Viewport iv{0.106, 2.2e-10, 0.169, 1.44e-9, 0.021125, 1.8e-10};
    const QString dash = "..";
    // In order of need.
    const std::vector<QString> trace_labels{"Ch 17", "120 pA", "0" + dash + "1.2 s", "-80 pA"};
    const std::vector<QString> iv_labels{"Ch 17", "1.22 nA", "-106" + dash + "63 mV", "-0.22 nA"};
    const struct {
        const char* name;
        int w, h;
        graph::Viewport view;
        const char *x_units, *y_units;
        bool markers;
        const std::vector<QString>& labels;
        std::size_t at_least;  // the first of them that must find room
        bool lower_above;      // the lower value in the row above the time ends
    } cases[] = {
        {"384-channel grid tile", 120, 40, trace, "s", "A", false, trace_labels, 4, false},
        {"step-scan tile with its markers", 120, 40, trace, "s", "A", true, trace_labels, 4, false},
        {"IV grid tile, default size", 127, 4 * line - 2, iv, "V", "A", false, iv_labels, 4, true},
        {"IV grid tile, too short for a row above", 127, 41, iv, "V", "A", false, iv_labels, 3, false},
        {"IV grid tile, narrow", 90, 41, iv, "V", "A", false, iv_labels, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPelmoraGraph g;
        const graph::Viewport& v = c.view;
        set_up(g, c.w, c.h, c.x_units, c.y_units, v);
        auto store = make_store(17, 100, [](unsigned i, int) { return float(20e-12 * std::sin(i * 0.1)); });
        g.setData(store.get(), nullptr);
        g.drawMarkers(c.markers);
        std::vector<int> channels{16};
        g.selectedChannelsChanged(channels);
        const QImage img = paint(g);

        EXPECT_TRUE(g.title().isEmpty());
        const auto& drawn = g.gridLabels();
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            const QString& text = drawn[i].text;
            EXPECT_NE(std::find(c.labels.begin(), c.labels.end(), text), c.labels.end()) << text.toStdString();
            EXPECT_TRUE(QRect(0, 0, c.w, c.h).contains(drawn[i].box)) << text.toStdString();
            for (std::size_t j = i + 1; j < drawn.size(); ++j) {
                const QRect& a = drawn[i].box;
                const QRect& b = drawn[j].box;
                EXPECT_FALSE(a.intersects(b)) << text.toStdString();
                if (a.bottom() < b.top() || b.bottom() < a.top()) continue;  // rows apart
                const int gap = std::max(b.left() - a.right(), a.left() - b.right()) - 1;
                EXPECT_GE(gap, 2 * digit) << text.toStdString() << " " << drawn[j].text.toStdString();
            }
            int ink = 0;
            for (int py = drawn[i].box.top(); py <= drawn[i].box.bottom(); ++py)
                for (int px = drawn[i].box.left(); px <= drawn[i].box.right(); ++px)
                    ink += img.pixelColor(px, py).lightness() < 128;
            EXPECT_GT(ink, 0) << text.toStdString();
        }
        for (std::size_t k = 0; k < c.at_least; ++k)
            EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [&](const auto& l) { return l.text == c.labels[k]; }))
                << c.labels[k].toStdString();
        const auto lower = std::find_if(drawn.begin(), drawn.end(), [&](const auto& l) { return l.text == c.labels[3]; });
        const auto ends = std::find_if(drawn.begin(), drawn.end(), [&](const auto& l) { return l.text == c.labels[2]; });
        if (lower != drawn.end() && ends != drawn.end()) {
            EXPECT_EQ(lower->box.bottom() < ends->box.top(), c.lower_above);
        }
        if (c.markers) {  // the flags stay in the middle, clear of the corners
            const int flag_row = 2;
            EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const auto& l) { return l.text == "Ch 17"; }));
            bool flag = false;
            for (int px = 0; px < c.w; ++px) flag |= img.pixelColor(px, flag_row) == QColor(0, 0, 255);
            EXPECT_TRUE(flag);
        }
    }
}

// The title stays whole in a short graph and below the T markers' flags,
// which are placed in the middle of the top edge where it is centred.
TEST(GraphTitle, StaysWholeAndBelowTheMarkerFlags) {
    const struct {
        int w, h;
        bool markers;
    } cases[] = {{400, 200, false}, {400, 200, true}, {240, 80, false}, {240, 90, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.markers ? " with markers" : ""));
        QPelmoraGraph g;
        g.resize(c.w, c.h);
        g.setUnits("s", "A");
        auto store = make_store(1, 100, [](unsigned i, int) { return float(1e-10 * std::sin(i * 0.1)); });
        g.setData(store.get(), nullptr);
        g.drawMarkers(c.markers);
        std::vector<int> channels{0};
        g.selectedChannelsChanged(channels);
        g.autoScale();
        const QImage img = paint(g);
        ASSERT_FALSE(g.title().isEmpty());
        const QRect box = g.titleBox();
        EXPECT_TRUE(QRect(0, 0, c.w, c.h).contains(box));
        if (c.markers) {
            EXPECT_GE(box.top(), graph::handle_strip);
            for (int py = box.top(); py <= box.bottom(); ++py)
                for (int px = box.left(); px <= box.right(); ++px)
                    if (std::abs(px - c.w / 2) > 3) {  // the markers' own lines run down the middle
                        EXPECT_NE(img.pixelColor(px, py), QColor(0, 0, 255)) << px << "," << py;
                    }
        }
    }
}

// A graph with nothing to draw yet spans the sweep it is to show, or a
// typical second, with its values about 0 in their own unit; once its view is
// set, scaled to data or moved, the view stays the user's.
TEST(GraphEmpty, SpansItsSweepOrASecondInItsOwnUnit) {
    enum How { units_only, auto_scale_unbound, auto_scale_empty_store };
    const struct {
        const char* name;
        How how;
        const char* y_units;
        double duration;
        double t_range, y_range;
        const char* title;
    } cases[] = {
        {"new live graph", units_only, "A", 0, 1.0, 1e-9, "pA vs s"},
        {"command graph before its start", units_only, "V", 0, 1.0, 0.1, "mV vs s"},
        {"graph of a 0.2 s sweep", units_only, "A", 0.2, 0.2, 1e-9, "pA vs ms"},
        {"auto-scaled with nothing bound", auto_scale_unbound, "V", 0, 1.0, 0.1, "mV vs s"},
        {"auto-scaled before the first sample", auto_scale_empty_store, "A", 0.05, 0.05, 1e-9, "pA vs ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPelmoraGraph g;
        g.resize(W, H);
        CaptureData empty(1);
        if (c.how == auto_scale_empty_store) {
            g.setData(&empty, nullptr);
            std::vector<int> channels{0};
            g.selectedChannelsChanged(channels);
        }
        g.setExpectedDuration(c.duration);
        g.setUnits("s", c.y_units);
        if (c.how != units_only) g.autoScale();
        paint(g);
        const graph::Viewport v = g.viewport();
        EXPECT_DOUBLE_EQ(v.t_offset, 0);
        EXPECT_DOUBLE_EQ(v.t_range, c.t_range);
        EXPECT_DOUBLE_EQ(v.y_range, c.y_range);
        EXPECT_DOUBLE_EQ(v.y_offset, c.y_range / 2);
        EXPECT_EQ(g.title(), c.title);
        g.setDomain(0, 5);  // the view chosen stays
        g.setUnits("s", "V");
        g.setExpectedDuration(0.3);
        EXPECT_DOUBLE_EQ(g.viewport().t_range, 5);
    }
}

// A histogram's count axis starts at 0: auto-scaled, panned or zoomed, it
// never shows negative counts.
TEST_F(GraphFixture, HistogramCountsNeverGoBelowZero) {
    CaptureData y(1), x(1);
    y.resizeSamples(4, 0);
    x.resizeSamples(4, 0);
    x.samples[0] = {-1.5e-12f, -0.5e-12f, -0.5e-12f, 0.5e-12f};
    y.samples[0] = {30, 30, 60, 60};
    g.setHistogramState(true);
    g.setDataPairs(&y, &x, nullptr);
    select({0});
    g.autoScale();
    EXPECT_DOUBLE_EQ(g.viewport().y_offset, 0);
    EXPECT_GT(g.viewport().y_range, 60);
    const std::function<void()> moves[] = {[&] { g.panUp(); }, [&] { g.zoomOutY(); },
                                          [&] { drag({200, 180}, {200, 20}); }};
    for (const auto& move : moves) {
        move();
        paint(g);
        EXPECT_LE(g.viewport().y_offset, 0);  // the bottom of the window, -y_offset, stays at 0 or above
    }
}

// A live graph before its run is bound to a store whose channel has no
// sample yet: a wheel notch either way zooms its view about the pointer,
// never collapsing it to a point (the tick labels and the title stay).
TEST(GraphEmpty, TheWheelZoomsAGraphWithoutSamples) {
    for (const int delta : {-120, 120}) {
        SCOPED_TRACE(delta);
        QPelmoraGraph g;
        g.resize(W, H);
        CaptureData empty(1);
        g.setData(&empty, nullptr);
        std::vector<int> channels{0};
        g.selectedChannelsChanged(channels);
        g.setExpectedDuration(0.3);
        g.setUnits("s", "A");
        paint(g);
        const graph::Viewport before = g.viewport();
        QWheelEvent wheel(QPointF(W / 2, H / 2), QPointF(W / 2 + 1000, H / 2 + 1000), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        g.wheelEvent(&wheel);
        paint(g);
        const double f = delta > 0 ? 0.5 : 2.0;
        EXPECT_DOUBLE_EQ(g.viewport().t_range, before.t_range * f);
        EXPECT_DOUBLE_EQ(g.viewport().y_range, before.y_range * f);
        EXPECT_TRUE(g.title().endsWith("A vs ms")) << g.title().toStdString();
        EXPECT_GE(g.gridLabels().size(), 4u);
    }
}

// The tabbed window's grids are given their time window before their
// amplifier's unit: the values still follow the unit.
TEST(GraphEmpty, ADomainSetBeforeTheUnitLeavesTheValuesToTheUnit) {
    QPelmoraGraph g;
    g.resize(W, H);
    g.setDomain(0, 2.0);
    g.setUnits("s", "A");
    paint(g);
    EXPECT_DOUBLE_EQ(g.viewport().t_range, 2.0);
    EXPECT_DOUBLE_EQ(g.viewport().y_range, 1e-9);
    EXPECT_EQ(g.title(), "pA vs s");
}

// The IV tiles of a grid (the least a grid gives them, and one of 16 in the
// wizard's IV tab, still too short for a title), before the scan and after
// it, with currents and with the voltages of a board that measures them
// (nanovolts): each names its channel and the ends of both axes, every label
// with its unit, and every point of its curve is drawn whole inside the tile
// and clear of the labels. A tile that spans the planned steps names them
// as its ends and still draws the first and the last point whole.
TEST(GraphSmall, IVTilesNameTheirChannelAndAxisEndsBeforeAndAfterTheScan) {
    QFont font = QPelmoraGraph().font();
    font.setPointSize(8);
    const int line = QFontMetrics(font).height();
    const QSize tiles[] = {{120, QPelmoraGraph::resultsMinimumHeight(QPelmoraGraph().font())}, {175, 4 * line - 2}};
    const struct {
        const char* name;
        const char* unit;
        double scale;  // of the values
        bool span;     // the tile spans the planned steps
    } kinds[] = {
        {"currents", "A", 1e-9, false},
        {"voltages", "V", 1e-7, false},
        {"currents over the planned steps", "A", 1e-9, true},
    };
    for (const QSize& size : tiles)
        for (const auto& kind : kinds)
            for (const bool scanned : {false, true}) {
                SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " + kind.name +
                             (scanned ? " after the scan" : " before the scan"));
                constexpr int steps = 13;
                CaptureData y(17), x(17), line_store(17);
                if (scanned) {
                    for (CaptureData* s : {&y, &x, &line_store}) s->resizeSamples(steps, 16);
                    for (int k = 0; k < steps; ++k) {
                        const double v = -0.08 + 0.01 * k;
                        x.samples[16][k] = float(v);
                        // Rising steeply, below 0 throughout.
                        y.samples[16][k] = float(kind.scale * (v < -0.03 ? v : (v + 0.05) * 20 - 2.6));
                        line_store.samples[16][k] = float(kind.scale * v);
                    }
                }
                QPelmoraGraph g;
                g.resize(size);
                g.setResults(true);
                g.setDataPairsState(true);
                g.samplePeriodChanged(1.0);
                g.setDataResults(&y, &x, &line_store, nullptr, steps, 0.01);
                g.setUnits("V", kind.unit);
                g.setResultsFirstLevel(-0.08);
                if (kind.span) g.setResultsSpan(-0.08, 0.04);
                std::vector<int> channels{16};
                g.selectedChannelsChanged(channels);
                if (scanned) g.autoScale();
                const QImage img = paint(g);
                const auto& drawn = g.gridLabels();
                QStringList texts;
                for (const auto& l : drawn) texts << l.text;
                SCOPED_TRACE(texts.join(" | ").toStdString());
                const auto count = [&](auto test) { return std::count_if(drawn.begin(), drawn.end(), test); };
                EXPECT_EQ(count([](const auto& l) { return l.text == "Ch 17"; }), 1);
                EXPECT_EQ(count([](const auto& l) { return l.text.contains("..") && l.text.endsWith(" mV"); }), 1);
                if (kind.span) { EXPECT_EQ(count([](const auto& l) { return l.text == "-80..40 mV"; }), 1); }
                // The top and the bottom values at the left, each with its unit.
                const QString unit = QString(kind.unit);
                const auto value = [&](const auto& l) { return l.box.left() == 3 && l.text.endsWith(unit); };
                EXPECT_EQ(count([&](const auto& l) { return value(l) && l.box.top() < size.height() / 2; }), 1);
                EXPECT_EQ(count([&](const auto& l) { return value(l) && l.box.top() > size.height() / 2; }), 1);
                EXPECT_EQ(drawn.size(), 4u);
                for (const auto& l : drawn) EXPECT_TRUE(img.rect().contains(l.box)) << l.text.toStdString();
                const auto& points = g.pointBoxes();
                EXPECT_EQ(points.size(), scanned ? std::size_t{steps} : 0u);
                for (const QRect& p : points) {
                    EXPECT_TRUE(img.rect().contains(p)) << p.x() << "," << p.y();
                    EXPECT_EQ(img.pixelColor(p.center()), colour_of(16)) << p.x() << "," << p.y();
                    for (const auto& l : drawn)
                        EXPECT_FALSE(l.box.intersects(p)) << l.text.toStdString() << " " << p.x() << "," << p.y();
                }
            }
}

// IV points set from one drawn circle are, pixel for pixel, the circles drawn
// in place: at the edges and beyond them, overlapping, in every channel's
// colour, through a painter moved by whole and by part pixels or scaled (the
// cases drawn in place), over a clip, and where fewer than two points are drawn.
TEST(GraphPoints, SameAsEachDrawnInPlace) {
    struct Case {
        const char* name;
        QTransform transform;
        QRect clip;  // none when empty
    };
    const Case cases[] = {
        {"one to one", QTransform(), QRect()},
        {"moved by whole pixels", QTransform::fromTranslate(7, -3), QRect()},
        {"moved by part of a pixel", QTransform::fromTranslate(0.5, 0.25), QRect()},
        {"scaled", QTransform::fromScale(2, 2), QRect()},
        {"clipped", QTransform(), QRect(10, 5, 31, 17)},
    };
    // Points off every edge, on top of each other, a pixel apart and in the open.
    const QVector<QPoint> all{{0, 0},   {-3, 20}, {59, 39}, {62, 10}, {30, -2}, {30, 41},
                              {20, 20}, {21, 20}, {21, 21}, {33, 17}, {33, 17}, {45, 8}};
    for (const Case& c : cases)
        for (int channel : {0, 1, 5, 383})
            for (int n : {0, 1, 2, static_cast<int>(all.size())}) {
                SCOPED_TRACE(std::string(c.name) + ", channel " + std::to_string(channel) + ", points " +
                             std::to_string(n));
                const QVector<QPoint> points = all.mid(0, n);
                QImage stamped(60, 40, QImage::Format_RGB32), in_place(60, 40, QImage::Format_RGB32);
                for (QImage* img : {&stamped, &in_place}) {
                    img->fill(Qt::white);
                    QPainter p(img);
                    p.setTransform(c.transform);
                    if (!c.clip.isEmpty()) p.setClipRect(c.clip);
                    QPen pen(colour_of(channel));
                    pen.setWidth(3);
                    p.setPen(Qt::gray);
                    p.drawLine(0, 20, 59, 20);  // under the points
                    pen.setWidth(2);
                    p.setPen(pen);
                    p.setBrush(colour_of(channel));
                    if (img == &stamped)
                        graph_points::draw(p, points);
                    else
                        for (const QPoint& at : points) p.drawEllipse(graph_points::box(at));
                }
                EXPECT_EQ(stamped, in_place);
            }
}

// IV tiles at every size a grid gives them (the least, one of 16 at a
// window's default size, one of 16 maximized, in the default and the tabbed
// window), also when the scan was fitted at another size than the tile has
// when drawn (a window maximized or restored after the scan), over a whole
// scan, a cut one (5 of 13 planned steps), a flat one whose reference line
// runs far beyond its points (as after leak compensation) and a cell's
// hundreds of pA with their tick labels ("-200"): every point is drawn whole
// inside the tile and clear of every label, the title and the channel number;
// the labels are those the same view shows without points (none is dropped
// for a point); and the points, not the line, set the value span. Units and
// channel count do not matter here: the tile lays out what it is given.
TEST(GraphIV, PointsStayWholeAndClearOfEveryLabelAtEveryTileSize) {
    const int least = QPelmoraGraph::resultsMinimumHeight(QPelmoraGraph().font());
    const QSize tabbed_default(139, 101), tabbed_maximized(316, 206);
    const struct {
        const char* name;
        QSize size;
        QSize fitted;  // the size at which the scan was fitted; empty: the same
    } tiles[] = {{"small", {120, least}, {}},
                 {"16 at the step-scan window's default size", {160, 110}, {}},
                 {"16 at the IV window's default size", {230, 150}, {}},
                 {"16 maximized", {470, 240}, {}},
                 {"one maximized", {1200, 700}, {}},
                 {"16 in the tabbed window's step scan at its default size", tabbed_default, {}},
                 {"16 in the tabbed window's step scan maximized", tabbed_maximized, {}},
                 {"16 in the tabbed window's step scan, scanned maximized", tabbed_default, tabbed_maximized},
                 {"16 in the tabbed window's step scan, maximized after the scan", tabbed_maximized, tabbed_default},
                 {"16 at the step-scan window's default size, scanned maximized", {160, 110}, {470, 240}},
                 {"small, scanned at the window's default size", {120, least}, {160, 110}},
                 // 67 channels in four columns take the least height, the
                 // grid's width less its scroll bar.
                 {"67 at the step-scan window's default size", {156, least}, {}},
                 {"67 at the IV window's default size", {226, least}, {}},
                 {"67 maximized", {466, least}, {}},
                 {"67 maximized, scanned at the default size", {466, least}, {226, least}}};
    constexpr int steps = 13;
    enum class Shape { rising, flat, cell, volts };
    const struct {
        const char* name;
        int points;
        Shape shape;  // flat: the points within 1 pA, the line from 59.1 to -164 pA
        double first = -0.1;
        bool spanned = true;  // the steps planned, as a scan plans them; else the IV window's span
    } data[] = {{"whole", steps, Shape::rising},
                {"cut", 5, Shape::rising},
                {"flat with a steep line", steps, Shape::flat},
                {"a cell's, -320 to 16 pA", steps, Shape::cell},
                {"volts, -459 to 188 nV, scanned", steps, Shape::volts, -0.06},
                {"volts, -459 to 188 nV, in the IV window", steps, Shape::volts, -0.06, false},
                {"volts, cut, in the IV window", 5, Shape::volts, -0.08, false}};
    for (const auto& tile : tiles)
        for (const auto& d : data) {
            SCOPED_TRACE(std::string(tile.name) + ", " + d.name);
            CaptureData y(16), x(16), line_store(16);
            for (CaptureData* s : {&y, &x, &line_store}) s->resizeSamples(d.points, 0);
            for (int k = 0; k < d.points; ++k) {
                const double v = d.first + 0.01 * k;
                x.samples[0][k] = float(v);
                if (d.shape == Shape::volts) {
                    y.samples[0][k] = float(-459e-9 + 647e-9 * k * k / ((steps - 1) * (steps - 1)));
                    line_store.samples[0][k] = float(-459e-9 + 647e-9 * k / (steps - 1));
                } else if (d.shape == Shape::flat) {
                    y.samples[0][k] = float(1e-12 * std::sin(k));
                    line_store.samples[0][k] = float(59.1e-12 - 223.1e-12 * k);
                } else if (d.shape == Shape::cell) {
                    y.samples[0][k] = line_store.samples[0][k] = float(-320e-12 + 2.8e-9 * (v + 0.1));
                } else {
                    y.samples[0][k] = float(v < -0.04 ? 20e-12 * v : 2e-9 * (v + 0.04) - 2e-12);
                    line_store.samples[0][k] = float(20e-12 * v);
                }
            }
            const auto set_up_iv = [&](QPelmoraGraph& g, CaptureData* ys) {
                g.resize(tile.size);
                g.setResults(true);
                g.setDataPairsState(true);
                g.samplePeriodChanged(1.0);
                g.setDataResults(ys, &x, &line_store, nullptr, steps, 0.01);
                g.setUnits("V", d.shape == Shape::volts ? "V" : "A");
                g.setResultsFirstLevel(d.first);
                if (d.spanned) g.setResultsSpan(d.first, d.first + (steps - 1) * 0.01);
                std::vector<int> channels{0};
                g.selectedChannelsChanged(channels);
            };
            QPelmoraGraph g;
            set_up_iv(g, &y);
            if (!tile.fitted.isEmpty()) {
                g.resize(tile.fitted);
                g.autoScale();
                paint(g);
                g.resize(tile.size);
            } else {
                g.autoScale();
            }
            const QImage img = paint(g);
            const auto& points = g.pointBoxes();
            ASSERT_EQ(points.size(), std::size_t(d.points));
            std::vector<std::pair<QRect, QString>> labels;
            for (const auto& l : g.gridLabels()) labels.push_back({l.box, l.text});
            if (!g.title().isEmpty()) {
                labels.push_back({g.titleBox(), g.title()});
                QFont font = g.font();
                font.setPointSize(8);
                const QRect number(tile.size.width() - 30, 0, 30, 30);  // where the channel number is drawn
                labels.push_back({QFontMetrics(font).boundingRect(number, Qt::AlignCenter, "1"), "channel number"});
            }
            QStringList texts;
            for (const auto& [box, text] : labels) texts << text;
            SCOPED_TRACE(texts.join(" | ").toStdString());
            int top = tile.size.height(), bottom = 0;
            for (const QRect& p : points) {
                EXPECT_TRUE(img.rect().contains(p)) << p.x() << "," << p.y();
                // Clear of the value axis' line in column 0 and of the right
                // edge, where the next tile's line is, as of a label.
                EXPECT_GE(p.left(), 1 + 2) << p.x() << "," << p.y();
                EXPECT_LE(p.right(), tile.size.width() - 1 - 2) << p.x() << "," << p.y();
                for (const auto& [box, text] : labels)
                    EXPECT_FALSE(box.intersects(p)) << text.toStdString() << " " << p.x() << "," << p.y();
                top = std::min(top, p.top());
                bottom = std::max(bottom, p.bottom());
            }
            // The points, not the line, fill the height.
            EXPECT_GT(bottom - top, tile.size.height() / 3);

            // The same view without points: the same labels.
            CaptureData none(16);
            QPelmoraGraph bare;
            set_up_iv(bare, &none);
            const graph::Viewport v = g.viewport();
            bare.setViewport(v.t_offset, v.y_offset, v.t_range, v.y_range, v.t_grid_size, v.y_grid_size);
            paint(bare);
            ASSERT_TRUE(bare.pointBoxes().empty());
            QStringList bare_texts;
            for (const auto& l : bare.gridLabels()) bare_texts << l.text;
            QStringList drawn_texts;
            for (const auto& l : g.gridLabels()) drawn_texts << l.text;
            EXPECT_EQ(drawn_texts, bare_texts);
            // A tile with tick labels names the cell's hundreds of pA.
            if (d.shape == Shape::cell && !g.title().isEmpty()) {
                EXPECT_TRUE(bare_texts.contains("-200"));
            }

            // A view zoomed since stays as zoomed, resized or not.
            g.zoomInY();
            const graph::Viewport zoomed = g.viewport();
            g.resize(tile.fitted.isEmpty() ? tile.size : tile.fitted);
            paint(g);
            EXPECT_TRUE(g.viewport() == zoomed);
        }
}
