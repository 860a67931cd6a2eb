#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "acquisition/capture_data.h"
#include "graphs/graph_model.h"

using namespace graph;

TEST(GraphColour, SixHuesAGroupBitReversedBrightnessRepeatingEvery96) {
    struct Case {
        int channel, r, g, b;
    } cases[] = {{0, 2, 2, 115}, {1, 2, 115, 2}, {3, 115, 2, 2}, {6, 47, 47, 206}, {95, 255, 255, 87}, {96, 2, 2, 115},
                 {383, 255, 255, 87}};
    for (const auto& c : cases) {
        const Rgb rgb = channel_colour(c.channel);
        EXPECT_EQ(colour_byte(rgb.r), c.r) << c.channel;
        EXPECT_EQ(colour_byte(rgb.g), c.g) << c.channel;
        EXPECT_EQ(colour_byte(rgb.b), c.b) << c.channel;
    }
}

TEST(GraphGrid, StepIsNearestPowerOfTenOrItsHalf) {
    struct Case {
        double requested, step;
    } cases[] = {{1000, 1000}, {0.003, 0.001}, {0.0007, 0.0005}, {2e-10, 1e-10}, {4000.0 / 8, 500}};
    for (const auto& c : cases) EXPECT_NEAR(grid_step(c.requested), c.step, c.step * 1e-9) << c.requested;
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(grid_step(bad), 0) << bad;
}

TEST(GraphGrid, ValuesCoverTheWindowAndRefuseRunawayCounts) {
    // Default view: times 0 ... 4000 step 1000, values -5e-10 ... 5e-10 step 1e-10.
    EXPECT_EQ(grid_values(0, 4000, 1000), (std::vector<double>{0, 1000, 2000, 3000}));
    const auto v = grid_values(5e-10, 1e-9, 1e-10);
    ASSERT_EQ(v.size(), 10u);
    EXPECT_NEAR(v.front(), -5e-10, 1e-20);
    EXPECT_NEAR(v.back(), 4e-10, 1e-20);
    EXPECT_TRUE(grid_values(0, 1e12, 1e-3).empty());
    EXPECT_TRUE(grid_values(0, 10, 0).empty());
    EXPECT_TRUE(grid_values(std::nan(""), 10, 1).empty());
}

TEST(GraphGrid, LabelStrideKeepsRoundValuesAndRoomBetweenLabels) {
    struct Case {
        double step_px, need_px;
        int stride;
    } cases[] = {{40, 30, 1}, {30, 30, 1}, {20, 30, 2}, {7, 30, 5}, {3, 30, 10}, {0.01, 30, 5000},
                 {0, 30, 0}, {-5, 30, 0}, {std::nan(""), 30, 0}, {1e-12, 30, 0}};
    for (const auto& c : cases) EXPECT_EQ(label_stride(c.step_px, c.need_px), c.stride) << c.step_px;
    // Every second line of step 0.1 from -0.3: -0.2, 0, 0.2 (rounding error aside).
    std::vector<double> shown;
    for (double v : grid_values(0.3, 0.6, 0.1))
        if (labelled(v, 0.1, 2)) shown.push_back(v);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_NEAR(shown[0], -0.2, 1e-12);
    EXPECT_NEAR(shown[2], 0.2, 1e-12);
    EXPECT_FALSE(labelled(1, 0.1, 0));
}

TEST(GraphPixels, TruncateTowardZeroAndSaturate) {
    EXPECT_EQ(to_px(3.9), 3);
    EXPECT_EQ(to_px(-3.9), -3);
    EXPECT_EQ(to_px(std::nan("")), 0);
    EXPECT_GT(to_px(std::numeric_limits<double>::infinity()), 1 << 20);
    EXPECT_LT(to_px(-1e300), -(1 << 20));
    EXPECT_GT(to_index(1e300), std::int64_t{1} << 40);
}

