// Helpers for the acquisition tests: a recorder of the acquisition thread's
// signals (connected directly, so it runs on the emitting thread) that ends
// the thread's run before it goes, waits on its conditions, and a simulated
// amplifier opened for one test.
#pragma once

#include <gtest/gtest.h>

#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/acquire_thread.h"
#include "acquisition/amp_interface.h"
#include "lab_test_support.h"
#include "pelmora_amp.h"
#include "shell/helpers.h"

class SignalLog {
public:
    explicit SignalLog(AcquireThread* t) : thread(t) {
        auto direct = Qt::DirectConnection;
        connections = {
            QObject::connect(t, &AcquireThread::acquireStarted, t, [this] { add("acquireStarted"); }, direct),
            QObject::connect(t, &AcquireThread::acquireStopped, t, [this] { add("acquireStopped"); }, direct),
            QObject::connect(t, &AcquireThread::acquiringSignal, t,
                             [this](bool on) { add(on ? "acquiring(true)" : "acquiring(false)"); }, direct),
            QObject::connect(t, &AcquireThread::frameReady, t, [this] { add("frameReady"); }, direct),
            QObject::connect(t, &AcquireThread::first_run_ended, t, [this] { add("first_run_ended"); }, direct),
            QObject::connect(t, &AcquireThread::samplePeriodChanged, t,
                             [this](double p) { add("samplePeriodChanged", [&] { period = p; }); }, direct),
            QObject::connect(t, &AcquireThread::channelsToAcquireChanged, t,
                             [this](std::vector<int>& c) { add("channelsToAcquireChanged", [&] { channels = c; }); },
                             direct),
            QObject::connect(t, &AcquireThread::protocolChanged, t, [this] { add("protocolChanged"); }, direct),
            QObject::connect(t, &AcquireThread::logMessage, t,
                             [this](QString m, LogMessageType) { add("log:" + m.toLatin1().toStdString()); },
                             direct),
            QObject::connect(t, &AcquireThread::lastRecordFilenameChanged, t,
                             [this](const QString& f) {
                                 add("file:" + f.toStdString(), [&] { run_starts.push_back(std::chrono::steady_clock::now()); });
                             },
                             direct),
        };
    }
    // However the test ends, the thread's run ends, and its signals stop
    // reaching the log, before the log goes.
    ~SignalLog() {
        if (thread->isRunning()) thread->setStop(true);
        thread->wait();
        for (const auto& c : connections) QObject::disconnect(c);
    }
    SignalLog(const SignalLog&) = delete;
    SignalLog& operator=(const SignalLog&) = delete;

    std::vector<std::string> events() {
        std::lock_guard lock(mutex);
        return log;
    }
    // Events without the frames.
    std::vector<std::string> milestones() {
        std::vector<std::string> out;
        for (auto& e : events())
            if (e != "frameReady") out.push_back(e);
        return out;
    }
    int count(const std::string& event) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& e : log) n += e == event;
        return n;
    }
    // Waits (at most timeout) until pred holds; pred runs under the lock.
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
    bool waitForCount(const std::string& event, int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitFor(
            [&] {
                int c = 0;
                for (auto& e : log) c += e == event;
                return c >= n;
            },
            timeout);
    }
    // As waitForCount for what comes after a run that takes as long as it
    // takes: the limit counts only while progress() (what the run has done
    // so far) stays the same.
    bool waitForCountWhileMoving(const std::string& event, int n, const std::function<long long()>& progress,
                                 std::chrono::milliseconds still = std::chrono::seconds(120)) {
        long long seen = progress();
        auto since = std::chrono::steady_clock::now();
        while (!waitForCount(event, n, std::chrono::milliseconds(200))) {
            const long long now = progress();
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > still) {
                return false;
            }
        }
        return true;
    }

    std::mutex mutex;
    std::vector<std::string> log;
    double period = 0;
    std::vector<int> channels;
    std::vector<std::chrono::steady_clock::time_point> run_starts;

private:
    AcquireThread* thread;
    std::vector<QMetaObject::Connection> connections;
    void add(const std::string& e, const std::function<void()>& also = {}) {
        {
            std::lock_guard lock(mutex);
            log.push_back(e);
            if (also) also();
        }
        changed.notify_all();
    }
    std::condition_variable changed;
};

// How far the thread's current run has streamed: the samples channel ch took,
// counted up to `planned` (a run that streams on past its length makes no more
// progress). What a wait for the run's end counts its time limit from.
inline long long run_progress(AcquireThread* t, int ch, std::uint64_t planned = UINT64_MAX) {
    QMutexLocker lock(&t->capture_data.channel_mutex[ch]);
    return static_cast<long long>(std::min(t->capture_data.heldRun(ch).end, planned));
}

