#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>

#include "acq_test_support.h"
#include "graphs/graphmulti.h"
#include "graphs/histogram.h"
#include "graphs/histogram_model.h"
#include "graphs/qpelmoragraph.h"
#include "lab_test_support.h"
#include "pelmora_qrf.h"
#include "shell/program_settings.h"

namespace {

template <class T>
T* child(QWidget& w, const char* name) {
    return w.findChild<T*>(name);
}

std::string write_capture(const std::filesystem::path& dir, const char* name, std::vector<short> raw) {
    const std::string path = (dir / name).string();
    int h = -1;
    qrfw_initialize(&h, path.c_str(), 1, 0, 10000.0, 16, 32800);
    qrfw_set_channel_scale(h, 0, 1e-12);
    qrfw_start_writing_frames(h);
    qrfw_write_samples(h, 0, raw.data(), static_cast<unsigned>(raw.size()));
    qrfw_finalize(h);
    return path;
}

struct PanelFixture : ::testing::Test {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
};

}  // namespace

TEST_F(PanelFixture, FileModeDrawsTheWorkersBarsAndQueuesRestarts) {
    Histogram panel(nullptr, &settings);
    EXPECT_EQ(child<QPushButton>(panel, "Button_Histogram")->text(), "Replot");
    EXPECT_TRUE(child<QLineEdit>(panel, "LineEdit_Histogram")->isHidden());
    EXPECT_EQ(child<QLabel>(panel, "label_Range")->text(), "");
    EXPECT_EQ(child<QSpinBox>(panel, "spinBox_LowerBoundary")->suffix(), " pA");
    EXPECT_EQ(child<QSpinBox>(panel, "spinBox_UpperBoundary")->suffix(), " pA");

    const std::string path = write_capture(dirs.work, "a.qrf", std::vector<short>(2000, 7));
    panel.setFile(QString::fromStdString(path));
    int done = 0;  // counted on the GUI thread, where the results arrive
    QObject::connect(&panel.worker(), &HistogramThread::histogramDone, &panel, [&] { ++done; });
    panel.startHistogramThread();
    panel.startHistogramThread();  // queued behind the running one
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 2 && !panel.worker().isRunning(); }, 30000));
    QTest::qWait(0);
    ASSERT_NE(panel.yStore(), nullptr);
    // The boundaries fit the file: one empty value beside its 7 pA.
    EXPECT_EQ(child<QSpinBox>(panel, "spinBox_LowerBoundary")->value(), 6);
    EXPECT_EQ(child<QSpinBox>(panel, "spinBox_UpperBoundary")->value(), 8);
    QMutexLocker lock(&panel.yStore()->channel_mutex[0]);
    const auto& y = panel.yStore()->samples[0];
    ASSERT_EQ(y.size(), 2u * 3);
    EXPECT_EQ(y[2 * (7 - 6)], 2000.0f);  // the whole file, all at 7 pA
    EXPECT_EQ(std::accumulate(y.begin(), y.end(), 0.0), 4000.0);
    auto* graph = child<GraphMulti>(panel, "graph_Histogram")->graphList().front();
    EXPECT_EQ(graph->selectedChannels(), std::vector<int>{0});
}

