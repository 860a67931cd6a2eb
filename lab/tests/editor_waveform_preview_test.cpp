/*
 * Feeds protocols to the waveform preview and checks both the points it stores and the settings
 * its graph records. Each protocolChanged call rebuilds the time and value stores, which the graph
 * reads by pointer. Times are in seconds and levels in volts, while the stimuli are described in
 * milliseconds and millivolts.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "protocols/protocol.h"
#include "protocols/waveform_preview.h"

namespace {

Stimulus stimulus(bool with_delta, bool delay) {
    Stimulus s;
    flat_element f;  // 10 mV for 100 ms
    f.amplitude = 10;
    s.appendElement(f);
    if (with_delta) {
        // Appended unchanged, so the 0.02 V check further down rests on this type's default
        // values.
        delta_y_element d;  // 10 mV + 10 mV per sweep, 200 ms
        s.appendElement(d);
    }
    s.delta_delay_state = delay;
    s.delta_delay_value = 1000;
    return s;
}

struct PreviewFixture : ::testing::Test {
    WaveformPreview preview;
    Protocol protocol;
    RecordedPreviewGraph& graph() { return static_cast<RecordedPreviewGraph&>(*preview.previewGraph()); }
    std::size_t points() const { return preview.timeStore().samples[0].size(); }
};

TEST_F(PreviewFixture, SetsUpTheGraphForXyPairs) {
    EXPECT_TRUE(graph().data_pairs);
    EXPECT_EQ(graph().x_units, "s");
    EXPECT_EQ(graph().y_units, "V");
    EXPECT_EQ(graph().y_store, &preview.valueStore());
    EXPECT_EQ(graph().x_store, &preview.timeStore());
}

TEST_F(PreviewFixture, SweepsAndStepScanDrawing) {
    struct Case {
        const char* name;
        int sweeps;
        bool delta, delay;
        std::size_t points;
        bool step_scan;
    };
    // Each element takes two points: 3 sweeps of two elements plus a delay give 3 * 3 * 2 = 18.
    // Identical sweeps get no delay, hence 3 * 2 = 6.
    const std::vector<Case> cases = {
        {"one sweep", 1, true, true, 4, false},
        {"identical sweeps", 3, false, true, 6, false},
        {"delta sweeps with delay", 3, true, true, 18, true},
        {"no sweeps", 0, true, false, 0, false},
    };
    for (const auto& c : cases) {
        protocol.sweeps_per_run = c.sweeps;
        protocol.holding_voltage = {-0.05};
        // The second stimulus adds no points, as only channel 0 is drawn.
        protocol.stimuli = {stimulus(c.delta, c.delay), stimulus(false, false)};
        preview.protocolChanged(&protocol);
        EXPECT_EQ(points(), c.points) << c.name;
        EXPECT_EQ(graph().step_scan, c.step_scan) << c.name;
        EXPECT_EQ(graph().markers_shown, c.step_scan) << c.name;
        EXPECT_EQ(graph().channels, std::vector<int>{0});
    }
    // The last delta case: each sweep ends with one second at the holding level.
    protocol.sweeps_per_run = 3;
    // Needed again because the last case left zero sweeps and empty stores.
    protocol.stimuli = {stimulus(true, true)};
    preview.protocolChanged(&protocol);
    EXPECT_DOUBLE_EQ(graph().window_size, 2 * 3 * 3);
    EXPECT_DOUBLE_EQ(graph().plot_size, 6);
    EXPECT_EQ(graph().range_last, 4);
    const auto& t = preview.timeStore().samples[0];
    const auto& v = preview.valueStore().samples[0];
    // A sweep has six points: 0 and 1 flat, 2 and 3 delta, 4 and 5 the delay at holding level.
    EXPECT_FLOAT_EQ(v[5], -0.05f);
    EXPECT_FLOAT_EQ(t[5] - t[4], 1.0f);
    // Sweep two starts at point 6, so 8 opens its delta element: 10 mV + 10 mV = 0.02 V.
    EXPECT_FLOAT_EQ(v[8], 0.02f);  // the second sweep's delta level
}

TEST_F(PreviewFixture, WithoutStimuliTheStoresStayEmpty) {
    protocol.stimuli.clear();
    preview.protocolChanged(&protocol);
    EXPECT_EQ(points(), 0u);
    preview.protocolChanged(nullptr);
    EXPECT_EQ(points(), 0u);
}

TEST_F(PreviewFixture, CloseAsksTheFrameAndTheOtherButtonsDoNothing) {
    preview.show();
    QSignalSpy spy(&preview, &WaveformPreview::close_me);
    QTest::mouseClick(preview.findChild<QPushButton*>("pushButton"), Qt::LeftButton);
    QTest::mouseClick(preview.findChild<QPushButton*>("pushButton_3"), Qt::LeftButton);
    // Checked before the third click, so a signal from either of these buttons can't pass for the
    // expected one.
    EXPECT_EQ(spy.count(), 0);
    QTest::mouseClick(preview.findChild<QPushButton*>("pushButton_2"), Qt::LeftButton);
    EXPECT_EQ(spy.count(), 1);
}

}  // namespace
