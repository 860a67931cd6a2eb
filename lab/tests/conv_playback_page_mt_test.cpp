/*
 * Checks the playback page: how it scans a recorded protocol, plays a capture file section by
 * section into its store, averages sweeps between two markers for the IV graph and reports
 * unreadable files. A test writes a file of computed samples, with a protocol text if it needs
 * one, and calls loadCapture, which starts the playback thread. The store may be compared with
 * file_value once finished() has returned true. IV results arrive as store pointers in the
 * arguments of createIV and are compared with window_mean.
 */
#include <gtest/gtest.h>

#include "tools/step_scan_math.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "capture_files.h"
#include "file_conversion/flowplayback.h"
#include "graphs/graphmulti.h"
#include "graphs/qpelmoragraph.h"
#include "lab_test_support.h"
#include "protocols/protocol.h"
#include "protocols/stimulus_element.h"
#include "shell/program_settings.h"
#include "ui_flowplayback.h"

namespace fs = std::filesystem;

// Lets QSignalSpy keep the store pointers of createIV as QVariant, from which the tests take them
// back with value<CaptureData*>().
Q_DECLARE_METATYPE(CaptureData*)

namespace {

constexpr double scale0 = 1e-12;  // numbered_channels: channel c has scale (c + 1) * 1e-12

// The value qrfr_read_f gives for channel c at position p.
float file_value(int c, std::uint64_t p) {
    // The product is formed in double and rounded to float once, since the stores are compared
    // with it exactly. Channel 2, for example, has scale 3e-12.
    return static_cast<float>(capture_sample(c, p) * (scale0 * (c + 1)));
}

// Mean of file positions [first, last) as the page forms it.
float window_mean(int c, std::uint64_t first, std::uint64_t last) {
    // Sums values already rounded to float, as the store holds them, in long double so that long
    // windows lose little precision. last must be greater than first, as the sum is divided by
    // their difference.
    long double sum = 0;
    for (std::uint64_t p = first; p < last; ++p)
        sum += file_value(c, p);
    return static_cast<float>(sum / static_cast<long double>(last - first));
}

// A protocol text as the recording stores it: the program's own writer. Its
// sweep is one delta segment of sweep_ms.
std::string recorded_protocol(double rate, int sweeps, double hold, std::vector<double> markers, double initial_mv,
                              double step_mv, double sweep_ms = 200) {
    // Takes the sweep length and the delta in milliseconds and millivolts but the markers in
    // seconds and the holding voltage in volts. The sweep length is set twice, in seconds on the
    // protocol and in milliseconds on its one segment.
    Protocol p;
    p.sampling_rate = rate;
    p.sweeps_per_run = sweeps;
    p.sweep_duration = sweep_ms / 1000;
    p.holding_voltage = {hold};
    Stimulus s;
    s.markers = std::move(markers);
    auto delta = std::make_unique<delta_y_element>();
    delta->initial = initial_mv;
    delta->delta = step_mv;
    delta->duration = sweep_ms;
    s.elements.push_back(std::move(delta));
    // The scan reads the first stimulus block alone, so a default stimulus left in front would
    // hide the one built here.
    p.stimuli.clear();  // a new protocol holds a default stimulus
    p.stimuli.push_back(std::move(s));
    std::ostringstream out;
    p.write(out);
    return out.str();
}

}  // namespace

