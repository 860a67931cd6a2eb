// The statistics table and the capture naming and display option panels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QDialog>
#include <QLabel>
#include <QSpinBox>
#include <QTextDocumentFragment>
#include <QCheckBox>
#include <QHeaderView>
#include <QStyle>
#include <QTableWidget>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "acq_test_support.h"
#include "fresh_process.h"
#include "acquisition/panels/capture_options.h"
#include "acquisition/panels/statistics.h"
#include "lab_test_support.h"
#include "shell/program_settings.h"
#include "ui_acquire_options.h"
#include "ui_acquisition.h"
#include "ui_acquisition_v.h"
#include "ui_channel_settings.h"
#include "ui_membrane_test.h"
#include "ui_quick_controls_pane.h"
#include "ui_system_monitor.h"
#include "ui_filename_mode.h"
#include "ui_statistics.h"

namespace {

// The folders are built first and the settings last, and destruction runs the other way, so the
// settings never outlive the folders they save into; the FilenameMode test below finds the saved
// configuration in dirs.home.
struct Env {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
};

QStringList headers(const QTableWidget* t) {
    QStringList h;
    for (int c = 0; c < t->columnCount(); ++c) h << t->horizontalHeaderItem(c)->text();
    return h;
}

// A statistics panel bound to the first simulated amplifier.
struct BoundStatistics {
    Env env;
    // The amplifier keeps a pointer to the settings, so env has to be declared before it. The
    // panel comes after the amplifier it is bound to and is therefore destroyed first.
    AmpInterface amp{open_first_amplifier(), &env.settings, true};
    Statistics panel;
    BoundStatistics() { panel.setAmp(&amp); }
    // Hands out the live results of the acquisition thread, not a copy. Hold stats.mutex() while
    // writing to its arrays.
    StatsThread& stats() { return amp.getAcquireThread()->stats; }
};

}  // namespace

