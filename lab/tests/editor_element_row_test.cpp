/*
 * Exercises one row of the stimulus editor through its child widgets, found by object name, and
 * through the element the row holds. Values travel from box to element when edited, and from
 * element to box when a row is built or its type changes. The amplifier properties decide labels,
 * limits and slew choices, so tests adjust them before building the row.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cwchar>

#include "protocols/amp_properties.h"
#include "protocols/digital_out_pattern.h"
#include "protocols/stimulus_element_row.h"

namespace {

struct RowFixture : ::testing::Test {
    AmpProperties amp = AmpProperties::fallback();  // lsb 1 mV: values in mV
    QDoubleSpinBox* box(StimulusElement& r, int i) {
        return r.findChild<QDoubleSpinBox*>(QString("doubleSpinBox%1").arg(i));
    }
    QLabel* label(StimulusElement& r, int i) { return r.findChild<QLabel*>(QString("label%1").arg(i)); }
    QComboBox* type(StimulusElement& r) { return r.findChild<QComboBox*>("comboBox"); }
    // Asks isHidden() rather than isVisible(): the row is never shown here, so isVisible() would
    // be false for every box, while isHidden() tells only those the row hid itself.
    int visiblePairs(StimulusElement& r) {
        int n = 0;
        for (int i = 1; i <= 6; ++i) n += !box(r, i)->isHidden();
        return n;
    }
};

TEST_F(RowFixture, DefaultRowIsAFlatElement) {
    // Row indexes are zero-based, the number shown is one higher.
    StimulusElement row(nullptr, &amp, 2, nullptr);
    EXPECT_EQ(row.findChild<QLabel*>("label_Index")->text(), "3");
    EXPECT_EQ(type(row)->count(), 6);
    auto* flat = dynamic_cast<flat_element*>(row.currentElement());
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(visiblePairs(row), 2);
    EXPECT_EQ(label(row, 1)->text(), "Amplitude (mV)");
    EXPECT_EQ(label(row, 2)->text(), "Duration (ms)");
    EXPECT_DOUBLE_EQ(box(row, 1)->value(), 0);
    EXPECT_DOUBLE_EQ(box(row, 2)->value(), 100);
    EXPECT_DOUBLE_EQ(box(row, 1)->minimum(), -5000);
    EXPECT_DOUBLE_EQ(box(row, 1)->maximum(), 5000);
    EXPECT_DOUBLE_EQ(box(row, 2)->minimum(), 0.001);
    EXPECT_DOUBLE_EQ(box(row, 2)->maximum(), 10000000);
}

TEST_F(RowFixture, LabelsAndPairCountsPerType) {
    StimulusElement row(nullptr, &amp, 0, nullptr);
    struct Case {
        int type;
        int pairs;
        QString last_label;
    };
    // Type index, number of label and box pairs in use, and the label of the last pair.
    const std::vector<Case> cases = {{0, 2, "Duration (ms)"},        {1, 3, "Duration (ms)"},
                                     {2, 4, "Tail (ms)"},            {3, 4, "Step Count (#)"},
                                     {4, 4, "Step Count (#)"},       {5, 3, "Duration (ms)"}};
    for (const auto& c : cases) {
        type(row)->setCurrentIndex(c.type);
        EXPECT_EQ(visiblePairs(row), c.pairs) << c.type;
        EXPECT_EQ(label(row, c.pairs)->text(), c.last_label) << c.type;
    }
    // Selecting a type resets limits and decimals of the shared boxes: box 4 becomes a whole step
    // count here after having been a tail time.
    type(row)->setCurrentIndex(3);
    EXPECT_DOUBLE_EQ(box(row, 4)->minimum(), 1);
    EXPECT_DOUBLE_EQ(box(row, 4)->maximum(), 255);
    EXPECT_EQ(box(row, 4)->decimals(), 0);
    EXPECT_DOUBLE_EQ(box(row, 2)->maximum(), 16000);  // largest upward step
    type(row)->setCurrentIndex(4);
    EXPECT_DOUBLE_EQ(box(row, 2)->minimum(), 0);
    EXPECT_DOUBLE_EQ(box(row, 2)->maximum(), 0);  // fallback largest downward step is 0
}

// The level labels carry the prefix of the board's step, micro as the micro
// sign.
TEST_F(RowFixture, LevelLabelsInThePrefixOfTheBoardsStep) {
    // The prefix is the next power of a thousand at or above the step: 1e-4 V reads in mV, 1e-7 V
    // in microvolts and 1e-13 A in pA.
    const struct {
        double lsb;
        const wchar_t* units;
        const char* label;
    } cases[] = {
        {0.001, L"V", "Amplitude (mV)"},
        {1e-4, L"V", "Amplitude (mV)"},
        {1e-6, L"V", "Amplitude (\u00b5V)"},
        {1e-7, L"V", "Amplitude (\u00b5V)"},
        {1e-9, L"A", "Amplitude (nA)"},
        {1e-6, L"A", "Amplitude (\u00b5A)"},
        {1e-13, L"A", "Amplitude (pA)"},
    };
    for (const auto& c : cases) {
        amp.props.stimulus_value_lsb = c.lsb;
        // wcsncpy fills the rest of the copied length with nulls and leaves the last character
        // alone.
        std::wcsncpy(amp.props_ex.stimulus_units, c.units, PELMORA_TEXT_SIZE - 1);
        StimulusElement row(nullptr, &amp, 0, nullptr);
        EXPECT_EQ(label(row, 1)->text(), QString::fromUtf8(c.label)) << c.lsb;
    }
}

// Each type keeps an element of its own. Box 4 serves the pulse's tail, and a visit to the flat
// type in between must neither clear the 42 nor carry -12.5 over.
TEST_F(RowFixture, TypesKeepTheirOwnValues) {
    StimulusElement row(nullptr, &amp, 0, nullptr);
    type(row)->setCurrentIndex(2);
    box(row, 4)->setValue(42);
    type(row)->setCurrentIndex(0);
    box(row, 1)->setValue(-12.5);
    type(row)->setCurrentIndex(2);
    EXPECT_DOUBLE_EQ(box(row, 4)->value(), 42);
    EXPECT_DOUBLE_EQ(dynamic_cast<pulse_element*>(row.currentElement())->tail, 42);
    type(row)->setCurrentIndex(0);
    EXPECT_DOUBLE_EQ(box(row, 1)->value(), -12.5);
}

TEST_F(RowFixture, ChangesWriteTheFieldAndReportTheRowIndex) {
    StimulusElement row(nullptr, &amp, 4, nullptr);
    QSignalSpy spy(&row, &StimulusElement::elementChanged);
    type(row)->setCurrentIndex(3);  // ramp up: one signal, nothing written
    ASSERT_EQ(spy.count(), 1);
    // takeFirst() also empties the spy, so the count further down starts from zero.
    EXPECT_EQ(spy.takeFirst()[0].toInt(), 4);
    auto* ramp = dynamic_cast<ramp_up_element*>(row.currentElement());
    ASSERT_NE(ramp, nullptr);
    box(row, 4)->setValue(17);
    box(row, 2)->setValue(2.5);
    // 0x03 switches two boxes on, and each sends its own signal; with the two spin box edits that
    // makes four.
    row.findChild<DigitalOutPattern*>("widget_DigitalOuts")->setMask(0x03);
    EXPECT_EQ(ramp->step_count, 17);
    EXPECT_DOUBLE_EQ(ramp->step_size, 2.5);
    EXPECT_EQ(ramp->digital_out, 3u);
    ASSERT_EQ(spy.count(), 4);  // two boxes, two check boxes
    for (const auto& s : spy) EXPECT_EQ(s[0].toInt(), 4);
    box(row, 4)->setValue(1000);  // clamped by the box
    EXPECT_EQ(ramp->step_count, 255);
}

// Filling the boxes must not write back to the element, or merely showing a file with a level
// beyond the limits would change it.
TEST_F(RowFixture, ClampedDisplayLeavesTheStoredNumber) {
    flat_element big;
    big.amplitude = 9000;  // beyond 5000 mV
    StimulusElement row(nullptr, &amp, 0, &big);
    EXPECT_DOUBLE_EQ(box(row, 1)->value(), 5000);
    EXPECT_DOUBLE_EQ(dynamic_cast<flat_element*>(row.currentElement())->amplitude, 9000);
}

TEST_F(RowFixture, GivenElementIsCopiedAndConvertedToTheRowScales) {
    pulse_element volts;
    volts.value_scale = 1;  // amplitude in volts
    volts.amplitude = 0.05;
    volts.tail = 7;
    volts.slew = 0;
    volts.digital_out = 0x80;
    // The row works in its own scale: 0.05 at scale 1 becomes 0.05 / 0.001 = 50, and value_scale
    // changes along with it so the level stays the same.
    StimulusElement row(nullptr, &amp, 0, &volts);
    EXPECT_EQ(type(row)->currentIndex(), 2);
    auto* p = dynamic_cast<pulse_element*>(row.currentElement());
    ASSERT_NE(p, nullptr);
    EXPECT_NEAR(p->amplitude, 50, 1e-9);
    EXPECT_DOUBLE_EQ(p->value_scale, 0.001);
    EXPECT_EQ(p->digital_out, 0x80u);
    // The row edits its own copy; the caller's element stays untouched.
    EXPECT_NE(p, &volts);
}

TEST_F(RowFixture, SlewChoicesFollowTheAmplifier) {
    StimulusElement none(nullptr, &amp, 0, nullptr);
    EXPECT_EQ(none.findChild<QComboBox*>("comboBox_Slew")->count(), 0);
    EXPECT_FALSE(none.findChild<QComboBox*>("comboBox_Slew")->isEnabled());
    // A copy, so the row built before keeps its properties without slews.
    AmpProperties numbered = amp;
    numbered.props_ex.slew_count = 3;
    flat_element f;
    f.slew = 2;
    StimulusElement row(nullptr, &numbered, 0, &f);
    auto* slew = row.findChild<QComboBox*>("comboBox_Slew");
    ASSERT_EQ(slew->count(), 3);
    // Entries are numbered from zero, like the stored slew value.
    EXPECT_EQ(slew->itemText(1), "Slew 1");
    EXPECT_EQ(slew->currentIndex(), 2);
    slew->setCurrentIndex(1);
    EXPECT_EQ(dynamic_cast<flat_element*>(row.currentElement())->slew, 1);
}

TEST_F(RowFixture, ButtonsAskForRemovalAndInsertionBelow) {
    StimulusElement row(nullptr, &amp, 3, nullptr);
    row.show();
    QSignalSpy removed(&row, &StimulusElement::removeElement);
    QSignalSpy inserted(&row, &StimulusElement::insertElement);
    QTest::mouseClick(row.findChild<QPushButton*>("pushButton_Remove"), Qt::LeftButton);
    QTest::mouseClick(row.findChild<QPushButton*>("pushButton_InsertAfter"), Qt::LeftButton);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][0].toInt(), 3);
    ASSERT_EQ(inserted.count(), 1);
    // Carries the index the new element should take, 3 + 1, not that of the row clicked.
    EXPECT_EQ(inserted[0][0].toInt(), 4);
}

TEST_F(RowFixture, RescaleConvertsElementsButNotTheBoxes) {
    StimulusElement row(nullptr, &amp, 0, nullptr);
    box(row, 1)->setValue(20);  // 20 mV
    // The level stays 20 mV, which is 20 * 0.001 / 1e-6 = 20000 in the element. The box still
    // reads 20, so from here on the two differ until the box is filled again.
    row.rescale(1e-6, 0.001);   // to microvolts
    EXPECT_DOUBLE_EQ(box(row, 1)->value(), 20);
    EXPECT_NEAR(dynamic_cast<flat_element*>(row.currentElement())->amplitude, 20000, 1e-6);
}

}  // namespace
