// The main window's graphs over runs of a step protocol, on the default board
// and the 384-channel board, at the window's default size: the view a user
// chose (MultiGraph, the channels shown, in the live graph and the IV graph)
// stays across Stop and Play, and every graph of the grid keeps a readable
// height, the grid scrolling where they do not fit.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QListWidget>
#include <QMutexLocker>
#include <QScrollArea>
#include <QScrollBar>

#include <filesystem>
#include <string>
#include <vector>

#include "acq_test_support.h"
#include "capture_files.h"
#include "graphs/channelselector.h"
#include "graphs/graphmulti.h"
#include "graphs/qpelmoragraph.h"
#include "iv_tile_checks.h"
#include "lab_test_support.h"
#include "pelmora_amp.h"
#include "protocols/protocol.h"
#include "shell/mainwindow2.h"
#include "tools/iv_data.h"

namespace {

namespace fs = std::filesystem;

std::vector<int> shown_channels(GraphMulti* grid) {
    std::vector<int> out;
    for (QPelmoraGraph* g : grid->graphList())
        out.insert(out.end(), g->selectedChannels().begin(), g->selectedChannels().end());
    return out;
}

void choose(GraphMulti* grid, bool multi, const std::vector<int>& channels) {
    grid->findChild<QCheckBox*>("checkBox_Grid")->setChecked(multi);
    QListWidget* list = grid->findChild<ChannelSelector*>("widget_ChannelSelector")->listWidget_Channels;
    list->clearSelection();
    for (int c : channels) {
        ASSERT_LT(c, list->count());
        list->item(c)->setSelected(true);
    }
}

// The shipped protocols in the work folder, and a calibration file that spares
// the window its first calibration, both made before the window opens.
struct PreparedWork {
    explicit PreparedWork(const IsolatedDirs& dirs) {
        fs::copy(fs::path(LAB_CHECKOUT_DIR) / "protocols", dirs.work / "protocols", fs::copy_options::recursive);
    }
    StartCalibration calibration;
};

// The shipped step protocol, its sweeps 4 ms long.
void short_step_protocol(const fs::path& protocols, std::string& text) {
    text = read_text(protocols / "hKv_-80mV_40mV.vspx");
    const std::string long_sweeps = "flat -80 20 0 0\ndelta_y -80 10 200 0 0\nflat -80 100 0 0\n";
    ASSERT_NE(text.find(long_sweeps), std::string::npos);
    text.replace(text.find(long_sweeps), long_sweeps.size(), "flat -80 1 0 0\ndelta_y -80 10 2 0 0\nflat -80 1 0 0\n");
}

// The simulated board of the text in the work folder; null: the default board.
void use_board(const IsolatedDirs& dirs, const char* board) {
    if (!board) {
        use_sim_config(nullptr);
        return;
    }
    const fs::path config = dirs.work / "board.txt";
    write_text(config, board);
    use_sim_config(config.c_str());
}

GraphMulti* iv_graph(MainWindow2& window) {
    for (GraphMulti* g : window.findChildren<GraphMulti*>())
        if (g->windowTitle() == "IV Data") return g;
    return nullptr;
}

}  // namespace

