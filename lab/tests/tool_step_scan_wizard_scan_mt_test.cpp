#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMutexLocker>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "graphs/graphmulti.h"
#include "graphs/qpelmoragraph.h"
#include "iv_tile_checks.h"
#include "shell/helpers.h"
#include "tools/step_scan_math.h"
#include "step_scan_wizard_support.h"
#include "tools/forms/resistance_widget.h"
#include "ui_flow_step_scan_iv.h"
#include "ui_step_scan_left.h"
#include "ui_step_scan_right.h"

namespace {

// Mean of [first, end) of one channel of a store, as the test reads it.
double store_mean(CaptureData& store, int c, long long first, long long end)
{
    QMutexLocker lock(&store.channel_mutex[c]);
    const auto& s = store.samples[c];
    double sum = 0;
    for (long long i = first; i < end; ++i)
        sum += s.at(static_cast<std::size_t>(i));
    return sum / static_cast<double>(end - first);
}

std::vector<float> channel(CaptureData& store, int c)
{
    QMutexLocker lock(&store.channel_mutex[c]);
    return {store.samples[c].begin(), store.samples[c].end()};
}

// The volts an IV graph's x axis spans.
std::pair<double, double> x_span(const QPelmoraGraph* g)
{
    const graph::Viewport v = g->viewport();
    return {-v.t_offset, v.t_range - v.t_offset};
}

// The headers of a table's columns from `first` on.
QStringList headers(QTableWidget* table, int first)
{
    QStringList out;
    for (int c = first; c < table->columnCount(); ++c)
        out << (table->horizontalHeaderItem(c) ? table->horizontalHeaderItem(c)->text() : QString());
    return out;
}

}  // namespace

struct ScanFixture : WizardFixture {
    std::unique_ptr<FlowStepScanIV> frame;
    StepScanLeft* left = nullptr;

    // The wizard on step 3 with the step stimulus reported.
    void openOnProtocolStep()
    {
        frame = std::make_unique<FlowStepScanIV>(nullptr, settings.get(), amp);
        quietEditor(frame->rightPane());
        left = frame->leftPane();
        left->form()->checkBox_CapComp->setChecked(false);
        left->form()->checkBox_Artifact->setChecked(false);
        left->goNext();
        left->goNext();
        ASSERT_EQ(left->current_page, 2);
        ASSERT_EQ(left->deltas, std::vector<int>{1});
    }

    // A first scan and a second, each checked on the Step Scan tab.
    void expectScansFramed();

    bool runScan()
    {
        left->form()->pushButton_StepScan->click();
        return pumpWhileScanning(left, [&] { return left->sweeps_acquired == left->iterations && left->sweep_index == 0; });
    }

    // Markers reported by the preview, as after a move; the IV points
    // follow once the report has returned.
    void moveMarkers(const std::vector<double>& markers)
    {
        const int before = left->ivComputations();
        emit left->form()->widget_GraphPreview->updateMarkerPositions(markers);
        EXPECT_EQ(left->ivComputations(), before) << "computed within the report";
        EXPECT_TRUE(pump_until([&] { return left->ivComputations() == before + 1; }));
    }

    void TearDown() override
    {
        frame.reset();
        WizardFixture::TearDown();
    }
};

// The same on a board that records voltages.
struct VoltageScan : ScanFixture {
    void SetUp() override
    {
        const std::filesystem::path config = dirs.work / "voltage_board.txt";
        write_text(config, "fpga serial=OB1 type=8 flags=1\n");
        use_sim_config(config.c_str());
        ScanFixture::SetUp();
    }
    void TearDown() override
    {
        ScanFixture::TearDown();
        use_sim_config(nullptr);
    }
};

// An IV tile at the least size its grid gives it, scaled to its points:
// its value ends each with the unit, its step ends as given, every point
// whole inside it and clear of the labels.
void expectTileShows(QPelmoraGraph* tile, const QString& unit, const QString& steps, std::size_t points)
{
    tile->resize(120, QPelmoraGraph::resultsMinimumHeight(tile->font()));
    tile->autoScale();
    const QImage img = tile->grab().toImage();
    EXPECT_TRUE(std::any_of(tile->gridLabels().begin(), tile->gridLabels().end(),
                            [&](const auto& l) { return l.text == steps; }))
        << steps.toStdString();
    EXPECT_EQ(tile->pointBoxes().size(), points);
    expect_iv_tile_readable(*tile, img, unit);
}

