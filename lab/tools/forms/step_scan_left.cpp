/*
 * Runs a wizard of eight pages that sets up an amplifier, takes three resistance tests and then a
 * step scan whose sweeps become IV points. The work hangs on page changes:
 * on_stackedWidget_currentChanged first finishes the page left, then starts the one entered. In
 * the tests a pulse repeats and updateStats judges the figures; in the scan frameReady turns
 * completed sweeps into points, and finishScan opens them to marker moves. Tests and scan share
 * one acquisition thread and its store, so the thread has to be stopped before its settings or the
 * store change.
 */
#include "tools/forms/step_scan_left.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QMetaObject>
#include <QMutexLocker>
#include <QProgressDialog>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <tuple>

#include "acquisition/amp_interface.h"
#include "graphs/graphmulti.h"
#include "graphs/qpelmoragraph.h"
#include "panels/amplifier_settings.h"
#include "protocols/multi_stimulus.h"
#include "shell/helpers.h"
#include "shell/program_settings.h"
#include "shell/progress_wait.h"
#include "shell/prompts.h"
#include "tools/forms/calibrate_dialog.h"
#include "tools/forms/resistance_widget.h"
#include "tools/forms/step_scan_right.h"
#include "tools/step_scan_math.h"
#include "ui_step_scan_left.h"
#include "ui_step_scan_right.h"

namespace {

// Given in place of a channel number where one library call is meant for the whole amplifier.
constexpr int all_channels = 0x8000;
const QString green_cell = "QLabel { background : rgb(0,255,0)}";
const QString red_cell = "QLabel { background : rgb(255,0,0)}";
const QString white_cell = "QLabel { background : rgb(255,255,255)}";

// Green within the limits, red outside, white (neutral) without a reading.
const QString& verdictStyle(step_scan::Verdict v)
{
    return v == step_scan::Verdict::pass ? green_cell : v == step_scan::Verdict::fail ? red_cell : white_cell;
}

// Titles are only marked for translation in the table and go through tr when a page is announced,
// so they follow the language of that moment. The two flags go out unchanged in stateInfo.
struct StepInfo {
    const char* title;
    bool back;
    bool next;
};
// Indexed by page number: the order has to match the pages of the stacked widget and the case
// labels in on_stackedWidget_currentChanged.
const StepInfo steps[StepScanLeft::page_count] = {
    {QT_TRANSLATE_NOOP("StepScanLeft", "Step 1: Amplifier Setup"), false, true},
    {QT_TRANSLATE_NOOP("StepScanLeft", "Step 2: Experiment Setup"), true, true},
    {QT_TRANSLATE_NOOP("StepScanLeft", "Step 3: Protocol Setup"), true, true},
    {QT_TRANSLATE_NOOP("StepScanLeft", "Step 4: Hole Resistance"), true, true},
    {QT_TRANSLATE_NOOP("StepScanLeft", "Step 5: Seal Resistance"), true, true},
    {QT_TRANSLATE_NOOP("StepScanLeft", "Step 6: Whole Cell"), true, true},
    {QT_TRANSLATE_NOOP("StepScanLeft", "Step 7: Step Scan"), true, true},
    {QT_TRANSLATE_NOOP("StepScanLeft", "Step 8: IV Curve"), true, false},
};

// A failure of the library: an error.
void showErrorBox(const QString& text)
{
    // The box has no parent, since the library callback that leads here knows of no widget.
    prompts().standard(nullptr, Prompts::Icon::Critical, "Error", text, QMessageBox::Ok, QMessageBox::NoButton);
}

// A scan the wizard does not start, and what to change: a warning.
void refuseScan(QWidget* parent, const QString& text)
{
    prompts().standard(parent, Prompts::Icon::Warning, QCoreApplication::translate("StepScanLeft", "Step Scan Not Started"),
                       text, QMessageBox::Ok, QMessageBox::NoButton);
}

double fieldNumber(const QString& text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    return ok ? value : 0.0;
}

}  // namespace

// setAmp hands this to the library as its error callback. Widgets may be used on the application's
// thread only, so a call on that thread shows the box at once, and a call on another thread posts
// it there. The message is copied into a QString first, so the posted box does not depend on the
// library's buffer after the return.
void step_scan_error_callback(int, int, const wchar_t* message)
{
    const QString text = message ? QString::fromWCharArray(message) : QString();
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no thread to show a box on, and the message is
    // dropped.
    if (!app)
        return;
    if (QThread::currentThread() == app->thread())
        showErrorBox(text);
    else
        QMetaObject::invokeMethod(app, [text] { showErrorBox(text); }, Qt::QueuedConnection);
}

// Builds the pages and, with a valid amplifier, binds them to it and enters page 0. setAmp has to
// come before the page is entered, because it fills the fields and makes the connections the pages
// work with; resetMeasurements comes last and clears what these steps left in the measuring state.
StepScanLeft::StepScanLeft(QWidget* parent, ProgramSettings* settings_in, AmpInterface* amp_in,
                           StepScanRight* right_in)
    : QWidget(parent), ui(new Ui::StepScanLeft), settings(settings_in), amp(amp_in), right(right_in)
{
    // Signals carry these vectors; the registered names let a queued connection copy them into its
    // event.
    qRegisterMetaType<std::vector<double>>("std::vector<double>");
    qRegisterMetaType<std::vector<int>>("std::vector<int>");
    ui->setupUi(this);
    // A single-shot timer of zero length gathers the marker moves of one pass through the event
    // loop into one recomputeIV, which then runs outside the paint that reported them.
    iv_timer = new QTimer(this);
    iv_timer->setSingleShot(true);
    iv_timer->setInterval(0);
    connect(iv_timer, &QTimer::timeout, this, &StepScanLeft::recomputeIV);
    {
        // The pages scroll when the room the window gives is less than theirs.
        auto* pages = new QScrollArea(this);
        pages_area = pages;
        pages->setWidgetResizable(true);
        pages->setFrameShape(QFrame::NoFrame);
        // The position is read before the removal, so that the scroll area lands where the stacked
        // widget was. setWidget then makes the pages a child of the scroll area.
        const int at = ui->verticalLayout->indexOf(ui->stackedWidget);
        ui->verticalLayout->removeWidget(ui->stackedWidget);
        pages->setWidget(ui->stackedWidget);
        ui->verticalLayout->insertWidget(at, pages, 1);
    }
    // Without a valid amplifier the form is complete but bound to nothing: the amplifier panel is
    // not made and the pages can only be turned.
    if (!validAmp())
        return;

    const int n = channelCount();
    results.setChannelCount(n);
    results_x.setChannelCount(n);
    results_line.setChannelCount(n);

    amp_settings = new AmplifierSettings(this, amp->getHandle());
    amp_settings->setAdvancedControlsVisible(false);
    ui->verticalLayout_AmpSettings->addWidget(amp_settings);
    amp_settings->calibrateAll(true, true);

    foldername = settings ? QString::fromStdString(settings->getUserDirectory()) : QString();
    ui->lineEdit_ExperimentFolder->setText(foldername);
    ui->label_filename->setText(foldername);

    // Each limit stands in two fields. startResistanceTest copies the plain one to the one ending
    // in 2, which updateStats judges by, and leaving the test copies it back. Both start with the
    // same text here.
    for (QLineEdit* e : {ui->lineEdit_rWholeMin2, ui->lineEdit_rWholeMin, ui->lineEdit_rSealMin2, ui->lineEdit_rSealMin})
        e->setText("90");
    for (QLineEdit* e : {ui->lineEdit_rWholeMax2, ui->lineEdit_rWholeMax, ui->lineEdit_rSealMax2, ui->lineEdit_rSealMax})
        e->setText("120");
    ui->lineEdit_rHoleMin2->setText("0");
    ui->lineEdit_rHoleMin->setText("0");
    ui->lineEdit_rHoleMax2->setText("5");
    ui->lineEdit_rHoleMax->setText("5");

    setAmp(amp);
    // The IV tab shows a graph a channel in volts and amperes from the start.
    if (right)
        right->bindResults(&results, &results_x, &results_line, 0, 0, 0);

    current_page = 0;
    requested_page = 0;
    {
        // The stacked widget may already show page 0 of a form change; the
        // step change runs once either way.
        const QSignalBlocker block(ui->stackedWidget);
        ui->stackedWidget->setCurrentIndex(0);
    }
    on_stackedWidget_currentChanged(0);

    stopAcquisition();
    resetMeasurements();
    setProtocolControlsVisible(false);
}

// The amplifier is not deleted, as the wizard only borrows it. Its acquisition is stopped and
// waited for before the preview and the stores that its signals feed go away.
StepScanLeft::~StepScanLeft()
{
    deallocateResistanceWidgets();
    if (amp)
        stopAcquisition();
    delete ui;
}

bool StepScanLeft::validAmp() const
{
    return amp && amp->valid;
}

int StepScanLeft::handle() const
{
    return amp ? amp->getHandle() : -1;
}

// Held to the range from 0 to capture_max_channels, so that loops over this count stay inside the
// per-channel arrays of the stores; 0 without an amplifier.
int StepScanLeft::channelCount() const
{
    return amp ? std::clamp(amp->hw_props.nchans, 0, capture_max_channels) : 0;
}