// How far a start of the thread has streamed, over all its runs: the samples
// channel ch took in each run after the one held when this was made (made
// before the start), each run counted on from where the one before it ended,
// up to `planned`, the whole start's samples. A start that streams on past
// its plan, or runs on run after run, makes no more progress, so a wait that
// counts its limit from it gives up on a start that never ends.
class StartProgress {
public:
    StartProgress(AcquireThread* t, int ch, std::uint64_t planned) : thread(t), channel(ch), plan(planned) {
        QMutexLocker lock(&t->capture_data.channel_mutex[ch]);
        first_run = last_run = t->capture_data.ring_clock[ch].run;
    }
    long long operator()() {
        CaptureData& data = thread->capture_data;
        QMutexLocker lock(&data.channel_mutex[channel]);
        const std::uint64_t run = data.ring_clock[channel].run;
        if (run == first_run) return 0;
        if (run != last_run) {
            before += last_end;
            last_run = run;
            last_end = 0;
        }
        // Never back: a store cleared during the run holds nothing of it.
        last_end = std::max(last_end, data.heldRun(channel).end);
        return static_cast<long long>(std::min(before + last_end, plan));
    }

private:
    AcquireThread* thread;
    int channel;
    std::uint64_t plan;
    std::uint64_t first_run = 0, last_run = 0, last_end = 0, before = 0;
};

// Opens the first simulated amplifier (the default 16-channel board unless
// the test set PELMORA_SIM_CONFIG) and closes it at the end.
inline int open_first_amplifier() {
    int count = 0;
    EXPECT_EQ(pelmora_enumerate(&count), 0);
    EXPECT_GE(count, 1);
    int h = -1;
    EXPECT_EQ(pelmora_initialize(&h, 0), 0);
    return h;
}

// Writes value into a calibration file as the stored offset of channel ch of
// the amplifier h at its present source, gain and filter (configuration 0).
inline void poke_offset(const std::filesystem::path& file, int h, int ch, std::int32_t value) {
    pelmora_hw_props p{};
    pelmora_hw_props_ex_01 x{};
    ASSERT_EQ(pelmora_get_hw_props(h, &p), 0);
    ASSERT_EQ(pelmora_get_hw_props_ex_01(h, &x), 0);
    int source = 0, gain = 0, hpf = 0;
    ASSERT_EQ(pelmora_chan_get_source(h, ch, &source), 0);
    ASSERT_EQ(pelmora_chan_get_gain(h, ch, &gain), 0);
    ASSERT_EQ(pelmora_chan_get_hpf(h, ch, &hpf), 0);
    const long index = ((long{source} * p.ngains + gain) * (x.hpf_value_max + 1) + hpf) * p.nchans + ch;
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(2 + 4 * index);
    for (int b = 0; b < 4; ++b) io.put(static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * b)) & 0xFF));
    ASSERT_TRUE(io.good());
}

// The calibration file of the first amplifier, saved in the working folder,
// which a window opening the amplifier loads instead of calibrating every
// configuration at its start: the tables as they are, with channel 0's offset
// at its present setting marked, since a file of nothing but zeros holds no
// calibration and is refused. A failure to save is a fatal failure of the test.
class StartCalibration {
public:
    StartCalibration() {
        const int h = open_first_amplifier();
        save(h);
        EXPECT_EQ(pelmora_finalize(h), 0);
        saved = read_text(file);
    }
    // The window loaded the file: a calibration at its start saves over it.
    void expectLoaded() const {
        EXPECT_EQ(read_text(file), saved) << "the window calibrated (and saved) instead of loading the file";
    }

private:
    void save(int h) {
        pelmora_hw_props p{};
        ASSERT_EQ(pelmora_get_hw_props(h, &p), 0);
        file = std::filesystem::current_path() / ("yac_" + wcstr_to_string(p.serial_number, PELMORA_TEXT_SIZE));
        ASSERT_EQ(pelmora_calibrate_save(h, ".", nullptr), 0);
        ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
        ASSERT_NO_FATAL_FAILURE(poke_offset(file, h, 0, 1));
    }
    std::filesystem::path file;
    std::string saved;
};

// The same for the boards that `devices` lists (written into dir; the default
// board when null), in user configuration user_config unless it is negative.
inline int open_listed_amplifier(const std::filesystem::path& dir, const char* devices, int user_config) {
    if (devices) {
        write_text(dir / "devices.txt", devices);
        use_sim_config((dir / "devices.txt").c_str());
    } else {
        use_sim_config(nullptr);
    }
    const int h = open_first_amplifier();
    if (user_config >= 0) {
        EXPECT_EQ(pelmora_user_config_set(h, user_config), 0);
    }
    return h;
}