TEST(GraphEnvelope, LevelFollowsSamplesPerColumnAndStaysWithinThePyramid) {
    struct Case {
        std::int64_t count;
        int width, levels, s;
    } cases[] = {{200, 100, 10, 0}, {300, 100, 10, 1}, {599, 100, 10, 1}, {600, 100, 10, 2},
                 {1 << 30, 100, 5, 5}, {1 << 30, 100, 0, 0}, {100, 0, 10, 0}};
    for (const auto& c : cases) EXPECT_EQ(envelope_level(c.count, c.width, c.levels), c.s) << c.count;
}

TEST(GraphEnvelope, EntriesMergeIntoTheColumnsTheySpanAndDropOutsiders) {
    // Four entries each 1.5 columns wide starting at column 0.5: entry k lies
    // between 0.5 + 1.5k and 2 + 1.5k.
    const std::vector<float> mins{1, -2, 3, 0}, maxs{2, 5, 4, 9};
    ColumnEnvelope env;
    env.reset(5);
    env.accumulate(mins, maxs, 0, 10, 0.5, 1.5);
    EXPECT_FLOAT_EQ(env.min(0), 1);
    EXPECT_FLOAT_EQ(env.max(0), 2);
    EXPECT_FLOAT_EQ(env.min(2), -2);  // entry 0 ends and entry 1 starts in column 2
    EXPECT_FLOAT_EQ(env.max(2), 5);
    EXPECT_FLOAT_EQ(env.min(3), -2);  // entry 1 ends and entry 2 starts in column 3
    EXPECT_FLOAT_EQ(env.max(3), 5);
    EXPECT_FALSE(env.filled(4));      // entry 2 ends and entry 3 lies beyond the last column
    EXPECT_FALSE(env.filled(1));

    env.reset(3);
    env.accumulate(mins, maxs, 2, 4, -100, 1);  // all left of the widget
    for (int c = 0; c < 3; ++c) EXPECT_FALSE(env.filled(c));
    env.accumulate(std::span<const float>(mins).first(1), maxs, -5, 99, 1, 0);  // clipped to the shorter list
    EXPECT_TRUE(env.filled(1));
    EXPECT_FLOAT_EQ(env.min(1), 1);
}

TEST(GraphViewport, ZoomsAndDragsKeepTheirAnchorInPlace) {
    Viewport v;
    v.zoom(0, 0.7, 0.5, 1);  // zoomInT keeps the left edge
    EXPECT_DOUBLE_EQ(v.t_offset, 0);
    EXPECT_DOUBLE_EQ(v.t_range, 2800);
    EXPECT_DOUBLE_EQ(v.t_grid_size, 700);
    v.zoom(0, 1.3, 0.5, 1);
    EXPECT_NE(v.t_range, 4000);  // 0.7 * 1.3 = 0.91

    // Zoom click at the middle of a 200 x 100 widget: the time and value under the
    // pointer stay put, Shift keeps values, Ctrl keeps time.
    struct Case {
        bool shift, ctrl;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        Viewport z{100, 10, 400, 40, 50, 5};
        z.zoomAbout(0.5, 100, 50, 200, 100, c.shift, c.ctrl);
        EXPECT_DOUBLE_EQ(z.t_range, c.ctrl ? 400 : 200);
        EXPECT_DOUBLE_EQ(z.y_range, c.shift ? 40 : 20);
        EXPECT_DOUBLE_EQ(100.0 / 200 * z.t_range - z.t_offset, 100);  // time at the pointer
        EXPECT_DOUBLE_EQ(50.0 / 100 * z.y_range - z.y_offset, 10);     // value at the pointer
    }

    const Viewport from{0, 0, 100, 10, 10, 1};
    Viewport d = from;
    d.zoomDrag(from, 10, -10, 50, 50, 100, 100, false, false);  // right and up: zoom in
    EXPECT_NEAR(d.t_range, 100 * std::pow(1.02, -10), 1e-9);
    EXPECT_NEAR(d.y_range, 10 * std::pow(1.02, -10), 1e-9);
    d = from;
    d.zoomDrag(from, 10, -10, 50, 50, 100, 100, true, false);  // Shift: time only
    EXPECT_EQ(d.y_range, 10);
}

