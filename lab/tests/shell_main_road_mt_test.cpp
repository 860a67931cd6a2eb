// The main road of a new user on the simulated amplifier: a first start from
// a fresh working directory (the shipped protocols beside the program, as
// scripts/run.sh gives it) and an empty home, Play, Record, Stop, and a
// second start; and every shipped protocol played on the default amplifier.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QImage>
#include <QMutexLocker>
#include <QScopeGuard>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "acq_test_support.h"
#include "capture_files.h"
#include "graphs/graphmulti.h"
#include "graphs/qpelmoragraph.h"
#include "lab_test_support.h"
#include "model_cell.h"
#include "pelmora_amp.h"
#include "protocols/protocol.h"
#include "shell/library_errors.h"
#include "shell/mainwindow2.h"
#include "shell/program_settings.h"
#include "tools/iv_data.h"
#include "tools/step_scan_math.h"

namespace {

namespace fs = std::filesystem;
namespace sim = pelmora::sim;

void ship_protocols(const fs::path& work) {
    fs::copy(fs::path(LAB_CHECKOUT_DIR) / "protocols", work / "protocols", fs::copy_options::recursive);
}

std::vector<QString> titles(const std::vector<PromptRecord>& shown) {
    std::vector<QString> out;
    for (const auto& p : shown) out.push_back(p.title);
    return out;
}

// Regular files of a folder with their last write times.
std::map<std::string, fs::file_time_type> files_of(const fs::path& dir) {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = e.last_write_time();
    return out;
}

// Pixels of the graph in the colour of one of its channels.
int trace_pixels(QPelmoraGraph* g) {
    QImage img(g->size(), QImage::Format_RGB32);
    g->render(&img);
    std::vector<QColor> colours;
    for (int c : g->selectedChannels()) {
        const graph::Rgb rgb = graph::channel_colour(c);
        colours.emplace_back(graph::colour_byte(rgb.r), graph::colour_byte(rgb.g), graph::colour_byte(rgb.b));
    }
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += std::find(colours.begin(), colours.end(), img.pixelColor(x, y)) != colours.end();
    return n;
}

// The IV points the channels hold together: what the IV has taken so far.
long long iv_points(IVData* iv, const std::vector<int>& channels) {
    long long n = 0;
    for (int ch : channels) n += static_cast<long long>(iv->getResults()->samples[ch].size());
    return n;
}

TEST(MainRoad, FirstStartPlayRecordStopAndASecondStart) {
    IsolatedDirs dirs;
    unsetenv("PELMORA_SIM_CONFIG");  // the default simulated amplifier
    ship_protocols(dirs.work);
    RecordingPrompts prompts;
    const fs::path user_protocols = dirs.home / "PelmoraLab" / "protocols";
    std::string last_protocol;
    std::map<std::string, fs::file_time_type> after_first_start;
    {
        MainWindow2 window(nullptr, 0, nullptr);
        // The settings' box only: a missing calibration is made, not reported.
        EXPECT_EQ(titles(prompts.shown), std::vector<QString>{"Amplifier Configuration"});
        EXPECT_EQ(library_error_count(), 0u);
        after_first_start = files_of(dirs.work);
        EXPECT_FALSE(after_first_start.empty());  // the calibration made at this first start
        for (const char* shipped : {"default.vspx", "hKv_-80mV_40mV.vspx", "hERG_-70mV_40mV_-30mV_-70mV.vspx"})
            EXPECT_TRUE(fs::exists(user_protocols / shipped)) << shipped;
        EXPECT_EQ(window.protocolFilename(), (user_protocols / "default.vspx").string());
        window.show();

        AmpInterface* amp = window.currentAmp();
        ASSERT_NE(amp, window.standbyAmp());
        AcquireThread* thread = amp->getAcquireThread();
        pelmora_hw_props hw{};
        ASSERT_EQ(pelmora_get_hw_props(amp->getHandle(), &hw), 0);
        ASSERT_GT(hw.nchans, 0);
        int frames = 0;
        QObject::connect(thread, &AcquireThread::frameReady, &window, [&] { ++frames; });

        // Play: live traces in every channel's store, drawn in the graph, until Stop.
        QElapsedTimer playing;
        playing.start();
        window.findChild<QAction*>("actionPlay")->trigger();
        const int half_second = static_cast<int>(0.5 / hw.sample_period_min);
        // The ring positions up to half a second: what the wait counts as progress.
        auto filled = [&] {
            long long n = 0;
            for (int c = 0; c < hw.nchans; ++c) n += std::clamp(thread->record_marker[c].load(), 0, half_second);
            return n;
        };
        ASSERT_TRUE(wait_until([&] { return frames >= 5 && filled() == static_cast<long long>(hw.nchans) * half_second; },
                               filled));
        EXPECT_TRUE(window.isAcquiring());
        ASSERT_FALSE(window.graphs().empty());
        ASSERT_FALSE(window.graphs()[0]->graphList().empty());
        EXPECT_GT(trace_pixels(window.graphs()[0]->graphList()[0]), 0);

        // Record for 1.5 s of the stream, then Stop. The stream's time, not the
        // wall's: a loaded machine computes the simulated board's cells more
        // slowly than real time, and the board's clock waits for them.
        window.findChild<QAction*>("actionRecord")->trigger();
        ASSERT_TRUE(wait_until([&] { return !window.lastRecordFilename().empty(); }));
        const std::string capture = window.lastRecordFilename();
        // Channel 0's ring position, followed from here: every sample it passes
        // was written to the file before it. A lap missed between two looks
        // only makes the recording longer.
        std::size_t ring = 0;
        {
            QMutexLocker lock(&thread->capture_data.channel_mutex[0]);
            ring = thread->capture_data.samples[0].size();
        }
        ASSERT_GT(ring, 0u);
        long long streamed = 0;
        int at = thread->record_marker[0];
        const long long wanted = std::llround(1.5 / hw.sample_period_min);
        ASSERT_TRUE(wait_until(
            [&] {
                const int now = thread->record_marker[0];
                if (at >= 0 && now >= 0) streamed += (now - at + static_cast<long long>(ring)) % static_cast<long long>(ring);
                at = now;
                return streamed >= wanted;
            },
            [&] { return streamed; }))
            << "the stream stalled";
        EXPECT_TRUE(window.isAcquiring());
        window.findChild<QAction*>("actionStop")->trigger();
        const double played_for = playing.elapsed() / 1000.0;
        EXPECT_FALSE(window.isAcquiring());

        const FileData d = read_capture(capture);
        ASSERT_EQ(d.info.channels, hw.nchans) << capture;
        EXPECT_NE(d.info.index_offset, 0u);  // finalized
        EXPECT_GE(d.info.total_samples, static_cast<std::uint64_t>(streamed));
        const double seconds = d.info.total_samples * d.info.sample_period;
        // The stream runs no faster than real time (queued samples from before
        // the Record may go into the file on a slow machine).
        EXPECT_LE(seconds, played_for);
        for (int c = 0; c < hw.nchans; ++c) EXPECT_EQ(d.raw[c].size(), d.info.total_samples) << "channel " << c;
        std::ostringstream text;
        window.protocol()->write(text);
        ASSERT_FALSE(d.metadata_ids.empty());
        EXPECT_EQ(d.metadata_ids[0], 4096);
        EXPECT_EQ(d.metadata[0], text.str());

        // The user picks another protocol; the next start opens it.
        last_protocol = (user_protocols / "hKv_-80mV_40mV.vspx").string();
        prompts.file_answer = QString::fromStdString(last_protocol);
        window.findChild<QAction*>("actionOpen_Protocol")->trigger();
        EXPECT_EQ(window.protocolFilename(), last_protocol);
        // Library errors reach the user as "Error" boxes once the window drains its queue.
        wait_until([&] { return library_error_count() == 0; });
        for (const auto& p : prompts.shown) EXPECT_NE(p.title, "Error") << p.text.toStdString();
        fs::remove(capture);
    }
    prompts.shown.clear();
    {
        MainWindow2 window(nullptr, 0, nullptr);
        EXPECT_EQ(window.protocolFilename(), last_protocol);
        EXPECT_TRUE(prompts.shown.empty()) << prompts.shown.front().title.toStdString();
        // No calibration ran: the working directory is as the first start left it.
        std::map<std::string, fs::file_time_type> now = files_of(dirs.work);
        now.erase("suspend.info");
        after_first_start.erase("suspend.info");
        EXPECT_EQ(now, after_first_start);
    }
}

// Each shipped protocol plays on the default amplifier: it programs without a
// library error and records its sweeps (the gap-free default until stopped).
TEST(MainRoad, ShippedProtocolsPlayOnTheDefaultAmplifier) {
    IsolatedDirs dirs;
    unsetenv("PELMORA_SIM_CONFIG");
    RecordingPrompts prompts;
    ProgramSettings settings(0, nullptr);
    settings.setRecordDirectory(dirs.work.string());
    auto amp = std::make_unique<AmpInterface>(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(amp->valid);
    pelmora_error_set_callback(amp->getHandle(), queue_library_error);
    take_library_errors();
    AcquireThread* thread = amp->getAcquireThread();
    SignalLog log(thread);
    const struct {
        const char* file;
        double seconds;  // of the whole recording; 0: runs until stopped
    } cases[] = {
        {"hKv_-80mV_40mV.vspx", 13 * 0.32},
        {"hERG_-70mV_40mV_-30mV_-70mV.vspx", 2.2},
        {"default.vspx", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Protocol p;
        ASSERT_EQ(p.load((fs::path(LAB_CHECKOUT_DIR) / "protocols" / c.file).string()), "");
        const std::string ended = "log:Protocol ended: " + p.file_name;
        const int frames = log.count("frameReady");
        thread->setProtocol(&p);
        thread->record = true;
        thread->capture_filename.clear();
        const StartProgress progress(thread, 0, static_cast<std::uint64_t>(c.seconds / amp->hw_props.sample_period_min));
        thread->start();
        // The waits last while the run streams towards its length (or its
        // 20th frame), not for a time.
        if (c.seconds > 0) {
            ASSERT_TRUE(wait_until([&] { return log.count(ended) > 0; }, progress));
        } else {
            ASSERT_TRUE(wait_until([&] { return log.count("frameReady") >= frames + 20; },
                                   [&] { return std::min(log.count("frameReady") - frames, 20); }));
            EXPECT_EQ(log.count(ended), 0);
        }
        thread->setStop(true);
        thread->wait();
        EXPECT_EQ(take_library_errors(), std::deque<QString>{});
        EXPECT_EQ(log.count("log:Protocol ended: " + p.file_name), 1);

        const FileData d = read_capture(thread->capture_filename);
        ASSERT_EQ(d.info.channels, 16);
        const double seconds = d.info.total_samples * d.info.sample_period;
        if (c.seconds > 0)
            EXPECT_NEAR(seconds, c.seconds, 0.05 * c.seconds);
        else
            EXPECT_GT(seconds, 0.0);
        fs::remove(thread->capture_filename);
    }
}

// Step protocols recorded from the main window: the shipped one runs 13
// sweeps of 0.32 s, longer than the 2 s display window; another runs 13 sweeps
// of 4 ms, a dozen to one read block, also with the GUI thread held until the
// run has ended (a busy machine: the run's report of its protocol reaches the
// window after the run). The live store holds the whole run as the file does
// (every sweep at its offset, nothing wrapped), and the live IV has a point
// for every sweep, as the IV built from the recorded file over the same
// windows.
TEST(MainRoad, LiveIVOfAStepProtocolHasEverySweep) {
    IsolatedDirs dirs;
    unsetenv("PELMORA_SIM_CONFIG");
    ship_protocols(dirs.work);
    RecordingPrompts prompts;
    MainWindow2 window(nullptr, 0, nullptr);
    window.show();
    ASSERT_EQ(window.programSettings()->getDisplayWindow(), 2.0);
    const fs::path protocols = dirs.home / "PelmoraLab" / "protocols";
    const std::string shipped = read_text(protocols / "hKv_-80mV_40mV.vspx");
    const std::string long_sweeps = "flat -80 20 0 0\ndelta_y -80 10 200 0 0\nflat -80 100 0 0\n";
    ASSERT_NE(shipped.find(long_sweeps), std::string::npos);
    std::string fast = shipped;
    fast.replace(fast.find(long_sweeps), long_sweeps.size(), "flat -80 1 0 0\ndelta_y -80 10 2 0 0\nflat -80 1 0 0\n");
    write_text(protocols / "fast.vspx", fast);

    AmpInterface* amp = window.currentAmp();
    AcquireThread* thread = amp->getAcquireThread();
    const int nchans = amp->hw_props.nchans;
    SignalLog log(thread);
    std::vector<int> all_channels(nchans);
    std::iota(all_channels.begin(), all_channels.end(), 0);
    const struct {
        const char* file;
        int sweep_samples;  // at 20 kHz
        bool gui_held;
    } cases[] = {
        {"hKv_-80mV_40mV.vspx", 6400, false},
        {"fast.vspx", 80, false},
        {"fast.vspx", 80, true},
    };
    int runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << (c.gui_held ? ", GUI thread held" : ""));
        ASSERT_TRUE(window.loadProtocol((protocols / c.file).string()));
        ASSERT_EQ(window.protocol()->sweeps_per_run, 13);
        const StartProgress progress(thread, 0, 13 * c.sweep_samples);
        window.findChild<QAction*>("actionRecord")->trigger();
        ++runs;
        if (c.gui_held) {
            ASSERT_TRUE(log.waitForCountWhileMoving("acquiring(false)", runs, progress));
        }
        ASSERT_TRUE(wait_until([&] { return log.count("acquiring(false)") == runs; }, progress));
        thread->wait();
        IVData* iv = window.ivData();
        ASSERT_NE(iv, nullptr);
        // The queued frames reach the IV after the run.
        ASSERT_TRUE(wait_until([&] { return iv_points(iv, all_channels) == 13LL * nchans; },
                               [&] { return iv_points(iv, all_channels); }));

        const FileData d = read_capture(window.lastRecordFilename());
        ASSERT_EQ(d.info.channels, nchans);
        const std::uint64_t total = d.info.total_samples;
        EXPECT_NEAR(static_cast<double>(total), 13.0 * c.sweep_samples, 0.05 * 13 * c.sweep_samples);
        for (int ch = 0; ch < nchans; ++ch) {
            const auto& ring = thread->capture_data.samples[ch];
            EXPECT_GE(ring.size(), total) << "channel " << ch;
            if (ring.size() < total) continue;
            EXPECT_EQ(thread->record_marker[ch], static_cast<int>(total)) << "channel " << ch;
            int mismatches = 0;
            for (std::uint64_t i = 0; i < total; ++i)
                mismatches += ring[i] != static_cast<float>(d.raw[ch][i] * d.scales[ch]);
            EXPECT_EQ(mismatches, 0) << "channel " << ch;
        }

        // The windows the IV used: where the run left them, less 13 sweeps.
        const int shift = step_scan::sampleIndex(iv->windowLength(), iv->samplePeriod());
        ASSERT_EQ(shift, c.sweep_samples);
        const long long first = iv->markerStartSample() - 13LL * shift;
        const long long end = iv->markerEndSample() - 13LL * shift;
        ASSERT_TRUE(first >= 0 && first < end && end <= shift) << first << " " << end;
        for (int ch = 0; ch < nchans; ++ch) {
            std::vector<float> scaled(d.raw[ch].size());
            for (std::size_t i = 0; i < scaled.size(); ++i)
                scaled[i] = static_cast<float>(d.raw[ch][i] * d.scales[ch]);
            const auto& live = iv->getResults()->samples[ch];
            const auto& x = iv->getResultsX()->samples[ch];
            ASSERT_EQ(live.size(), 13u) << "channel " << ch;
            ASSERT_EQ(x.size(), 13u) << "channel " << ch;
            for (int k = 0; k < 13; ++k) {
                const double file = step_scan::windowMean(scaled, first + k * shift, end + k * shift);
                EXPECT_NEAR(x[k], -0.08 + 0.01 * k, 1e-6) << "channel " << ch << " sweep " << k;
                ASSERT_TRUE(std::isfinite(live[k])) << "channel " << ch << " sweep " << k;
                EXPECT_NEAR(live[k], file, 0.05 * std::fabs(file) + 1e-15) << "channel " << ch << " sweep " << k;
            }
        }
        fs::remove(window.lastRecordFilename());
    }
}

// On the 384-channel board the rings of a run hold at most 2^24 samples in
// all, 43,690 a channel (2.18 s at 20 kHz). A step protocol of 13 sweeps of
// 0.38 s runs more than twice as long, recording the first, middle and last
// channel (the board streams its test ramp, so every window has a mean of its
// own and the board is cheap to compute). The live IV has all 13 points on
// those channels, each equal to the recorded file's mean over the same
// window; what the ring holds at the end is the run's last samples, each
// where the ring's clock places it.
TEST(MainRoad, LiveIVOnThe384ChannelBoardHasEverySweepOfARunLongerThanItsRing) {
    IsolatedDirs dirs;
    const fs::path config = dirs.work / "merido.txt";
    write_text(config, "fpga serial=ME1 type=6 flags=1 signal=ramp\n");
    use_sim_config(config.c_str());
    ship_protocols(dirs.work);
    RecordingPrompts prompts;
    const StartCalibration calibration;  // spares the window its first calibration
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_TRUE(slow_board_when_sanitized("ME1"));
    MainWindow2 window(nullptr, 0, nullptr);
    calibration.expectLoaded();
    window.show();
    AmpInterface* amp = window.currentAmp();
    ASSERT_NE(amp, window.standbyAmp());
    const int nchans = amp->hw_props.nchans;
    ASSERT_EQ(nchans, 384);
    const std::vector<int> checked = {0, nchans / 2, nchans - 1};

    const fs::path protocols = dirs.home / "PelmoraLab" / "protocols";
    std::string text = read_text(protocols / "hKv_-80mV_40mV.vspx");
    auto replace = [&](const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("flat -80 100 0 0\n", "flat -80 160 0 0\n");  // sweeps of 0.38 s
    replace("sweep_duration 0.32\n", "sweep_duration 0.38\n");
    replace("acquire_from_all_channels 1\n", "acquire_from_all_channels 0\nchannels_to_acquire 0,192,383\n");
    write_text(protocols / "long_sweeps.vspx", text);
    ASSERT_TRUE(window.loadProtocol((protocols / "long_sweeps.vspx").string()));
    ASSERT_EQ(window.protocol()->sweeps_per_run, 13);

    AcquireThread* thread = amp->getAcquireThread();
    SignalLog log(thread);
    const int sweep_samples = 7600;
    const StartProgress progress(thread, 0, 13 * sweep_samples);
    window.findChild<QAction*>("actionRecord")->trigger();
    // A loaded machine may run the board behind its clock: wait for the
    // run's end while it streams, not for a time.
    ASSERT_TRUE(wait_until([&] { return log.count("acquiring(false)") > 0; }, progress));
    ASSERT_EQ(log.count("acquiring(false)"), 1);
    thread->wait();
    const std::uint64_t ring = thread->capture_data.samples[0].size();
    EXPECT_EQ(ring, (std::uint64_t{1} << 24) / 384);

    IVData* iv = window.ivData();
    ASSERT_NE(iv, nullptr);
    // The queued frames reach the IV after the run, as fast as the GUI
    // thread gets to them.
    ASSERT_TRUE(wait_until([&] { return iv_points(iv, checked) == 13LL * 3; }, [&] { return iv_points(iv, checked); }));
    for (int ch : checked) ASSERT_EQ(iv->getResults()->samples[ch].size(), 13u) << "channel " << ch;

    const FileData d = read_capture(window.lastRecordFilename());
    ASSERT_EQ(d.info.channels, 3);
    const std::uint64_t total = d.info.total_samples;
    EXPECT_NEAR(static_cast<double>(total), 13.0 * sweep_samples, 0.05 * 13 * sweep_samples);
    EXPECT_GT(total, 2 * ring);

    const int shift = step_scan::sampleIndex(iv->windowLength(), iv->samplePeriod());
    ASSERT_EQ(shift, sweep_samples);
    const long long first = iv->markerStartSample() - 13LL * shift;
    const long long end = iv->markerEndSample() - 13LL * shift;
    ASSERT_TRUE(first >= 0 && first < end && end <= shift) << first << " " << end;
    for (int f = 0; f < 3; ++f) {
        const int ch = checked[f];
        SCOPED_TRACE(testing::Message() << "channel " << ch);
        std::vector<float> scaled(d.raw[f].size());
        for (std::size_t i = 0; i < scaled.size(); ++i) scaled[i] = static_cast<float>(d.raw[f][i] * d.scales[f]);
        const auto& live = iv->getResults()->samples[ch];
        const auto& x = iv->getResultsX()->samples[ch];
        ASSERT_EQ(live.size(), 13u);
        ASSERT_EQ(x.size(), 13u);
        for (int k = 0; k < 13; ++k) {
            EXPECT_NEAR(x[k], -0.08 + 0.01 * k, 1e-6) << "sweep " << k;
            EXPECT_EQ(live[k], step_scan::windowMean(scaled, first + k * shift, end + k * shift)) << "sweep " << k;
        }

        QMutexLocker lock(&thread->capture_data.channel_mutex[ch]);
        const HeldRun held = thread->capture_data.heldRun(ch);
        EXPECT_EQ(held.end, total);
        EXPECT_EQ(held.end - held.first, ring);
        int mismatches = 0;
        for (std::uint64_t a = held.first; a < held.end; ++a)
            mismatches += thread->capture_data.samples[ch][thread->capture_data.ringSlot(ch, a)] != scaled[a];
        EXPECT_EQ(mismatches, 0);
    }
    fs::remove(window.lastRecordFilename());
}

// Play, then the hold set to -60 mV on the default amplifier, after a restart
// that loads the first start's calibration: at each gain the recorded file and
// the live store read every channel's simulated holding current, and the
// clipping indication, set by the step to the hold at 1 and 5 GOhm (about
// 6 nA through Rs), clears while the current stays far inside the range.
TEST(MainRoad, PlayAtAHoldingLevelReadsTheCellsHoldingCurrent) {
    IsolatedDirs dirs;
    unsetenv("PELMORA_SIM_CONFIG");
    ship_protocols(dirs.work);
    RecordingPrompts prompts;
    { MainWindow2 first_start(nullptr, 0, nullptr); }
    MainWindow2 window(nullptr, 0, nullptr);
    AmpInterface* amp = window.currentAmp();
    ASSERT_NE(amp, window.standbyAmp());
    AcquireThread* thread = amp->getAcquireThread();
    const int h = amp->getHandle();
    const int nchans = amp->hw_props.nchans;
    ASSERT_EQ(nchans, 16);
    const double period = amp->hw_props.sample_period_min;
    // The most channels the indication showed at once, read on the
    // acquisition thread as each frame ends.
    std::atomic<int> clipping_seen{0};
    const QMetaObject::Connection seen = QObject::connect(
        thread, &AcquireThread::frameReady, thread,
        [&] {
            std::vector<int> clipping;
            thread->getClippingChannels(clipping);
            clipping_seen = std::max(clipping_seen.load(), static_cast<int>(clipping.size()));
        },
        Qt::DirectConnection);
    // However the test ends, the acquisition ends before the lambda's captures go.
    const auto stop_and_disconnect = qScopeGuard([&] {
        thread->setStop(true);
        thread->wait();
        QObject::disconnect(seen);
    });
    // Samples of the current run that a channel's ring has taken: the
    // stream's time, whatever lap of the ring it is in.
    auto run_samples = [&](int ch) {
        QMutexLocker lock(&thread->capture_data.channel_mutex[ch]);
        return thread->capture_data.heldRun(ch).end;
    };
    auto clipping_now = [&] {
        std::vector<int> clipping;
        thread->getClippingChannels(clipping);
        return clipping.size();
    };
    // The user's way to the hold: the quick controls' box.
    auto* box = window.findChild<QDoubleSpinBox*>("doubleSpinBox_HoldingVoltage");
    ASSERT_NE(box, nullptr);
    auto set_hold = [&](double mv) {
        box->setValue(mv);
        QMetaObject::invokeMethod(box, "editingFinished");
    };
    constexpr double hold = -0.06;

    const struct {
        int gain;
        double ohm;  // the simulated feedback resistance
    } cases[] = {{1, 95.2e6}, {2, 1e9}, {3, 5e9}};
    for (const auto& c : cases) {
        SCOPED_TRACE("gain " + std::to_string(c.gain));
        set_hold(0.0);
        ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, c.gain), 0);
        for (auto& m : thread->record_marker) m = -1;
        window.findChild<QAction*>("actionRecord")->trigger();
        ASSERT_TRUE(wait_until([&] { return thread->record_marker[0] >= static_cast<int>(0.05 / period); }));
        clipping_seen = 0;
        set_hold(hold * 1000.0);
        ASSERT_EQ(window.protocol()->holding_voltage.front(), hold);
        // The step reaches the stream a read block or more later; 0.6 s of
        // it are taken after the call.
        const std::uint64_t wanted = run_samples(0) + static_cast<std::uint64_t>(0.6 / period);
        ASSERT_TRUE(wait_until([&] {
            bool all = true;
            for (int ch = 0; ch < nchans; ++ch) all = all && run_samples(ch) >= wanted;
            return all;
        }));
        EXPECT_TRUE(wait_until([&] { return clipping_now() == 0; })) << "the clipping indication stays on at the hold";
        window.findChild<QAction*>("actionStop")->trigger();
        thread->wait();
        if (c.ohm >= 1e9) { EXPECT_EQ(clipping_seen.load(), nchans) << "the step to the hold clips"; }

        const FileData d = read_capture(window.lastRecordFilename());
        ASSERT_EQ(d.info.channels, nchans);
        // A count of the 16-bit ADC over +-5 V. The stored offsets are whole
        // counts (half a count off at most) and the scales within 0.5 %; the
        // noise (1 pA RMS) averages to a hundredth of a pA over 0.2 s.
        const double count = 5.0 / 32768 / c.ohm;
        for (int ch = 0; ch < nchans; ++ch) {
            const sim::CellParams p = sim::defaultCellParams(ch);
            const double truth = hold * (1 / p.seal + 1 / (p.rs + p.rm));
            const double tolerance = 0.6 * count + 0.005 * std::fabs(truth);
            const auto& raw = d.raw[ch];
            // The mean from 20 ms after the step (the cell settles within a
            // millisecond) to the end of the run.
            std::size_t step = 0;
            while (step < raw.size() && std::fabs(raw[step] * d.scales[ch]) < 0.5 * std::fabs(truth)) ++step;
            const std::size_t from = step + static_cast<std::size_t>(0.02 / period);
            ASSERT_GE(raw.size(), from + static_cast<std::size_t>(0.2 / period)) << "channel " << ch;
            double file = 0;
            for (std::size_t i = from; i < raw.size(); ++i) file += raw[i] * d.scales[ch];
            EXPECT_NEAR(file / static_cast<double>(raw.size() - from), truth, tolerance)
                << "channel " << ch << ", recorded file";
            // The live store holds the run as the file does while it fits the display window.
            const auto& ring = thread->capture_data.samples[ch];
            if (raw.size() > ring.size()) continue;
            double live = 0;
            for (std::size_t i = from; i < raw.size(); ++i) live += ring[i];
            EXPECT_NEAR(live / static_cast<double>(raw.size() - from), truth, tolerance)
                << "channel " << ch << ", live store";
        }
        fs::remove(window.lastRecordFilename());
    }
}

}  // namespace
