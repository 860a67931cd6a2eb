/*
 * Drives the waveform editor and two small panels through their real child widgets, looked up by
 * object name, so those names are part of what is checked. Records go in through loadWaveform, and
 * the tests read back what the table, radio buttons and combo boxes then show. Each fixture test
 * starts with a new editor, but successive loads inside one test share it, which is how leftover
 * cells become visible.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>

#include "protocols/protocol_selector.h"
#include "protocols/waveform_editor.h"

namespace {

struct EpochFixture : ::testing::Test {
    WaveformEditor editor;
    // Must stay declared after editor: members initialise in declaration order, and the lookup
    // needs the finished widget tree.
    QTableWidget* table = editor.findChild<QTableWidget*>("tableWidget");
    QString type(int column) const {
        const QTableWidgetItem* item = table->item(0, column);
        // A cell without an item and one with empty text both read as "", so callers can't tell
        // them apart.
        return item ? item->text() : QString();
    }
    template <class T>
    T* child(const char* name) {
        // Gives null unless both type and name match. Callers dereference the result at once, so a
        // renamed widget crashes the test instead of failing an expectation.
        return editor.findChild<T*>(name);
    }
};

TEST_F(EpochFixture, DefaultRecordLoads) {
    ASSERT_EQ(table->columnCount(), 10);
    ASSERT_EQ(table->rowCount(), 10);
    EXPECT_EQ(table->verticalHeaderItem(0)->text(), "Type");
    EXPECT_EQ(table->verticalHeaderItem(9)->text(), "Pulse width (ms)");
    editor.loadWaveform(WaveformDefinition());
    EXPECT_TRUE(child<QGroupBox>("groupBox_AnalogWaveform")->isChecked());
    EXPECT_TRUE(child<QRadioButton>("radioButton_Epochs")->isChecked());
    EXPECT_EQ(child<QComboBox>("comboBox_HoldingLevel")->currentText(), "Use holding");
    EXPECT_FALSE(child<QGroupBox>("groupBox_DigitalOutputs")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("checkBox_ActiveHighDigitalTrans")->isChecked());
    EXPECT_EQ(type(0), "Off");
    EXPECT_EQ(type(2), "Off");
    EXPECT_EQ(type(3), "");
}

TEST_F(EpochFixture, LoadTouchesOnlyWhatTheRecordNames) {
    WaveformDefinition six;
    six.epochs.resize(6);
    // Columns 0 to 5 get types 1 to 6, so column 4 holds type 5, "Triangle train".
    for (int i = 0; i < 6; ++i) six.epochs[i].type = i + 1;  // the last one is "Cosine train"
    editor.loadWaveform(six);
    EXPECT_EQ(type(5), "Cosine train");

    WaveformDefinition four;
    four.epochs.resize(4);
    four.epochs[0].type = 9;  // unknown types show "Off"
    four.analog_source = 2;
    four.intersweep_holding = 5;
    editor.loadWaveform(four);
    EXPECT_EQ(type(0), "Off");
    // Columns 4 and 5 lie past the four epochs and keep the texts of the previous load.
    EXPECT_EQ(type(4), "Triangle train");
    EXPECT_EQ(type(5), "Cosine train");
    EXPECT_TRUE(child<QRadioButton>("radioButton_Epochs")->isChecked());
    EXPECT_EQ(child<QComboBox>("comboBox_HoldingLevel")->currentIndex(), -1);

    WaveformDefinition file;
    file.analog_source = 1;
    // Emptied first so that all twelve epochs are newly default-constructed.
    file.epochs.clear();
    file.epochs.resize(12);  // beyond the ten columns: not shown, no crash
    editor.loadWaveform(file);
    EXPECT_TRUE(child<QRadioButton>("radioButton_StimulusFile")->isChecked());
    EXPECT_EQ(type(9), "Off");
}

TEST_F(EpochFixture, TypeRowEditsThroughTheTypeList) {
    editor.show();
    table->setCurrentCell(0, 4);
    table->editItem(nullptr);
    const QModelIndex index = table->model()->index(0, 4);
    table->edit(index);
    auto* box = table->findChild<QComboBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->count(), 7);
    EXPECT_EQ(box->currentText(), "Off");  // empty cell opens at "Off"
    box->setCurrentIndex(3);
    QTest::keyClick(box, Qt::Key_Escape);  // close the list
    table->closePersistentEditor(table->item(0, 4));
    // Commits through row 0's delegate directly, so the result doesn't depend on focus changes or
    // on the view's own commit.
    table->itemDelegateForRow(0)->setModelData(box, table->model(), index);
    EXPECT_EQ(type(4), "Pulse train");

    // Other rows: the standard line edit keeps the text as typed.
    table->model()->setData(table->model()->index(3, 1), " 1,5 mV");
    // The leading space and the comma survive: the model neither trims the text nor converts it to
    // a number.
    EXPECT_EQ(table->item(3, 1)->text(), " 1,5 mV");
}

TEST_F(EpochFixture, RetranslationKeepsTwoHoldingChoices) {
    child<QComboBox>("comboBox_HoldingLevel");
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(&editor, &change);
    // sendEvent returns after the handler has run. Items appended again by the retranslation would
    // make this 4.
    EXPECT_EQ(child<QComboBox>("comboBox_HoldingLevel")->count(), 2);
    EXPECT_EQ(child<QComboBox>("comboBox_BitPattern")->count(), 2);
}

TEST(FormPanels, ProtocolSelectorAndUnitScaleSelector) {
    ProtocolSelector selector;
    EXPECT_EQ(selector.objectName(), "ProtocolSelector");
    EXPECT_EQ(selector.findChild<QLabel*>("label")->text(), "Selected Protocol:");
    EXPECT_EQ(selector.findChild<QComboBox*>("comboBox")->count(), 0);
    QStringList buttons;
    for (const char* name : {"pushButton", "pushButton_2", "pushButton_3"})
        buttons << selector.findChild<QPushButton*>(name)->text();
    EXPECT_EQ(buttons, (QStringList{"Save", "Save As...", "Import..."}));

    UnitScaleSelector empty;
    EXPECT_EQ(empty.objectName(), "UnitScaleSelector");
    EXPECT_EQ(empty.windowTitle(), "Form");
    EXPECT_TRUE(empty.findChildren<QWidget*>().isEmpty());
    QWidget named;
    named.setObjectName("kept");
    // Declared after its parent, so it is destroyed first and detaches itself; in the reverse
    // order the parent would delete a stack object.
    UnitScaleSelector child(&named);
    EXPECT_EQ(child.objectName(), "UnitScaleSelector");
}

}  // namespace
