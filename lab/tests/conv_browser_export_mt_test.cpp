/*
 * Drives the export page through its own widgets and compares the result with the files and
 * messages it leaves behind. The fixture holds scratch folders, a prompt recorder and a settings
 * object; a test writes captures, calls open(), sets the form, selects rows and clicks the queue
 * button. Jobs finish after the click returns, so tests wait for all_completed() before they read
 * the destination. Captures have to be written before open(), because the page lists the source
 * folder when it is built and select() looks names up in that list.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCommandLinkButton>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <filesystem>
#include <set>
#include <sstream>

#include "capture_files.h"
#include "file_conversion/file_converter_queue_element.h"
#include "file_conversion/file_converter_queue_element_widget.h"
#include "file_conversion/flowfileviewer.h"
#include "lab_test_support.h"
#include "shell/program_settings.h"
#include "ui_flowfileviewer.h"

namespace fs = std::filesystem;

namespace {

// A set drops the row order, so comparisons with it test which names are listed and not where.
std::set<std::string> items(QListWidget* list) {
    std::set<std::string> out;
    for (int i = 0; i < list->count(); ++i)
        out.insert(list->item(i)->text().toStdString());
    return out;
}

// getline removes the newline and yields no extra entry after a final one, so "1\n2\n" gives two
// lines, not three.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace

// Member order matters here: dirs comes before the paths derived from it, and page comes after
// settings, so the page is destroyed while the settings it points to still exist. ui belongs to
// the page and is valid only between open() and the page's end.
class BrowserExport : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    fs::path src = dirs.work / "src";
    fs::path dst = dirs.work / "dst";
    std::unique_ptr<FlowFileViewer> page;
    Ui::FlowFileViewer* ui = nullptr;

    void SetUp() override {
        fs::create_directories(src);
        fs::create_directories(dst);
        settings.setExportSourceDirectory(src.string());
        settings.setExportDestinationDirectory(dst.string());
        prompts.shown.clear();  // what loading the settings reported
    }
    // Kept out of SetUp() so that a test can first write files or change the settings, both of
    // which the page reads when it is built.
    void open() {
        page = std::make_unique<FlowFileViewer>(nullptr, &settings);
        ui = page->form();
    }
    // A failed ASSERT leaves only this helper; the calling test goes on and fails later at the
    // missing row.
    void capture(const std::string& name, int channels, std::uint64_t samples) {
        ASSERT_TRUE(write_capture((src / name).string(), SourceFile{numbered_channels(channels), samples}));
    }
    // Replaces the selection with the given names, in the given order. The last name ends up as
    // the current row, which decides the file information the page holds.
    void select(const std::vector<QString>& names) {
        ui->listWidget_SourceFiles->clearSelection();
        for (const QString& n : names) {
            const auto found = ui->listWidget_SourceFiles->findItems(n, Qt::MatchExactly);
            ASSERT_EQ(found.size(), 1) << n.toStdString();
            found[0]->setSelected(true);
            // The Select flag adds to the selection. Without it, moving the current item in an
            // extended-selection list would drop the rows picked before.
            ui->listWidget_SourceFiles->setCurrentItem(found[0], QItemSelectionModel::Select);
        }
    }
    // Also true for an empty queue, so a test has to establish that a job was queued before it
    // relies on this.
    bool all_completed() {
        for (FileConverterQueueElement* e : page->queueElements())
            if (!e->isCompleted())
                return false;
        return true;
    }
    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (const PromptRecord& r : prompts.shown)
            out.push_back(r.title + "|" + r.text);
        return out;
    }
    QString path(const fs::path& p) const { return QString::fromStdString(p.string()); }
};

TEST_F(BrowserExport, SelectedFilesExportToEachFormatAndAppearInTheDestinationList) {
    capture("a.qrf", 3, 3000);
    capture("b.QRF", 3, 3000);
    open();
    // Each round names a combo box index and the full list expected afterwards. Outputs of earlier
    // rounds stay in the folder, but the destination filter follows the format, so a.txt is not
    // listed in the QRF round.
    struct Format {
        int index;
        std::set<std::string> outputs;
    };
    for (const Format& f : {Format{2, {"a.txt", "b.txt"}}, Format{1, {"a_export.qrf", "b_export.qrf"}},
                            Format{0, {"a.abf", "b.abf"}}}) {
        ui->comboBox_DestinationFormat->setCurrentIndex(f.index);
        select({"a.qrf", "b.QRF"});
        // Created anew in each round, after the selection and before the click, so it counts this
        // round's two files only.
        QSignalSpy hints(page.get(), &FlowFileViewer::statusHint);
        ui->pushButton_QueueConversion->click();
        ASSERT_TRUE(wait_until([&] { return all_completed(); })) << f.index;
        EXPECT_EQ(hints.count(), 2);
        EXPECT_EQ(hints.at(0).at(0).toString(), path(src) + "/a.qrf");
        EXPECT_EQ(hints.at(1).at(0).toString(), path(src) + "/b.QRF");
        // The list was refreshed when the last job ended.
        EXPECT_EQ(items(ui->listWidget_ExportedFiles), f.outputs) << f.index;
        for (const std::string& name : f.outputs)
            EXPECT_GT(fs::file_size(dst / name), 0u) << name;
    }
    EXPECT_TRUE(texts().empty());
    // Finished entries stay until they are cleaned up: three formats times two files make six.
    EXPECT_EQ(page->queueElements().size(), 6u);
    ui->pushButton_CleanUp->click();
    EXPECT_TRUE(page->queueElements().empty());
}

// Combines channel subset, sample range and decimation in one text export, where each of them
// changes the rows or columns that come out.
TEST_F(BrowserExport, OptionsOfTheFormShapeTheJob) {
    capture("a.qrf", 4, 3000);
    open();
    ui->comboBox_DestinationFormat->setCurrentIndex(2);
    ui->checkBox_Channels->setChecked(true);
    ui->lineEdit_Channels->setText("2, 4");
    ui->checkBox_SampleRange->setChecked(true);
    ui->lineEdit_SampleRangeMin->setText("10");
    ui->lineEdit_SampleRangeMax->setText("30");
    ui->checkBox_DecimationFactor->setChecked(true);
    ui->spinBox_DecimationFactor->setValue(5);
    select({"a.qrf"});
    ui->pushButton_QueueConversion->click();
    // The job is in the queue as soon as click() returns; checking that here keeps the wait below
    // from passing on an empty queue.
    ASSERT_EQ(page->queueElements().size(), 1u);
    ASSERT_TRUE(wait_until([&] { return all_completed(); }));
    // The upper bound is exclusive: from 10 in steps of 5, the next position would be 30, which is
    // left out, so four rows remain.
    const std::vector<std::string> rows = lines_of(read_text(dst / "a.txt"));
    // Positions 10, 15, 20, 25 of the file's channels 2 and 4, in pA.
    ASSERT_EQ(rows.size(), 4u) << read_text(dst / "a.txt");
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::uint64_t p = 10 + 5 * r;
        std::ostringstream expected;
        const ExportUnit picoamperes{"pA", 1e12};
        // The form counts channels from 1 and capture_sample() from 0, so "2, 4" is read back as 1
        // and 3. The factors 2e-12 and 4e-12 differ per channel, so swapped columns would not
        // match.
        expected << format_in_unit(capture_sample(1, p) * 2e-12, picoamperes) << "\t"
                 << format_in_unit(capture_sample(3, p) * 4e-12, picoamperes);
        // Cuts trailing tabs and carriage returns before comparing. For a row made up of nothing
        // else, npos + 1 wraps to 0 and the result is empty.
        EXPECT_EQ(rows[r].substr(0, rows[r].find_last_not_of("\t\r") + 1), expected.str()) << r;
    }
}

TEST_F(BrowserExport, RefusedFilesShowTheirMessagesAndTheRestQueue) {
    capture("wide.qrf", 4, 100);
    capture("narrow.qrf", 2, 100);
    write_text(src / "foreign.qrf", std::string(3000, 'z'));
    open();
    ui->comboBox_DestinationFormat->setCurrentIndex(2);
    // Pausing first keeps the accepted job unfinished, so it is still in the queue for the later
    // checks.
    ui->pushButton_Pause->setChecked(true);
    ui->checkBox_Channels->setChecked(true);
    // Channel 3 exists in wide.qrf with its four channels but not in narrow.qrf with two.
    ui->lineEdit_Channels->setText("1, 3");
    select({"narrow.qrf", "foreign.qrf", "wide.qrf"});
    ui->pushButton_QueueConversion->click();
    // Messages come in selection order, narrow before foreign, although the list itself is sorted
    // by name. A refusal does not stop the files after it.
    EXPECT_EQ(texts(), (std::vector<QString>{
                           "Error|Channels specifed are out of range for " + path(src) + "/narrow.qrf.",
                           "Error|Unable to read the capture file: " + path(src) + "/foreign.qrf",
                       }));
    ASSERT_EQ(page->queueElements().size(), 1u) << "only wide.qrf";
    // These describe the current row, which select() left on wide.qrf, its last name.
    EXPECT_EQ(page->channelCount, 4u);
    EXPECT_EQ(page->sampleCount, 100u);

    // Re-export into the source folder as capture files: a name of its own.
    prompts.shown.clear();
    ui->checkBox_Channels->setChecked(false);
    ui->comboBox_DestinationFormat->setCurrentIndex(1);
    // Makes the source folder the destination too, so the output would meet its own source if both
    // had the same name.
    ui->pushButton_CopySource->click();
    select({"wide.qrf"});
    ui->pushButton_QueueConversion->click();
    EXPECT_TRUE(texts().empty());
    // The paused text job is still there, and the new one joins it.
    EXPECT_EQ(page->queueElements().size(), 2u);

    // The paused job is stopped, not waited for, when the page goes.
    page.reset();
}

TEST_F(BrowserExport, MissingDestinationIsOfferedBeforeAnyJob) {
    capture("a.qrf", 1, 100);
    open();
    ui->comboBox_DestinationFormat->setCurrentIndex(2);
    const fs::path missing = dirs.work / "new" / "deeper";
    ui->lineEdit_DestinationDirectory->setText(path(missing));
    select({"a.qrf"});
    // Answers are button indexes: 1 picks "Cancel" from the pair checked below, so neither a
    // folder nor a job is made.
    prompts.answers = {1};
    ui->pushButton_QueueConversion->click();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Warning");
    EXPECT_EQ(prompts.shown[0].text,
              "The destination directory," + path(missing) + "doesn't exist.\nWould you like to create it?");
    EXPECT_EQ(prompts.shown[0].buttons, (QStringList{"Create directory", "Cancel"}));
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(page->queueElements().empty());

    // The scripted answer is used up, and the recorder's default now leads to the folder being
    // created and the export going ahead.
    ui->pushButton_QueueConversion->click();
    EXPECT_TRUE(fs::is_directory(missing));
    ASSERT_TRUE(wait_until([&] { return !page->queueElements().empty() && all_completed(); }));
    EXPECT_EQ(items(ui->listWidget_ExportedFiles), std::set<std::string>{"a.txt"});
}

TEST_F(BrowserExport, PauseHoldsTheQueueUntilReleased) {
    capture("a.qrf", 2, 50000);
    capture("b.qrf", 2, 50000);
    open();
    ui->comboBox_DestinationFormat->setCurrentIndex(1);
    ui->pushButton_Pause->setChecked(true);
    select({"a.qrf", "b.qrf"});
    ui->pushButton_QueueConversion->click();
    ASSERT_EQ(page->queueElements().size(), 2u);
    // Entries keep their place and stay alive until a clean-up, so these pointers hold for the
    // rest of the test.
    FileConverterQueueElement* first = page->queueElements()[0];
    FileConverterQueueElement* second = page->queueElements()[1];
    // Pause does not keep the first job from starting; it starts and is then held, while the
    // second waits for its turn.
    ASSERT_TRUE(wait_until([&] { return first->converter()->isRunning(); }));
    EXPECT_FALSE(second->converter()->isRunning());
    // Delivers pending events, so a completion signal already on its way would be seen by the next
    // check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(first->isCompleted());
    ui->pushButton_Pause->setChecked(false);
    ASSERT_TRUE(wait_until([&] { return all_completed(); }));
    EXPECT_EQ(items(ui->listWidget_ExportedFiles), (std::set<std::string>{"a_export.qrf", "b_export.qrf"}));
}

// Both folders the same, as the settings start them: a capture exported as a
// capture goes beside its source without a refusal; the source is unchanged.
TEST_F(BrowserExport, ACaptureExportedIntoItsOwnFolderGoesBesideIt) {
    capture("run.qrf", 2, 3000);
    // Has to come before open(), which copies the folder from the settings into the form.
    settings.setExportDestinationDirectory(src.string());
    open();
    ui->comboBox_DestinationFormat->setCurrentIndex(1);
    const auto before = fs::file_size(src / "run.qrf");
    select({"run.qrf"});
    EXPECT_EQ(ui->label_Filename->text(), "run_export.qrf");
    ui->pushButton_QueueConversion->click();
    ASSERT_TRUE(wait_until([&] { return !page->queueElements().empty() && all_completed(); }));
    // The streamed part is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(texts().empty()) << texts().front().toStdString();
    EXPECT_EQ(fs::file_size(src / "run.qrf"), before);
    EXPECT_GT(fs::file_size(src / "run_export.qrf"), 0u);
}