TEST(GraphViewport, WheelAndClickFactorsStopAtTheRangeLimits) {
    for (int delta : {120, 240}) EXPECT_EQ(wheel_factor(delta), 0.5);
    for (int delta : {60, -120, 0}) EXPECT_EQ(wheel_factor(delta), 2.0);
    Viewport v;
    v.t_range = 100;
    EXPECT_EQ(limited_factor(2.0, v, 300, 1e100), 2.0);
    v.t_range = 200;
    EXPECT_EQ(limited_factor(2.0, v, 300, 1e100), 1.5);
    v.t_range = 300;
    EXPECT_EQ(limited_factor(2.0, v, 300, 1e100), 1.0);
    EXPECT_EQ(limited_factor(0.5, v, 300, 1e100), 0.5);
}

// A view at or beyond a limit, or a limit of nothing (a graph whose channel
// has no sample yet), neither zooms out nor collapses; zooming in is free.
TEST(GraphViewport, FactorsBeyondTheLimitsNeitherShrinkNorCollapseTheView) {
    const struct {
        double factor, t_range, t_limit, y_range, y_limit, expected;
    } cases[] = {
        {2.0, 1.0, 0.0, 1e-9, 1e100, 1.0},    // no limit known yet
        {2.0, 1.0, 0.5, 1e-9, 1e100, 1.0},    // already wider than the limit
        {2.0, 1.0, 3.0, 1e-9, 1e-9, 1.0},     // at the value limit
        {2.0, 1.0, 3.0, 1e-9, 1e100, 2.0},
        {0.5, 1.0, 0.0, 1e-9, 1e100, 0.5},    // zooming in, limits or not
        {0.5, 1.0, 0.25, 1e-9, 1e100, 0.5},
    };
    for (const auto& c : cases) {
        Viewport v;
        v.t_range = c.t_range;
        v.y_range = c.y_range;
        EXPECT_EQ(limited_factor(c.factor, v, c.t_limit, c.y_limit), c.expected)
            << c.factor << " " << c.t_range << "/" << c.t_limit << " " << c.y_range << "/" << c.y_limit;
    }
}

TEST(GraphMarkers, DefaultsSetAndBoxDragLimits) {
    const auto t = default_t_markers();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].label, "T1");
    EXPECT_EQ(t[1].label, "T1");
    EXPECT_EQ(t[0].box, 39);
    EXPECT_EQ(t[1].g, 1);
    EXPECT_EQ(default_y_markers()[1].box, 74);

    auto markers = default_t_markers();
    markers[1].box = 80;
    set_t_markers(markers, {1, 2, 3});
    ASSERT_EQ(markers.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(markers[i].position, i + 1.0);
        EXPECT_EQ(markers[i].label, "T1");
        EXPECT_EQ(markers[i].r + markers[i].g + markers[i].b, 0);
    }
    EXPECT_EQ(markers[1].box, 80);
    EXPECT_EQ(markers[2].box, 39);
    set_t_markers(markers, {});
    EXPECT_TRUE(markers.empty());

    // H = 200: within 50 rows of the bottom the centre holds 25 above row 199.
    EXPECT_EQ(drag_t_box(160, 200), 174);
    EXPECT_EQ(drag_t_box(10, 200), 39);
    EXPECT_EQ(drag_t_box(100, 200), 100);
    EXPECT_EQ(drag_y_box(10, 300), 74);
    EXPECT_EQ(drag_y_box(290, 300), 239);  // W - 61
}

