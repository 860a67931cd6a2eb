/*
 * Checks the pane in both directions: protocol values appear in the widgets once an amplifier
 * interface is bound, and edits in the widgets land in the protocol. The tests change the protocol
 * struct directly, so the pane shows the new values only after setAmpHandle or setProtocol is
 * called again. The cases differ mainly in the interface: one on an opened device, a stand-by one
 * with handle -1, and none at all.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QTest>

#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/quick_controls_pane.h"
#include "protocols/protocol.h"
#include "shell/program_settings.h"
#include "ui_quick_controls_pane.h"

namespace {

struct Fixture {
    explicit Fixture(int handle) : amp(handle, &settings, false), pane(nullptr, &settings, &protocol) {}
    Ui::QuickControlsPane* ui() { return pane.form(); }
    QStringList frequencies() {
        QStringList out;
        for (int i = 0; i < ui()->comboBox_SamplingFrequency->count(); ++i)
            out << ui()->comboBox_SamplingFrequency->itemText(i);
        return out;
    }
    // The order of these members matters: amp and pane receive pointers to the settings and the
    // protocol, so those are constructed first and destroyed last.
    ProgramSettings settings;
    Protocol protocol;
    AmpInterface amp;
    QuickControlsPane pane;
};

}  // namespace

TEST(QuickControlsPane, ShowsTheProtocolBesideTheAmplifier) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    OpenedAmp opened;
    Fixture f(opened.handle);
    EXPECT_FALSE(f.ui()->groupBox->isVisibleTo(&f.pane));
    EXPECT_FALSE(f.ui()->groupBox_2->isVisibleTo(&f.pane));
    EXPECT_EQ(f.ui()->comboBox->itemText(1), "Episodic");

    // The pane is not told of these changes; binding the amplifier below has to read them. Mode 4
    // is shown as entry 1, 0x81 checks DO0 and DO7, and only the first holding level is shown,
    // -0.05 V as -50 mV.
    f.protocol.acquire_mode = 4;
    f.protocol.digital_out = 0x81;
    f.protocol.holding_voltage = {-0.05, 0.02};
    f.protocol.sampling_rate = 12000;
    f.pane.setAmpHandle(&f.amp);

    const double p = f.amp.hw_props.sample_period_min;
    ASSERT_GT(p, 0.0);
    QStringList expected;
    // Each rate is half the one before. With a shortest period of 25 microseconds the list would
    // be 40000, 20000, 10000, 5000 and 2500. The entries are compared as text, so the six
    // significant digits matter too.
    for (int k = 0; k < 5; ++k) expected << QString::number(1.0 / (p * (1 << k)), 'g', 6);
    EXPECT_EQ(f.frequencies(), expected);
    EXPECT_EQ(f.ui()->comboBox->currentIndex(), 1);
    EXPECT_DOUBLE_EQ(f.ui()->doubleSpinBox_HoldingVoltage->value(), -50.0);
    EXPECT_EQ(f.ui()->doubleSpinBox_HoldingVoltage->suffix(), " mV");
    EXPECT_DOUBLE_EQ(f.ui()->doubleSpinBox_HoldingVoltage->maximum(), f.amp.hw_props.stimulus_value_max * 1000.0);
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(f.pane.findChild<QCheckBox*>(QString("checkBox_DO%1").arg(bit))->isChecked(), bit == 0 || bit == 7);
    // The first entry not above the protocol's rate; the first when all are above.
    const int chosen = f.ui()->comboBox_SamplingFrequency->currentIndex();
    EXPECT_LE(f.frequencies()[chosen].toDouble(), 12000.0);
    // The first entry has no faster neighbour to compare with.
    if (chosen > 0) {
        EXPECT_GT(f.frequencies()[chosen - 1].toDouble(), 12000.0);
    }
    f.protocol.sampling_rate = 1.0;
    f.pane.setProtocol(&f.protocol);
    EXPECT_EQ(f.ui()->comboBox_SamplingFrequency->currentIndex(), 0);

    // A second binding keeps the frequency list.
    f.pane.setAmpHandle(&f.amp);
    EXPECT_EQ(f.frequencies(), expected);
}

TEST(QuickControlsPane, EditsGoIntoTheProtocolAndTheAmplifier) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    OpenedAmp opened;
    Fixture f(opened.handle);
    f.protocol.holding_voltage.clear();
    // A box changes its own bit only: the protocol's bits 8-31 stay as they are.
    struct Case {
        unsigned before;
        int bit;
        unsigned after;
    };
    // 0x181 has bits 0, 7 and 8 set. Clicking DO3 adds 0x8 and gives 0x189, while clicking DO7
    // takes 0x80 away and gives 0x101.
    for (const Case& c : {Case{0x181u, 3, 0x189u}, Case{0x181u, 7, 0x101u}, Case{0xFFFFFFFFu, 0, 0xFFFFFFFEu},
                          Case{0xABCD0000u, 5, 0xABCD0020u}}) {
        f.protocol.digital_out = c.before;
        // Binding again loads the new value into the boxes. click() toggles, so its result depends
        // on the box showing the right state first.
        f.pane.setAmpHandle(&f.amp);
        f.pane.findChild<QCheckBox*>(QString("checkBox_DO%1").arg(c.bit))->click();
        EXPECT_EQ(f.protocol.digital_out, c.after) << std::hex << c.before << " DO" << c.bit;
    }

    f.ui()->comboBox->setCurrentIndex(1);
    EXPECT_EQ(f.protocol.acquire_mode, 4);
    f.ui()->comboBox->setCurrentIndex(0);
    EXPECT_EQ(f.protocol.acquire_mode, 0);

    f.ui()->comboBox_SamplingFrequency->setCurrentIndex(1);
    EXPECT_DOUBLE_EQ(f.protocol.sampling_rate, f.ui()->comboBox_SamplingFrequency->itemText(1).toDouble());

    // The holding edit adds the missing first level and programs stimulus 0.
    f.ui()->doubleSpinBox_HoldingVoltage->setValue(-40.0);
    // Setting the value alone must not reach the protocol. The edit is taken on editingFinished,
    // which a programmatic setValue does not emit, so the test invokes it by name. -40 mV is then
    // stored as -0.04 V.
    ASSERT_TRUE(f.protocol.holding_voltage.empty());
    QMetaObject::invokeMethod(f.ui()->doubleSpinBox_HoldingVoltage, "editingFinished");
    ASSERT_EQ(f.protocol.holding_voltage.size(), 1u);
    EXPECT_DOUBLE_EQ(f.protocol.holding_voltage[0], -0.04);
}

TEST(QuickControlsPane, StandByAmplifierLeavesTheProtocolUnshown) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    Fixture f(-1);
    f.protocol.acquire_mode = 4;
    f.pane.setAmpHandle(&f.amp);
    // Mode 4 would select entry 1 if the protocol were shown; the list of rates is filled all the
    // same, and a checked box still sets its bit.
    EXPECT_EQ(f.ui()->comboBox->currentIndex(), 0);
    EXPECT_EQ(f.ui()->comboBox_SamplingFrequency->count(), 5);
    EXPECT_EQ(f.ui()->comboBox_SamplingFrequency->itemText(0), "40000");
    f.ui()->checkBox_DO1->setChecked(true);
    EXPECT_EQ(f.protocol.digital_out, 2u);
    // A protocol change with the stand-by interface leaves the pane inert.
    f.pane.setProtocol(&f.protocol);
    f.ui()->checkBox_DO2->setChecked(true);
    // DO2 would have added 4 and made this 6.
    EXPECT_EQ(f.protocol.digital_out, 2u);
}

TEST(QuickControlsPane, NoAmplifierYetChangesOnlyTheProtocol) {
    Protocol protocol;
    // Neither settings nor an interface is given, so the edits have to work without both; 10 mV
    // becomes 0.01 V in a first holding level.
    QuickControlsPane pane(nullptr, nullptr, &protocol);
    pane.form()->checkBox_DO0->setChecked(true);
    EXPECT_EQ(protocol.digital_out, 1u);
    pane.form()->doubleSpinBox_HoldingVoltage->setValue(10.0);
    QMetaObject::invokeMethod(pane.form()->doubleSpinBox_HoldingVoltage, "editingFinished");
    EXPECT_DOUBLE_EQ(protocol.holding_voltage.at(0), 0.01);
}
