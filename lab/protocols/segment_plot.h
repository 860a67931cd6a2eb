// Step plots of rendered stimuli: the points that draw a list of amplifier
// segments as a staircase over a number of sweeps, and the line geometry of
// the small stimulus graph.
#pragma once

#include <QMutex>

#include <array>
#include <vector>

#include "pelmora_amp.h"

// A one-channel sample store with the part of the capture store's interface
// that plotting uses: channel count, a lock per channel, clear and resize.
class PlotStore {
public:
    explicit PlotStore(int channel_count = 1) { setChannelCount(channel_count); }
    PlotStore(const PlotStore&) = delete;
    PlotStore& operator=(const PlotStore&) = delete;

    void setChannelCount(int n) { channel_count = n < 0 ? 0 : (n > 1 ? 1 : n); }
    void clear(int channel) {
        if (channel == 0 || channel < 0) {
            QMutexLocker lock(&channel_mutex[0]);
            std::vector<float>().swap(samples[0]);
        }
    }
    void resizeSamples(unsigned count, int channel) {
        if (channel == 0 || channel < 0) samples[0].resize(count, 0.0f);
    }

    int channel_count = 1;
    std::array<QMutex, 1> channel_mutex;
    std::array<std::vector<float>, 1> samples;
};

// The points of the step plot: two per level (its start and its end), the
// sweeps one after the other on one time axis. Times in seconds from the
// start of the first sweep, values in stimulus units.
struct StepPlot {
    std::vector<double> times;
    std::vector<double> values;
};
StepPlot stepPlotPoints(const std::vector<pelmora_stimulus_segment_ex>& segments, int sweeps);

// Empties both stores (one channel each) and writes the step plot of the
// segments over sweeps into them; prints the start-plus-duration and the
// duration of every constant level to standard output.
template <class Store>
void plotStimulusSegments(const std::vector<pelmora_stimulus_segment_ex>& segments, int sweeps, Store& time_store,
                          Store& value_store);

// Points of one sweep (two per level; a ramp has one level per stair) and the
// length in seconds of one sweep as rendered (the first sweep's durations).
int sweepPointCount(const std::vector<pelmora_stimulus_segment_ex>& segments);
double sweepDuration(const std::vector<pelmora_stimulus_segment_ex>& segments);
bool hasDeltaSegment(const std::vector<pelmora_stimulus_segment_ex>& segments);

// Line geometry of the stimulus graph: every sweep's segments as lines in a
// widget of width x height pixels, red on white.
struct GraphLine {
    double x1, y1, x2, y2;
};
struct StimulusGraphBounds {
    double top = 0;
    double bottom = 0;
    double total_time = 0;
};
StimulusGraphBounds stimulusGraphBounds(const std::vector<pelmora_stimulus_segment_ex>& segments, int sweeps);
std::vector<GraphLine> stimulusGraphLines(const std::vector<pelmora_stimulus_segment_ex>& segments, int sweeps,
                                          int width, int height);

template <class Store>
void plotStimulusSegments(const std::vector<pelmora_stimulus_segment_ex>& segments, int sweeps, Store& time_store,
                          Store& value_store) {
    for (Store* s : {&time_store, &value_store}) {
        s->setChannelCount(1);
        s->clear(-1);
        s->resizeSamples(0, -1);
    }
    const StepPlot plot = stepPlotPoints(segments, sweeps);
    const auto n = static_cast<unsigned>(plot.times.size());
    time_store.resizeSamples(n, -1);
    value_store.resizeSamples(n, -1);
    for (unsigned i = 0; i < n; ++i) {
        time_store.samples[0][i] = static_cast<float>(plot.times[i]);
        value_store.samples[0][i] = static_cast<float>(plot.values[i]);
    }
}