TEST_F(PanelFixture, MarkerReadoutsAndNewPlaybackWindows) {
    Histogram panel(nullptr, &settings);
    panel.updateMarkerPositions({15.7e-12, 3.2e-12});
    EXPECT_EQ(child<QLabel>(panel, "label_LowerMarker")->text(), "3 pA");
    EXPECT_EQ(child<QLabel>(panel, "label_UpperMarker")->text(), "16 pA");
    EXPECT_EQ(child<QLabel>(panel, "label_Range")->text(), "13 pA");
    EXPECT_EQ(child<QLabel>(panel, "label_MarkerCount")->text(), "0   Time: 0 s");
    panel.updateMarkerPositions({-1.0, 1.0});
    EXPECT_EQ(child<QLabel>(panel, "label_LowerMarker")->text(), "-2000 pA");
    EXPECT_EQ(child<QLabel>(panel, "label_UpperMarker")->text(), "2000 pA");
    panel.updateMarkerPositions({1e-12});
    EXPECT_EQ(child<QLabel>(panel, "label_Range")->text(), "");

    // A window of 0.1 ... 0.2 s, then three positions keep it but recompute.
    std::vector<short> raw(3000, 0);
    std::fill(raw.begin() + 1000, raw.begin() + 2000, 40);
    panel.setFile(QString::fromStdString(write_capture(dirs.work, "b.qrf", raw)));
    int done = 0;
    QObject::connect(&panel.worker(), &HistogramThread::histogramDone, &panel, [&] { ++done; });
    panel.playbackVMarkersChanged({0.2, 0.1});
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 1 && !panel.worker().isRunning(); }, 30000));
    panel.playbackVMarkersChanged({0.0, 0.05, 0.3});
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 2 && !panel.worker().isRunning(); }, 30000));
    QTest::qWait(0);
    const int lower = child<QSpinBox>(panel, "spinBox_LowerBoundary")->value();
    QMutexLocker lock(&panel.yStore()->channel_mutex[0]);
    EXPECT_EQ(panel.yStore()->samples[0][2 * (40 - lower)], 1000.0f);
}

// Qt reports the worker as not running while it still delivers finished().
// The first run's worker is held inside that delivery (the GUI thread has not
// yet handled it) while each way of asking for a new run is taken: the next
// run must start once the delivery has been handled, not connect to the
// signal being delivered (Qt's start would then wait for the held thread).
TEST_F(PanelFixture, ARunAskedForWhileTheLastOneEndsStartsAfterIt) {
    std::vector<short> raw(3000, 0);
    std::fill(raw.begin() + 1000, raw.begin() + 2000, 40);
    const QString path = QString::fromStdString(write_capture(dirs.work, "e.qrf", raw));
    const struct {
        const char* name;
        std::function<void(Histogram&)> ask;
        double counted;  // samples at 40 pA in the second run
    } cases[] = {
        {"a new playback window", [](Histogram& h) { h.playbackVMarkersChanged({0.2, 0.1}); }, 1000},
        {"three markers, which keep the window", [](Histogram& h) { h.playbackVMarkersChanged({0.0, 0.05, 0.3}); },
         1000},
        {"empty groups hidden", [](Histogram& h) { child<QCheckBox>(h, "checkBox_Zeroes")->toggle(); }, 1000},
        {"Replot", [](Histogram& h) { QMetaObject::invokeMethod(&h, "on_Button_Histogram_clicked"); }, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Histogram panel(nullptr, &settings);
        panel.setFile(path);
        int done = 0;
        QObject::connect(&panel.worker(), &HistogramThread::histogramDone, &panel, [&] { ++done; });

        std::mutex m;
        std::condition_variable cv;
        int runs_ended = 0;
        bool holding = false, moved = false, start_blocked = false;
        QObject::connect(
            &panel.worker(), &QThread::finished, &panel.worker(),
            [&] {
                std::unique_lock lock(m);
                if (runs_ended++ != 0) return;
                holding = true;
                cv.notify_all();
                // An ask that does not come back is blocked in the next start.
                start_blocked = !cv.wait_for(lock, std::chrono::seconds(30), [&] { return moved; });
            },
            Qt::DirectConnection);
        struct Release {
            std::mutex& m;
            std::condition_variable& cv;
            bool& moved;
            ~Release() {
                std::lock_guard lock(m);
                moved = true;
                cv.notify_all();
            }
        } release{m, cv, moved};

        panel.playbackVMarkersChanged({0.1, 0.2});
        {
            // Without handling events: the GUI thread has not seen the run end.
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding; }));
        }
        EXPECT_FALSE(panel.worker().isRunning());
        c.ask(panel);
        {
            std::lock_guard lock(m);
            moved = true;
            cv.notify_all();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return done == 2; }, 30000));
        ASSERT_TRUE(panel.worker().wait(30000));
        QTest::qWait(0);
        {
            std::lock_guard lock(m);
            EXPECT_FALSE(start_blocked) << "the next run was set up while the last one was still ending";
            EXPECT_EQ(runs_ended, 2);
        }
        // The second run counted 0.1 ... 0.2 s: the 1000 samples at 40 pA.
        const int lower = child<QSpinBox>(panel, "spinBox_LowerBoundary")->value();
        QMutexLocker lock(&panel.yStore()->channel_mutex[0]);
        const auto& y = panel.yStore()->samples[0];
        ASSERT_GT(y.size(), std::size_t(2 * (40 - lower)));
        EXPECT_EQ(y[2 * (40 - lower)], c.counted);
    }
}