TEST_F(ScanFixture, WholeScanGivesTheIVCurveTableAndFile)
{
    openOnProtocolStep();
    ASSERT_TRUE(runScan());
    const int n = amp->hw_props.nchans;
    EXPECT_EQ(left->current_page, 6);
    EXPECT_EQ(left->iterations, 4);
    EXPECT_NEAR(left->window_length, 0.06, 1e-12);
    EXPECT_NEAR(left->plot_length, 0.06, 1e-12);
    EXPECT_DOUBLE_EQ(left->marker_start, 0.025);
    EXPECT_DOUBLE_EQ(left->marker_end, 0.035);
    const double period = amp->hw_props.sample_period_min;
    EXPECT_DOUBLE_EQ(left->sample_period, period);

    // Each sweep's window over the acquired store; the step voltages of the
    // delta segment and the line through the first two points.
    CaptureData& store = amp->getAcquireThread()->capture_data;
    const auto index = [period](double seconds) -> long long { return step_scan::sampleIndex(seconds, period); };
    const long long first = index(0.025), end = index(0.035);
    const long long sweep = std::llround(0.06 / period);  // the samples a sweep plays
    const float volts[] = {-0.08f, -0.07f, -0.06f, -0.05f};
    for (int c = 0; c < n; ++c) {
        const auto y = channel(left->results, c), x = channel(left->results_x, c), line = channel(left->results_line, c);
        ASSERT_EQ(y.size(), 4u) << c;
        ASSERT_EQ(x.size(), 4u) << c;
        ASSERT_EQ(line.size(), 4u) << c;
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(y[k], static_cast<float>(store_mean(store, c, first + k * sweep, end + k * sweep)))
                << c << " " << k;
            EXPECT_EQ(x[k], volts[k]) << c << " " << k;
        }
        EXPECT_EQ(line[0], y[0]);
        EXPECT_EQ(line[1], y[1]);
        EXPECT_FLOAT_EQ(line[3], 2 * (2 * y[1] - y[0]) - y[1]);
    }

    // The right pane's table and its results file, named on the left.
    auto* table = frame->rightPane()->ui->tableWidget_Resistance;
    EXPECT_EQ(table->columnCount(), 8);
    EXPECT_EQ(table->horizontalHeaderItem(4)->text(), "-80 mV\n(pA)");
    EXPECT_EQ(table->horizontalHeaderItem(7)->text(), "-50 mV\n(pA)");
    const QString name = left->form()->label_filename2->text();
    EXPECT_TRUE(name.endsWith("_IV_results.txt"));
    EXPECT_EQ(left->form()->label_filename->text(), left->foldername + "/");
    std::ifstream in((left->foldername + "/" + name).toStdString());
    std::string line;
    int lines = 0;
    while (std::getline(in, line))
        ++lines;
    EXPECT_EQ(lines, 2 + 4);
    EXPECT_FALSE(frame->rightPane()->resultsFileOpen());

    // Frames the acquisition queued before the scan's end arrive after it:
    // no sweep is processed again.
    const QStringList headers = frame->rightPane()->header_labels;
    const std::vector<float> ended = channel(left->results, n - 1);
    for (int i = 0; i < 3; ++i)
        emit amp->getAcquireThread()->frameReady();
    QCoreApplication::processEvents();
    EXPECT_EQ(frame->rightPane()->header_labels, headers);
    EXPECT_EQ(left->sweep_index, 0);
    EXPECT_EQ(channel(left->results, n - 1), ended);

    // Markers moved after the scan: the curve follows the new window, the
    // markers kept within the plotted sweep.
    const std::vector<float> live = channel(left->results, 0);
    moveMarkers({0.05, 0.045});
    const long long f2 = index(0.045), e2 = index(0.05);
    for (int k = 0; k < 4; ++k)
        EXPECT_FLOAT_EQ(channel(left->results, 0)[k],
                        static_cast<float>(store_mean(store, 0, f2 + k * sweep, e2 + k * sweep)));
    moveMarkers({-1.0, 10.0});
    EXPECT_DOUBLE_EQ(left->marker_start, 0.0);
    EXPECT_DOUBLE_EQ(left->marker_end, left->plot_length);
    ASSERT_EQ(channel(left->results, 0).size(), 4u);

    // Step 8 recomputes from the markers in force and the voltages played,
    // and names the results file.
    moveMarkers({0.025, 0.035});
    left->goNext();
    EXPECT_EQ(left->current_page, 7);
    EXPECT_TRUE(left->form()->label_11->text().endsWith(left->foldername + "/" + name))
        << left->form()->label_11->text().toStdString();
    EXPECT_FALSE(amp->getAcquireThread()->isRunning());
    EXPECT_EQ(channel(left->results, 0), live);
    EXPECT_EQ(channel(left->results_x, 0), std::vector<float>(std::begin(volts), std::end(volts)));

    // Step 8 follows a marker move too: its points and the table's cells.
    moveMarkers({0.045, 0.05});
    for (int c : {0, n - 1}) {
        const std::vector<float> points = channel(left->results, c);
        ASSERT_EQ(points.size(), 4u);
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(points[k], static_cast<float>(store_mean(store, c, f2 + k * sweep, e2 + k * sweep)))
                << c << " " << k;
            ASSERT_NE(table->item(c, k + 4), nullptr) << c << " " << k;
            // The cells show the currents in pA, as their header names.
            EXPECT_EQ(table->item(c, k + 4)->text().toStdString(), step_scan::tableValue(points[k], "A")) << c << " " << k;
        }
    }
    // It says which window the results file holds, until the markers are back on it.
    EXPECT_TRUE(left->form()->label_11->text().endsWith(
        left->foldername + "/" + name +
        "\nThe file holds the IV points of the window from 25 to 35 ms; the points shown are of the window from 45 to "
        "50 ms."))
        << left->form()->label_11->text().toStdString();
    moveMarkers({0.025, 0.035});
    EXPECT_TRUE(left->form()->label_11->text().endsWith(left->foldername + "/" + name))
        << left->form()->label_11->text().toStdString();

    // The tab-separated results file in the working directory's captures.
    std::filesystem::create_directories(dirs.work / "captures");
    left->writeResults();
    std::filesystem::path csv;
    for (const auto& e : std::filesystem::directory_iterator(dirs.work / "captures"))
        csv = e.path();
    ASSERT_FALSE(csv.empty());
    EXPECT_TRUE(csv.filename().string().ends_with("_IV_results.csv"));
    const std::string text = read_text(csv);
    EXPECT_EQ(text.rfind("blablah\tasdfff\t\nChan. 0\t\tChan. 1\t\t", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 4);
}

