// The grid of trace graphs beside a channel selector: one graph for all
// selected channels, or one per channel in a chosen number of columns, bound
// to one store in live, playback, pairs or results mode; viewports linked,
// display states handed to every graph, the graph area exported as an image.
#pragma once

#include <QPointer>
#include <QWidget>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "graphs/graph_model.h"

namespace Ui {
class GraphMulti;
}
class AcquireThread;
class AmpInterface;
class CaptureData;
class GraphOptions;
class Protocol;
class QPelmoraGraph;

class GraphMulti : public QWidget {
    Q_OBJECT
public:
    explicit GraphMulti(QWidget* parent = nullptr);
    ~GraphMulti() override;

    const std::vector<QPelmoraGraph*>& graphList() const { return graphs; }
    // The graph area as an image, as copied and saved.
    QPixmap grabGraphs();
    // The next acquisition of the live amplifier scales the graphs (see
    // liveRunStarted); with `each_run` every one does.
    void scaleOnNextFrame() { scale_requested = true; }
    void setScaleEachRun(bool each_run) { scale_each_run = each_run; }

    Ui::GraphMulti* ui;
    GraphOptions* options = nullptr;

signals:
    void updateMarkerPositions(std::vector<double> marker_positions);
    void drawMarkersChanged(bool draw_markers_state);
    void stepscanChanged(bool the_step_scan_state, std::vector<double> step_sizes);
    void close_me();

public slots:
    void drawLabels(bool enable);
    void frameReady();
    void samplePeriodChanged(double period);
    void setDomain(double x1, double x2);
    void update_graphs();
    void set_step_scan(bool step_scan_state_new);
    void setResults(bool results_state_new);
    void autoScale();
    void setDataPairsState(bool draw_pair_state_new);
    void drawMarkers(bool draw);
    void drawVMarkers(bool draw_v_markers_new);
    void drawVMarkerBoxes(bool draw_v_marker_boxes_new);
    void drawHMarkers(bool draw_h_markers_new);
    void drawHMarkerBoxes(bool draw_h_marker_boxes_new);
    void setHistogramState(bool hist_state_new);
    void setRedMarkerState(bool red_marker_state_new);
    void setMarkers(std::vector<double> incoming_markers);
    void first_run_ended();
    void resetMarkers();
    void zoomOut();

    void setData(AmpInterface* amp_new, CaptureData* capture_data);
    void setDataPlayback(CaptureData* capture_data, std::string x_units, std::string y_units,
                         std::vector<int>* record_marker);
    void setDataPairs(CaptureData* capture_data_new, CaptureData* capture_data_x_new, std::string x_units,
                      std::string y_units, std::vector<int>* record_marker);
    void setDataResults(CaptureData* capture_data_new, CaptureData* capture_data_x_new,
                        CaptureData* capture_data_line_new, std::string x_units, std::string y_units,
                        std::vector<int>* record_marker, int steps_new, double step_size_new);
    void selectedChannelsChanged(std::vector<int>& selected_channels_new);
    void resizeGrid(int dummy);
    void resizeGrid();
    void on_checkBox_Grid_toggled(bool checked);
    void setOnePer();
    // The level of the first IV step, for results graphs without points.
    void setResultsFirstLevel(double level);
    // The step levels the IV graphs span, first to last; NaN: the span
    // follows their points.
    void setResultsSpan(double first, double last);
    void setStepScanWindowSize(double window_size, double plot_size, int interations);
    void protocolChanged(Protocol* protocol_new);
    // One graph's view moved: with "Zoom Together" the others follow.
    void graphViewportChanged(double t_offset, double y_offset, double t_range, double y_range, double t_grid_size,
                              double y_grid_size);
    void on_checkBox_ZoomTogether_toggled(bool checked);
    void receiveMarkerPositions(std::vector<double> marker_positions_incoming);
    std::vector<double> getMarkers();
    void closeWindow();
    void showStimGraph(bool stim_show);
    void setStimGraphData(CaptureData* y_points, CaptureData* x_points, std::vector<int>* record_marker);
    void stimGraphAutoScale();
    void on_pushButton_GraphOptions_clicked();
    void copyImageToClipboard();
    void saveImageToFile();

private slots:
    // A run of the live amplifier starts. When scaling was asked for and the
    // run's shape (sample period, sweep, step scan, continuous) differs from
    // the one last scaled to, the graphs span the sweep from its first frame,
    // their values widening to take in what arrives, and once the first
    // sweep is whole (the first run ended, a continuous ring filled) they are
    // scaled to all it holds; all alike while "Zoom Together" is ticked. A
    // run of the same shape keeps the view (a user's zoom survives a restart).
    void liveRunStarted();
    void liveRunEnded();

protected:
    void changeEvent(QEvent* e) override;
    // The wheel over a graph of a grid that scrolls scrolls the grid; with
    // Alt or Ctrl held it zooms the graph.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void bindGraph(QPelmoraGraph* g);
    void setStepScanViewport(QPelmoraGraph* g, double plot);
    std::string ampUnits() const;
    // The selector lists `count` channels, all selected, unless it lists
    // them for `store` already (bound before as `bound`): binding the same
    // store again, as every run does, keeps the user's selection.
    void listChannels(const CaptureData* bound, const CaptureData* store, int count);

    AmpInterface* amp = nullptr;
    // The thread whose frames reach the grid; null once it is destroyed.
    QPointer<AcquireThread> live_thread;
    CaptureData* capture_data = nullptr;
    CaptureData* capture_data_x = nullptr;
    CaptureData* capture_data_line = nullptr;
    std::vector<QPelmoraGraph*> graphs;
    std::vector<int> selected_channels;
    graph::RecordMarkerRef record_marker;
    bool step_scan_state = false;
    bool results_state = false;
    std::string x_units = "X", y_units = "Y";
    double sample_period = 0.00005;
    // What decides the view of a live run.
    struct LiveShape {
        double period = 0, duration = 0;
        bool step_scan = false;
        int iterations = 0;
        bool continuous = false;
        bool operator==(const LiveShape&) const = default;
    };
    LiveShape liveShape() const;
    // The time window of a live run: the sweep, or what the ring holds.
    double liveDomain() const;
    // Whether the first sweep of a continuous run is whole (its ring filled).
    bool liveRingFilled() const;
    void fitLiveGraphs(bool grow);
    void finishLiveFit();
    bool scale_requested = false, scale_each_run = false;
    enum class LiveFit { none, armed, fitting };
    LiveFit live_fit = LiveFit::none;
    std::optional<LiveShape> scaled_shape;  // the shape of the last run scaled to
    double window_size = 1.0, plot_size = 1.0;
    int iterations = 0;
    bool draw_pair_state = false;
    bool hist_state = false;
    int steps = 0;
    double step_size = 0.0;
    double expected_duration = 0.0;
    double expected_run = 0.0;  // seconds of a run of the protocol without step scan
    double results_first = std::numeric_limits<double>::quiet_NaN();  // of the protocol's sweep, for graphs with no data
    double span_first = std::numeric_limits<double>::quiet_NaN(), span_last = span_first;
    bool red_marker_state = false;
    bool draw_v_markers = false, draw_v_marker_boxes = false, draw_h_markers = false, draw_h_marker_boxes = false;
    Protocol* protocol = nullptr;
};
