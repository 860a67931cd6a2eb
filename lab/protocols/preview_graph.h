// What the stimulus previews ask of a trace graph: draw a value store against
// a time store, step-scan drawing with its window geometry, and a pair of
// time markers. RecordedPreviewGraph keeps the last request of each kind;
// DrawingPreviewGraph also hands every request on to a trace graph.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "acquisition/capture_data.h"

// Decouples the code that asks for a preview from the widget that paints it. Callers use the
// abstract interface; the recording class turns each call into plain public fields that can be
// read back, and the template first runs that recording and then repeats the call on its graph.
// Value stores travel through as raw pointers that nothing here frees, so whoever supplies them
// must keep them alive while a graph may still read them. The marker, scaling and duration calls
// are followed by an update() on the graph, apart from setMarkerBoundaries, which just passes its
// limits on.
class PreviewGraph {
public:
    virtual ~PreviewGraph() = default;
    virtual void setUnits(const std::string& x_units, const std::string& y_units) = 0;
    virtual void setDataPairsState(bool state) = 0;
    virtual void setDataPairs(CaptureData* y_store, CaptureData* x_store) = 0;
    virtual void setStepScan(bool state) = 0;
    virtual void setResults(bool state) = 0;
    virtual void setStimulusPlot(bool state) = 0;
    // The list is taken by non-const reference, so an implementation is free to alter the caller's
    // vector; callers need a named vector, not a temporary.
    virtual void selectedChannelsChanged(std::vector<int>& channels) = 0;
    virtual void setStepScanWindowSize(double window_size, double plot_size, int iterations) = 0;
    virtual void setStepScanRange(int first, int last) = 0;
    virtual void drawMarkers(bool state) = 0;
    virtual void setMarkers(std::vector<double> positions) = 0;
    // Limits within which a marker can be dragged.
    virtual void setMarkerBoundaries(double lower, double upper) = 0;
    virtual void autoScale() = 0;
    // The sweep the stimulus plays in (s): what a graph without points spans.
    virtual void setExpectedDuration(double seconds) = 0;
};

// Needs no widget, so preview logic can run and be inspected without a display. Values are stored
// as given: no range, order or null check happens here.
class RecordedPreviewGraph : public PreviewGraph {
public:
    void setUnits(const std::string& x, const std::string& y) override {
        x_units = x;
        y_units = y;
    }
    void setDataPairsState(bool s) override { data_pairs = s; }
    // The value store comes first and the time store second. The pointers are kept, not the data,
    // so later changes to a store are visible through these fields.
    void setDataPairs(CaptureData* y, CaptureData* x) override {
        y_store = y;
        x_store = x;
    }
    void setStepScan(bool s) override { step_scan = s; }
    void setResults(bool s) override { results = s; }
    void setStimulusPlot(bool s) override { stimulus_plot = s; }
    void selectedChannelsChanged(std::vector<int>& c) override { channels = c; }
    void setStepScanWindowSize(double w, double p, int it) override {
        window_size = w;
        plot_size = p;
        iterations = it;
    }
    void setStepScanRange(int f, int l) override {
        range_first = f;
        range_last = l;
    }
    void drawMarkers(bool s) override { markers_shown = s; }
    void setMarkers(std::vector<double> p) override { markers = std::move(p); }
    void setMarkerBoundaries(double lower, double upper) override { marker_boundaries = {lower, upper}; }
    // The request carries no argument, so a count is kept: two calls in a row leave 2, where a
    // flag could not tell them from one.
    void autoScale() override { ++auto_scales; }
    void setExpectedDuration(double seconds) override { expected_duration = seconds; }

    std::string x_units = "X", y_units = "Y";
    bool data_pairs = false, step_scan = false, results = false, stimulus_plot = false, markers_shown = false;
    CaptureData* y_store = nullptr;
    CaptureData* x_store = nullptr;
    std::vector<int> channels;
    double window_size = 0, plot_size = 0;
    int iterations = 0, range_first = 0, range_last = 0, auto_scales = 0;
    double expected_duration = 0;
    std::vector<double> markers;
    // Lower limit first, upper limit second; both are 0 until boundaries are set.
    std::pair<double, double> marker_boundaries{0, 0};
};

// Records like RecordedPreviewGraph and draws through Graph (QPelmoraGraph),
// which reads the stores under their channel locks when it paints.
template <class Graph>
class DrawingPreviewGraph : public RecordedPreviewGraph {
public:
    // The graph is not owned and is used without a null check, so it must exist before the first
    // request and outlive this object.
    explicit DrawingPreviewGraph(Graph* graph) : graph(graph) {}

    void setUnits(const std::string& x, const std::string& y) override {
        RecordedPreviewGraph::setUnits(x, y);
        graph->setUnits(x, y);
    }
    void setDataPairsState(bool s) override {
        RecordedPreviewGraph::setDataPairsState(s);
        graph->setDataPairsState(s);
    }
    void setDataPairs(CaptureData* y, CaptureData* x) override {
        RecordedPreviewGraph::setDataPairs(y, x);
        // The interface offers two stores, so the graph's third argument is passed as null.
        graph->setDataPairs(y, x, nullptr);
    }
    void setStepScan(bool s) override {
        RecordedPreviewGraph::setStepScan(s);
        graph->setStepScan(s);
    }
    void setResults(bool s) override {
        RecordedPreviewGraph::setResults(s);
        graph->setResults(s);
    }
    void setStimulusPlot(bool s) override {
        RecordedPreviewGraph::setStimulusPlot(s);
        graph->setStimulusPlot(s);
    }
    void selectedChannelsChanged(std::vector<int>& c) override {
        // The copy is recorded before the graph sees the list, so a change the graph makes to it
        // reaches the caller but not the record.
        RecordedPreviewGraph::selectedChannelsChanged(c);
        graph->selectedChannelsChanged(c);
    }
    void setStepScanWindowSize(double w, double p, int it) override {
        RecordedPreviewGraph::setStepScanWindowSize(w, p, it);
        graph->setStepScanWindowSize(w, p, it);
    }
    void setStepScanRange(int f, int l) override {
        RecordedPreviewGraph::setStepScanRange(f, l);
        graph->setStepScanRange(f, l);
    }
    void drawMarkers(bool s) override {
        RecordedPreviewGraph::drawMarkers(s);
        graph->drawMarkers(s);
        graph->update();
    }
    void setMarkers(std::vector<double> p) override {
        // This call copies p into the record, and the next one moves p away. In the opposite order
        // the record would receive a moved-from vector.
        RecordedPreviewGraph::setMarkers(p);
        graph->setMarkers(std::move(p));
        graph->update();
    }
    void setMarkerBoundaries(double lower, double upper) override {
        RecordedPreviewGraph::setMarkerBoundaries(lower, upper);
        graph->setMarkerBoundaries(lower, upper);
    }
    void autoScale() override {
        RecordedPreviewGraph::autoScale();
        graph->autoScale();
        graph->update();
    }
    void setExpectedDuration(double seconds) override {
        RecordedPreviewGraph::setExpectedDuration(seconds);
        graph->setExpectedDuration(seconds);
        graph->update();
    }

    // The pointer itself is const: one wrapper serves one graph for its whole life, and cannot be
    // reassigned.
    Graph* const graph;
};
