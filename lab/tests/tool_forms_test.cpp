/*
 * Checks the smaller tool forms through their widgets, signals and files: a dialog, a coloured
 * resistance label, a graph form and, for the most part, the right pane of the step scan. The
 * dialog, label and graph are built bare, while the pane runs without an amplifier, on the
 * simulated default one, or on other simulated boards. For results, a test fills capture stores by
 * hand, hands them to setupResultsRight, calls updateResults once per step and closes the file
 * before reading it back. Table cells, file text and file names are then compared exactly or by
 * pattern.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

#include <QRegularExpression>

#include <cmath>
#include <fstream>
#include <sstream>

#include "acq_test_support.h"
#include "lab_test_support.h"
#include "shell/program_settings.h"
#include "tools/forms/calibrate_dialog.h"
#include "tools/forms/resistance_widget.h"
#include "tools/forms/step_scan_iv_graph.h"
#include "tools/forms/step_scan_right.h"
#include "tools/step_scan_math.h"
#include "ui_calibrate_dialog.h"
#include "ui_step_scan_right.h"

TEST(CalibrateDialog, OkReportsBoxesAndCancelReportsNothing)
{
    // The last case sets both boxes and cancels, so a dialog that reported its boxes regardless of
    // the button would be caught.
    const struct {
        bool offset, scale, ok;
    } cases[] = {{false, false, true}, {true, false, true}, {false, true, true}, {true, true, false}};
    for (const auto& c : cases) {
        calibrate_dialog dialog(nullptr);
        QSignalSpy spy(&dialog, &calibrate_dialog::calibrateDialogSettings);
        auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox");
        dialog.findChild<QCheckBox*>("checkBox_Offset")->setChecked(c.offset);
        dialog.findChild<QCheckBox*>("checkBox_Scale")->setChecked(c.scale);
        dialog.show();
        // The dialog is shown without a modal loop, so click() runs the button's handlers before
        // it returns and the result can be read on the next lines.
        box->button(c.ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), c.ok ? QDialog::Accepted : QDialog::Rejected);
        // The count is asserted, not just expected, because spy[0] below needs a recorded signal.
        ASSERT_EQ(spy.count(), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(spy[0][0].toBool(), c.offset);
            EXPECT_EQ(spy[0][1].toBool(), c.scale);
        }
    }
}

TEST(ResistanceWidget, GreenOnlyStrictlyWithinLimits)
{
    ResistanceWidget w(nullptr);
    // The style strings are compared verbatim, so even the blank before the closing brace, present
    // in red alone, matters.
    const QString green = "QLabel { background : rgb(0,255,0)}", red = "QLabel { background : rgb(255,0,0) }",
                  white = "QLabel { background : rgb(255,255,255)}";
    // A resistance the channel cannot give (not finite) is neither pass nor fail.
    const struct {
        double r;
        // A reference to one of the strings above, which therefore have to outlive the table.
        const QString& style;
    } cases[] = {{5e6, green}, {1e6, red}, {10e6, red}, {20e6, red}, {NAN, white}, {INFINITY, white}};
    // The upper limit is passed before the lower one. With 10e6 and 1e6, 5e6 lies between them and
    // is green, while 1e6 and 10e6 sit exactly on a limit and are red.
    for (const auto& c : cases) {
        w.setResistance("Ch     1:       5MOhms", c.r, 10e6, 1e6);
        EXPECT_EQ(w.text(), "Ch     1:       5MOhms");
        EXPECT_EQ(w.styleSheetText(), c.style) << c.r;
    }
    EXPECT_EQ(w.findChild<QLabel*>("label")->font().family(), "Courier New");
}

TEST(StepScanIVGraph, FormBuilds)
{
    StepScanIVGraph g;
    EXPECT_EQ(g.objectName(), "StepScanIVGraph");
    // The title is still the form's placeholder: constructing the graph sets no title of its own.
    EXPECT_EQ(g.findChild<QLabel*>("label_Title")->text(), "TextLabel");
    ASSERT_NE(g.findChild<QWidget*>("widget_IVGraph"), nullptr);
}

TEST(StepScanRight, WithoutAmplifierOnlyTheFormAndSlotsAreSafe)
{
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    // Two ways to lack an amplifier: no interface at all, and an interface built on handle -1. The
    // pane has to treat both alike, with an empty table and no stimulus page.
    for (bool standby : {false, true}) {
        AmpInterface invalid(-1, &settings, false);
        StepScanRight pane(nullptr, &settings, standby ? &invalid : nullptr);
        EXPECT_EQ(pane.ui->tableWidget_Resistance->rowCount(), 0);
        EXPECT_EQ(pane.multi_stimulus, nullptr);
        EXPECT_EQ(pane.resistance_data.channel_count, 0);
        // With a channel count of 0 even channel 0 is out of range, so this value has no history
        // to go to.
        pane.appendResistance(0, 1.0f);
        // Starts below the first step, since -1 has to be tolerated as well as the real steps.
        for (int i = -1; i < 9; ++i)
            pane.updateStateInfo(true, true, "", i);
        pane.programStimulus();
        pane.startStimulusEditor();
        pane.updateResults(0);
        EXPECT_FALSE(pane.saveFileState());
    }
}

// Gives each test a pane-ready simulated amplifier. Members are destroyed in reverse order, so the
// interface goes before the settings it was given a pointer to; keep amp declared after settings.
struct StepScanRightAmp : ::testing::Test {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    std::unique_ptr<AmpInterface> amp;
    void SetUp() override { amp = std::make_unique<AmpInterface>(open_first_amplifier(), &settings, true); }
};

TEST_F(StepScanRightAmp, ResistanceHistoryKeepsNewest256)
{
    StepScanRight pane(nullptr, &settings, amp.get());
    ASSERT_TRUE(amp->valid);
    EXPECT_EQ(pane.ui->tableWidget_Resistance->rowCount(), amp->hw_props.nchans);
    EXPECT_EQ(pane.ui->tableWidget_Resistance->columnCount(), 4);
    ASSERT_NE(pane.multi_stimulus, nullptr);
    // 300 values go into a history of 256, so the oldest 44 drop out: index 0 holds 45 and index
    // 255 holds 300.
    for (int i = 1; i <= 300; ++i)
        pane.appendResistance(3, static_cast<float>(i));
    const auto& s = pane.resistance_data.samples[3];
    ASSERT_EQ(s.size(), 256u);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(s[i], static_cast<float>(45 + i));
    EXPECT_EQ(pane.resistance_data.max_levels[3].back()[0], 300.0f);
    // The neighbouring channel has full length and zeros before anything is appended, and channel
    // 3's values do not spill into it.
    EXPECT_EQ(pane.resistance_data.samples[2][255], 0.0f);
    // Channels below and beyond the range have to be ignored rather than used as an index.
    pane.appendResistance(-1, 1.0f);
    pane.appendResistance(5000, 1.0f);
}

// The calls build on each other: each one starts from the tab the previous one left. A step moves
// the user to its own tab only when the current tab does not suit it; step 6 leaves the step-scan
// tab alone, but step 4 goes from there to the data table.
TEST_F(StepScanRightAmp, PagesAndTabsFollowWizardSteps)
{
    StepScanRight pane(nullptr, &settings, amp.get());
    auto* ui = pane.ui;
    pane.updateStateInfo(true, true, "", 0);
    EXPECT_EQ(ui->stackedWidget->currentWidget(), ui->page_Setup);
    pane.updateStateInfo(true, true, "", 3);
    EXPECT_EQ(ui->stackedWidget->currentWidget(), ui->page_Resistance);
    EXPECT_EQ(ui->tabWidget->currentWidget(), ui->tab_DataTable);
    pane.updateStateInfo(true, true, "", 6);
    EXPECT_EQ(ui->tabWidget->currentWidget(), ui->tab_IV);
    ui->tabWidget->setCurrentWidget(ui->tab_StepScan);
    pane.updateStateInfo(true, true, "", 6);
    EXPECT_EQ(ui->tabWidget->currentWidget(), ui->tab_StepScan);
    pane.updateStateInfo(true, true, "", 4);
    EXPECT_EQ(ui->tabWidget->currentWidget(), ui->tab_DataTable);
    ui->tabWidget->setCurrentWidget(ui->tab_RGraphView);
    pane.updateStateInfo(true, true, "", 5);
    EXPECT_EQ(ui->tabWidget->currentWidget(), ui->tab_RGraphView);
    pane.updateStateInfo(true, true, "", 7);
    EXPECT_EQ(ui->tabWidget->currentWidget(), ui->tab_IV);
    pane.updateStateInfo(true, true, "", 9);
    EXPECT_EQ(ui->stackedWidget->currentWidget(), ui->page_Resistance);
}

// The table and the results file name the units of the board's steps and
// values: a current under voltage steps (the default board, a Nixo in voltage
// clamp), a potential under voltage steps (the Obrivan), a potential under
// current steps (a clamp in current clamp, a Nixo in current clamp). The pane
// depends on the board only through those units: the Nixo's configurations
// give the same pairs.
TEST(StepScanRightBoards, StepsFillTableAndResultsFileInTheBoardsUnits)
{
    // In the first two boards the channels have different steps, yet the expected headers are -80
    // and -70 mV: column labels come from channel 0. Cells show six significant digits in the
    // scaled unit, so 1.234567e-10 A reads 123.457 pA.
    const struct {
        const char* what;
        const char* devices;
        int user_config;
        float x[2][2];  // [channel][step], in the stimulus's unit
        float y[2][2];  // in the channels' unit
        QStringList headers;
        QStringList cells;  // (0, 4), (1, 5)
        const char* units_line;
    } cases[] = {
        {"default board", nullptr, -1, {{-0.08f, -0.07f}, {-0.06f, -0.05f}}, {{1.234567e-10f, 2e-9f}, {-1e-9f, 3e-9f}},
         {"-80 mV\n(pA)", "-70 mV\n(pA)"}, {"123.457", "3000"}, "V\tA\tV\tA\t\n"},
        {"Obrivan", "fpga serial=OB1 type=8 flags=1\n", -1, {{-0.08f, -0.07f}, {-0.06f, -0.05f}},
         {{1.5e-2f, 2e-3f}, {-1e-3f, 2.5e-2f}}, {"-80 mV\n(mV)", "-70 mV\n(mV)"}, {"15", "25"}, "V\tV\tV\tV\t\n"},
        {"current clamp", "fpga serial=KP14000001 type=3 flags=140\n", 2, {{-1e-10f, 5e-11f}, {-1e-10f, 5e-11f}},
         {{-2e-2f, 1e-2f}, {-3e-2f, 4e-2f}}, {"-100 pA\n(mV)", "50 pA\n(mV)"}, {"-20", "40"}, "A\tV\tA\tV\t\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedDirs dirs;
        RecordingPrompts prompts;
        ProgramSettings settings;
        const int h = open_listed_amplifier(dirs.work, c.devices, c.user_config);
        AmpInterface amp(h, &settings, true);
        ASSERT_TRUE(amp.valid);
        StepScanRight pane(nullptr, &settings, &amp);
        QSignalSpy names(&pane, &StepScanRight::setFilename);
        CaptureData r(2), rx(2), rl(2);
        for (int ch = 0; ch < 2; ++ch) {
            rx.samples[ch] = {c.x[ch][0], c.x[ch][1]};
            r.samples[ch] = {c.y[ch][0], c.y[ch][1]};
        }
        const QString folder = QString::fromStdString(dirs.work.string());
        // Two steps are announced, which gives the four fixed columns plus one per step, six in
        // all; step k lands in column 4 + k.
        pane.setupResultsRight(&r, &rx, &rl, 2, 0.01, folder);
        ASSERT_EQ(names.count(), 1);
        const std::string name = names[0][0].value<std::string>();
        // No number follows the time here because the folder is new for each case and the name is
        // not yet taken.
        EXPECT_TRUE(QString::fromStdString(name).contains(QRegularExpression("^\\d{8}_\\d{6}_IV_results\\.txt$")));
        EXPECT_EQ(pane.resultsFilename(), dirs.work.string() + "/" + name);
        auto* table = pane.ui->tableWidget_Resistance;
        EXPECT_EQ(table->columnCount(), 6);
        pane.updateResults(0);
        pane.updateResults(1);
        pane.updateResults(2);  // more steps than columns: label kept off the table
        // Closing comes before the file is read back, so that no row is still waiting in a buffer.
        pane.closeFile();
        EXPECT_EQ(table->horizontalHeaderItem(4)->text(), c.headers[0]);
        EXPECT_EQ(table->horizontalHeaderItem(5)->text(), c.headers[1]);
        ASSERT_NE(table->item(0, 4), nullptr);
        ASSERT_NE(table->item(1, 5), nullptr);
        EXPECT_EQ(table->item(0, 4)->text(), c.cells[0]);
        EXPECT_EQ(table->item(1, 5)->text(), c.cells[1]);
        // The values are shown, not edited; the cells hold no widgets.
        EXPECT_EQ(table->item(0, 4)->flags() & Qt::ItemIsEditable, Qt::NoItemFlags);
        EXPECT_EQ(table->cellWidget(0, 4), nullptr);
        // The file keeps its numbers in the base units, which its second line names.
        std::ostringstream lines;
        // One row per step, with each channel's step and value in turn. Step 0 of the default
        // board gives -0.08, 1.23457e-10, -0.06, -1e-09, each followed by a tab. The exact
        // comparison also shows that the third updateResults call added no row.
        for (int k = 0; k < 2; ++k)
            lines << c.x[0][k] << '\t' << c.y[0][k] << '\t' << c.x[1][k] << '\t' << c.y[1][k] << "\t\n";
        EXPECT_EQ(read_text(pane.resultsFilename()), "Ch. \t1\tCh. \t2\t\n" + std::string(c.units_line) + lines.str());

        // With saving off: no name, no file writes, the table still fills.
        pane.setSaveFile(false);
        pane.setupResultsRight(&r, &rx, &rl, 1, 0.01, folder);
        // Still the one signal from the first setup: with saving off no file name is announced.
        EXPECT_EQ(names.count(), 1);
        pane.updateResults(0);
        EXPECT_EQ(table->horizontalHeaderItem(4)->text(), c.headers[0]);
    }
    // Puts the process-wide simulated board back to the default. A failed assertion above returns
    // before this line.
    use_sim_config(nullptr);
}

TEST_F(StepScanRightAmp, NewScanWhileFileOpenStillWritesNewFile)
{
    StepScanRight pane(nullptr, &settings, amp.get());
    CaptureData r(1), rx(1), rl(1);
    rx.samples[0] = {0.01f};
    r.samples[0] = {5e-10f};
    std::filesystem::create_directories(dirs.work / "a");
    std::filesystem::create_directories(dirs.work / "b");
    pane.setupResultsRight(&r, &rx, &rl, 1, 0.01, QString::fromStdString((dirs.work / "a").string()));
    // Set up again without closeFile in between: the file of the first folder is still open, and
    // the row has to go to a file with its own heading all the same.
    pane.setupResultsRight(&r, &rx, &rl, 1, 0.01, QString::fromStdString((dirs.work / "b").string()));
    pane.updateResults(0);
    pane.closeFile();
    std::ifstream in(pane.resultsFilename());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "Ch. \t1\t\nV\tA\t\n0.01\t5e-10\t\n");
}

TEST_F(StepScanRightAmp, ScansWithinOneSecondKeepEveryResultsFile)
{
    StepScanRight pane(nullptr, &settings, amp.get());
    CaptureData r(1), rx(1), rl(1);
    rx.samples[0] = {0.01f};
    r.samples[0] = {5e-10f};
    // Files named for this second and the next stand for scans just made.
    const QDateTime now = QDateTime::currentDateTime();
    std::vector<std::filesystem::path> earlier;
    // Covers a clock that ticks over between taking the time and the first setup: whichever of the
    // two seconds it falls in, the plain name is taken.
    for (int s = 0; s < 2; ++s) {
        earlier.push_back(dirs.work / step_scan::resultsTextName(now.addSecs(s).toString("yyyyMMdd_hhmmss").toStdString()));
        write_text(earlier.back(), "earlier\n");
    }
    std::vector<std::string> made;
    // The second scan may also meet the first one's file, so a free name has to be found against
    // files made by the pane itself.
    for (int scan = 0; scan < 2; ++scan) {
        pane.setupResultsRight(&r, &rx, &rl, 1, 0.01, QString::fromStdString(dirs.work.string()));
        pane.updateResults(0);
        pane.closeFile();
        made.push_back(pane.resultsFilename());
    }
    // The old text has to be unchanged, which rules out both overwriting and appending.
    for (const auto& path : earlier) EXPECT_EQ(read_text(path), "earlier\n") << path;
    EXPECT_NE(made[0], made[1]);
    for (const std::string& path : made) {
        EXPECT_EQ(read_text(path), "Ch. \t1\t\nV\tA\t\n0.01\t5e-10\t\n") << path;
        // The optional number between time and suffix is what keeps names within one second apart.
        EXPECT_TRUE(QString::fromStdString(std::filesystem::path(path).filename().string())
                        .contains(QRegularExpression("^\\d{8}_\\d{6}(_\\d+)?_IV_results\\.txt$")))
            << path;
    }
}

TEST_F(StepScanRightAmp, UnwritableFolderDropsWritesQuietly)
{
    StepScanRight pane(nullptr, &settings, amp.get());
    CaptureData r(1), rx(1), rl(1);
    rx.samples[0] = {0.01f};
    r.samples[0] = {5e-10f};
    // The folder does not exist and the pane does not create it, so opening the file fails; the
    // later calls have to go on without a file and without an error.
    pane.setupResultsRight(&r, &rx, &rl, 1, 0.01, QString::fromStdString((dirs.work / "missing").string()));
    EXPECT_FALSE(pane.resultsFileOpen());
    pane.updateResults(0);
    pane.updateResults(7);  // beyond the stores: no value read
    pane.closeFile();
    EXPECT_FALSE(std::filesystem::exists(dirs.work / "missing"));
}