TEST_F(PanelFixture, FileChoiceChecksExistenceAndExtension) {
    Histogram panel(nullptr, &settings);
    auto* button = child<QToolButton>(panel, "ToolButton_Histogram");
    const std::string upper = write_capture(dirs.work, "c.QRF", {1, 2});
    write_text(dirs.work / "d.txt", "x");
    const QString chosen = QString::fromStdString(upper);
    const QString initial = child<QLineEdit>(panel, "LineEdit_Histogram")->text();
    // A cancelled dialog (no name) asks nothing more and leaves the file named.
    struct Case {
        QString answer;
        QString warning;
        QString named;  // the line edit's text after
    } cases[] = {{"", "", initial},
                 {QString::fromStdString((dirs.work / "none.qrf").string()), "Invalid file name. File does not exist.",
                  initial},
                 {QString::fromStdString((dirs.work / "d.txt").string()),
                  "Invalid file name. Files needs to have \".qrf\" extension.", initial},
                 {chosen, "", chosen},
                 {"", "", chosen}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        prompts.shown.clear();
        prompts.file_answer = c.answer;
        QMetaObject::invokeMethod(&panel, "on_ToolButton_Histogram_clicked");
        ASSERT_GE(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].title, "Open File");
        EXPECT_EQ(child<QLineEdit>(panel, "LineEdit_Histogram")->text(), c.named);
        if (c.warning.isEmpty()) {
            EXPECT_EQ(prompts.shown.size(), 1u);
        } else {
            ASSERT_EQ(prompts.shown.size(), 2u);
            EXPECT_EQ(prompts.shown[1].title, "Error");
            EXPECT_EQ(prompts.shown[1].text, c.warning);
        }
    }
    (void)button;
}

TEST_F(PanelFixture, LiveModeCountsNewSamplesOfChannelZeroAcrossARingWrap) {
    AmpInterface amp(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(amp.valid);
    Histogram panel(nullptr, &settings);
    panel.setAmp(&amp);
    EXPECT_TRUE(child<QPushButton>(panel, "Button_Histogram")->isHidden());
    child<QSpinBox>(panel, "spinBox_LowerBoundary")->setValue(50);  // bounds given backwards
    child<QSpinBox>(panel, "spinBox_UpperBoundary")->setValue(-50);
    child<QCheckBox>(panel, "checkBox_Zeroes")->setChecked(true);
    panel.resetOnStart();
    ASSERT_EQ(panel.liveCounts().counts().size(), 101u);

    AcquireThread* t = amp.getAcquireThread();
    CaptureData& store = t->capture_data;
    store.resize(100, true, 0);
    for (int i = 0; i < 100; ++i) store.samples[0][i] = (i % 10 + 10) * 1e-12f;  // 10 ... 19 pA
    t->record_marker[0] = 60;
    panel.frameReady();
    const auto& counts = panel.liveCounts().counts();
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), 60u);
    t->record_marker[0] = 20;  // wrapped: 60 ... 99, then 0 ... 19
    panel.frameReady();
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), 120u);
    const QString groups = child<QLabel>(panel, "label_MarkerCountLabel")->text();
    ASSERT_TRUE(groups.startsWith("Groups of: "));
    if (groups == "Groups of: 1") {
        EXPECT_EQ(panel.displayLimits().lower, 8);  // one empty bar beside 10 ... 19 pA
        EXPECT_EQ(panel.displayLimits().upper, 20);
    }
    {
        QMutexLocker lock(&panel.yStore()->channel_mutex[0]);
        const auto& y = panel.yStore()->samples[0];
        EXPECT_EQ(std::accumulate(y.begin(), y.end(), 0.0), 240.0);  // two points a bar
    }

    // Stopped and nothing new: the panel lets go of the frames.
    panel.resetOnStop();
    panel.frameReady();
    t->record_marker[0] = 25;
    emit t->frameReady();
    QTest::qWait(0);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), 120u);
}