// Puts the measuring state back to nothing taken. The -1 in iv_first and iv_end says that no IV
// window has been computed. The sample period of 50 microseconds holds until doStepScan or
// samplePeriodChanged sets another.
void StepScanLeft::resetMeasurements()
{
    rhole_max = rhole_min = rseal_max = rseal_min = rwhole_max = rwhole_min = 0;
    window_length = plot_length = 0;
    sample_period = 0.00005;
    resistance_test = 0;
    sweep_index = 0;
    rhole_values.clear();
    rseal_values.clear();
    rwhole_values.clear();
    channel_passed.clear();
    deltas.clear();
    delta_initials.clear();
    delta_steps.clear();
    segments.clear();
    iterations = 0;
    stim_index = 0;
    holding = 0;
    marker_start = marker_end = 0;
    sweeps_acquired = 0;
    iv_first = iv_end = -1;
    iv_sweeps = 0;
    sweeps_played = 0;
    sweep_samples = kept_samples = 0;
}

// Only the visibility changes: hidden fields keep their values, and pulseFields goes on reading
// them for the compensations and the test pulses.
void StepScanLeft::setProtocolControlsVisible(bool visible)
{
    // The list's type is spelled out because pointers to different widget classes give a braced
    // list no common type to deduce.
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui->doubleSpinBox_HoldingVoltage, ui->label_5, ui->doubleSpinBox_HoldingDuration, ui->label_3,
             ui->doubleSpinBox_InitialPulseVoltage, ui->label_17, ui->doubleSpinBox_CompensationPulseVoltage,
             ui->label_6, ui->label_4, ui->doubleSpinBox_PulseStep, ui->label_7, ui->spinBox_NumberOfSteps,
             ui->label_9, ui->doubleSpinBox_Delay, ui->doubleSpinBox_PulseDuration, ui->label_2, ui->label_15,
             ui->comboBox_DeltaSegment})
        w->setVisible(visible);
}

// Stores the amplifier without taking ownership and fits ranges, lists and connections to it. One
// that is null or not valid is stored and nothing else changes, so the methods that use the
// hardware check again for themselves.
void StepScanLeft::setAmp(AmpInterface* amp_new)
{
    amp = amp_new;
    if (!validAmp())
        return;
    const int h = amp->getHandle();
    pelmora_error_set_callback(h, step_scan_error_callback);
    // If the query fails, the properties that the interface already holds are used for the ranges
    // below.
    pelmora_hw_props props{};
    if (pelmora_get_hw_props(h, &props) != PELMORA_ERR_OK)
        props = amp->hw_props;

    // The field names channels from 1, while selected_channels holds indexes that the other
    // methods check against 0 to n - 1.
    ui->lineEdit_Channels->setText("1-" + QString::number(props.nchans));
    selected_channels = parse_channel_list(ui->lineEdit_Channels->text(), -1);

    // The vacuum tab can be used only if the amplifier has a utility output, since updateStats
    // drives the vacuum through one.
    if (props.n_utility_dacs > 0) {
        ui->tabWidget_ExperimentSetup->setTabEnabled(ui->tabWidget_ExperimentSetup->indexOf(ui->tab_Vacuum), true);
        ui->spinBox_VacuumUtilityDAC->setRange(1, props.n_utility_dacs);
        for (QDoubleSpinBox* b : {ui->doubleSpinBox_VacuumDAC_A, ui->doubleSpinBox_VacuumDAC_B}) {
            b->setSingleStep(props.utility_dac_lsb);
            b->setRange(props.utility_dac_min, props.utility_dac_max);
        }
    } else {
        ui->tabWidget_ExperimentSetup->setTabEnabled(ui->tabWidget_ExperimentSetup->indexOf(ui->tab_Vacuum), false);
    }

    // The library's properties are in volts and seconds, the spin boxes show millivolts and
    // milliseconds: a limit of 0.5 V becomes 500.
    const double v_lsb = props.stimulus_value_lsb * 1000, v_min = props.stimulus_value_min * 1000,
                 v_max = props.stimulus_value_max * 1000;
    const double t_lsb = props.stimulus_segment_duration_lsb * 1000,
                 t_max = props.stimulus_segment_duration_max * 1000;
    // The range has to be set before the value, because a spin box clips a value to the range it
    // has at that moment. With Qt's default range, which starts at 0, the -20 mV of the
    // compensation pulse would become 0.
    auto voltage = [&](QDoubleSpinBox* b, double value) {
        b->setSingleStep(v_lsb);
        b->setRange(v_min, v_max);
        b->setValue(value);
    };
    auto duration = [&](QDoubleSpinBox* b, double value) {
        b->setSingleStep(t_lsb);
        b->setRange(0, t_max);
        b->setValue(value);
    };
    voltage(ui->doubleSpinBox_HoldingVoltage, 0);
    duration(ui->doubleSpinBox_HoldingDuration, 40);
    voltage(ui->doubleSpinBox_InitialPulseVoltage, 0);
    voltage(ui->doubleSpinBox_CompensationPulseVoltage, -20);
    // Hidden, yet in use: its -20 mV is the step voltage of the test pulse and of the
    // compensations.
    ui->doubleSpinBox_CompensationPulseVoltage->hide();
    ui->label_17->hide();
    duration(ui->doubleSpinBox_PulseDuration, 40);
    voltage(ui->doubleSpinBox_PulseStep, 10);
    ui->spinBox_NumberOfSteps->setSingleStep(1);
    // The upper end is at least 1, so the range stays valid even if the amplifier reports no delta
    // steps.
    ui->spinBox_NumberOfSteps->setRange(1, std::max(1, props.stimulus_delta_count_max));
    ui->spinBox_NumberOfSteps->setValue(4);
    ui->doubleSpinBox_Delay->setSingleStep(0.1);
    ui->doubleSpinBox_Delay->setRange(0.1, 6000);
    ui->doubleSpinBox_Delay->setValue(1000);

    AcquireThread* thread = amp->getAcquireThread();
    // The wizard sizes the thread's store itself (display_window); the
    // program-wide display window must not override it while it acquires.
    // The thread is stopped before its settings change under it.
    stopAcquisition();
    thread->settings = nullptr;
    connect(thread, &AcquireThread::frameReady, ui->widget_GraphPreview, &QPelmoraGraph::frameReady);
    connect(thread, &AcquireThread::samplePeriodChanged, ui->widget_GraphPreview, &QPelmoraGraph::samplePeriodChanged);
    connect(&thread->stats, &StatsThread::updateStats, this, &StepScanLeft::updateStats);
    connect(thread, &AcquireThread::acquireStopped, this, &StepScanLeft::acquisitionEnded, Qt::UniqueConnection);

    ui->widget_GraphPreview->setData(&thread->capture_data, &thread->record_marker);
    ui->widget_GraphPreview->selectedChannelsChanged(selected_channels);
    ui->widget_GraphPreview->setUnits("s", amp->acquisitionUnits());

    {
        // Filling the list sets no gain: it shows the gain the amplifier has.
        const QSignalBlocker block(ui->comboBox_Gain);
        ui->comboBox_Gain->clear();
        for (int i = 0; i < props.ngains; ++i) {
            const wchar_t* label = nullptr;
            pelmora_get_gain_label(h, i, &label);
            ui->comboBox_Gain->addItem(label ? QString::fromWCharArray(label) : QString());
        }
        // The list can show one gain only: that of the first selected channel, or of channel 0
        // when none is selected.
        int gain = 0;
        if (pelmora_chan_get_gain(h, selected_channels.empty() ? 0 : selected_channels.front(), &gain) ==
            PELMORA_ERR_OK)
            ui->comboBox_Gain->setCurrentIndex(gain);
    }
    // No signal blocker here, in contrast to the gain list: choosing an entry reaches
    // on_comboBox_Source_currentIndexChanged, which sets that source on the selected channels.
    ui->comboBox_Source->clear();
    for (int i = 0; i < props.nsources; ++i) {
        const wchar_t* label = nullptr;
        pelmora_get_source_label(h, i, &label);
        ui->comboBox_Source->addItem(label ? QString::fromWCharArray(label) : QString());
    }
    ui->comboBox_Source->setCurrentIndex(1);
}

// ---- Step sequence

void StepScanLeft::goNext()
{
    // Only the index changes here. The stacked widget's signal then runs
    // on_stackedWidget_currentChanged, which does the work of the step; on the last page nothing
    // happens.
    const int next = ui->stackedWidget->currentIndex() + 1;
    if (next < ui->stackedWidget->count())
        ui->stackedWidget->setCurrentIndex(next);
}

void StepScanLeft::goBack()
{
    const int previous = ui->stackedWidget->currentIndex() - 1;
    if (previous >= 0)
        ui->stackedWidget->setCurrentIndex(previous);
}

// Jumps to the scan past the resistance tests. The page left is still finished by the page
// handler, so from page 2 the chosen delta segment is saved and the stimulus programmed first.
void StepScanLeft::on_pushButton_StepScan_clicked()
{
    ui->stackedWidget->setCurrentIndex(6);
}

