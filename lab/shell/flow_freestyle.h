// The free-run acquisition page of the tabbed window: takes over an opened
// amplifier's interface, initialises the amplifier (error callback, default
// stimuli, stimulus assignment, first calibration on request), lays out the
// acquisition, amplifier, stimulus, statistics panels and four graph grids
// around its acquisition thread, and reports status, clipping, queued
// library errors and diagnostics.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "pelmora_amp.h"

class Acquisition;
class AmpBinding;
class AmpInterface;
class AmplifierSettings;
class ChannelSettings;
class ChannelSettingsDebug;
class GraphMulti;
class MultiStimulus;
class PostProcessing;
class ProgramSettings;
class QAction;
class QMenu;
class QProgressDialog;
class QTimer;
class Statistics;
class TextDialog;
namespace Ui {
class FlowFreestyle;
}

// The status-bar line of an amplifier: identity, firmware, library and
// program versions.
QString freestyle_status_text(const pelmora_hw_props& hw, const pelmora_lib_props& lib);
// The three level segments programmed as stimulus index's default: 0 V,
// 20 mV for 10 ms plus 5 ms per index, 0 V.
std::array<pelmora_stimulus_segment, 3> default_stimulus(int index);
// The diagnostics report of the given failure and pass messages.
std::string diagnostics_report(const std::vector<std::string>& failures, const std::vector<std::string>& passes);

class FlowFreestyle : public QWidget {
    Q_OBJECT
public:
    // Takes over amp (not null) once constructed; throws the library's
    // PELMORA_ERRNUM, after an "Error" box, when the amplifier cannot be
    // initialised, and then leaves amp to the caller.
    FlowFreestyle(QWidget* parent, ProgramSettings* settings, AmpInterface* amp);
    ~FlowFreestyle() override;

    // "Not now" at the calibration question holds for the rest of the
    // session, per amplifier; this forgets every such answer.
    static void forgetPutOffCalibrations();

    AmpInterface* ampInterface() const { return amp; }
    Ui::FlowFreestyle* form() const { return ui.get(); }
    const std::vector<GraphMulti*>& graphs() const { return graph_list; }
    Acquisition* acquisitionPanel() const { return acquisition; }
    AmplifierSettings* ampTab() const { return amplifier_settings; }
    ChannelSettings* chansTab() const { return channel_settings; }
    ChannelSettingsDebug* debugTab() const { return channel_settings_debug; }
    MultiStimulus* stimuliTab() const { return multi_stimulus; }
    PostProcessing* dspTab() const { return post_processing; }
    Statistics* statisticsPanel() const { return statistics; }
    QMenu* pageMenu() const { return page_menu; }
    QTimer* errorTimer() const { return error_timer; }

    // Runs the results dialog; replaceable so that tests can look at it.
    std::function<void(TextDialog&)> run_results;

signals:
    void statusHint(QString status);

public slots:
    void checkForErrors();
    void ampOrConfigChanged();
    void menuConfigurationTriggered(QAction* action);
    void doAutoCalibrate(bool enable);
    void runSystemMonitor();
    void runDiagnostics();
    void updateUI();
    void changeAcqContinuousWindow(int seconds);
    void selectAcqMode(int index);
    void updateStatus();
    void updateClippingDetection();

private slots:
    void on_pushButton_ViewStats_toggled(bool checked);
    void on_pushButton_ViewSettings_toggled(bool checked);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setupPanels();
    int initializeAmp(QProgressDialog* progress);
    void updateAmp();

    int handle;
    pelmora_hw_props hw_props{};
    pelmora_hw_props_ex_01 hw_props_ex_01{};
    ProgramSettings* settings;
    AmpInterface* amp;
    std::unique_ptr<Ui::FlowFreestyle> ui;
    std::unique_ptr<AmpBinding> stimulus_binding;
    Acquisition* acquisition = nullptr;
    AmplifierSettings* amplifier_settings = nullptr;
    ChannelSettings* channel_settings = nullptr;
    ChannelSettingsDebug* channel_settings_debug = nullptr;
    Statistics* statistics = nullptr;
    MultiStimulus* multi_stimulus = nullptr;
    PostProcessing* post_processing = nullptr;
    std::vector<GraphMulti*> graph_list;
    QMenu* page_menu = nullptr;
    QTimer* error_timer = nullptr;
    bool showing_errors = false;
};
