// Live current-voltage curve of a running step protocol: for every sweep of a
// run, each channel's mean over the marker window, paired with the sweep's
// step voltage, and the straight line through the first two points.
#pragma once

#include <QObject>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "acquisition/capture_data.h"

class AmpInterface;
class ProgramSettings;
class Protocol;

class IVData : public QObject {
    Q_OBJECT
public:
    IVData(ProgramSettings* settings, AmpInterface* amp);
    ~IVData() override;

    // Reads amp_new's acquisition from the next setProtocol on.
    void setAmp(AmpInterface* amp_new);

    int sweepIndex() const { return sweep_index; }
    double windowLength() const { return window_length; }
    int markerStartSample() const { return marker_start_sample; }
    int markerEndSample() const { return marker_end_sample; }
    double samplePeriod() const { return sample_period; }

signals:
    void update_graphs();
    void autoScale();

public slots:
    void setProtocol(Protocol* protocol_new);
    void resetData();
    // As resetData, for the runs that follow ring run programmed_after of the
    // acquisition (those of a protocol it programmed then), however late
    // the reset comes.
    void resetDataAfterRun(std::uint64_t programmed_after);
    void frameReady();
    void updateMarkerInfo(std::vector<double> marker_info);
    CaptureData* getResults() { return &results; }
    CaptureData* getResultsX() { return &results_x; }
    CaptureData* getResultsLine() { return &results_line; }
    std::vector<double> getStepSizes() { return step_sizes; }
    // The level of the protocol's first step; NaN without a delta segment.
    double firstStepLevel() const
    {
        return delta_initials.empty() ? std::numeric_limits<double>::quiet_NaN() : delta_initials.front();
    }

private:
    int channelCount() const;
    void reset(std::optional<std::uint64_t> programmed_after);
    void setWindow(double start, double end);
    // Adds what the store holds of the current window to each channel's sum;
    // true once every channel has its whole window.
    bool gatherWindow(CaptureData& store, int n);
    void storePoint(int n);
    void restartWindow();

    AmpInterface* amp;
    ProgramSettings* settings;
    Protocol* protocol = nullptr;
    CaptureData results{0};
    CaptureData results_x{0};
    CaptureData results_line{0};
    bool has_write_positions = false;
    int sweep_index = 0;
    double window_length = 0;
    std::vector<double> step_sizes;
    double sample_period = 25e-6;
    int marker_start_sample = 0;
    int marker_end_sample = 0;
    std::vector<double> delta_initials;
    std::vector<double> delta_steps;
    int sweeps_per_run = 0;
    double holding = 0;

    // Each sweep's window is summed by the acquisition as its samples arrive
    // (a window tap on its store), per run, so the windows of a run are there
    // whenever this object gets to them, also after the next run began. Per
    // channel: the sum taken, whether it was taken, and whether the window
    // could not be read whole (a run cut short, a tap armed too late).
    void armTap();
    std::vector<long double> window_sum;
    std::vector<char> window_taken;
    std::vector<char> window_lost;
    // The run the current window is read from, once known; the last run read.
    bool run_known = false;
    std::uint64_t run = 0;
    std::uint64_t last_run = 0;
};
