/*
 * Plays a repeating square or triangle wave through an interface of its own, draws the command
 * beside the recorded current and shows the cell values computed from it. The checked state of
 * Play is the run state: Stop, closing the window and a change of amplifier only uncheck it, and
 * its toggled slot does the stopping. A run needs setAmp first; start() then stops the thread,
 * programs the wave and starts the thread again. Results come back through the statistics thread's
 * signal to updateStats.
 */
#include "tools/forms/membrane_test.h"

#include <QCloseEvent>
#include <QSignalBlocker>

#include <cmath>

#include "acquisition/amp_interface.h"
#include "acquisition/device_holders.h"
#include "graphs/graphmulti.h"
#include "protocols/segment_plot.h"
#include "shell/prompts.h"
#include "tools/step_scan_math.h"
#include "ui_membrane_test.h"

MembraneTest::MembraneTest(QWidget* parent, ProgramSettings* settings_in, bool triangle_in)
    : QWidget(parent), ui(new Ui::MembraneTest), settings(settings_in), triangle(triangle_in)
{
    ui->setupUi(this);
    ui->pushButton_Pause->hide();
    ui->pushButton_PulseTrain->setEnabled(false);
    ui->pushButton_PulseTrain->hide();
    ui->pushButton_AnalogOut1->hide();
    ui->pushButton_AnalogOut2->hide();
    ui->pushButton_AnalogOut3->hide();
    // With these two buttons hidden, the constructor argument decides which wave is played.
    ui->radioButton_SquareWave->hide();
    ui->radioButton_TriangleWave->hide();
    ui->graph_MembraneTest->setRedMarkerState(false);
    // The slider position is an index into membrane_test::periods(), so its maximum is the size
    // less one.
    ui->horizontalSlider->setRange(0, static_cast<int>(membrane_test::periods().size()) - 1);
    ui->horizontalSlider->setValue(7);
    (triangle ? ui->radioButton_TriangleWave : ui->radioButton_SquareWave)->setChecked(true);
    // The cell's read-outs show from the first statistics on.
    ui->radioButton_Cell->setChecked(true);
    // setChecked emits no clicked signal, so the Cell slot has not run and the labels are set
    // here.
    setStageLabels(true);
    for (CaptureData* s : {&stim_times, &stim_values}) {
        s->setChannelCount(1);
        s->resizeSamples(0, -1);
        s->clear(-1);
    }
    ui->graph_MembraneTest->showStimGraph(true);
}

MembraneTest::~MembraneTest()
{
    // The thread is joined before its holder entry goes, so the device is not given up while a run
    // still uses it.
    if (amp) {
        stopAcquisition();
        remove_device_holder(amp->getAcquireThread());
    }
    delete ui;
    amp.reset();
}

// Blocks until the thread has ended. It needs amp to be set, and on an idle thread it returns at
// once, so callers need not know whether a test is running.
void MembraneTest::stopAcquisition()
{
    AcquireThread* thread = amp->getAcquireThread();
    thread->setStop(true);
    thread->wait();
}

void MembraneTest::setAmp(AmpInterface* amp_new)
{
    // A run ends with the interface it runs on, as Stop ends it.
    ui->pushButton_Play->setChecked(false);
    // Unchecking Play stops a run only if Play was checked, so the thread is joined here in either
    // case before its interface is destroyed.
    if (amp)
        stopAcquisition();
    // The graph lets go of the interface before it goes.
    ui->graph_MembraneTest->setData(nullptr, nullptr);
    if (amp)
        remove_device_holder(amp->getAcquireThread());
    amp.reset();
    if (!amp_new)
        return;
    // Only the handle of amp_new is used: the test gets its own interface, and so its own
    // acquisition thread and capture data, on the same device.
    amp = std::make_unique<AmpInterface>(amp_new->getHandle(), settings, false);
    AcquireThread* thread = amp->getAcquireThread();
    ui->graph_MembraneTest->setData(amp.get(), &thread->capture_data);
    connect(thread, &AcquireThread::first_run_ended, ui->graph_MembraneTest, &GraphMulti::first_run_ended);
    add_device_holder(thread, amp->getHandle(), QStringLiteral("The Membrane Test"),
                      QStringLiteral("stop it (the Stop button of its window) or close its window"));
    connect(thread, &AcquireThread::runRefused, this, [this](int code, const QString& message) {
        // The check on amp covers a refusal delivered after the interface has been released.
        if (amp) showNotStarted(refusal_text(code, message, amp->getHandle(), amp->getAcquireThread()));
    });
    pelmora_hw_props props{};
    if (pelmora_get_hw_props(amp->getHandle(), &props) != PELMORA_ERR_OK)
        props = amp->hw_props;
    for (QDoubleSpinBox* box : {ui->doubleSpinBox_Holding, ui->doubleSpinBox_Pulse}) {
        // The boxes work in millivolts and the properties in volts: a resolution of 0.0005 V gives
        // a step of 0.5 mV.
        box->setSingleStep(1000 * props.stimulus_value_lsb);
        box->setRange(2000 * props.stimulus_value_min, 2000 * props.stimulus_value_max);
        box->setSuffix(" mV");
    }
    // Set after the range, because a spin box clamps its value to the range it has at that moment.
    ui->doubleSpinBox_Holding->setValue(-20);
    ui->doubleSpinBox_Pulse->setValue(-40);
    connect(&thread->stats, &StatsThread::updateStats, this, &MembraneTest::updateStats);
    ui->graph_MembraneTest->showStimGraph(true);
    ui->graph_MembraneTest->setStimGraphData(&stim_values, &stim_times, nullptr);
}