// Carries out a page change in two halves: the first switch finishes the page left, the second
// starts the page entered. current_page moves on only at the very end, so whatever runs within the
// change still sees the old page there, while requested_page names the new one from the start.
// updateDeltaInfo depends on that difference.
void StepScanLeft::on_stackedWidget_currentChanged(int index)
{
    if (index < 0 || index >= page_count)
        return;
    requested_page = index;
    // Every page opens at its top, whatever the page before it scrolled to.
    pages_area->verticalScrollBar()->setValue(0);
    pages_area->horizontalScrollBar()->setValue(0);
    // Without an amplifier the pages only change; no step acts.
    if (!validAmp()) {
        current_page = index;
        return;
    }

    // Back from Steps 7 and 8 to an earlier step: the scan's points, table
    // and store go as after a scan that did not start.
    if (current_page >= 6 && index < 6) {
        // The marker connection was made by finishScan. It and the pending timer go first, so that
        // no late marker move brings back points that releaseScan is about to clear.
        disconnect(ui->widget_GraphPreview, &QPelmoraGraph::updateMarkerPositions, this, &StepScanLeft::updateIVplot);
        iv_timer->stop();
        releaseScan();
    }
    switch (current_page) {
    case 2:
        // Saved before the stimulus is programmed, because a refill of the list in updateDeltaInfo
        // loses its current entry.
        stim_index = ui->comboBox_DeltaSegment->currentIndex();
        if (right)
            right->programStimulus();
        break;
    case 3:
        // Pages 3 to 5 hand the limits edited during the test back to the plain fields. The next
        // startResistanceTest reads those, so without this copy a return to the page would bring
        // back the old limits.
        ui->lineEdit_rHoleMax->setText(ui->lineEdit_rHoleMax2->text());
        ui->lineEdit_rHoleMin->setText(ui->lineEdit_rHoleMin2->text());
        break;
    case 4:
        ui->lineEdit_rSealMax->setText(ui->lineEdit_rSealMax2->text());
        ui->lineEdit_rSealMin->setText(ui->lineEdit_rSealMin2->text());
        break;
    case 5:
        ui->lineEdit_rWholeMax->setText(ui->lineEdit_rWholeMax2->text());
        ui->lineEdit_rWholeMin->setText(ui->lineEdit_rWholeMin2->text());
        break;
    case 6:
        // A scan left before its end is over; it and its file say so. Step 8
        // goes on following marker moves over the sweeps acquired.
        if (scanning && index > current_page) {
            // The first call takes the sweeps already complete in the store, and ends the scan
            // itself if the last one is among them. Only a scan that is still running after that
            // was cut short.
            frameReady();
            if (scanning)
                sayScanCutShort(tr("it was left before its last sweep"));
        }
        scanning = false;
        if (right)
            right->closeFile();
        break;
    default:
        break;
    }

    const StepInfo& step = steps[index];
    auto announce = [&] { emit stateInfo(step.back, step.next, tr(step.title), index); };
    MultiStimulus* stimulus_panel = right ? right->multi_stimulus : nullptr;
    switch (index) {
    case 0:
        announce();
        stopAcquisition();
        break;
    case 1:
        // Entered again and again: one connection is enough.
        if (stimulus_panel)
            connect(stimulus_panel, &MultiStimulus::updateDeltaInfo, this, &StepScanLeft::updateDeltaInfo,
                    Qt::UniqueConnection);
        announce();
        doExperimentSetup();
        stopAcquisition();
        break;
    case 2:
        stopAcquisition();
        // Continue is closed before the announcement, because updateDeltaInfo may run within it
        // and opens the button again for a stimulus that has a delta segment.
        emit enableContinueButton(false);
        ui->pushButton_StepScan->setEnabled(false);
        // The editor runs within the announcement; its Done brings up the
        // busy indicator, which stays until the compensations end.
        if (stimulus_panel)
            connect(stimulus_panel, &MultiStimulus::editorDone, this, &StepScanLeft::stimulusEditorDone,
                    Qt::UniqueConnection);
        // From here until closeBusy, showBusy and runWorker share one busy window. Both flags are
        // set before the announcement, since the slots that read or change them can run inside it.
        entering_protocol_step = true;
        no_delta_segments = false;
        announce();
        if (stimulus_panel)
            connect(stimulus_panel, &MultiStimulus::updateMarkerInfo, this, &StepScanLeft::updateMarkerInfo,
                    Qt::UniqueConnection);
        // Puts the saved choice back, as a refill of the list leaves its first entry current.
        ui->comboBox_DeltaSegment->setCurrentIndex(stim_index);
        // Refused: "Error. No Delta Segments" was the step's whole answer.
        if (no_delta_segments) {
            closeBusy();
            break;
        }
        doCompensations();
        closeBusy();
        if (amp)
            amp->getAcquireThread()->capture_data.clear(-1);
        break;
    case 3:
        announce();
        doHoleResistance();
        break;
    case 4:
        announce();
        doSealResistance();
        break;
    case 5:
        announce();
        doWholeCell();
        break;
    case 6:
        announce();
        writeResistancePassFail();
        doStepScan();
        break;
    case 7: {
        announce();
        // The points may be computed again from the thread's store below, so the thread is stopped
        // first.
        stopAcquisition();
        const int n = channelCount();
        results.setChannelCount(n);
        results_x.setChannelCount(n);
        results_line.setChannelCount(n);
        processStepScanData();
        showResultsFile();
        break;
    }
    default:
        break;
    }
    current_page = index;
}

// Asks the thread to end and blocks until it has; only then may its settings and store be changed.
// If it is not running, the wait returns at once. Signals that the thread queued before its end
// can still arrive after this returns, which is why the scan's slots check scanning and
// scan_run_armed.
void StepScanLeft::stopAcquisition()
{
    if (!amp)
        return;
    AcquireThread* thread = amp->getAcquireThread();
    thread->setStop(true);
    thread->wait();
}

// Deleting a widget also takes it out of the grid layout that shows it, so setupResistanceGraphs
// finds the grid empty.
void StepScanLeft::deallocateResistanceWidgets()
{
    while (!resistance_widgets.empty()) {
        delete resistance_widgets.back();
        resistance_widgets.pop_back();
    }
}

// Fills the set-up page from the fields the tests judge by, so that it shows the limits last in
// use.
void StepScanLeft::doExperimentSetup()
{
    ui->lineEdit_rHoleMax->setText(ui->lineEdit_rHoleMax2->text());
    ui->lineEdit_rHoleMin->setText(ui->lineEdit_rHoleMin2->text());
    ui->lineEdit_rWholeMax->setText(ui->lineEdit_rWholeMax2->text());
    ui->lineEdit_rWholeMin->setText(ui->lineEdit_rWholeMin2->text());
    ui->lineEdit_rSealMax->setText(ui->lineEdit_rSealMax2->text());
    ui->lineEdit_rSealMin->setText(ui->lineEdit_rSealMin2->text());
}

// ---- Settings controls

void StepScanLeft::on_lineEdit_Channels_editingFinished()
{
    // The graphs and the resistance read-outs take the new selection over when the next test or
    // scan starts; gain and source changes use it at once.
    selected_channels = parse_channel_list(ui->lineEdit_Channels->text(), -1);
}

void StepScanLeft::on_comboBox_Source_currentIndexChanged(int index)
{
    if (!validAmp())
        return;
    // A selection as long as the amplifier's channel count goes out as one call for the whole
    // amplifier, a shorter one channel by channel. The gain slot does the same.
    if (static_cast<int>(selected_channels.size()) == amp->hw_props.nchans) {
        pelmora_chan_set_source(handle(), all_channels, index);
        return;
    }
    for (int c : selected_channels)
        pelmora_chan_set_source(handle(), c, index);
}

void StepScanLeft::on_comboBox_Gain_currentIndexChanged(int index)
{
    if (!validAmp())
        return;
    if (static_cast<int>(selected_channels.size()) == amp->hw_props.nchans) {
        pelmora_chan_set_gain(handle(), all_channels, index);
        return;
    }
    for (int c : selected_channels)
        pelmora_chan_set_gain(handle(), c, index);
}

void StepScanLeft::on_pushButton_OpenFolder_clicked()
{
    const QString start = settings ? QString::fromStdString(settings->getUserDirectory()) : QString();
    const QString chosen = prompts().existingDirectory(this, tr("Open Directory"), start);
    // A cancelled dialog gives an empty string, and the folder then becomes the user directory,
    // not the folder chosen before.
    foldername = chosen.isEmpty() ? start : chosen;
    ui->lineEdit_ExperimentFolder->setText(foldername);
    ui->label_filename->setText(foldername);
}

// Folder and name go to two labels. showResultsFile joins them again and takes an empty second
// label to mean that there is no file.
void StepScanLeft::setFilename(std::string filename)
{
    if (ui->checkBox_SaveFile->isChecked()) {
        ui->label_filename->setText(foldername + "/");
        ui->label_filename2->setText(QString::fromStdString(filename));
    } else {
        ui->label_filename->setText(tr("No file selected."));
        ui->label_filename2->setText(QString());
    }
}

void StepScanLeft::updateMarkerInfo(std::vector<double> marker_info)
{
    // Fewer than two markers leave the window as it is.
    if (marker_info.size() < 2)
        return;
    // The two markers may come in either order: 30 and 12 ms give a window from 12 to 30 ms.
    marker_start = std::min(marker_info[0], marker_info[1]);
    marker_end = std::max(marker_info[0], marker_info[1]);
}

void StepScanLeft::on_pushButton_HWCal_clicked()
{
    // The dialog does not block; its choice arrives later through calibrateDialogSettings.
    auto* dialog = new calibrate_dialog(this);
    dialog->show();
    connect(dialog, &calibrate_dialog::calibrateDialogSettings, this, &StepScanLeft::calibrateDialogSettings);
}

void StepScanLeft::calibrateDialogSettings(bool calibrate, bool scale)
{
    if (amp_settings)
        amp_settings->calibrateAll(calibrate, scale);
}

void StepScanLeft::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

// ---- Compensations

