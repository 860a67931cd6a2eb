// The older docked main window: the tabbed workflow (start page and work
// pages) in one sub-window of a multiple-document area beside the graph grids,
// surrounded by docks with the amplifier, stimulus, acquisition, protocol,
// statistics, log and memo panels. The program's start-up does not open it.
#pragma once

#include <QMainWindow>
#include <functional>
#include <vector>

#include "shell/program_settings.h"
#include "shell/tabbed_pages.h"

class Acquisition;
class AmpInterface;
class AmplifierSettings;
class ChannelSettings;
class Experiment;
class ExperimentLog;
class ExperimentMemos;
class FlowWelcome;
class GraphMulti;
class ModeRateOptions;
class MultiStimulus;
class PelmoraDialog;
class PostProcessing;
class ProtocolSelector;
class Statistics;
namespace Ui {
class PelmoraLab;
}

class PelmoraLab : public QMainWindow {
    Q_OBJECT
public:
    PelmoraLab(QWidget* parent, int argc, char** argv);
    ~PelmoraLab() override;

    void showStatusMessage(const QString& text);

    ProgramSettings* programSettings() { return &settings; }
    FlowWelcome* startPage() const { return start_page; }
    const std::vector<QWidget*>& pages(WorkflowTabs::Kind kind) const { return trail.pages(kind); }
    const std::vector<GraphMulti*>& graphs() const { return graph_list; }
    Ui::PelmoraLab* form() const { return ui; }

    // Runs a page's modal dialog; replaceable so that tests can look at it.
    std::function<void(PelmoraDialog&)> run_dialog;

public slots:
    void startFreestyle(AmpInterface* amp);
    void startStepScan(AmpInterface* amp);
    void startConverter();
    void startPlayback();
    void startHistogram();
    void screenshotMainWindow();
    void screenshotGraph();
    bool closeTab(int index);

private slots:
    void on_actionRun_Step_Scan_triggered();
    void on_actionQRF_File_Conversion_triggered();
    void on_actionQRF_File_Viewer_triggered();
    void on_actionMembrane_Test_triggered();
    void on_actionFloat_Center_Windows_toggled(bool on);
    void on_tabWidget_currentChanged(int index);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void setupDocks();
    // Shows page (null: nothing) in a modal dialog and destroys both.
    void runInDialog(QWidget* page);

    Ui::PelmoraLab* ui;
    FlowWelcome* start_page = nullptr;
    WorkflowTabs trail;
    ProgramSettings settings;
    Experiment* experiment = nullptr;
    ProtocolSelector* protocol_selector = nullptr;
    Acquisition* acquisition = nullptr;
    ModeRateOptions* mode_rate = nullptr;
    AmplifierSettings* amplifier_settings = nullptr;
    ChannelSettings* channel_settings = nullptr;
    MultiStimulus* multi_stimulus = nullptr;
    PostProcessing* post_processing = nullptr;
    Statistics* statistics = nullptr;
    ExperimentLog* experiment_log = nullptr;
    ExperimentMemos* experiment_memos = nullptr;
    std::vector<GraphMulti*> graph_list;
};
