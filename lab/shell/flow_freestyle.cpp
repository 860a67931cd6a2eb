/*
 * Runs one acquisition page around a single opened amplifier. The constructor builds the panels,
 * initialises the hardware, loads or offers a calibration, binds the panels to the amplifier and
 * starts the error timer last. While acquiring, the thread's frames go to the four grids and to
 * the clipping check, which shares the status line with the amplifier's identity. Errors the
 * library reports wait in a queue that the timer empties into message boxes. A configuration
 * change binds the panels again through updateAmp(). Closing the page or destroying it waits for
 * the thread to end before anything it feeds is deleted.
 */
#include "shell/flow_freestyle.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QMenu>
#include <QProgressDialog>
#include <QTimer>
#include <algorithm>
#include <cwchar>
#include <fstream>
#include <set>
#include <string>

#include "acquisition/amp_interface.h"
#include "acquisition/panels/acquisition.h"
#include "acquisition/panels/statistics.h"
#include "graphs/channelselector.h"
#include "graphs/graphmulti.h"
#include "panels/amplifier_controls.h"
#include "panels/amplifier_settings.h"
#include "panels/auto_workers.h"
#include "panels/channel_settings.h"
#include "panels/post_processing.h"
#include "panels/system_monitor.h"
#include "protocols/amp_binding.h"
#include "protocols/multi_stimulus.h"
#include "shell/helpers.h"
#include "shell/library_errors.h"
#include "shell/program_settings.h"
#include "shell/program_version.h"
#include "shell/progress_wait.h"
#include "shell/prompts.h"
#include "shell/tabbed_pages.h"
#include "shell/text_dialog.h"
#include "ui_flow_freestyle.h"

namespace {

// A text that fills the whole field has no terminator, so the length is bounded by the field size
// instead of searched for without limit.
QString field_text(const wchar_t (&field)[PELMORA_TEXT_SIZE]) {
    return QString::fromWCharArray(field, static_cast<int>(wcsnlen(field, PELMORA_TEXT_SIZE)));
}

const QString clipping_warning = QStringLiteral("****** Warning: Response Clipping Detected ******");

const char* const rule = "=======================================\n";

}  // namespace

// The firmware number is written in hexadecimal without leading zeros, so 42 appears as 0x2a; the
// library version is three decimal numbers joined by dots.
QString freestyle_status_text(const pelmora_hw_props& hw, const pelmora_lib_props& lib) {
    return QStringLiteral("Amp: ") + field_text(hw.device_name) + QStringLiteral(";  S/N: ") +
           field_text(hw.serial_number) + QStringLiteral(";  FW: 0x") +
           QString::number(static_cast<unsigned>(hw.hwvers), 16) + QStringLiteral(";  Driver: v") +
           QString::number(lib.v_maj) + '.' + QString::number(lib.v_min) + '.' + QString::number(lib.v_dot) +
           QStringLiteral(";  PelmoraLab: v") + QString::fromStdString(program_version_text());
}

// Failures come first so that they are seen without scrolling. Both headings are written even when
// their list is empty, and the messages keep the order in which they were given.
std::string diagnostics_report(const std::vector<std::string>& failures, const std::vector<std::string>& passes) {
    std::string report = std::string("Failing Tests\n") + rule;
    for (const std::string& f : failures) report += "FAIL: " + f + "\n";
    report += std::string("\n\nPassing Tests\n") + rule;
    for (const std::string& p : passes) report += "PASS: " + p + "\n";
    return report;
}

std::array<pelmora_stimulus_segment, 3> default_stimulus(int index) {
    std::array<pelmora_stimulus_segment, 3> segments{{
        {0, 0.0, 0.0, 0.01, 0.0, 0},
        {0, 0.02, 0.0, 0.01, 0.0, 0},
        {0, 0.0, 0.0, 0.01, 0.0, 0},
    }};
    // Only the middle segment grows with the index: index 3 adds 5 ms three times to 10 ms and
    // gives 25 ms. Index 0 or a negative one leaves it at 10 ms.
    for (int s = 0; s < index; ++s) segments[1].duration += 0.005;
    return segments;
}

