// Right-hand pane of the IV step-scan wizard: a placeholder page, the
// stimulus panel, and the results tabs (resistance history graph, the
// resistance and IV table, the live step-scan graph and the IV graph). Owns
// each channel's 256-value resistance history and writes the IV results text
// file one step at a time.
#pragma once

#include <QHash>
#include <QStringList>
#include <QWidget>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/capture_data.h"
#include "graphs/graph_model.h"
#include <utility>

#include "pelmora_amp.h"
#include "protocols/amp_properties.h"

class AmpInterface;
class QPelmoraGraph;
class MultiStimulus;
class ProgramSettings;
class StimulusAcquisition;
namespace Ui {
class StepScanRight;
}

constexpr int resistance_history = 256;

class StepScanRight : public QWidget {
    Q_OBJECT
public:
    StepScanRight(QWidget* parent, ProgramSettings* settings, AmpInterface* amp);
    ~StepScanRight() override;

    void setupResistanceGraph();
    void appendResistance(int channel, float ohms);
    void refreshResistanceGraph();
    std::vector<double> getMarkerInfo() const { return marker_info; }
    bool saveFileState() const { return save_file_state; }
    const std::string& resultsFilename() const { return results_filename; }
    bool resultsFileOpen() const { return results_file.is_open(); }
    // The IV graph's units: the stimulus's and the channels' values' of the
    // amplifier ("V" and "A" without one).
    std::pair<std::string, std::string> resultsUnits() const;

signals:
    void setFilename(std::string filename);
    void enableContinueButton(bool button_state);

public slots:
    void updateStateInfo(bool back, bool next, QString title, int index);
    void setupStepScanRight(double sample_period_new);
    void updateGraphSize(double window_size, double plot_size, int iterations);
    void setupResultsRight(CaptureData* results_new, CaptureData* results_x_new, CaptureData* results_line_new,
                           int steps, double step_size, QString foldername_new);
    // The IV graph on the three stores, one graph a channel in the
    // amplifier's units, spanning `steps` steps of step_size from
    // first_level, first to last, also once its points arrive; without
    // steps, -100 to 100 mV.
    void bindResults(CaptureData* results_new, CaptureData* results_x_new, CaptureData* results_line_new, int steps,
                     double step_size, double first_level);
    // The step columns' headers: each column's step voltage, before its
    // values arrive.
    void setStepVoltages(const std::vector<double>& volts);
    // Step current_index of the scan: its table column, its results file
    // line, and the IV graph.
    void updateResults(int current_index);
    // Steps 0 .. steps - 1 again after their points changed: the table and
    // the IV graph, not the file.
    void showResults(int steps);
    void setSaveFile(bool save_file_state_new) { save_file_state = save_file_state_new; }
    void closeFile();
    // No results: the table's step columns go and the IV graph shows its
    // (emptied) stores over the steps given (see bindResults).
    void clearResults(int steps = 0, double step_size = 0, double first_level = 0);
    void startStimulusEditor();
    void programStimulus();
    void setupMultiStimulus();
    void updateMarkerInfo(std::vector<double> marker_info_new) { marker_info = std::move(marker_info_new); }

protected:
    void changeEvent(QEvent* event) override;

public:
    Ui::StepScanRight* ui;
    ProgramSettings* settings;
    AmpInterface* amp;
    pelmora_hw_props hw_props{};
    CaptureData resistance_data{0};
    CaptureData* results = nullptr;
    CaptureData* results_x = nullptr;
    CaptureData* results_line = nullptr;
    QStringList header_labels;
    std::vector<int> record_marker;
    std::string results_filename;
    std::ofstream results_file;
    // Step lines the scan owes its results file, and the lines written.
    int results_steps = 0;
    int results_lines = 0;
    bool save_file_state = false;
    MultiStimulus* multi_stimulus = nullptr;
    std::vector<double> marker_info;

private:
    // While step 7 scans, each graph of the Step Scan tab frames its
    // channel's sweeps as they arrive, widening as they reach further, and
    // frames them anew when the scan ends: the grid starts each scan in a
    // view of amperes, where the sweeps of channels that record volts lie far
    // outside or flat.
    void frameSweepViews(bool stopped);
    void frameView(QPelmoraGraph* g, const graph::Extent& values);
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool fitting_sweeps = false;
    // The values each graph's view frames in this scan.
    QHash<QPelmoraGraph*, graph::Extent> framed_graphs;

    void showStep(int current_index, bool write_file);
    // The IV graph on the three stores, one graph a channel in volts and
    // amperes, over `steps` steps of step_size.
    void setResultsGraph(CaptureData* results_new, CaptureData* results_x_new, CaptureData* results_line_new,
                         int steps, double step_size);

    AmpProperties stimulus_amp;
    std::unique_ptr<StimulusAcquisition> stimulus_acquisition;
};
