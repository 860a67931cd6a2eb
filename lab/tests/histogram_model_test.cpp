/*
 * Checks the arithmetic behind a histogram of currents, without any widgets. Samples are binned to
 * whole picoamperes, counted between two bounds and turned into bars, which can then be trimmed;
 * marker read-outs, fitted bounds and time texts are checked on their own. Samples and bar
 * positions are in amperes but bins and bounds in picoamperes, hence the factors of 1e12 and
 * 1e-12. Each bar has two points, its left and right edge, so bar n starts at index 2n.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "graphs/histogram_model.h"

using namespace histogram;

TEST(HistogramBinning, TruncatesAfterAddingHalfAPicoampere) {
    struct Case {
        double pA;
        int value;
    } cases[] = {{-0.7, 0}, {0.4, 0}, {-1.4, 0}, {-2.3, -1}, {2.6, 3}, {0.5, 1}, {2000, 2000}};
    for (const auto& c : cases) {
        // 99 is no expected bin, so a call that reports success without storing a value is caught.
        int v = 99;
        ASSERT_TRUE(bin_pA(c.pA * 1e-12, v)) << c.pA;
        EXPECT_EQ(v, c.value) << c.pA;
    }
    int v;
    EXPECT_FALSE(bin_pA(std::nan(""), v));
    EXPECT_FALSE(bin_pA(1.0, v));  // 1 A is 1e12 pA: beyond any bin
}

TEST(HistogramCounts, CountOnlyInsideOrderedBoundsAndNeverWrap) {
    Counts c(5, -5);  // bounds in either order
    EXPECT_EQ(c.lower(), -5);
    EXPECT_EQ(c.counts().size(), 11u);
    // 6 pA bins to 6 and -7 pA to -6, both just outside the bounds, so three of the five samples
    // are counted.
    c.add(std::vector<float>{-6e-12f, 5e-12f, 6e-12f, -7e-12f, 0.0f});  // -6 pA bins to -5
    EXPECT_EQ(c.counts().front(), 1u);
    EXPECT_EQ(c.counts().back(), 1u);
    EXPECT_EQ(c.counts()[5], 1u);
    // 70000 is more than a 16-bit counter can hold.
    std::vector<float> many(70000, 0.0f);
    c.add(many);
    EXPECT_EQ(c.counts()[5], 70001u);
    EXPECT_EQ(live_bars(c, 1).y[10], 70001.0f);
}

TEST(HistogramBars, DefaultBoundsGive4001OnePicoampereBars) {
    Counts c(-2000, 2000);
    c.add(2000e-12);
    for (const Bars& bars : {live_bars(c, 1), file_bars(c, 1)}) {
        ASSERT_EQ(bars.groups(), 4001u);
        EXPECT_NEAR(bars.x.front() * 1e12, -2000.5, 1e-3);
        EXPECT_NEAR(bars.x.back() * 1e12, 2000.5, 1e-3);
        EXPECT_EQ(bars.y.back(), 1.0f);  // exactly the upper bound lands in the last bar
        EXPECT_EQ(bars.y[bars.y.size() - 2], 1.0f);
    }
}

TEST(HistogramBars, GroupSizeFollowsTheResolution) {
    struct Case {
        double scale;
        int b;
    } cases[] = {{0.3e-12, 1}, {3.7e-12, 3}, {0, 1}, {-5e-12, 1}, {std::nan(""), 1}, {1e300, 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(group_size(c.scale), c.b) << c.scale;

    Counts c(0, 9);
    for (int v = 0; v <= 9; ++v) c.add(v * 1e-12);
    // Ten values make three whole groups and the tenth value is left out. The first group starts
    // at 0 and is drawn from -1.5 to 1.5, the second starts at 3 and is drawn from 1.5.
    const Bars live = live_bars(c, 3);  // 10 / 3 groups, centred on their first value
    ASSERT_EQ(live.groups(), 3u);
    EXPECT_NEAR(live.x[0] * 1e12, -1.5, 1e-4);
    EXPECT_NEAR(live.x[1] * 1e12, 1.5, 1e-4);
    EXPECT_NEAR(live.x[2] * 1e12, 1.5, 1e-4);
    EXPECT_EQ(live.y[0], 3.0f);
    const Bars file = file_bars(c, 3);  // bars of three values side by side, last one partial
    ASSERT_EQ(file.groups(), 4u);
    EXPECT_NEAR(file.x[2] * 1e12, 2.5, 1e-4);
    EXPECT_EQ(file.y[6], 1.0f);
}

TEST(HistogramBars, TrimKeepsOneEmptyBarBesideTheData) {
    Counts c(-2000, 2000);
    for (int v = 10; v <= 20; ++v) c.add(v * 1e-12);
    Bars bars = live_bars(c, 1);
    // Eleven filled bars and an empty one on each side make 13, for the values 9 to 21. The lower
    // limit lies one below the first bar kept, the upper one on the last.
    const Limits limits = trim_empty_groups(bars, {-2000, 2000});
    ASSERT_EQ(bars.groups(), 13u);
    EXPECT_EQ(bars.y.front(), 0.0f);
    EXPECT_EQ(bars.y.back(), 0.0f);
    EXPECT_EQ(limits.lower, 8);
    EXPECT_EQ(limits.upper, 21);

    Counts empty(-5, 5);
    Bars none = live_bars(empty, 1);
    trim_empty_groups(none, {-5, 5});
    EXPECT_EQ(none.groups(), 1u);

    Bars nothing = live_bars(Counts(0, 1), 5);  // a group larger than the range
    const Limits fallback = trim_empty_groups(nothing, {0, 1});
    EXPECT_EQ(nothing.groups(), 0u);
    EXPECT_EQ(fallback.lower, 0);
    EXPECT_EQ(fallback.upper, 1);
}

TEST(HistogramMarkers, ReadoutsRoundAndStayWithinTheDisplay) {
    struct Case {
        double a, b;
        int lower, upper;
    } cases[] = {{15.7, 3.2, 3, 16}, {3.2, 15.7, 3, 16}, {-3000, 3000, -2000, 2000}, {-2.7, -1.2, -3, -1}};
    // Markers are rounded to the nearest value, unlike samples: -2.7 reads -3. The smaller one
    // becomes the lower read-out whatever their order.
    for (const auto& c : cases) {
        const Readout r = marker_readout(c.a * 1e-12, c.b * 1e-12, {-2000, 2000});
        EXPECT_EQ(r.lower, c.lower) << c.a;
        EXPECT_EQ(r.upper, c.upper) << c.b;
    }
    // 1 A is 1e12 pA, too much for a 32-bit int, so the value has to be limited before it is
    // converted.
    const Readout huge = marker_readout(1.0, 2.0, {-2000, 2000});
    EXPECT_EQ(huge.upper, 2000);
}

// Bounds fitted to a file's values leave one empty value beside each end and
// stay within the boxes' range; with no value the given bounds stay.
TEST(HistogramBounds, FitTheValuesSeenWithOneValueBesideEachEnd) {
    ValueRange values;
    EXPECT_EQ(fitted_bounds(values, 16383, {-2000, 2000}).lower, -2000);
    values.add(std::vector<float>{1.6e-12f, -2.2e-12f, std::nanf(""), 0.0f});  // bins 2, -1, 0
    const Limits b = fitted_bounds(values, 16383, {-2000, 2000});
    EXPECT_EQ(b.lower, -2);
    EXPECT_EQ(b.upper, 3);
    // The range keeps what it has seen, so these widen it to a million picoamperes each way, and
    // the bounds stop at 16383.
    values.add(std::vector<float>{1e-6f, -1e-6f});  // a microampere each way
    const Limits wide = fitted_bounds(values, 16383, {-2000, 2000});
    EXPECT_EQ(wide.lower, -16383);
    EXPECT_EQ(wide.upper, 16383);
}

TEST(HistogramTimes, ReadInTheUnitThatSuitsThemWithFourDigitsAtMost) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0.0323739, "32.37 ms"}, {0.21, "210 ms"}, {4.15, "4.15 s"},  {0, "0 s"},
                 {1.2, "1.2 s"},          {12345.6, "12346 s"}, {25e-6, "25 \u00b5s"}, {-0.5, "-500 ms"}};
    // The magnitude picks the unit, so -0.5 s reads in milliseconds, and trailing zeros are
    // dropped. Large times keep all their whole seconds: 12345.6 gives 12346.
    for (const auto& c : cases) EXPECT_EQ(seconds_text(c.seconds), c.text) << c.seconds;
}