// Starts or restarts the test with the current settings. Requires amp. Returns false, with the
// controls reset and the reason shown, if the device is held elsewhere.
bool MembraneTest::start()
{
    stopAcquisition();
    AcquireThread* own = amp->getAcquireThread();
    if (device_held(amp->getHandle(), own)) {
        showNotStarted(device_busy_text(amp->getHandle(), own));
        return false;
    }
    ui->pushButton_Pause->setChecked(false);
    ui->pushButton_Stop->setChecked(false);
    ui->pushButton_PulseTrain->setChecked(false);
    {
        // Signals are blocked so that checking Play cannot re-enter its toggled slot, which would
        // call start() again.
        const QSignalBlocker block(ui->pushButton_Play);
        ui->pushButton_Play->setChecked(true);
    }
    AcquireThread* thread = own;
    thread->capture_data.clear(-1);
    thread->stats.setStatsEnabled(true, true, true, true, true, true);
    ui->graph_MembraneTest->samplePeriodChanged(amp->hw_props.sample_period_min);
    thread->run_forever = true;
    thread->continuous = false;
    // The wave is programmed while the thread is stopped, before it starts below.
    if (triangle)
        programTriangle();
    else
        programSquare();
    // The levels are read only when a wave is programmed, so the boxes stay locked until the run
    // ends or is refused.
    ui->doubleSpinBox_Holding->setEnabled(false);
    ui->doubleSpinBox_Pulse->setEnabled(false);
    thread->start(QThread::InheritPriority);
    return true;
}

void MembraneTest::showNotStarted(const QString& why)
{
    // The buttons show the test stopped, and one box says why.
    {
        // An unblocked uncheck would run the toggled slot and log a stop for a test that never
        // ran. As that slot is bypassed, the boxes are unlocked here.
        const QSignalBlocker block(ui->pushButton_Play);
        ui->pushButton_Play->setChecked(false);
    }
    ui->doubleSpinBox_Holding->setEnabled(true);
    ui->doubleSpinBox_Pulse->setEnabled(true);
    warningOk(this, QStringLiteral("Membrane Test not started"), why);
}

// Applies a changed setting by a full restart; when idle nothing is needed, since the next start()
// reads the controls.
void MembraneTest::restartIfRunning()
{
    if (ui->pushButton_Play->isChecked() && amp)
        start();
}

void MembraneTest::on_pushButton_Play_toggled(bool checked)
{
    if (!amp || !amp->valid)
        return;
    if (checked) {
        // Only a run that got past start() is logged; after a failure showNotStarted has already
        // unchecked Play.
        if (start())
            emit writeLabBook(QStringLiteral("Membrane Test run"), LMT_NORMAL);
    } else {
        stopAcquisition();
        ui->doubleSpinBox_Holding->setEnabled(true);
        ui->doubleSpinBox_Pulse->setEnabled(true);
        emit writeLabBook(QStringLiteral("Membrane Test stopped"), LMT_NORMAL);
    }
}

void MembraneTest::on_pushButton_Stop_clicked()
{
    // If Play is already unchecked no toggled signal follows, so a second Stop neither stops nor
    // logs anything.
    ui->pushButton_Play->setChecked(false);
}

void MembraneTest::closeEvent(QCloseEvent* event)
{
    ui->pushButton_Play->setChecked(false);
    QWidget::closeEvent(event);
}

void MembraneTest::on_horizontalSlider_sliderReleased()
{
    // Acting on release spares a restart at each position the slider is dragged across.
    ui->label_Slider->setText(membrane_test::frequencyLabel(ui->horizontalSlider->value()));
    restartIfRunning();
}

void MembraneTest::on_radioButton_SquareWave_clicked()
{
    triangle = false;
    restartIfRunning();
}

void MembraneTest::on_radioButton_TriangleWave_clicked()
{
    triangle = true;
    restartIfRunning();
}

void MembraneTest::drawWave(const std::vector<pelmora_stimulus_segment_ex>& segments)
{
    for (CaptureData* s : {&stim_times, &stim_values}) {
        s->setChannelCount(1);
        s->resizeSamples(0, -1);
        s->clear(-1);
    }
    // Drawn with the durations the amplifier plays (whole steps of its
    // duration resolution), so the command and the current share a time axis.
    std::vector<pelmora_stimulus_segment_ex> played = segments;
    const double lsb = amp ? amp->hw_props.stimulus_segment_duration_lsb : 0.0;
    // Adding 0.5 before truncating rounds to the nearest step: 1.26 ms at a resolution of 0.1 ms
    // is 12.6 steps, becomes 13 and is drawn as 1.3 ms. Without a resolution the durations stay as
    // given.
    if (lsb > 0)
        for (auto& seg : played)
            seg.duration = std::trunc(seg.duration / lsb + 0.5) * lsb;
    plotStimulusSegments(played, 1, stim_times, stim_values);
    ui->graph_MembraneTest->stimGraphAutoScale();
}