TEST(PlaybackProtocolScan, ReadsTheFirstStimulusBlock) {
    const PlaybackProtocol recorded =
        scan_playback_protocol(recorded_protocol(10000, 5, -0.07, {0.05, 0.02}, -80, 10));
    // Stops the test before the optionals are dereferenced below.
    ASSERT_TRUE(recorded.samplingRate && recorded.sweepsPerRun && recorded.holdingVoltage);
    EXPECT_EQ(*recorded.samplingRate, 10000);
    EXPECT_EQ(*recorded.sweepsPerRun, 5);
    EXPECT_DOUBLE_EQ(*recorded.holdingVoltage, -0.07);
    // The markers keep the order of the text; the scan does not sort them.
    EXPECT_EQ(recorded.markers, (std::vector<double>{0.05, 0.02}));
    ASSERT_EQ(recorded.deltaValues.size(), 1u);
    // The text has millivolts and the scan gives volts: -80 becomes -0.08 and the step of 10
    // becomes 0.01.
    EXPECT_DOUBLE_EQ(recorded.deltaValues[0], -0.08);
    EXPECT_DOUBLE_EQ(recorded.deltaSteps[0], 0.01);

    struct Case {
        const char* name;
        std::string text;
        // An empty optional stands for a value the scan did not find, which differs from a zero in
        // the text.
        std::optional<double> rate;
        std::optional<int> sweeps;
        std::optional<double> hold;
        std::vector<double> markers;
        std::vector<double> deltas;
    };
    // The scan skips comments, blank lines and unknown keywords, lets the last holding voltage win
    // and ignores text after a number. It stops for good at stimulus_end and at a number it cannot
    // read: after "marker nan" the three sweeps are not taken, though the rate before it is kept.
    // 99999999999 does not fit an int and ends the scan in the same way.
    const Case cases[] = {
        {"comments, blanks and the last holding voltage",
         "; sampling_rate 1\n\nsampling_rate 5000\nholding_voltage 0.01\nholding_voltage -0.02\r\nmarker 0.3 trailing\n",
         5000, {}, -0.02, {0.3}, {}},
        {"later blocks are not read",
         "marker 0.1\ndelta_y 20 5 100 0 0\nstimulus_end\nmarker 0.2\ndelta_y 40 5 100 0 0\nsweeps_per_run 9\n", {}, {},
         {}, {0.1}, {0.02}},
        {"an unreadable number ends the scan", "sampling_rate 100\nmarker nan\nsweeps_per_run 3\n", 100, {}, {}, {}, {}},
        {"an integer that overflows ends it", "sweeps_per_run 99999999999\nmarker 1\n", {}, {}, {}, {}, {}},
        {"a keyword alone and an unknown one", "marker\n", {}, {}, {}, {}, {}},
        {"unknown keywords are skipped", "acquire_duration 00:00:01.000000\nsweeps_per_run 2\n", {}, 2, {}, {}, {}},
        {"", "", {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const PlaybackProtocol p = scan_playback_protocol(c.text);
        EXPECT_EQ(p.samplingRate, c.rate) << c.name;
        EXPECT_EQ(p.sweepsPerRun, c.sweeps) << c.name;
        EXPECT_EQ(p.holdingVoltage, c.hold) << c.name;
        EXPECT_EQ(p.markers, c.markers) << c.name;
        EXPECT_EQ(p.deltaValues, c.deltas) << c.name;
    }
}

// Holds one page on temporary folders with recorded prompts. The page keeps a pointer to settings
// and is declared after it, so it is destroyed first. The form belongs to the page, so a test that
// replaces page has to fetch ui again.
class PlaybackPage : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    std::unique_ptr<FlowPlayback> page;
    Ui::FlowPlayback* ui = nullptr;

    void SetUp() override {
        qRegisterMetaType<CaptureData*>();
        prompts.shown.clear();  // what loading the settings reported
        page = std::make_unique<FlowPlayback>(nullptr, &settings);
        ui = page->form();
    }
    // Writes a file of numbered channels, by default at 5e-5 s per sample, which is 20 kHz. With
    // an empty protocol the file gets no protocol item at all, which is not the same as an item
    // with empty text.
    std::string capture(const std::string& name, int channels, std::uint64_t samples, const std::string& protocol = {},
                        double period = 5e-5) {
        SourceFile f{numbered_channels(channels), samples, true, period};
        if (!protocol.empty())
            f.metadata.push_back({playback_protocol_item, protocol});
        const std::string path = (dirs.work / name).string();
        EXPECT_TRUE(write_capture(path, f));
        return path;
    }
    // The thread's last store of its playing flag orders everything it wrote
    // before this thread's reads (QThread's own ending is invisible to
    // ThreadSanitizer).
    bool finished() {
        // Also true for a page that plays nothing, so it can follow a load that failed. A timeout
        // comes back as false, which the callers assert on.
        return wait_until([&] { return !page->thread()->isRunning() && !page->thread()->isPlaying(); });
    }
    std::vector<QString> sections() const {
        std::vector<QString> out;
        for (int i = 0; i < ui->comboBox_Section->count(); ++i)
            out.push_back(ui->comboBox_Section->itemText(i));
        return out;
    }
};

TEST_F(PlaybackPage, StartsEmptyWithTheChooserHidden) {
    EXPECT_EQ(page->objectName(), "FlowPlayback");
    EXPECT_TRUE(ui->ToolButton_Capture->isHidden());
    EXPECT_TRUE(ui->LineEdit_Capture->isHidden());
    EXPECT_EQ(ui->LineEdit_Capture->text(), "test.qrf");
    EXPECT_FALSE(ui->pushButton_IV->isEnabled());
    EXPECT_EQ(ui->comboBox_Section->count(), 0);
    // Changes the shown name without loading anything, so the histogram request below still
    // carries an empty path.
    page->setCaptureFilename("x.qrf");
    EXPECT_EQ(ui->LineEdit_Capture->text(), "x.qrf");
    QSignalSpy hist(page.get(), &FlowPlayback::createHistogram);
    ui->pushButton_Histogram->click();
    ASSERT_EQ(hist.count(), 1);
    EXPECT_EQ(hist.at(0).at(0).toString(), "");
}

TEST_F(PlaybackPage, PlaysAFileWithoutProtocolIntoItsStore) {
    const std::string path = capture("plain.qrf", 3, 2500);
    page->loadCapture(QString::fromStdString(path));
    EXPECT_EQ(sections(), std::vector<QString>{"0"});
    EXPECT_FALSE(ui->pushButton_IV->isEnabled());
    EXPECT_FALSE(ui->checkBox_PlotFull->isEnabled());
    // Without a protocol the whole file counts as one sweep, and the marker pair falls back to 0
    // and 1 ms.
    EXPECT_EQ(page->sweeps(), 1);
    EXPECT_DOUBLE_EQ(page->rate(), 20000.0) << "the file's own rate (period 5e-5)";
    EXPECT_EQ(page->markerPair(), (std::vector<double>{0.0, 0.001}));
    ASSERT_TRUE(finished());
    CaptureData* store = page->playback();
    ASSERT_EQ(store->channel_count, 3);
    for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(store->samples[c].size(), 2500u);
        // 1023 and 1024 lie on either side of the border between the first two passes, and 2499 is
        // the last sample.
        for (std::uint64_t p : {0u, 1023u, 1024u, 2499u})
            EXPECT_EQ(store->samples[c][p], file_value(c, p)) << c << " " << p;
    }
    EXPECT_EQ(ui->graph->graphList().empty(), false);

    QSignalSpy hist(page.get(), &FlowPlayback::createHistogram);
    ui->pushButton_Histogram->click();
    ASSERT_EQ(hist.count(), 1);
    EXPECT_EQ(hist.at(0).at(0).toString().toStdString(), path);
}

