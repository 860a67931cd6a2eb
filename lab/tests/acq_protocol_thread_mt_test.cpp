// The simpler protocol acquisition thread against the simulated amplifier.
#include <gtest/gtest.h>

#include <QScopeGuard>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "acq_test_support.h"
#include "acquisition/acquire_protocol_thread.h"
#include "lab_test_support.h"
#include "pelmora_qrf.h"
#include "shell/program_settings.h"

namespace {

using namespace std::chrono_literals;

// A log of event names shared by the acquisition thread, which adds from its signal handlers, and
// the test thread, which counts and waits. The mutex guards events, and nothing is ever removed,
// so counts run on across several starts of the same thread.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    // The lock is released before the notify, so a woken waiter does not block again on a mutex
    // still held here.
    void add(const std::string& e) {
        {
            std::lock_guard lock(mutex);
            events.push_back(e);
        }
        cv.notify_all();
    }
    int count(const std::string& e) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }
    // Asks for at least n, not exactly n, because a free-running thread may add more before the
    // waiter wakes. Returns at once if the count is already reached, and false on a timeout.
    bool waitFor(const std::string& e, int n, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return std::count(events.begin(), events.end(), e) >= n; });
    }
};

struct Fixture {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    std::unique_ptr<AmpInterface> amp;
    AcquireProtocolThread thread;
    Counter counter;

    // With bind false, amp stays null and the thread gets no amplifier. Direct connections run the
    // lambdas in the emitting thread, so events keep their order of emission; a queued one would
    // need an event loop in the test's thread, and none runs here.
    explicit Fixture(bool bind) {
        const auto direct = Qt::DirectConnection;
        QObject::connect(&thread, &AcquireProtocolThread::acquireStarted, &thread, [this] { counter.add("started"); }, direct);
        QObject::connect(&thread, &AcquireProtocolThread::acquireStopped, &thread, [this] { counter.add("stopped"); }, direct);
        QObject::connect(&thread, &AcquireProtocolThread::acquiringSignal, &thread,
                         [this](bool on) { counter.add(on ? "acquiring" : "idle"); }, direct);
        QObject::connect(&thread, &AcquireProtocolThread::samplePeriodChanged, &thread,
                         [this](double) { counter.add("period"); }, direct);
        QObject::connect(&thread, &AcquireProtocolThread::channelsToAcquireChanged, &thread,
                         [this](std::vector<int>&) { counter.add("channels"); }, direct);
        QObject::connect(&thread.stats, &StatsThread::updateStats, &thread.stats, [this] { counter.add("sweep"); }, direct);
        if (!bind) return;
        amp = std::make_unique<AmpInterface>(open_first_amplifier(), &settings, true);
        thread.setAmp(amp.get());
        // Stimulus 0: one 50 ms level.
        pelmora_stimulus_segment_ex s{};
        s.duration = 0.05;
        // EXPECT is used because ASSERT returns from its function and cannot be used in a
        // constructor.
        EXPECT_EQ(pelmora_stimulus_set_ex(amp->getHandle(), &s, 1, 1, 1, 0), 0);
    }
    // counter is the last member and so the first destroyed, while the connected lambdas still use
    // it. The thread must therefore have ended before the members go, even when an ASSERT left the
    // test early.
    ~Fixture() {
        thread.setStop(true);
        thread.wait();
    }
};

}  // namespace

TEST(AcquireProtocolThread, UnboundStartOnlySignals) {
    Fixture f(false);
    f.thread.start();
    ASSERT_TRUE(f.thread.wait(30000));
    // Reading events without the mutex is fine once wait has succeeded. Comparing the whole list
    // also shows that no period, channels or sweep event came.
    EXPECT_EQ(f.counter.events, (std::vector<std::string>{"started", "acquiring", "stopped", "idle"}));
}

TEST(AcquireProtocolThread, OnePassHandsTheSweepToStatistics) {
    Fixture f(true);
    f.thread.start();
    ASSERT_TRUE(f.thread.wait(30000));
    EXPECT_EQ(f.counter.count("sweep"), 1);
    EXPECT_EQ(f.counter.count("channels"), 1);
    EXPECT_GT(f.thread.capture_data.samples[0].size(), 0u);
    EXPECT_EQ(f.thread.record_marker[0], static_cast<int>(f.thread.capture_data.samples[0].size()));
}

