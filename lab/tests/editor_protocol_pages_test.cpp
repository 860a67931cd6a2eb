/*
 * Checks the individual protocol pages without the surrounding editor: mode and rate, inputs,
 * outputs and triggers. Each page copies values from a Protocol into its widgets on load and back
 * on store, so the tests look at what the widgets do to a value on the way: rounding, clamping,
 * unit conversion, text parsing and fallbacks. Targets are often preset to a value that differs
 * from the expected one, which proves that the store really wrote the field.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include "protocols/amp_properties.h"
#include "protocols/mode_rate_options.h"
#include "protocols/protocol.h"
#include "protocols/protocol_pages.h"

namespace {

// Finds a widget by type and object name and reports a missing one by name. It uses EXPECT because
// GoogleTest's ASSERT macros need a function that returns void.
template <class T>
T* child(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// The fastest rate comes from the amplifier's 25 us interval: 1 / 0.000025 s = 40000. Entry i is
// 40000 / 2^i, so entry 10 is 39.0625 and entry 15 is 40000 / 32768 = 1.220703125, shown with six
// significant digits as 1.2207. Without an amplifier the list is empty.
TEST(ModeRatePage, RateListHalvesFromTheFastestRate) {
    ModeRateOptions page;
    AmpProperties amp = AmpProperties::fallback();  // 25 us
    page.setAmp(&amp);
    auto* rates = child<QComboBox>(page, "comboBox_SamplingRate");
    ASSERT_EQ(rates->count(), 16);
    const QStringList first = {"40000", "20000", "10000", "5000", "2500", "1250",
                               "625",   "312.5", "156.25", "78.125", "39.0625"};
    for (int i = 0; i < first.size(); ++i) EXPECT_EQ(rates->itemText(i), first[i]);
    EXPECT_EQ(rates->itemText(15), "1.2207");
    page.setAmp(nullptr);
    EXPECT_EQ(rates->count(), 0);
}

TEST(ModeRatePage, RoundTripsEveryFieldAndRoundsWhereTheBoxesDo) {
    ModeRateOptions page;
    // With no amplifier there is no rate list, so the sampling rate has to travel as free text.
    page.setAmp(nullptr);
    Protocol p;
    p.acquire_mode = 4;
    p.trial_delay = 1.23456;
    p.runs_per_trial = 300;
    p.sweeps_per_run = 7;
    p.sweep_duration = 0.5;
    p.run_s2s_interval = 2.0004;
    p.sweep_s2s_interval = 1.006;
    p.sampling_rate = 1234567.8;
    p.enable_averaging = true;
    p.acquire_forever = true;
    p.acquire_duration = std::chrono::minutes(90);
    page.loadProtocol(&p);
    EXPECT_EQ(child<QComboBox>(page, "comboBox_SamplingRate")->currentText(), "1.23457e+06");
    EXPECT_FALSE(child<QLineEdit>(page, "lineEdit_TimeLimit")->isEnabled());
    EXPECT_TRUE(child<QGroupBox>(page, "groupBox_TrialHierarchy")->isEnabled());
    Protocol out;
    page.storeProtocol(&out);
    EXPECT_EQ(out.acquire_mode, 4);
    // The boxes set the precision: 1.23456 becomes 1.235 at three decimals, 1.006 becomes 1.01 at
    // two, and 300 runs are clamped to 255. The rate loses digits through its six-digit text, as
    // 1234567.8 is shown as 1.23457e+06 and read back as 1234570.
    EXPECT_DOUBLE_EQ(out.trial_delay, 1.235);
    EXPECT_EQ(out.runs_per_trial, 255);
    EXPECT_EQ(out.sweeps_per_run, 7);
    EXPECT_DOUBLE_EQ(out.run_s2s_interval, 2.0);
    EXPECT_DOUBLE_EQ(out.sweep_s2s_interval, 1.01);
    EXPECT_DOUBLE_EQ(out.sampling_rate, 1234570);
    EXPECT_TRUE(out.enable_averaging);
    EXPECT_TRUE(out.acquire_forever);
    // The duration survives although acquiring forever has disabled its text field.
    EXPECT_EQ(out.acquire_duration, std::chrono::minutes(90));
}

TEST(ModeRatePage, ModesOutsideTheChoiceTravelAndUnknownOnesBecomeGapFree) {
    // Pairs of loaded and stored mode. 1, 2 and 3 come back unchanged, while 7 and -1 fall back to
    // 0. A new page per pair keeps one mode from leaking into the next.
    const std::vector<std::pair<int, int>> cases = {{3, 3}, {1, 1}, {2, 2}, {7, 0}, {-1, 0}, {0, 0}};
    for (auto [in, expected] : cases) {
        ModeRateOptions page;
        Protocol p;
        p.acquire_mode = in;
        page.loadProtocol(&p);
        Protocol out;
        out.acquire_mode = 99;
        page.storeProtocol(&out);
        EXPECT_EQ(out.acquire_mode, expected) << in;
    }
}

TEST(ModeRatePage, GapFreeForcesOneSweepAndEnablesItsOptions) {
    ModeRateOptions page;
    page.show();
    Protocol p;
    p.acquire_mode = 4;
    p.sweeps_per_run = 9;
    page.loadProtocol(&p);
    auto* sweeps = child<QSpinBox>(page, "spinBox_SweepsPerRun");
    child<QRadioButton>(page, "radioButton_GapFree")->click();
    EXPECT_EQ(sweeps->value(), 1);
    EXPECT_TRUE(child<QGroupBox>(page, "groupBox_GapFree")->isEnabled());
    EXPECT_FALSE(child<QGroupBox>(page, "groupBox_TrialHierarchy")->isEnabled());
    child<QRadioButton>(page, "radioButton_Episodic")->click();
    // Returning to episodic mode does not bring back the 9 sweeps that were loaded; the forced 1
    // stays.
    EXPECT_EQ(sweeps->value(), 1);
    EXPECT_FALSE(child<QGroupBox>(page, "groupBox_GapFree")->isEnabled());
}

TEST(ModeRatePage, RateTextsAndTimeTexts) {
    ModeRateOptions page;
    Protocol p;
    page.loadProtocol(&p);
    auto* rate = child<QComboBox>(page, "comboBox_SamplingRate");
    auto* time = child<QLineEdit>(page, "lineEdit_TimeLimit");
    struct Case {
        QString rate, time;
        double stored_rate;
        std::chrono::microseconds stored_time;
    };
    // Minutes may exceed 59, so 00:90:00 is 90 minutes, and 01:02:03 is 3600 + 120 + 3 = 3723
    // seconds. A rate that is not a number is stored as 0.
    const std::vector<Case> cases = {
        {"12345", "00:90:00", 12345, std::chrono::minutes(90)},
        {"abc", "", 0, std::chrono::microseconds(0)},
        {"50000.5", "01:02:03", 50000.5, std::chrono::seconds(3723)},
    };
    for (const auto& c : cases) {
        rate->setEditText(c.rate);
        time->setText(c.time);
        Protocol out;
        page.storeProtocol(&out);
        EXPECT_DOUBLE_EQ(out.sampling_rate, c.stored_rate) << c.rate.toStdString();
        EXPECT_EQ(out.acquire_duration, c.stored_time) << c.time.toStdString();
    }
    // 90 minutes loads back in carried form.
    p.acquire_duration = std::chrono::minutes(90);
    page.loadProtocol(&p);
    EXPECT_EQ(time->text(), "01:30:00");
}

TEST(ModeRatePage, TimeLimitParser) {
    using us = std::chrono::microseconds;
    struct Case {
        const char* text;
        bool ok;
        long long expected;
    };
    // Empty fields count as zero, but a sign needs a digit after it. A leading minus gives a
    // negative duration and fractions of a second are kept, so 1.5 s is 1500000 us. The
    // thirteen-digit hour count would be about 4.4e21 us, beyond a 64-bit integer.
    const std::vector<Case> cases = {
        {"01:30:00", true, 5400000000LL},
        {"00:90:00", true, 5400000000LL},
        {"::", true, 0},
        {"-01:00:00", true, -3600000000LL},
        {"00:00:01.5", true, 1500000},
        {"+1:00:00", true, 3600000000LL},
        {"+:00:00", false, 0},
        {"1x:00:00", false, 0},
        {"1234567890123:00:00", false, 0},
    };
    for (const auto& c : cases) {
        // 42 is a marker: a refused text must leave the output argument as it was.
        us d{42};
        EXPECT_EQ(parse_time_limit(c.text, d), c.ok) << c.text;
        EXPECT_EQ(d.count(), c.ok ? c.expected : 42) << c.text;
    }
    // A refused text keeps the protocol's duration.
    ModeRateOptions page;
    Protocol p;
    p.acquire_duration = std::chrono::seconds(61);
    page.loadProtocol(&p);
    page.findChild<QLineEdit*>("lineEdit_TimeLimit")->setText("+ :00:00");
    page.storeProtocol(&p);
    EXPECT_EQ(p.acquire_duration, std::chrono::seconds(61));
}

TEST(InputsPage, ChannelTextsStoreAndLoad) {
    ProtocolInputs page;
    auto* edit = child<QLineEdit>(page, "lineEdit_Channels");
    struct Case {
        const char* text;
        std::vector<int> stored;
        const char* reloaded;
    };
    // Ranges are expanded, sorted and stripped of duplicates, so 3,1,2,2 is stored as 1, 2, 3 and
    // reloads as 1-3. Empty pieces between commas are skipped. A reversed range, a double range or
    // a word yields no channels.
    const std::vector<Case> cases = {
        {"1-3,5,7-9", {1, 2, 3, 5, 7, 8, 9}, "1-3,5,7-9"}, {"3,1,2,2", {1, 2, 3}, "1-3"},
        {"5-2", {}, ""}, {"1-2-3", {}, ""}, {"x", {}, ""}, {",,4,,", {4}, "4"}, {"", {}, ""},
    };
    for (const auto& c : cases) {
        edit->setText(c.text);
        Protocol p;
        // The preset channel must vanish even when the text yields nothing, since storing replaces
        // the list.
        p.channels_to_acquire = {42};
        page.storeProtocol(&p);
        EXPECT_EQ(p.channels_to_acquire, c.stored) << c.text;
        EXPECT_TRUE(p.acquire_from_all_channels);  // the list is stored all the same
        page.loadProtocol(&p);
        EXPECT_EQ(edit->text(), c.reloaded) << c.text;
    }
    Protocol p;
    p.acquire_from_all_channels = false;
    page.loadProtocol(&p);
    EXPECT_TRUE(child<QRadioButton>(page, "radioButton_AcquireSubsetChannels")->isChecked());
    Protocol out;
    page.storeProtocol(&out);
    EXPECT_FALSE(out.acquire_from_all_channels);
}

TEST(OutputsPage, HoldingLevelInMillivoltsAndDigitalPattern) {
    ProtocolOutputs page;
    AmpProperties amp = AmpProperties::fallback();
    page.setAmp(&amp);
    auto* box = child<QDoubleSpinBox>(page, "doubleSpinBox_Cmd0_Holding");
    EXPECT_DOUBLE_EQ(box->minimum(), -5000);
    EXPECT_DOUBLE_EQ(box->maximum(), 5000);
    EXPECT_DOUBLE_EQ(box->singleStep(), 1);
    Protocol p;
    p.holding_voltage = {-0.07, 0.5, 0.25};
    p.digital_out = 0x81;
    page.loadProtocol(&p);
    EXPECT_EQ(box->text(), "-70.00");
    // The protocol is changed after loading so that the store has to put back the page's values:
    // -70.00 mV returns as -0.07 V and the digital pattern as 0x81.
    p.holding_voltage[0] = 1;
    p.digital_out = 0;
    page.storeProtocol(&p);
    EXPECT_DOUBLE_EQ(p.holding_voltage[0], -0.07);
    // Levels past the first are compared exactly, because the page must leave them alone instead
    // of passing them through a rounding box.
    EXPECT_EQ(p.holding_voltage[1], 0.5);
    EXPECT_EQ(p.holding_voltage[2], 0.25);
    EXPECT_EQ(p.digital_out, 0x81u);
    Protocol none;
    none.holding_voltage.clear();
    page.storeProtocol(&none);
    // Storing into an empty list creates the first level.
    EXPECT_EQ(none.holding_voltage.size(), 1u);
}

TEST(OutputsPage, WithoutAmplifierALevelIsNeverLostOnTheWayThrough) {
    // These levels would suffer in the box used with the fallback amplifier: -123 V is -123000 mV,
    // outside its 5000 mV limit, and 0.0000123 V is 0.0123 mV, which two decimals would cut to
    // 0.01.
    for (double level : {-0.07, -123.0, 2000.0, 0.0000123}) {
        ProtocolOutputs page;
        page.setAmp(nullptr);
        Protocol p;
        p.holding_voltage = {level};
        page.loadProtocol(&p);
        page.storeProtocol(&p);
        EXPECT_DOUBLE_EQ(p.holding_voltage[0], level);
    }
}

TEST(TriggersPage, SourcesMapToIndexesAndALanguageChangeResets) {
    Triggers page;
    auto* box = child<QComboBox>(page, "comboBox_TriggerSource");
    for (int source : {0, 1, 2}) {
        Protocol p;
        p.trigger_source = source;
        page.loadProtocol(&p);
        Protocol out;
        page.storeProtocol(&out);
        EXPECT_EQ(out.trigger_source, source);
    }
    // Relies on the loop having ended with source 2, so the selection is away from Internal Timer
    // before the language change.
    EXPECT_EQ(box->currentText(), "External Trigger - Falling Edge");
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers synchronously, so the lists can be checked at once. The counts of 3 and 1
    // show that entries are replaced rather than appended; the earlier selection is not kept.
    QCoreApplication::sendEvent(&page, &change);
    EXPECT_EQ(box->count(), 3);
    EXPECT_EQ(box->currentText(), "Internal Timer");
    EXPECT_EQ(child<QComboBox>(page, "comboBox")->count(), 1);
}

}  // namespace