namespace {

// The amplifiers (by serial number) whose calibration the user put off with
// "Not now" in this session: the question is not asked for them again.
std::set<std::wstring>& calibrations_put_off() {
    // The set lives as long as the process, not the page, so an answer given on one page also
    // holds for a page opened later on the same amplifier.
    static std::set<std::wstring> serials;
    return serials;
}

}  // namespace

void FlowFreestyle::forgetPutOffCalibrations() { calibrations_put_off().clear(); }

// The order of the steps matters: the panels must exist before updateAmp() can bind them, and the
// amplifier must be initialised before its serial number and calibration are looked at. The handle
// is read from amp_in in the initialiser list, so a null pointer fails before any check could run.
FlowFreestyle::FlowFreestyle(QWidget* parent, ProgramSettings* settings_in, AmpInterface* amp_in)
    : QWidget(parent),
      handle(amp_in->getHandle()),
      settings(settings_in),
      amp(amp_in),
      ui(std::make_unique<Ui::FlowFreestyle>()),
      stimulus_binding(std::make_unique<AmpBinding>(amp_in)) {
    // The default blocks until the dialog is closed. The dialog is a local variable of
    // runDiagnostics(), so a replacement must not keep the reference after it returns.
    run_results = [](TextDialog& dialog) { dialog.exec(); };
    // The bar counts to 400 and has no cancel button, because the start cannot be broken off
    // halfway. The smart pointer also removes it when the constructor throws.
    auto progress = std::make_unique<QProgressDialog>(QStringLiteral("Pelmora Lab Initializing..."), QString(), 0, 400);
    progress->setCancelButton(nullptr);
    progress->setFixedSize(320, 100);

    set_progress_text(progress.get(), QStringLiteral("Setting up the Gui->.."));
    progress->setValue(10);
    setupPanels();

    set_progress_text(progress.get(), QStringLiteral("Initializing amplifier..."));
    progress->setValue(200);
    const int code = initializeAmp(progress.get());
    if (code != 0) {
        informationOk(this, QStringLiteral("Error"), library_message(code));
        progress->setValue(400);
        // The caller keeps the interface: the destructor does not run.
        amp = nullptr;
        throw static_cast<PELMORA_ERRNUM>(code);
    }

    // A missing calibration is offered, not reported: the load's failure
    // stays out of the error queue.
    pelmora_error_set_callback(handle, ignore_library_error);
    // Looks in the working directory, where doAutoCalibrate() saves. Any nonzero result counts as
    // a missing calibration.
    const int loaded = pelmora_calibrate_load(handle, ".", nullptr);
    pelmora_error_set_callback(handle, queue_library_error);
    const std::wstring serial(hw_props.serial_number, wcsnlen(hw_props.serial_number, PELMORA_TEXT_SIZE));
    if (loaded != 0 && !calibrations_put_off().count(serial)) {
        // One box at a time: the progress gives way to the question (reset
        // hides it and stops the timer that would show it over the question).
        progress->reset();
        const int answer = prompts().message(this, Prompts::Icon::Question, QStringLiteral("Amplifier Calibration"),
                                             QStringLiteral("Do you wish to calibrate the amplifier now?"),
                                             {QStringLiteral("Calibrate"), QStringLiteral("Not now")}, 0, -1);
        // Every answer but the first button counts as "Not now". After "Calibrate" the serial
        // number is not remembered, so the question returns on a later page if the load fails
        // again.
        if (answer != 0) calibrations_put_off().insert(serial);
        if (answer == 0) {
            // The calibration's own box tells of it; the start's stays hidden.
            AutoCalibrateThread calibrate(handle, false);
            run_calibration(this, QStringLiteral("Calibrating amplifier for the first time.\nThis may take a few minutes..."),
                            &calibrate, 120, true);
        }
    }

    set_progress_text(progress.get(), QStringLiteral("Configuring PelmoraLab for detected amplifier..."));
    progress->setValue(300);
    updateAmp();

    set_progress_text(progress.get(), QStringLiteral("Loading default settings..."));
    progress->setValue(350);
    progress->setValue(400);

    // The stimuli's time range reaches the grids from now on: binding the
    // panel above programs the stimuli, and the grids keep the 2 s window.
    for (GraphMulti* grid : graph_list)
        connect(multi_stimulus, &MultiStimulus::domainHint, grid, &GraphMulti::setDomain);
    connect(amp->getAcquireThread(), &AcquireThread::frameReady, this, &FlowFreestyle::updateClippingDetection);
    // Connected after the first updateAmp(), so nothing that call does to the settings panel can
    // lead back into ampOrConfigChanged().
    connect(amplifier_settings, &AmplifierSettings::ampOrConfigChanged, this, &FlowFreestyle::ampOrConfigChanged);
    error_timer = new QTimer(this);
    connect(error_timer, &QTimer::timeout, this, &FlowFreestyle::checkForErrors);
    // Ten looks at the error queue per second. The timer starts last, so errors queued during
    // construction are shown only once the page is complete.
    error_timer->start(100);
}

