/*
 * Tests the wizard's left pane by building a whole FlowStepScanIV on the fixture's amplifier,
 * changing form widgets as a user would, and comparing the widgets, the pane's members and what
 * the library reports for the handle. Step changes matter as much as edits, because limit values
 * move between the edits and the members when a step is entered or left. Message boxes and folder
 * dialogs end up in a recorder, which tests clear before the action whose boxes they count. The
 * error callback is also called directly, from the GUI thread and from a worker.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>

#include <thread>

#include "step_scan_wizard_support.h"
#include "panels/amplifier_settings.h"
#include "shell/helpers.h"
#include "tools/forms/calibrate_dialog.h"
#include "ui_step_scan_left.h"

namespace {

// Starting from -1 keeps a call that fails without writing from passing as gain 0. EXPECT is used
// because gtest's ASSERT macros cannot be used in a function that returns a value.
int gain_of(int h, int c)
{
    int g = -1;
    EXPECT_EQ(pelmora_chan_get_gain(h, c, &g), 0);
    return g;
}

int source_of(int h, int c)
{
    int s = -1;
    EXPECT_EQ(pelmora_chan_get_source(h, c, &s), 0);
    return s;
}

// Builds the bare file name from the serial number; callers put the working directory in front.
std::string calibration_file(int h)
{
    pelmora_hw_props props{};
    pelmora_get_hw_props(h, &props);
    return "yac_" + wstring_to_string(props.serial_number);
}

}  // namespace

TEST_F(WizardFixture, ConstructionCalibratesAndFillsTheSettings)
{
    const std::string calibration = calibration_file(handle);
    // Removing any earlier file first makes the later existence check prove that construction
    // wrote it. A missing file is no error here.
    std::filesystem::remove(dirs.work / calibration);
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    StepScanLeft* left = frame.leftPane();
    auto* ui = left->form();

    // The calibration of every configuration is saved in the working directory.
    EXPECT_TRUE(std::filesystem::exists(dirs.work / calibration));
    ASSERT_NE(left->amp_settings, nullptr);
    EXPECT_EQ(left->amp_settings->parent(), ui->frame_13);

    const int n = amp->hw_props.nchans;
    // The literals below, "1-16" and last index 15, hold only for 16 channels, so another count
    // ends the test here.
    ASSERT_EQ(n, 16);
    EXPECT_EQ(ui->lineEdit_Channels->text(), "1-16");
    // Must be fatal: front() and back() on an empty vector are undefined.
    ASSERT_EQ(left->selected_channels.size(), 16u);
    EXPECT_EQ(left->selected_channels.front(), 0);
    EXPECT_EQ(left->selected_channels.back(), 15);
    EXPECT_EQ(left->results.channel_count, n);
    // Step 1 shows the calibration switches as the wizard's calibration left them.
    bool offsets = false, scales = false;
    // Read straight from the library, so the check boxes are compared with the amplifier's state
    // and not with a copy held by the pane.
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(handle, &offsets), 0);
    ASSERT_EQ(pelmora_auto_scale_enable_get(handle, &scales), 0);
    EXPECT_TRUE(offsets);
    EXPECT_TRUE(scales);
    EXPECT_EQ(left->amp_settings->findChild<QCheckBox*>("checkBox_EnableOffsetCalibration")->isChecked(), offsets);
    EXPECT_EQ(left->amp_settings->findChild<QCheckBox*>("checkBox_EnableScaleCalibration")->isChecked(), scales);
    EXPECT_EQ(left->current_page, 0);
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 0);
    EXPECT_DOUBLE_EQ(left->sample_period, 0.00005);

    const QString user = QString::fromStdString(settings->getUserDirectory());
    EXPECT_EQ(left->foldername, user);
    EXPECT_EQ(ui->lineEdit_ExperimentFolder->text(), user);
    EXPECT_EQ(ui->label_filename->text(), user);

    // Each limit has two edits, one without and one with the suffix 2, and both must start with
    // the same text.
    const struct {
        QLineEdit* edit;
        const char* text;
    } limits[] = {{ui->lineEdit_rHoleMin, "0"},    {ui->lineEdit_rHoleMax, "5"},     {ui->lineEdit_rHoleMin2, "0"},
                  {ui->lineEdit_rHoleMax2, "5"},   {ui->lineEdit_rSealMin, "90"},    {ui->lineEdit_rSealMax, "120"},
                  {ui->lineEdit_rSealMin2, "90"},  {ui->lineEdit_rSealMax2, "120"},  {ui->lineEdit_rWholeMin, "90"},
                  {ui->lineEdit_rWholeMax, "120"}, {ui->lineEdit_rWholeMin2, "90"}, {ui->lineEdit_rWholeMax2, "120"}};
    for (const auto& l : limits)
        EXPECT_EQ(l.edit->text(), l.text) << l.edit->objectName().toStdString();

    // Protocol controls from the amplifier's limits, in mV and ms, hidden.
    const pelmora_hw_props& p = amp->hw_props;
    // The factor 1000 turns the library's volts and seconds into the units shown, so a step of
    // 0.0005 V would appear as 0.5 mV. The delay row has fixed limits that do not come from the
    // amplifier.
    const struct {
        QDoubleSpinBox* box;
        double step, min, max, value;
    } boxes[] = {
        {ui->doubleSpinBox_HoldingVoltage, p.stimulus_value_lsb * 1000, p.stimulus_value_min * 1000,
         p.stimulus_value_max * 1000, 0},
        {ui->doubleSpinBox_HoldingDuration, p.stimulus_segment_duration_lsb * 1000, 0,
         p.stimulus_segment_duration_max * 1000, 40},
        {ui->doubleSpinBox_CompensationPulseVoltage, p.stimulus_value_lsb * 1000, p.stimulus_value_min * 1000,
         p.stimulus_value_max * 1000, -20},
        {ui->doubleSpinBox_PulseStep, p.stimulus_value_lsb * 1000, p.stimulus_value_min * 1000,
         p.stimulus_value_max * 1000, 10},
        {ui->doubleSpinBox_Delay, 0.1, 0.1, 6000, 1000},
    };
    for (const auto& b : boxes) {
        const std::string name = b.box->objectName().toStdString();
        EXPECT_DOUBLE_EQ(b.box->singleStep(), b.step) << name;
        // QDoubleSpinBox rounds its range to its number of decimals but keeps the single step as
        // given, hence a tolerance for the limits only.
        EXPECT_NEAR(b.box->minimum(), b.min, 0.01) << name;
        EXPECT_NEAR(b.box->maximum(), b.max, 0.01) << name;
        EXPECT_DOUBLE_EQ(b.box->value(), b.value) << name;
        // The frame is never shown in this test, so isVisible() would be false for any widget;
        // isHidden() tells whether this one was hidden explicitly.
        EXPECT_TRUE(b.box->isHidden()) << name;
    }
    EXPECT_EQ(ui->spinBox_NumberOfSteps->value(), 4);
    EXPECT_EQ(ui->spinBox_NumberOfSteps->maximum(), p.stimulus_delta_count_max);
    EXPECT_TRUE(ui->comboBox_DeltaSegment->isHidden());
    EXPECT_FALSE(ui->pushButton_StepScan->isHidden());

    // The vacuum tab depends on the amplifier having utility DACs, and the spin box limit is
    // checked only when it does.
    const bool dacs = p.n_utility_dacs > 0;
    EXPECT_EQ(ui->tabWidget_ExperimentSetup->isTabEnabled(ui->tabWidget_ExperimentSetup->indexOf(ui->tab_Vacuum)),
              dacs);
    if (dacs) {
        EXPECT_EQ(ui->spinBox_VacuumUtilityDAC->maximum(), p.n_utility_dacs);
    }

    // Gains and sources by their labels; the source list lands on entry 1,
    // set on every channel.
    EXPECT_EQ(ui->comboBox_Gain->count(), p.ngains);
    EXPECT_EQ(ui->comboBox_Source->count(), p.nsources);
    EXPECT_EQ(ui->comboBox_Source->currentIndex(), 1);
    for (int c = 0; c < n; ++c) {
        EXPECT_EQ(source_of(handle, c), 1) << c;
        EXPECT_EQ(gain_of(handle, c), 0) << c;
    }
}

TEST_F(WizardFixture, ChannelListDecidesWhichChannelsChange)
{
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    StepScanLeft* left = frame.leftPane();
    auto* ui = left->form();
    const int gains = ui->comboBox_Gain->count();
    // The cases switch between gain indexes 1 and 2, so at least three entries must exist.
    ASSERT_GE(gains, 3);

    // The text counts channels from 1 with inclusive ranges, the member from 0: "1-3,5,7-9"
    // becomes 0, 1, 2, 4, 6, 7, 8. A reversed range, a letter or a second dash empties the
    // selection instead of keeping the previous one.
    const struct {
        const char* text;
        std::vector<int> channels;
    } cases[] = {
        {"1-3,5,7-9", {0, 1, 2, 4, 6, 7, 8}},
        {"16", {15}},
        {"3-1", {}},
        {"a", {}},
        {"1-2-3", {}},
    };
    int gain = 1;
    for (const auto& c : cases) {
        ui->lineEdit_Channels->setText(c.text);
        // setText() does not emit editingFinished, which Qt sends on Return or loss of focus, so
        // the test emits it.
        emit ui->lineEdit_Channels->editingFinished();
        EXPECT_EQ(left->selected_channels, c.channels) << c.text;
        // The index has to differ in each round, since a combo box emits no change signal when set
        // to its current index. The rounds use 2, 1, 2, 1, 2.
        gain = gain == 1 ? 2 : 1;
        std::vector<int> before(16);
        for (int ch = 0; ch < 16; ++ch)
            before[ch] = gain_of(handle, ch);
        ui->comboBox_Gain->setCurrentIndex(gain);
        // Channels outside the list keep their earlier gain. In the second case only channel 15
        // goes to 1, while channel 0 still has the 2 from the first case; with an empty list
        // nothing changes.
        for (int ch = 0; ch < 16; ++ch) {
            const bool selected = std::find(c.channels.begin(), c.channels.end(), ch) != c.channels.end();
            EXPECT_EQ(gain_of(handle, ch), selected ? gain : before[ch]) << c.text << " channel " << ch;
        }
    }

    // The whole amplifier again: one change reaches every channel.
    ui->lineEdit_Channels->setText("1-16");
    emit ui->lineEdit_Channels->editingFinished();
    ui->comboBox_Source->setCurrentIndex(0);
    for (int ch = 0; ch < 16; ++ch)
        EXPECT_EQ(source_of(handle, ch), 0);
}

TEST_F(WizardFixture, LimitsFolderFileNameAndMarkers)
{
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    quietEditor(frame.rightPane());
    StepScanLeft* left = frame.leftPane();
    auto* ui = left->form();
    ui->checkBox_CapComp->setChecked(false);
    ui->checkBox_Artifact->setChecked(false);

    // Step 2 copies the step edits into the experiment's limits.
    ui->lineEdit_rHoleMax2->setText("7");
    // No editingFinished is emitted after the setText() above, so the step change itself must pick
    // up the new text.
    left->goNext();
    EXPECT_EQ(ui->lineEdit_rHoleMax->text(), "7");

    // A seal limit typed during step 5 is kept whichever way the step is left.
    ui->stackedWidget->setCurrentIndex(4);
    // Entering step 5 has loaded the edit's text into the numeric member.
    EXPECT_DOUBLE_EQ(left->rseal_max, 120);
    ui->lineEdit_rSealMax2->setText("150");
    // Leaves step 5 forwards; the goBack() after it enters the step again, and rseal_max then
    // holds the typed 150.
    left->goNext();
    EXPECT_EQ(ui->lineEdit_rSealMax->text(), "150");
    left->goBack();
    EXPECT_DOUBLE_EQ(left->rseal_max, 150);
    ui->lineEdit_rSealMin2->setText("95");
    // Leaves step 5 the other way, towards step 4, which must store the typed minimum too.
    left->goBack();
    EXPECT_EQ(ui->lineEdit_rSealMin->text(), "95");
    ui->stackedWidget->setCurrentIndex(0);
    // Jumping straight to the first step must also leave no acquisition running.
    EXPECT_FALSE(amp->getAcquireThread()->isRunning());

    // The folder dialog: a chosen folder, then a cancelled dialog.
    prompts.shown.clear();
    prompts.file_answer = "/tmp/chosen";
    ui->pushButton_OpenFolder->click();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Open Directory");
    EXPECT_EQ(left->foldername, "/tmp/chosen");
    EXPECT_EQ(ui->lineEdit_ExperimentFolder->text(), "/tmp/chosen");
    // An empty answer stands for Cancel. The folder then returns to the user directory and does
    // not stay at the one chosen before.
    prompts.file_answer.clear();
    ui->pushButton_OpenFolder->click();
    const QString user = QString::fromStdString(settings->getUserDirectory());
    EXPECT_EQ(left->foldername, user);
    EXPECT_EQ(ui->label_filename->text(), user);

    // The results file name from the right pane.
    left->setFilename("20261214_101500_IV_results.txt");
    // Folder and file name go to separate labels, and the folder label gains a trailing slash.
    EXPECT_EQ(ui->label_filename->text(), user + "/");
    EXPECT_EQ(ui->label_filename2->text(), "20261214_101500_IV_results.txt");
    // With saving off, the same call names no file and clears the second label.
    ui->checkBox_SaveFile->setChecked(false);
    left->setFilename("20261214_101500_IV_results.txt");
    EXPECT_EQ(ui->label_filename->text(), "No file selected.");
    EXPECT_EQ(ui->label_filename2->text(), "");

    // Markers: smaller first; fewer than two change nothing.
    const struct {
        // Rows run in order on the same pane, so the third and fourth expect the 0.2 left by the
        // second. In the last row the third marker, 0.9, is ignored.
        std::vector<double> in;
        double start, end;
    } markers[] = {{{0.3, 0.1}, 0.1, 0.3}, {{0.2, 0.2}, 0.2, 0.2}, {{0.05}, 0.2, 0.2}, {{}, 0.2, 0.2},
                   {{0.01, 0.02, 0.9}, 0.01, 0.02}};
    for (const auto& m : markers) {
        left->updateMarkerInfo(m.in);
        EXPECT_DOUBLE_EQ(left->marker_start, m.start);
        EXPECT_DOUBLE_EQ(left->marker_end, m.end);
    }

    // A language change puts the form texts back but keeps the members.
    QEvent change(QEvent::LanguageChange);
    // From here the channel edit reads "1" while 16 channels stay selected: the text alone does
    // not change the selection.
    QCoreApplication::sendEvent(left, &change);
    EXPECT_EQ(ui->lineEdit_Channels->text(), "1");
    EXPECT_EQ(ui->label_filename->text(), "No filename.");
    EXPECT_EQ(left->selected_channels.size(), 16u);
    EXPECT_EQ(left->foldername, user);
}

TEST_F(WizardFixture, HardwareCalibrationDialogs)
{
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    StepScanLeft* left = frame.leftPane();
    const std::string calibration = calibration_file(handle);

    // Two clicks, two dialogs; Cancel runs nothing, Ok with both boxes off
    // still calibrates every configuration.
    left->form()->pushButton_HWCal->click();
    left->form()->pushButton_HWCal->click();
    // Both dialogs exist at this point, so a click on the button returns without waiting for an
    // answer.
    const auto dialogs = left->findChildren<calibrate_dialog*>();
    ASSERT_EQ(dialogs.size(), 2);
    // Building the frame has already written this file, so it must go before Cancel can be shown
    // to write nothing.
    std::filesystem::remove(dirs.work / calibration);
    dialogs[0]->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    EXPECT_FALSE(std::filesystem::exists(dirs.work / calibration));
    dialogs[1]->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(std::filesystem::exists(dirs.work / calibration));
    EXPECT_FALSE(dialogs[1]->isVisible());
}

TEST(StepScanErrorCallback, ShowsLibraryMessagesOnTheGuiThread)
{
    RecordingPrompts prompts;
    // On the GUI thread the box appears within the call; no events are processed before the count
    // is checked.
    step_scan_error_callback(3, 10, L"Value outside of range.");
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Error");
    EXPECT_EQ(prompts.shown[0].text, "Value outside of range.");

    // From another thread the box waits for the GUI thread; the caller does not.
    std::thread worker([] { step_scan_error_callback(3, 13, L"From a worker"); });
    // The GUI thread is blocked in join() and cannot show a box. A callback that waited for it
    // would deadlock here, and the count is still 1 afterwards.
    worker.join();
    EXPECT_EQ(prompts.shown.size(), 1u);
    // The worker's box arrives only once the GUI thread handles events again.
    ASSERT_TRUE(pump_until([&] { return prompts.shown.size() == 2; }));
    EXPECT_EQ(prompts.shown[1].text, "From a worker");
    // A null message is accepted and shows an empty text.
    step_scan_error_callback(3, 13, nullptr);
    EXPECT_EQ(prompts.shown.back().text, "");
}

TEST_F(WizardFixture, LibraryFailuresOnTheWizardAmplifierShowABox)
{
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    // Drops whatever construction recorded, so the count below belongs to the one failing call.
    prompts.shown.clear();
    // The caller still gets the error code; the box comes in addition to it.
    EXPECT_EQ(pelmora_stimulus_set_hold(handle, 1000.0, 0), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Error");
    // The expected text is taken from the library for the same code, so this test does not fix the
    // wording.
    EXPECT_EQ(prompts.shown[0].text, QString::fromWCharArray(pelmora_error_message(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE)));
}

// At the size of a tab of the tabbed window, the setup steps show their
// labels and buttons whole.
TEST_F(WizardFixture, SetupStepsShowTheirTextsWhole)
{
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    StepScanLeft* left = frame.leftPane();
    // Text can only be measured against real geometry, so the frame gets its size and is shown
    // first.
    frame.resize(1600, 950);
    frame.show();
    for (int page : {0, 1}) {
        left->form()->stackedWidget->setCurrentIndex(page);
        // Switching pages only posts layout requests. They are delivered here for all objects, so
        // that the widgets have their final sizes before the texts are measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        const QStringList cut = cut_texts(left->form()->stackedWidget->currentWidget());
        // Pages count from 0 and steps from 1, so page 1 is reported as step 2.
        EXPECT_TRUE(cut.isEmpty()) << "step " << page + 1 << ": " << cut.join(", ").toStdString();
    }
}