TEST(MainWindowGraphViews, PlayAfterStopKeepsTheUsersViewAndEveryGraphIsReadable) {
    const struct {
        const char* board;  // null: the default board
        int channels;
    } boards[] = {{nullptr, 16}, {"fpga serial=ME1 type=6 flags=1\n", 384}};
    for (const auto& b : boards) {
        SCOPED_TRACE(b.channels);
        IsolatedDirs dirs;
        use_board(dirs, b.board);
        RecordingPrompts prompts;
        const PreparedWork work(dirs);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        if (b.board) {
            EXPECT_TRUE(slow_board_when_sanitized("ME1"));
        }
        MainWindow2 window(nullptr, 0, nullptr);
        work.calibration.expectLoaded();
        window.show();
        AmpInterface* amp = window.currentAmp();
        ASSERT_EQ(amp->hw_props.nchans, b.channels);

        const fs::path protocols = dirs.home / "PelmoraLab" / "protocols";
        std::string text;
        ASSERT_NO_FATAL_FAILURE(short_step_protocol(protocols, text));
        write_text(protocols / "fast.vspx", text);
        ASSERT_TRUE(window.loadProtocol((protocols / "fast.vspx").string()));

        AcquireThread* thread = amp->getAcquireThread();
        SignalLog log(thread);
        int runs = 0;
        auto play = [&] {
            const StartProgress progress(thread, 0, 13 * 80);  // 13 sweeps of 4 ms at 20 kHz
            window.findChild<QAction*>("actionPlay")->trigger();
            ++runs;
            ASSERT_TRUE(wait_until([&] { return log.count("acquiring(false)") == runs; }, progress));
            window.findChild<QAction*>("actionStop")->trigger();
            QCoreApplication::processEvents();
        };
        play();
        ASSERT_FALSE(window.graphs().empty());
        GraphMulti* live = window.graphs()[0];
        GraphMulti* iv = iv_graph(window);
        ASSERT_NE(iv, nullptr);
        // The step protocol lays out one graph a channel, each readable, scrolling when they do not fit:
        // the 16 live graphs fit, the IV tiles keep room for their points and labels.
        for (GraphMulti* grid : {live, iv}) {
            ASSERT_EQ(grid->graphList().size(), static_cast<std::size_t>(b.channels));
            int squeezed = 0;
            for (QPelmoraGraph* g : grid->graphList()) squeezed += g->height() < std::max(40, g->minimumHeight());
            EXPECT_EQ(squeezed, 0);
            const auto* scroll = grid->findChild<QScrollArea*>("scrollArea_Graphs");
            ASSERT_NE(scroll, nullptr);
            const bool scrolls = scroll->verticalScrollBar()->isVisible();
            if (b.channels > 16 || grid == live) { EXPECT_EQ(scrolls, b.channels > 16); }
            if (!scrolls) {
                for (QPelmoraGraph* g : grid->graphList())
                    EXPECT_TRUE(scroll->viewport()->rect().contains(
                        QRect(g->mapTo(scroll->viewport(), QPoint(0, 0)), g->size())));
            }
        }

        choose(live, false, {0, 2});
        choose(iv, true, {1, 3});
        play();
        EXPECT_FALSE(live->findChild<QCheckBox*>("checkBox_Grid")->isChecked());
        EXPECT_EQ(live->graphList().size(), 1u);
        EXPECT_EQ(shown_channels(live), (std::vector<int>{0, 2}));
        EXPECT_TRUE(iv->findChild<QCheckBox*>("checkBox_Grid")->isChecked());
        EXPECT_EQ(shown_channels(iv), (std::vector<int>{1, 3}));
    }
    use_sim_config(nullptr);
}

// A graph opened with New Graph between the runs of a step protocol's pass
// (the amplifier is programmed once a pass) overlays the sweeps over one
// sweep's time, as the window's first graph does, rather than laying them
// end to end.
TEST(MainWindowGraphViews, AGraphOpenedDuringARunOverlaysTheSweeps) {
    IsolatedDirs dirs;
    use_sim_config(nullptr);
    RecordingPrompts prompts;
    const PreparedWork work(dirs);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    MainWindow2 window(nullptr, 0, nullptr);
    work.calibration.expectLoaded();
    window.show();
    const fs::path protocols = dirs.home / "PelmoraLab" / "protocols";
    std::string text;
    ASSERT_NO_FATAL_FAILURE(short_step_protocol(protocols, text));
    // Two runs a minute apart in one pass: the graph opens between them.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"runs_per_trial 1\n", "runs_per_trial 2\n"},
                                   {"run_s2s_interval 0\n", "run_s2s_interval 60\n"}}) {
        ASSERT_NE(text.find(from), std::string::npos) << from;
        text.replace(text.find(from), from.size(), to);
    }
    write_text(protocols / "fast.vspx", text);
    ASSERT_TRUE(window.loadProtocol((protocols / "fast.vspx").string()));

    AcquireThread* thread = window.currentAmp()->getAcquireThread();
    SignalLog log(thread);
    {
        const StartProgress progress(thread, 0, 13 * 80);  // 13 sweeps of 4 ms at 20 kHz
        window.findChild<QAction*>("actionPlay")->trigger();
        ASSERT_TRUE(wait_until([&] { return log.count("first_run_ended") == 1; }, progress));
        QCoreApplication::processEvents();  // the run's protocol reaches the window
        ASSERT_TRUE(thread->isRunning());   // waiting for its second run
        window.findChild<QAction*>("actionNew_Graph")->trigger();
        window.findChild<QAction*>("actionStop")->trigger();
        ASSERT_TRUE(wait_until([&] { return log.count("acquiring(false)") == 1; }, progress));
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(window.graphs().size(), 2u);
    GraphMulti* first = window.graphs().front();
    GraphMulti* added = window.graphs().back();
    const double sweep = first->graphList().front()->viewport().t_range;
    EXPECT_NEAR(sweep, 0.004, 1e-9);  // the first graph overlays 4 ms sweeps
    EXPECT_TRUE(added->findChild<QCheckBox*>("checkBox_Grid")->isChecked());
    ASSERT_FALSE(added->graphList().empty());
    for (QPelmoraGraph* g : added->graphList()) EXPECT_NEAR(g->viewport().t_range, sweep, 1e-9);
}

