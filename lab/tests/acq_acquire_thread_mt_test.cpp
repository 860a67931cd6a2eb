// The acquisition thread end to end against the simulated amplifier:
// protocol programming, recording, the rings, pausing, run intervals.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acq_test_support.h"
#include "acquisition/panels/capture_options.h"
#include "capture_files.h"
#include "lab_test_support.h"
#include "pelmora_qrf.h"
#include "protocols/stimulus_element.h"
#include "shell/mainwindow2.h"
#include "shell/helpers.h"
#include "shell/program_settings.h"
#include "ui_filename_mode.h"

namespace {

using namespace std::chrono_literals;

struct Fixture {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    std::unique_ptr<AmpInterface> amp;
    AcquireThread* thread = nullptr;
    std::unique_ptr<SignalLog> log;

    explicit Fixture(bool with_amplifier = true) {
        settings.setRecordDirectory(dirs.work.string());
        settings.setFilenameOutputMode(2);
        settings.setFilenameCustom("run");
        amp = std::make_unique<AmpInterface>(with_amplifier ? open_first_amplifier() : -1, &settings, with_amplifier);
        thread = amp->getAcquireThread();
        log = std::make_unique<SignalLog>(thread);
    }
    ~Fixture() {
        thread->setStop(true);
        thread->wait();
    }
    // Starts the thread on a protocol of `planned` samples a channel in all
    // its runs (0: none, or stopped by the test).
    void start(std::uint64_t planned = 0) {
        thread->setStop(true);
        thread->wait();
        progress.emplace(thread, 0, planned);
        thread->start();
    }
    void stop() {
        thread->setStop(true);
        thread->wait();
    }
    // The last start's end, waited for while it streams towards its plan.
    bool finished() {
        if (!progress) progress.emplace(thread, 0, 0);
        return log->waitForCountWhileMoving("acquiring(false)", 1, *progress) && thread->wait(30000);
    }
    std::optional<StartProgress> progress;
};

// A protocol pulse: baseline, step of 20 mV, tail.
Protocol episodic_protocol(int runs) {
    Protocol p;
    p.file_name = "pulse.vspx";
    p.acquire_mode = 4;
    p.runs_per_trial = runs;
    p.sampling_rate = 20000;
    auto pulse = std::make_unique<pulse_element>();
    pulse->delay = 20;
    pulse->amplitude = 20;
    pulse->duration = 20;
    pulse->tail = 20;
    p.stimuli[0].elements.push_back(std::move(pulse));
    return p;
}

// Samples a channel of one run of episodic_protocol: 60 ms at 20 kHz.
constexpr std::uint64_t pulse_run = 1200;

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const QString& n : QDir(QString::fromStdString(dir.string())).entryList({"*.qrf"}, QDir::Files, QDir::Name))
        names.push_back(n.toStdString());
    return names;
}

}  // namespace

TEST(AcquireThread, StandByInterfaceOnlySignalsStartAndStop) {
    Fixture f(false);
    EXPECT_FALSE(f.amp->valid);
    EXPECT_EQ(f.amp->getHandle(), -1);
    EXPECT_EQ(f.amp->hw_props.nchans, 16);
    EXPECT_EQ(f.amp->getAmpDescription(), "Amp=NA (Serial=NA)");
    EXPECT_TRUE(f.amp->interruptAcquisition(true));  // never ran: returns at once
    f.thread->record = true;
    f.start();
    ASSERT_TRUE(f.finished());
    EXPECT_EQ(f.log->events(), (std::vector<std::string>{"acquireStarted", "acquiring(true)", "acquireStopped",
                                                         "acquiring(false)"}));
    EXPECT_TRUE(files_in(f.dirs.work).empty());
}