TEST_F(PlaybackPage, SectionsCutTheFileAndEachPlaysItsPositions) {
    struct Case {
        std::uint64_t samples;
        std::vector<QString> names;
        int play;
        std::uint64_t first, count;
    };
    // A section holds up to 1200000 samples. One sample more opens a second section with that
    // sample alone, and 3000000 samples leave 600000 for section 2, which starts at 2400000. An
    // empty file has no section, so -1 selects none.
    for (const Case& c : {Case{1200000, {"0"}, 0, 0, 1200000}, Case{1200001, {"0", "1"}, 1, 1200000, 1},
                          Case{3000000, {"0", "1", "2"}, 2, 2400000, 600000}, Case{0, {}, -1, 0, 0}}) {
        const std::string path = capture("s" + std::to_string(c.samples) + ".qrf", 1, c.samples);
        page->loadCapture(QString::fromStdString(path));
        EXPECT_EQ(sections(), c.names) << c.samples;
        // loadCapture has already started section 0; choosing another index plays that one
        // instead.
        if (c.play >= 0)
            ui->comboBox_Section->setCurrentIndex(c.play);
        ASSERT_TRUE(finished());
        // The store holds the chosen section alone, so its index 0 is file position c.first.
        const auto& held = page->playback()->samples[0];
        ASSERT_EQ(held.size(), c.count) << c.samples;
        if (c.count > 0) {
            EXPECT_EQ(held.front(), file_value(0, c.first));
            EXPECT_EQ(held.back(), file_value(0, c.first + c.count - 1));
        }
    }
    // The empty file is not reported as an error either.
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(PlaybackPage, IvAveragesEachSweepBetweenTheMarkers) {
    // Four sweeps of 1000 ms at 20 kHz are 20000 samples each, 80000 in all. The markers at 0.2
    // and 0.1 s are given in reverse, so the averaging has to order them itself: offsets 2000 to
    // 4000 in each sweep.
    const std::string path = capture("iv.qrf", 2, 80000, recorded_protocol(20000, 4, -0.06, {0.2, 0.1}, -80, 10, 1000));
    page->loadCapture(QString::fromStdString(path));
    EXPECT_EQ(page->sweeps(), 4);
    EXPECT_EQ(page->markerPair(), (std::vector<double>{0.2, 0.1})) << "kept in the order of the text";
    EXPECT_TRUE(ui->pushButton_IV->isEnabled());
    EXPECT_TRUE(ui->checkBox_PlotFull->isEnabled());

    QSignalSpy iv(page.get(), &FlowPlayback::createIV);
    QSignalSpy rescale(page.get(), &FlowPlayback::autoScale_iv);
    ui->pushButton_IV->click();
    ASSERT_EQ(iv.count(), 1);
    EXPECT_EQ(rescale.count(), 4);
    const QList<QVariant> args = iv.at(0);
    EXPECT_EQ(args.at(0).toString().toStdString(), path);
    // After the path come the stores of the means, of the voltages and of the line, then the
    // number of points and the voltage step.
    CaptureData* results = args.at(1).value<CaptureData*>();
    CaptureData* results_x = args.at(2).value<CaptureData*>();
    CaptureData* results_line = args.at(3).value<CaptureData*>();
    EXPECT_EQ(args.at(4).toInt(), 4);
    EXPECT_DOUBLE_EQ(args.at(5).toDouble(), 0.01);
    ASSERT_TRUE(results && results_x && results_line);
    ASSERT_EQ(results->channel_count, 2);
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(results->samples[c].size(), 4u);
        ASSERT_EQ(results_x->samples[c].size(), 4u);
        ASSERT_EQ(results_line->samples[c].size(), 4u);
        std::vector<float> m;
        for (int i = 0; i < 4; ++i) {
            // Windows 2000..3999, 22000..23999, 42000..43999, 62000..63999.
            m.push_back(window_mean(c, 2000 + 20000u * i, 4000 + 20000u * i));
            EXPECT_FLOAT_EQ(results->samples[c][i], m[i]) << c << " " << i;
            // The voltage of sweep i is the delta's start plus i steps: -0.08, -0.07, -0.06 and
            // -0.05 V.
            EXPECT_FLOAT_EQ(results_x->samples[c][i], static_cast<float>(-0.08 + 0.01 * i)) << i;
        }
        // The line runs through the first two means: m[0] + i * (m[1] - m[0]), which is 2 * m[1] -
        // m[0] at i = 2 and 3 * m[1] - 2 * m[0] at i = 3.
        const float line[] = {m[0], m[1], 2 * m[1] - m[0], 3 * m[1] - 2 * m[0]};
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(results_line->samples[c][i], line[i], 1e-6f * std::abs(line[i]) + 1e-20f) << i;
    }

    // Plot full switches the step-scan display and the IV action off, and back.
    ui->checkBox_PlotFull->setChecked(true);
    EXPECT_FALSE(ui->pushButton_IV->isEnabled());
    // The box itself stays enabled, or there would be no way back.
    EXPECT_TRUE(ui->checkBox_PlotFull->isEnabled());
    ui->checkBox_PlotFull->setChecked(false);
    EXPECT_TRUE(ui->pushButton_IV->isEnabled());
}