StepScanLeft::PulseFields StepScanLeft::pulseFields() const
{
    // The library takes volts and seconds, so -20 mV becomes -0.02 V and 40 ms becomes 0.04 s. The
    // braces fill the struct by position, so this order has to follow its declaration.
    return {ui->doubleSpinBox_HoldingVoltage->value() * 0.001, ui->doubleSpinBox_HoldingDuration->value() * 0.001,
            ui->doubleSpinBox_CompensationPulseVoltage->value() * 0.001,
            ui->doubleSpinBox_PulseDuration->value() * 0.001};
}

// Runs body on a worker behind a window-modal dialog without a cancel button;
// returns when it ended. The library tells nothing of how far a compensation
// has come, and its time varies with the load of the computer: the bar shows
// that it runs (busy), not a share that it cannot know.
void StepScanLeft::runWorker(const QString& text, std::function<void()> body)
{
    // While page 2 is being entered the shared busy window takes the text, so that successive
    // compensations show one window and not one each. At other times the dialog lives as long as
    // this call.
    std::unique_ptr<QProgressDialog> own;
    if (entering_protocol_step) {
        showBusy(text);
    } else {
        own = std::make_unique<QProgressDialog>(text, QString(), 0, 0, this);
        own->setWindowModality(Qt::WindowModal);
        own->setCancelButton(nullptr);
        own->setMinimumDuration(100);
        own->setValue(0);
    }
    // The worker must not read widgets, so callers store what it needs before they come here. The
    // loop waits in steps of 50 ms and handles events in between, without user input. Queued slots
    // can therefore run while the calling method is still in the middle of its work.
    WorkerThread worker(std::move(body));
    while (!worker.tryJoinFor(std::chrono::milliseconds(50)))
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// The first call during the entry to page 2 makes the window, later ones change its text. At other
// times it does nothing: the connection to the editor's Done outlives the page entry, and a window
// opened then would have nobody to close it.
void StepScanLeft::showBusy(const QString& text)
{
    if (!entering_protocol_step)
        return;
    if (!busy) {
        busy = new QProgressDialog(text, QString(), 0, 0, this);
        busy->setWindowModality(Qt::WindowModal);
        busy->setCancelButton(nullptr);
        busy->setMinimumDuration(0);
        busy->show();
    } else {
        busy->setLabelText(text);
    }
    // Drawn now: the work that follows holds the event loop.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void StepScanLeft::stimulusEditorDone()
{
    showBusy(tr("Programming the stimulus..."));
}

void StepScanLeft::closeBusy()
{
    // Can be called twice in one entry, as when updateDeltaInfo refuses the stimulus and the page
    // handler closes again afterwards; deleting a null pointer does nothing.
    entering_protocol_step = false;
    delete busy;
    busy = nullptr;
}

// Works on the form's thread and on a worker. On the form's thread it reads the pulse fields
// afresh; on a worker it uses comp_pulse, which compensateLeak filled before the worker began,
// because widgets must not be read there. The other two helpers follow the same pattern.
int StepScanLeft::compensateLeakHelper()
{
    if (QThread::currentThread() == thread())
        comp_pulse = pulseFields();
    const PulseFields p = comp_pulse;
    // Of the flags after the pulse, this call sets the first two and compensateCapacitanceHelper
    // the four after them, so the two passes ask for different parts of the compensation.
    return pelmora_auto_comp(handle(), p.v_hold, p.t_hold, p.v_step, p.t_step, true, true, false, false, false, false,
                             false, false, 0.0, 1, 0);
}

int StepScanLeft::compensateCapacitanceHelper()
{
    if (QThread::currentThread() == thread())
        comp_pulse = pulseFields();
    const PulseFields p = comp_pulse;
    return pelmora_auto_comp(handle(), p.v_hold, p.t_hold, p.v_step, p.t_step, false, false, true, true, true, true,
                             false, false, 0.0, 1, 0);
}

int StepScanLeft::compensateArtifactHelper()
{
    if (QThread::currentThread() == thread())
        comp_pulse = pulseFields();
    const PulseFields p = comp_pulse;
    return pelmora_auto_artifact_update(handle(), p.v_hold, p.t_hold, p.v_step, p.t_step, 5, 0);
}

// Switching off writes 0 to the leak register of all channels. Switching on has the library find
// the values, on a worker, with the pulse read from the fields beforehand.
void StepScanLeft::compensateLeak(bool enable)
{
    if (!amp)
        return;
    if (!enable) {
        pelmora_chan_set(handle(), PELMORA_REG_LEAK, all_channels, 0.0);
        return;
    }
    comp_pulse = pulseFields();
    runWorker(tr("Compensating Leak"), [this] { compensateLeakHelper(); });
}

void StepScanLeft::compensateCapacitance(bool enable)
{
    if (!amp)
        return;
    if (!enable) {
        // Switching off has to clear the fast register and all four slow ones, as no single call
        // here resets them together.
        for (PELMORA_REGISTER r : {PELMORA_REG_CFAST, PELMORA_REG_CSLOW_A, PELMORA_REG_CSLOW_B, PELMORA_REG_CSLOW_C,
                                   PELMORA_REG_CSLOW_D})
            pelmora_chan_set(handle(), r, all_channels, 0.0);
        return;
    }
    comp_pulse = pulseFields();
    runWorker(tr("Compensating Capacitance"), [this] { compensateCapacitanceHelper(); });
}

void StepScanLeft::compensateArtifact(bool enable)
{
    if (!amp)
        return;
    if (!enable) {
        pelmora_auto_artifact_enable(handle(), false, 0);
        return;
    }
    comp_pulse = pulseFields();
    runWorker(tr("Compensating Artifact"), [this] { compensateArtifactHelper(); });
}

void StepScanLeft::compensateJP(bool enable)
{
    if (!amp)
        return;
    if (!enable) {
        pelmora_chan_set(handle(), PELMORA_REG_JP, all_channels, 0.0);
        pelmora_chan_set(handle(), PELMORA_REG_JP_FINE, all_channels, 0.0);
        return;
    }
    pelmora_auto_comp_offset_adjust_mode_set(handle(), all_channels, PELMORA_OFFSET_ADJUST_MODE_3);
    // The handle is taken beforehand, so that the worker's function holds a plain number and does
    // not reach into the form.
    const int h = handle();
    runWorker(tr("Compensating JP and Rseries"), [h] { pelmora_auto_offset(h, 0.02, 0); });
}

void StepScanLeft::compensateRseries(bool enable)
{
    if (!amp)
        return;
    if (!enable) {
        pelmora_chan_set(handle(), PELMORA_REG_RSERIES, all_channels, 0.0);
        return;
    }
    // One copy of the results serves the whole loop, so the values of all channels come from the
    // same statistics pass.
    const std::vector<double> rtotal = amp->getAcquireThread()->stats.results().rtotal;
    const int n = channelCount();
    for (int c : selected_channels) {
        // A channel without a statistics result is left alone.
        if (c < 0 || c >= n || static_cast<std::size_t>(c) >= rtotal.size())
            continue;
        // The statistics are in ohms and the register gets megohms: 5,000,000 becomes 5.
        pelmora_chan_set(handle(), PELMORA_REG_RSERIES, c, rtotal[static_cast<std::size_t>(c)] * 0.000001);
        pelmora_chan_set_enable(handle(), PELMORA_REG_RSERIES, c, true);
    }
}

void StepScanLeft::doCompensations()
{
    if (!amp)
        return;
    // The compensations drive the amplifier themselves, so the acquisition is stopped first. An
    // unticked box is not a step left out: its call switches that compensation off on the
    // amplifier.
    stopAcquisition();
    amp->getAcquireThread()->capture_data.clear(-1);
    compensateLeak(ui->checkBox_LeakComp->isChecked());
    compensateCapacitance(ui->checkBox_CapComp->isChecked());
    compensateArtifact(ui->checkBox_Artifact->isChecked());
}

// ---- Resistance tests

void StepScanLeft::programTestPulse()
{
    const PulseFields p = pulseFields();
    const std::vector<pelmora_stimulus_segment_ex> pulse = step_scan::testPulse(p.v_hold, p.t_hold, p.v_step, p.t_step);
    if (amp) {
        pelmora_stimulus_set_hold(handle(), p.v_hold, 0);
        pelmora_stimulus_set_ex(handle(), pulse.data(), static_cast<int>(pulse.size()), 1, 1, 0);
    }
    // Hold, step and hold again: with the first settings of 40 ms for each part the sweep lasts
    // 0.12 s. The length is set without an amplifier as well, so the preview's time axis always
    // fits the fields.
    window_length = p.t_hold + p.t_step + p.t_hold;
    ui->widget_GraphPreview->setStepScan(false);
    ui->widget_GraphPreview->setDomain(0, window_length);
}

// Gives each test a clean start: new read-outs for the present selection, empty capture channels
// and a history of zeros.
void StepScanLeft::setupResistanceGraphs()
{
    deallocateResistanceWidgets();
    if (amp) {
        CaptureData& store = amp->getAcquireThread()->capture_data;
        for (int c = 0; c < channelCount(); ++c)
            store.clear(c);
    }
    for (std::size_t i = 0; i < selected_channels.size(); ++i) {
        auto* w = new ResistanceWidget(this);
        // The read-outs fill columns of 16: entry 17 of the selection, counted from 0, lands in
        // row 1 of column 1. The grid takes them over from this form; without a right form they
        // stay its children.
        if (right)
            right->ui->gridLayout_Resistance->addWidget(w, static_cast<int>(i % 16), static_cast<int>(i / 16),
                                                        Qt::AlignHCenter | Qt::AlignVCenter);
        resistance_widgets.push_back(w);
    }
    if (!right)
        return;
    CaptureData& history = right->resistance_data;
    for (int c = 0; c < capture_max_channels; ++c) {
        // Each channel is locked on its own while it is zeroed in place. The history keeps its
        // length, and updateMinMax brings the stored extremes into line with the new samples.
        QMutexLocker lock(&history.channel_mutex[c]);
        auto& s = history.samples[c];
        std::fill(s.begin(), s.end(), 0.0f);
        history.updateMinMax(c, 0, static_cast<unsigned>(s.size()));
    }
}

void StepScanLeft::setupHoleResistance()
{
    setupResistanceGraphs();
}

void StepScanLeft::setupWholeCell()
{
    setupResistanceGraphs();
}

// Common start of the three tests: 0 for the hole, 1 for the seal, 2 for the whole cell. The
// number is also the column of the resistance table that updateStats writes to. The acquisition
// must be stopped before the call, as the thread's settings change below; the three callers see to
// that.
void StepScanLeft::startResistanceTest(int test)
{
    resistance_test = test;
    setupResistanceGraphs();
    programTestPulse();
    QLineEdit *max_field = ui->lineEdit_rHoleMax, *min_field = ui->lineEdit_rHoleMin;
    QLineEdit *max_copy = ui->lineEdit_rHoleMax2, *min_copy = ui->lineEdit_rHoleMin2;
    double *max_value = &rhole_max, *min_value = &rhole_min;
    if (test == 1) {
        max_field = ui->lineEdit_rSealMax, min_field = ui->lineEdit_rSealMin;
        max_copy = ui->lineEdit_rSealMax2, min_copy = ui->lineEdit_rSealMin2;
        max_value = &rseal_max, min_value = &rseal_min;
    } else if (test == 2) {
        max_field = ui->lineEdit_rWholeMax, min_field = ui->lineEdit_rWholeMin;
        max_copy = ui->lineEdit_rWholeMax2, min_copy = ui->lineEdit_rWholeMin2;
        max_value = &rwhole_max, min_value = &rwhole_min;
    }
    *max_value = fieldNumber(max_field->text());
    *min_value = fieldNumber(min_field->text());
    max_copy->setText(max_field->text());
    min_copy->setText(min_field->text());

    ui->widget_GraphPreview->selectedChannelsChanged(selected_channels);
    ui->widget_GraphPreview->drawMarkers(false);
    // Every test rescales: the preview may still hold the view of another page.
    ui->widget_GraphPreview->autoScale();
    if (right)
        right->ui->widget_ResistanceGraph->selectedChannelsChanged(selected_channels);

    if (!validAmp())
        return;
    AcquireThread* thread = amp->getAcquireThread();
    thread->stats.setStatsEnabled(true, false, false, false, false, false);
    // The pulse repeats until the thread is stopped. All settings are written again here because a
    // scan leaves others behind, sweep_store switched on among them.
    thread->run_forever = true;
    thread->continuous = false;
    thread->run_interval_ms = 0;
    thread->wakeUp();
    thread->sample_period_multiplier = 1;
    thread->display_window = 2.0;
    thread->sweep_store = false;
    thread->start(QThread::InheritPriority);
}

void StepScanLeft::doHoleResistance()
{
    if (!amp)
        return;
    stopAcquisition();
    amp->getAcquireThread()->capture_data.clear(-1);
    startResistanceTest(0);
}

void StepScanLeft::doSealResistance()
{
    if (!amp)
        return;
    stopAcquisition();
    amp->getAcquireThread()->capture_data.clear(-1);
    startResistanceTest(1);
}

void StepScanLeft::doWholeCell()
{
    if (!amp)
        return;
    if (right) {
        QTableWidget* table = right->ui->tableWidget_Resistance;
        for (int r = 0; r < std::min(channelCount(), table->rowCount()); ++r)
            if (auto* cell = qobject_cast<QLabel*>(table->cellWidget(r, 3))) {
                // Column 3 holds the joint verdict of the three tests, which a new whole-cell test
                // puts out of date. It is written again on entry to the scan.
                cell->setText(QString());
                cell->setStyleSheet(white_cell);
            }
    }
    AcquireThread* thread = amp->getAcquireThread();
    // Dropped before the stop, so that frames and the end signal of a scan still in the queue find
    // nothing to do.
    scanning = false;
    stopAcquisition();
    thread->capture_data.clear(-1);
    if (right) {
        const auto [x_units, y_units] = right->resultsUnits();
        right->ui->graph_Results->setDataResults(&results, &results_x, &results_line, x_units, y_units, nullptr,
                                                 ui->spinBox_NumberOfSteps->value(),
                                                 ui->doubleSpinBox_PulseStep->value() / 1000);
    }
    startResistanceTest(2);
}

void StepScanLeft::updateStats()
{
    // Results reach this slot whenever the statistics run, also during the scan; only pages 3 to 5
    // show them. One pass gives the read-outs, the table column, the history and, on page 5, the
    // vacuum output.
    if (current_page < 3 || current_page > 5 || !amp)
        return;
    const std::vector<double> rtotal = amp->getAcquireThread()->stats.results().rtotal;
    const int n = channelCount();
    auto resistance = [&](int c) {
        // NaN marks a channel without a result. A 0 in its place would be judged like a reading
        // and could pass as a hole resistance between 0 and 5.
        if (c < 0 || c >= n || static_cast<std::size_t>(c) >= rtotal.size())
            return std::numeric_limits<double>::quiet_NaN();
        return rtotal[static_cast<std::size_t>(c)];
    };

    // The first channel of the selection steers the vacuum for all of them. The two resistances
    // are entered in megohms and compared in ohms, so 10 becomes 10,000,000.
    if (current_page == 5 && !selected_channels.empty()) {
        const double r = resistance(selected_channels.front());
        // A resistance the channels cannot give leaves the vacuum as it is.
        const double output =
            step_scan::vacuumOutput(r, ui->doubleSpinBox_VacuumR_A->value() * 1000000.0, ui->doubleSpinBox_VacuumDAC_A->value(),
                                    ui->doubleSpinBox_VacuumR_B->value() * 1000000.0, ui->doubleSpinBox_VacuumDAC_B->value());
        if (std::isfinite(output))
            pelmora_utility_dac_set(handle(), output, ui->spinBox_VacuumUtilityDAC->value());
    }

    QLineEdit *max_field = ui->lineEdit_rHoleMax2, *min_field = ui->lineEdit_rHoleMin2;
    std::vector<double>* values = &rhole_values;
    if (current_page == 4)
        max_field = ui->lineEdit_rSealMax2, min_field = ui->lineEdit_rSealMin2, values = &rseal_values;
    else if (current_page == 5)
        max_field = ui->lineEdit_rWholeMax2, min_field = ui->lineEdit_rWholeMin2, values = &rwhole_values;
    // The limits are read again for each result, so an edit during the test takes effect with the
    // next one.
    const double max_ohms = step_scan::limitOhms(max_field->text());
    const double min_ohms = step_scan::limitOhms(min_field->text());

    const std::size_t count = selected_channels.size();
    // All three lists take the length of the selection, whichever test is running, because
    // writeResistancePassFail goes through them side by side. Entries added for the other tests
    // start at 0.
    rhole_values.resize(count, 0.0);
    rseal_values.resize(count, 0.0);
    rwhole_values.resize(count, 0.0);
    channel_passed.resize(count, false);

    QTableWidget* table = right ? right->ui->tableWidget_Resistance : nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const int c = selected_channels[i];
        const double r = resistance(c);
        (*values)[i] = r;
        // The read-outs were made when the test started. A longer selection typed since then has
        // none for its last entries.
        if (i < resistance_widgets.size())
            resistance_widgets[i]->setResistance(QString::fromStdString(step_scan::resistanceLine(c, r)), r, max_ohms,
                                                 min_ohms);
        if (!right)
            continue;
        right->appendResistance(c, static_cast<float>(r));
        // The row is the place in the selection, while the history above goes by channel: with
        // indexes 5 and 9 selected, index 9 is shown in row 1.
        if (static_cast<int>(i) < table->rowCount())
            if (auto* cell = qobject_cast<QLabel*>(table->cellWidget(static_cast<int>(i), resistance_test))) {
                cell->setText(QString::fromStdString(step_scan::resistanceCell(r)));
                cell->setStyleSheet(verdictStyle(step_scan::judge(r, min_ohms, max_ohms)));
            }
    }
    if (right)
        right->refreshResistanceGraph();
}

void StepScanLeft::writeResistancePassFail()
{
    const step_scan::Limits hole{step_scan::limitOhms(ui->lineEdit_rHoleMin2->text()),
                                 step_scan::limitOhms(ui->lineEdit_rHoleMax2->text())};
    const step_scan::Limits seal{step_scan::limitOhms(ui->lineEdit_rSealMin2->text()),
                                 step_scan::limitOhms(ui->lineEdit_rSealMax2->text())};
    const step_scan::Limits whole{step_scan::limitOhms(ui->lineEdit_rWholeMin2->text()),
                                  step_scan::limitOhms(ui->lineEdit_rWholeMax2->text())};
    // The lists are empty until a test has given its first result, as after a jump from page 2
    // straight to the scan. No verdict is written then.
    if (rhole_values.empty() || rseal_values.empty() || rwhole_values.empty() || channelCount() == 0)
        return;
    const std::vector<step_scan::Verdict> verdicts =
        step_scan::verdicts(rhole_values, rseal_values, rwhole_values, hole, seal, whole);
    if (channel_passed.size() < verdicts.size())
        channel_passed.resize(verdicts.size(), false);
    QTableWidget* table = right ? right->ui->tableWidget_Resistance : nullptr;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        // A channel that is not judged counts as not passed here, although its cell says n/a.
        channel_passed[i] = verdicts[i] == step_scan::Verdict::pass;
        if (!table || static_cast<int>(i) >= table->rowCount())
            continue;
        if (auto* cell = qobject_cast<QLabel*>(table->cellWidget(static_cast<int>(i), 3))) {
            // A channel whose resistances cannot be taken is not judged.
            const step_scan::Verdict v = verdicts[i];
            cell->setText(v == step_scan::Verdict::pass ? "PASS" : v == step_scan::Verdict::fail ? "FAIL" : "n/a");
            cell->setStyleSheet(verdictStyle(v));
        }
    }
}