// A gap-free protocol of one second on channels 2 and 5 (and a channel the
// amplifier does not have, and a duplicate): the file declares the two
// channels, holds exactly the planned samples of each, its metadata in order,
// and the rings hold the same samples scaled.
TEST(AcquireThread, RecordsPlannedContinuousRunAndRingsMatchFile) {
    Fixture f;
    Protocol p;
    p.file_name = "gapfree.vspx";
    p.acquire_mode = 0;
    p.acquire_duration = std::chrono::seconds(1);
    p.sampling_rate = 20000;
    p.acquire_from_all_channels = false;
    p.channels_to_acquire = {5, 99, 2, 5};
    f.thread->setProtocol(&p);
    f.thread->record = true;
    f.start(20000);
    ASSERT_TRUE(f.finished());

    const auto names = files_in(f.dirs.work);
    ASSERT_EQ(names, (std::vector<std::string>{"run_0000.qrf"}));
    const std::string path = (f.dirs.work / names[0]).string();
    EXPECT_EQ(f.thread->capture_filename, path);
    // The run's lab-book lines follow its start, which follows its file.
    EXPECT_EQ(f.log->milestones(),
              (std::vector<std::string>{"acquireStarted", "acquiring(true)", "protocolChanged", "channelsToAcquireChanged",
                                        "samplePeriodChanged", "file:" + path, "log:Protocol started: gapfree.vspx",
                                        "log:Recording run to: " + path, "first_run_ended",
                                        "log:Protocol ended: gapfree.vspx", "acquireStopped", "acquiring(false)"}));
    EXPECT_EQ(f.log->channels, (std::vector<int>{2, 5}));
    EXPECT_GT(f.log->count("frameReady"), 1);

    const FileData d = read_capture(path);
    ASSERT_EQ(d.info.channels, 2);
    EXPECT_EQ(d.info.total_samples, 20000u);
    EXPECT_EQ(d.info.samples_per_frame, 32800u);
    EXPECT_EQ(d.info.bits, 16);
    EXPECT_DOUBLE_EQ(d.info.sample_period, 1.0 / 20000);
    EXPECT_EQ(d.labels, (std::vector<std::string>{"2(A)", "5(A)"}));
    EXPECT_EQ(d.metadata_ids, (std::vector<int>{4096, 1, 2, 4, 5, 0, 0}));
    EXPECT_NE(d.metadata[0].find("2,5"), std::string::npos) << d.metadata[0];  // the protocol text, sorted
    EXPECT_EQ(d.metadata[1].size(), std::string("yyyy/MM/dd @ hh:mm:ss::zzz").size());
    EXPECT_EQ(d.metadata[4], "PelmoraLab v0.48");
    // The program's version as its About box names it.
    EXPECT_EQ(d.metadata[4], "PelmoraLab v" + about_text(pelmora_hw_props{}, pelmora_lib_props{})
                                                  .section("PelmoraLab: v", 1)
                                                  .toStdString());
    EXPECT_EQ(d.metadata[5].rfind("Ch2: Source=", 0), 0u) << d.metadata[5];
    EXPECT_NE(d.metadata[5].find("; Gain="), std::string::npos);
    EXPECT_EQ(d.metadata[6].rfind("Ch5: ", 0), 0u);

    // Ring length = 2 s window / 50 us; the first 20000 entries are the run.
    const int channels[] = {2, 5};
    for (int k = 0; k < 2; ++k) {
        const int c = channels[k];
        const auto& ring = f.thread->capture_data.samples[c];
        ASSERT_EQ(ring.size(), 40000u);
        EXPECT_EQ(f.thread->record_marker[c], 20000);
        double scale = 0;
        pelmora_acquire_i2d_scale(f.amp->getHandle(), c, &scale);
        EXPECT_EQ(d.scales[k], scale);
        int mismatches = 0;
        for (int i = 0; i < 20000; ++i) mismatches += ring[i] != static_cast<float>(d.raw[k][i] * scale);
        EXPECT_EQ(mismatches, 0) << "channel " << c;
        // The levels agree with the samples written.
        const MinMax whole = f.thread->capture_data.rangeMinMax(c, 0, 16384);
        EXPECT_EQ(whole.max, *std::max_element(ring.begin(), ring.begin() + 16384));
        EXPECT_EQ(whole.min, *std::min_element(ring.begin(), ring.begin() + 16384));
    }
    // Channels that are not recorded are still acquired and shown.
    EXPECT_EQ(f.thread->record_marker[0], 20000);
}