TEST_F(PlaybackPage, IvSweepsBeyondThePlayedSectionAreReadFromTheFile) {
    // Two sweeps of 1300000 samples: the second window lies past section 0.
    const std::string path = capture("long.qrf", 1, 2600000, recorded_protocol(20000, 2, 0, {0.0, 0.01}, 10, 10, 65000));
    page->loadCapture(QString::fromStdString(path));
    QSignalSpy iv(page.get(), &FlowPlayback::createIV);
    // Clicked without waiting for finished(), so the means have to be right however far the
    // playback has got. Section 0 ends at 1200000, before the second window at 1300000..1300200.
    ui->pushButton_IV->click();
    ASSERT_EQ(iv.count(), 1);
    CaptureData* results = iv.at(0).at(1).value<CaptureData*>();
    ASSERT_EQ(results->samples[0].size(), 2u);
    EXPECT_FLOAT_EQ(results->samples[0][0], window_mean(0, 0, 200));
    EXPECT_FLOAT_EQ(results->samples[0][1], window_mean(0, 1300000, 1300200));
}

// A recording cut short (stopped, quit, cut by "Record again" or a disk
// limit) holds fewer samples than its protocol's sweeps: each sweep keeps the
// protocol's length (320 ms at 20 kHz), the last one is drawn as far as it
// goes, and the IV takes the whole sweeps only and says how many.
TEST_F(PlaybackPage, RecordingsCutShortKeepTheProtocolsSweep) {
    constexpr std::uint64_t L = 6400;
    const std::string protocol = recorded_protocol(20000, 13, -0.08, {0.1, 0.2}, -80, 10, 320);
    // A file whose writer never closed it, cut inside its frames: the reader
    // rebuilds its index from the frames that are whole.
    const std::string whole = capture("whole.qrf", 2, 13 * L, protocol);
    const std::string bytes = read_text(whole);
    write_text(dirs.work / "crashed.qrf", bytes.substr(0, bytes.size() * 3 / 5));
    // The number of samples that survive depends on where the frames end, so it is taken from the
    // reader and not calculated from the byte count.
    const std::uint64_t crashed_samples = read_capture((dirs.work / "crashed.qrf").string()).info.total_samples;
    // Keeps the case meaningful: at least one whole sweep must survive and some of the recording
    // must be gone.
    ASSERT_GT(crashed_samples, L);
    ASSERT_LT(crashed_samples, 13 * L);
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t samples;
        int whole_sweeps;
    };
    // The integer quotient by L gives the whole sweeps: 50000 / 6400 is 7, 12900 / 6400 is 2 and
    // 3000 / 6400 is 0.
    const Case cases[] = {
        {"whole", whole, 13 * L, 13},
        {"stopped 2.5 s in", capture("stopped.qrf", 2, 50000, protocol), 50000, 7},
        {"quit during sweep 3", capture("quit.qrf", 2, 2 * L + 100, protocol), 2 * L + 100, 2},
        {"stopped in the first sweep", capture("first.qrf", 2, 3000, protocol), 3000, 0},
        {"never closed", (dirs.work / "crashed.qrf").string(), crashed_samples,
         static_cast<int>(crashed_samples / L)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page->loadCapture(QString::fromStdString(c.path));
        EXPECT_TRUE(prompts.shown.empty());
        EXPECT_EQ(page->sweeps(), 13);
        // Dividing the samples by the sweeps would give 50000 / 13 = 3846 for the stopped
        // recording and put each later window in the wrong place.
        EXPECT_EQ(page->sweepSamples(), L);
        ASSERT_FALSE(ui->graph->graphList().empty());
        // One sweep of the protocol wide, even for the file of 3000 samples, which lasts 0.15 s.
        EXPECT_DOUBLE_EQ(ui->graph->graphList()[0]->viewport().t_range, 0.32);
        ASSERT_TRUE(finished());
        EXPECT_EQ(page->playback()->samples[1].size(), c.samples);

        QSignalSpy iv(page.get(), &FlowPlayback::createIV);
        ui->pushButton_IV->click();
        ASSERT_EQ(iv.count(), 1);
        const QList<QVariant> args = iv.at(0);
        // Argument 4 counts the whole sweeps and argument 6 the sweeps of the protocol; a window
        // title can show the two together.
        EXPECT_EQ(args.at(4).toInt(), c.whole_sweeps) << "points";
        EXPECT_EQ(args.at(6).toInt(), 13) << "the protocol's sweeps";
        EXPECT_EQ(page->ivSweeps(), c.whole_sweeps);
        CaptureData* results = args.at(1).value<CaptureData*>();
        CaptureData* results_x = args.at(2).value<CaptureData*>();
        for (int ch = 0; ch < 2; ++ch) {
            // Without a whole sweep createIV still comes, with stores whose channels are empty.
            ASSERT_EQ(results->samples[ch].size(), static_cast<std::size_t>(c.whole_sweeps));
            ASSERT_EQ(results_x->samples[ch].size(), static_cast<std::size_t>(c.whole_sweeps));
            for (int i = 0; i < c.whole_sweeps; ++i)
                EXPECT_FLOAT_EQ(results->samples[ch][i], window_mean(ch, 2000 + L * i, 4000 + L * i)) << i;
        }
    }
}