TEST(Statistics, TableFollowsBoxesAndFormatsWithPrefixes) {
    BoundStatistics bound;
    Statistics& panel = bound.panel;
    auto* ui = panel.form();
    StatsThread& stats = bound.stats();
    EXPECT_EQ(stats.updateInterval(), 0);  // statistics start switched off

    panel.updateUI();
    QTableWidget* t = ui->table_Stats;
    // With no optional box ticked, the table still has these three columns; the boxes add the
    // rest.
    EXPECT_EQ(headers(t), (QStringList{"R\ntotal", "Cmem", "Cmem\nzeroed"}));
    ASSERT_EQ(t->rowCount(), 16);
    EXPECT_EQ(t->verticalHeaderItem(0)->text(), "1");
    EXPECT_EQ(t->verticalHeaderItem(15)->text(), "16");
    EXPECT_EQ(t->item(15, 2)->text(), "0.00 F");

    {
        // The lock covers the writes only. The block ends before updateUI, because the table takes
        // the same lock when it reads the results.
        std::lock_guard lock(stats.mutex());
        // Values are stored in base units and scaled only for display: 12345600 ohm becomes
        // 12.3456 MOhm, which two decimals round to 12.35, and 2.5e-11 F becomes 25.00 pF.
        stats.rtotal[0] = 12345600;
        stats.rtotal[1] = 8.1e6;
        stats.cm[0] = 2.5e-11;
        stats.cm[1] = 3.12e-11;
        stats.tau[0] = 0.0012;
        stats.tau_adjusted[0] = 0.0011;
        stats.rseal[0] = 2e9;
        stats.rms[0] = 1.5e-12;
    }
    panel.updateUI();
    EXPECT_EQ(t->item(0, 0)->text(), "12.35 MOhm");
    EXPECT_EQ(t->item(0, 1)->text(), "25.00 pF");
    // No zero has been taken yet, so the zeroed column repeats Cmem.
    EXPECT_EQ(t->item(0, 2)->text(), "25.00 pF");

    // Takes each channel's present capacitance as its own zero and refreshes the table itself, as
    // no updateUI follows. Row 0 becomes 25 - 25 pF and row 1 becomes 31.2 - 31.2 pF, so both rows
    // read zero although their capacitances differ.
    panel.zeroCmem();
    EXPECT_EQ(t->item(0, 2)->text(), "0.00 F");
    EXPECT_EQ(t->item(1, 2)->text(), "0.00 F");

    // With no decimals, 12.3456 MOhm shows as 12 and 1.2 ms as 1. The single Tau box brings in two
    // columns, the measured and the adjusted value.
    ui->spinBox_DecimalPlaces->setValue(0);
    ui->checkBox_StatsTau->click();
    EXPECT_EQ(headers(t), (QStringList{"R\ntotal", "Cmem", "Cmem\nzeroed", "Tau", "Tau Adj"}));
    EXPECT_EQ(t->item(0, 0)->text(), "12 MOhm");
    EXPECT_EQ(t->item(0, 3)->text(), "1 ms");

    // RMS shows only at the next rebuild; Rseal rebuilds at once.
    ui->checkBox_StatsRms->setChecked(true);
    // The second click unticks Tau again, so both of its columns have to disappear.
    ui->checkBox_StatsTau->click();
    ui->checkBox_StatsRseal->click();
    // Columns keep a fixed order whatever the order of ticking: RMS was ticked before Rseal but
    // stands after it.
    EXPECT_EQ(headers(t), (QStringList{"R\ntotal", "Cmem", "Cmem\nzeroed", "R\nseal", "RMS"}));
    EXPECT_EQ(t->item(0, 3)->text(), "2 GOhm");
    EXPECT_EQ(t->item(0, 4)->text(), "2 pA");

    // Enable flags follow the boxes; the update interval follows the switch.
    ui->checkBox_EnableStatistics->setChecked(true);
    // Ticking the box passes on the spin box's value, here 1. While it is ticked, changes to the
    // spin box reach the thread directly, and unticking sends 0 even though the spin box still
    // holds 4.
    EXPECT_EQ(stats.updateInterval(), 1);
    ui->spinBox_UpdateInterval->setValue(4);
    EXPECT_EQ(stats.updateInterval(), 4);
    ui->checkBox_EnableStatistics->setChecked(false);
    EXPECT_EQ(stats.updateInterval(), 0);

    // The box counts in microseconds and the thread in seconds, so 100 becomes 1e-4. Looking at
    // index 5 shows that the value goes further than the first channel.
    ui->spinBox_TauAdj->setValue(100);
    EXPECT_DOUBLE_EQ(stats.results().tau_adjust[5], 1e-4);
}

// Every value shows whole with its unit, under a header that shows whole.
TEST(Statistics, CellsAndHeadersShowWhole) {
    BoundStatistics bound;
    Statistics& panel = bound.panel;
    auto* ui = panel.form();
    for (QCheckBox* box : {ui->checkBox_StatsTau, ui->checkBox_StatsRseries, ui->checkBox_StatsRseal,
                           ui->checkBox_StatsRms})
        box->setChecked(true);
    StatsThread& stats = bound.stats();
    {
        std::lock_guard lock(stats.mutex());
        // These values make long texts: up to three digits before the point, some with a minus
        // sign as well, as in -35.12 pF or -987.65 us at two decimals.
        stats.rtotal[0] = 423.456e6;
        stats.cm[0] = -35.123e-12;
        stats.tau[0] = 0.000123456;
        stats.tau_adjusted[0] = -0.000987654;
        stats.rseries[0] = 987.654e6;
        stats.rseal[0] = 123.456e9;
        stats.rms[0] = 2.5e-9;
    }
    // The panel is kept narrow so that the eight columns cannot become wide enough merely by
    // sharing out spare room.
    panel.resize(320, 600);
    panel.show();
    QTableWidget* t = ui->table_Stats;
    // More decimals widen each text, for example 2.50 nA to 2.500000 nA, so columns sized for the
    // first pass have to grow in the second.
    for (int decimals : {2, 6}) {
        ui->spinBox_DecimalPlaces->setValue(decimals);
        panel.updateUI();
        // Lets pending layout and resize events run, so that the sizes measured below are the
        // final ones.
        QCoreApplication::processEvents();
        // Confirms that the new number of decimals has reached the cells before any width is
        // judged.
        EXPECT_EQ(t->item(0, 7)->text(), QString::number(2.5, 'f', decimals) + " nA");
        const QFontMetrics metrics(t->font());
        // The item view's text margins either side.
        const int margins = 2 * (t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1);
        QHeaderView* header = t->horizontalHeader();
        EXPECT_GE(header->height(), header->sizeHint().height());
        for (int c = 0; c < t->columnCount(); ++c) {
            EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << header->model()->headerData(c, Qt::Horizontal).toString().toStdString();
            for (int r = 0; r < 2; ++r) {
                const QString text = t->item(r, c)->text();
                EXPECT_TRUE(text.contains(' ')) << text.toStdString();
                EXPECT_GE(t->columnWidth(c), metrics.horizontalAdvance(text) + margins) << text.toStdString();
            }
        }
        const QStringList cut = cut_texts(&panel);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(", ").toStdString();
    }
}

