#include <gtest/gtest.h>

#include <QCoreApplication>

#include "graphs/qpelmoragraph.h"
#include "lab_test_support.h"
#include "protocols/protocol.h"
#include "protocols/stimulus_editor.h"
#include "protocols/waveform_preview.h"
#include "shell/program_settings.h"

namespace {

// 10 mV for 100 ms, then 10 mV + 10 mV per sweep for 200 ms (10 mV in the first).
Stimulus stimulus() {
    Stimulus s;
    flat_element f;
    f.amplitude = 10;
    s.appendElement(f);
    s.appendElement(delta_y_element{});
    return s;
}

// The time axis covers [first, last] and the value axis [low, high]: the
// window shows times [-t_offset, t_range - t_offset] and values
// [-y_offset, y_range - y_offset].
void expect_view_holds(const QPelmoraGraph& g, double first, double last, double low, double high) {
    const graph::Viewport v = g.viewport();
    EXPECT_LE(-v.t_offset, first + 1e-9);
    EXPECT_GE(v.t_range - v.t_offset, last - 1e-9);
    EXPECT_GT(v.y_range, 0);
    EXPECT_LE(-v.y_offset, low);
    EXPECT_GE(v.y_range - v.y_offset, high);
}

}  // namespace

TEST(PreviewGraph, WaveformPreviewDrawsInItsTraceGraph) {
    WaveformPreview preview;
    auto* widget = preview.findChild<QPelmoraGraph*>("graph_Preview");
    ASSERT_NE(widget, nullptr);
    auto* drawing = dynamic_cast<DrawingPreviewGraph<QPelmoraGraph>*>(preview.previewGraph());
    ASSERT_NE(drawing, nullptr);
    EXPECT_EQ(drawing->graph, widget);

    Protocol protocol;
    protocol.sweeps_per_run = 1;
    protocol.holding_voltage = {0.0};
    protocol.stimuli = {stimulus()};
    preview.protocolChanged(&protocol);
    ASSERT_FALSE(preview.timeStore().samples[0].empty());
    expect_view_holds(*widget, 0.0, 0.3, 0.01, 0.01);

    // A test's own graph replaces it; none restores the form's graph.
    RecordedPreviewGraph recorder;
    preview.setPreviewGraph(&recorder);
    EXPECT_EQ(preview.previewGraph(), &recorder);
    EXPECT_EQ(recorder.y_store, &preview.valueStore());
    preview.setPreviewGraph(nullptr);
    EXPECT_EQ(preview.previewGraph(), drawing);

    // The graph takes the window's spare height.
    preview.resize(587, 427);
    preview.show();
    QCoreApplication::processEvents();
    EXPECT_GT(widget->height(), 427 / 2);
}

TEST(PreviewGraph, StimulusEditorDrawsInItsTraceGraph) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    StimulusEditor editor(nullptr, &settings);
    auto* widget = editor.findChild<QPelmoraGraph*>("graph_Preview");
    ASSERT_NE(widget, nullptr);
    auto* drawing = dynamic_cast<DrawingPreviewGraph<QPelmoraGraph>*>(editor.previewGraph());
    ASSERT_NE(drawing, nullptr);
    EXPECT_EQ(drawing->graph, widget);
    EXPECT_TRUE(drawing->data_pairs);
    EXPECT_EQ(drawing->y_store, &editor.valueStore());
    EXPECT_EQ(drawing->x_store, &editor.timeStore());
    EXPECT_GE(widget->minimumHeight(), 100);
}