// The page shows the file's own values in the file's own unit once its
// section is played: microvolts of a model that records in volts, a few
// picoamperes of noise, not a fixed nanoampere window.
TEST_F(PlaybackPage, TheFirstViewFitsTheFilesValuesInItsUnit) {
    struct Case {
        const char* label;
        double scale;
        const char* units;
    };
    // The unit comes from the brackets in the channel's label; "Ch1" has none and is shown in
    // amperes.
    for (const Case& c : {Case{"0(V)", 2e-10, "V"}, Case{"0(A)", 1e-16, "A"}, Case{"Ch1", 1e-16, "A"}}) {
        SCOPED_TRACE(c.label);
        SourceFile f{{{c.label, c.scale}}, 30000, true, 5e-5};
        const std::string path = (dirs.work / "u.qrf").string();
        ASSERT_TRUE(write_capture(path, f));
        // A new page for each case, so that no view or unit is carried over from the last one.
        page = std::make_unique<FlowPlayback>(nullptr, &settings);
        ui = page->form();
        page->resize(800, 600);
        page->show();
        page->loadCapture(QString::fromStdString(path));
        EXPECT_EQ(page->units(), c.units);
        ASSERT_TRUE(finished());
        // The thread's signals are queued to the page, and the thread can be finished before they
        // are delivered. The view is fitted to the values after this.
        QCoreApplication::sendPostedEvents();
        const graph::Extent held = ui->graph->graphList()[0]->heldValues();
        ASSERT_FALSE(held.empty);
        const graph::Viewport v = ui->graph->graphList()[0]->viewport();
        // The lower edge of the view is -y_offset. The view has to enclose the held values and
        // still be less than three times their span, so a fixed window far larger than the signal
        // fails.
        EXPECT_LE(-v.y_offset, held.lo);
        EXPECT_GE(-v.y_offset + v.y_range, held.hi);
        EXPECT_LT(v.y_range, 3 * (held.hi - held.lo));
        ui->graph->graphList()[0]->grab();
        EXPECT_TRUE(ui->graph->graphList()[0]->title().contains(c.units)) << ui->graph->graphList()[0]->title().toStdString();
    }
}

