#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTableWidget>

#include <algorithm>
#include <cmath>

#include "fresh_process.h"
#include "step_scan_wizard_support.h"
#include "tools/forms/resistance_widget.h"
#include "tools/step_scan_math.h"
#include "ui_step_scan_left.h"
#include "ui_step_scan_right.h"

namespace {

const QString green_cell = "QLabel { background : rgb(0,255,0)}";
const QString red_cell = "QLabel { background : rgb(255,0,0)}";

QLabel* cell(StepScanRight* right, int row, int column)
{
    return qobject_cast<QLabel*>(right->ui->tableWidget_Resistance->cellWidget(row, column));
}

}  // namespace

TEST_F(WizardFixture, WholeCellReadOutsTableAndVacuum)
{
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    StepScanLeft* left = frame.leftPane();
    StepScanRight* right = frame.rightPane();
    auto* ui = left->form();

    // Four positions beyond the amplifier's 16 channels: a second column of
    // read-outs, no statistics and no table rows for them.
    ui->lineEdit_Channels->setText("1-20");
    emit ui->lineEdit_Channels->editingFinished();
    ui->stackedWidget->setCurrentIndex(5);
    ASSERT_TRUE(amp->getAcquireThread()->isRunning());
    ASSERT_EQ(left->resistance_widgets.size(), 20u);
    QGridLayout* grid = right->ui->gridLayout_Resistance;
    const struct {
        int position, row, column;
    } places[] = {{0, 0, 0}, {15, 15, 0}, {16, 0, 1}, {19, 3, 1}};
    for (const auto& p : places) {
        int row = -1, column = -1, rs = 0, cs = 0;
        grid->getItemPosition(grid->indexOf(left->resistance_widgets[p.position]), &row, &column, &rs, &cs);
        EXPECT_EQ(row, p.row) << p.position;
        EXPECT_EQ(column, p.column) << p.position;
    }
    EXPECT_NEAR(left->window_length, 0.12, 1e-12);  // 40 ms hold, 40 ms pulse, 40 ms hold
    EXPECT_DOUBLE_EQ(left->rwhole_min, 90);
    EXPECT_DOUBLE_EQ(left->rwhole_max, 120);

    ASSERT_TRUE(pump_until([&] { return !left->resistance_widgets[0]->text().isEmpty(); }));
    left->stopAcquisition();
    const std::vector<double> rtotal = amp->getAcquireThread()->stats.results().rtotal;
    ASSERT_EQ(rtotal.size(), 16u);

    // Readings between the limits are green; make channel 2's limits hold it.
    const double r2 = rtotal[2] * 1e-6;
    ui->lineEdit_rWholeMin2->setText(QString::number(r2 - 1, 'f', 3));
    ui->lineEdit_rWholeMax2->setText(QString::number(r2 + 1, 'f', 3));
    ui->doubleSpinBox_VacuumR_A->setValue(100);
    ui->doubleSpinBox_VacuumDAC_A->setValue(1.0);
    ui->doubleSpinBox_VacuumR_B->setValue(10);
    ui->doubleSpinBox_VacuumDAC_B->setValue(2.0);
    left->updateStats();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(left->resistance_widgets[i]->text().toStdString(), step_scan::resistanceLine(i, rtotal[i])) << i;
        EXPECT_EQ(cell(right, i, 2)->text().toStdString(), step_scan::resistanceCell(rtotal[i])) << i;
        EXPECT_DOUBLE_EQ(left->rwhole_values[i], rtotal[i]);
    }
    EXPECT_EQ(cell(right, 2, 2)->styleSheet(), green_cell);
    for (int i = 16; i < 20; ++i) {
        EXPECT_TRUE(std::isnan(left->rwhole_values[i]));
        // No reading: neither within the limits nor outside them.
        EXPECT_EQ(left->resistance_widgets[i]->styleSheetText(), "QLabel { background : rgb(255,255,255)}");
    }
    EXPECT_EQ(left->rhole_values.size(), 20u);
    EXPECT_EQ(left->channel_passed.size(), 20u);
    const auto& history = right->resistance_data.samples[2];
    ASSERT_EQ(history.size(), 256u);
    EXPECT_EQ(history.back(), static_cast<float>(rtotal[2]));

    // The vacuum output follows channel 1's resistance on the line B..A.
    const std::string trace = [&] {
        const auto file = dirs.work / "vacuum.txt";
        EXPECT_EQ(pelmora_debug(file.c_str()), 0);
        left->updateStats();
        pelmora_debug("");
        return read_text(file);
    }();
    EXPECT_NE(trace.find("pelmora_utility_dac_set"), std::string::npos) << trace;

    // Updates on another step change nothing.
    left->current_page = 6;
    cell(right, 0, 2)->setText("kept");
    left->updateStats();
    EXPECT_EQ(cell(right, 0, 2)->text(), "kept");
}