TEST_F(ScanFixture, ScanWithoutSavingAndAgainAfterBack)
{
    openOnProtocolStep();
    left->form()->checkBox_SaveFile->setChecked(false);
    ASSERT_TRUE(runScan());
    EXPECT_EQ(left->form()->label_filename->text(), "No file selected.");
    EXPECT_TRUE(left->form()->label_filename2->text().isEmpty());
    EXPECT_EQ(channel(left->results, 0).size(), 4u);

    // Back from step 8 to 7 runs the scan again from cleared stores.
    left->goNext();
    left->goBack();
    EXPECT_EQ(left->current_page, 6);
    EXPECT_TRUE(pumpWhileScanning(left, [&] { return left->sweeps_acquired == 4 && left->sweep_index == 0; }));
    EXPECT_EQ(channel(left->results_x, 5).size(), 4u);
}

// A scan too large for the memory free now is refused before it starts,
// saying how much is free; nothing of the scan before it stays on show: no
// results file name, no IV points or table columns, and no Continue to them.
TEST_F(ScanFixture, ARefusedScanSaysWhatIsFreeAndShowsNothingOfThePreviousOne)
{
    openOnProtocolStep();
    ASSERT_TRUE(runScan());
    ASSERT_FALSE(left->form()->label_filename2->text().isEmpty());
    ASSERT_TRUE(frame->form()->pushButton_Continue->isEnabled());
    ASSERT_EQ(frame->rightPane()->ui->tableWidget_Resistance->columnCount(), 8);

    // 255 steps of 19.5 s played 127 times: hundreds of gigabytes.
    writeStimulus("PelmoraLabStimulus\nVersion 4\nvalue_scale 0.001\ntime_scale 0.001\ndelta_count 255\n"
                  "repeat_count 127\ndelta_delay_state 0\ndelta_delay_value 0\nmarker 0.035\nmarker 0.025\n"
                  "flat 0 6500 0 0\ndelta_y -80 0.5 6500 0 0\nflat 0 6500 0 0\n");
    left->form()->stackedWidget->setCurrentIndex(2);
    ASSERT_EQ(left->iterations, 255);
    prompts.shown.clear();
    left->form()->pushButton_StepScan->click();
    ASSERT_EQ(left->current_page, 6);
    EXPECT_FALSE(amp->getAcquireThread()->isRunning());
    ASSERT_EQ(prompts.shown.size(), 1u);
    const std::string text = prompts.shown[0].text.toStdString();
    EXPECT_NE(text.find("MB of memory free now"), std::string::npos) << text;
    EXPECT_EQ(text.find("can hold"), std::string::npos) << text;

    EXPECT_EQ(prompts.shown[0].title, "Step Scan Not Started");
    EXPECT_EQ(prompts.shown[0].icon, Prompts::Icon::Warning);
    EXPECT_TRUE(left->form()->label_filename2->text().isEmpty());
    EXPECT_FALSE(left->form()->label_filename->text().contains("/")) << left->form()->label_filename->text().toStdString();
    EXPECT_TRUE(left->form()->label_14->isHidden()) << "no results were saved anywhere";
    EXPECT_FALSE(frame->form()->pushButton_Continue->isEnabled());
    // The IV graphs span the refused scan's steps (255 of 0.5 mV from
    // -80 mV), not the axis of the scan before it.
    for (const QPelmoraGraph* g : frame->rightPane()->ui->graph_Results->graphList()) {
        const auto [lo, hi] = x_span(g);
        EXPECT_NEAR(lo, -0.08, 1e-9);
        EXPECT_NEAR(hi, 0.047, 1e-9);
    }
    EXPECT_EQ(frame->rightPane()->ui->tableWidget_Resistance->columnCount(), 4);
    for (int c = 0; c < amp->hw_props.nchans; ++c) {
        EXPECT_TRUE(channel(left->results, c).empty()) << c;
        EXPECT_TRUE(channel(left->results_line, c).empty()) << c;
    }
}