// Three episodic runs, each recorded to its own file, averaged in the rings:
// each ring entry is the mean of the three sweeps.
TEST(AcquireThread, EpisodicRunsAverageIntoRings) {
    Fixture f;
    Protocol p = episodic_protocol(3);
    f.thread->setProtocol(&p);
    f.thread->record = true;
    f.thread->averaging_enabled = true;
    f.start(3 * pulse_run);
    ASSERT_TRUE(f.finished());
    const auto names = files_in(f.dirs.work);
    ASSERT_EQ(names, (std::vector<std::string>{"run_0000.qrf", "run_0001.qrf", "run_0002.qrf"}));
    EXPECT_EQ(f.log->count("first_run_ended"), 1);

    std::vector<FileData> runs;
    for (auto& n : names) runs.push_back(read_capture((f.dirs.work / n).string()));
    const std::uint64_t sweep = runs[0].info.total_samples;
    ASSERT_GE(sweep, 1000u);  // 60 ms at 20 kHz
    ASSERT_EQ(runs[0].info.channels, 16);
    for (int c : {0, 7, 15}) {
        const auto& ring = f.thread->capture_data.samples[c];
        ASSERT_GE(ring.size(), sweep);
        const double scale = runs[0].scales[c];
        for (std::uint64_t i = 0; i < sweep; i += 7) {
            double mean = 0;
            for (auto& r : runs) mean += r.raw[c][i] * scale / 3;
            ASSERT_NEAR(ring[i], mean, 1e-6 * std::max(1e-12, std::fabs(mean)) + std::fabs(scale) * 1e-3)
                << "channel " << c << " sample " << i;
        }
    }
}