// A recording of 13 sweeps, one level each (an hKv run): the histogram counts
// the whole file, so every level has its bar; its markers are set around the
// counted values and their read-outs filled; its count axis starts at 0. A
// window from the playback's markers counts that part only, and says so.
TEST_F(PanelFixture, ARecordingOfThirteenLevelsShowsEveryLevelAndSaysWhatItCounts) {
    constexpr int sweeps = 13, per_sweep = 4000;
    std::vector<short> raw;
    std::vector<int> bins;  // where each level counts (below -1.5 pA one above its value)
    for (int k = 0; k < sweeps; ++k) {
        raw.insert(raw.end(), per_sweep, short(-80 + 10 * k));  // -80 ... 40 pA
        ASSERT_TRUE(histogram::bin_pA((-80 + 10 * k) * 1e-12, bins.emplace_back()));
    }
    Histogram panel(nullptr, &settings);
    panel.setFile(QString::fromStdString(write_capture(dirs.work, "hkv.qrf", raw)));
    int done = 0;
    QObject::connect(&panel.worker(), &HistogramThread::histogramDone, &panel, [&] { ++done; });
    panel.startHistogramThread();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 1 && !panel.worker().isRunning(); }, 30000));
    QTest::qWait(0);
    const int lower = child<QSpinBox>(panel, "spinBox_LowerBoundary")->value();
    EXPECT_EQ(lower, bins.front() - 1);
    {
        QMutexLocker lock(&panel.yStore()->channel_mutex[0]);
        const auto& y = panel.yStore()->samples[0];
        for (int k = 0; k < sweeps; ++k) EXPECT_EQ(y.at(2 * (bins[k] - lower)), float(per_sweep)) << k;
    }
    EXPECT_EQ(child<QLabel>(panel, "label_Counted")->text(), "Counting the whole file.");
    EXPECT_EQ(child<QLabel>(panel, "label_LowerMarker")->text(), QString::number(bins.front()) + " pA");
    EXPECT_EQ(child<QLabel>(panel, "label_UpperMarker")->text(), QString::number(bins.back()) + " pA");
    EXPECT_EQ(child<QLabel>(panel, "label_Range")->text(), QString::number(bins.back() - bins.front()) + " pA");
    EXPECT_EQ(child<QLabel>(panel, "label_MarkerCount")->text(), "52000   Time: 5.2 s");  // at 10 kHz
    QPelmoraGraph* graph = child<GraphMulti>(panel, "graph_Histogram")->graphList().front();
    graph->resize(400, 200);
    graph->grab();
    EXPECT_EQ(graph->viewport().y_offset, 0);  // the count axis starts at 0
    EXPECT_GT(graph->viewport().y_range, per_sweep);

    panel.playbackVMarkersChanged({1.2, 0.4});  // the second and third sweeps, 0.4 s each
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 2 && !panel.worker().isRunning(); }, 30000));
    QTest::qWait(0);
    EXPECT_EQ(child<QLabel>(panel, "label_Counted")->text(),
              "Counting 400 ms to 1.2 s of the file: the part between the playback's markers.");
    const int window_lower = child<QSpinBox>(panel, "spinBox_LowerBoundary")->value();
    EXPECT_EQ(window_lower, bins[1] - 1);  // fitted to the window's values
    QMutexLocker lock(&panel.yStore()->channel_mutex[0]);
    const auto& y = panel.yStore()->samples[0];
    EXPECT_EQ(std::accumulate(y.begin(), y.end(), 0.0), 2.0 * 2 * per_sweep);
    EXPECT_EQ(y.at(2 * (bins[1] - window_lower)), float(per_sweep));
    EXPECT_EQ(y.at(2 * (bins[2] - window_lower)), float(per_sweep));
}