// ---- Step scan and IV curve

void StepScanLeft::updateDeltaInfo(std::vector<int> deltas_new, std::vector<double> delta_initials_new,
                                   std::vector<double> delta_steps_new, std::vector<double> segments_new,
                                   int iterations_new, int, double holding_new)
{
    // Only page 2 refuses an empty list; on other pages it is taken over, and doStepScan turns it
    // down later. The test uses requested_page because current_page still names the page before
    // while page 2 is being entered.
    if (requested_page == 2 && deltas_new.empty()) {
        emit enableContinueButton(false);
        ui->pushButton_StepScan->setEnabled(false);
        // The step does no work for a stimulus without an IV curve.
        no_delta_segments = true;
        // The busy window is closed before the message box opens, since the box waits for an
        // answer.
        closeBusy();
        // One programming tells each of the board's outputs in turn: the
        // first says it, the rest of the same action say nothing more.
        if (no_delta_said)
            return;
        no_delta_said = true;
        // A short title: the box is as wide as its text, and a title longer
        // than that is cut off.
        prompts().message(this, Prompts::Icon::Critical, tr("Step Scan"),
                          tr("Error. No Delta Segments.\nThe step scan needs a stimulus with a delta segment to plot "
                             "the IV curve: choose or edit one in the stimulus editor."),
                          {"OK"}, 0, 0);
        // Once the action has returned to the event loop (not the box's own),
        // the next one says it again.
        QTimer::singleShot(0, this, [this] { no_delta_said = false; });
        return;
    }
    no_delta_segments = false;
    // A running scan is left by its end, or by Back; never by Continue.
    emit enableContinueButton(!scanning);
    ui->pushButton_StepScan->setEnabled(true);
    deltas = std::move(deltas_new);
    delta_initials = std::move(delta_initials_new);
    delta_steps = std::move(delta_steps_new);
    segments = std::move(segments_new);
    iterations = iterations_new;
    holding = holding_new;
    {
        const QSignalBlocker block(ui->comboBox_DeltaSegment);
        ui->comboBox_DeltaSegment->clear();
        // deltas holds segment indexes from 0 and the list shows them from 1. It is the position
        // in the list, not the number shown, that becomes stim_index.
        for (int d : deltas)
            ui->comboBox_DeltaSegment->addItem(QString::number(d + 1));
    }
    // Before its first scan the IV tab spans the steps the stimulus plays.
    if (right && !scanning && sweeps_acquired == 0) {
        const auto [steps, step, first] = plannedSteps();
        right->bindResults(&results, &results_x, &results_line, steps, step, first);
    }
}