// Takes the page down from the source of data outwards: the acquisition stops, the thread ends,
// the settings are saved, then the panels go and the interface after them.
FlowFreestyle::~FlowFreestyle() {
    if (amp) {
        pelmora_acquire_stop(amp->getHandle());
        // A page destroyed without a close may still be acquiring: the
        // thread ends before the panels and the interface it feeds go.
        AcquireThread* thread = amp->getAcquireThread();
        if (thread->isRunning()) {
            // setStop() only asks the thread to end; wait() blocks until it has.
            thread->setStop(true);
            thread->wait();
        }
    }
    settings->save();
    // The grids and panels are deleted by hand although they have parents. A deleted QObject
    // leaves its parent's list of children, so the QWidget destructor does not delete it a second
    // time.
    for (GraphMulti* graph : graph_list) delete graph;
    graph_list.clear();
    delete acquisition;
    delete multi_stimulus;
    delete channel_settings;
    delete channel_settings_debug;
    delete post_processing;
    delete statistics;
    delete page_menu;
    // Leaves a null pointer behind, which changeEvent() tests before it uses the form.
    ui.reset();
    delete amp;
}

// Creates, places and connects the panels, but gives them no amplifier yet; updateAmp() does that
// after the initialisation. Only the interface's thread is used here, as the sender of signals.
void FlowFreestyle::setupPanels() {
    ui->setupUi(this);
    acquisition = new Acquisition(this, settings);
    amplifier_settings = new AmplifierSettings(this, 0);
    multi_stimulus = new MultiStimulus(this, settings);
    channel_settings = new ChannelSettings(this);
    channel_settings_debug = new ChannelSettingsDebug(this);
    post_processing = new PostProcessing(this);
    for (int i = 0; i < 4; ++i) graph_list.push_back(new GraphMulti(this));
    statistics = new Statistics(this);

    ui->layout_Acquisition->addWidget(acquisition);
    ui->tabWidget_Left->addTab(amplifier_settings, QStringLiteral("Amp"));
    ui->tabWidget_Left->addTab(multi_stimulus, QStringLiteral("Stimuli"));
    ui->tabWidget_Left->addTab(channel_settings, QStringLiteral("Chans"));
    ui->tabWidget_Left->addTab(post_processing, QStringLiteral("DSP"));
    // The debug panel is created in either case, so updateAmp() can bind it without a special
    // case. Without the marker it is hidden, since a child widget outside every tab and layout
    // would show on top of the page.
    if (debug_lab_marker_present())
        ui->tabWidget_Left->addTab(channel_settings_debug, QStringLiteral("Debug"));
    else
        channel_settings_debug->hide();

    // A queued connection, which signals between threads need, finds its argument type by name.
    // The name has to match the signal's parameter as written, reference sign included.
    qRegisterMetaType<std::vector<int>>("std::vector<int>&");

    AcquireThread* thread = amp->getAcquireThread();
    for (int i = 0; i < static_cast<int>(graph_list.size()); ++i) {
        GraphMulti* grid = graph_list[i];
        // The position in the list gives the letter: 0 to 3 become View A to View D.
        ui->tabWidget_Middle->addTab(grid, QStringLiteral("View ") + QChar('A' + i));
        connect(thread, &AcquireThread::frameReady, grid, &GraphMulti::frameReady);
        connect(thread, &AcquireThread::samplePeriodChanged, grid, &GraphMulti::samplePeriodChanged);
        grid->setScaleEachRun(true);
    }
    ui->tabWidget_Right->addTab(statistics, QStringLiteral("Statistics"));
    // The splitter leaves the statistics the width their labels need.
    ui->tabWidget_Right->setMinimumWidth(
        std::max(ui->tabWidget_Right->minimumWidth(), ui->tabWidget_Right->minimumSizeHint().width()));
    // The panes take what the top controls leave: the controls keep their
    // height whatever the panes ask for (the statistics' options collapsed).
    ui->verticalLayout_2->setStretchFactor(ui->splitter1, 1);
    // QSplitter shares out the width it really has in these proportions, so the numbers are ratios
    // rather than fixed pixels.
    ui->splitter1->setSizes({300, 800});
    ui->splitter2->setSizes({800, 100});

    // Comes whenever the thread's run ends, whether by itself or because it was told to stop, so
    // the acquisition panel learns of both.
    connect(thread, &QThread::finished, acquisition, &Acquisition::acquireComplete);
    connect(acquisition, &Acquisition::acquisitionModeChanged, this, &FlowFreestyle::selectAcqMode);
    connect(acquisition, &Acquisition::windowSizeChanged, this, &FlowFreestyle::changeAcqContinuousWindow);
    // The selectors are looked up by object name. If the name in a form changes, the lookup gives
    // null and the connection is left out without a message.
    if (auto* chans = channel_settings->findChild<ChannelSelector*>(QStringLiteral("widget_ChannelSelector")))
        connect(chans, &ChannelSelector::selectedChannelsChanged, acquisition,
                &Acquisition::settingsSelectedChannelsChanged);
    // Of the four grids only View A reports its channel selection to the acquisition panel.
    if (auto* view_a = graph_list[0]->findChild<ChannelSelector*>(QStringLiteral("widget_ChannelSelector")))
        connect(view_a, &ChannelSelector::selectedChannelsChanged, acquisition,
                &Acquisition::viewSelectedChannelsChanged);
    connect(thread, &AcquireThread::channelsToAcquireChanged, statistics, &Statistics::selectedChannelsChanged);
    connect(ui->action_SystemMonitor, &QAction::triggered, this, &FlowFreestyle::runSystemMonitor);
    connect(ui->action_RunDiagnostics, &QAction::triggered, this, &FlowFreestyle::runDiagnostics);
    connect(ui->action_AutoCalibrate, &QAction::toggled, this, &FlowFreestyle::doAutoCalibrate);

    // The menu shows the form's own action objects, so their checked state is the same wherever
    // they appear. The form must therefore outlive the menu.
    page_menu = new QMenu(this);
    page_menu->addAction(ui->action_AutoCalibrate);
    page_menu->addAction(ui->action_AutoScale);
    page_menu->addAction(ui->action_RunDiagnostics);
    page_menu->addAction(ui->action_SystemMonitor);

    // Comes after the connections above, so that a windowSizeChanged signal from this call reaches
    // changeAcqContinuousWindow() and sets the thread and the grids to the same 2 s.
    acquisition->changeWindowSize(2);
}

