// Amplitude histogram panel: one bar per whole pA value (or group of values)
// drawn as data pairs in a grid of graphs; counted from a capture file by a
// worker thread, or live from channel 0 of a running acquisition.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <limits>
#include <vector>

#include "acquisition/capture_data.h"
#include "graphs/graph_model.h"
#include "graphs/histogram_model.h"
#include "graphs/histogram_thread.h"

namespace Ui {
class Histogram;
}
class AcquireThread;
class AmpInterface;
class ProgramSettings;

class Histogram : public QWidget {
    Q_OBJECT
public:
    Histogram(QWidget* parent, ProgramSettings* settings);
    // Waits for a running computation before the worker's stores go.
    ~Histogram() override;

    void setFile(QString path);
    // Starts a computation, or queues one while a computation runs.
    void startHistogramThread();

    const histogram::Counts& liveCounts() const { return live_counts; }
    CaptureData* xStore() const { return x_points; }
    CaptureData* yStore() const { return y_points; }
    histogram::Limits displayLimits() const { return display; }
    HistogramThread& worker() { return thread; }

    Ui::Histogram* ui;

public slots:
    void updateMarkerPositions(std::vector<double> marker_positions_new);
    void drawMarkersChanged(bool draw_markers_state_new);
    void setLiveState(bool live_state_new);
    // Counts from amp_new's acquisition from its next start on; the previous
    // interface's thread is let go (it may be destroyed right after).
    void setAmp(AmpInterface* amp_new);
    void frameReady();
    void resetOnStart();
    void resetOnStop();
    void histogramDone(CaptureData* x_points_new, CaptureData* y_points_new,
                       std::vector<std::vector<int> >* histogram_buckets_out);
    void playbackVMarkersChanged(std::vector<double> markers_new);

private slots:
    void on_checkBox_Zeroes_toggled(bool);
    void on_pushButton_Debug_clicked();
    void on_Button_Histogram_clicked();
    void on_ToolButton_Histogram_clicked();
    void threadFinished();

private:
    void resetLiveStores();
    // Says which part of the file the bars count.
    void showCountedPart();
    // Samples a second of what the bars count; 0 when not known.
    double countedRate() const;
    // The bars of the first channel the graph shows.
    histogram::Bars shownBars() const;
    void countLive(std::int64_t from, std::int64_t to);

    ProgramSettings* settings;
    QString capture_file_path;
    histogram::Counts live_counts{-2000, 2000};
    CaptureData* x_points = nullptr;
    CaptureData* y_points = nullptr;
    CaptureData live_x{1}, live_y{1};
    int lower_bound = -2000, upper_bound = 2000;
    histogram::Limits display{-2000, 2000};
    std::vector<double> marker_positions;
    bool draw_markers = false;
    bool live = false;
    AmpInterface* amp = nullptr;
    QPointer<AcquireThread> live_thread;
    graph::RecordMarkerRef write_positions;
    int processed = 0;
    CaptureData* acquisition_store = nullptr;
    double scale = 1e-12;
    bool stopped = true;
    HistogramThread thread;
    bool rerun = false;
    // From a start until its finished() has been handled here: Qt reports the
    // thread as not running while it still delivers finished(), and a start in
    // that time would connect to the signal being delivered.
    bool run_in_hand = false;
    // The whole file until the playback's markers give a window.
    double start_time = 0.0, end_time = std::numeric_limits<double>::infinity();
    bool window_from_markers = false;
    // The markers are set around the counted values once, then left to the user.
    bool markers_placed = false;
    // The boundaries fit the file's values until the user sets them.
    bool bounds_from_data = true;
};
