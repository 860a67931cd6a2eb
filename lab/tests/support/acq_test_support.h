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
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/acquire_thread.h"
#include "acquisition/amp_interface.h"
#include "lab_test_support.h"
#include "pelmora_amp.h"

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