// Returns the first nonzero code of the property queries, or 0. The stimulus calls after them do
// not change the result, so the constructor gives up only when the amplifier or library cannot be
// described.
int FlowFreestyle::initializeAmp(QProgressDialog* progress) {
    pelmora_lib_props lib{};
    int code = pelmora_get_hw_props(handle, &hw_props);
    if (code == 0) code = pelmora_get_hw_props_ex_01(handle, &hw_props_ex_01);
    if (code == 0) code = pelmora_get_lib_props(&lib);
    if (code != 0) return code;

    // Installed after the queries above: their failure goes back as the return value, and the
    // constructor shows it itself.
    pelmora_error_set_callback(handle, queue_library_error);
    // The page is still under construction here; showEvent() sends the line again when the page
    // appears.
    emit statusHint(freestyle_status_text(hw_props, lib));

    for (int s = 0; s < hw_props.nstimuli; ++s) {
        // Each stimulus gets its own pulse length: 10 ms for stimulus 0, 15 ms for 1, 20 ms for 2
        // and so on.
        auto segments = default_stimulus(s);
        pelmora_stimulus_set(handle, segments.data(), 3, 1, 1, s);
    }
    amp->setHandle(handle);

    // These steps only move the bar: from the constructor's 200 it goes to 210, 260 and 350. No
    // calibration happens here; a stored one is loaded after this method returns.
    set_progress_text(progress, QStringLiteral("Calibrating zero levels for each channel..."));
    progress->setValue(progress->value() + 10);
    set_progress_text(progress, QStringLiteral("Calibrating gains for each channel..."));
    progress->setValue(progress->value() + 50);
    set_progress_text(progress, QStringLiteral("Assigning stimuli..."));
    progress->setValue(progress->value() + 90);

    // Where channels can choose their stimulus, all of them start on stimulus 0.
    if (hw_props_ex_01.supports_stimulus_select)
        for (int c = 0; c < hw_props.nchans; ++c) pelmora_chan_set_stimulus(handle, c, 0);
    // This model's four utility outputs take the stimuli in reverse: outputs 0, 1, 2 and 3 get
    // stimuli 3, 2, 1 and 0.
    if (hw_props.hw_model == PELMORA_HW_MODEL_GORLANDE)
        for (int u = 0; u < 4; ++u) pelmora_utility_set_stimulus(handle, u, 3 - u);
    return 0;
}