// Samples of a range merged through the pyramid: each column holds what its
// own samples span, and no more than the samples of the columns beside it
// (an entry narrower than a column may reach into the next one), wherever
// the range starts and ends against the level's entries, with a level the
// pyramid lacks, and with a pyramid that stops short of the range.
TEST(GraphEnvelope, SamplesThroughThePyramidMatchTheSamplesColumnByColumn) {
    CaptureData store(1);
    const unsigned n = 1000;
    store.allocate(n);
    for (unsigned i = 0; i < n; ++i) store.samples[0][i] = static_cast<float>((i * 37) % 101) - (i == 333 ? 500 : 0);
    store.buildMinMax(0, n);
    const auto& s = store.samples[0];
    const struct {
        std::int64_t first, end;
        int level;
        std::size_t keep_levels;  // levels left in the pyramid
        std::size_t keep_entries;  // entries left in each of them
    } cases[] = {
        {0, 1000, 3, 9, 0}, {5, 997, 3, 9, 0}, {333, 334, 2, 9, 0}, {7, 13, 4, 9, 0},
        {1, 999, 5, 2, 0},  {3, 990, 3, 9, 40}, {0, 1000, 0, 9, 0}, {100, 100, 2, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.end << " level " << c.level);
        auto mins = store.min_levels[0], maxs = store.max_levels[0];
        mins.resize(std::min(mins.size(), c.keep_levels));
        maxs.resize(std::min(maxs.size(), c.keep_levels));
        if (c.keep_entries)
            for (std::size_t i = 0; i < mins.size(); ++i) {
                mins[i].resize(std::min(mins[i].size(), c.keep_entries));
                maxs[i].resize(std::min(maxs[i].size(), c.keep_entries));
            }
        const double dx = 0.0513, x0 = 1.31;  // about twenty samples a column, off the column edges
        ColumnEnvelope env, plain;
        env.reset(60);
        plain.reset(60);
        env.accumulateSamples(s, mins, maxs, c.level, c.first, c.end, x0, dx);
        plain.accumulate(s, s, c.first, c.end, x0, dx);
        for (int col = 0; col < 60; ++col) {
            ASSERT_EQ(env.filled(col), plain.filled(col)) << col;
            if (!plain.filled(col)) continue;
            EXPECT_LE(env.min(col), plain.min(col)) << col;
            EXPECT_GE(env.max(col), plain.max(col)) << col;
            float lo = plain.min(col), hi = plain.max(col);
            for (int near : {col - 1, col + 1})
                if (near >= 0 && near < 60 && plain.filled(near)) {
                    lo = std::min(lo, plain.min(near));
                    hi = std::max(hi, plain.max(near));
                }
            EXPECT_GE(env.min(col), lo) << col;
            EXPECT_LE(env.max(col), hi) << col;
        }
        EXPECT_EQ(env.touchedFirst(), plain.touchedFirst());
        EXPECT_EQ(env.touchedEnd(), plain.touchedEnd());
    }
}

// Rows covered by several traces are drawn once: runs of a column are the
// union of what was covered, clipped to the rows, in either order.
TEST(GraphCoverage, RunsAreTheUnionOfTheCoveredRowsOfEachColumn) {
    ColumnCoverage covered;
    covered.reset(3, 130);
    covered.cover(0, 10, 20);
    covered.cover(0, 15, 5);     // overlaps: one run 5 .. 20
    covered.cover(0, 21, 21);    // touches: still one run
    covered.cover(0, 60, 70);    // crosses the first word's end
    covered.cover(1, -40, -1);   // above the rows: nothing
    covered.cover(1, 125, 400);  // clipped to the last row
    covered.cover(2, -5, 200);   // every row
    covered.cover(3, 0, 10);     // no such column
    std::vector<std::array<int, 3>> runs;
    covered.forEachRun([&](int c, int a, int b) { runs.push_back({c, a, b}); });
    const std::vector<std::array<int, 3>> expected{{0, 5, 21}, {0, 60, 70}, {1, 125, 129}, {2, 0, 129}};
    EXPECT_EQ(runs, expected);
}

