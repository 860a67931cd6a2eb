/*
 * Triggers the main window's capture file actions and checks the pages, graph windows, titles and
 * saved settings that result. A test writes a capture file, stores its path as the answer to the
 * file prompt and then triggers the action, in that order, because the action asks for the file
 * while it runs. Loading a page starts its playback thread, so the tests that press the IV button
 * wait for that thread before they go on. The window works on temporary folders and is destroyed
 * before them.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <filesystem>
#include <sstream>

#include "capture_files.h"
#include "file_conversion/flowfileviewer.h"
#include "file_conversion/flowplayback.h"
#include "graphs/graphmulti.h"
#include "graphs/histogram.h"
#include "graphs/qpelmoragraph.h"
#include "protocols/protocol.h"
#include "protocols/stimulus_element.h"
#include "iv_tile_checks.h"
#include "lab_test_support.h"
#include "shell/mainwindow2.h"
#include "ui_flowfileviewer.h"
#include "ui_flowplayback.h"

class PagesInMainWindow : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<MainWindow2> window;

    void SetUp() override {
        use_no_amplifiers(dirs);
        window = std::make_unique<MainWindow2>(nullptr, 0, nullptr);
        // Drops whatever building the window reported, so that the tests can count prompts from
        // zero.
        prompts.shown.clear();
    }
    void TearDown() override { window.reset(); }
    // The lookup is by object name and gives null for a name the window does not have, which the
    // callers do not check.
    QAction* action(const char* name) { return window->findChild<QAction*>(name); }
    // The list comes in order of creation, so back() is the window opened last.
    QList<QMdiSubWindow*> subWindows() { return window->findChild<QMdiArea*>("mdiArea")->subWindowList(); }
    std::string capture(const std::string& name) {
        const std::string path = (dirs.work / name).string();
        // Two channels of 3000 samples, with a protocol of three sweeps, two markers and a delta
        // that starts at -50 mV.
        SourceFile f{numbered_channels(2), 3000};
        f.metadata.push_back({playback_protocol_item, "sweeps_per_run 3\nmarker 0.001\nmarker 0.002\n"
                                                      "delta_y -50 10 50 0 0\nstimulus_end\n"});
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns the path.
        EXPECT_TRUE(write_capture(path, f));
        return path;
    }
};

TEST_F(PagesInMainWindow, LoadOpensAPlaybackPageWiredToTheWindow) {
    const QString path = QString::fromStdString(capture("run.qrf"));
    // Compared as a difference, so the test does not depend on how many windows the main window
    // opens with.
    const int before = static_cast<int>(subWindows().size());
    prompts.file_answer = path;
    action("actionLoad_QRF_file")->trigger();
    ASSERT_EQ(window->findChildren<FlowPlayback*>().size(), 1);
    FlowPlayback* page = window->findChildren<FlowPlayback*>()[0];
    EXPECT_EQ(static_cast<int>(subWindows().size()), before + 1);
    EXPECT_EQ(subWindows().back()->windowTitle(), path);
    EXPECT_EQ(page->form()->comboBox_Section->count(), 1);
    EXPECT_EQ(page->sweeps(), 3);

    // IV opens the window's IV graph on the page's stores.
    const int graphs = static_cast<int>(window->findChildren<GraphMulti*>().size());
    page->form()->pushButton_IV->click();
    EXPECT_EQ(static_cast<int>(window->findChildren<GraphMulti*>().size()), graphs + 1);
    // No sweep count follows the path, as it does for a recording that was cut short.
    EXPECT_EQ(subWindows().back()->windowTitle(), "IV Data " + path);

    // Histogram opens a histogram window on the file.
    page->form()->pushButton_Histogram->click();
    EXPECT_EQ(window->findChildren<Histogram*>().size(), 1);
    EXPECT_TRUE(wait_until([&] { return !page->thread()->isRunning(); }));
}

// The IV window of a recording says when it holds fewer points than the
// protocol's sweeps, labels the values in the file's unit and spans the
// protocol's steps (-80 to 40 mV), also for a recording stopped in its first
// sweep, which has no point. Its tiles draw every point whole and name their
// value ends each with its unit, nanovolts included.
TEST_F(PagesInMainWindow, IvWindowNamesItsSweepsAndTheFilesUnit) {
    Protocol protocol;
    protocol.sweeps_per_run = 13;
    protocol.sweep_duration = 0.32;
    // Removes the default elements, so that the delta below is the whole sweep.
    protocol.stimuli.front().elements.clear();
    auto delta = std::make_unique<delta_y_element>();
    delta->initial = -80;
    // In milliseconds, while sweep_duration is in seconds; both have to describe the same 320 ms.
    delta->duration = 320;
    protocol.stimuli.front().elements.push_back(std::move(delta));
    std::ostringstream text;
    protocol.write(text);
    struct Case {
        const char* label;
        double scale;
        std::uint64_t samples;
        const char* title_end;
        const char* units;
        int points;
    };
    // At 5e-5 s per sample a sweep of 0.32 s has 6400 samples. 50000 samples hold 7.8 sweeps, so 7
    // points; 13 * 6400 holds them all and the title gets no suffix; 3000 samples end inside the
    // first sweep and give no point.
    for (const Case& c : {Case{"0(V)", 1e-12, 50000, " (7 of 13 sweeps)", "V vs", 7},
                          Case{"0(A)", 1e-12, 13 * 6400, "", "A vs", 13},
                          Case{"0(V)", 1e-11, 13 * 6400, "", "V vs", 13},
                          Case{"0(A)", 1e-12, 3000, " (0 of 13 sweeps)", "A vs", 0},
                          Case{"0(V)", 1e-12, 3000, " (0 of 13 sweeps)", "V vs", 0}}) {
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.samples));
        const std::string path = (dirs.work / (std::to_string(c.samples) + "_" + std::to_string(c.scale) + c.label + ".qrf")).string();
        SourceFile f{{{c.label, c.scale}}, c.samples, true, 5e-5};
        f.metadata.push_back({playback_protocol_item, text.str()});
        ASSERT_TRUE(write_capture(path, f));
        prompts.file_answer = QString::fromStdString(path);
        action("actionLoad_QRF_file")->trigger();
        // Pages of earlier cases stay open, so the one just loaded is the last.
        FlowPlayback* page = window->findChildren<FlowPlayback*>().back();
        page->form()->pushButton_IV->click();
        EXPECT_EQ(subWindows().back()->windowTitle(), QString::fromStdString("IV Data " + path + c.title_end));
        auto* iv = subWindows().back()->findChild<GraphMulti*>();
        ASSERT_NE(iv, nullptr);
        ASSERT_FALSE(iv->graphList().empty());
        QPelmoraGraph* tile = iv->graphList()[0];
        iv->resize(600, 400);
        tile->resize(600, 400);
        tile->grab();
        EXPECT_TRUE(tile->title().contains(c.units)) << tile->title().toStdString();
        // The protocol's steps, from a fifth of their span before the first.
        const graph::Viewport v = tile->viewport();
        // The left edge is -t_offset. Thirteen steps of 10 mV span 0.13 V, so the view runs from
        // -0.08 - 0.026 = -0.106 V to -0.08 + 0.143 = 0.063 V, whether or not the recording has
        // points.
        EXPECT_NEAR(-v.t_offset, -0.08 - 0.2 * 0.13, 1e-7);
        EXPECT_NEAR(v.t_range - v.t_offset, -0.08 + 1.1 * 0.13, 1e-7);

        // The least height a results tile may have, and a narrow width, is where labels and points
        // are most likely to be cut.
        tile->resize(120, QPelmoraGraph::resultsMinimumHeight(tile->font()));
        tile->autoScale();
        const QImage img = tile->grab().toImage();
        EXPECT_EQ(tile->pointBoxes().size(), static_cast<std::size_t>(c.points));
        // The first letter of "V vs" or "A vs" is the bare unit.
        expect_iv_tile_readable(*tile, img, QString(c.units).left(1));
        EXPECT_TRUE(wait_until([&] { return !page->thread()->isRunning(); }));
    }
}

TEST_F(PagesInMainWindow, HistogramActionOpensThePageAndItsHistogram) {
    prompts.file_answer = QString::fromStdString(capture("h.QRF"));
    action("actionHistogram")->trigger();
    EXPECT_EQ(window->findChildren<FlowPlayback*>().size(), 1);
    EXPECT_EQ(window->findChildren<Histogram*>().size(), 1);
    // One prompt means that the file dialog was not followed by an error, although the extension
    // is in capitals.
    EXPECT_TRUE(prompts.shown.size() == 1 && prompts.shown[0].title == "Open File");
}

TEST_F(PagesInMainWindow, ExportPageWritesItsFoldersWhenTheWindowCloses) {
    action("actionExport_QRF_file")->trigger();
    action("actionExport_QRF_file")->trigger();
    // The second trigger opens another page instead of going back to the first.
    ASSERT_EQ(window->findChildren<FlowFileViewer*>().size(), 2);
    EXPECT_EQ(subWindows().back()->windowTitle(), "QRF Export");
    EXPECT_TRUE(prompts.shown.empty());
    // Both pages get the same folder, so the saved value does not depend on which page is
    // destroyed last.
    for (FlowFileViewer* page : window->findChildren<FlowFileViewer*>())
        page->form()->lineEdit_DestinationDirectory->setText(QString::fromStdString((dirs.work / "to").string()));
    // The pages go while the window's settings still exist.
    window.reset();
    const std::string saved = read_text(dirs.home / ".pelmora_lab.cfg");
    EXPECT_NE(saved.find("qrf_export_destination_directory = " + (dirs.work / "to").string() + "\n"),
              std::string::npos)
        << saved;
}
