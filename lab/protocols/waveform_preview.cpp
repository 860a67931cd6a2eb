/*
 * Turns a protocol's first stimulus into time and value points and has a graph plot them. The
 * graph gets pointers to the two stores once, in setPreviewGraph; protocolChanged then sets the
 * scan options, refills the stores under their locks and rescales.
 */
#include "protocols/waveform_preview.h"

#include "protocols/protocol.h"
#include "graphs/qpelmoragraph.h"
#include "ui_waveform_preview.h"

WaveformPreview::WaveformPreview(QWidget* parent) : QWidget(parent), ui(new Ui::WaveformPreview) {
    ui->setupUi(this);
    drawing = std::make_unique<DrawingPreviewGraph<QPelmoraGraph>>(ui->graph_Preview);
    setPreviewGraph(nullptr);
}

WaveformPreview::~WaveformPreview() = default;

void WaveformPreview::setPreviewGraph(PreviewGraph* g) {
    // Null selects the built-in drawing graph, or own_graph while there is none.
    graph = g ? g : drawing ? drawing.get() : &own_graph;
    graph->setDataPairsState(true);
    graph->setStepScan(false);
    graph->setResults(false);
    graph->setUnits("s", "V");
    graph->setDataPairs(&value_store, &time_store);
    graph->setStimulusPlot(true);
}

void WaveformPreview::on_pushButton_2_clicked() { emit close_me(); }

void WaveformPreview::protocolChanged(Protocol* protocol_new) {
    std::vector<int> channels{0};
    graph->selectedChannelsChanged(channels);
    protocol = protocol_new;
    std::vector<pelmora_stimulus_segment_ex> segments;
    int sweeps = 0;
    // A protocol without stimuli previews as empty stores.
    if (protocol && !protocol->stimuli.empty()) {
        sweeps = protocol->sweeps_per_run;
        const Stimulus& s = protocol->stimuli.front();
        s.appendSegments(segments);
        const int n = sweepPointCount(segments);
        // Sweeps differ only when a segment has a delta, so step scan needs that and at least two
        // sweeps.
        if (sweeps >= 2 && hasDeltaSegment(segments)) {
            int plot_size = n;
            if (s.delta_delay_state) {
                const double holding = protocol->holding_voltage.empty() ? 0.0 : protocol->holding_voltage.front();
                // Adds a segment at the holding level between sweeps. Since n was counted before,
                // plot_size grows by its two points while the scan range below stays at n.
                segments.push_back({0, holding, 0, s.delta_delay_value / 1000, 0, 0, 0, 0});
                plot_size = n + 2;
            }
            // Two points per segment and sweep: 3 sweeps of 4 segments give 24.
            graph->setStepScanWindowSize(2.0 * sweeps * static_cast<double>(segments.size()), plot_size, sweeps);
            graph->setStepScan(true);
            graph->setStimulusPlot(true);
            graph->drawMarkers(true);
            graph->setStepScanRange(0, n);
        } else {
            graph->setStepScan(false);
            graph->drawMarkers(false);
        }
    } else {
        graph->setStepScan(false);
        graph->drawMarkers(false);
    }
    {
        // Both locks are held while the stores change, so a reader taking them never sees times
        // and values of different lengths; the block releases them before autoScale.
        QMutexLocker first(&time_lock);
        QMutexLocker second(&value_lock);
        plotStimulusSegments(segments, sweeps, time_store, value_store);
    }
    graph->autoScale();
}
