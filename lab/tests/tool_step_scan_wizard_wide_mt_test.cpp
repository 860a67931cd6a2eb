// The step scan on the widest simulated board (384 channels, 20 kHz), with
// stimuli that repeat and steps of up to a second.
#include <gtest/gtest.h>

#include <QMutexLocker>
#include <QAbstractButton>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "graphs/graphmulti.h"
#include "graphs/qpelmoragraph.h"
#include "shell/flow_welcome.h"
#include "shell/mainwindow1.h"
#include "step_scan_wizard_support.h"
#include "ui_flow_step_scan_iv.h"
#include "ui_step_scan_left.h"
#include "ui_step_scan_right.h"

namespace {

// Holding hold_ms at 0 mV, a delta segment from -100 mV by +20 mV per sweep
// for pulse_ms, holding hold_ms; markers at 70 and 95 % of the pulse.
std::string wide_stimulus(int steps, int repeats, int hold_ms, int pulse_ms)
{
    // Markers in seconds, segments in milliseconds.
    const double m0 = (hold_ms + 0.7 * pulse_ms) / 1000, m1 = (hold_ms + 0.95 * pulse_ms) / 1000;
    return "PelmoraLabStimulus\nVersion 4\nvalue_scale 0.001\ntime_scale 0.001\ndelta_count " +
           std::to_string(steps) + "\nrepeat_count " + std::to_string(repeats) +
           "\ndelta_delay_state 0\ndelta_delay_value 0\nmarker " + std::to_string(m0) + "\nmarker " +
           std::to_string(m1) + "\nflat 0 " + std::to_string(hold_ms) + " 0 0\ndelta_y -100 20 " +
           std::to_string(pulse_ms) + " 0 0\nflat 0 " + std::to_string(hold_ms) + " 0 0\n";
}

std::vector<float> channel(CaptureData& store, int c)
{
    QMutexLocker lock(&store.channel_mutex[c]);
    return {store.samples[c].begin(), store.samples[c].end()};
}

}  // namespace

struct WideScan : WizardFixture {
    void SetUp() override
    {
        const std::filesystem::path config = dirs.work / "wide.txt";
        write_text(config, "fpga serial=ME1 type=6 flags=1\n");
        use_sim_config(config.c_str());
        WizardFixture::SetUp();
        EXPECT_TRUE(slow_board_when_sanitized("ME1"));
    }

    void TearDown() override
    {
        WizardFixture::TearDown();
        use_sim_config(nullptr);
    }
};

// Every sweep the board plays is a point of its step, taken from that
// sweep's own window: on the passive cell each point lies on its channel's
// line through the first two steps, whatever the repeat count and the step
// length. The scan runs to its end, its store holds the plotted part of each
// sweep once, and table and results file have a column and a line per point.
TEST_F(WideScan, EverySweepOfARepeatingScanIsAPointOfItsStep)
{
    const struct Case {
        int steps, repeats, hold_ms, pulse_ms;
    } cases[] = {
        {5, 1, 20, 20},      // 60 ms steps
        {5, 2, 60, 120},     // 0.24 s steps, played twice
        {3, 3, 20, 20},      // played three times
        {2, 3, 100, 800},    // 1 s steps
    };
    // One wizard (its start calibrates the board) scans every case, back on
    // the protocol step for each new stimulus.
    auto frame = std::make_unique<FlowStepScanIV>(nullptr, settings.get(), amp);
    quietEditor(frame->rightPane());
    StepScanLeft* left = frame->leftPane();
    left->form()->checkBox_CapComp->setChecked(false);
    left->form()->checkBox_Artifact->setChecked(false);
    left->goNext();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.steps << " steps x " << c.repeats << " repeats of "
                                        << 2 * c.hold_ms + c.pulse_ms << " ms");
        writeStimulus(wide_stimulus(c.steps, c.repeats, c.hold_ms, c.pulse_ms));
        while (left->current_page > 1)
            left->goBack();
        left->goNext();
        ASSERT_EQ(left->current_page, 2);
        ASSERT_EQ(left->iterations, c.steps);
        const int n = amp->hw_props.nchans;
        ASSERT_EQ(n, 384);
        AcquireThread* thread = amp->getAcquireThread();

        const int points = c.steps * c.repeats;
        left->form()->pushButton_StepScan->click();
        // A loaded machine may run the board behind its clock: wait for the
        // scan's end while it streams, not for a time.
        ASSERT_TRUE(pumpWhileScanning(left, [&] { return !thread->isRunning(); }));
        ASSERT_TRUE(pump_until([&] { return channel(left->results, n - 1).size() == static_cast<std::size_t>(points); }))
            << channel(left->results, n - 1).size();
        EXPECT_FALSE(frame->rightPane()->resultsFileOpen());

        // What the store holds: the plotted part of each sweep, once.
        const double period = amp->hw_props.sample_period_min;
        const std::size_t kept = static_cast<std::size_t>(std::trunc(left->plot_length / period));
        for (int ch : {0, n - 1}) {
            QMutexLocker lock(&thread->capture_data.channel_mutex[ch]);
            EXPECT_EQ(thread->capture_data.samples[ch].capacity(), kept * points);
            EXPECT_TRUE(thread->capture_data.min_levels[ch].empty());
        }

        for (int ch = 0; ch < n; ch += 1) {
            const auto y = channel(left->results, ch), x = channel(left->results_x, ch),
                       line = channel(left->results_line, ch);
            ASSERT_EQ(y.size(), static_cast<std::size_t>(points)) << ch;
            ASSERT_EQ(x.size(), static_cast<std::size_t>(points)) << ch;
            ASSERT_EQ(line.size(), static_cast<std::size_t>(points)) << ch;
            // Neighbouring steps 20 mV apart differ by the cell's current for
            // 20 mV; a point from another step's sweep is a slope or more off.
            const double slope = std::abs(static_cast<double>(line[1]) - line[0]);
            ASSERT_GT(slope, 1e-12) << ch;
            for (int k = 0; k < points; ++k) {
                EXPECT_FLOAT_EQ(x[k], static_cast<float>(-0.1 + 0.02 * (k % c.steps))) << ch << " " << k;
                ASSERT_NEAR(y[k], line[k], 0.25 * slope) << "channel " << ch << " point " << k;
            }
        }

        // The IV tiles span the planned steps, first to last, and say so.
        const double last_step = -0.1 + 0.02 * (c.steps - 1);
        const auto& tiles = frame->rightPane()->ui->graph_Results->graphList();
        ASSERT_EQ(tiles.size(), static_cast<std::size_t>(n));
        for (QPelmoraGraph* tile : {tiles.front(), tiles.back()}) {
            const graph::Viewport v = tile->viewport();
            EXPECT_NEAR(-v.t_offset, -0.1, 1e-9);
            EXPECT_NEAR(v.t_range - v.t_offset, last_step, 1e-9);
        }
        QPelmoraGraph* tile = tiles.back();
        tile->resize(120, QPelmoraGraph::resultsMinimumHeight(tile->font()));
        tile->grab();
        const QString ends = "-100.." + QString::number(std::lround(last_step * 1000)) + " mV";
        EXPECT_TRUE(std::any_of(tile->gridLabels().begin(), tile->gridLabels().end(),
                                [&](const auto& l) { return l.text == ends; }))
            << ends.toStdString();

        auto* table = frame->rightPane()->ui->tableWidget_Resistance;
        EXPECT_EQ(table->columnCount(), 4 + points);
        EXPECT_EQ(table->horizontalHeaderItem(4 + c.steps - 1)->text(),
                  QString::number(-100 + 20 * (c.steps - 1)) + " mV\n(pA)");
        std::ifstream in(frame->rightPane()->resultsFilename());
        std::string text_line;
        int lines = 0;
        while (std::getline(in, text_line))
            ++lines;
        EXPECT_EQ(lines, 2 + points);
    }
}