// Each page opens at its top, not where the page before it was scrolled to.
TEST_F(ScanFixture, PagesOpenAtTheirTop)
{
    openOnProtocolStep();
    frame->resize(500, 300);
    frame->show();
    auto* pages = left->findChild<QScrollArea*>();
    ASSERT_NE(pages, nullptr);
    for (int page : {1, 6, 2}) {
        QCoreApplication::processEvents();
        QScrollBar* bar = pages->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0) << "the page does not scroll at this size";
        bar->setValue(bar->maximum());
        left->form()->stackedWidget->setCurrentIndex(page);
        EXPECT_EQ(bar->value(), 0) << "page " << page;
    }
}

TEST_F(ScanFixture, AWindowEndingAfterTheSweepIsRefusedWithAMessage)
{
    openOnProtocolStep();
    // A marker beyond the 60 ms sweep: its window could never complete, and
    // the scan would wait on step 7 for ever.
    left->updateMarkerInfo({0.025, 0.5});
    StepScanRight* right = frame->rightPane();
    right->multi_stimulus->disconnect(left);
    prompts.shown.clear();
    left->form()->pushButton_StepScan->click();
    ASSERT_EQ(left->current_page, 6);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Step Scan Not Started");
    EXPECT_EQ(prompts.shown[0].icon, Prompts::Icon::Warning);
    EXPECT_TRUE(prompts.shown[0].text.contains("after the end of the sweep")) << prompts.shown[0].text.toStdString();
    EXPECT_FALSE(amp->getAcquireThread()->isRunning());
    EXPECT_EQ(left->sweep_index, 0);
    EXPECT_EQ(left->results.samples[0].size(), 0u);

    // Step 8 recomputes no more sweeps than were acquired: none here.
    left->goNext();
    EXPECT_EQ(left->current_page, 7);
    for (int c = 0; c < amp->hw_props.nchans; ++c) {
        EXPECT_TRUE(channel(left->results, c).empty());
        EXPECT_TRUE(channel(left->results_x, c).empty());
    }
}

TEST_F(ScanFixture, ShortSweepsArriveSeveralToAFrame)
{
    // Eight sweeps of 3 ms: one acquisition block holds several of them.
    writeStimulus("PelmoraLabStimulus\nVersion 4\nvalue_scale 0.001\ntime_scale 0.001\ndelta_count 8\n"
                  "repeat_count 1\ndelta_delay_state 0\ndelta_delay_value 0\nmarker 0.0012\nmarker 0.0018\n"
                  "flat 0 1 0 0\ndelta_y -80 10 1 0 0\nflat 0 1 0 0\n");
    openOnProtocolStep();
    ASSERT_TRUE(runScan());
    EXPECT_EQ(left->iterations, 8);
    const auto x = channel(left->results_x, 15);
    ASSERT_EQ(x.size(), 8u);
    EXPECT_EQ(x[7], -0.01f);
    EXPECT_EQ(channel(left->results, 15).size(), 8u);
    EXPECT_FALSE(frame->rightPane()->resultsFileOpen());
}

TEST_F(ScanFixture, ContinueDuringTheScanKeepsWhatWasAcquired)
{
    // Four sweeps of half a second: Continue after the first one.
    writeStimulus("PelmoraLabStimulus\nVersion 4\nvalue_scale 0.001\ntime_scale 0.001\ndelta_count 4\n"
                  "repeat_count 1\ndelta_delay_state 0\ndelta_delay_value 0\nmarker 0.25\nmarker 0.28\n"
                  "flat 0 200 0 0\ndelta_y -80 10 100 0 0\nflat 0 200 0 0\n");
    openOnProtocolStep();
    left->form()->pushButton_StepScan->click();
    ASSERT_TRUE(pumpWhileScanning(left, [&] { return left->sweeps_acquired >= 1; }));
    EXPECT_TRUE(frame->rightPane()->resultsFileOpen());
    left->goNext();
    const int acquired = left->sweeps_acquired;
    ASSERT_GE(acquired, 1);
    ASSERT_LT(acquired, 4);
    EXPECT_FALSE(amp->getAcquireThread()->isRunning());
    EXPECT_FALSE(frame->rightPane()->resultsFileOpen());
    EXPECT_EQ(channel(left->results, 3).size(), static_cast<std::size_t>(acquired));
    EXPECT_EQ(channel(left->results_x, 3).front(), -0.08f);
    // The results file holds the live lines once, and says the scan was cut short.
    const std::string text = read_text(frame->rightPane()->resultsFilename());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + acquired + 1) << text;
    const std::string last = "Cut short after " + std::to_string(acquired) + " of 4 sweeps.\n";
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), last.size())), last) << text;
    // Step 8 says so too.
    EXPECT_TRUE(left->form()->label_11->text().startsWith(QString("The scan stopped after %1 of 4 sweeps").arg(acquired)))
        << left->form()->label_11->text().toStdString();

    // Back on step 7 a new scan begins; the one it replaces, left with no
    // line at all, says so too, and the finished scan's file does not.
    const std::string first_file = frame->rightPane()->resultsFilename();
    left->goBack();
    ASSERT_EQ(left->current_page, 6);
    const std::string second_file = frame->rightPane()->resultsFilename();
    ASSERT_NE(second_file, first_file);
    left->goBack();
    EXPECT_FALSE(frame->rightPane()->resultsFileOpen());
    const std::string second = read_text(second_file);
    EXPECT_NE(second.find("Cut short after "), std::string::npos) << second;
}

