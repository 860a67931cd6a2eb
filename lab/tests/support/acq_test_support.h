// Helpers for the acquisition tests: a recorder of the acquisition thread's
// signals (connected directly, so it runs on the emitting thread), waits on
// its conditions, and a simulated amplifier opened for one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/acquire_thread.h"
#include "acquisition/amp_interface.h"
#include "pelmora_amp.h"

class SignalLog {
public:
    explicit SignalLog(AcquireThread* t) {
        auto direct = Qt::DirectConnection;
        QObject::connect(t, &AcquireThread::acquireStarted, t, [this] { add("acquireStarted"); }, direct);
        QObject::connect(t, &AcquireThread::acquireStopped, t, [this] { add("acquireStopped"); }, direct);
        QObject::connect(t, &AcquireThread::acquiringSignal, t,
                         [this](bool on) { add(on ? "acquiring(true)" : "acquiring(false)"); }, direct);
        QObject::connect(t, &AcquireThread::frameReady, t, [this] { add("frameReady"); }, direct);
        QObject::connect(t, &AcquireThread::first_run_ended, t, [this] { add("first_run_ended"); }, direct);
        QObject::connect(t, &AcquireThread::samplePeriodChanged, t,
                         [this](double p) { add("samplePeriodChanged", [&] { period = p; }); }, direct);
        QObject::connect(t, &AcquireThread::channelsToAcquireChanged, t,
                         [this](std::vector<int>& c) { add("channelsToAcquireChanged", [&] { channels = c; }); }, direct);
        QObject::connect(t, &AcquireThread::protocolChanged, t, [this] { add("protocolChanged"); }, direct);
        QObject::connect(t, &AcquireThread::logMessage, t,
                         [this](std::string m, LogMessageType) { add("log:" + m); }, direct);
        QObject::connect(t, &AcquireThread::lastRecordFilenameChanged, t,
                         [this](std::string f) { add("file:" + f, [&] { run_starts.push_back(std::chrono::steady_clock::now()); }); },
                         direct);
    }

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

    std::mutex mutex;
    std::vector<std::string> log;
    double period = 0;
    std::vector<int> channels;
    std::vector<std::chrono::steady_clock::time_point> run_starts;

private:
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