// The wizard in the tabbed window at its default size on the widest board.
struct WideWindow : ::testing::Test {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<MainWindow1> window;

    void SetUp() override
    {
        const std::filesystem::path config = dirs.work / "wide.txt";
        write_text(config, "fpga serial=ME1 type=6 flags=1\n");
        use_sim_config(config.c_str());
    }

    void TearDown() override
    {
        window.reset();
        use_sim_config(nullptr);
    }
};

// Through every step, and while the scan runs, both panes stay inside the
// window, the window keeps its size and Continue stays where it was.
TEST_F(WideWindow, PanesKeepTheirPlaceInsideTheDefaultWindow)
{
    window = std::make_unique<MainWindow1>(nullptr, 0, nullptr);
    EXPECT_TRUE(slow_board_when_sanitized("ME1"));  // the start page has loaded the boards
    const auto folder = std::filesystem::path(window->programSettings()->getUserDirectory()) / "stimuli";
    std::filesystem::create_directories(folder);
    write_text(folder / "a_step.vcmd", wide_stimulus(3, 1, 150, 200));
    window->show();
    QCoreApplication::processEvents();
    const QSize size = window->size();
    window->startPage()->findChild<QAbstractButton*>("radioButton_StepScan")->click();
    window->startPage()->findChild<QAbstractButton*>("commandLinkButton_StepScan")->click();
    ASSERT_EQ(window->pages(WorkflowTabs::Acquisition).size(), 1u);
    auto* frame = qobject_cast<FlowStepScanIV*>(window->pages(WorkflowTabs::Acquisition).front());
    ASSERT_TRUE(frame);
    WizardFixture::quietEditor(frame->rightPane());
    StepScanLeft* left = frame->leftPane();
    left->form()->checkBox_CapComp->setChecked(false);
    left->form()->checkBox_Artifact->setChecked(false);
    QPushButton* next = frame->form()->pushButton_Continue;
    QCoreApplication::processEvents();

    const QPoint next_at = next->mapTo(window.get(), QPoint(0, 0));
    const int left_width = left->width();
    auto check = [&](const char* where) {
        QCoreApplication::processEvents();
        SCOPED_TRACE(where);
        EXPECT_EQ(window->size(), size);
        for (QWidget* pane : {static_cast<QWidget*>(left), static_cast<QWidget*>(frame->rightPane())}) {
            const QRect r(pane->mapTo(window.get(), QPoint(0, 0)), pane->size());
            EXPECT_TRUE(window->rect().contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        }
        EXPECT_EQ(next->mapTo(window.get(), QPoint(0, 0)), next_at);
        EXPECT_EQ(left->width(), left_width);
    };
    check("step 1");
    for (int step = 2; step <= 7; ++step) {
        next->click();
        ASSERT_EQ(left->current_page, step - 1);
        check(("step " + std::to_string(step)).c_str());
    }
    AcquireThread* thread = left->amp->getAcquireThread();
    for (int k = 1; k <= 2; ++k) {
        ASSERT_TRUE(WizardFixture::pumpWhileScanning(left, [&] { return left->sweeps_acquired >= k || !thread->isRunning(); }));
        check("scanning");
    }
    ASSERT_TRUE(WizardFixture::pumpWhileScanning(left, [&] { return !thread->isRunning(); }));
    next->click();
    check("step 8");
}
