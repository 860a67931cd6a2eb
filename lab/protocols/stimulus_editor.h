// The stimulus editor: a stimulus as a left-to-right row of element editors,
// its sweep and repeat counts, a preview of its sweeps with a marker pair,
// and the stimulus files of the user directory. Runs as a dialog over the
// files, or embedded (one per protocol stimulus) without the file column.
#pragma once

#include <QDialog>
#include <QMutex>
#include <memory>
#include <vector>

#include "protocols/preview_graph.h"
#include "protocols/segment_plot.h"
#include "protocols/stimulus.h"

struct AmpProperties;
class ProgramSettings;
class QLabel;
class StimulusElement;
namespace Ui {
class StimulusEditorClass;
}

class StimulusEditor : public QDialog {
    Q_OBJECT
public:
    // parent is not used: the dialog has none until a page adopts it.
    StimulusEditor(QWidget* parent, ProgramSettings* settings);
    ~StimulusEditor() override;

    void setStepScanState(bool state);
    bool stepScanState() const { return step_scan_state; }
    // Hides the file column, then shows the stimulus.
    void setStimulus(const Stimulus& stimulus);
    // Writes the editor's stimulus (elements, counts, delay, markers) into stimulus.
    void storeStimulus(Stimulus& stimulus) const;
    void loadStimulus(const Stimulus& stimulus);

    // The graph that draws the preview (not owned); null restores the
    // built-in recorder.
    void setPreviewGraph(PreviewGraph* graph);
    PreviewGraph* previewGraph() const { return graph; }
    // The protocol's sweep (s): the preview spans it while it has no points.
    void setSweepDuration(double seconds);

    const std::vector<StimulusElement*>& elementRows() const { return rows; }
    const std::vector<double>& getMarkers() const { return markers; }
    bool isModified() const { return modified; }
    // Done (or Program Step Scan) closed the editor: its highlighted file is
    // the one chosen. Escape and the window's close choose nothing.
    bool closedByDone() const { return closed_by_done; }
    int currentFileRow() const { return current_file_row; }
    float totalDuration() const { return total_duration; }
    const CaptureData& timeStore() const { return time_store; }
    const CaptureData& valueStore() const { return value_store; }
    QString stimuliFolder() const;
    // Writes the editor's stimulus to path (the kind's extension appended
    // when missing). False when the markers are refused or writing fails.
    bool writeStimulusFile(const QString& path);
    void refreshFileList();
    // The rows' segments in order, with the delay level of the step scan when
    // it is checked, and the sweep count.
    std::vector<pelmora_stimulus_segment_ex> renderedSegments(int& sweeps) const;

public slots:
    void setAmp(const AmpProperties* amp_new);
    void insertElement0Pressed();
    void newPressed();
    void savePressed();
    void saveAsPressed();
    void donePressed();
    void removeElement(int index);
    void removeElementAnimated(int index);
    void removeElementAnimatedFinalize();
    void insertElement(int index, const element_type* element);
    void insertElement(int index);
    void selectStimulus(int index);
    void stimulusSelectionChanged();
    void stimulusChanged(int);
    void elementChanged(int index);
    void setHoldingVoltage(double holding_voltage_new);
    double getHoldingVoltage();
    void updateMarkerPositions(std::vector<double> marker_positions);
    void setV2(bool state_new);
    void on_checkBox_delayBetweenSteps_clicked();
    void on_pushButton_ProgramStepScan_clicked();
    void on_pushButton_Delete_clicked();

    // Ending the dialog (Escape, accept, reject) asks about unsaved changes as
    // closing does; staying keeps the dialog open. An embedded editor stays.
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool askSaveChanges();
    // Whether a marker position lies past the end of the sweep; a marker written
    // at the end (six significant digits) and read back is still within it.
    bool pastSweepEnd(double position) const;
    void markChanged();
    void clearElements();
    void updatePreview();
    QString entryText(int row) const;
    QString extension() const;
    QString fileFilter() const;

    std::unique_ptr<Ui::StimulusEditorClass> ui;
    const AmpProperties* amp = nullptr;
    std::vector<StimulusElement*> rows;
    bool modified = false;
    bool closed_by_done = false;
    int current_file_row = 0;
    ProgramSettings* settings;
    double value_scale = 0.001;
    double time_scale = 0.001;
    bool use_icmd = false;
    QMutex time_lock;
    QMutex value_lock;
    CaptureData time_store{1};
    CaptureData value_store{1};
    float total_duration = 0;
    double sweep_end = 0;  // total_duration in double precision
    double protocol_sweep = 0;  // setSweepDuration's; 0: not known
    bool step_scan_state = false;
    double holding_voltage = 0;
    std::vector<int> preview_channels{0};
    std::vector<double> markers;
    // markers are the loaded stimulus's own pair or one the user placed; false
    // while they only stand in for a stimulus that has none, which is not stored.
    bool markers_placed = false;
    std::vector<double> loaded_markers;  // the markers the loaded stimulus came with
    // The shown markers were moved into the sweep from past its end; the note says so.
    bool markers_moved = false;
    QLabel* marker_note = nullptr;
    bool loading = false;                // a stimulus is being loaded: no preview yet
    int removing_index = -1;
    RecordedPreviewGraph own_graph;
    std::unique_ptr<PreviewGraph> drawing;  // the form's graph
    PreviewGraph* graph = &own_graph;
};