// Recording with channels 2 and 5 enabled: one file, two channels labelled
// with their numbers and scaled as the amplifier says, every pass appended.
TEST(AcquireProtocolThread, RecordsEveryPassIntoOneFile) {
    Fixture f(true);
    // Clearing every flag first leaves exactly channels 2 and 5, which become channels 0 and 1 of
    // the file.
    f.amp->channel_enabled.assign(f.amp->channel_enabled.size(), false);
    f.amp->channel_enabled[2] = f.amp->channel_enabled[5] = true;
    const std::string path = (f.dirs.work / "passes.qrf").string();
    f.thread.record = true;
    f.thread.capture_filename = path;
    f.thread.run_forever = true;
    f.thread.start();
    ASSERT_TRUE(f.counter.waitFor("sweep", 3));
    f.thread.setStop(true);
    ASSERT_TRUE(f.thread.wait(30000));

    int h = -1;
    ASSERT_EQ(qrfr_open(&h, path.c_str()), 0);
    qrf_file_info info{};
    qrfr_get_info(h, &info);
    EXPECT_EQ(info.channels, 2);
    // Samples in one 50 ms pass: at a period of 10 µs, for example, 5000, so three passes need at
    // least 14997. The 3 allows each pass to fall one sample short, and further passes may follow
    // before the stop, hence a lower bound.
    const double sweep = 0.05 / f.amp->hw_props.sample_period_min;
    EXPECT_GE(static_cast<double>(info.total_samples), 3 * sweep - 3);
    int items = -1;
    qrfr_header_metadata_get_count(h, &items);
    EXPECT_EQ(items, 0);
    const int channels[] = {2, 5};
    for (int k = 0; k < 2; ++k) {
        char label[16] = {};
        qrfr_get_channel_label(h, k, label, sizeof label);
        EXPECT_EQ(std::string(label), std::to_string(channels[k]));
        double file_scale = 0, scale = 0;
        qrfr_get_channel_scale(h, k, &file_scale);
        pelmora_acquire_i2d_scale(f.amp->getHandle(), channels[k], &scale);
        EXPECT_EQ(file_scale, scale);
    }
    qrfr_close(h);
}

TEST(AcquireProtocolThread, StopEndsIntervalWaitAndContinuousIgnoresInterrupt) {
    Fixture f(true);
    f.thread.run_forever = true;
    // Ten minutes between passes, far beyond the 30 s wait below, so that wait succeeds only if
    // the stop cuts the interval short.
    f.thread.run_interval_ms = 600000;
    f.thread.start();
    ASSERT_TRUE(f.counter.waitFor("sweep", 1));
    f.thread.setStop(true);
    EXPECT_TRUE(f.thread.wait(30000));

    f.thread.continuous = true;
    // Started again without setStop(false): the earlier stop must not carry over.
    f.thread.start();
    ASSERT_TRUE(f.counter.waitFor("acquiring", 2));
    f.thread.interruptAcquisition(true);  // returns at once, pauses nothing
    EXPECT_FALSE(f.thread.isParked());
    f.thread.setStop(true);
    EXPECT_TRUE(f.thread.wait(30000));
}

// A stop that lands after the pass has ended but before the thread returns
// leaves the next starts whole: every start runs its pass.
TEST(AcquireProtocolThread, StopAfterThePassEndedDoesNotEndTheNextStart) {
    Fixture f(true);
    std::atomic<int> stops{0};
    const QMetaObject::Connection stopper = QObject::connect(
        &f.thread, &AcquireProtocolThread::acquireStopped, &f.thread, [&] { if (stops++ == 0) f.thread.setStop(true); },
        Qt::DirectConnection);
    // However the test ends, the pass ends before the lambda's captures go.
    const auto stop = qScopeGuard([&] {
        // The fixture's destructor also stops and waits, but it runs only after stops and stopper
        // have been destroyed, which is too late for the lambda.
        f.thread.setStop(true);
        f.thread.wait();
        QObject::disconnect(stopper);
    });
    for (int start = 1; start <= 3; ++start) {
        f.thread.start();
        ASSERT_TRUE(f.counter.waitFor("idle", start)) << "start " << start;
        ASSERT_TRUE(f.thread.wait(20000));
        // A stop left over from the first run would cost a later start its sweep, giving 1 instead
        // of 2 at the second start.
        EXPECT_EQ(f.counter.count("sweep"), start) << "start " << start;
    }
}