namespace {

// Each cell in its channel's unit, a measure the recording does not give as a
// dash, whatever the thread holds for it; a value that is not finite or is
// beyond every prefix as a dash as well. The table reads the results the same
// way whatever the acquisition or the moment of the pass (it reads them under
// the thread's lock); the Nixo, whose devices a process takes once, runs in a
// test of its own.
struct BoardCells {
    const char* what;
    const char* devices;
    // Selects the operating mode of the listed device. The Nixo cases use one device line twice
    // and differ only in this number, which moves the channel from current to potential.
    int user_config;
    // Texts of row 0 under R total, Cmem, Cmem zeroed, Tau, Tau Adj, Rseries, Rseal, RMS.
    QStringList row0;
    // Compared only when the table has a second row, so it has no effect for a board with one
    // channel.
    QString rms_row1;
};

// Opens one board, gives its thread the same mixture of good and unusable values in every case,
// and compares the texts. As the input does not change, differences between the cases come from
// the board and its configuration.
void check_board_cells(const BoardCells& c) {
    SCOPED_TRACE(c.what);
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    const int h = open_listed_amplifier(dirs.work, c.devices, c.user_config);
    AmpInterface amp(h, &settings, true);
    ASSERT_TRUE(amp.valid);
    Statistics panel;
    panel.setAmp(&amp);
    auto* ui = panel.form();
    for (QCheckBox* box :
         {ui->checkBox_StatsTau, ui->checkBox_StatsRseries, ui->checkBox_StatsRseal, ui->checkBox_StatsRms})
        box->setChecked(true);
    StatsThread& stats = amp.getAcquireThread()->stats;
    {
        std::lock_guard lock(stats.mutex());
        stats.rtotal[0] = 12345600;
        stats.cm[0] = 2.5e-11;
        // A zero that is not a number spoils only the zeroed column: the capacitance itself is
        // finite and still shows 25.00 pF where the board gives one.
        stats.cm_zero[0] = std::numeric_limits<double>::quiet_NaN();
        stats.tau[0] = 0.0012;
        stats.tau_adjusted[0] = std::numeric_limits<double>::infinity();
        stats.rseries[0] = -1e30;
        stats.rseal[0] = std::numeric_limits<double>::quiet_NaN();
        // The same number reads as microamperes or microvolts, depending on what the channel
        // records.
        stats.rms[0] = 15.26e-6;
        if (stats.rms.size() > 1) stats.rms[1] = 1.5e-12;  // the Nixo has one channel
    }
    panel.updateUI();
    QTableWidget* t = ui->table_Stats;
    // Ticked columns stay in place on every board. A measure the board does not give is marked in
    // its cells, not by leaving out the column.
    EXPECT_EQ(headers(t), (QStringList{"R\ntotal", "Cmem", "Cmem\nzeroed", "Tau", "Tau Adj", "R\nseries",
                                       "R\nseal", "RMS"}));
    QStringList row0;
    for (int col = 0; col < t->columnCount(); ++col) row0 << t->item(0, col)->text();
    // Comparing the row as one list prints all eight texts when a single cell differs.
    EXPECT_EQ(row0, c.row0);
    if (t->rowCount() > 1) {
        EXPECT_EQ(t->item(1, 7)->text(), c.rms_row1);
    }
    // Covers the rows that were given no values too. Y is the SI prefix for 1e24, the one a value
    // such as -1e30 would end up with if it were scaled instead of replaced by a dash.
    for (int r = 0; r < t->rowCount(); ++r)
        for (int col = 0; col < t->columnCount(); ++col) {
            const QString text = t->item(r, col)->text();
            EXPECT_FALSE(text.contains("nan") || text.contains("inf") || text.contains('Y')) << text.toStdString();
        }
    use_sim_config(nullptr);
}

const QString dash = QString::fromUtf8("\u2013");
// This is the micro sign U+00B5. The Greek letter mu, U+03BC, looks the same but compares unequal.
const QString micro = QString::fromUtf8("\u00b5");

}  // namespace