// The thread queues one update while the page has not taken the last: a
// page that was busy the whole time gets one, then the end, which draws what
// the last passes wrote.
TEST_F(PlaybackPage, UpdatesArePacedAndTheLastPassIsDrawn) {
    const std::string path = capture("paced.qrf", 2, 300000);
    page->resize(800, 600);
    page->show();
    // Connected before the load so that the first update is counted. The spy counts as the signal
    // is emitted, not when the page receives it.
    QSignalSpy updates(page->thread(), &PlaybackThread::updateData);
    page->loadCapture(QString::fromStdString(path));
    // Blocks the thread the page lives on, so the page cannot take an update. The 293 passes over
    // 300000 samples therefore queue one.
    page->thread()->wait();
    EXPECT_EQ(updates.count(), 1);
    // Delivers the waiting update and the end of the playback to the page.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QPelmoraGraph* graph = ui->graph->graphList()[0];
    const QImage shown = graph->grab().toImage();
    // A forced redraw must not change the picture, which shows that the end of the playback had
    // already drawn the last passes.
    ui->graph->update_graphs();
    EXPECT_EQ(graph->grab().toImage(), shown);
    EXPECT_EQ(page->playback()->samples[1][299999], file_value(1, 299999));
}

TEST_F(PlaybackPage, DegenerateProtocolsComputeNothingHarmful) {
    struct Case {
        const char* name;
        std::string protocol;
        std::uint64_t samples;
        bool iv_enabled;
        std::size_t results;  // samples per channel after IV
        bool nan;
    };
    // Equal markers make an empty window, and markers at 5 and 6 s lie at sample 100000 and beyond
    // in a file of 4000; both give NaN for each sweep. Fifty sweeps in ten samples leave no whole
    // sweep and so no result, while the button stays enabled. Zero sweeps disable it.
    const Case cases[] = {
        {"markers at one position", recorded_protocol(20000, 3, 0, {0.01, 0.01}, 10, 10, 50), 3000, true, 3, true},
        {"no delta_y line", "sampling_rate 20000\nsweeps_per_run 2\nmarker 0 \nmarker 0.001\n", 3000, true, 2, false},
        {"more sweeps than samples", "sweeps_per_run 50\n", 10, true, 0, false},
        {"no sweeps", "sweeps_per_run 0\n", 100, false, 0, false},
        {"markers past the file", recorded_protocol(20000, 2, 0, {5.0, 6.0}, 10, 10, 100), 4000, true, 2, true},
    };
    const int wide_channels = capture_max_channels + 16;
    for (const Case& c : cases) {
        page = std::make_unique<FlowPlayback>(nullptr, &settings);
        ui = page->form();
        page->loadCapture(QString::fromStdString(capture("d.qrf", 1, c.samples, c.protocol)));
        EXPECT_EQ(ui->pushButton_IV->isEnabled(), c.iv_enabled) << c.name;
        QSignalSpy iv(page.get(), &FlowPlayback::createIV);
        // Calls the slot directly, because click() does nothing on the disabled button of the case
        // without sweeps.
        QMetaObject::invokeMethod(page.get(), "on_pushButton_IV_clicked");
        ASSERT_EQ(iv.count(), 1) << c.name;
        const auto& r = iv.at(0).at(1).value<CaptureData*>()->samples[0];
        ASSERT_EQ(r.size(), c.results) << c.name;
        for (float v : r)
            EXPECT_EQ(std::isnan(v), c.nan) << c.name;
        ASSERT_TRUE(finished());
        // Comes after finished(), so the playback thread no longer reads the file when it is
        // removed.
        fs::remove(dirs.work / "d.qrf");
    }

    // More file channels than a store holds: the stores keep the first ones.
    page->loadCapture(QString::fromStdString(
        capture("wide.qrf", wide_channels, 40, recorded_protocol(20000, 2, 0, {0, 0.0005}, 10, 10, 1))));
    QSignalSpy iv(page.get(), &FlowPlayback::createIV);
    ui->pushButton_IV->click();
    ASSERT_EQ(iv.count(), 1);
    CaptureData* results = iv.at(0).at(1).value<CaptureData*>();
    EXPECT_EQ(results->channel_count, capture_max_channels);
    // The last channel the store keeps. A sweep of 1 ms is 20 samples, so the second starts at 20,
    // and markers at 0 and 0.5 ms make its window 20..30.
    EXPECT_FLOAT_EQ(results->samples[capture_max_channels - 1][1], window_mean(capture_max_channels - 1, 20, 30));
    ASSERT_TRUE(finished());
    EXPECT_EQ(page->playback()->channel_count, capture_max_channels);
}