TEST_F(WizardFixture, PassFailVerdictFromTheThreeReadings)
{
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    StepScanLeft* left = frame.leftPane();
    StepScanRight* right = frame.rightPane();
    auto* ui = left->form();
    ui->lineEdit_rHoleMin2->setText("0");
    ui->lineEdit_rHoleMax2->setText("5");
    ui->lineEdit_rSealMin2->setText("90");
    ui->lineEdit_rSealMax2->setText("120");
    ui->lineEdit_rWholeMin2->setText("x");  // not a number: 0 MOhm
    ui->lineEdit_rWholeMax2->setText("200");

    // Empty lists: no verdict.
    left->writeResistancePassFail();
    EXPECT_TRUE(left->channel_passed.empty());

    const struct {
        double hole, seal, whole;
        bool pass;
    } cases[] = {
        {2e6, 100e6, 150e6, true},
        {5e6, 100e6, 150e6, false},   // equal to a limit
        {2e6, 90e6, 150e6, false},    // equal to the lower limit
        {2e6, 100e6, 0.0, false},     // equal to 0 from the text that is not a number
        {2e6, 100e6, 199e6, true},
    };
    for (const auto& c : cases) {
        left->rhole_values.push_back(c.hole);
        left->rseal_values.push_back(c.seal);
        left->rwhole_values.push_back(c.whole);
    }
    left->writeResistancePassFail();
    ASSERT_EQ(left->channel_passed.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(left->channel_passed[i], cases[i].pass) << i;
        EXPECT_EQ(cell(right, static_cast<int>(i), 3)->text(), cases[i].pass ? "PASS" : "FAIL") << i;
        EXPECT_EQ(cell(right, static_cast<int>(i), 3)->styleSheet(), cases[i].pass ? green_cell : red_cell) << i;
    }

    // The whole-cell step empties the column again.
    ui->stackedWidget->setCurrentIndex(5);
    EXPECT_EQ(cell(right, 0, 3)->text(), "");
    EXPECT_EQ(cell(right, 0, 3)->styleSheet(), "QLabel { background : rgb(255,255,255)}");
}

TEST_F(WizardFixture, EveryResistanceTestRescalesThePreviewLeftByAnotherPage)
{
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    StepScanLeft* left = frame.leftPane();
    QPelmoraGraph* preview = left->form()->widget_GraphPreview;
    for (int page : {3, 4, 5}) {  // hole, seal, whole cell
        SCOPED_TRACE(page);
        left->stopAcquisition();
        // A view of amperes, as a previous page may have left it.
        preview->setViewport(0, 0.5, 0.12, 1.0, 0.01, 0.1);
        left->form()->stackedWidget->setCurrentIndex(page);
        ASSERT_TRUE(amp->getAcquireThread()->isRunning());
        const graph::Viewport v = preview->viewport();
        EXPECT_LT(v.y_range, 1e-6) << "the preview kept a view of " << v.y_range << " A";
    }
    left->stopAcquisition();
}

namespace {

// The wizard on a board whose channels record potentials under voltage steps.
struct ObrivanWizardFixture : WizardFixture {
    void SetUp() override
    {
        write_text(dirs.work / "obrivan.txt", "fpga serial=OB1 type=8 flags=1\n");
        use_sim_config((dirs.work / "obrivan.txt").c_str());
        WizardFixture::SetUp();
    }
    void TearDown() override
    {
        WizardFixture::TearDown();
        use_sim_config(nullptr);
    }
};

}  // namespace