TEST(Statistics, CellsInTheChannelsUnitAndDashesForWhatTheyDoNotGive) {
    // Dashes have two causes here. Cmem zeroed, Tau Adj, Rseries and Rseal hold unusable numbers
    // in every case; R total, Cmem and Tau hold good ones, so a dash there means that the channel
    // does not give that measure.
    const BoardCells cases[] = {
        {"default board, currents under a voltage step", nullptr, -1,
         {"12.35 MOhm", "25.00 pF", dash, "1.20 ms", dash, dash, dash, "15.26 " + micro + "A"}, "1.50 pA"},
        {"Obrivan, potentials under a voltage step", "fpga serial=OB1 type=8 flags=1\n", -1,
         {dash, dash, dash, dash, dash, dash, dash, "15.26 " + micro + "V"}, "1.50 pV"},
        {"clamp in current clamp: its input resistance", "fpga serial=KP14000001 type=3 flags=140\n", 2,
         {"12.35 MOhm", dash, dash, dash, dash, dash, dash, "15.26 " + micro + "V"}, "1.50 pV"},
    };
    for (const BoardCells& c : cases) check_board_cells(c);
}

TEST(Statistics, NixoCellsFollowItsConfiguration) {
    // An earlier test of the process may have left its removed folder as the
    // working folder, which the fresh process could not start in.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    PELMORA_RUN_IN_FRESH_PROCESS();
    const BoardCells cases[] = {
        {"Nixo, voltage clamp", "nixo serial=NX000001 product=5\n", 0,
         {"12.35 MOhm", "25.00 pF", dash, "1.20 ms", dash, dash, dash, "15.26 " + micro + "A"}, "1.50 pA"},
        {"Nixo, current clamp", "nixo serial=NX000001 product=5\n", 5,
         {"12.35 MOhm", dash, dash, dash, dash, dash, dash, "15.26 " + micro + "V"}, "1.50 pV"},
    };
    for (const BoardCells& c : cases) check_board_cells(c);
}

