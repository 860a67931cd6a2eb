// The playback page: shows a recorded capture file section by section in a
// grid of graphs, read by its playback thread, sets the graphs up from the
// protocol text the recording stored in the file (sweeps, markers) and
// computes an IV curve for the main window's IV window. GUI thread only;
// the playback thread fills the page's store beside it.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/capture_data.h"
#include "file_conversion/playback_protocol.h"
#include "file_conversion/playback_thread.h"
#include "pelmora_qrf.h"

class ProgramSettings;
class QEvent;

namespace Ui {
class FlowPlayback;
}

class FlowPlayback : public QWidget {
    Q_OBJECT
public:
    FlowPlayback(QWidget* parent, ProgramSettings* settings);
    // Stops and joins the playback thread before the form and the stores go.
    ~FlowPlayback() override;

    void setCaptureFilename(QString name);
    // Reads the file's header and protocol text, sets up the graphs and the
    // section list, and plays section 0. A file that cannot be read gives an
    // error box and leaves the page empty.
    void loadCapture(QString file);
    // The IV stores from the markers of every whole sweep (see
    // on_pushButton_IV_clicked); a recording cut short gives fewer points
    // than its protocol's sweeps.
    void computeIV();

    static constexpr std::uint64_t sectionLength = 1200000;

    Ui::FlowPlayback* form() const { return ui; }
    CaptureData* playback() { return &playbackData; }
    PlaybackThread* thread() { return &playbackThread; }
    const std::vector<double>& markerPair() const { return markers; }
    int sweeps() const { return sweepsPerRun; }
    double rate() const { return samplingRate; }
    // Samples per channel of one sweep, from the protocol stored in the file.
    std::uint64_t sweepSamples() const { return sweepLength; }
    // Points of the last IV computation: the whole sweeps the file holds.
    int ivSweeps() const { return wholeSweeps; }
    // The unit of the file's channel values ("A" when the file names none).
    const std::string& units() const { return valueUnits; }
    // Graph updates are paced to this interval while the thread plays.
    static constexpr int frame_interval_ms = 16;

signals:
    void createHistogram(QString hist_file);
    // steps: the points, one a whole sweep; sweeps: the protocol's sweeps per
    // run; units: the unit of the channels' values; first_level: the first
    // step's level (NaN without a delta segment).
    void createIV(QString hist_file, CaptureData* results, CaptureData* results_x, CaptureData* results_line, int steps,
                  double step_size, int sweeps, QString units, double first_level);
    void autoScale_iv();
    void playbackVMarkersChanged(std::vector<double> markers_new);

public slots:
    void enableHistButton();
    void updateMarkerPositions(std::vector<double> marker_positions);
    void on_pushButton_Histogram_clicked();

private slots:
    void on_comboBox_Section_currentIndexChanged(int index);
    void on_pushButton_IV_clicked();
    void on_checkBox_PlotFull_toggled(bool checked);
    void on_ToolButton_Capture_clicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    void playSection(std::uint64_t first, std::uint64_t last);
    void stopPlayback();
    void applyDisplayMode();
    void showEmpty();
    void dataArrived();
    void repaintGraphs();
    void playbackEnded();

    Ui::FlowPlayback* ui;
    ProgramSettings* settings;
    CaptureData playbackData{0};
    PlaybackThread playbackThread;
    int readerHandle = -1;
    qrf_file_info fileInfo{};
    QString captureFilename;
    double samplingRate = 20000.0;
    int sweepsPerRun = 1;
    bool plotFull = false;
    CaptureData results{0};
    CaptureData results_x{0};
    CaptureData results_line{0};
    double holdingVoltage = 0.0;
    std::vector<double> deltaValues;
    std::vector<double> deltaSteps;
    std::vector<double> markers;
    bool loaded = false;
    std::uint64_t playedFirst = 0;  // file position of the section played last
    std::uint64_t sweepLength = 0;  // samples per channel of one sweep
    int wholeSweeps = 0;
    std::string valueUnits = "A";
    bool fitPending = false;     // the view fits the file once its first section is played
    bool repaintPending = false;  // data arrived while the pacing timer ran
    QTimer paceTimer;
    std::uint64_t runsStarted = 0;
    std::uint64_t runsEnded = 0;
};