// A potential under a voltage step gives no resistance: every step's read-out
// and table cell say so, no channel is judged, and the vacuum output is left
// alone.
// (The default board's read-outs are checked above with the same code path.)
TEST_F(ObrivanWizardFixture, ResistanceStepsShowTheyCannotBeTakenFromPotentials)
{
    ASSERT_TRUE(amp->valid);
    ASSERT_EQ(amp->acquisitionUnits(), "V");
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    StepScanLeft* left = frame.leftPane();
    StepScanRight* right = frame.rightPane();
    auto* ui = left->form();
    ui->lineEdit_Channels->setText("1-4");
    emit ui->lineEdit_Channels->editingFinished();
    for (int page : {3, 4, 5}) {
        SCOPED_TRACE(page);
        ui->stackedWidget->setCurrentIndex(page);
        ASSERT_TRUE(amp->getAcquireThread()->isRunning());
        ASSERT_TRUE(pump_until([&] { return left->resistance_widgets.size() == 4 &&
                                            !left->resistance_widgets[3]->text().isEmpty(); }));
        left->stopAcquisition();
        const std::string trace = [&] {
            const auto file = dirs.work / "vacuum.txt";
            EXPECT_EQ(pelmora_debug(file.c_str()), 0);
            left->updateStats();
            pelmora_debug("");
            return read_text(file);
        }();
        EXPECT_EQ(trace.find("pelmora_utility_dac_set"), std::string::npos) << trace;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(left->resistance_widgets[i]->text().toStdString(), "Ch     " + std::to_string(i + 1) + ":           --");
            ASSERT_NE(cell(right, i, page - 3), nullptr);
            EXPECT_EQ(cell(right, i, page - 3)->text(), "n/a");
        }
        for (auto* widget : left->resistance_widgets) widget->setResistance("", 0, 0, 0);
    }
    left->writeResistancePassFail();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cell(right, i, 3)->text(), "n/a");
}

namespace {

// The wizard on a board that a device file lists (the default board without
// one), opened by the test.
struct BoardWizardFixture : WizardFixture {
    void SetUp() override
    {
        settings = std::make_unique<ProgramSettings>();
        writeStimulus(step_stimulus(4));
    }
    void open(const char* devices)
    {
        handle = open_listed_amplifier(dirs.work, devices, -1);
        amp_owner = std::make_unique<AmpInterface>(handle, settings.get(), true);
        amp = amp_owner.get();
    }
    void TearDown() override
    {
        WizardFixture::TearDown();
        use_sim_config(nullptr);
    }

    // A table cell's resistance: value, blank, prefix and unit, as ohms;
    // not a number for a text of another form.
    static double cellOhms(const QString& text)
    {
        static const QRegularExpression form(QString::fromUtf8("^(-?[0-9.]+(?:e[-+][0-9]+)?) ([kMGT\u00b5m]?)Ohm$"));
        const QRegularExpressionMatch m = form.match(text);
        if (!m.hasMatch())
            return NAN;
        const QString prefix = m.captured(2);
        const double scale = prefix == "k" ? 1e3 : prefix == "M" ? 1e6 : prefix == "G" ? 1e9 : prefix == "T" ? 1e12
                           : prefix == "m" ? 1e-3 : prefix.isEmpty() ? 1 : 1e-6;
        return m.captured(1).toDouble() * scale;
    }