StepScanLeft::PlannedSteps StepScanLeft::plannedSteps() const
{
    // An entry counts only if both lists have it, and a choice outside them falls back to the
    // first. The result is the number of steps, the step size and the first voltage; three zeros
    // mean that no curve is planned.
    const std::size_t n = std::min(delta_initials.size(), delta_steps.size());
    if (n == 0 || iterations < 1)
        return {0, 0, 0};
    const std::size_t d = stim_index >= 0 && static_cast<std::size_t>(stim_index) < n ? stim_index : 0;
    return {iterations, delta_steps[d], delta_initials[d]};
}

void StepScanLeft::samplePeriodChanged(double sample_period_new)
{
    sample_period = sample_period_new;
}

// Prepares and starts a scan, and the order matters: the old run is stopped and its file closed,
// the stimulus is programmed, the window checked and the store sized, and only then does the
// thread start. A refusal on the way ends in showNoScan before anything is acquired.
void StepScanLeft::doStepScan()
{
    if (!validAmp())
        return;
    AcquireThread* thread = amp->getAcquireThread();
    // The scan runs at the shortest period the amplifier offers, and all sample indexes of the
    // scan are counted in it.
    sample_period = amp->hw_props.sample_period_min;
    emit enableContinueButton(false);
    stopAcquisition();
    thread->capture_data.clear(-1);
    scanning = false;
    sweeps_acquired = 0;
    iv_timer->stop();
    iv_sweeps = 0;

    if (right) {
        // The scan this one replaces is over: its file says whether it ended.
        right->closeFile();
        // Programmed before the delta lists are looked at, because it may replace them through
        // updateDeltaInfo.
        right->programStimulus();
        right->setupStepScanRight(sample_period);
    }
    // A stimulus without a delta segment (or a choice outside them) has no
    // IV curve: nothing is acquired.
    if (deltas.empty() || delta_initials.empty() || iterations < 1) {
        showNoScan();
        return;
    }
    if (stim_index < 0 || stim_index >= static_cast<int>(std::min({deltas.size(), delta_initials.size(), delta_steps.size()})))
        stim_index = 0;

    // A stimulus without a usable marker pair is measured where its chosen
    // delta segment has settled; an empty window would give no IV point.
    std::vector<double> markers = right ? right->getMarkerInfo() : std::vector<double>{marker_start, marker_end};
    // Written as "not greater" so that equal markers and NaN count as unusable too. markers is
    // what the graphs draw, marker_start and marker_end are what is averaged; this branch sets
    // both, so they agree.
    if (markers.size() < 2 || !(marker_end > marker_start)) {
        std::tie(marker_start, marker_end) =
            step_scan::deltaSegmentWindow(segments, deltas[static_cast<std::size_t>(stim_index)]);
        markers = {marker_start, marker_end};
    }
    ui->widget_GraphPreview->drawMarkers(true);
    ui->widget_GraphPreview->setMarkers(markers);
    if (right) {
        right->ui->graph_StepScan->drawMarkers(true);
        right->ui->graph_StepScan->setMarkers(markers);
    }

    window_length = std::accumulate(segments.begin(), segments.end(), 0.0);
    // The plot ends one segment after the last delta segment. With four segments and the last
    // delta at index 1, last is 3 and the first three durations are added up; the min keeps a
    // delta in the final segment from reading past the end.
    const std::size_t last = std::min(static_cast<std::size_t>(deltas.back()) + 2, segments.size());
    plot_length = std::accumulate(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(last), 0.0);

    // A window that ends after its sweep is never acquired whole: the scan
    // would wait for it for ever.
    if (step_scan::sampleIndex(marker_end, sample_period) > step_scan::sampleIndex(window_length, sample_period)) {
        refuseScan(this, tr("The averaging window ends at %1 ms, after the end of the sweep at %2 ms. Move the "
                        "markers of the stimulus into its sweep.")
                         .arg(marker_end * 1000, 0, 'g', 6)
                         .arg(window_length * 1000, 0, 'g', 6));
        showNoScan();
        return;
    }
    // The store holds the sweeps the board plays, sized before it starts.
    if (!sizeScanStore(thread)) {
        showNoScan();
        return;
    }
    // The display window spans all sweeps at their full length. It can be set only now, since
    // sizeScanStore works out sweeps_played.
    thread->display_window = sweeps_played * window_length;
    ui->widget_GraphPreview->setStepScan(true);
    emit setGraphSize(window_length, plot_length, sweeps_played);

    QPelmoraGraph* preview = ui->widget_GraphPreview;
    preview->setDomain(0, plot_length);
    preview->samplePeriodChanged(sample_period);
    preview->setStepScanWindowSize(window_length, plot_length, sweeps_played);
    preview->selectedChannelsChanged(selected_channels);
    preview->autoScale();

    thread->stats.setStatsEnabled(true, false, false, false, false, false);
    // Unlike a resistance test, the scan is a single run, whose end is reported to
    // acquisitionEnded.
    thread->run_forever = false;
    thread->continuous = false;
    thread->sample_period_multiplier = 1;

    const int n = channelCount();
    for (CaptureData* store : {&results, &results_x, &results_line}) {
        store->setChannelCount(n);
        store->clear(-1);
    }
    if (right) {
        right->setSaveFile(ui->checkBox_SaveFile->isChecked());
        right->ui->graph_Results->setResultsFirstLevel(delta_initials[stim_index]);
        right->setupResultsRight(&results, &results_x, &results_line, sweeps_played, delta_steps[stim_index],
                                 foldername);
        // The graphs span the steps; a repeated step lies on its first.
        right->bindResults(&results, &results_x, &results_line, iterations, delta_steps[stim_index],
                           delta_initials[stim_index]);
        std::vector<double> volts(static_cast<std::size_t>(sweeps_played));
        // The voltage starts again with each repeat: with 4 steps of 0.01 V from 0 V and two
        // repeats, sweep 3 gets 0.03 V and sweep 4 is back at 0 V.
        for (int k = 0; k < sweeps_played; ++k)
            volts[static_cast<std::size_t>(k)] =
                static_cast<float>(delta_initials[stim_index] + (k % iterations) * delta_steps[stim_index]);
        right->setStepVoltages(volts);
    }
    // The connection stays for the wizard's life: a disconnect while the
    // acquisition thread is inside its emit would leave it to free the slot.
    connect(thread, &AcquireThread::frameReady, this, &StepScanLeft::frameReady, Qt::UniqueConnection);
    sweep_index = 0;
    iv_first = step_scan::sampleIndex(marker_start, sample_period);
    iv_end = step_scan::sampleIndex(marker_end, sample_period);
    scanning = true;
    // What the queue holds now belongs to runs before this one.
    scan_run_armed = false;
    scan_stopped = false;
    // The call joins the queue behind any end signal of an earlier run and ahead of the one from
    // the run started below. acquisitionEnded therefore ignores the former and acts on the latter.
    QMetaObject::invokeMethod(this, [this] { scan_run_armed = true; }, Qt::QueuedConnection);
    // Keeps the window that the live points in the file are averaged over, so that showResultsFile
    // can tell when the markers have moved since.
    file_window = {marker_start, marker_end};
    ui->label_14->setText(tr("Results of Experiment saved to:"));
    ui->label_14->setVisible(ui->checkBox_SaveFile->isChecked());
    if (!ui->checkBox_SaveFile->isChecked()) {
        ui->label_filename->setText(tr("No file selected."));
        ui->label_filename2->setText(QString());
    }
    emit enableContinueButton(false);
    thread->start(QThread::InheritPriority);
}

