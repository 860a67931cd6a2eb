/*
 * Drives the membrane test window through its widgets and checks label texts, button states,
 * lab-book signals and the acquisition thread behind it. The first two tests run without an
 * amplifier; the others open a simulated one, hand it to the window or to the main window, press
 * Play and wait for a read-out to change from its bare unit. Expected capacitance and holding
 * current are computed from the simulator's own cell parameters. Windows and amplifier interfaces
 * work on one shared handle, so an acquisition has to be stopped before the next one starts on it.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <QAction>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "acq_test_support.h"
#include "lab_test_support.h"
#include "model_cell.h"
#include "panels/channel_settings.h"
#include "probe_measures.h"
#include "pelmora_qrf.h"
#include "shell/mainwindow2.h"
#include "shell/program_settings.h"
#include "tools/forms/membrane_test.h"
#include "ui_channel_settings.h"
#include "ui_membrane_test.h"

namespace {

// The signed transient of channel 0 over five -20 mV steps of 20 ms from 0 V, counts.
double stepTransient(int h, double period)
{
    // Samples per 20 ms level, 400 at a period of 50 µs. Rounding matters because 0.02 / period
    // may fall just below a whole number in doubles, and a plain cast would then lose a sample per
    // level.
    const int cycles = 5, n = int(std::lround(0.02 / period));
    std::vector<pelmora_stimulus_segment> segments;
    for (auto [v, t] : probe_measures::stepTrain(0.0, -0.02, 0.02, cycles))
        segments.push_back({PELMORA_SEGMENT_SET, v, 0.0, t, 0.0, 0});
    EXPECT_EQ(pelmora_stimulus_set_hold(h, 0.0, 0), 0);
    EXPECT_EQ(pelmora_stimulus_set(h, segments.data(), int(segments.size()), 1, 1, 0), 0);
    // The library is asked how long the programmed stimulus is, after it has been set. This count
    // both ends the read loop and decides below whether the run was complete.
    const auto count = pelmora_stimulus_index_sample_count(h, 0, period);
    EXPECT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), 0);
    std::vector<short> samples, chunk(8192);
    // The loop ends at the library's last block, at the expected count or at the first read error,
    // so a failing read cannot spin here.
    for (bool last = false; !last && samples.size() < count;) {
        unsigned actual = 0;
        unsigned long long ts = 0;
        if (pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &actual, &ts, &last) != 0) break;
        // The chunk is reused by each read, so only its first `actual` samples are new; the rest
        // may be left over from an earlier block.
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + actual);
    }
    // Reached after a failed read too, so that the handle is idle again for the next stimulus.
    EXPECT_EQ(pelmora_acquire_stop(h), 0);
    // A short run gives NaN. Comparisons with NaN are false, so the caller's limit checks fail
    // instead of taking missing data for a small transient.
    if (samples.size() < count) return std::nan("");
    return probe_measures::signedTransientPeak(samples, n, n, cycles);
}

}  // namespace

// With a null amplifier and null settings the window must still be built, take clicks and keep its
// button states, while nothing is acquired or written to the lab book.
TEST(MembraneTest, IdleWindowWithoutAmplifier)
{
    for (bool triangle : {false, true}) {
        MembraneTest window(nullptr, nullptr, triangle);
        auto* ui = window.ui;
        EXPECT_EQ(ui->horizontalSlider->value(), 7);
        EXPECT_EQ(ui->horizontalSlider->maximum(), 14);
        EXPECT_EQ(ui->label_Slider->text(), "50 Hz");
        EXPECT_EQ(ui->radioButton_TriangleWave->isChecked(), triangle);
        // The window is never shown, so isVisible() would be false for every button. isHidden()
        // tells which ones were hidden explicitly.
        EXPECT_TRUE(ui->pushButton_Pause->isHidden());
        EXPECT_TRUE(ui->pushButton_AnalogOut3->isHidden());
        EXPECT_FALSE(ui->pushButton_AnalogOut0->isHidden());
        QSignalSpy book(&window, &MembraneTest::writeLabBook);
        ui->pushButton_Play->click();  // only the button changes
        EXPECT_TRUE(ui->pushButton_Play->isChecked());
        ui->horizontalSlider->setValue(14);
        // setValue() moves the slider without a mouse release, so the signal that ends a drag is
        // emitted by hand.
        emit ui->horizontalSlider->sliderReleased();
        EXPECT_EQ(ui->label_Slider->text(), "1333.33 Hz");
        ui->pushButton_Stop->click();
        EXPECT_FALSE(ui->pushButton_Play->isChecked());
        EXPECT_EQ(book.count(), 0);
        // Must return quietly with no amplifier to take statistics from; there is no result to
        // compare, a crash would be the failure.
        window.updateStats();
    }
}

// Each stage reuses the same labels for other quantities, so a stage change has to rewrite
// captions and units alike. The clicks go from Cell to Bath and back to Cell, which shows that the
// cell's texts are restored and not merely left from the start.
TEST(MembraneTest, StageButtonsRelabelReadOuts)
{
    MembraneTest window(nullptr, nullptr, false);
    auto* ui = window.ui;
    // A new window reads out the cell, its resistances in megohms.
    EXPECT_TRUE(ui->radioButton_Cell->isChecked());
    EXPECT_EQ(ui->label_4->text(), "Cm: ");
    EXPECT_EQ(ui->label_7->text(), "Tau: ");
    EXPECT_EQ(ui->label_Rm->text(), QString::fromUtf8("M\u03a9"));
    EXPECT_EQ(ui->label_Ra->text(), QString::fromUtf8("M\u03a9"));
    ui->radioButton_Bath->click();
    EXPECT_EQ(ui->label_7->text(), "Rt: ");
    // The label that holds the time constant for a cell holds a resistance in the bath, hence
    // megohms here and microseconds again once Cell is clicked.
    EXPECT_EQ(ui->label_Tau->text(), QString::fromUtf8("M\u03a9"));
    EXPECT_EQ(ui->label_4->text(), "");
    ui->radioButton_Cell->click();
    EXPECT_EQ(ui->label_4->text(), "Cm: ");
    EXPECT_EQ(ui->label_Cm->text(), "pF");
    EXPECT_EQ(ui->label_Tau->text(), QString::fromUtf8("\u00b5s"));
    ui->radioButton_Patch->click();
    EXPECT_EQ(ui->label_6->text(), "");
    EXPECT_EQ(ui->label_8->text(), "Hold:");
}

// Takes one window through Play, a wave change while running, and Stop, then destroys it and
// checks that the amplifier handle is still usable.
TEST(MembraneTest, RunsOnSimulatedAmplifierAndLeavesHandleOpen)
{
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface main_amp(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(main_amp.valid);
    {
        // The window lives in an inner scope so that its destructor, and that of its own
        // interface, has run before the handle is tried again below.
        MembraneTest window(nullptr, &settings, false);
        window.setAmp(&main_amp);
        auto* ui = window.ui;
        ASSERT_NE(window.ownInterface(), nullptr);
        // The window's interface is a separate object on the main interface's handle. Whoever
        // closes that handle closes it for both.
        EXPECT_EQ(window.ownInterface()->getHandle(), main_amp.getHandle());
        EXPECT_DOUBLE_EQ(ui->doubleSpinBox_Holding->value(), -20);
        EXPECT_DOUBLE_EQ(ui->doubleSpinBox_Pulse->value(), -40);
        EXPECT_EQ(ui->doubleSpinBox_Pulse->suffix(), " mV");
        ui->radioButton_Cell->click();

        // Attached after the set-up clicks, so the counts below cover what happens from Play
        // onwards.
        QSignalSpy book(&window, &MembraneTest::writeLabBook);
        ui->pushButton_Play->click();
        EXPECT_TRUE(window.ownInterface()->getAcquireThread()->isRunning());
        // The holding level is locked while the acquisition runs and is released again by Stop.
        EXPECT_FALSE(ui->doubleSpinBox_Holding->isEnabled());
        // Fatal on purpose: the next line indexes the recorded signal, which must exist.
        ASSERT_EQ(book.count(), 1);
        EXPECT_EQ(book[0][0].toString().toStdString(), "Membrane Test run");
        EXPECT_FALSE(window.ownInterface()->getAcquireThread()->capture_data.channel_count == 0);
        // The square wave is drawn: holding, pulse, holding.
        ASSERT_FALSE(window.findChild<QWidget*>("graph_MembraneTest") == nullptr);

        // Statistics arrive from episodes and fill the cell read-outs.
        EXPECT_TRUE(QTest::qWaitFor([&] { return ui->label_Cm->text() != "pF"; }, 20000));
        // The wait above ends when a number or dashes stand before the unit; the unit itself has
        // to stay.
        EXPECT_TRUE(ui->label_Cm->text().endsWith("pF"));

        // A wave change restarts without a lab-book line.
        ui->radioButton_TriangleWave->click();
        EXPECT_TRUE(window.triangleWave());
        EXPECT_TRUE(window.ownInterface()->getAcquireThread()->isRunning());
        EXPECT_EQ(book.count(), 1);

        ui->pushButton_Stop->click();
        EXPECT_FALSE(window.ownInterface()->getAcquireThread()->isRunning());
        EXPECT_TRUE(ui->doubleSpinBox_Holding->isEnabled());
        // Two lines in all, one for Play and one for Stop, so the restart for the triangle wave
        // added none.
        ASSERT_EQ(book.count(), 2);
        EXPECT_EQ(book[1][0].toString().toStdString(), "Membrane Test stopped");
    }
    // A query on the handle after the window is gone. It would fail if the window's interface had
    // closed the handle together with itself.
    pelmora_hw_props props{};
    EXPECT_EQ(pelmora_get_hw_props(main_amp.getHandle(), &props), PELMORA_ERR_OK);
}

// The triangle gives the capacitance from the current's plateaus on its rising
// and falling ramps; it has no step, so no step values are shown.
TEST(MembraneTest, TriangleShowsTheCapacitanceAndNoStepValues)
{
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface main_amp(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(main_amp.valid);
    MembraneTest window(nullptr, &settings, true);
    window.setAmp(&main_amp);
    auto* ui = window.ui;
    ui->radioButton_Cell->click();
    ui->pushButton_Play->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->label_Cm->text() != "pF"; }, 30000));
    // The triangle sees the input capacitance: the pipette's and the
    // membrane's as charged through Rs, Cm (Rm / (Rs + Rm))^2.
    const auto cell = pelmora::sim::defaultCellParams(0);
    // The share of a voltage change that reaches the membrane through the series resistance. For
    // example, rs of 10 MΩ and rm of 490 MΩ give k = 0.98, and k * k = 0.9604 of cm is seen from
    // the pipette.
    const double k = cell.rm / (cell.rs + cell.rm);
    const double expected_pf = (cell.cm * k * k + cell.cpip) * 1e12;
    const QString cm = ui->label_Cm->text();
    ASSERT_TRUE(cm.endsWith("pF")) << cm.toStdString();
    // Drops the blank and the two letters of the unit, so "35.36 pF" becomes "35.36".
    const double pf = cm.chopped(3).toDouble();
    EXPECT_NEAR(pf, expected_pf, 0.05 * expected_pf);
    // These three need a voltage step, which the triangle lacks, so they show dashes although the
    // capacitance beside them has a value.
    EXPECT_EQ(ui->label_Rm->text(), QString::fromUtf8("-- M\u03a9"));
    EXPECT_EQ(ui->label_Ra->text(), QString::fromUtf8("-- M\u03a9"));
    EXPECT_EQ(ui->label_Tau->text(), QString::fromUtf8("-- \u00b5s"));

    // The command is drawn as the amplifier plays it: one time axis for both.
    pelmora_stimulus_segment_ex played[16]{};
    int count = 0, deltas = 0, repeats = 0;
    ASSERT_EQ(pelmora_stimulus_get_ex(main_amp.getHandle(), played, 16, &count, &deltas, &repeats, 0), 0);
    double length = 0;
    for (int k = 0; k < std::min(count, 16); ++k)
        length += played[k].duration;
    // The durations read back already cover a whole ramp, so they are summed without multiplying
    // by the number of stairs. The last time drawn must match that sum to a microsecond.
    const auto& times = window.stimulusTimes().samples[0];
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(times.back(), length, 1e-6);
    ui->pushButton_Stop->click();
}

// Closing the membrane test's sub-window stops its acquisition: the main
// window's Record then records its samples without a contention box.
TEST(MembraneTest, ClosingTheWindowStopsItsAcquisition)
{
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    unsetenv("PELMORA_SIM_CONFIG");
    const StartCalibration calibration;  // spares the window its first calibration
    // A fatal assertion inside a constructor leaves only that constructor, so the test has to ask
    // for it here before going on.
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    MainWindow2 window(nullptr, 0, nullptr);
    calibration.expectLoaded();
    ASSERT_TRUE(window.currentAmp()->valid);
    // A one-second protocol is saved and loaded through the window, which gives the recording a
    // known length to check at the end. save() returns an error text, empty on success.
    Protocol one_second;
    one_second.acquire_duration = std::chrono::seconds(1);
    const std::string protocol_file = (dirs.work / "gapfree.vspx").string();
    ASSERT_EQ(one_second.save(protocol_file), "");
    ASSERT_TRUE(window.loadProtocol(protocol_file));

    window.findChild<QAction*>("actionMembrane_Test")->trigger();
    auto* test = window.findChild<MembraneTest*>();
    ASSERT_NE(test, nullptr);
    test->ui->pushButton_Play->click();
    // Kept in a pointer because it is queried again after the sub-window has been closed. The
    // widget must therefore outlive the close, as its Play button is read then as well.
    AcquireThread* own = test->ownInterface()->getAcquireThread();
    ASSERT_TRUE(own->isRunning());

    // Climbs the parent chain to the enclosing sub-window, since closing that is what a user does.
    // Without such a parent the loop ends at null and the assertion stops the test.
    QWidget* sub = test;
    while (sub && !qobject_cast<QMdiSubWindow*>(sub)) sub = sub->parentWidget();
    ASSERT_NE(sub, nullptr);
    sub->close();
    EXPECT_FALSE(own->isRunning());
    EXPECT_FALSE(test->ui->pushButton_Play->isChecked());

    AcquireThread* main = window.currentAmp()->getAcquireThread();
    // Connected before Record is triggered, so that no early signal is missed.
    SignalLog log(main);
    // Boxes shown during set-up are dropped; those left at the end belong to the recording, and
    // each becomes a failure with its own text.
    prompts.shown.clear();
    const StartProgress progress(main, 0, 20000);  // 1 s at 20 kHz
    window.findChild<QAction*>("actionRecord")->trigger();
    ASSERT_TRUE(log.waitForCountWhileMoving("acquiring(false)", 1, progress));
    // The signal is sent from a thread that may still be running, so the thread is waited for
    // before its file is opened.
    ASSERT_TRUE(main->wait(20000));
    window.showLibraryErrors();  // what the window's timer would show next
    for (const auto& p : prompts.shown) ADD_FAILURE() << p.title.toStdString() << ": " << p.text.toStdString();
    int file = -1;
    ASSERT_EQ(qrfr_open(&file, main->capture_filename.c_str()), 0) << main->capture_filename;
    // Starts at zero, so a query that fills nothing fails the sample count below.
    qrf_file_info info{};
    qrfr_get_info(file, &info);
    qrfr_close(file);
    EXPECT_EQ(info.total_samples, 20000u);  // 1 s at 20 kHz
    std::filesystem::remove(main->capture_filename);
}

namespace {

// Every cell read-out is "--" or a positive number of at most four
// significant digits, a blank, then its unit.
void expectCellValuesPositiveOrDashes(Ui::MembraneTest* ui)
{
    // Has no place for a minus sign or an exponent, and a bare unit does not match either, so a
    // read-out that was never filled fails here.
    static const QRegularExpression shape(QString::fromUtf8("^(--|[0-9]+(\\.[0-9]+)?) (pF|M\u03a9|\u00b5s)$"));
    for (QLabel* label : {ui->label_Cm, ui->label_Rm, ui->label_Ra, ui->label_Tau}) {
        const QString text = label->text();
        EXPECT_TRUE(shape.match(text).hasMatch()) << text.toStdString();
        const QString number = text.section(' ', 0, 0);
        // A text such as "0.000 pF" has the right shape and is caught here instead.
        EXPECT_TRUE(number == "--" || number.toDouble() > 0) << text.toStdString();
        if (number != "--") {
            // Leading zeros are not significant: "0.04200" becomes "004200" without its point and
            // then "4200", which is four digits. Trailing zeros count.
            QString digits = number;
            digits.remove('.');
            while (digits.startsWith('0')) digits.remove(0, 1);
            EXPECT_LE(digits.size(), 4) << text.toStdString();
        }
    }
}

}  // namespace

// An over-compensated cell (CFast far above the pipette's) reverses the
// transient: neither wave shows a zero or negative capacitance for it.
TEST(MembraneTest, OverCompensatedCellShowsNoNegativeCapacitance)
{
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface main_amp(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(main_amp.valid);
    // Set once on the handle for channel 0, so both windows in the loop meet the same
    // over-compensated cell.
    ASSERT_EQ(pelmora_chan_set_pct(main_amp.getHandle(), PELMORA_REG_CFAST, 0, 100.0), 0);
    for (bool triangle : {false, true}) {
        SCOPED_TRACE(triangle ? "triangle" : "pulse");
        MembraneTest window(nullptr, &settings, triangle);
        window.setAmp(&main_amp);
        auto* ui = window.ui;
        ui->radioButton_Cell->click();
        ui->pushButton_Play->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ui->label_Cm->text() != "pF"; }, 20000));
        // The triangle must show dashes here. The pulse may show dashes or a positive number, so
        // it is held to the general check alone.
        if (triangle) { EXPECT_EQ(ui->label_Cm->text(), "-- pF"); }
        expectCellValuesPositiveOrDashes(ui);
        // Ends the acquisition before the next turn opens another window on the same handle.
        ui->pushButton_Stop->click();
    }
}

// Amplifier Controls -> Capacitance with the panel's defaults at the high gains
// (where uncompensated probes clip the ADC) leaves the transient smaller and of
// its sign; the pulse test then shows no zero or negative cell value, and
// fills its holding current.
TEST(MembraneTest, CapacitanceButtonAtHighGainLeavesCellReadOuts)
{
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface main_amp(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(main_amp.valid);
    const int h = main_amp.getHandle();
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_get_hw_props(h, &props), 0);
    ChannelSettings panel(nullptr);
    panel.setAmp(h);
    for (int gain : {2, 3}) {
        SCOPED_TRACE("gain " + std::to_string(gain));
        // Cleared at each gain, because compensation found at gain 2 would otherwise still be set
        // when the uncompensated transient is measured at gain 3.
        for (PELMORA_REGISTER r : {PELMORA_REG_CFAST, PELMORA_REG_CSLOW_A, PELMORA_REG_CSLOW_B, PELMORA_REG_CSLOW_C,
                                   PELMORA_REG_CSLOW_D})
            ASSERT_EQ(pelmora_chan_set_pct(h, r, 0, 0.0), 0);
        ASSERT_EQ(pelmora_chan_set_gain(h, 0, gain), 0);
        const double before = stepTransient(h, props.sample_period_min);
        // The transient is measured again directly after the click, so the compensation has to be
        // finished when the click returns.
        QTest::mouseClick(panel.form()->PushButton_AutoCapacitance, Qt::LeftButton);
        const double after = stepTransient(h, props.sample_period_min);
        // From 4000 counts before, at most 1000 may remain.
        EXPECT_LE(std::fabs(after), std::fabs(before) / 4) << before << " -> " << after;
        // A reversed sign is accepted for a small remainder only: after 4000 counts, -200 passes
        // and -201 fails.
        EXPECT_TRUE(after * before >= 0 || std::fabs(after) <= 0.05 * std::fabs(before)) << before << " -> " << after;
        std::printf("gain %d: transient %.0f -> %.0f counts\n", gain, before, after);
        int g = -1;
        ASSERT_EQ(pelmora_chan_get_gain(h, 0, &g), 0);
        // The button must leave the gain as it was set.
        EXPECT_EQ(g, gain);
    }

    // Opened after the loop, so it works at gain 3 with the compensation the panel has just set.
    MembraneTest window(nullptr, &settings, false);
    window.setAmp(&main_amp);
    auto* ui = window.ui;
    ui->radioButton_Cell->click();
    ui->pushButton_Play->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->label_Hold->text() != "pA"; }, 20000));
    expectCellValuesPositiveOrDashes(ui);
    // The holding current at -20 mV: through the membrane and the seal.
    const auto cell = pelmora::sim::defaultCellParams(0);
    // Membrane with series resistance and seal are two parallel paths, so their conductances add.
    // For example, 500 MΩ beside 5 GΩ gives 2.2 nS, and -20 mV drives -44 pA through it.
    const double hold_pa = -0.02 * (1 / (cell.rs + cell.rm) + 1 / cell.seal) * 1e12;
    const QString hold = ui->label_Hold->text();
    ASSERT_TRUE(hold.endsWith("pA")) << hold.toStdString();
    // The expected current is negative, so the tolerance takes its magnitude; a negative tolerance
    // could never be met.
    EXPECT_NEAR(hold.chopped(3).toDouble(), hold_pa, 0.25 * std::fabs(hold_pa)) << hold.toStdString();
    ui->pushButton_Stop->click();
}