TEST_F(PlaybackPage, MarkerReportsKeepAndForwardANewPair) {
    QSignalSpy moved(page.get(), &FlowPlayback::playbackVMarkersChanged);
    // Before any load there is no pair to compare with.
    emit ui->graph->updateMarkerPositions({0.3, 0.1});
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved.at(0).at(0).value<std::vector<double>>(), (std::vector<double>{0.3, 0.1}));

    page->loadCapture(QString::fromStdString(capture("m.qrf", 1, 100, recorded_protocol(20000, 2, 0, {0.02, 0.05}, 1, 1))));
    EXPECT_EQ(page->markerPair(), (std::vector<double>{0.02, 0.05}));
    moved.clear();
    // A report that is not a pair is neither kept nor forwarded.
    page->updateMarkerPositions({0.1});
    page->updateMarkerPositions({0.1, 0.2, 0.3});
    page->updateMarkerPositions({0.05, 0.02});  // the kept pair once sorted
    EXPECT_EQ(moved.count(), 0);
    page->updateMarkerPositions({0.04, 0.01});
    ASSERT_EQ(moved.count(), 1);
    // The new pair is kept in the order it was reported, although it is compared sorted.
    EXPECT_EQ(page->markerPair(), (std::vector<double>{0.04, 0.01}));

    // A file whose text has three markers keeps the pair.
    page->loadCapture(
        QString::fromStdString(capture("three.qrf", 1, 100, recorded_protocol(20000, 2, 0, {0.1, 0.2, 0.3}, 1, 1))));
    // Three markers do not make a pair, so loading leaves the one from the last report.
    EXPECT_EQ(page->markerPair(), (std::vector<double>{0.04, 0.01}));
}

// The expected window is worked out from the same text with the program's own settledWindow
// instead of fixed numbers, so the test follows a change of that rule.
TEST_F(PlaybackPage, WithoutMarkersTheWindowSitsOnTheSettledDeltaSegment) {
    const std::string text = recorded_protocol(20000, 2, 0, {}, -80, 10);
    Protocol p;
    std::istringstream in(text);
    // An empty string from read means that the text was accepted.
    ASSERT_EQ(p.read(in), "");
    std::vector<pelmora_stimulus_segment_ex> segments;
    p.stimuli.front().appendSegments(segments);
    const auto [start, end] = step_scan::settledWindow(segments);
    // Rules out the fallback pair, which starts at 0; otherwise the comparison below could not
    // tell the two apart.
    ASSERT_GT(start, 0.0);
    page->loadCapture(QString::fromStdString(capture("n.qrf", 1, 100, text)));
    EXPECT_EQ(page->markerPair(), (std::vector<double>{start, end}));
}