    // Each resistance step on four channels, then the verdict: what the
    // channels give reads with its unit, green within the limits (channel 1's
    // reading sits within them) and red outside; what they cannot give reads
    // "n/a", neither green nor red, and is judged neither way.
    void checkTable()
    {
        ASSERT_TRUE(amp->valid);
        FlowStepScanIV frame(nullptr, settings.get(), amp);
        StepScanLeft* left = frame.leftPane();
        StepScanRight* right = frame.rightPane();
        auto* ui = left->form();
        // Up to four channels (a Nixo has one).
        const int n = std::min(4, amp->hw_props.nchans);
        ui->lineEdit_Channels->setText("1-" + QString::number(n));
        emit ui->lineEdit_Channels->editingFinished();
        bool given = false;
        const struct {
            int page;
            QLineEdit *min, *max;
        } steps[] = {{3, ui->lineEdit_rHoleMin2, ui->lineEdit_rHoleMax2},
                     {4, ui->lineEdit_rSealMin2, ui->lineEdit_rSealMax2},
                     {5, ui->lineEdit_rWholeMin2, ui->lineEdit_rWholeMax2}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.page);
            ui->stackedWidget->setCurrentIndex(step.page);
            ASSERT_TRUE(amp->getAcquireThread()->isRunning());
            ASSERT_TRUE(pump_until([&] { return left->resistance_widgets.size() == static_cast<std::size_t>(n) &&
                                                !left->resistance_widgets.back()->text().isEmpty(); }));
            left->stopAcquisition();
            const std::vector<double> rtotal = amp->getAcquireThread()->stats.results().rtotal;
            ASSERT_GE(rtotal.size(), static_cast<std::size_t>(n));
            given = std::isfinite(rtotal[0]);
            if (given) {
                step.min->setText(QString::number(rtotal[0] * 1e-6 - 0.5, 'f', 3));
                step.max->setText(QString::number(rtotal[0] * 1e-6 + 0.5, 'f', 3));
            }
            left->updateStats();
            for (int i = 0; i < n; ++i) {
                QLabel* c = cell(right, i, step.page - 3);
                ASSERT_NE(c, nullptr);
                if (!std::isfinite(rtotal[i])) {
                    EXPECT_EQ(c->text(), "n/a") << i;
                    EXPECT_EQ(c->styleSheet(), "QLabel { background : rgb(255,255,255)}") << i;
                    EXPECT_EQ(left->resistance_widgets[i]->styleSheetText(), "QLabel { background : rgb(255,255,255)}");
                    continue;
                }
                EXPECT_NEAR(cellOhms(c->text()), rtotal[i], std::fabs(rtotal[i]) * 0.005) << c->text().toStdString();
                const bool within = std::fabs(rtotal[i] - rtotal[0]) < 0.5e6;
                EXPECT_EQ(c->styleSheet(), within ? green_cell : red_cell) << i;
            }
            if (given) {
                EXPECT_EQ(cell(right, 0, step.page - 3)->styleSheet(), green_cell);
            }
        }
        left->writeResistancePassFail();
        if (!given) {
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(cell(right, i, 3)->text(), "n/a") << i;
                EXPECT_EQ(cell(right, i, 3)->styleSheet(), "QLabel { background : rgb(255,255,255)}") << i;
                EXPECT_FALSE(left->channel_passed[i]) << i;
            }
            return;
        }
        EXPECT_EQ(cell(right, 0, 3)->text(), "PASS");
        EXPECT_EQ(cell(right, 0, 3)->styleSheet(), green_cell);
        EXPECT_TRUE(left->channel_passed[0]);
        // A reading outside its limits still fails.
        ui->lineEdit_rSealMax2->setText("0");
        left->writeResistancePassFail();
        EXPECT_EQ(cell(right, 0, 3)->text(), "FAIL");
        EXPECT_EQ(cell(right, 0, 3)->styleSheet(), red_cell);
        EXPECT_FALSE(left->channel_passed[0]);
    }
};

}  // namespace

TEST_F(BoardWizardFixture, DataTableOverTheFpgaBoards)
{
    const struct {
        const char* name;
        const char* devices;
    } boards[] = {{"default board", nullptr}, {"Obrivan, volt channels", "fpga serial=OB1 type=8 flags=1\n"}};
    for (const auto& b : boards) {
        SCOPED_TRACE(b.name);
        open(b.devices);
        checkTable();
        amp_owner.reset();
    }
}

TEST_F(BoardWizardFixture, DataTableOnTheNixo)
{
    PELMORA_RUN_IN_FRESH_PROCESS();
    open("nixo serial=NX000001 product=5\n");
    checkTable();
}
