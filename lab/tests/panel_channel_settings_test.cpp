/*
 * Drives the channel settings panel through its own widgets and compares two sides: what a control
 * shows, and what the pelmora_* calls report for the same handle. Most tests open an amplifier,
 * bind it with setAmp, narrow the target with the channel selector and then edit a control. An
 * edit goes to all selected channels, while the controls show the first selected one, so changing
 * the selection refreshes the panel and must not write. Tests without an amplifier work on a panel
 * whose handle stays at -1.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/channel_settings.h"
#include "ui_channel_settings.h"

namespace {

// Asks the library rather than the panel, so a test sees what was really stored. A failed call
// fails the test but does not stop it; g starts at -1, which is no gain index.
int gain_of(int h, int ch) {
    int g = -1;
    EXPECT_EQ(pelmora_chan_get_gain(h, ch, &g), 0);
    return g;
}

}  // namespace

// No amplifier is bound, so the expected texts and ranges are the ones the panel has straight
// after construction.
TEST(ChannelSettingsForm, UnboundStateAndLayout) {
    ChannelSettings panel(nullptr);
    Ui::ChannelSettings* ui = panel.form();
    EXPECT_EQ(panel.getHandle(), -1);
    EXPECT_EQ(ui->label_ArtifactValue->text(), "TextLabel");
    EXPECT_EQ(ui->SpinBox_Bessel->text(), "N/A");
    EXPECT_EQ(ui->comboBox_Gain->count(), 0);
    EXPECT_DOUBLE_EQ(ui->SpinBox_JP->minimum(), -128.0);
    EXPECT_DOUBLE_EQ(ui->SpinBox_JPFine->maximum(), 127.0);
    EXPECT_DOUBLE_EQ(ui->SpinBox_CSlowD->maximum(), 200.0);
    EXPECT_DOUBLE_EQ(ui->SpinBox_CSlowA->maximum(), 99.99);
    EXPECT_EQ(ui->spinBox_Zap_amp->text(), "500 mV");
    EXPECT_EQ(ui->spinBox_Zap_dur->text(), "1000 ms");
    EXPECT_EQ(ui->SpinBox_LeakD->text(), "1.000000000 MOhm-1");
    EXPECT_EQ(ui->HSlider_LeakFine->maximum(), 99);
    EXPECT_EQ(ui->HSlider_CFast->maximum(), 255);
    EXPECT_TRUE(ui->pushButton_Zap->isCheckable());
    EXPECT_EQ(ui->tabWidget_CompensationDetail->currentIndex(), 0);
    EXPECT_EQ(ui->tabWidget_CompensationDetail->tabText(1), "Auto Options");
    EXPECT_EQ(ui->checkBox_UseCSlowD->text(), "ClsowD");
    EXPECT_TRUE(ui->PushButton_AutoArtifact->toolTip().contains("Artifact compensation should be used again"));

    // One enable box beside each coarse/fine pair.
    int row = -1, column = -1, row_span = 0, column_span = 0;
    // A widget that is not in the grid has index -1, and getItemPosition then leaves the variables
    // as they were, so the row comparison fails. A row span of 2 puts the JP box beside rows 0 and
    // 1 and the leak box beside rows 4 and 5.
    QGridLayout* grid = ui->gridLayout_ManualCompensation;
    grid->getItemPosition(grid->indexOf(ui->CheckBox_JP), &row, &column, &row_span, &column_span);
    EXPECT_EQ(std::make_tuple(row, column, row_span), std::make_tuple(0, 0, 2));
    grid->getItemPosition(grid->indexOf(ui->CheckBox_Leak), &row, &column, &row_span, &column_span);
    EXPECT_EQ(std::make_tuple(row, column, row_span), std::make_tuple(4, 0, 2));

    // isVisible is true only when all ancestors are shown too, so without this the checks for
    // visible widgets would fail whatever the group box does.
    panel.show();
    ui->groupBox_CompensationDetail->setChecked(false);
    EXPECT_FALSE(ui->widget_CompensationDetail->isVisible());
    EXPECT_TRUE(ui->groupBox_CompensationDetail->isVisible());
    ui->groupBox_CompensationDetail->setChecked(true);
    EXPECT_TRUE(ui->widget_CompensationDetail->isVisible());
}

TEST(ChannelSettings, UnknownHandleLeavesThePanelUnbound) {
    RecordingPrompts prompts;
    ChannelSettings panel(nullptr);
    // This test opens no amplifier, so all three numbers are unknown: one negative, one small, one
    // large.
    for (int h : {-1, 7, 5000}) {
        panel.setAmp(h);
        EXPECT_EQ(panel.getHandle(), -1);
        EXPECT_TRUE(panel.selectedChannels().empty());
        EXPECT_EQ(panel.form()->widget_ChannelSelector->listWidget()->count(), 0);
    }
    // Edits of an unbound panel reach nothing and crash nothing.
    panel.form()->SpinBox_JP->setValue(3.0);
    QTest::mouseClick(panel.form()->pushButton_ZeroCapacitance, Qt::LeftButton);
    EXPECT_TRUE(prompts.shown.empty());
}

// The panel itself is never shown here; the expected counts and texts come from the library's own
// answers, not from constants of one board.
TEST(ChannelSettings, BindingFillsControlsFromTheAmplifier) {
    OpenedAmp amp;
    ChannelSettings panel(nullptr);
    panel.setAmp(amp.handle);
    Ui::ChannelSettings* ui = panel.form();
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_get_hw_props(amp.handle, &props), 0);

    EXPECT_EQ(panel.getHandle(), amp.handle);
    // A fresh binding selects every channel.
    EXPECT_EQ(int(panel.selectedChannels().size()), props.nchans);
    EXPECT_EQ(ui->comboBox_Gain->count(), props.ngains);
    EXPECT_EQ(ui->comboBox_Source->count(), props.nsources);
    EXPECT_EQ(ui->comboBox_OffsetAdjustMode->itemText(3), "Adjust Stimulus & Response");
    EXPECT_EQ(ui->SpinBox_Bessel->suffix(), " kHz");
    EXPECT_NE(ui->SpinBox_Bessel->text(), "N/A");
    EXPECT_TRUE(ui->label_ArtifactValue->text().endsWith("pF"));

    // Every register row shows what the library reports about its register.
    for (int r = 0; r < ChannelSettings::ROW_COUNT; ++r) {
        const auto& row = panel.registerRow(r);
        pelmora_reg_props rp{};
        ASSERT_EQ(pelmora_get_reg_props(amp.handle, row.reg, &rp), 0);
        SCOPED_TRACE(row.label->objectName().toStdString());
        // isVisibleTo tells whether the box would appear if the panel were shown, which works for
        // this hidden panel where isVisible would be false throughout.
        EXPECT_EQ(row.spin->isVisibleTo(&panel), rp.supported);
        if (!rp.supported) continue;
        EXPECT_EQ(row.label->text(), QString::fromWCharArray(rp.label));
        EXPECT_EQ(row.spin->suffix(), " " + QString::fromWCharArray(rp.units));
        // The value is written with the decimals of one step: a register of
        // whole steps shows whole numbers.
        if (rp.v_lsb == 1.0) {
            // QString::number writes a whole double without a decimal point, so a value of 12 has
            // to read "12" and the unit, not "12.0".
            EXPECT_EQ(row.spin->text(), QString::number(row.spin->value()) + " " + QString::fromWCharArray(rp.units));
        }
        EXPECT_DOUBLE_EQ(row.spin->singleStep(), rp.v_lsb);
        // Channel 0 is the one to compare with: all channels are selected, and the controls show
        // the first of them.
        EXPECT_EQ(row.slider->value(), panel.registerPosition(row.reg, reg_value(amp.handle, row.reg, 0)));
    }
}

// Every value of the manual compensation reads as a number, a blank and the
// register's unit; the artifact's capacitance as the Cfast beside it.
TEST(ChannelSettings, ValuesShowTheirUnitAfterABlank) {
    OpenedAmp amp;
    ChannelSettings panel(nullptr);
    panel.setAmp(amp.handle);
    Ui::ChannelSettings* ui = panel.form();
    // The anchors make the whole text count: "1.25 pF" matches, "1.25pF" and "N/A" do not. After
    // its first letter the unit may hold anything but a blank, which lets "MOhm-1" through.
    const QRegularExpression form("\\A-?[0-9]+(\\.[0-9]+)? [A-Za-z][^ ]*\\z");
    std::vector<QAbstractSpinBox*> boxes{ui->SpinBox_LeakD};
    // A hidden box is left out, since its text need not be a number with a unit; unbound, this one
    // reads "N/A".
    if (ui->SpinBox_Bessel->isVisibleTo(&panel)) boxes.push_back(ui->SpinBox_Bessel);
    for (int r = 0; r < ChannelSettings::ROW_COUNT; ++r)
        if (panel.registerRow(r).spin->isVisibleTo(&panel)) boxes.push_back(panel.registerRow(r).spin);
    for (QAbstractSpinBox* box : boxes)
        EXPECT_TRUE(form.match(box->text()).hasMatch()) << box->objectName().toStdString() << ": " << box->text().toStdString();
    EXPECT_EQ(ui->SpinBox_LeakD->text(), "0.000000000 MOhm-1");
    ASSERT_TRUE(ui->SpinBox_CFast->isVisibleTo(&panel));
    // cleanText drops the suffix, so only the number is left. The decimals are then counted as the
    // characters after the point: "1.25" gives 2, and a number without a point gives 0.
    const QString cfast = ui->SpinBox_CFast->cleanText();
    const QString artifact = ui->label_ArtifactValue->text();
    EXPECT_TRUE(form.match(artifact).hasMatch()) << artifact.toStdString();
    EXPECT_TRUE(artifact.endsWith(" pF")) << artifact.toStdString();
    // As many decimals as the Cfast shows.
    EXPECT_EQ(artifact.section(' ', 0, 0).section('.', 1).size(), cfast.section('.', 1).size()) << artifact.toStdString() << " " << cfast.toStdString();
}

TEST(ChannelSettings, EditsGoToTheSelectedChannelsOnly) {
    OpenedAmp amp;
    ChannelSettings panel(nullptr);
    panel.setAmp(amp.handle);
    Ui::ChannelSettings* ui = panel.form();
    // Index 2 is chosen below, so the board must offer at least three gains.
    ASSERT_GE(ui->comboBox_Gain->count(), 3);

    // All channels selected: every channel takes the gain.
    ui->comboBox_Gain->setCurrentIndex(2);
    // Counts on the opened board having channels 0 to 15, because gain_of expects each read to
    // succeed.
    for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(gain_of(amp.handle, ch), 2);

    ui->widget_ChannelSelector->setSelectedChannels({3, 5});
    EXPECT_EQ(panel.selectedChannels(), (std::vector<int>{3, 5}));
    // The new index has to differ from the shown one: setCurrentIndex emits no change signal for
    // the index already current, and nothing would be written.
    ui->comboBox_Gain->setCurrentIndex(1);
    for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(gain_of(amp.handle, ch), (ch == 3 || ch == 5) ? 1 : 2) << ch;

    // The controls show the first selected channel.
    ui->widget_ChannelSelector->setSelectedChannels({0});
    EXPECT_EQ(ui->comboBox_Gain->currentIndex(), 2);
    ui->widget_ChannelSelector->setSelectedChannels({5, 9});
    // Channel 5 holds gain 1 and channel 9 holds gain 2, so showing 1 proves that the first
    // selected channel is the one displayed.
    EXPECT_EQ(ui->comboBox_Gain->currentIndex(), 1);

    // An empty selection writes nothing.
    ui->widget_ChannelSelector->setSelectedChannels({});
    ui->comboBox_Gain->setCurrentIndex(0);
    // The channels hold 1 or 2 by now, so a 0 on any of them could only come from the edit made
    // with nothing selected.
    for (int ch = 0; ch < 16; ++ch) EXPECT_NE(gain_of(amp.handle, ch), 0);
}

TEST(ChannelSettings, RegisterRowsKeepSliderAndValueInStep) {
    OpenedAmp amp;
    ChannelSettings panel(nullptr);
    panel.setAmp(amp.handle);
    const auto& row = panel.registerRow(ChannelSettings::CFAST);
    pelmora_reg_props rp{};
    ASSERT_EQ(pelmora_get_reg_props(amp.handle, PELMORA_REG_CFAST, &rp), 0);
    ASSERT_TRUE(rp.supported);

    // The typed value reaches the selected channels; the slider follows.
    panel.form()->widget_ChannelSelector->setSelectedChannels({1, 2});
    // Ten steps above the minimum, which is why the slider is expected at position 10.
    const double v = rp.v_min + 10 * rp.v_lsb;
    row.spin->setValue(v);
    // Half a step of tolerance accepts the nearest value the register can hold and rejects its
    // neighbours.
    EXPECT_NEAR(reg_value(amp.handle, PELMORA_REG_CFAST, 1), v, rp.v_lsb / 2);
    EXPECT_NEAR(reg_value(amp.handle, PELMORA_REG_CFAST, 2), v, rp.v_lsb / 2);
    // Channel 0 was not selected and must still sit at the register's minimum.
    EXPECT_NEAR(reg_value(amp.handle, PELMORA_REG_CFAST, 0), rp.v_min, rp.v_lsb / 2);
    EXPECT_EQ(row.slider->value(), 10);

    // Moving the slider writes the position's value.
    row.slider->setValue(20);
    EXPECT_NEAR(row.spin->value(), rp.v_min + 20 * rp.v_lsb, rp.v_lsb / 2);
    EXPECT_NEAR(reg_value(amp.handle, PELMORA_REG_CFAST, 2), rp.v_min + 20 * rp.v_lsb, rp.v_lsb / 2);

    // Refreshing from another channel moves the controls and writes nothing.
    panel.form()->widget_ChannelSelector->setSelectedChannels({0});
    EXPECT_EQ(row.slider->value(), 0);
    // The shared controls now show the minimum of channel 0. A refresh that wrote back to the
    // channels selected before would pull channel 1 down from step 20.
    EXPECT_NEAR(reg_value(amp.handle, PELMORA_REG_CFAST, 1), rp.v_min + 20 * rp.v_lsb, rp.v_lsb / 2);

    // Zero Capacitance clears the selected channel's Cfast.
    panel.form()->widget_ChannelSelector->setSelectedChannels({2});
    QTest::mouseClick(panel.form()->pushButton_ZeroCapacitance, Qt::LeftButton);
    // The target is zero, or the register's minimum where that lies above zero.
    EXPECT_NEAR(reg_value(amp.handle, PELMORA_REG_CFAST, 2), std::max(0.0, rp.v_min), rp.v_lsb / 2);
    EXPECT_NEAR(reg_value(amp.handle, PELMORA_REG_CFAST, 1), rp.v_min + 20 * rp.v_lsb, rp.v_lsb / 2);
}

TEST(ChannelSettings, SliderPositionsOfOddLimitsStaySane) {
    OpenedAmp amp;
    ChannelSettings panel(nullptr);
    panel.setAmp(amp.handle);
    pelmora_reg_props rp{};
    ASSERT_EQ(pelmora_get_reg_props(amp.handle, PELMORA_REG_JP, &rp), 0);
    EXPECT_EQ(panel.registerPosition(PELMORA_REG_JP, rp.v_min), 0);
    // Positions are rounded, not cut off: 2.6 steps above the minimum gives 3.
    EXPECT_EQ(panel.registerPosition(PELMORA_REG_JP, rp.v_min + 2.6 * rp.v_lsb), 3);
    // 1e300 fits no int, and converting such a double directly is undefined in C++, so the limit
    // has to be applied first. NaN compares false with every bound and is expected to end at 0.
    EXPECT_EQ(panel.registerPosition(PELMORA_REG_JP, 1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(panel.registerPosition(PELMORA_REG_JP, std::nan("")), 0);
    // The digital leak's slider has room for two billion positions.
    panel.form()->SpinBox_LeakD->setValue(0.5);
    // 0.5 MOhm-1 is 0.5e-6 S. Counted from -1e-6 S in steps of 1e-15 S that is 1.5e-6 / 1e-15 =
    // 1500000000, still below the int maximum of 2147483647.
    EXPECT_EQ(panel.form()->HSlider_LeakD->value(), 1500000000);
    double leak = 0.0;
    ASSERT_EQ(pelmora_chan_get_digital_leak(amp.handle, 0, &leak), 0);
    EXPECT_NEAR(leak, 0.5e-6, 1e-15);
}

TEST(ChannelSettings, DigitalLeakRowShowsTheLibraryValueOfTheFirstSelectedChannel) {
    // Set behind the panel's back (as a leak compensation does); choosing the
    // channel in the selector refreshes the row.
    OpenedAmp amp;
    ChannelSettings panel(nullptr);
    panel.setAmp(amp.handle);
    Ui::ChannelSettings* ui = panel.form();
    struct Case {
        int channel;
        double siemens;
        bool enabled;
    };
    // The cases cover both signs and zero, and come back to channel 0 so the row must drop its
    // earlier value. 2e-9 S reads 0.002 at position 1002000000; -5e-7 S reads -0.5 at position
    // 500000000.
    for (const Case& c : {Case{0, 2e-9, true}, Case{3, -5e-7, false}, Case{0, 0.0, false}}) {
        ASSERT_EQ(pelmora_chan_set_digital_leak(amp.handle, c.channel, c.siemens), 0);
        ASSERT_EQ(pelmora_chan_set_digital_leak_enable(amp.handle, c.channel, c.enabled), 0);
        // Clearing the selection first makes the next call a real change, whichever channel was
        // selected before.
        ui->widget_ChannelSelector->setSelectedChannels({});
        ui->widget_ChannelSelector->setSelectedChannels({c.channel});
        EXPECT_NEAR(ui->SpinBox_LeakD->value(), c.siemens * 1e6, 1e-9) << c.channel;
        EXPECT_EQ(ui->CheckBox_LeakD->isChecked(), c.enabled) << c.channel;
        // The slider follows too: one position per 1e-15 S above -1e-6 S.
        EXPECT_NEAR(ui->HSlider_LeakD->value(), (c.siemens + 1e-6) * 1e15, 1) << c.channel;
    }
    double leak = 0.0;
    ASSERT_EQ(pelmora_chan_get_digital_leak(amp.handle, 3, &leak), 0);
    // Compared exactly, since a value sent back through the spin box's unit conversion could
    // differ in its last bits.
    EXPECT_EQ(leak, -5e-7);  // refreshing the row wrote nothing back
}

// While data is acquired the stimulus choice is locked in either case; an automatic procedure
// stays available only if an interrupter is there to pause the acquisition.
TEST(ChannelSettings, AcquisitionHintGatesProcedures) {
    ChannelSettings panel(nullptr);
    Ui::ChannelSettings* ui = panel.form();
    panel.acquisitionHint(true);
    EXPECT_FALSE(ui->comboBox_Stimulus->isEnabled());
    EXPECT_FALSE(ui->PushButton_AutoLeak->isEnabled());
    ScriptedInterrupter interrupter;
    panel.setInterrupter(&interrupter);
    // The hint is repeated so that the states checked next are worked out with the interrupter in
    // place.
    panel.acquisitionHint(true);
    EXPECT_FALSE(ui->comboBox_Stimulus->isEnabled());
    EXPECT_TRUE(ui->PushButton_AutoLeak->isEnabled());
    panel.acquisitionHint(false);
    EXPECT_TRUE(ui->comboBox_Stimulus->isEnabled());
}

TEST(ChannelSettings, TimedZapReleasesTheButton) {
    OpenedAmp amp;
    ChannelSettings panel(nullptr);
    panel.setAmp(amp.handle);
    Ui::ChannelSettings* ui = panel.form();
    // One millisecond keeps the test short. No events are processed between the click and the
    // check, so the timed zap must have released the button by the time the click returns.
    ui->spinBox_Zap_dur->setValue(1);
    QTest::mouseClick(ui->pushButton_Zap, Qt::LeftButton);
    EXPECT_FALSE(ui->pushButton_Zap->isChecked());
    ui->checkBox_ZapPulse->setChecked(false);
    EXPECT_FALSE(ui->spinBox_Zap_dur->isEnabled());
    // Without the pulse there is no duration to end the zap: the first click leaves the button
    // down and the second releases it.
    QTest::mouseClick(ui->pushButton_Zap, Qt::LeftButton);
    EXPECT_TRUE(ui->pushButton_Zap->isChecked());
    QTest::mouseClick(ui->pushButton_Zap, Qt::LeftButton);
    EXPECT_FALSE(ui->pushButton_Zap->isChecked());
}

// The Obrivan's high-pass filter box names its corner frequency in Hz for
// every setting, and a typed frequency selects the setting that has it. A
// board without the filter hides the box (the default board here).
TEST(ChannelSettingsForm, HighPassFilterShowsItsCornerFrequency) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    const struct {
        const char* what;
        const char* devices;
        bool hpf;
    } boards[] = {{"default board", nullptr, false}, {"Obrivan", "fpga serial=OB1 type=8 flags=1\n", true}};
    for (const auto& b : boards) {
        SCOPED_TRACE(b.what);
        // The board is chosen before OpenedAmp, so that the amplifier is opened on it; a null
        // devices entry stands for the default configuration.
        if (b.devices)
            use_sim_devices(dirs.work / "board.txt", b.devices);
        else
            use_sim_config(nullptr);
        OpenedAmp amp;
        ChannelSettings panel(nullptr);
        panel.setAmp(amp.handle);
        Ui::ChannelSettings* ui = panel.form();
        EXPECT_EQ(ui->SpinBox_HPF->isVisibleTo(&panel), b.hpf);
        if (!b.hpf) continue;
        for (int setting = int(ui->SpinBox_HPF->minimum()); setting <= int(ui->SpinBox_HPF->maximum()); ++setting) {
            ui->SpinBox_HPF->setValue(setting);
            double hz = -1;
            ASSERT_EQ(pelmora_hpf_value2freq(amp.handle, setting, &hz), 0);
            // Format 'g' with 3 gives three significant digits, so the text is compared in that
            // rounding.
            EXPECT_EQ(ui->SpinBox_HPF->text(), QString::number(hz, 'g', 3) + " Hz") << setting;
        }
        // The library names the setting for 10 Hz, so no setting number is fixed here.
        int wanted = -1;
        ASSERT_EQ(pelmora_hpf_freq2value(amp.handle, 10.0, &wanted), 0);
        ui->SpinBox_HPF->setValue(ui->SpinBox_HPF->minimum());
        // The spin box's lineEdit() is protected, so the editor is looked up as a child widget.
        QLineEdit* edit = ui->SpinBox_HPF->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        // Typing then replaces the whole text, unit included, instead of adding to it.
        edit->selectAll();
        QTest::keyClicks(edit, "10 Hz");
        QTest::keyClick(ui->SpinBox_HPF, Qt::Key_Return);
        EXPECT_EQ(int(ui->SpinBox_HPF->value()), wanted);
        int stored = -1;
        ASSERT_EQ(pelmora_chan_get_hpf(amp.handle, 0, &stored), 0);
        EXPECT_EQ(stored, wanted);
    }
    // Puts the default board back for the tests that follow.
    use_sim_config(nullptr);
}