// The IV graph of a step protocol labels its values in the unit the
// amplifier's channels measure: amperes on the default board and the
// Gorlande, volts on a model that records voltages (its tiles name no
// ampere). Every tile draws its points whole inside it and clear of its
// labels, and a tile too small for a title names the ends of its values each
// with its unit.
TEST(MainWindowGraphViews, TheIvGraphLabelsTheChannelsOwnUnit) {
    const struct {
        const char* board;  // null: the default board
        bool amperes;
    } boards[] = {
        {nullptr, true}, {"fpga serial=GR1 type=5 flags=1\n", true}, {"fpga serial=OB1 type=8 flags=1\n", false}};
    for (const auto& b : boards) {
        SCOPED_TRACE(b.board ? b.board : "default board");
        IsolatedDirs dirs;
        use_board(dirs, b.board);
        RecordingPrompts prompts;
        const PreparedWork work(dirs);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        MainWindow2 window(nullptr, 0, nullptr);
        work.calibration.expectLoaded();
        window.show();
        const fs::path protocols = dirs.home / "PelmoraLab" / "protocols";
        std::string text;
        ASSERT_NO_FATAL_FAILURE(short_step_protocol(protocols, text));
        write_text(protocols / "fast.vspx", text);
        ASSERT_TRUE(window.loadProtocol((protocols / "fast.vspx").string()));
        AcquireThread* thread = window.currentAmp()->getAcquireThread();
        SignalLog log(thread);
        const StartProgress progress(thread, 0, 13 * 80);
        window.findChild<QAction*>("actionPlay")->trigger();
        ASSERT_TRUE(wait_until([&] { return log.count("acquiring(false)") == 1; }, progress));
        QCoreApplication::processEvents();
        GraphMulti* iv = iv_graph(window);
        ASSERT_NE(iv, nullptr);
        ASSERT_FALSE(iv->graphList().empty());
        // The queued frames reach the IV data after the run.
        IVData* data = window.ivData();
        ASSERT_NE(data, nullptr);
        const int last = iv->graphList().back()->selectedChannels().back();
        ASSERT_TRUE(wait_until([&] {
            QCoreApplication::processEvents();
            QMutexLocker lock(&data->getResults()->channel_mutex[last]);
            return data->getResults()->samples[last].size() == 13u;
        }));
        const QString unit = b.amperes ? "A" : "V";
        for (QPelmoraGraph* tile : iv->graphList()) {
            const int c = tile->selectedChannels().front();
            SCOPED_TRACE(c);
            const QImage img = tile->grab().toImage();
            QStringList labels;
            for (const auto& l : tile->gridLabels()) labels << l.text;
            labels << tile->title();
            EXPECT_EQ(labels.join(" ").contains('A'), b.amperes) << labels.join(" | ").toStdString();
            EXPECT_EQ(tile->pointBoxes().size(), 13u);
            expect_iv_tile_readable(*tile, img, unit);
        }
    }
    use_sim_config(nullptr);
}