// With sweeps_acquired at 0, neither recomputeIV nor step 8 has a sweep left to compute, and the
// graphs on the right go back to the span of the steps planned.
void StepScanLeft::releaseScan()
{
    for (CaptureData* store : {&results, &results_x, &results_line})
        store->clear(-1);
    iv_sweeps = 0;
    sweeps_acquired = 0;
    iv_first = iv_end = -1;
    if (right) {
        const auto [steps, step, first] = plannedSteps();
        right->clearResults(steps, step, first);
    }
}

// Ends a refused scan. doStepScan has already cleared scanning, so late frames are ignored, and
// Continue stays closed because there is no curve to go on to.
void StepScanLeft::showNoScan()
{
    releaseScan();
    ui->label_14->hide();
    ui->label_filename->setText(tr("No scan ran: nothing was recorded."));
    ui->label_filename2->clear();
    emit enableContinueButton(false);
}

bool StepScanLeft::sizeScanStore(AcquireThread* thread)
{
    // The board plays the delta sequence repeat-count times (0: without end).
    int repeats = 1;
    {
        int segment_count = 0, delta_count = 0;
        std::vector<pelmora_stimulus_segment_ex> played(64);
        // Of what comes back only the repeat count is used. If the query fails the count is set to
        // 1 again, as the call may have written to it.
        if (pelmora_stimulus_get_ex(handle(), played.data(), static_cast<int>(played.size()), &segment_count,
                                    &delta_count, &repeats, 0) != 0)
            repeats = 1;
    }
    sweeps_played = 0;
    // From here on a sweep is measured in samples: 0.12 s at a period of 50 microseconds is 2400
    // samples.
    sweep_samples = step_scan::sampleIndex(window_length, sample_period);
    const long long plotted = step_scan::sampleIndex(plot_length, sample_period);
    // The product is formed in 64 bits, because iterations times repeats could overflow an int
    // before it is compared. A repeat count of 0 plays without end, and no store could hold that.
    if (repeats <= 0 || static_cast<long long>(iterations) * repeats > std::numeric_limits<int>::max() ||
        sweep_samples <= 0) {
        refuseScan(this, tr("The step scan needs a stimulus whose sweeps end: set its repeat count to 1 or more."));
        return false;
    }
    sweeps_played = iterations * repeats;
    // Each sweep keeps what its graph draws and its window reads.
    const long long window_end = step_scan::sampleIndex(marker_end, sample_period);
    // With sweeps of 2400 samples, 1800 plotted and a window ending at 2000, each sweep keeps
    // 2000. The clamp needs an upper bound of 1 or more, which the check above ensures.
    kept_samples = std::clamp<long long>(std::max(plotted, window_end), 1, sweep_samples);

    const int n = channelCount();
    // Each factor is 64 bits wide, so the product is not cut to an int. At 4 bytes a sample, 384
    // channels with 4 sweeps of 2000 samples take 12,288,000 bytes, shown as 12 MB.
    const std::uint64_t bytes = std::uint64_t{sizeof(float)} * static_cast<std::uint64_t>(n) *
                                static_cast<std::uint64_t>(sweeps_played) * static_cast<std::uint64_t>(kept_samples);
    // The previous store is given back by now: what the scan may take is
    // held against what the computer has free at this moment.
    const std::uint64_t memory = step_scan::availableMemory();
    const std::uint64_t limit = step_scan::scanMemoryLimit(memory);
    thread->sweep_store = false;
    // A figure of 0 is taken to mean that the free memory is not known; then the attempt to size
    // the store decides alone. If the limit is exceeded, that attempt is not made.
    const bool too_large = memory > 0 && bytes > limit;
    if (too_large || !thread->capture_data.sizeSweeps(static_cast<std::uint64_t>(sweeps_played),
                                                      static_cast<std::uint64_t>(sweep_samples),
                                                      static_cast<std::uint64_t>(kept_samples))) {
        const auto mb = [](std::uint64_t b) { return QString::number(static_cast<double>(b) / 1e6, 'f', 0); };
        QString text = tr("The step scan of %1 sweeps on %2 channels needs %3 MB for its samples. ")
                           .arg(sweeps_played)
                           .arg(n)
                           .arg(mb(bytes));
        if (too_large)
            text += tr("This computer has %1 MB of memory free now, of which a scan may take %2 MB (the rest "
                       "stays for the program and the system). ")
                        .arg(mb(memory), mb(limit));
        else
            text += tr("The system did not give that memory%1. ")
                        .arg(memory > 0 ? tr(" (%1 MB free now)").arg(mb(memory)) : QString());
        refuseScan(this, text + tr("Use fewer or shorter steps, or a smaller repeat count, or close other programs."));
        sweeps_played = 0;
        return false;
    }
    // Switched on only after the store has its size, so that a refused scan does not leave the
    // thread in sweep mode.
    thread->sweep_store = true;
    return true;
}

// Tells whether the sweep at sweep_index has been written as far as the end of the marker window.
// frameReady calls it again after each sweep it takes, so the answer always concerns the next one.
bool StepScanLeft::sweepWindowAcquired() const
{
    const int n = channelCount();
    const long long end_offset = step_scan::sampleIndex(marker_end, sample_period);
    // A window that ends beyond its sweep's kept samples never completes.
    if (!amp || n == 0 || end_offset > kept_samples)
        return false;
    // Channel n - 1 is read last in each cycle of the acquisition.
    CaptureData& store = amp->getAcquireThread()->capture_data;
    // The clock is read under the channel's lock, because the acquisition thread may be moving it
    // on at the same time.
    QMutexLocker lock(&store.channel_mutex[n - 1]);
    const RingClock& clock = store.ring_clock[n - 1];
    // The clock counts all samples played, also those that are not kept, so whole sweeps are added
    // up: for sweep 2 of 2400 samples and a window ending at 2000, 6800 must have been written.
    const std::uint64_t end = static_cast<std::uint64_t>(sweep_index) * static_cast<std::uint64_t>(sweep_samples) +
                              static_cast<std::uint64_t>(std::max(end_offset, 0LL));
    return clock.active && clock.written >= end;
}

// Describes sweep k for processSweep. The live scan and the later recomputation both go through
// here, so the same markers give the same sample range in either case.
step_scan::IVSweep StepScanLeft::pointSweep(int k, int sweeps) const
{
    const std::size_t d =
        stim_index >= 0 && static_cast<std::size_t>(stim_index) < std::min(delta_initials.size(), delta_steps.size())
            ? static_cast<std::size_t>(stim_index)
            : 0;
    step_scan::IVSweep sweep;
    sweep.sweep = k;
    sweep.sweeps = sweeps;
    // steps is the number of voltages before the sequence repeats, while sweeps counts all repeats
    // as well.
    sweep.steps = iterations;
    // Sweep k's samples start at slot k * kept_samples of the store.
    const long long base = static_cast<long long>(k) * kept_samples;
    // The markers are counted from the start of the sweep and moved to its slot. With 2000 samples
    // kept, sweep 2 begins at 4000, and a window from 1000 to 1900 is read from 5000 to 5900.
    sweep.first = base + step_scan::sampleIndex(marker_start, sample_period);
    sweep.end = base + step_scan::sampleIndex(marker_end, sample_period);
    sweep.x0 = delta_initials[d];
    sweep.dx = delta_steps[d];
    return sweep;
}

// Ends the scan for the form; the thread is not stopped here. It is reached after the last sweep,
// when the chosen delta segment has gone from the lists, or when the run ended early. From then on
// the markers can be moved within the plotted part to recompute the points.
void StepScanLeft::finishScan()
{
    // Frames queued before the end are ignored when they arrive.
    scanning = false;
    sweep_index = 0;
    if (right)
        right->closeFile();
    ui->widget_GraphPreview->setMarkerBoundaries(0, plot_length);
    // The scale chosen at the start saw an empty store; fit the sweeps now.
    ui->widget_GraphPreview->autoScale();
    connect(ui->widget_GraphPreview, &QPelmoraGraph::updateMarkerPositions, this, &StepScanLeft::updateIVplot,
            Qt::UniqueConnection);
    // Continue opens only if at least one sweep gave points.
    if (current_page == 6)
        emit enableContinueButton(sweeps_acquired > 0);
}