// A file of a few picoamperes: the boundaries fit its values, so each value
// has a bar of its own across the graph rather than one bar in 4000; a
// boundary the user sets stays. The read-outs show whole at the panel's
// size, and the times counted read in a unit that suits them.
TEST_F(PanelFixture, BoundariesFitTheFileAndEveryReadoutShowsWhole) {
    std::vector<short> raw;
    std::vector<int> bins;
    for (int i = 0; i < 3000; ++i) raw.push_back(short(i % 5 - 2));  // -2 ... 2 pA
    for (int v = -2; v <= 2; ++v) ASSERT_TRUE(histogram::bin_pA(v * 1e-12, bins.emplace_back()));
    Histogram panel(nullptr, &settings);
    panel.resize(1600, 700);
    panel.show();
    panel.setFile(QString::fromStdString(write_capture(dirs.work, "small.qrf", raw)));
    int done = 0;
    QObject::connect(&panel.worker(), &HistogramThread::histogramDone, &panel, [&] { ++done; });
    panel.startHistogramThread();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 1 && !panel.worker().isRunning(); }, 30000));
    QTest::qWait(0);
    auto* lower = child<QSpinBox>(panel, "spinBox_LowerBoundary");
    auto* upper = child<QSpinBox>(panel, "spinBox_UpperBoundary");
    EXPECT_EQ(lower->value(), *std::min_element(bins.begin(), bins.end()) - 1);
    EXPECT_EQ(upper->value(), *std::max_element(bins.begin(), bins.end()) + 1);
    QPelmoraGraph* graph = child<GraphMulti>(panel, "graph_Histogram")->graphList().front();
    EXPECT_LT(graph->viewport().t_range, 10e-12);  // the bars span the graph

    lower->setValue(-50);  // the user's boundary
    child<QPushButton>(panel, "Button_Histogram")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 2 && !panel.worker().isRunning(); }, 30000));
    QTest::qWait(0);
    EXPECT_EQ(lower->value(), -50);
    {
        QMutexLocker lock(&panel.yStore()->channel_mutex[0]);
        EXPECT_EQ(panel.yStore()->samples[0].size(), std::size_t(2 * (upper->value() + 50 + 1)));
    }

    panel.playbackVMarkersChanged({0.21, 0.0323739});
    EXPECT_EQ(child<QLabel>(panel, "label_Counted")->text(),
              "Counting 32.37 ms to 210 ms of the file: the part between the playback's markers.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 3 && !panel.worker().isRunning(); }, 30000));

    const std::pair<const char*, QString> longest[] = {
        {"label_LowerMarkerLabel", "Lower Marker:"}, {"label_LowerMarker", "-16383 pA"},
        {"label_UpperMarkerLabel", "Upper Marker:"}, {"label_UpperMarker", "-16383 pA"},
        {"label_Range", "32766 pA"},                  {"label_MarkerCountLabel", "Count betw. Markers"},
        {"label_MarkerCount", "4294967295   Time: 4.15 s"}};
    for (const auto& [name, text] : longest) child<QLabel>(panel, name)->setText(text);
    QTest::qWait(0);
    panel.layout()->activate();
    for (const auto& [name, text] : longest) {
        const QLabel* label = child<QLabel>(panel, name);
        EXPECT_GE(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(text)) << name;
    }
}
