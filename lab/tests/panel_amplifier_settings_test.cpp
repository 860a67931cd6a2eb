/*
 * Checks the amplifier settings panel against the library: what it displays for a bound handle,
 * and what its controls change on the amplifier. Expected values are mostly read from the library
 * through the same handle, while the stimulus ranges are compared with fixed text for several
 * simulated boards. Changes made in the widgets are confirmed by asking the library for its state
 * and by counting the panel's change signal. Panels bound to -1 cover refused changes and the
 * enabling of controls, which need no amplifier.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QRegularExpression>

#include "fresh_process.h"


#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/amplifier_settings.h"
#include "shell/helpers.h"
#include "ui_amplifier_settings.h"


TEST(AmplifierSettings, BindingDescribesTheAmplifier) {
    IsolatedDirs dirs;
    OpenedAmp amp;
    AmplifierSettings panel(nullptr, amp.handle);
    Ui::AmplifierSettings* ui = panel.form();
    pelmora_hw_props props{};
    pelmora_hw_props_ex_01 ex{};
    ASSERT_EQ(pelmora_get_hw_props(amp.handle, &props), 0);
    ASSERT_EQ(pelmora_get_hw_props_ex_01(amp.handle, &ex), 0);

    ASSERT_EQ(ui->comboBox_Configuration->count(), props.user_config_count);
    int current = -1;
    ASSERT_EQ(pelmora_user_config_get_current(amp.handle, &current), 0);
    EXPECT_EQ(ui->comboBox_Configuration->currentIndex(), current);
    EXPECT_EQ(ui->comboBox_SystemMonitorIndex->count(), ex.reserved_d);

    const QStringList lines = ui->label_ConfigurationInfo->text().split('\n');
    // Splitting after the fourth line end leaves an empty fifth element.
    ASSERT_EQ(lines.size(), 5);  // four lines, each ended
    EXPECT_EQ(lines[0], "Model: " + QString::fromWCharArray(props.device_name));
    EXPECT_EQ(lines[1], "Channels: 16");
    // The shortest sample period gives the highest frequency: 0.00002 s is 50000 Hz, which with
    // scale 1000 and prefix k reads 50 kHz.
    const double f = 1.0 / props.sample_period_min;
    const SiPrefix fp = si_prefix(f);
    EXPECT_EQ(lines[2], QString("Sampling frequency: %1 %2Hz").arg(f / fp.scale).arg(QString::fromStdString(fp.prefix)));
    EXPECT_EQ(lines[3], "Stimulus range: -255.9 mV to 256 mV");

    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_UDac1->maximum(), props.utility_dac_max);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_UDac4->singleStep(), props.utility_dac_lsb);
}

namespace {

// The range and the utility DACs of one board: a blank between value and
// unit, at most four significant digits, the micro sign for micro.
void check_ranges(const char* what, const char* range) {
    // Adds the board's name to every failure message below, since several boards share these
    // checks.
    SCOPED_TRACE(what);
    OpenedAmp amp;
    AmplifierSettings panel(nullptr, amp.handle);
    Ui::AmplifierSettings* ui = panel.form();
    const QStringList lines = ui->label_ConfigurationInfo->text().split('\n');
    // Guards the access to lines[3]. A fatal assertion returns from this helper only, so the
    // calling test goes on to its next board.
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[3], range);
    static const QRegularExpression shape(QString::fromUtf8(
        "^Stimulus range: -?[0-9]+(\\.[0-9]+)? [\u00b5mnpkMG]?[A-Za-z]+ to -?[0-9]+(\\.[0-9]+)? [\u00b5mnpkMG]?[A-Za-z]+$"));
    EXPECT_TRUE(shape.match(lines[3]).hasMatch()) << lines[3].toStdString();
    // Split at blanks, the line has its numbers in fields 2 and 5: Stimulus, range:, -255.9, mV,
    // to, 256, mV. Without sign and point, -255.9 becomes 2559, which is four digits.
    for (const QString& number : QStringList{lines[3].section(' ', 2, 2), lines[3].section(' ', 5, 5)})
        EXPECT_LE(QString(number).remove('-').remove('.').size(), 4) << number.toStdString();
    for (QDoubleSpinBox* box :
         {ui->doubleSpinBox_UDac1, ui->doubleSpinBox_UDac2, ui->doubleSpinBox_UDac3, ui->doubleSpinBox_UDac4}) {
        EXPECT_EQ(box->suffix(), " V");
        EXPECT_LE(box->decimals(), 3);
    }
    // Zero must be shown with all the decimals of the box: with 3 decimals both sides read 0.000
    // V.
    EXPECT_EQ(ui->doubleSpinBox_UDac1->textFromValue(0) + ui->doubleSpinBox_UDac1->suffix(),
              QString::number(0.0, 'f', ui->doubleSpinBox_UDac1->decimals()) + " V");
}

}  // namespace

// The default board, the Obrivan and a clamp in current clamp (a range in
// amperes); the Nixo's, whose devices a process takes once, in its own test.
TEST(AmplifierSettings, RangesWithUnitsAndSensibleDigits) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_config(nullptr);
    check_ranges("default board", "Stimulus range: -255.9 mV to 256 mV");
    use_sim_devices(dirs.work / "obrivan.txt", "fpga serial=OB1 type=8 flags=1\n");
    check_ranges("Obrivan", "Stimulus range: -4.094 V to 4.096 V");
    // Goes back to the default board so that the Obrivan does not carry over into later tests.
    use_sim_config(nullptr);
}

TEST(AmplifierSettings, NixoRangesWithUnitsAndSensibleDigits) {
    // An earlier test of the process may have left its removed folder as the
    // working folder, which the fresh process could not start in.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    // Has to come before the devices are set up, because a process takes the Nixo's devices only
    // once and an earlier test may have done so.
    PELMORA_RUN_IN_FRESH_PROCESS();
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "nixo.txt", "nixo serial=NX000001 product=5\n");
    check_ranges("Nixo", "Stimulus range: -255.9 mV to 256 mV");
}

TEST(AmplifierSettings, ConfigurationAndSwitchesReachTheAmplifier) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    // A Korval Plus whose variant has clamp configurations besides the first.
    use_sim_devices(dirs.work / "clamp.txt", "fpga serial=KP14000001 type=3 flags=140\n");
    OpenedAmp amp;
    AmplifierSettings panel(nullptr, amp.handle);
    Ui::AmplifierSettings* ui = panel.form();
    for (bool on : {false, true}) {
        // A check box signals only real changes, so it is first set to the opposite state.
        // Otherwise setting a state it already has would send nothing to the amplifier.
        ui->checkBox_EnableOffsetCalibration->setChecked(!on);
        ui->checkBox_EnableOffsetCalibration->setChecked(on);
        ui->checkBox_EnableScaleCalibration->setChecked(!on);
        ui->checkBox_EnableScaleCalibration->setChecked(on);
        // Starting from the opposite value makes the test fail if the library call leaves the
        // variable untouched.
        bool offset = !on, scale = !on;
        ASSERT_EQ(pelmora_auto_calibrate_enable_get(amp.handle, &offset), 0);
        ASSERT_EQ(pelmora_auto_scale_enable_get(amp.handle, &scale), 0);
        EXPECT_EQ(offset, on);
        EXPECT_EQ(scale, on);
    }

    ASSERT_GE(ui->comboBox_Configuration->count(), 2);
    QSignalSpy changed(&panel, &AmplifierSettings::ampOrConfigChanged);

    // Refilling never switches the configuration.
    panel.setAmp(amp.handle);
    int current = -1;
    ASSERT_EQ(pelmora_user_config_get_current(amp.handle, &current), 0);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(changed.count(), 0);

    ui->comboBox_Configuration->setCurrentIndex(1);
    ASSERT_EQ(pelmora_user_config_get_current(amp.handle, &current), 0);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(changed.count(), 1);
    // The box still shows the new entry after the change signal, so nothing that ran in response
    // put it back to 0.
    EXPECT_EQ(ui->comboBox_Configuration->currentIndex(), 1);
    EXPECT_TRUE(prompts.shown.empty());

}

TEST(AmplifierSettings, RefusedConfigurationChangeIsReported) {
    RecordingPrompts prompts;
    // With no valid handle there is nothing to describe, so both boxes start empty.
    AmplifierSettings panel(nullptr, -1);
    Ui::AmplifierSettings* ui = panel.form();
    EXPECT_EQ(ui->comboBox_Configuration->count(), 0);
    EXPECT_EQ(ui->comboBox_SystemMonitorIndex->count(), 0);
    QSignalSpy changed(&panel, &AmplifierSettings::ampOrConfigChanged);
    // The first item added to an empty combo box moves its index from -1 to 0, which the panel
    // handles like a user's choice.
    ui->comboBox_Configuration->addItem("stray");  // a change the library refuses
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Error");
    EXPECT_EQ(prompts.shown[0].text, "While changing user config.");
    // The change signal is emitted even when the library refuses, so receivers cannot take it as
    // proof of a new configuration.
    EXPECT_EQ(changed.count(), 1);
}

TEST(AmplifierSettings, AdvancedControlsAndAcquisitionHint) {
    AmplifierSettings panel(nullptr, -1);
    Ui::AmplifierSettings* ui = panel.form();
    panel.setAdvancedControlsVisible(false);
    // The casts give the list one element type, as buttons, label and combo box are different
    // classes.
    for (QWidget* w : {static_cast<QWidget*>(ui->pushButton_CalibrateAll), static_cast<QWidget*>(ui->pushButton_SystemMonitor),
                       static_cast<QWidget*>(ui->label_3), static_cast<QWidget*>(ui->comboBox_SystemMonitorIndex)})
        EXPECT_FALSE(w->isVisibleTo(&panel)) << w->objectName().toStdString();
    EXPECT_TRUE(ui->pushButton_CalibrateCurrentConfig->isVisibleTo(&panel));

    // Without an interrupter, a running acquisition locks the configuration, the calibration of
    // all and the system monitor, but not the calibration of the current configuration.
    panel.acquisitionHint(true);
    EXPECT_FALSE(ui->comboBox_Configuration->isEnabled());
    EXPECT_FALSE(ui->pushButton_CalibrateAll->isEnabled());
    EXPECT_FALSE(ui->pushButton_SystemMonitor->isEnabled());
    EXPECT_TRUE(ui->pushButton_CalibrateCurrentConfig->isEnabled());
    ScriptedInterrupter interrupter;
    panel.setInterrupter(&interrupter);
    // The hint is repeated because the enabled states are checked after a hint. With an
    // interrupter set, the configuration stays available during acquisition.
    panel.acquisitionHint(true);
    EXPECT_TRUE(ui->comboBox_Configuration->isEnabled());
    // The interrupter is declared after the panel and so destroyed before it; clearing the pointer
    // keeps the panel from holding a dangling one. It also makes the last hint run without an
    // interrupter.
    panel.setInterrupter(nullptr);
    panel.acquisitionHint(false);
    EXPECT_TRUE(ui->pushButton_SystemMonitor->isEnabled());
}