// The rings of an episodic protocol run hold the whole run when it is longer
// than the display window (with one read block to spare), up to a cap on all
// channels together; shorter runs and continuous runs keep the display
// window. Episodic rings grow with the data, never ahead of it; a display
// window changed during the run keeps the whole run.
TEST(AcquireThread, EpisodicRingsHoldTheWholeRunUpToACap) {
    Fixture f;
    ASSERT_EQ(f.settings.getDisplayWindow(), 2.0);
    const int display = 40000;  // 2 s at 20 kHz
    const int block = 1024;     // read size at 50 us
    const int capped = static_cast<int>(AcquireThread::run_ring_cap / 16);
    const std::string serial = wcstr_to_string(f.amp->hw_props.serial_number, PELMORA_TEXT_SIZE);
    const struct {
        const char* name;
        int mode;
        int sweeps;
        double sweep_ms;
        int ring;
        bool halve_window;  // during the run
    } cases[] = {
        {"shorter than the window", 4, 2, 100, display, false},
        {"13 sweeps of 0.32 s", 4, 13, 320, 13 * 6400 + block, true},
        {"120 s: capped", 4, 20, 6000, capped, false},
        {"gap-free", 0, 1, 100, display, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Protocol p;
        p.file_name = "sweeps.vspx";
        p.acquire_mode = c.mode;
        p.acquire_duration = std::chrono::seconds(10);
        p.sampling_rate = 20000;
        p.sweeps_per_run = c.sweeps;
        auto flat = std::make_unique<flat_element>();
        flat->amplitude = -80;
        flat->duration = c.sweep_ms;
        p.stimuli[0].elements.push_back(std::move(flat));
        f.settings.setDisplayWindow(2.0);
        f.thread->setProtocol(&p);
        const int frames = f.log->count("frameReady");
        // A run whose window changes waits at a held row for the change.
        std::optional<SimBoardHold> held;
        if (c.halve_window) held.emplace(serial, 3 * block);
        f.start();
        ASSERT_TRUE(f.log->waitForCount("frameReady", frames + 1));
        EXPECT_EQ(f.thread->ring_length, c.ring);
        if (c.mode == 4) {
            QMutexLocker lock(&f.thread->capture_data.channel_mutex[0]);
            EXPECT_LE(f.thread->capture_data.samples[0].size(), 20u * block);
        }
        if (c.halve_window) {
            f.settings.setDisplayWindow(1.0);
            // The read after the next frame begins after the change, and
            // the thread writes its ring length before that read's frame.
            const int changed = f.log->count("frameReady");
            held.reset();
            ASSERT_TRUE(f.log->waitForCount("frameReady", changed + 2));
            EXPECT_EQ(f.thread->ring_length, c.mode == 4 ? c.ring : display / 2);
        }
        f.stop();
    }
}

TEST(AcquireThread, InterruptPausesRepeatingEpisodicRunsBetweenRuns) {
    Fixture f;
    f.thread->run_forever = true;
    f.thread->continuous = false;
    f.start();
    ASSERT_TRUE(f.log->waitForCount("first_run_ended", 1));
    ASSERT_TRUE(f.amp->interruptAcquisition(true));
    EXPECT_TRUE(f.thread->isParked());
    const int runs = f.log->count("file:");
    const int frames = f.log->count("frameReady");
    // While parked nothing is acquired; a resume starts the next run.
    EXPECT_FALSE(f.log->waitForCount("file:", runs + 1, 300ms));
    EXPECT_EQ(f.log->count("frameReady"), frames);
    ASSERT_TRUE(f.amp->resumeAcquisition(true));
    EXPECT_FALSE(f.thread->isParked());
    ASSERT_TRUE(f.log->waitForCount("file:", runs + 1));
    // A stop while parked ends the thread, and releases a waiting interrupt.
    ASSERT_TRUE(f.amp->interruptAcquisition(true));
    f.stop();
    EXPECT_TRUE(f.finished());
    EXPECT_TRUE(f.amp->interruptAcquisition(true));
}

TEST(AcquireThread, InterruptRefusesContinuousAndFixedRunCounts) {
    Fixture f;
    f.thread->continuous = true;
    f.start();
    ASSERT_TRUE(f.log->waitForCount("frameReady", 2));
    EXPECT_FALSE(f.amp->interruptAcquisition(true));
    EXPECT_FALSE(f.amp->resumeAcquisition(true));
    f.stop();
    ASSERT_TRUE(f.finished());
    // After the thread has ended nothing runs: an interrupt succeeds at once.
    EXPECT_TRUE(f.amp->interruptAcquisition(true));

    Protocol p = episodic_protocol(50);
    f.thread->setProtocol(&p);
    f.start();
    ASSERT_TRUE(f.log->waitForCount("first_run_ended", 2));
    EXPECT_FALSE(f.amp->interruptAcquisition(false));
    f.stop();
}

// Runs start every run_interval_ms; wakeUp makes a shortened interval apply
// at once; a stop ends the wait at once.
TEST(AcquireThread, RunIntervalWaitsFromStartToStart) {
    Fixture f;
    f.thread->run_forever = true;
    f.thread->run_interval_ms = 400;
    f.start();
    ASSERT_TRUE(f.log->waitForCount("log:Protocol started: ", 1));
    ASSERT_TRUE(f.log->waitFor([&] { return f.log->run_starts.size() >= 3; }));
    {
        std::lock_guard lock(f.log->mutex);
        for (std::size_t i = 1; i < f.log->run_starts.size(); ++i)
            EXPECT_GE(f.log->run_starts[i] - f.log->run_starts[i - 1], 390ms);
    }
    const auto starts = [&] {
        std::lock_guard lock(f.log->mutex);
        return f.log->run_starts.size();
    };
    // A ten-minute interval holds the next run back; shortening it and waking
    // the thread starts that run at once.
    f.thread->run_interval_ms = 600000;
    const std::size_t before = starts();
    EXPECT_FALSE(f.log->waitFor([&] { return f.log->run_starts.size() > before + 1; }, 1500ms));
    const std::size_t held = starts();
    f.thread->run_interval_ms = 1;
    f.thread->wakeUp();
    ASSERT_TRUE(f.log->waitFor([&] { return f.log->run_starts.size() > held; }));
    // A stop ends a long wait at once.
    f.thread->run_interval_ms = 600000;
    EXPECT_FALSE(f.log->waitFor([&] { return f.log->run_starts.size() > held + 2; }, 1000ms));
    f.thread->setStop(true);
    EXPECT_TRUE(f.thread->wait(30000));
}

// Signals reach receivers on the GUI thread queued, with their arguments.
TEST(AcquireThread, RecordingOffNamesNoFileAndSignalsQueueToTheGuiThread) {
    Fixture f;
    QObject receiver;
    std::vector<int> channels;
    std::vector<std::string> names;
    std::vector<std::string> lines;
    double period = 0;
    QObject::connect(f.thread, &AcquireThread::channelsToAcquireChanged, &receiver,
                     [&](std::vector<int>& c) { channels = c; });
    QObject::connect(f.thread, &AcquireThread::lastRecordFilenameChanged, &receiver,
                     [&](const QString& n) { names.push_back(n.toStdString()); });
    QObject::connect(f.thread, &AcquireThread::logMessage, &receiver,
                     [&](QString m, LogMessageType) { lines.push_back(m.toLatin1().toStdString()); });
    QObject::connect(f.thread, &AcquireThread::samplePeriodChanged, &receiver, [&](double p) { period = p; });
    Protocol p = episodic_protocol(2);
    p.acquire_from_all_channels = false;
    p.channels_to_acquire = {4, 1};
    f.thread->setProtocol(&p);
    f.start(2 * pulse_run);
    ASSERT_TRUE(f.finished());
    QCoreApplication::processEvents();
    EXPECT_EQ(f.log->count("file:"), 2);
    EXPECT_TRUE(files_in(f.dirs.work).empty());
    EXPECT_EQ(channels, (std::vector<int>{1, 4}));
    EXPECT_EQ(names, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(lines, (std::vector<std::string>{"Protocol started: pulse.vspx", "Protocol ended: pulse.vspx"}));
    EXPECT_DOUBLE_EQ(period, 1.0 / 20000);
}

// A capture file in a folder whose name is not ASCII: a receiver on the GUI
// thread is given the path the file was written at, character for character
// (UTF-8 both ways), once a run.
TEST(AcquireThread, QueuedFileNamesKeepTheirUtf8Characters) {
    Fixture f;
    const std::filesystem::path folder = f.dirs.work / std::filesystem::path(u8"Messung \u00b5A \u65e5\u672c");
    std::filesystem::create_directories(folder);
    f.settings.setRecordDirectory(folder.string());
    QObject receiver;
    std::vector<QString> names;
    QObject::connect(f.thread, &AcquireThread::lastRecordFilenameChanged, &receiver,
                     [&](const QString& n) { names.push_back(n); });
    Protocol p = episodic_protocol(2);
    f.thread->setProtocol(&p);
    f.thread->record = true;
    f.start(2 * pulse_run);
    ASSERT_TRUE(f.finished());
    QCoreApplication::processEvents();
    ASSERT_EQ(files_in(folder), (std::vector<std::string>{"run_0000.qrf", "run_0001.qrf"}));
    ASSERT_EQ(names.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string path = (folder / ("run_000" + std::to_string(i) + ".qrf")).string();
        EXPECT_EQ(names[i], QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
        EXPECT_EQ(names[i].toStdString(), path);
        EXPECT_TRUE(names[i].contains(QChar(0x65e5)));
    }
}

// A recording's file is named only once it exists: a receiver called at the
// signal itself (the GUI thread may take a queued one before the acquisition
// thread goes on) finds the file it is given.
TEST(AcquireThread, ARecordingsFileExistsWhenItIsNamed) {
    Fixture f;
    std::mutex names_mutex;
    std::vector<std::pair<std::string, bool>> named;  // name, file there when named
    const QMetaObject::Connection watch = QObject::connect(
        f.thread, &AcquireThread::lastRecordFilenameChanged, f.thread,
        [&](const QString& n) {
            const std::string name = n.toStdString();
            std::error_code ec;
            const std::lock_guard<std::mutex> lock(names_mutex);
            named.emplace_back(name, std::filesystem::exists(name, ec));
        },
        Qt::DirectConnection);
    const auto stop = qScopeGuard([&] {
        f.stop();
        QObject::disconnect(watch);
    });
    Protocol p = episodic_protocol(2);
    f.thread->setProtocol(&p);
    f.thread->record = true;
    f.start(2 * pulse_run);
    ASSERT_TRUE(f.finished());
    const std::lock_guard<std::mutex> lock(names_mutex);
    ASSERT_EQ(named.size(), 2u);
    for (const auto& [name, existed] : named) EXPECT_TRUE(existed) << name;
}

// A stop that lands after the run has ended but before the thread returns
// (here from the thread's own acquireStopped) leaves the next starts whole:
// every start runs its episode.
TEST(AcquireThread, StopAfterTheRunEndedDoesNotEndTheNextStart) {
    Fixture f;
    Protocol p = episodic_protocol(1);
    f.thread->setProtocol(&p);
    std::atomic<int> stops{0};
    const QMetaObject::Connection stopper = QObject::connect(
        f.thread, &AcquireThread::acquireStopped, f.thread, [&] { if (stops++ == 0) f.thread->setStop(true); },
        Qt::DirectConnection);
    // However the test ends, the run ends before the lambda's captures go.
    const auto stop = qScopeGuard([&] {
        f.stop();
        QObject::disconnect(stopper);
    });
    for (int start = 1; start <= 3; ++start) {
        f.start(pulse_run);
        ASSERT_TRUE(f.log->waitForCountWhileMoving("acquiring(false)", start, *f.progress))
            << "start " << start;
        ASSERT_TRUE(f.thread->wait(20000));
        EXPECT_EQ(f.log->count("first_run_ended"), start) << "start " << start;
    }
}

// Each start's programmed protocol reaches a receiver on the GUI thread as it
// was, though the next start reassigns the thread's own protocol before the
// queued deliveries run.
TEST(AcquireThread, ProgrammedProtocolReachesTheGuiThreadAsACopy) {
    Fixture f;
    QObject receiver;
    std::vector<std::string> names;
    QObject::connect(f.thread, &AcquireThread::protocolChanged, &receiver,
                     [&] { names.push_back(f.thread->takeProgrammedProtocol().file_name); });
    for (const char* name : {"first.vspx", "second.vspx"}) {
        Protocol p = episodic_protocol(1);
        p.file_name = name;
        f.thread->setProtocol(&p);
        f.start();
        ASSERT_TRUE(f.log->waitForCount("protocolChanged", name == std::string("first.vspx") ? 1 : 2));
    }
    f.stop();
    QCoreApplication::processEvents();
    EXPECT_EQ(names, (std::vector<std::string>{"first.vspx", "second.vspx"}));
}

// The naming dialog changes the prefix and folder again and again while
// repeating runs record: every run is named by one whole choice, and the last
// choice names the runs that follow.
TEST(AcquireThread, NamingChangedWhileRecordingNamesTheNextRuns) {
    Fixture f;
    const std::filesystem::path other = f.dirs.work / "other";
    std::filesystem::create_directories(other);
    f.thread->record = true;
    f.thread->run_forever = true;
    f.thread->continuous = false;
    f.start();
    ASSERT_TRUE(f.log->waitForCount("first_run_ended", 1));
    const auto starts = [&] {
        std::lock_guard lock(f.log->mutex);
        return f.log->run_starts.size();
    };
    const std::size_t before = starts();
    // Changes as the user makes them, without waiting for the thread between them.
    std::string last;
    for (int i = 0; i < 2000; ++i) {
        const bool in_other = i % 2 == 1;
        last = (in_other ? "other" : "here") + std::to_string(i);
        FilenameMode dialog(nullptr, &f.settings);
        dialog.form()->radioButton_CustomSequential->click();
        dialog.form()->lineEdit_Filename->setText(QString::fromStdString(last));
        const std::filesystem::path folder = in_other ? other : f.dirs.work;
        dialog.form()->lineEdit_Foldername->setText(QString::fromStdString(folder.string()));
        dialog.form()->pushButton_Ok->click();
        if (i % 50 == 49 && starts() >= before + 5) break;  // the last choice is in other
    }
    const std::string expected = "file:" + (other / (last + "_0000.qrf")).string();
    EXPECT_TRUE(f.log->waitForCount(expected, 1)) << expected;
    f.stop();
    for (const std::string& e : f.log->events()) {
        if (e.rfind("file:", 0) != 0) continue;
        const std::filesystem::path file = e.substr(5);
        const std::string name = file.filename().string();
        const bool in_other = file.parent_path() == other;
        EXPECT_TRUE(name.rfind("run_", 0) == 0 || name.rfind(in_other ? "other" : "here", 0) == 0) << e;
    }
}

namespace {

// A German-style numeric locale: a comma as the decimal mark, points between
// groups of three digits.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

struct NoteCase {
    const char* what;
    const char* devices;  // null: the default board
    int channel;
    int bessel;  // -1: left as it is
    int hpf;     // -1: left as it is
    std::vector<std::pair<PELMORA_REGISTER, double>> registers;  // set before the note is read
    std::string note;
};

}  // namespace

// The note a recording keeps of each channel: the amplifier's channel index,
// source and gain, the filters the board has and each register it supports,
// the same text whatever the program's C++ locale (the comma locale groups
// thousands too). Boards differ
// in channels, filters and registers; values set between steps and above a
// thousand. The note reads the
// amplifier only through the library's calls, so the transport (FPGA or USB)
// does not enter it.
TEST(AcquireThreadChannelNote, TheSameTextWhateverTheLocale) {
    IsolatedDirs dirs;
    const NoteCase cases[] = {
        {"default board, first channel", nullptr, 0, -1, -1, {},
         "Ch0: Source=None; Gain=10M; LPF=3.07447kHz; RSeries=0kOhm; JP=0mV; Leak=0MOhm-1; Icmd Adj=0mV; CFast=0pF; "
         "CSlowA=0pF; CSlowB=0pF; CSlowC=0pF; CSlowD=0pF; "},
        {"default board, last channel", nullptr, 15, 3, -1,
         {{PELMORA_REG_RSERIES, 1234}, {PELMORA_REG_JP, -5}, {PELMORA_REG_LEAK, 0.0123}, {PELMORA_REG_CFAST, 1.23}},
         "Ch15: Source=None; Gain=10M; LPF=23.2114kHz; RSeries=1215.69kOhm; JP=-5mV; Leak=0.0123529MOhm-1; "
         "Icmd Adj=0mV; CFast=1.56863pF; CSlowA=0pF; CSlowB=0pF; CSlowC=0pF; CSlowD=0pF; "},
        {"384 channels, last", "fpga serial=ME1 type=6 flags=1\n", 383, -1, -1, {{PELMORA_REG_RSERIES, 12345}},
         "Ch383: Source=None; Gain=100M; RSeries=12313.7kOhm; JP=0mV; CFast=0pF; CSlowA=0pF; CSlowB=0pF; "},
        {"Obrivan, high-pass filter", "fpga serial=OB1 type=8 flags=1\n", 0, 2, 3, {},
         "Ch0: Source=Head; Gain=1x; LPF=56.3283kHz; HPF=100Hz; S1 Base=20; S1 Gain=180; S2 Base=255; S2 Gain=0; "},
        {"Salvine", "fpga serial=SAL1 type=1 flags=2\n", 0, 1, -1,
         {{PELMORA_REG_RSERIES, 5000}, {PELMORA_REG_CFAST, 12.3}},
         "Ch0: Source=Model; Gain=10M; LPF=81.0879kHz; RSeries=5019.61kOhm; JP=0mV; Leak=0units; CFast=12.549pF; "
         "CSlowA=0pF; CSlowB=0pF; CSlowC=0pF; CSlowD=0pF; "},
        {"Zuk", "fpga serial=ZUK1 type=4 flags=130\n", 3, 7, -1, {{PELMORA_REG_JP, -6}},
         "Ch3: Source=None; Gain=5G; LPF=11.9914kHz; JP=-6mV; jp_fine=-8.88178e-16mV; "},
    };
    const std::locale before = std::locale::global(std::locale::classic());
    auto restore = qScopeGuard([&] {
        std::locale::global(before);
        use_sim_config(nullptr);
    });
    for (const NoteCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int h = open_listed_amplifier(dirs.work, c.devices, -1);
        ASSERT_GE(h, 0);
        auto close = qScopeGuard([&] { pelmora_finalize(h); });
        pelmora_hw_props props{};
        pelmora_hw_props_ex_01 props_ex{};
        ASSERT_EQ(pelmora_get_hw_props(h, &props), 0);
        ASSERT_EQ(pelmora_get_hw_props_ex_01(h, &props_ex), 0);
        if (c.bessel >= 0) {
            EXPECT_EQ(pelmora_chan_set_bessel(h, c.channel, c.bessel), 0);
        }
        if (c.hpf >= 0) {
            EXPECT_EQ(pelmora_chan_set_hpf(h, c.channel, c.hpf), 0);
        }
        for (const auto& [reg, value] : c.registers) EXPECT_EQ(pelmora_chan_set(h, reg, c.channel, value), 0);
        for (const bool comma : {false, true}) {
            SCOPED_TRACE(comma ? "comma locale" : "classic locale");
            std::locale::global(comma ? std::locale(std::locale::classic(), new CommaNumbers) : std::locale::classic());
            const std::string note = AcquireThread::channelNote(h, c.channel, props, props_ex);
            EXPECT_EQ(note, c.note);
        }
        std::locale::global(std::locale::classic());
    }
}
