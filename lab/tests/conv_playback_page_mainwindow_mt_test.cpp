#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <filesystem>

#include "capture_files.h"
#include "file_conversion/flowfileviewer.h"
#include "file_conversion/flowplayback.h"
#include "graphs/graphmulti.h"
#include "graphs/histogram.h"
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
        prompts.shown.clear();
    }
    void TearDown() override { window.reset(); }
    QAction* action(const char* name) { return window->findChild<QAction*>(name); }
    QList<QMdiSubWindow*> subWindows() { return window->findChild<QMdiArea*>("mdiArea")->subWindowList(); }
    std::string capture(const std::string& name) {
        const std::string path = (dirs.work / name).string();
        SourceFile f{numbered_channels(2), 3000};
        f.metadata.push_back({playback_protocol_item, "sweeps_per_run 3\nmarker 0.001\nmarker 0.002\n"
                                                      "delta_y -50 10 50 0 0\nstimulus_end\n"});
        EXPECT_TRUE(write_capture(path, f));
        return path;
    }
};

TEST_F(PagesInMainWindow, LoadOpensAPlaybackPageWiredToTheWindow) {
    const QString path = QString::fromStdString(capture("run.qrf"));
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
    EXPECT_EQ(subWindows().back()->windowTitle(), "IV Data " + path);

    // Histogram opens a histogram window on the file.
    page->form()->pushButton_Histogram->click();
    EXPECT_EQ(window->findChildren<Histogram*>().size(), 1);
    EXPECT_TRUE(wait_until([&] { return !page->thread()->isRunning(); }));
}

TEST_F(PagesInMainWindow, HistogramActionOpensThePageAndItsHistogram) {
    prompts.file_answer = QString::fromStdString(capture("h.QRF"));
    action("actionHistogram")->trigger();
    EXPECT_EQ(window->findChildren<FlowPlayback*>().size(), 1);
    EXPECT_EQ(window->findChildren<Histogram*>().size(), 1);
    EXPECT_TRUE(prompts.shown.size() == 1 && prompts.shown[0].title == "Open File");
}

TEST_F(PagesInMainWindow, ExportPageWritesItsFoldersWhenTheWindowCloses) {
    action("actionExport_QRF_file")->trigger();
    action("actionExport_QRF_file")->trigger();
    ASSERT_EQ(window->findChildren<FlowFileViewer*>().size(), 2);
    EXPECT_EQ(subWindows().back()->windowTitle(), "QRF Export");
    EXPECT_TRUE(prompts.shown.empty());
    for (FlowFileViewer* page : window->findChildren<FlowFileViewer*>())
        page->form()->lineEdit_DestinationDirectory->setText(QString::fromStdString((dirs.work / "to").string()));
    // The pages go while the window's settings still exist.
    window.reset();
    const std::string saved = read_text(dirs.home / ".pelmora_lab.cfg");
    EXPECT_NE(saved.find("qrf_export_destination_directory = " + (dirs.work / "to").string() + "\n"),
              std::string::npos)
        << saved;
}
