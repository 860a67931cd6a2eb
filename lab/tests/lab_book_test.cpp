/*
 * Drives the lab book window, its options panel and the experiment panels through their public
 * calls and through child widgets looked up by object name, then reads the results back from the
 * same widgets. Entries pass a write switch and a vital filter, may get a time stamp, and end up
 * as text in the book's QTextEdit, which the tests compare as plain text. The options panel reads
 * its starting state from the book and hands a choice back to it on OK. The tests build their own
 * windows, so no state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextEdit>

#include "lab_book/experiment_panels.h"
#include "lab_book/lab_book.h"
#include "lab_book/lab_book_options.h"
#include "lab_test_support.h"

namespace {

QTextEdit* text_edit(LabBook& book) { return book.findChild<QTextEdit*>("textEdit"); }
QString text_of(LabBook& book) { return text_edit(book)->toPlainText(); }

// A regular expression, not sample text: it matches for instance "2031-04-05 06:07:08 " with the
// trailing space. Whatever is appended to it becomes part of the expression too, which is why the
// dot of "a.vspx" is escaped in the table below.
const QString stamp = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");

}  // namespace

TEST(LabBook, FiltersAndStampsEntries) {
    struct Case {
        const char* what;
        bool write, vital, tod;
        std::string text;
        LogMessageType type;
        QString pattern;  // the whole document; empty: nothing written
    };
    // The flags are given in the order write, vital, tod. With write on and vital on, an
    // LMT_NORMAL entry leaves the document empty while an LMT_VITAL one gets through. An empty
    // text is still an entry and yields a stamp and a line break.
    const std::vector<Case> cases = {
        {"vital, stamped", true, false, true, "Protocol started: a.vspx", LMT_VITAL, stamp + "Protocol started: a\\.vspx\n"},
        {"normal kept without the filter", true, false, false, "Membrane Test run", LMT_NORMAL, "Membrane Test run\n"},
        {"normal dropped by the filter", true, true, true, "Membrane Test run", LMT_NORMAL, ""},
        {"vital passes the filter", true, true, false, "x", LMT_VITAL, "x\n"},
        {"nothing written", false, false, true, "x", LMT_VITAL, ""},
        {"empty text", true, false, true, "", LMT_NORMAL, stamp + "\n"},
        {"line breaks kept, one stamp", true, false, true, "a\nb", LMT_VITAL, stamp + "a\nb\n"},
        {"bytes above 127 as Latin-1", true, false, false, "\xb5V \xe9", LMT_VITAL, QString::fromUtf8("µV é\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LabBook book(nullptr, nullptr);
        book.setLabBookOptions(c.write, c.vital, c.tod);
        EXPECT_EQ(book.getWriteState(), c.write);
        EXPECT_EQ(book.getVitalState(), c.vital);
        EXPECT_EQ(book.getTODState(), c.tod);
        book.writeLabBook(labBookText(c.text), c.type);
        // \A and \z bind the pattern to the whole document. Unlike $, \z does not overlook a final
        // line break, so an entry with a missing or doubled line break at its end fails.
        if (c.pattern.isEmpty())
            EXPECT_EQ(text_of(book), "");
        else
            EXPECT_TRUE(QRegularExpression("\\A" + c.pattern + "\\z").match(text_of(book)).hasMatch())
                << text_of(book).toStdString();
    }
}

TEST(LabBook, StartsUnfilteredStampedAtEightPoints) {
    LabBook book(nullptr, nullptr);
    EXPECT_EQ(book.windowTitle(), "System Lab Book");
    EXPECT_TRUE(book.getWriteState());
    EXPECT_FALSE(book.getVitalState());
    EXPECT_TRUE(book.getTODState());
    auto* sizes = book.findChild<QComboBox*>("comboBox_FontSize");
    EXPECT_EQ(sizes->count(), 16);
    EXPECT_EQ(sizes->currentText(), "8");
    EXPECT_EQ(sizes->itemText(15), "72");
    for (const char* name : {"pushButton_Bold", "pushButton_Italic", "pushButton_Underline"})
        EXPECT_FALSE(book.findChild<QPushButton*>(name)->isChecked()) << name;
    // The book has not been shown, so isVisible() would be false for any child. isHidden() tells
    // whether the frame itself was hidden.
    EXPECT_TRUE(book.findChild<QFrame*>("frame_Fonts")->isHidden());
    book.setTODState(false);
    book.writeLabBook(QStringLiteral("entry"), LMT_VITAL);
    // charFormat() describes the character before the cursor, so position 1 reads the format of
    // the "e" of "entry". At position 0 there would be no character before it to read.
    QTextCursor cursor(text_edit(book)->document());
    cursor.setPosition(1);
    EXPECT_EQ(cursor.charFormat().fontPointSize(), 8.0);
    EXPECT_FALSE(cursor.charFormat().fontItalic());
    // The one-argument slot is the ordinary kind, dropped by the filter.
    book.setVitalState(true);
    // The call by name goes through the meta-object, so it also proves that a slot taking one
    // QString exists: invokeMethod returns false if none matches.
    ASSERT_TRUE(QMetaObject::invokeMethod(&book, "writeLabBook", Q_ARG(QString, QStringLiteral("normal"))));
    EXPECT_EQ(text_of(book), "entry\n");
}

TEST(LabBook, EntryGoesToTheCursorAndTheViewShowsTheEnd) {
    LabBook book(nullptr, nullptr);
    // The small size makes 60 lines overflow the view, and the window is shown so that the text is
    // laid out and the scroll bar gets a real range.
    book.resize(300, 120);
    book.show();
    book.setTODState(false);
    for (int i = 0; i < 60; ++i)
        book.writeLabBook(QStringLiteral("line %1").arg(i), LMT_VITAL);
    QScrollBar* bar = text_edit(book)->verticalScrollBar();
    // With a range of 0 the next check would hold without any scrolling, so the overflow is
    // established first.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // With nothing written the view stays where the user left it.
    bar->setValue(0);
    book.setWriteState(false);
    book.writeLabBook(QStringLiteral("hidden"), LMT_VITAL);
    EXPECT_EQ(bar->value(), 0);
    book.setWriteState(true);
    // textCursor() returns a copy. Moving it has no effect on the editor until setTextCursor()
    // puts it back.
    QTextCursor cursor = text_edit(book)->textCursor();
    cursor.setPosition(0);
    text_edit(book)->setTextCursor(cursor);
    // The text goes in at position 0, yet the view must jump to the end: scrolling does not follow
    // the place of insertion.
    book.writeLabBook(QStringLiteral("first"), LMT_VITAL);
    EXPECT_TRUE(text_of(book).startsWith("first\nline 0\n"));
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(LabBook, RefusesToClose) {
    LabBook book(nullptr, nullptr);
    book.show();
    // close() returns false when the window ignores its close event, and the window then stays on
    // screen.
    EXPECT_FALSE(book.close());
    EXPECT_TRUE(book.isVisible());
}

TEST(LabBookOptions, PresetFromTheBookAndHandsTheChoiceOn) {
    struct Case {
        bool write, vital, tod;
        const char* radio;
    };
    // Write off selects Never whatever the filter says: the first case has vital on and still
    // expects Never. With write on, vital decides between Vital and All.
    for (const Case& c : {Case{false, true, true, "radioButton_Never"}, Case{true, true, false, "radioButton_Vital"},
                          Case{true, false, true, "radioButton_All"}}) {
        SCOPED_TRACE(c.radio);
        LabBook book(nullptr, nullptr);
        book.setLabBookOptions(c.write, c.vital, c.tod);
        // The panel gets no parent, so the test owns it and the unique_ptr deletes it. It is
        // declared after the book and therefore goes first.
        std::unique_ptr<LabBookOptions> panel(open_lab_book_options(nullptr, &book));
        EXPECT_EQ(panel->windowTitle(), "Lab Book Options");
        EXPECT_TRUE(panel->findChild<QRadioButton*>(c.radio)->isChecked());
        EXPECT_EQ(panel->findChild<QCheckBox*>("checkBox_TOD")->isChecked(), c.tod);
        EXPECT_TRUE(panel->findChild<QCheckBox*>("checkBox_Backup")->isHidden());
        EXPECT_TRUE(panel->findChild<QPushButton*>("pushButton_Help")->isHidden());
    }

    struct Choice {
        const char* radio;
        bool tod;
        bool write, vital;
    };
    // Each round starts from a book set to write and vital on and stamps off, so each choice
    // changes at least one flag. Never must clear vital as well as write, giving false, false.
    for (const Choice& c : {Choice{"radioButton_Never", true, false, false}, Choice{"radioButton_Vital", false, true, true},
                            Choice{"radioButton_All", true, true, false}}) {
        SCOPED_TRACE(c.radio);
        LabBook book(nullptr, nullptr);
        book.setLabBookOptions(true, true, false);
        std::unique_ptr<LabBookOptions> panel(open_lab_book_options(nullptr, &book));
        QSignalSpy closing(panel.get(), &LabBookOptions::close_me);
        QSignalSpy chosen(panel.get(), &LabBookOptions::setLabBookOptions);
        panel->findChild<QRadioButton*>(c.radio)->setChecked(true);
        panel->findChild<QCheckBox*>("checkBox_TOD")->setChecked(c.tod);
        panel->findChild<QLineEdit*>("lineEdit_Filename")->setText("book.txt");
        panel->findChild<QPushButton*>("pushButton_Browse")->click();
        // Changing the widgets and clicking Browse must not hand anything on. The choice leaves
        // the panel with the click on OK.
        EXPECT_EQ(chosen.count(), 0);
        panel->findChild<QPushButton*>("pushButton_OK")->click();
        ASSERT_EQ(chosen.count(), 1);
        EXPECT_EQ(chosen[0], (QList<QVariant>{c.write, c.vital, c.tod}));
        EXPECT_EQ(closing.count(), 1);
        // The spies merely listen. That the book has changed too shows that open_lab_book_options
        // connected the panel to it.
        EXPECT_EQ(book.getWriteState(), c.write);
        EXPECT_EQ(book.getVitalState(), c.vital);
        EXPECT_EQ(book.getTODState(), c.tod);
    }
}

TEST(LabBookOptions, CancelChangesNothing) {
    LabBook book(nullptr, nullptr);
    std::unique_ptr<LabBookOptions> panel(open_lab_book_options(nullptr, &book));
    QSignalSpy closing(panel.get(), &LabBookOptions::close_me);
    // Both settings are moved away from the values of a new book, so a Cancel that passed them on
    // would show in the two checks at the end.
    panel->findChild<QRadioButton*>("radioButton_Never")->setChecked(true);
    panel->findChild<QCheckBox*>("checkBox_TOD")->setChecked(false);
    panel->findChild<QPushButton*>("pushButton_Cancel")->click();
    EXPECT_EQ(closing.count(), 1);
    EXPECT_TRUE(book.getWriteState());
    EXPECT_TRUE(book.getTODState());
}

TEST(ExperimentPanels, FormsOnly) {
    Experiment experiment(nullptr);
    ExperimentLog log(nullptr);
    ExperimentMemos memos(nullptr);
    // The list type is spelled out because pointers to three different classes would not deduce a
    // common element type.
    for (QWidget* w : std::initializer_list<QWidget*>{&experiment, &log, &memos})
        EXPECT_EQ(w->windowTitle(), "Form");
    EXPECT_EQ(experiment.objectName(), "Experiment");
    EXPECT_EQ(experiment.size(), QSize(301, 111));
    EXPECT_EQ(log.size(), QSize(400, 300));
    EXPECT_EQ(memos.size(), QSize(576, 308));
    auto* start = experiment.findChild<QPushButton*>("pushButton");
    EXPECT_EQ(start->text(), "Start New Experiment...");
    start->click();
    EXPECT_NE(log.findChild<QPlainTextEdit*>("plainTextEdit"), nullptr);
    EXPECT_EQ(memos.findChild<QGroupBox*>("groupBox")->title(), "Text Memos");
    EXPECT_EQ(memos.findChild<QGroupBox*>("groupBox_2")->title(), "Voice Memos");
    auto* record = memos.findChild<QPushButton*>("pushButton_RecordVoiceMemo");
    // One click leaves the button down, so it is checkable, and no memo is added to the list.
    record->click();
    EXPECT_TRUE(record->isChecked());
    EXPECT_EQ(memos.findChild<QListWidget*>("listWidget")->count(), 0);
}