// The preview reports its markers with every paint. The IV points are
// computed as the sweeps arrive and when a marker moves, once, after the
// paint that shows it; a repaint, on step 7 or 8, computes nothing.
TEST_F(ScanFixture, PaintsComputeNoIVPoints)
{
    openOnProtocolStep();
    ASSERT_TRUE(runScan());
    const int n = amp->hw_props.nchans;
    QPelmoraGraph* preview = left->form()->widget_GraphPreview;
    preview->resize(300, 200);
    QImage image(preview->size(), QImage::Format_RGB32);
    const int at_end = left->ivComputations();
    for (int i = 0; i < 3; ++i) {
        preview->render(&image);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(left->ivComputations(), at_end);

    // A marker moved: neither the paints that show it nor further ones
    // compute; the event loop then computes once, for the last window.
    preview->setMarkers({0.03, 0.05});
    preview->render(&image);
    preview->setMarkers({0.045, 0.05});
    preview->render(&image);
    EXPECT_EQ(left->ivComputations(), at_end);
    ASSERT_TRUE(pump_until([&] { return left->ivComputations() == at_end + 1; }));
    for (int i = 0; i < 3; ++i) {
        preview->render(&image);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(left->ivComputations(), at_end + 1);
    const double period = amp->hw_props.sample_period_min;
    CaptureData& store = amp->getAcquireThread()->capture_data;
    const auto index = [period](double seconds) -> long long { return step_scan::sampleIndex(seconds, period); };
    const long long first = index(0.045), end = index(0.05);
    const long long sweep = std::llround(0.06 / period);  // the samples a sweep plays
    for (int c : {0, n - 1})
        for (int k = 0; k < 4; ++k)
            EXPECT_FLOAT_EQ(channel(left->results, c).at(k),
                            static_cast<float>(store_mean(store, c, first + k * sweep, end + k * sweep)));

    // Step 8 keeps the points of the window in force; its repaints compute nothing.
    const std::vector<float> kept = channel(left->results, 0);
    left->goNext();
    ASSERT_EQ(left->current_page, 7);
    frame->resize(1000, 700);
    QImage whole(frame->size(), QImage::Format_RGB32);
    for (int i = 0; i < 3; ++i) {
        frame->render(&whole);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(left->ivComputations(), at_end + 1);
    EXPECT_EQ(channel(left->results, 0), kept);
}

// The IV tab shows a graph a channel in volts and amperes from the start,
// spanning the stimulus's steps once it is chosen; a scan's table names its
// step columns before their values come, and a stimulus that plays its steps
// twice gives graphs that span the steps once.
TEST_F(ScanFixture, IVGraphsAndTableShowTheStepsBeforeTheirPoints)
{
    frame = std::make_unique<FlowStepScanIV>(nullptr, settings.get(), amp);
    quietEditor(frame->rightPane());
    left = frame->leftPane();
    GraphMulti* iv = frame->rightPane()->ui->graph_Results;
    const int n = amp->hw_props.nchans;
    ASSERT_EQ(iv->graphList().size(), static_cast<std::size_t>(n));
    QPelmoraGraph* first = iv->graphList().front();
    first->resize(400, 300);
    QImage image(first->size(), QImage::Format_RGB32);
    first->render(&image);
    EXPECT_TRUE(first->title().endsWith(" vs mV")) << first->title().toStdString();
    EXPECT_TRUE(first->title().contains("A vs")) << first->title().toStdString();
    EXPECT_NEAR(x_span(first).first, -0.1, 1e-12);
    EXPECT_NEAR(x_span(first).second, 0.1, 1e-12);

    writeStimulus("PelmoraLabStimulus\nVersion 4\nvalue_scale 0.001\ntime_scale 0.001\ndelta_count 4\n"
                  "repeat_count 2\ndelta_delay_state 0\ndelta_delay_value 0\nmarker 0.035\nmarker 0.025\n"
                  "flat 0 20 0 0\ndelta_y -80 10 20 0 0\nflat 0 20 0 0\n");
    left->form()->checkBox_CapComp->setChecked(false);
    left->form()->checkBox_Artifact->setChecked(false);
    left->goNext();
    left->goNext();
    ASSERT_EQ(left->current_page, 2);
    // Four steps of 10 mV from -80 mV: the graphs span them, first to last.
    EXPECT_NEAR(x_span(first).first, -0.08, 1e-9);
    EXPECT_NEAR(x_span(first).second, -0.05, 1e-9);

    left->form()->pushButton_StepScan->click();
    ASSERT_EQ(left->sweeps_played, 8);
    auto* table = frame->rightPane()->ui->tableWidget_Resistance;
    const QStringList steps{"-80 mV\n(pA)", "-70 mV\n(pA)", "-60 mV\n(pA)", "-50 mV\n(pA)"};
    EXPECT_EQ(headers(table, 4), steps + steps);
    ASSERT_TRUE(pumpWhileScanning(left, [&] { return left->sweeps_acquired == 8 && left->sweep_index == 0; }));
    EXPECT_EQ(headers(table, 4), steps + steps);
    // Once the points are in, the graphs still span the planned steps,
    // first to last, and draw every point whole.
    for (const QPelmoraGraph* g : iv->graphList()) {
        const auto [lo, hi] = x_span(g);
        EXPECT_NEAR(lo, -0.08, 1e-9);
        EXPECT_NEAR(hi, -0.05, 1e-9);
    }
    for (float x : channel(left->results_x, n - 1)) {
        EXPECT_GE(x, x_span(first).first - 1e-7);
        EXPECT_LE(x, x_span(first).second + 1e-7);
    }
    expectTileShows(iv->graphList().back(), "A", "-80..-50 mV", 8);
}

// On a board that records voltages the wizard's preview and IV graphs show
// volts against the stimulus's volts; after the scan each IV tile spans the
// planned steps, names its value ends in volts and draws every point whole.
TEST_F(VoltageScan, IVGraphsShowTheBoardsVoltages)
{
    openOnProtocolStep();
    EXPECT_EQ(left->form()->widget_GraphPreview->title(), QString());  // not painted yet
    ASSERT_TRUE(runScan());
    GraphMulti* iv = frame->rightPane()->ui->graph_Results;
    ASSERT_FALSE(iv->graphList().empty());
    QPelmoraGraph* preview = left->form()->widget_GraphPreview;
    preview->resize(400, 300);
    preview->grab();
    EXPECT_TRUE(preview->title().contains("V vs")) << preview->title().toStdString();
    QPelmoraGraph* first = iv->graphList().front();
    first->resize(400, 300);
    first->autoScale();
    first->grab();
    EXPECT_TRUE(first->title().endsWith("V vs mV")) << first->title().toStdString();
    EXPECT_FALSE(first->title().contains('A')) << first->title().toStdString();
    for (std::size_t k : {std::size_t{1}, iv->graphList().size() - 1})
        expectTileShows(iv->graphList()[k], "V", "-80..-50 mV", 4);
}

namespace {

// The numbers a label shows ("-7.82 mV": -7.82; "0..240 ms": 0 and 240).
std::vector<double> label_numbers(const QString& text)
{
    std::vector<double> out;
    static const QRegularExpression number(QStringLiteral("-?\\d+(\\.\\d+)?"));
    for (auto it = number.globalMatch(text); it.hasNext();)
        out.push_back(it.next().captured().toDouble());
    return out;
}

// The Step Scan tab after a scan: a graph a selected channel, each framing
// its channel's sweeps: they lie inside its view, fill a good part of it and
// run in the rows between its labels; the value labels show numbers of the
// view's size (no float remnant of a value meant as 0).
void expectStepScanTabFramesTheSweeps(StepScanLeft* left, StepScanRight* right, const char* scan)
{
    SCOPED_TRACE(scan);
    GraphMulti* tab = right->ui->graph_StepScan;
    ASSERT_EQ(tab->graphList().size(), left->selected_channels.size());
    CaptureData& store = left->amp->getAcquireThread()->capture_data;
    for (QPelmoraGraph* g : tab->graphList()) {
        ASSERT_EQ(g->selectedChannels().size(), 1u);
        const int c = g->selectedChannels().front();
        const std::vector<float> samples = channel(store, c);
        ASSERT_FALSE(samples.empty()) << c;
        const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
        g->grab();
        const graph::Viewport v = g->viewport();
        const double bottom = -v.y_offset, top = v.y_range - v.y_offset;
        std::ostringstream where;
        where << "channel " << c << ": " << *lo << " .. " << *hi << " in " << bottom << " .. " << top << ", "
              << g->width() << "x" << g->height() << " px, title rows " << g->titleBox().top() << ".."
              << g->titleBox().bottom() << ", labels:";
        for (const auto& l : g->gridLabels())
            where << " '" << l.text.toStdString() << "' rows " << l.box.top() << ".." << l.box.bottom();
        SCOPED_TRACE(where.str());
        EXPECT_GE(*lo, bottom);
        EXPECT_LE(*hi, top);
        EXPECT_GE(*hi - *lo, v.y_range / 8);

        // The rows the sweeps take, clear of the rows of a small graph's
        // corner labels, or of a larger one's title and time labels (its
        // value labels sit beside the traces by design).
        const int H = g->height();
        const auto row = [&](double value) { return (top - value) / v.y_range * H; };
        const double first_row = row(*hi), last_row = row(*lo);
        EXPECT_GE(first_row, 1);
        EXPECT_LE(last_row, H - 2);
        ASSERT_FALSE(g->gridLabels().empty());
        const auto& labels = g->gridLabels();
        const bool corners = std::any_of(labels.begin(), labels.end(),
                                         [](const auto& l) { return l.text.startsWith(QStringLiteral("Ch ")); });
        int lowest = 0;
        for (const auto& l : labels)
            lowest = std::max(lowest, l.box.bottom());
        std::vector<std::pair<QRect, QString>> edges;
        if (!corners && g->titleBox().isValid())
            edges.emplace_back(g->titleBox(), QStringLiteral("title"));
        for (const auto& l : labels)
            if (corners || l.box.bottom() == lowest)
                edges.emplace_back(l.box, l.text);
        int room_top = 0, room_bottom = H - 1;
        for (const auto& [box, text] : edges) {
            EXPECT_TRUE(last_row < box.top() - 0.5 || first_row > box.bottom() + 0.5) << text.toStdString();
            if (box.center().y() < H / 2)
                room_top = std::max(room_top, box.bottom() + 1);
            else
                room_bottom = std::min(room_bottom, box.top() - 1);
        }
        // They take at least half the rows between those labels.
        EXPECT_GE(last_row - first_row, (room_bottom - room_top) / 2.0);

        // The value labels: all but the channel's and the time ends'.
        std::vector<double> values;
        for (const auto& l : g->gridLabels())
            if (!l.text.startsWith(QStringLiteral("Ch ")) && !l.text.contains(QStringLiteral("..")))
                for (double n : label_numbers(l.text))
                    values.push_back(n);
        ASSERT_GE(values.size(), 2u);
        double largest = 0;
        for (double n : values)
            largest = std::max(largest, std::abs(n));
        for (double n : values)
            EXPECT_TRUE(n == 0 || std::abs(n) >= largest / 1000) << n << " beside " << largest;
    }
}

}  // namespace

// The Step Scan tab frames the sweeps of the board's channels, whatever they
// record, at the size of a window: on a first scan, and on a second after
// Back from step 8 to 7, whatever the first left.
void ScanFixture::expectScansFramed()
{
    openOnProtocolStep();
    frame->resize(1280, 800);
    frame->show();
    const struct {
        const char* scan;
        std::function<bool()> run;
    } scans[] = {
        {"first scan", [&] { return runScan(); }},
        {"second scan after Back",
         [&] {
             left->goNext();
             left->goBack();
             return pumpWhileScanning(left, [&] { return left->sweeps_acquired == 4 && left->sweep_index == 0; });
         }},
    };
    for (const auto& s : scans) {
        ASSERT_TRUE(s.run()) << s.scan;
        expectStepScanTabFramesTheSweeps(left, frame->rightPane(), s.scan);
    }
}

TEST_F(ScanFixture, StepScanTabShowsTheSweeps) { expectScansFramed(); }

TEST_F(VoltageScan, StepScanTabShowsTheSweeps) { expectScansFramed(); }

// The resistance read-outs keep the width of their text and scroll when a
// wide board's channels do not fit beside the history graph.
TEST_F(ScanFixture, ResistanceReadOutsKeepTheirTextWidth)
{
    openOnProtocolStep();
    left->goNext();
    ASSERT_EQ(left->current_page, 3);
    ASSERT_EQ(left->resistance_widgets.size(), static_cast<std::size_t>(amp->hw_props.nchans));
    QGridLayout* grid = frame->rightPane()->ui->gridLayout_Resistance;
    QWidget* holder = grid->parentWidget();
    ASSERT_NE(holder, nullptr);
    auto* area = qobject_cast<QScrollArea*>(holder->parentWidget() ? holder->parentWidget()->parentWidget() : nullptr);
    ASSERT_NE(area, nullptr) << "the read-outs do not scroll";
    EXPECT_EQ(area->widget(), holder);
    for (auto* w : left->resistance_widgets) {
        auto* label = w->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_GE(label->minimumWidth(),
                  label->fontMetrics().horizontalAdvance(QString::fromStdString(step_scan::resistanceLine(383, 999e6))));
    }
}

// Back from a completed scan to an earlier step gives the scan back as a
// scan that did not start does: no points, no step columns.
TEST_F(ScanFixture, BackToAnEarlierStepGivesTheScanBack)
{
    openOnProtocolStep();
    ASSERT_TRUE(runScan());
    auto* table = frame->rightPane()->ui->tableWidget_Resistance;
    ASSERT_EQ(table->columnCount(), 8);
    left->goBack();
    ASSERT_EQ(left->current_page, 5);
    EXPECT_EQ(table->columnCount(), 4);
    for (CaptureData* store : {&left->results, &left->results_x, &left->results_line})
        for (int c = 0; c < amp->hw_props.nchans; ++c)
            EXPECT_TRUE(channel(*store, c).empty()) << c;
}

// An acquisition that ends before the scan's last sweep (a buffer overflow,
// say) stops the scan: step 7 says so and what its file holds, and Continue,
// off while the scan runs, leads to the points of the sweeps acquired. The
// board's clock is held within the scan, then raised (paced, still short of
// the scan's end) for the read in progress before the stop.
TEST_F(ScanFixture, AScanWhoseAcquisitionEndsEarlySaysItStopped)
{
    // Four steps played 50 times: 200 sweeps of 60 ms.
    writeStimulus("PelmoraLabStimulus\nVersion 4\nvalue_scale 0.001\ntime_scale 0.001\ndelta_count 4\n"
                  "repeat_count 50\ndelta_delay_state 0\ndelta_delay_value 0\nmarker 0.035\nmarker 0.025\n"
                  "flat 0 20 0 0\ndelta_y -80 10 20 0 0\nflat 0 20 0 0\n");
    openOnProtocolStep();
    const std::string serial = wcstr_to_string(amp->hw_props.serial_number, PELMORA_TEXT_SIZE);
    const unsigned long long sweep = static_cast<unsigned long long>(
        step_scan::sampleIndex(0.06, amp->hw_props.sample_period_min));
    const unsigned long long lead = 65536;  // rows enough for any read in progress
    ASSERT_LT(3 * sweep + lead, 200 * sweep);
    ASSERT_TRUE(set_sim_board(serial, "paced", 1));
    struct Unpaced {
        std::string serial;
        ~Unpaced() { set_sim_board(serial, "paced", 0); }
    } unpaced{serial};
    SimBoardHold held(serial, 3 * sweep);
    QPushButton* next = frame->form()->pushButton_Continue;
    left->form()->pushButton_StepScan->click();
    ASSERT_EQ(left->sweeps_played, 200);
    ASSERT_EQ(left->sweep_samples, static_cast<long long>(sweep));
    ASSERT_TRUE(pumpWhileScanning(left, [&] { return left->sweeps_acquired >= 2; }));
    EXPECT_TRUE(left->scanning);
    EXPECT_FALSE(next->isEnabled());
    AcquireThread* thread = amp->getAcquireThread();
    held.hold(3 * sweep + lead);
    thread->setStop(true);
    thread->wait();
    ASSERT_TRUE(pump_until([&] { return !left->scanning; }));
    const int acquired = left->sweeps_acquired;
    ASSERT_LT(acquired, 200);
    QLabel* heading = left->form()->label_14;
    EXPECT_FALSE(heading->isHidden());
    EXPECT_TRUE(heading->text().startsWith(QString("The scan stopped after %1 of 200 sweeps").arg(acquired)))
        << heading->text().toStdString();
    EXPECT_TRUE(heading->text().contains("cut short")) << heading->text().toStdString();
    EXPECT_TRUE(next->isEnabled());
    EXPECT_FALSE(frame->rightPane()->resultsFileOpen());
    const std::string file = read_text(frame->rightPane()->resultsFilename());
    EXPECT_NE(file.find("Cut short after "), std::string::npos) << file;

    left->goNext();
    ASSERT_EQ(left->current_page, 7);
    EXPECT_TRUE(left->form()->label_11->text().startsWith("The scan stopped after"))
        << left->form()->label_11->text().toStdString();
    EXPECT_EQ(channel(left->results, 0).size(), static_cast<std::size_t>(acquired));
}

// Entering step 3, a busy indicator shows from the editor's Done, while the
// stimulus is programmed, through the compensations, the artifact's too; it
// is gone once the step is ready.
TEST_F(ScanFixture, TheProtocolStepShowsItsWorkFromTheEditorsDone)
{
    frame = std::make_unique<FlowStepScanIV>(nullptr, settings.get(), amp);
    StepScanRight* right = frame->rightPane();
    quietEditor(right);
    left = frame->leftPane();
    left->form()->checkBox_CapComp->setChecked(false);
    left->form()->checkBox_Artifact->setChecked(true);
    const auto shown = shown_progress_labels;
    QStringList while_programming, while_working;
    QObject::connect(right->multi_stimulus, &MultiStimulus::updateDeltaInfo, frame.get(),
                     [&] { while_programming << shown(); });
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] { while_working << shown(); });
    left->goNext();
    while_programming.clear();
    watch.start();
    left->goNext();
    watch.stop();
    ASSERT_EQ(left->current_page, 2);
    EXPECT_TRUE(while_programming.contains("Programming the stimulus...")) << while_programming.join(", ").toStdString();
    EXPECT_TRUE(while_working.contains("Compensating Artifact")) << while_working.join(", ").toStdString();
    EXPECT_TRUE(shown().isEmpty()) << shown().join(", ").toStdString();
}
