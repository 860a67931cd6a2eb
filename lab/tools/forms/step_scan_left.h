// Left pane of the IV step-scan wizard and its controller: the eight steps
// as pages of a stacked widget, the experiment settings, the resistance
// tests, the compensations and the step scan with its IV curve. It drives
// the amplifier through the library and the wizard interface's acquisition
// thread; everything here runs on the GUI thread.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "acquisition/capture_data.h"
#include "tools/step_scan_math.h"

class AcquireThread;
class QProgressDialog;
class AmpInterface;
class QTimer;
class AmplifierSettings;
class ProgramSettings;
class QScrollArea;
class ResistanceWidget;
class StepScanRight;
namespace Ui {
class StepScanLeft;
}

// The wizard's error callback: shows the library's message in a box titled
// "Error". Off the GUI thread the box is queued to it, so a failing worker or
// acquisition thread never waits on the GUI thread.
void step_scan_error_callback(int handle, int error_code, const wchar_t* message);

class StepScanLeft : public QWidget {
    Q_OBJECT
public:
    static constexpr int page_count = 8;

    StepScanLeft(QWidget* parent, ProgramSettings* settings, AmpInterface* amp, StepScanRight* right);
    ~StepScanLeft() override;

    void setAmp(AmpInterface* amp);
    Ui::StepScanLeft* form() const { return ui; }
    // Times the IV points of the acquired sweeps were computed anew for
    // another marker window.
    int ivComputations() const { return iv_recomputations; }

signals:
    void stateInfo(bool back, bool next, QString title, int index);
    void setGraphSize(double window_length, double plot_length, int iterations);
    void enableContinueButton(bool button_state);

public slots:
    void goNext();
    void goBack();
    void stopAcquisition();
    void deallocateResistanceWidgets();
    void setupResistanceGraphs();
    void setupHoleResistance();
    void setupWholeCell();
    void programTestPulse();
    void programExperimentPulse();
    void compensateJP(bool enable);
    void compensateRseries(bool enable);
    void compensateLeak(bool enable);
    int compensateLeakHelper();
    void compensateCapacitance(bool enable);
    int compensateCapacitanceHelper();
    void compensateArtifact(bool enable);
    int compensateArtifactHelper();
    void doExperimentSetup();
    void doCompensations();
    void doHoleResistance();
    void doSealResistance();
    void doWholeCell();
    void doStepScan();
    void doResults();
    void processStepScanData();
    void samplePeriodChanged(double sample_period_new);
    void updateStats();
    void writeResults();
    void frameReady();
    void setFilename(std::string filename);
    void calibrateDialogSettings(bool calibrate, bool scale);
    void writeResistancePassFail();
    void updateDeltaInfo(std::vector<int> deltas_new, std::vector<double> delta_initials_new,
                         std::vector<double> delta_steps_new, std::vector<double> segments_new, int iterations_new,
                         int stim_index_new, double holding_new);
    void updateMarkerInfo(std::vector<double> marker_info);
    void updateIVplot(std::vector<double> marker_info_new);

private slots:
    void on_pushButton_HWCal_clicked();
    void on_pushButton_OpenFolder_clicked();
    void on_pushButton_StepScan_clicked();
    void on_comboBox_Gain_currentIndexChanged(int index);
    void on_comboBox_Source_currentIndexChanged(int index);
    void on_lineEdit_Channels_editingFinished();
    void on_stackedWidget_currentChanged(int index);
    // Entering step 3: from the editor's Done until the compensations end a
    // busy indicator says what runs.
    void showBusy(const QString& text);
    void stimulusEditorDone();

protected:
    void changeEvent(QEvent* event) override;

private:
    bool validAmp() const;
    int handle() const;
    int channelCount() const;
    // Test-pulse fields in volts and seconds.
    struct PulseFields {
        double v_hold, t_hold, v_step, t_step;
    };
    PulseFields pulseFields() const;
    void resetMeasurements();
    void startResistanceTest(int test);
    void setProtocolControlsVisible(bool visible);
    void finishScan();
    // Steps 7 and 8 say the scan stopped before its last sweep, and why.
    void sayScanCutShort(const QString& why);
    // Whether the marker window of the next sweep lies within what the
    // acquisition has written so far.
    bool sweepWindowAcquired() const;
    // A scan that does not start shows nothing of the one before it: no
    // results file, no IV points, and Continue off.
    void showNoScan();
    // Step 8 names the results file of the scan (or says there is none).
    void showResultsFile();
    // Sizes the acquisition store for the scan's sweeps before it starts;
    // false, after telling the user, when the scan cannot be held.
    bool sizeScanStore(AcquireThread* thread);
    // The sweep of point k: its store window and step.
    step_scan::IVSweep pointSweep(int k, int sweeps) const;
    // The steps of the chosen delta segment: count, step and first level
    // (volts); none without delta information.
    struct PlannedSteps {
        int steps;
        double step;
        double first;
    };
    PlannedSteps plannedSteps() const;
    // The IV points of sweeps 0 .. sweeps - 1 from the first sweep's window.
    void recomputeSweeps(int sweeps);
    // Whether the IV points of the acquired sweeps are those of the marker
    // window in force.
    bool ivCurrent() const;
    // The IV points for the marker window in force, unless they are already.
    void recomputeIV();
    // The acquisition ended: a scan whose sweeps it did not all deliver
    // stopped there.
    void acquisitionEnded();
    // Gives back the points, table columns and store of the last scan.
    void releaseScan();
    // Runs body on a worker while a busy indicator (the step's, or one of
    // its own) shows text.
    void runWorker(const QString& text, std::function<void()> body);
    void closeBusy();