void MembraneTest::programSquare()
{
    // Millivolts to volts, as squareWave and the amplifier calls take them: -20 becomes -0.02.
    const double h = ui->doubleSpinBox_Holding->value() * 0.001;
    const double p = ui->doubleSpinBox_Pulse->value() * 0.001;
    const auto segments = membrane_test::squareWave(h, p, membrane_test::period(ui->horizontalSlider->value()));
    if (amp) {
        pelmora_stimulus_set_hold(amp->getHandle(), h, 0);
        pelmora_stimulus_set_ex(amp->getHandle(), segments.data(), static_cast<int>(segments.size()), 1, 1, 0);
    }
    drawWave(segments);
}

void MembraneTest::programTriangle()
{
    // Unlike squareWave, triangleWave takes the holding level in millivolts; only the hold call
    // gets volts. The pulse box and the slider play no part in this wave.
    const double holding_mv = ui->doubleSpinBox_Holding->value();
    const auto segments = membrane_test::triangleWave(holding_mv);
    if (amp) {
        pelmora_stimulus_set_hold(amp->getHandle(), holding_mv * 0.001, 0);
        pelmora_stimulus_set_ex(amp->getHandle(), segments.data(), static_cast<int>(segments.size()), 1, 1, 0);
    }
    drawWave(segments);
}

namespace {
const QString megohm = QStringLiteral("M\u03A9");
const QString microseconds = QStringLiteral("\u00b5s");
}  // namespace

// Outside cell mode the first three rows are blanked and the Tau row becomes the "Rt:" row that
// updateStats fills. Old numbers are replaced by bare units until the next statistics arrive.
void MembraneTest::setStageLabels(bool cell)
{
    ui->label_4->setText(cell ? "Cm: " : "");
    ui->label_5->setText(cell ? "Rm: " : "");
    ui->label_6->setText(cell ? "Ra: " : "");
    ui->label_7->setText(cell ? "Tau: " : "Rt: ");
    ui->label_Cm->setText(cell ? "pF" : "");
    ui->label_Rm->setText(cell ? megohm : QString());
    ui->label_Ra->setText(cell ? megohm : QString());
    ui->label_Tau->setText(cell ? microseconds : megohm);
}

void MembraneTest::on_radioButton_Bath_clicked()
{
    setStageLabels(false);
}

void MembraneTest::on_radioButton_Patch_clicked()
{
    setStageLabels(false);
}

void MembraneTest::on_radioButton_Cell_clicked()
{
    setStageLabels(true);
}

void MembraneTest::on_pushButton_ZoomOut_clicked()
{
    ui->graph_MembraneTest->zoomOut();
}

void MembraneTest::on_pushButton_AutoScale_clicked()
{
    ui->graph_MembraneTest->autoScale();
}

void MembraneTest::updateStats()
{
    if (!amp)
        return;
    // One episode's values, copied under the statistics thread's lock.
    const StatsThread::Results r = amp->getAcquireThread()->stats.results();
    // A value the wave cannot give (NaN, or a resistance, capacitance or time
    // constant that is not positive) shows as "--", never as a number.
    auto value = [](const std::vector<double>& v, double unit) {
        // Takes the first entry and scales it to the display unit, so 2e7 ohms with a unit of 1e6
        // reads 20. An empty vector gives NaN, which ends up as "--".
        return v.empty() ? std::numeric_limits<double>::quiet_NaN() : v[0] / unit;
    };
    auto number = [&](const std::vector<double>& v, double unit) {
        const double x = value(v, unit);
        return std::isfinite(x) && x > 0 ? membrane_test::readout(x) : QString("--");
    };
    const double hold = value(r.hold, 1e-12);
    // The holding current may rightly be zero or negative, so it is tested only for being finite:
    // -5e-11 A shows as -50 pA.
    ui->label_Hold->setText((std::isfinite(hold) ? membrane_test::readout(hold) : QString("--")) + " pA");
    if (ui->radioButton_Cell->isChecked()) {
        ui->label_Cm->setText(number(r.cm, 1e-12) + " pF");
        ui->label_Rm->setText(number(r.rtotal, 1e6) + " " + megohm);
        ui->label_Ra->setText(number(r.rseries, 1e6) + " " + megohm);
        ui->label_Tau->setText(number(r.tau, 1e-6) + " " + microseconds);
    } else if (ui->radioButton_Bath->isChecked() || ui->radioButton_Patch->isChecked()) {
        // Bath and patch follow the total resistance in the "Rt:" row.
        ui->label_Tau->setText(number(r.rtotal, 1e6) + " " + megohm);
    }
}
