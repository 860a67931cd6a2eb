/*
 * Builds the tabbed main window: a form with dock panels, four graph views and a tab widget that
 * opens on a start page. Requests from that page arrive as signals and are handed to `trail`,
 * which also decides on tab closing, tab changes and whether the window may close. Some menu
 * actions bypass `trail` and show a freshly made page in a modal dialog instead. Pages and several
 * panels hold the address of `settings`, so the destructor deletes them itself before the members
 * go.
 */
#include "shell/pelmoralab_window.h"

#include <QCloseEvent>
#include <QDockWidget>
#include <QFileInfo>
#include <QMdiArea>
#include <QTabWidget>

#include "acquisition/amp_interface.h"
#include "acquisition/panels/acquisition.h"
#include "acquisition/panels/statistics.h"
#include "graphs/graphmulti.h"
#include "lab_book/experiment_panels.h"
#include "panels/amplifier_settings.h"
#include "panels/channel_settings.h"
#include "panels/post_processing.h"
#include "pelmora_amp.h"
#include "protocols/mode_rate_options.h"
#include "protocols/multi_stimulus.h"
#include "protocols/protocol_selector.h"
#include "shell/flow_freestyle.h"
#include "shell/flow_welcome.h"
#include "shell/frames.h"
#include "shell/mainwindow1.h"
#include "shell/prompts.h"
#include "ui_pelmoralab_window.h"

PelmoraLab::PelmoraLab(QWidget* parent, int argc, char** argv)
    : QMainWindow(parent), ui(new Ui::PelmoraLab), settings(argc, argv) {
    // `runInDialog` goes through this callable; the default blocks in `exec()` until the dialog is
    // closed.
    run_dialog = [](PelmoraDialog& dialog) { dialog.exec(); };
    // Only the file's presence in the working directory counts; its content is not read.
    if (QFileInfo::exists(QStringLiteral("debugPelmoraAmp"))) pelmora_debug("pelmora_debug.txt");
    // Without a user directory the window is still built: the pages report
    // what they cannot write.
    make_user_directory(settings.getUserDirectory(), false);
    // Must precede every use of `ui->tabWidget` and the actions, because `setupUi` creates them.
    setupDocks();
    connect(ui->action_SaveScreenshot, &QAction::triggered, this, &PelmoraLab::screenshotMainWindow);

    start_page = new FlowWelcome(this, &settings);
    ui->tabWidget->addTab(start_page, QStringLiteral("Start"));
    trail.setTabs(ui->tabWidget, start_page);
    trail.setHost(this, &settings, ui->statusBar);
    connect(start_page, &FlowWelcome::startFreestyle, this, &PelmoraLab::startFreestyle);
    connect(start_page, &FlowWelcome::startStepScan, this, &PelmoraLab::startStepScan);
    connect(start_page, &FlowWelcome::startConverter, this, &PelmoraLab::startConverter);
    connect(start_page, &FlowWelcome::startPlayback, this, &PelmoraLab::startPlayback);
    connect(start_page, &FlowWelcome::startHistogram, this, &PelmoraLab::startHistogram);
    connect(ui->tabWidget, &QTabWidget::tabCloseRequested, this, &PelmoraLab::closeTab);

    // Comes last so that a start request from the page finds its signal connected and `trail`
    // already given its tabs and host.
    if (start_page->getAmpCount() > 0 && settings.getStartupWithFirstAmp()) start_page->startFreestylePressed();
}

// Left to Qt, child widgets would be deleted by the base class destructor, after `settings` is
// gone. `trail` is detached first because removing tabs changes the current index, which is
// reported to it.
PelmoraLab::~PelmoraLab() {
    // Pages and panels go while the settings they hold still exist.
    trail.setTabs(nullptr, nullptr);
    // `removeTab` takes a page out without deleting it, hence the explicit delete. The count
    // shrinks on each pass, so the last index is read anew.
    while (ui->tabWidget->count() > 0) {
        QWidget* page = ui->tabWidget->widget(ui->tabWidget->count() - 1);
        ui->tabWidget->removeTab(ui->tabWidget->count() - 1);
        delete page;
    }
    // Direct children only: a dock nested in another would be deleted with its parent and leave a
    // dangling pointer in the list.
    for (QDockWidget* dock : findChildren<QDockWidget*>(Qt::FindDirectChildrenOnly)) delete dock;
    delete centralWidget();
    // Frees only the struct of pointers, not the widgets, and comes last because the loop above
    // reads `ui->tabWidget`.
    delete ui;
}