    QProgressDialog* busy = nullptr;
    bool entering_protocol_step = false;

    // Times the IV points of all acquired sweeps were computed anew.
    int iv_recomputations = 0;
    // Set once the events queued before the scan's run started are handled:
    // an end of acquisition after it is the scan's.
    bool scan_run_armed = false;
    // The last scan ended before its last sweep.
    bool scan_stopped = false;
    // The stimulus reported at the protocol step's entry has no delta segment.
    bool no_delta_segments = false;
    // "No Delta Segments" was said in the action running now.
    bool no_delta_said = false;
    // The marker window (seconds) whose IV points the scan's results file holds.
    std::pair<double, double> file_window{0, 0};

    // The preview reports its markers with every paint: a changed window is
    // computed after the paint, once for the latest window.
    QTimer* iv_timer = nullptr;

    QScrollArea* pages_area = nullptr;

public:
    Ui::StepScanLeft* ui;
    ProgramSettings* settings;
    AmpInterface* amp;
    StepScanRight* right;
    AmplifierSettings* amp_settings = nullptr;
    std::vector<int> selected_channels;
    std::vector<ResistanceWidget*> resistance_widgets;
    int current_page = 0;
    int requested_page = 0;
    double rhole_max = 0, rhole_min = 0;
    double rseal_max = 0, rseal_min = 0;
    double rwhole_max = 0, rwhole_min = 0;
    double window_length = 0;
    double plot_length = 0;
    CaptureData results{0};
    CaptureData results_x{0};
    CaptureData results_line{0};
    double sample_period = 0.00005;
    int resistance_test = 0;
    int sweep_index = 0;
    // A scan takes the acquisition's frames from its start to its end.
    bool scanning = false;
    QString foldername;
    std::vector<double> rhole_values, rseal_values, rwhole_values;
    std::vector<bool> channel_passed;
    std::vector<int> deltas;
    std::vector<double> delta_initials, delta_steps, segments;
    int iterations = 0;
    int stim_index = 0;
    double holding = 0;
    double marker_start = 0, marker_end = 0;
    // Sweeps the last scan processed live; the recomputations stay within them.
    int sweeps_acquired = 0;
    // The window (sample offsets within a sweep) of the IV points and the
    // sweeps they hold for it.
    long long iv_first = -1, iv_end = -1;
    int iv_sweeps = 0;
    // Sweeps the board plays in a scan: the delta sequence's `iterations`
    // steps, repeat-count times over; each is a point of its step.
    int sweeps_played = 0;
    // Run samples of one sweep, and the samples of each sweep that the scan's
    // store keeps (from the sweep's start: what the graphs draw and the
    // windows read).
    long long sweep_samples = 0;
    long long kept_samples = 0;
    // Test-pulse fields taken on the GUI thread for a compensation worker.
    PulseFields comp_pulse{0, 0, 0, 0};
};
