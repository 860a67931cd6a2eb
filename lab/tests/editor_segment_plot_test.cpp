/*
 * Checks the functions that turn a list of stimulus segments into drawable data. Segments pass
 * through plotStimulusSegments or stepPlotPoints into parallel time and value points, two for each
 * level, one sweep after the other. The summary functions predict the size and length of one
 * sweep, and the graph functions scale the same segments to pixel lines. In these segments type 0
 * is a fixed level, type 1 a level that changes per sweep and type 2 a staircase ramp.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "protocols/segment_plot.h"

namespace {

// Deltas and stairs default to zero, so a plain level needs four arguments; the last two fields
// stay 0 throughout.
pelmora_stimulus_segment_ex seg(int type, double value, double value_delta, double duration,
                                double duration_delta = 0, int ramp_steps = 0) {
    return {type, value, value_delta, duration, duration_delta, ramp_steps, 0, 0};
}

// Expected numbers are narrowed to float here because the plot stores hold float samples.
std::vector<float> f(std::initializer_list<double> v) {
    std::vector<float> out;
    for (double d : v) out.push_back(static_cast<float>(d));
    return out;
}

// times and values run in parallel: entry i of both describes one point.
struct PlotCase {
    const char* name;
    std::vector<pelmora_stimulus_segment_ex> segments;
    int sweeps;
    std::vector<float> times;
    std::vector<float> values;
};

TEST(SegmentPlot, PointsPerSegmentType) {
    // In the delta case the durations are 0.2, 0.3 and 0.4, so the levels end at 0.2, 0.5 and 0.9
    // while the value climbs from 0.01 to 0.03. The ramp's three stairs stand at 0, -0.005 and
    // -0.01, and the second sweep starts at 0 again.
    const std::vector<PlotCase> cases = {
        {"empty list", {}, 3, {}, {}},
        {"no sweeps", {seg(0, 0.02, 0, 0.1)}, 0, {}, {}},
        {"level repeated", {seg(0, 0.02, 0, 0.1)}, 2, f({0, 0.1, 0.1, 0.2}), f({0.02, 0.02, 0.02, 0.02})},
        {"delta level grows per sweep",
         {seg(1, 0.01, 0.01, 0.2, 0.1)},
         3,
         f({0, 0.2, 0.2, 0.5, 0.5, 0.9}),
         f({0.01, 0.01, 0.02, 0.02, 0.03, 0.03})},
        {"ramp restarts every sweep",
         {seg(2, 0, -0.005, 0.001, 0, 3)},
         2,
         f({0, 0.001, 0.001, 0.002, 0.002, 0.003, 0.003, 0.004, 0.004, 0.005, 0.005, 0.006}),
         f({0, 0, -0.005, -0.005, -0.01, -0.01, 0, 0, -0.005, -0.005, -0.01, -0.01})},
        {"ramp without stairs and unknown type add nothing",
         {seg(2, 1, 1, 1, 0, 0), seg(2, 1, 1, 1, 0, -4), seg(7, 1, 1, 1), seg(0, 0.5, 0, 0.25)},
         1,
         f({0, 0.25}),
         f({0.5, 0.5})},
    };
    for (const auto& c : cases) {
        PlotStore time_store, value_store;
        time_store.samples[0] = {9, 9, 9};  // leftovers of an earlier plot go
        // Starts without a channel, so the plot call has to set up the single channel itself.
        value_store.setChannelCount(0);
        plotStimulusSegments(c.segments, c.sweeps, time_store, value_store);
        EXPECT_EQ(time_store.channel_count, 1) << c.name;
        EXPECT_EQ(value_store.channel_count, 1) << c.name;
        // The sizes must match before the loop, which indexes both vectors.
        ASSERT_EQ(time_store.samples[0].size(), c.times.size()) << c.name;
        ASSERT_EQ(value_store.samples[0].size(), c.values.size()) << c.name;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_FLOAT_EQ(time_store.samples[0][i], c.times[i]) << c.name << " time " << i;
            EXPECT_FLOAT_EQ(value_store.samples[0][i], c.values[i]) << c.name << " value " << i;
        }
    }
}

// Plotting is quiet: a wide scan plots its levels thousands of times.
TEST(SegmentPlot, PlottingWritesNothingToTheStandardStreams) {
    PlotStore t, v;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    plotStimulusSegments({seg(0, 0.02, 0, 0.1), seg(1, 0, 0, 0.3), seg(2, 0, 1, 0.01, 0, 3)}, 2, t, v);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Two sweeps of five levels, one flat, one delta and three stairs, with two points each.
    ASSERT_EQ(t.samples[0].size(), 2u * 2 * 5);
    EXPECT_FLOAT_EQ(t.samples[0].back(), 2 * (0.1 + 0.3 + 0.03));
}

TEST(SegmentPlot, TimeSumKeepsDoublePrecisionOverManyLevels) {
    // 100000 levels of 0.1 ms: a float running sum drifts by whole samples.
    const StepPlot p = stepPlotPoints(std::vector<pelmora_stimulus_segment_ex>(100000, seg(1, 0, 0, 0.0001)), 1);
    EXPECT_NEAR(p.times.back(), 10.0, 1e-9);
}

TEST(SegmentPlot, SweepSummaries) {
    const std::vector<pelmora_stimulus_segment_ex> s = {seg(0, 0, 0, 0.1), seg(1, 0, 0, 0.2, 0.5),
                                                        seg(2, 0, 1, 0.01, 0, 4), seg(2, 0, 1, 0.01, 0, -1)};
    // The ramp with -1 stairs adds neither points nor time. The duration is 0.1 + 0.2 + 4 * 0.01 =
    // 0.34; the duration delta of 0.5 is left out.
    EXPECT_EQ(sweepPointCount(s), 2 + 2 + 8);
    EXPECT_NEAR(sweepDuration(s), 0.34, 1e-12);
    EXPECT_TRUE(hasDeltaSegment(s));
    EXPECT_FALSE(hasDeltaSegment({seg(0, 0, 0, 1)}));
}

TEST(StimulusGraphGeometry, EqualLevelsDrawOneLineAcrossTheMiddle) {
    const auto lines = stimulusGraphLines({seg(0, 0.02, 0, 0.1), seg(0, 0.02, 0, 0.1)}, 1, 200, 100);
    const StimulusGraphBounds b = stimulusGraphBounds({seg(0, 0.02, 0, 0.1)}, 1);
    // Equal levels have no span to scale by, so the bounds lie one unit either side of 0.02, which
    // puts the line at half the height.
    EXPECT_DOUBLE_EQ(b.top, 1.02);
    EXPECT_DOUBLE_EQ(b.bottom, -0.98);
    ASSERT_EQ(lines.size(), 3u);  // level, joining edge, level
    for (const auto& l : lines) {
        EXPECT_DOUBLE_EQ(l.y1, 50);
        EXPECT_DOUBLE_EQ(l.y2, 50);
    }
    EXPECT_DOUBLE_EQ(lines.front().x1, 0);
    EXPECT_DOUBLE_EQ(lines.back().x2, 200);
}

TEST(StimulusGraphGeometry, RampsSlopeAndDeltaLevelsStepPerSweep) {
    // Ramp 0 -> 0.4 over 4 stairs of 0.25 s, then a delta level 0 (+1 per sweep) for 1 s; 2 sweeps.
    const std::vector<pelmora_stimulus_segment_ex> s = {seg(2, 0, 0.1, 0.25, 0, 4), seg(1, 0, 1, 1)};
    const StimulusGraphBounds b = stimulusGraphBounds(s, 2);
    // One sweep is 4 * 0.25 + 1 = 2 s, and there are two.
    EXPECT_DOUBLE_EQ(b.total_time, 4);
    EXPECT_DOUBLE_EQ(b.top, 2.2);  // highest: 0 + 2 * 1, plus a tenth of the span
    const auto lines = stimulusGraphLines(s, 2, 400, 100);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_DOUBLE_EQ(lines[0].x1, 0);
    // 400 pixels for 4 s make the 1 s ramp 100 pixels wide.
    EXPECT_DOUBLE_EQ(lines[0].x2, 100);
    EXPECT_GT(lines[0].y1, lines[0].y2);  // upward slope: y grows downwards
    // Second sweep's delta level stands one unit higher than the first's.
    EXPECT_LT(lines[6].y1, lines[2].y1);
    EXPECT_DOUBLE_EQ(lines[6].x2, 400);
}

TEST(StimulusGraphGeometry, NothingToDrawWithoutSegmentsOrLength) {
    EXPECT_TRUE(stimulusGraphLines({}, 3, 100, 100).empty());
    // A segment of zero duration leaves no time axis to scale to.
    EXPECT_TRUE(stimulusGraphLines({seg(0, 1, 0, 0)}, 1, 100, 100).empty());
    EXPECT_TRUE(stimulusGraphLines({seg(0, 1, 0, 1)}, 0, 100, 100).empty());
}

}  // namespace