void StepScanLeft::frameReady()
{
    // The frame itself says nothing about which sweep is complete; the store's clock decides. A
    // late or repeated frame therefore takes no sweep twice.
    if (!amp || !scanning)
        return;
    // The delta lists may be replaced while the scan runs; without the
    // chosen segment there is nothing more to compute.
    const bool chosen = stim_index >= 0 &&
                        static_cast<std::size_t>(stim_index) < std::min(delta_initials.size(), delta_steps.size());
    if (sweep_index >= sweeps_played || !chosen) {
        finishScan();
        return;
    }
    // Every sweep whose window has been acquired is processed: a frame can
    // complete several short sweeps, and no further frame may follow the last.
    const int n = channelCount();
    CaptureData& store = amp->getAcquireThread()->capture_data;
    while (sweep_index < sweeps_played && sweepWindowAcquired()) {
        step_scan::processSweep(store, results, results_x, results_line, n, pointSweep(sweep_index, sweeps_played));
        if (right)
            right->updateResults(sweep_index);
        ++sweep_index;
        // Both counts move together, so points taken live count as computed, and ivCurrent asks
        // for no second pass while the markers stay where they are.
        sweeps_acquired = sweep_index;
        iv_sweeps = sweep_index;
    }
    if (sweep_index >= sweeps_played)
        finishScan();
}

void StepScanLeft::acquisitionEnded()
{
    // Deals with a run that ended before its last sweep. After a normal end or a change of page,
    // scanning is already false and nothing is said.
    if (!scan_run_armed || !scanning || current_page != 6)
        return;
    // Disarmed first, so that a run's end is acted on once.
    scan_run_armed = false;
    // Sweeps the store completed before the end are still taken.
    frameReady();
    if (!scanning)
        return;
    // finishScan leaves sweeps_acquired and sweeps_played as they are, so the message after it can
    // still name both.
    finishScan();
    sayScanCutShort(tr("the acquisition ended before its last sweep"));
}

void StepScanLeft::sayScanCutShort(const QString& why)
{
    // Step 8 reads this flag and repeats the message even when no file was saved.
    scan_stopped = true;
    const QString stopped =
        tr("The scan stopped after %1 of %2 sweeps: %3.").arg(sweeps_acquired).arg(sweeps_played).arg(why);
    if (ui->checkBox_SaveFile->isChecked())
        ui->label_14->setText(stopped + " " +
                              tr("The results file holds the IV points of the sweeps acquired and says that the "
                                 "scan was cut short:"));
    else
        ui->label_14->setText(stopped + " " + tr("No results file was saved."));
    ui->label_14->setWordWrap(true);
    ui->label_14->show();
}

void StepScanLeft::recomputeSweeps(int sweeps)
{
    // The points are computed again from the samples kept in the capture store, so this works only
    // until the next run clears that store.
    if (!amp || delta_initials.empty())
        return;
    const int n = channelCount();
    CaptureData& store = amp->getAcquireThread()->capture_data;
    for (int k = 0; k < sweeps; ++k)
        step_scan::processSweep(store, results, results_x, results_line, n, pointSweep(k, sweeps_played));
    // Notes which window and how many sweeps the points now stand for, which is what ivCurrent
    // compares.
    iv_first = step_scan::sampleIndex(marker_start, sample_period);
    iv_end = step_scan::sampleIndex(marker_end, sample_period);
    iv_sweeps = sweeps;
    ++iv_recomputations;
}

// True if the points shown belong to the present markers and to all sweeps taken. Since sample
// indexes are compared, a marker move that changes neither index costs no new computation.
bool StepScanLeft::ivCurrent() const
{
    return iv_sweeps == sweeps_acquired && iv_first == step_scan::sampleIndex(marker_start, sample_period) &&
           iv_end == step_scan::sampleIndex(marker_end, sample_period);
}

void StepScanLeft::recomputeIV()
{
    // During a scan the timer's call does nothing, as frameReady is still adding points to the
    // same stores.
    if (scanning || ivCurrent())
        return;
    recomputeSweeps(sweeps_acquired);
    if (right)
        right->showResults(sweeps_acquired);
    // The note on the file compares its window with the one shown, so it is written again after
    // each recomputation.
    if (current_page == 7)
        showResultsFile();
}

void StepScanLeft::updateIVplot(std::vector<double> marker_info_new)
{
    if (marker_info_new.size() < 2)
        return;
    // The pair is sorted and held to the plotted part: with 80 ms plotted, markers at 90 and -5 ms
    // give a window from 0 to 80 ms.
    marker_start = std::max(0.0, std::min(marker_info_new[0], marker_info_new[1]));
    marker_end = std::min(plot_length, std::max(marker_info_new[0], marker_info_new[1]));
    // Called from the preview's paint: the points follow once it is done.
    if (!ivCurrent())
        iv_timer->start();
}

void StepScanLeft::processStepScanData()
{
    // The curve of the scan that was acquired, from the first sweep's marker
    // window, with the step voltages the scan played. A scan left before its
    // end is over: its results file keeps the live lines only.
    scanning = false;
    iv_timer->stop();
    if (right)
        right->closeFile();
    const int n = channelCount();
    const int sweeps = sweeps_acquired;
    // Points already computed for this window and these sweeps stay.
    if (!ivCurrent() || results.channel_count != n) {
        // Cleared before the new pass, which fills in acquired sweeps only, so that no older point
        // is left beyond them.
        for (CaptureData* store : {&results, &results_x, &results_line}) {
            store->clear(-1);
            store->setChannelCount(n);
        }
        recomputeSweeps(sweeps);
    }
    // Each sweep is passed to the right form once more, even if its points did not have to be
    // computed again.
    if (right)
        for (int i = 0; i < sweeps; ++i)
            right->updateResults(i);
}

void StepScanLeft::showResultsFile()
{
    // What step 7 says of the scan's results file.
    const QString file = ui->label_filename2->text();
    // isHidden tells whether the label itself was hidden. isVisible would be false here merely
    // because the label's page is not the one on show.
    const bool heading = (!file.isEmpty() || scan_stopped) && !ui->label_14->isHidden();
    ui->label_11->setWordWrap(true);
    ui->label_11->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QString text = (heading ? ui->label_14->text() + "\n" : QString()) + ui->label_filename->text() + file;
    // After a marker move the points shown are not those the file holds.
    if (!file.isEmpty() && ui->checkBox_SaveFile->isChecked() &&
        (step_scan::sampleIndex(file_window.first, sample_period) != iv_first ||
         step_scan::sampleIndex(file_window.second, sample_period) != iv_end)) {
        const auto ms = [](double s) { return QString::number(s * 1000, 'g', 6); };
        text += "\n" + tr("The file holds the IV points of the window from %1 to %2 ms; the points shown are of the "
                          "window from %3 to %4 ms.")
                            .arg(ms(file_window.first), ms(file_window.second))
                            .arg(ms(marker_start), ms(marker_end));
    }
    ui->label_11->setText(text);
}

// Does the computing part of step 8 for a direct call, without announcing a page or writing the
// note on the file.
void StepScanLeft::doResults()
{
    stopAcquisition();
    const int n = channelCount();
    results.setChannelCount(n);
    results_x.setChannelCount(n);
    results_line.setChannelCount(n);
    processStepScanData();
}

// Sends nothing to the amplifier: it derives the lengths, the preview's time range and the
// averaging window from the protocol fields.
void StepScanLeft::programExperimentPulse()
{
    const double t_hold = ui->doubleSpinBox_HoldingDuration->value() * 0.001;
    const double t_pulse = ui->doubleSpinBox_PulseDuration->value() * 0.001;
    const double delay_ms = ui->doubleSpinBox_Delay->value();
    const double delay = std::abs(delay_ms) >= 1e-10 ? delay_ms * 0.001 : 0.0;
    // The delay belongs to the sweep but is not plotted. With 40 ms holds, a 40 ms pulse and a
    // delay of 1000 ms, window_length is 1.12 s and plot_length 0.12 s, and four steps make a
    // range of 4.48 s.
    window_length = t_hold + t_pulse + t_hold + delay;
    plot_length = t_hold + t_pulse + t_hold;
    const double range = ui->spinBox_NumberOfSteps->value() * window_length;
    if (amp)
        amp->getAcquireThread()->display_window = range;
    ui->widget_GraphPreview->setDomain(0, range);
    // The window from 70 % to 95 % of the pulse of each sweep.
    marker_start = 0.7 * t_pulse + t_hold;
    marker_end = 0.95 * t_pulse + t_hold;
}

void StepScanLeft::writeResults()
{
    const std::string name = step_scan::freeResultsName(
        "captures", QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss").toStdString(), "_IV_results.csv");
    std::ofstream out("captures/" + name, std::ios::out | std::ios::trunc);
    // If the file cannot be opened, the method returns without writing anything.
    if (!out)
        return;
    // Without an acquired sweep, the number of steps in the spin box is passed to the writer
    // instead.
    const int steps = sweeps_acquired > 0 ? sweeps_acquired : ui->spinBox_NumberOfSteps->value();
    step_scan::writeResultsCsv(out, results, results_x, channelCount(), steps);
}