TEST_F(PlaybackPage, UnreadableFilesAreReportedAndLeaveThePageEmpty) {
    const std::string good = capture("good.qrf", 2, 3000, recorded_protocol(20000, 2, 0, {0, 0.01}, 1, 1));
    write_text(dirs.work / "foreign.qrf", std::string(5000, 'q'));
    std::string cut = read_text(good);
    write_text(dirs.work / "cut.qrf", cut.substr(0, 30));

    // A good file goes first, so that sections, buttons or channels left over from it would show
    // after a failed load.
    page->loadCapture(QString::fromStdString(good));
    ASSERT_TRUE(finished());
    for (const char* name : {"foreign.qrf", "cut.qrf", "missing.qrf"}) {
        prompts.shown.clear();
        const QString path = QString::fromStdString((dirs.work / name).string());
        page->loadCapture(path);
        ASSERT_EQ(prompts.shown.size(), 1u) << name;
        EXPECT_EQ(prompts.shown[0].title, "Error");
        EXPECT_EQ(prompts.shown[0].text, "Unable to read the capture file: " + path);
        EXPECT_EQ(ui->comboBox_Section->count(), 0);
        EXPECT_FALSE(ui->pushButton_IV->isEnabled());
        EXPECT_FALSE(ui->checkBox_PlotFull->isEnabled());
        EXPECT_EQ(page->playback()->channel_count, 0);
        // With no section in the list this selects nothing, and no playback may start from it.
        ui->comboBox_Section->setCurrentIndex(0);
        ASSERT_TRUE(finished());
    }
    // A failed load must not keep the page from playing the next readable file.
    page->loadCapture(QString::fromStdString(good));
    EXPECT_EQ(sections(), std::vector<QString>{"0"});
    ASSERT_TRUE(finished());
    EXPECT_EQ(page->playback()->samples[1].size(), 3000u);
}

// An empty answer is a cancelled dialog and brings no warning. "a.txt" is never written, so it is
// turned down by its name alone, while ".QRF" in capitals is accepted. The case that loads comes
// last, because the others expect an empty section list.
TEST_F(PlaybackPage, HiddenChooserAcceptsOnlyCaptureFileNames) {
    const std::string path = capture("UP.QRF", 1, 100);
    struct Case {
        QString answer;
        bool warned;
        bool loaded;
    };
    for (const Case& c : {Case{"", false, false}, Case{QString::fromStdString((dirs.work / "a.txt").string()), true, false},
                          Case{QString::fromStdString(path), false, true}}) {
        prompts.shown.clear();
        prompts.file_answer = c.answer;
        QMetaObject::invokeMethod(page.get(), "on_ToolButton_Capture_clicked");
        ASSERT_GE(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].title, "Open File");
        // The file dialog counts as the first prompt and the warning as the second.
        EXPECT_EQ(prompts.shown.size(), c.warned ? 2u : 1u) << c.answer.toStdString();
        if (c.warned) {
            EXPECT_EQ(prompts.shown[1].title, "Error");
            EXPECT_EQ(prompts.shown[1].text, "Invalid file name. Files needs to have \".qrf\" extension.");
            EXPECT_EQ(prompts.shown[1].buttons, QStringList{"OK"});
        }
        EXPECT_EQ(ui->comboBox_Section->count(), c.loaded ? 1 : 0);
        if (c.loaded) {
            EXPECT_EQ(ui->LineEdit_Capture->text(), c.answer);
        }
    }
    ASSERT_TRUE(finished());
}

TEST_F(PlaybackPage, ClosingWhilePlayingJoinsTheThread) {
    const std::string path = capture("big.qrf", 8, 1200000);
    for (int round = 0; round < 3; ++round) {
        page->loadCapture(QString::fromStdString(path));
        // Accepts both outcomes, a thread still running or a store already set up, so the check
        // does not depend on timing.
        EXPECT_TRUE(page->thread()->isRunning() || page->playback()->channel_count == 8);
        // Destroys the page right after the load, most likely during the playback of 8 * 1200000
        // values. The page has to end its thread before its store goes.
        page.reset();
        page = std::make_unique<FlowPlayback>(nullptr, &settings);
        ui = page->form();
    }
    // Switching sections in quick succession waits for each pass in turn.
    page->loadCapture(QString::fromStdString(path));
    ui->checkBox_PlotFull->setChecked(true);
    // Loads again without waiting, so the page has to end the running pass before the store is set
    // up anew. The full size and the last value checked below belong to this second load.
    page->loadCapture(QString::fromStdString(path));
    ASSERT_TRUE(finished());
    EXPECT_EQ(page->playback()->samples[7].size(), 1200000u);
    EXPECT_EQ(page->playback()->samples[7][1199999], file_value(7, 1199999));
}
