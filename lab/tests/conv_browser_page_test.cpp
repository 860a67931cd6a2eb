/*
 * Checks what the export page shows and remembers, without starting an export. Each test fills
 * scratch folders, builds a page on the fixture's settings, acts through the widgets and reads
 * labels, lists and counts back at once, since nothing here runs in the background. The page lists
 * a folder when it is built, when the directory text or a filter changes, and on refresh, so a
 * file added later needs a refresh click before it can be selected. Directory choices travel back
 * into the settings when the page is destroyed.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>

#include <QCheckBox>
#include <QComboBox>
#include <QCommandLinkButton>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <algorithm>
#include <filesystem>
#include <set>

#include "capture_files.h"
#include "file_conversion/flowfileviewer.h"
#include "lab_test_support.h"
#include "shell/program_settings.h"
#include "ui_flowfileviewer.h"

namespace fs = std::filesystem;

namespace {

// Ignores the order of rows; the one test that cares about order reads the rows itself.
std::set<std::string> items(QListWidget* list) {
    std::set<std::string> out;
    for (int i = 0; i < list->count(); ++i)
        out.insert(list->item(i)->text().toStdString());
    return out;
}

// Returns -1 for a name that is not listed. Passed on to setCurrentRow(), that means no current
// row, so a missing file shows up as the "N/A" text instead of an invalid access.
int row_of(QListWidget* list, const QString& name) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text() == name)
            return i;
    return -1;
}

}  // namespace

// Holds no page: each test builds its own after preparing its files. Being a local of the test,
// the page is gone before the settings it points to.
class BrowserPage : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    fs::path src = dirs.work / "src";
    fs::path dst = dirs.work / "dst";

    // The folders go into the settings before a page exists, as a page takes its starting
    // directories from there.
    void SetUp() override {
        fs::create_directories(src);
        fs::create_directories(dst);
        settings.setExportSourceDirectory(src.string());
        settings.setExportDestinationDirectory(dst.string());
        prompts.shown.clear();  // what loading the settings reported
    }
    // holds_period says how to read the last argument: true with 1e-4 is a sampling period, false
    // with 25000 is a frequency. The page should show both values whichever one the file holds.
    void capture(const fs::path& path, int channels, std::uint64_t samples, bool holds_period = true,
                 double period_or_rate = 1e-4) {
        ASSERT_TRUE(write_capture(path.string(), SourceFile{numbered_channels(channels), samples, holds_period,
                                                            period_or_rate}));
    }
};

TEST_F(BrowserPage, FormStartsAsBuilt) {
    FlowFileViewer page(nullptr, &settings);
    Ui::FlowFileViewer* ui = page.form();
    EXPECT_EQ(page.objectName(), "FlowFileViewer");
    EXPECT_EQ(page.windowTitle(), "Form");
    EXPECT_EQ(ui->lineEdit_SourceDirectory->text().toStdString(), src.string());
    EXPECT_EQ(ui->lineEdit_DestinationDirectory->text().toStdString(), dst.string());
    // The other tests pick formats by these indexes, so changing the order of the entries would
    // make them test a different format.
    ASSERT_EQ(ui->comboBox_DestinationFormat->count(), 3);
    EXPECT_EQ(ui->comboBox_DestinationFormat->itemText(0), "ABF");
    EXPECT_EQ(ui->comboBox_DestinationFormat->itemText(1), "QRF");
    EXPECT_EQ(ui->comboBox_DestinationFormat->itemText(2), "TXT");
    EXPECT_EQ(ui->comboBox_DestinationFormat->currentIndex(), 0);
    EXPECT_EQ(ui->listWidget_SourceFiles->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(ui->checkBox_FilterSource->isChecked());
    // The label names the format chosen in the combo box, ABF at the start.
    EXPECT_EQ(ui->checkBox_FilterDestination->text(), "Only show ABF files.");
    EXPECT_TRUE(ui->checkBox_ConfirmOverwrite->isChecked());
    EXPECT_EQ(ui->pushButton_QueueConversion->text(), "Start Export");
    EXPECT_TRUE(ui->pushButton_Pause->isCheckable());
    EXPECT_FALSE(ui->pushButton_CopySource->icon().isNull());
    EXPECT_FALSE(ui->pushButton_RefreshSource->icon().isNull());

    // Each option box enables its field(s).
    struct Option {
        QCheckBox* box;
        std::vector<QWidget*> fields;
    };
    for (const Option& o : {Option{ui->checkBox_AutoSplitChannels, {ui->lineEdit_AutoSplitChannels}},
                            Option{ui->checkBox_Channels, {ui->lineEdit_Channels}},
                            Option{ui->checkBox_SampleRange, {ui->lineEdit_SampleRangeMin, ui->lineEdit_SampleRangeMax}},
                            Option{ui->checkBox_AutoSplit, {ui->lineEdit_AutoSplit}},
                            Option{ui->checkBox_DecimationFactor, {ui->spinBox_DecimationFactor}}}) {
        // The state before the click is checked too; a field that was enabled all along would
        // otherwise pass.
        EXPECT_FALSE(o.box->isChecked()) << o.box->objectName().toStdString();
        for (QWidget* f : o.fields)
            EXPECT_FALSE(f->isEnabled()) << f->objectName().toStdString();
        o.box->setChecked(true);
        for (QWidget* f : o.fields)
            EXPECT_TRUE(f->isEnabled()) << f->objectName().toStdString();
    }
    // A minimum of 1 keeps a step of zero from being entered.
    EXPECT_EQ(ui->spinBox_DecimationFactor->minimum(), 1);
    EXPECT_EQ(ui->spinBox_DecimationFactor->maximum(), 999999999);

    ui->groupBox_FileInfo->setChecked(false);
    // isHidden() reports an explicit hide. The page is never shown in this test, so isVisible()
    // would be false for both states and prove nothing.
    EXPECT_TRUE(ui->frame_FileInfo->isHidden());
    ui->groupBox_Options->setChecked(false);
    EXPECT_TRUE(ui->frame_Options->isHidden());
    ui->groupBox_Options->setChecked(true);
    EXPECT_FALSE(ui->frame_Options->isHidden());
}

TEST_F(BrowserPage, ListsRegularFilesWithFilterAnyCase) {
    capture(src / "a.qrf", 1, 10);
    capture(src / "B.QRF", 1, 10);
    write_text(src / "notes.txt", "x");
    // Contains ".qrf" but does not end in it, so the filter has to look at the end of the name
    // only.
    write_text(src / "x.qrf.bak", "x");
    // A folder with a matching name; only regular files may be listed, with the filter on or off.
    fs::create_directories(src / "dir.qrf");
    write_text(dst / "one.abf", "");
    write_text(dst / "two.TXT", "");
    write_text(dst / "three.qrf", "");
    fs::create_directories(dst / "sub.abf");

    FlowFileViewer page(nullptr, &settings);
    Ui::FlowFileViewer* ui = page.form();
    // Upper and lower case extensions both pass the filter.
    EXPECT_EQ(items(ui->listWidget_SourceFiles), (std::set<std::string>{"a.qrf", "B.QRF"}));
    ui->checkBox_FilterSource->setChecked(false);
    EXPECT_EQ(items(ui->listWidget_SourceFiles), (std::set<std::string>{"a.qrf", "B.QRF", "notes.txt", "x.qrf.bak"}));

    struct Format {
        int index;
        const char* filter_text;
        std::set<std::string> listed;
    };
    for (const Format& f : {Format{0, "Only show ABF files.", {"one.abf"}}, Format{1, "Only show QRF files.", {"three.qrf"}},
                            Format{2, "Only show TXT files.", {"two.TXT"}}}) {
        // In the first round the index is already 0, so nothing changes and the listing made when
        // the page was built is what gets checked.
        ui->comboBox_DestinationFormat->setCurrentIndex(f.index);
        EXPECT_EQ(ui->checkBox_FilterDestination->text(), f.filter_text);
        EXPECT_EQ(items(ui->listWidget_ExportedFiles), f.listed) << f.index;
    }
    // Without the filter all three files appear, and the folder sub.abf still does not.
    ui->checkBox_FilterDestination->setChecked(false);
    EXPECT_EQ(items(ui->listWidget_ExportedFiles), (std::set<std::string>{"one.abf", "two.TXT", "three.qrf"}));

    // In name order, case aside, whatever order the folder lists them in.
    for (const char* name : {"run10.qrf", "Run2.qrf", "run1.qrf"}) capture(src / name, 1, 10);
    ui->pushButton_RefreshSource->click();
    QStringList order;
    for (int i = 0; i < ui->listWidget_SourceFiles->count(); ++i) order << ui->listWidget_SourceFiles->item(i)->text();
    // Digits are compared as characters, not as numbers: run10 comes before Run2 because '1' sorts
    // before '2', and run1.qrf before run10.qrf because '.' sorts before '0'. The capital R has no
    // influence.
    EXPECT_EQ(order, (QStringList{"a.qrf", "B.QRF", "notes.txt", "run1.qrf", "run10.qrf", "Run2.qrf", "x.qrf.bak"}));
    // Takes the extra files away again, so that the counts below start from the four names listed
    // earlier with the source filter off.
    for (const char* name : {"run10.qrf", "Run2.qrf", "run1.qrf"}) fs::remove(src / name);
    ui->pushButton_RefreshSource->click();

    // A file made later shows up only at the next refresh.
    capture(src / "c.qrf", 1, 10);
    EXPECT_EQ(ui->listWidget_SourceFiles->count(), 4);
    ui->pushButton_RefreshSource->click();
    EXPECT_EQ(ui->listWidget_SourceFiles->count(), 5);

    // A missing directory lists nothing, without a message.
    ui->lineEdit_SourceDirectory->setText(QString::fromStdString((dirs.work / "missing").string()));
    // Changing the text is enough to list again; no refresh click is involved.
    EXPECT_EQ(ui->listWidget_SourceFiles->count(), 0);
    // Fails once for every recorded message and prints it, which tells more than a bare count
    // would.
    for (const PromptRecord& r : prompts.shown)
        ADD_FAILURE() << r.title.toStdString() << "|" << r.text.toStdString();
}

TEST_F(BrowserPage, FileInformationOfTheCurrentRow) {
    capture(src / "Run7.QRF", 3, 4500, true, 1e-4);
    capture(src / "rate.qrf", 1, 20, false, 25000);
    FlowFileViewer page(nullptr, &settings);
    Ui::FlowFileViewer* ui = page.form();

    // The text for no current row, expected both before the first selection and after the row is
    // cleared.
    const QString none = "Filename: N/A\nFilesize: N/A\nQRF version: N/A\nChannel count: N/A\nSamples per channel: N/A\n"
                         "Frequency: N/A; Period: N/A\n";
    EXPECT_EQ(ui->label_FileInfo->text(), none);
    EXPECT_EQ(ui->label_Filename->text(), "N/A");

    const QString path = QString::fromStdString(src.string()) + "/Run7.QRF";
    // Integer division rounds down, as the page does: 2047 bytes count as 1 kB.
    const QString kb = QString::number(fs::file_size((src / "Run7.QRF").string()) / 1024);
    ui->listWidget_SourceFiles->setCurrentRow(row_of(ui->listWidget_SourceFiles, "Run7.QRF"));
    EXPECT_EQ(ui->label_FileInfo->text(), "Filename: " + path + "\nFilesize: " + kb +
                                              " kB\nQRF version: 1\nChannel count: 3\nSamples per channel: 4500\n"
                                              "Frequency: 1.000e+04; Period: 1.000e-04\n");
    // The page keeps the counts of the current file as numbers beside the label; the range checks
    // of an export depend on such values.
    EXPECT_EQ(page.channelCount, 3u);
    EXPECT_EQ(page.sampleCount, 4500u);
    EXPECT_TRUE(ui->pushButton_QueueConversion->isEnabled());

    struct Name {
        int format;
        const char* name;
    };
    // The name follows the format without a new selection. The loop ends on index 2, so the names
    // further down end in .txt.
    for (const Name& n : {Name{0, "Run7.abf"}, Name{1, "Run7_export.qrf"}, Name{2, "Run7.txt"}}) {
        ui->comboBox_DestinationFormat->setCurrentIndex(n.format);
        EXPECT_EQ(ui->label_Filename->text(), n.name);
    }

    ui->listWidget_SourceFiles->setCurrentRow(row_of(ui->listWidget_SourceFiles, "rate.qrf"));
    // A stored rate of 25000 gives the period 1 / 25000 = 4e-05.
    EXPECT_TRUE(ui->label_FileInfo->text().endsWith("Frequency: 2.500e+04; Period: 4.000e-05\n"))
        << ui->label_FileInfo->text().toStdString();

    // Two selected rows: one name for many files; the information keeps the current row.
    ui->listWidget_SourceFiles->selectAll();
    EXPECT_EQ(ui->label_Filename->text(), "rate.txt") << "unchanged until the current row moves";
    // With the Select flag, rate.qrf stays selected while Run7.QRF becomes current. Two rows are
    // then selected at the moment the label is renewed.
    ui->listWidget_SourceFiles->setCurrentRow(row_of(ui->listWidget_SourceFiles, "Run7.QRF"),
                                              QItemSelectionModel::Select);
    EXPECT_EQ(ui->label_Filename->text(), "<Multiple output files>");
    EXPECT_TRUE(ui->label_FileInfo->text().startsWith("Filename: " + path + "\n"));

    // Row -1 leaves no current file, so there is nothing to export and the button goes off.
    ui->listWidget_SourceFiles->setCurrentRow(-1);
    EXPECT_FALSE(ui->pushButton_QueueConversion->isEnabled());
    EXPECT_EQ(ui->label_FileInfo->text(), none);

    // Names beyond ASCII are listed and read as the file system spells them.
    capture(src / "Zelle_\xc3\xbc.qrf", 2, 7);
    ui->pushButton_RefreshSource->click();
    // The two bytes c3 bc are one character in UTF-8. Decoding them explicitly makes the lookup
    // compare characters, not bytes.
    const QString umlaut = QString::fromUtf8("Zelle_\xc3\xbc.qrf");
    ui->listWidget_SourceFiles->setCurrentRow(row_of(ui->listWidget_SourceFiles, umlaut));
    EXPECT_TRUE(ui->label_FileInfo->text().contains("\nChannel count: 2\nSamples per channel: 7\n"))
        << ui->label_FileInfo->text().toStdString();
    EXPECT_EQ(ui->label_Filename->text(), QString::fromUtf8("Zelle_\xc3\xbc.txt"));
}

// At the size it asks for, as a main window opens it, the page shows the
// export options whole.
TEST_F(BrowserPage, TheOptionsShowWholeAtThePagesOwnSize) {
    FlowFileViewer page(nullptr, &settings);
    Ui::FlowFileViewer* ui = page.form();
    // A widget does not take its preferred size by itself when it has none set, so the test asks
    // for it.
    page.resize(page.sizeHint());
    page.show();
    // Showing a widget posts layout events. They have to be handled before positions are read, or
    // the geometry would still be the old one.
    QCoreApplication::processEvents();
    auto* area = page.findChild<QScrollArea*>("scrollArea_Middle");
    ASSERT_NE(area, nullptr);
    // The frame's lower edge in viewport coordinates. If it is no greater than the viewport's
    // height, the frame ends inside the visible part without scrolling.
    const int bottom = ui->frame_Options->mapTo(area->viewport(), QPoint(0, ui->frame_Options->height())).y();
    EXPECT_LE(bottom, area->viewport()->height());
    // Across too: the format and "Start Export" show whole, without scrolling.
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
    // The list type is spelled out because the two pointers have different types, from which a
    // braced list could not deduce one.
    for (QWidget* w : std::initializer_list<QWidget*>{ui->comboBox_DestinationFormat, ui->pushButton_QueueConversion}) {
        const int right = w->mapTo(area->viewport(), QPoint(w->width(), 0)).x();
        EXPECT_LE(right, area->viewport()->width()) << w->objectName().toStdString();
    }
    const QStringList cut = cut_texts(ui->widget_Middle);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(", ").toStdString();
}

TEST_F(BrowserPage, ForeignAndDamagedFilesShowUnknownHeaderFacts) {
    // The sizes sit just below a multiple of 1024, so rounding up or to nearest would show: 2047
    // bytes must give 1 kB and 1023 bytes 0 kB.
    write_text(src / "foreign.qrf", std::string(2047, 'x'));
    write_text(src / "tiny.qrf", std::string(1023, 'y'));
    capture(src / "cut.qrf", 2, 100000);
    const std::string whole = read_text(src / "cut.qrf");
    // Begins like a real capture but ends after 40 bytes, which tests the reading of a header that
    // breaks off, not just one that is foreign.
    write_text(src / "cut.qrf", whole.substr(0, 40));

    FlowFileViewer page(nullptr, &settings);
    Ui::FlowFileViewer* ui = page.form();
    struct Case {
        const char* name;
        const char* size;
    };
    for (const Case& c : {Case{"foreign.qrf", "1 kB"}, Case{"tiny.qrf", "0 kB"}, Case{"cut.qrf", "0 kB"}}) {
        ui->listWidget_SourceFiles->setCurrentRow(row_of(ui->listWidget_SourceFiles, c.name));
        EXPECT_EQ(ui->label_FileInfo->text(), "Filename: " + QString::fromStdString(src.string()) + "/" + c.name +
                                                  "\nFilesize: " + c.size +
                                                  "\nQRF version: N/A\nChannel count: N/A\nSamples per channel: N/A\n"
                                                  "Frequency: N/A; Period: N/A\n")
            << c.name;
        // Zero, not the counts of a file looked at before; a stale count would let later checks
        // accept ranges that do not fit.
        EXPECT_EQ(page.channelCount, 0u);
        EXPECT_EQ(page.sampleCount, 0u);
    }
    // A file that vanished since the listing.
    fs::remove(src / "tiny.qrf");
    ui->listWidget_SourceFiles->setCurrentRow(row_of(ui->listWidget_SourceFiles, "tiny.qrf"));
    EXPECT_TRUE(ui->label_FileInfo->text().contains("\nFilesize: N/A\nQRF version: N/A\n"));
    for (const PromptRecord& r : prompts.shown)
        ADD_FAILURE() << r.title.toStdString() << "|" << r.text.toStdString();
}

TEST_F(BrowserPage, DirectoryChooserCopyButtonsAndSettingsOnClose) {
    capture(src / "a.qrf", 1, 10);
    {
        // The inner block ends the page's life before the settings are checked, since closing the
        // page is what stores the directories.
        FlowFileViewer page(nullptr, &settings);
        Ui::FlowFileViewer* ui = page.form();

        // An empty answer stands for a cancelled chooser, and the directory has to stay as it was.
        prompts.file_answer = "";
        ui->toolButton_DestinationDirectory->click();
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].title, "Select a directory");
        EXPECT_EQ(ui->lineEdit_DestinationDirectory->text().toStdString(), dst.string()) << "cancel changes nothing";

        // Copies the source directory into the destination field; pushButton_CopyDestination goes
        // the other way.
        ui->pushButton_CopySource->click();
        EXPECT_EQ(ui->lineEdit_DestinationDirectory->text().toStdString(), src.string());
        EXPECT_EQ(items(ui->listWidget_ExportedFiles), std::set<std::string>{}) << "ABF filter on a folder of captures";
        ui->comboBox_DestinationFormat->setCurrentIndex(1);
        EXPECT_EQ(items(ui->listWidget_ExportedFiles), std::set<std::string>{"a.qrf"});

        // A folder that does not exist is taken over as chosen; its list is merely empty.
        prompts.file_answer = QString::fromStdString((dirs.work / "nowhere").string());
        ui->toolButton_SourceDirectory->click();
        EXPECT_EQ(ui->lineEdit_SourceDirectory->text(), prompts.file_answer);
        EXPECT_EQ(ui->listWidget_SourceFiles->count(), 0);
        // The destination still holds the source folder from the copy above, so this brings the
        // original directory and its one capture back.
        ui->pushButton_CopyDestination->click();
        EXPECT_EQ(ui->lineEdit_SourceDirectory->text().toStdString(), src.string());
        EXPECT_EQ(ui->listWidget_SourceFiles->count(), 1);
        // Typed, not chosen, and never created: it must be stored all the same.
        ui->lineEdit_DestinationDirectory->setText(QString::fromStdString((dirs.work / "not made").string()));
    }
    EXPECT_EQ(settings.getExportSourceDirectory(), src.string());
    EXPECT_EQ(settings.getExportDestinationDirectory(), (dirs.work / "not made").string());
    const std::string saved = read_text(dirs.home / ".pelmora_lab.cfg");
    // The newline in the searched text ends the path, so a longer path with the same beginning
    // would not match.
    EXPECT_NE(saved.find("qrf_export_source_directory = " + src.string() + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("qrf_export_destination_directory = " + (dirs.work / "not made").string() + "\n"),
              std::string::npos)
        << saved;
}