// Binds the panels to the amplifier, at the start and again after each configuration change, so
// everything in it must bear being repeated.
void FlowFreestyle::updateAmp() {
    AcquireThread* thread = amp->getAcquireThread();
    if (acquisition) acquisition->setAmp(amp);
    if (amplifier_settings) {
        amplifier_settings->setAmp(handle);
        amplifier_settings->setInterrupter(amp);
    }
    if (channel_settings) {
        channel_settings->setAmp(handle);
        channel_settings->setInterrupter(amp);
        // A repeated call would otherwise add a second connection and the slot would run twice for
        // each signal.
        connect(thread, &AcquireThread::acquiringSignal, channel_settings, &ChannelSettings::acquisitionHint,
                Qt::UniqueConnection);
    }
    if (statistics) statistics->setAmp(amp);
    if (multi_stimulus) {
        // Refreshed first, because the stimulus panel is built from the properties that the
        // binding holds at that moment.
        stimulus_binding->refresh();
        multi_stimulus->setAmp(stimulus_binding->properties(), stimulus_binding.get());
    }
    if (post_processing) post_processing->setAmp(amp);
    if (channel_settings_debug) channel_settings_debug->setAmp(amp);
    for (GraphMulti* grid : graph_list) grid->setData(amp, nullptr);
    // Read again because a new configuration can change them; updateStatus() builds its text from
    // this copy.
    pelmora_get_hw_props(handle, &hw_props);
    int results = 0, per_controller = 0, per_slot = 0;
    pelmora_system_monitor_run(handle, &results, &per_controller, &per_slot);
    // The signal's flag goes straight into setDisabled(): true while acquiring locks the settings
    // tab, false frees it.
    if (amplifier_settings)
        connect(thread, &AcquireThread::acquiringSignal, amplifier_settings, &QWidget::setDisabled,
                Qt::UniqueConnection);
    updateStatus();
}

void FlowFreestyle::ampOrConfigChanged() {
    // The interface comes before the panels, because updateAmp() hands it to them.
    amp->setHandle(amp->getHandle());
    updateAmp();
}

void FlowFreestyle::menuConfigurationTriggered(QAction*) {}

void FlowFreestyle::updateUI() {}

void FlowFreestyle::selectAcqMode(int) {}

void FlowFreestyle::changeAcqContinuousWindow(int seconds) {
    // The thread's window and the grids' time axis must agree: 5 seconds gives a window of 5.0 and
    // an axis from 0 to 5.
    amp->getAcquireThread()->display_window = static_cast<double>(seconds);
    for (GraphMulti* grid : graph_list) grid->setDomain(0.0, seconds);
}

// setupUi() connects this slot and the next by their names, so renaming a slot or its button
// breaks the link without a compile error.
void FlowFreestyle::on_pushButton_ViewSettings_toggled(bool checked) { ui->tabWidget_Left->setVisible(checked); }

void FlowFreestyle::on_pushButton_ViewStats_toggled(bool checked) { ui->tabWidget_Right->setVisible(checked); }