void PelmoraLab::setupDocks() {
    ui->setupUi(this);
    setStyleSheet(tabbed_style_sheet());
    // Gives both bottom corners to the side areas, so the left and right docks reach the window's
    // lower edge.
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
    splitDockWidget(ui->dockWidget_Experiment, ui->dockWidget_Protocols, Qt::Vertical);
    splitDockWidget(ui->dockWidget_Protocols, ui->dockWidget_Acquisition2, Qt::Vertical);
    // Each call stacks the second dock on the first, so the chain puts Acquisition2, Acquisition,
    // Amplifier and Stimulus in one tab group, in the place the splits gave Acquisition2.
    tabifyDockWidget(ui->dockWidget_Acquisition2, ui->dockWidget_Acquisition);
    tabifyDockWidget(ui->dockWidget_Acquisition, ui->dockWidget_Amplifier);
    tabifyDockWidget(ui->dockWidget_Amplifier, ui->dockWidget_Stimulus);
    tabifyDockWidget(ui->dockWidget_Statistics, ui->dockWidget_Triggers);
    tabifyDockWidget(ui->dockWidget_Log, ui->dockWidget_Memos);

    experiment = new Experiment(this);
    ui->layout_DockExperiment->addWidget(experiment);
    protocol_selector = new ProtocolSelector(this);
    ui->layout_DockProtocols->addWidget(protocol_selector);
    acquisition = new Acquisition(this, &settings);
    mode_rate = new ModeRateOptions(this);
    amplifier_settings = new AmplifierSettings(this, 0);
    channel_settings = new ChannelSettings(this);
    post_processing = new PostProcessing(this);
    multi_stimulus = new MultiStimulus(this, &settings);
    for (int i = 0; i < 4; ++i) graph_list.push_back(new GraphMulti(this));
    statistics = new Statistics(this);

    ui->layout_DockAcquisition->addWidget(acquisition);
    ui->layout_DockAcquisition2->addWidget(mode_rate);
    ui->tabWidget_Amplifier->addTab(amplifier_settings, QStringLiteral("Amp"));
    ui->tabWidget_Amplifier->addTab(channel_settings, QStringLiteral("Chans"));
    ui->tabWidget_Amplifier->addTab(post_processing, QStringLiteral("DSP"));
    ui->layout_DockStimulus->addWidget(multi_stimulus);

    // Registered under the reference spelling so that queued connections whose signature has a
    // non-const reference can find the type and copy the argument.
    qRegisterMetaType<std::vector<int>>("std::vector<int>&");

    // The letter follows the index: 0 gives "View A" and 3 gives "View D".
    for (int i = 0; i < static_cast<int>(graph_list.size()); ++i)
        ui->tabWidget_Graphs->addTab(graph_list[i], QStringLiteral("View ") + QChar('A' + i));

    ui->layout_DockStatistics->addWidget(statistics);
    experiment_log = new ExperimentLog(this);
    ui->layout_DockLog->addWidget(experiment_log);
    experiment_memos = new ExperimentMemos(this);
    ui->layout_DockMemos->addWidget(experiment_memos);

    acquisition->changeWindowSize(2);
}

void PelmoraLab::showStatusMessage(const QString& text) { statusBar()->showMessage(text); }

void PelmoraLab::startFreestyle(AmpInterface* amp) { trail.startFreestyle(amp); }

void PelmoraLab::startStepScan(AmpInterface* amp) { trail.startStepScan(amp); }

void PelmoraLab::startConverter() { trail.startConverter(); }

void PelmoraLab::startPlayback() { trail.startPlayback(); }

void PelmoraLab::startHistogram() { trail.startHistogram(); }

// A null page shows nothing. The dialog lives on the stack, so `run_dialog` must not keep the
// reference after it returns.
void PelmoraLab::runInDialog(QWidget* page) {
    if (!page) return;
    PelmoraDialog dialog(this);
    dialog.setWidget(page, false);
    run_dialog(dialog);
}

void PelmoraLab::on_actionMembrane_Test_triggered() {
    // An unset maker makes the action do nothing; otherwise each trigger makes a new page.
    if (auto& make = tabbed_page_makers().membrane_test) runInDialog(make(this, &settings));
}

void PelmoraLab::on_actionQRF_File_Viewer_triggered() {
    if (auto& make = tabbed_page_makers().playback) runInDialog(make(this, &settings));
}

void PelmoraLab::on_actionQRF_File_Conversion_triggered() {
    if (auto& make = tabbed_page_makers().converter) runInDialog(make(this, &settings));
}

void PelmoraLab::on_actionRun_Step_Scan_triggered() {
    if (auto& make = tabbed_page_makers().step_scan) runInDialog(make(this, &settings, nullptr));
}

void PelmoraLab::on_actionFloat_Center_Windows_toggled(bool on) {
    // On shows the sub-windows as movable frames; off shows them one at a time behind a tab bar.
    ui->mdiArea->setViewMode(on ? QMdiArea::SubWindowView : QMdiArea::TabbedView);
}

void PelmoraLab::screenshotMainWindow() {
    save_window_screenshot(this);
}

void PelmoraLab::screenshotGraph() {
    ask_screenshot_name(this);
}

// `QTabWidget` only reports a click on a close button and keeps the tab, so any removal is up to
// `trail`.
bool PelmoraLab::closeTab(int index) { return trail.closeTab(index); }

// Runs for index changes made by code as well as for the user's clicks.
void PelmoraLab::on_tabWidget_currentChanged(int index) { trail.currentChanged(index); }

void PelmoraLab::mouseMoveEvent(QMouseEvent*) {}

void PelmoraLab::paintEvent(QPaintEvent* event) { QMainWindow::paintEvent(event); }

void PelmoraLab::closeEvent(QCloseEvent* event) {
    // When `closeAll` returns false the event is ignored and the window stays open.
    event->setAccepted(trail.closeAll());
}