// Tick labels take the prefix of the largest magnitude in view and the
// decimals of the step: a few digits whatever the zoom, never "-0".
TEST(GraphAxis, LabelsKeepAFewDigitsInThePrefixOfWhatTheAxisShows) {
    struct Case {
        const char* name;
        double lo, hi, step;
        bool multiples;
        double value;
        const char *prefix, *label;
    } cases[] = {
        {"a flat recording at -119 pA", -119.4e-12, -118.6e-12, 1e-13, true, -119.2e-12, "p", "-119.2"},
        {"the default view", -5e-10, 5e-10, 1e-10, true, -5e-10, "p", "-500"},
        {"an IV point near -200 pA", -3.5e-10, -5e-11, 5e-11, true, -2e-10, "p", "-200"},
        {"a few nanoamperes", -2e-9, 2e-9, 5e-10, true, 1.5e-9, "n", "1.5"},
        {"IV steps in volts", -0.106, 0.063, 0.02, true, -0.08, "m", "-80"},
        {"time late in a run", 100, 101, 0.1, false, 100.1, "", "100.1"},
        {"the default time axis", 0, 4000, 1000, false, 3000, "", "3000"},
        {"kilo-ohms", 0, 5000, 1000, true, 3000, "k", "3"},
        {"zero below the step", -1e-12, 1e-12, 5e-13, true, -1e-25, "p", "0.0"},
        {"a window of no number", std::nan(""), 1, 0.1, true, 0.5, "", "0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AxisLabels axis = axis_labels(c.lo, c.hi, c.step, c.multiples);
        EXPECT_EQ(axis.prefix, c.prefix);
        EXPECT_EQ(tick_label(c.value, axis), c.label);
    }
}

// Auto-scaling values: the extent fills the fraction asked, centred; a flat
// extent takes its value's size and a flat 0 or nothing the unit's typical
// span; NaN and infinities are no values.
TEST(GraphAxis, ValuesFitTheirWindowFlatOrEmptyIncluded) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> values;
        double typical;
        double lo, hi;  // the window
    } cases[] = {
        {"a ramp", {0, 3}, 1e-9, -0.75, 3.75},
        {"one point", {-2e-10}, 1e-9, -3.5e-10, -0.5e-10},
        {"a flat line", {3, 3, 3}, 1e-9, 0.75, 5.25},
        {"a flat 0", {0, 0}, 1e-9, -0.75e-9, 0.75e-9},
        {"nothing", {}, 0.1, -0.075, 0.075},
        {"floats alike", {1.0, 1.0 + 1e-9}, 1, 0.25, 1.75},
        {"NaN and infinities", {std::nan(""), -1e-10, inf, 1e-10, -inf}, 1e-9, -1.5e-10, 1.5e-10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Extent e;
        for (double v : c.values) e.add(v);
        const Span s = fit_values(e, 2.0 / 3.0, c.typical);
        const double tol = 1e-9 * (c.hi - c.lo);
        EXPECT_NEAR(-s.offset, c.lo, tol);
        EXPECT_NEAR(s.range - s.offset, c.hi, tol);
    }
    EXPECT_EQ(typical_span("A"), 1e-9);
    EXPECT_EQ(typical_span("V"), 0.1);
    EXPECT_EQ(typical_span("Ohms"), 1);
}

// The ends of an axis as a small graph writes them: three digits at most, in
// the prefix of the larger end (never k or M on the time axis), without an
// exponent and never "-0".
TEST(GraphAxisEnds, ThreeDigitsInThePrefixOfTheLargerEnd) {
    const struct {
        double lo, hi;
        const char* unit;
        bool multiples;
        const char *lo_text, *hi_text, *unit_text;
    } cases[] = {
        {-80e-12, 120e-12, "A", true, "-80", "120", "pA"},
        {-2.2e-10, 1.22e-9, "A", true, "-0.22", "1.22", "nA"},
        {-0.106, 0.063, "V", true, "-106", "63", "mV"},
        {0, 1.2, "s", false, "0", "1.2", "s"},
        {0, 4000, "s", false, "0", "4000", "s"},
        {-1e-15, 0.0499996, "V", true, "0", "50", "mV"},
        {0.0012345, 0.0123456, "s", false, "1.23", "12.3", "ms"},
    };
    for (const auto& c : cases) {
        const AxisEnds e = axis_ends(c.lo, c.hi, c.unit, c.multiples);
        EXPECT_EQ(e.lo, c.lo_text) << c.lo << " " << c.hi;
        EXPECT_EQ(e.hi, c.hi_text) << c.lo << " " << c.hi;
        EXPECT_EQ(e.unit, c.unit_text) << c.lo << " " << c.hi;
    }
}