// Lets an idle page close at once. A running acquisition needs the user's consent, and the page
// then closes only after the thread has ended.
void FlowFreestyle::closeEvent(QCloseEvent* event) {
    AcquireThread* thread = amp->getAcquireThread();
    if (!thread->isRunning()) {
        event->accept();
        return;
    }
    // The window property changes only the wording of the button. Where it was never set it reads
    // as false, and the button says "Close".
    const int answer = prompts().message(
        this, Prompts::Icon::Question,
        QStringLiteral("Warning - ") + field_text(amp->hw_props.device_name) + " (" +
            field_text(amp->hw_props.serial_number) + ")",
        QStringLiteral("Acquisition in progress.  Do you really wish to stop acquisition?"),
        {property(closing_window_property).toBool() ? QStringLiteral("Stop Acquisition and Quit")
                                                    : QStringLiteral("Stop Acquisition and Close"),
         QStringLiteral("Cancel")},
        1, 1);
    if (answer == 0) {
        thread->setStop(true);
        thread->wait();
        event->accept();
    } else {
        // An ignored event makes close() return false, which tells the caller that the page stays.
        event->ignore();
    }
}

void FlowFreestyle::showEvent(QShowEvent* event) {
    event->accept();
    // Brings this amplifier's line back when the page is shown again, for example after another
    // tab.
    updateStatus();
}

void FlowFreestyle::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange && ui) ui->retranslateUi(this);
}

// Only the library is asked again; the amplifier's part comes from the stored properties. If the
// query fails, the former text stays.
void FlowFreestyle::updateStatus() {
    pelmora_lib_props lib{};
    if (pelmora_get_lib_props(&lib) != 0) return;
    emit statusHint(freestyle_status_text(hw_props, lib));
}

// Runs for each frame, so the warning stands while channels clip and gives way to the normal line
// at the first frame without clipping.
void FlowFreestyle::updateClippingDetection() {
    if (!amp || !amp->valid) return;
    std::vector<int> clipping;
    amp->getAcquireThread()->getClippingChannels(clipping);
    if (clipping.empty())
        updateStatus();
    else
        emit statusHint(clipping_warning);
}

void FlowFreestyle::checkForErrors() {
    // A box runs its own event loop, in which the timer fires again: each
    // message leaves the queue before its box shows, and a nested tick
    // leaves the rest to the outer loop.
    if (showing_errors) return;
    showing_errors = true;
    // The loop runs until the queue is empty, so errors that arrive while a box is open are shown
    // in the same pass.
    while (auto text = take_library_error())
        informationOk(nullptr, QStringLiteral("Error"), channels_counted_from_one(*text));
    showing_errors = false;
}

// The run yields two counts, and each message is then fetched by its index. A message that comes
// back null is kept as an empty line, so the report has as many entries as the counts say.
void FlowFreestyle::runDiagnostics() {
    int passes = 0, failures = 0;
    pelmora_diagnostics_run(handle, &passes, &failures);
    auto message = [](const wchar_t* text) { return text ? wstring_to_string(text) : std::string(); };
    std::vector<std::string> failed, passed;
    for (int i = 0; i < failures; ++i) {
        const wchar_t* text = nullptr;
        pelmora_diagnostics_get_failure(handle, i, &text);
        failed.push_back(message(text));
    }
    for (int i = 0; i < passes; ++i) {
        const wchar_t* text = nullptr;
        pelmora_diagnostics_get_pass(handle, i, &text);
        passed.push_back(message(text));
    }
    const std::string report = diagnostics_report(failed, passed);
    {
        // Replaces the report of an earlier run in the working directory. If the file cannot be
        // opened the report is still shown; the block closes the file before the dialog opens.
        std::ofstream file("diagnostics.txt", std::ios::binary | std::ios::trunc);
        if (file) file << report;
    }
    TextDialog dialog(this);
    dialog.setText(QString::fromLatin1(report.data(), static_cast<int>(report.size())));
    run_results(dialog);
}

void FlowFreestyle::runSystemMonitor() {
    SystemMonitor monitor(handle, this);
    monitor.exec();
}

// Saves to the working directory, where the constructor looks for a calibration at the next start.
void FlowFreestyle::doAutoCalibrate(bool) {
    pelmora_calibrate_all(handle);
    pelmora_calibrate_save(handle, ".", nullptr);
}