TEST(Statistics, CopiesSelectedCellsColumnByColumn) {
    BoundStatistics bound;
    Statistics& panel = bound.panel;
    StatsThread& stats = bound.stats();
    {
        std::lock_guard lock(stats.mutex());
        stats.rtotal[0] = 12345600;
        stats.rtotal[1] = 8.1e6;
        stats.cm[0] = 2.5e-11;
        stats.cm[1] = 3.12e-11;
    }
    panel.updateUI();
    QTableWidget* t = panel.form()->table_Stats;
    EXPECT_EQ(panel.selectionText(), "");
    // The arguments are top, left, bottom, right: rows 0 to 1 of the first two columns.
    t->setRangeSelected(QTableWidgetSelectionRange(0, 0, 1, 1), true);
    // Each selected column becomes one line: a leading line break, the header, then the cells from
    // top to bottom, separated by tabs.
    EXPECT_EQ(panel.selectionText(), "\nRtotal\t12.35 MOhm\t8.10 MOhm\nCmem\t25.00 pF\t31.20 pF");
    t->clearSelection();
    t->setRangeSelected(QTableWidgetSelectionRange(2, 0, 2, 2), true);
    const QString three = panel.selectionText();
    // One row across three columns gives three lines. The count holds only because the break
    // inside a header is removed, which turns "Cmem\nzeroed" into "Cmemzeroed".
    EXPECT_EQ(three.count('\n'), 3);
    EXPECT_TRUE(three.contains("\nCmemzeroed\t"));
    panel.form()->pushButton_CopyToClipboard->click();
    EXPECT_EQ(QApplication::clipboard()->text(), three);
}

TEST(Statistics, WithoutValidAmplifierNothingReachesAThread) {
    Env env;
    // Built without a device: the handle is -1. The panel has to accept this as well as a null
    // pointer, and the table stays without rows.
    AmpInterface standby(-1, &env.settings, false);
    Statistics panel;
    panel.setAmp(nullptr);
    panel.updateUI();
    panel.setAmp(&standby);
    panel.form()->checkBox_EnableStatistics->setChecked(true);
    panel.zeroCmem();
    panel.updateUI();
    EXPECT_EQ(panel.form()->table_Stats->rowCount(), 0);
    EXPECT_EQ(standby.getAcquireThread()->stats.updateInterval(), 1);  // untouched default
    // Hiding the selector limits the height of its group box to 16 pixels instead of removing the
    // box.
    panel.showStatsSelector(false);
    EXPECT_EQ(panel.form()->groupBox_StatsSelector->maximumHeight(), 16);
}

TEST(FilenameMode, PreviewsTheNextDateNumber) {
    Env env;
    const QString day = QDate::currentDate().toString("yyyyMMdd");
    env.settings.setRecordDirectory(env.dirs.work.string());
    env.settings.setFilenameOutputMode(1);
    {
        // The preview is worked out when the panel is built. This first panel sees the folder
        // while it is still empty and is gone before the files are written.
        FilenameMode panel(nullptr, &env.settings);
        EXPECT_TRUE(panel.form()->radioButton_DateSequential->isChecked());
        EXPECT_EQ(panel.form()->lineEdit_Filename->text(), day);
        EXPECT_EQ(panel.form()->lineEdit_Filename2->text(), "_0000.qrf");
        EXPECT_EQ(panel.form()->lineEdit_Foldername->text().toStdString(), env.dirs.work.string());
    }
    // The next number is one above the highest found, 7 + 1 = 8; the gap after 3 is not filled,
    // and the text file does not count.
    for (const char* n : {"_0003.qrf", "_0007.qrf", "_notes.txt"}) write_text(env.dirs.work / (day.toStdString() + n), "");
    FilenameMode panel(nullptr, &env.settings);
    // Once numbered files exist, the underscore moves from the second field to the end of the
    // first, so the joined name keeps its form.
    EXPECT_EQ(panel.form()->lineEdit_Filename->text(), day + "_");
    EXPECT_EQ(panel.form()->lineEdit_Filename2->text(), "0008.qrf");
    EXPECT_FALSE(panel.form()->lineEdit_Filename->isEnabled());

    panel.form()->radioButton_CustomSequential->click();
    // The name can be edited in custom mode, whereas the date mode above generates it and locks
    // the field.
    EXPECT_TRUE(panel.form()->lineEdit_Filename->isEnabled());
    EXPECT_EQ(panel.form()->lineEdit_Filename2->text(), "_0000.qrf");
    panel.form()->radioButton_Timestamp->click();
    // The time is not predictable, so only the length, one more than the eight digits of the day,
    // and the extension are checked.
    EXPECT_EQ(panel.form()->lineEdit_Filename->text().size(), 9);
    EXPECT_TRUE(panel.form()->lineEdit_Filename2->text().endsWith(".qrf"));
}

