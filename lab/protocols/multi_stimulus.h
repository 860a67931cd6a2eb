// The stimulus panel: one row per stimulus output of an amplifier, each with
// a stimulus file, a holding level (the stimulus rides on it or not), a slew
// override and steering. Every change programs the outputs straight into the
// amplifier library, pausing the acquisition around it; stimuli can also be
// started and stopped without an acquisition.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocols/amp_properties.h"
#include "protocols/stimulus.h"
#include "protocols/stimulus_library.h"
#include "shell/helpers.h"

class ProgramSettings;
class StimulusEditor;
namespace Ui {
class MultiStimulus;
}

struct StimulusIndexSettings {
    bool use_stimulus = true;
    bool relative_to_hold = true;
    double holding_level = 0.0;  // stimulus units
    std::string file_name;       // inside the "stimuli" folder
    bool steer_enable = false;
    int steer_destination = 0;
    bool slew_override = false;
    int slew_choice = 0;
};

class MultiStimulus : public QWidget {
    Q_OBJECT
public:
    MultiStimulus(QWidget* parent, ProgramSettings* settings);
    ~MultiStimulus() override;

    // Binds the panel to an amplifier (not owned; must outlive the panel) and
    // its acquisition (may be null), then programs every output with the
    // first stimulus file.
    void setAmp(const AmpProperties* amp, StimulusAcquisition* acquisition = nullptr);
    // The library seam (not owned); null restores the library itself.
    void setLibrary(StimulusLibrary* library);
    // Runs the stimulus editor modally; replaceable so that it can be driven.
    std::function<void(StimulusEditor&)> run_editor;

    const std::vector<StimulusIndexSettings>& stimulusSettings() const { return stimulus_settings; }
    bool stepScanState() const { return step_scan_state; }
    QString stimuliFolder() const;

signals:
    void domainHint(double begin, double end);
    void updateDeltaInfo(std::vector<int> deltas, std::vector<double> delta_initials, std::vector<double> delta_steps,
                         std::vector<double> segment_durations, int iterations, int stimulus_index, double holding);
    void updateMarkerInfo(std::vector<double> marker_info);
    // The editor was left (Done or closed); the panel now programs its choice.
    void editorDone();

public slots:
    void refreshStimulusList();
    void refreshStimulusSelector();
    void startStimulus(int index);
    void stopStimulus(int index);
    void autoCompStimulus(int index);
    double getHoldingVoltage();
    void invertHoldingVoltage();
    void updateHoldingVoltage(bool fake_toggle_flag);
    void updateHoldingVoltage();
    void stimuliSelectionChanged();
    void selectStimulusIndex(int stimulus_index);
    void selectStimulusFileHelper(int file_index, bool program_stimulus);
    void selectStimulusFile(int file_index);
    void programStimulus(int stimulus_index, bool use_pause);
    void openVcmdEditor();
    void updateSteeringInHW(int stimulus_index);
    void setStepScanState(bool step_scan_state_new);

private slots:
    void on_pushButton_Start_clicked();
    void on_pushButton_Stop_clicked();
    void on_checkBox_SlewOverride_toggled(bool checked);
    void on_comboBox_Slew_currentIndexChanged(int index);
    void on_checkBox_Steer_toggled(bool checked);
    void on_spinBox_Steer_valueChanged(int value);
    void on_checkBox_UseStimulus_toggled(bool checked);
    void on_checkBox_StimulusRelative_toggled(bool checked);

private:
    bool validAmp() const { return amp && amp->valid; }
    int currentHandle() const { return amp ? amp->handle : -1; }
    void pause();
    void resume();
    std::vector<int> selectedRows() const;
    bool writeExample(const QString& folder, bool icmd) const;

    std::unique_ptr<Ui::MultiStimulus> ui;
    const AmpProperties* amp = nullptr;
    StimulusAcquisition* acquisition = nullptr;
    StimulusLibrary own_library;
    StimulusLibrary* library = &own_library;
    int handle = -1;
    pelmora_hw_props hw_props{};
    pelmora_hw_props_ex_01 hw_props_ex{};
    bool updating = false;
    Stimulus stimulus;
    std::vector<StimulusIndexSettings> stimulus_settings;
    const flat_element delay_template{};
    SiPrefix level_unit{1.0, ""};
    ProgramSettings* settings;
    bool step_scan_state = false;
};