TEST(FilenameMode, OkChecksTheFolderAndSavesTheChoice) {
    Env env;
    env.settings.setRecordDirectory(env.dirs.work.string());
    // A recognisable old value, which shows later that the refused attempts saved nothing.
    env.settings.setFilenameCustom("before");
    FilenameMode panel(nullptr, &env.settings);
    int closes = 0;
    QObject::connect(&panel, &FilenameMode::close_me, [&] { ++closes; });
    panel.form()->radioButton_CustomSequential->click();
    panel.form()->lineEdit_Filename->setText("cellA");

    // An empty field, a cancelled chooser, a missing folder or a file are refused.
    const std::string file = (env.dirs.work / "plain.txt").string();
    write_text(file, "");
    for (const QString& folder : {QString(), QString("/no/such/folder"), QString::fromStdString(file)}) {
        panel.form()->lineEdit_Foldername->setText(folder);
        // Cleared on each pass, so that the count of one below belongs to this click alone.
        env.prompts.shown.clear();
        panel.form()->pushButton_Ok->click();
        ASSERT_EQ(env.prompts.shown.size(), 1u);
        EXPECT_EQ(env.prompts.shown[0].title, "Directory doesn't exist");
        EXPECT_EQ(env.prompts.shown[0].text, "Please select a valid directory.");
    }
    // An empty answer stands for a cancelled chooser. It replaces the path in the field with
    // nothing, and OK refuses an empty field, as the first pass of the loop showed.
    env.prompts.file_answer = "";
    panel.form()->toolButton_Foldername->click();
    EXPECT_EQ(panel.form()->lineEdit_Foldername->text(), "");
    EXPECT_EQ(env.settings.getFilenameCustom(), "before");
    EXPECT_EQ(closes, 0);

    // The home folder is used because it differs from the work folder set at the start, so the
    // change of record directory can be seen.
    panel.form()->lineEdit_Foldername->setText(QString::fromStdString(env.dirs.home.string()));
    panel.form()->pushButton_Ok->click();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(env.settings.getFilenameOutputMode(), 2);
    EXPECT_EQ(env.settings.getFilenameCustom(), "cellA");
    EXPECT_EQ(env.settings.getRecordDirectory(), env.dirs.home.string());
    // OK also writes the configuration file straight away: the name is on disk while the settings
    // object still exists.
    EXPECT_NE(read_text(env.dirs.home / ".pelmora_lab.cfg").find("cellA"), std::string::npos);
}

TEST(FilenameMode, UnknownModeChecksNothingAndIsKept) {
    Env env;
    env.settings.setRecordDirectory(env.dirs.work.string());
    // None of the three buttons stands for 5. OK must not put a default in its place when no
    // button is checked.
    env.settings.setFilenameOutputMode(5);
    FilenameMode panel(nullptr, &env.settings);
    auto* ui = panel.form();
    EXPECT_FALSE(ui->radioButton_Timestamp->isChecked() || ui->radioButton_DateSequential->isChecked() ||
                 ui->radioButton_CustomSequential->isChecked());
    EXPECT_TRUE(ui->lineEdit_Filename->text().isEmpty() && ui->lineEdit_Filename2->text().isEmpty());
    EXPECT_FALSE(ui->lineEdit_Filename->isEnabled() || ui->lineEdit_Filename2->isEnabled());
    ui->pushButton_Ok->click();
    EXPECT_EQ(env.settings.getFilenameOutputMode(), 5);
}

TEST(AcquireOptions, ShowsClampedWindowAndSavesOnOkOnly) {
    Env env;
    env.settings.setDisplayWindow(0.5);
    env.settings.setPlotFullMode(1);
    AcquireOptions panel(nullptr, &env.settings);
    int closes = 0;
    QObject::connect(&panel, &AcquireOptions::close_me, [&] { ++closes; });
    // The spin box raises 0.5 to its minimum of 1.0, but only on screen: the stored value stays
    // 0.5 until OK is pressed.
    EXPECT_EQ(panel.form()->doubleSpinBox_DisplayWindow->value(), 1.0);
    EXPECT_TRUE(panel.form()->checkBox_PlotFull->isChecked());
    panel.form()->checkBox_PlotFull->setChecked(false);
    panel.form()->pushButton_Cancel->click();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(env.settings.getDisplayWindow(), 0.5);
    EXPECT_EQ(env.settings.getPlotFullMode(), 1);
    // Cancel leaves the form as edited, so this OK stores the raised 1.0 and the box unticked
    // before the cancel.
    panel.form()->pushButton_Ok->click();
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(env.settings.getDisplayWindow(), 1.0);
    EXPECT_EQ(env.settings.getPlotFullMode(), 0);
}

namespace {

// Base has to match the widget type that the form's setupUi accepts, which is why the system
// monitor is built on a QDialog. The Form object may go at the end of the function, because the
// child widgets belong to the returned widget.
template <class Form, class Base = QWidget>
std::unique_ptr<QWidget> built_form() {
    auto widget = std::make_unique<Base>();
    Form form;
    form.setupUi(widget.get());
    return widget;
}

// What the user reads on a widget: a spin box's text with its suffix, a
// label's text, otherwise the tool tip as plain text.
QString shown_text(const QWidget* w) {
    // The abstract base covers whole-number and decimal spin boxes alike, and its text() includes
    // prefix and suffix, unlike the bare value.
    if (const auto* box = qobject_cast<const QAbstractSpinBox*>(w)) return box->text();
    if (const auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    return QTextDocumentFragment::fromHtml(w->toolTip()).toPlainText();
}

}  // namespace

// The forms as they open: a value, one blank, the prefixed unit, and the
// micro sign for micro.
TEST(FormTexts, ValuesShowOneBlankBeforeTheUnit) {
    // Each row names a builder function instead of holding a widget, so a form is created only
    // when its row is checked and is destroyed before the next.
    const struct {
        const char* form;
        std::unique_ptr<QWidget> (*build)();
        const char* widget;
        const char* shown;
    } cases[] = {
        {"acquisition", built_form<Ui::Acquisition>, "spinBox_RepeatDelay", "0 ms"},
        {"acquisition", built_form<Ui::Acquisition>, "spinBox_Window", "0 s"},
        {"acquisition", built_form<Ui::Acquisition>, "label_SamplePeriodBase", "(50 \u00b5s x"},
        {"acquisition_v", built_form<Ui::AcquisitionV>, "spinBox_RepeatDelay", "0 ms"},
        {"acquisition_v", built_form<Ui::AcquisitionV>, "spinBox_Window", "0 s"},
        {"acquisition_v", built_form<Ui::AcquisitionV>, "label_SamplePeriodBase", "(50 \u00b5s x"},
        {"acquire_options", built_form<Ui::AcquireOptions>, "doubleSpinBox_DisplayWindow", "1.0 s"},
        {"system_monitor", built_form<Ui::SystemMonitor, QDialog>, "spinBox_RefreshInterval", "200 ms"},
        {"quick_controls_pane", built_form<Ui::QuickControlsPane>, "label_12", "Filter: 1 kHz"},
        {"quick_controls_pane", built_form<Ui::QuickControlsPane>, "label_14", "Cm: 0 pF"},
        {"membrane_test", built_form<Ui::MembraneTest>, "label_Tau", "\u00b5s"},
        {"channel_settings", built_form<Ui::ChannelSettings>, "PushButton_AutoOffset",
         "Compensates external offsets by adjusting JP so that 0 A is measured for a 0 V stimulus."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " " + c.widget);
        const std::unique_ptr<QWidget> form = c.build();
        // Looks the widget up by object name, so renaming it in the form also means changing the
        // table. The pointer is valid only while form is alive.
        const auto* w = form->findChild<QWidget*>(c.widget);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(shown_text(w).toStdString(), c.shown);
    }
}
