// Built once the acquisition's sample store is part of the program.
#if defined(LAB_HAS_CAPTURE_DATA)
#include <gtest/gtest.h>

#include <QMutexLocker>
#include <QScopeGuard>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "acquisition/capture_data.h"
#include "capture_files.h"
#include "file_conversion/playback_thread.h"
#include "lab_test_support.h"

namespace {

// Counts the thread's signals on its own thread and runs a hook after each
// update. It takes each update at once, as a receiver that keeps up does,
// unless told to hold them (a receiver that has not run yet).
struct Signals {
    // Atomic because the lambdas count on the playback thread while the test thread reads.
    std::atomic<int> updates{0};
    std::atomic<int> done{0};
    // Guards on_update, which the test thread sets and the playback thread reads.
    std::mutex lock;
    std::function<void(int)> on_update;

    // The direct connections run both lambdas on the emitting thread and hold this, so the object
    // has to outlive the last signal. The tests join or replace the thread before it goes.
    explicit Signals(PlaybackThread* thread, bool take = true) {
        QObject::connect(
            thread, &PlaybackThread::updateData, thread,
            [this, thread, take] {
                if (take)
                    thread->updateTaken();
                const int n = ++updates;
                // Copied under the lock and called after its release, so a slow hook does not
                // block setHook.
                std::function<void(int)> hook;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    hook = on_update;
                }
                if (hook)
                    hook(n);
            },
            Qt::DirectConnection);
        QObject::connect(thread, &PlaybackThread::playbackDone, thread, [this] { ++done; }, Qt::DirectConnection);
    }
    void setHook(std::function<void(int)> h) {
        std::lock_guard<std::mutex> guard(lock);
        on_update = std::move(h);
    }
};

}  // namespace

// Plays a file of three channels and 5000 samples into a store that the fixture owns. The member
// order matters, since path is built from dirs. The thread keeps a raw pointer to the store, so
// TearDown ends it while the store and the folder still exist.
class Playback : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    SourceFile file{numbered_channels(3, 1e-12), 5000};
    std::string path = (dirs.work / "p.qrf").string();
    CaptureData store{0};
    std::unique_ptr<PlaybackThread> thread = std::make_unique<PlaybackThread>();
    void SetUp() override {
        ASSERT_TRUE(write_capture(path, file));
        // Has to be set before setCapture, which already gives the store its channels before the
        // thread starts.
        thread->captureData = &store;
    }
    void TearDown() override { thread.reset(); }
    float value(int c, std::uint64_t p) const {
        // Multiplied in long double and rounded to float once. The tests compare with exact
        // equality, so another order of rounding could fail them.
        return static_cast<float>(static_cast<long double>(file.channels[static_cast<std::size_t>(c)].scale) *
                                  file.sample(c, p));
    }
};

TEST_F(Playback, ChunksFillTheStoreAndItsLevels) {
    struct Case {
        std::uint64_t first, last;
        int updates;
        std::uint64_t stored;
    };
    // A pass reads up to 1024 samples: 100..2600 is 2500 samples, read as 1024 + 1024 + 452 in
    // three updates. 4000..9000 is cut at the file's 5000 samples, which leaves 1000 and one
    // update. An empty range and one that starts past the end store nothing, yet playbackDone
    // still comes once.
    for (const Case& c : {Case{100, 2600, 3, 2500}, Case{0, 2048, 2, 2048}, Case{4000, 9000, 1, 1000},
                          Case{7, 7, 0, 0}, Case{6000, 7000, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        Signals s(thread.get());
        thread->setCapture(path, c.first, c.last);
        EXPECT_EQ(store.channel_count, 3);
        thread->start();
        thread->wait();
        EXPECT_EQ(s.updates.load(), c.updates);
        EXPECT_EQ(s.done.load(), 1);
        EXPECT_FALSE(thread->isPlaying());
        EXPECT_EQ(*thread->getWritePositions(), std::vector<int>(3, static_cast<int>(c.updates ? c.stored : 0)));
        for (int ch = 0; ch < 3; ++ch) {
            const auto& samples = store.samples[static_cast<std::size_t>(ch)];
            ASSERT_EQ(samples.size(), c.stored);
            for (std::uint64_t k = 0; k < c.stored; ++k)
                ASSERT_EQ(samples[k], value(ch, c.first + k)) << "channel " << ch << " offset " << k;
            // Level 0 holds the extremes of pairs and level 1 those of fours, so the checks need
            // at least four samples.
            if (c.stored >= 4) {
                const auto& mins = store.min_levels[static_cast<std::size_t>(ch)];
                const auto& maxs = store.max_levels[static_cast<std::size_t>(ch)];
                // For 2500 samples this is pair 1249, samples 2498 and 2499, which the short last
                // pass wrote.
                const std::size_t last_pair = c.stored / 2 - 1;
                EXPECT_EQ(mins[0][last_pair], std::min(samples[2 * last_pair], samples[2 * last_pair + 1]));
                EXPECT_EQ(maxs[1][0], std::max({samples[0], samples[1], samples[2], samples[3]}));
            }
        }
        // The old thread is destroyed here, while the counters its connections point to still
        // exist.
        thread = std::make_unique<PlaybackThread>();
        thread->captureData = &store;
    }
}

// A receiver that has not taken the last update gets no other: however many
// passes the range takes, one update waits, then the end; the store is whole.
TEST_F(Playback, UpdatesWaitForTheReceiverToTakeThem) {
    // Nothing calls updateTaken in this test, so the five passes over 5000 samples yield one
    // update.
    Signals s(thread.get(), false);
    thread->setCapture(path, 0, 5000);
    thread->start();
    thread->wait();
    EXPECT_EQ(s.updates.load(), 1);
    EXPECT_EQ(s.done.load(), 1);
    EXPECT_EQ(store.samples[2][4999], value(2, 4999));
    EXPECT_EQ(*thread->getWritePositions(), std::vector<int>(3, 5000));

    // A new run queues one again.
    thread->setCapture(path, 0, 3000);
    thread->start();
    thread->wait();
    // The count spans both runs, one update from each, although the first was never taken.
    EXPECT_EQ(s.updates.load(), 2);
}

TEST_F(Playback, StopEndsAfterThePassInProgress) {
    Signals s(thread.get());
    // The hook runs on the playback thread inside the first update, so stop() must not wait for
    // the thread there. It leaves a request that the loop meets before a second pass.
    s.setHook([&](int n) {
        if (n == 1)
            thread->stop();
    });
    thread->setCapture(path, 0, 5000);
    thread->start();
    thread->wait();
    EXPECT_EQ(s.updates.load(), 1);
    EXPECT_EQ(s.done.load(), 1);
    EXPECT_EQ(store.samples[0][1023], value(0, 1023));
    // Sample 1024 would be the first of the second pass and still holds the store's initial zero.
    EXPECT_EQ(store.samples[0][1024], 0.0f);
}

TEST_F(Playback, StopWhilePausedReadsOneMorePass) {
    Signals s(thread.get());
    std::atomic<bool> paused{false};
    s.setHook([&](int n) {
        if (n == 1) {
            thread->pause();
            // Set after pause() has returned, so a test thread that reads true also finds
            // isPaused() true.
            paused.store(true);
        }
    });
    thread->setCapture(path, 0, 5000);
    thread->start();
    // However the test ends, the pass ends before the hook's captures go.
    const auto joined = qScopeGuard([&] {
        thread->stop();
        thread->wait();
    });
    ASSERT_TRUE(wait_until([&] { return paused.load(); }));
    EXPECT_TRUE(thread->isPaused());
    thread->stop();
    thread->wait();
    // One update came before the pause and one from the pass that stop() let through; a full run
    // would give five.
    EXPECT_EQ(s.updates.load(), 2);
    EXPECT_EQ(s.done.load(), 1);
}

TEST_F(Playback, StopBeforeTheRunBeginsIsKept) {
    Signals s(thread.get());
    thread->setCapture(path, 0, 5000);
    // The run must not clear this request as it begins, or a stop() that arrives between start()
    // and the thread's first step would be lost.
    thread->stop();
    thread->start();
    thread->wait();
    EXPECT_EQ(s.updates.load(), 0);
    EXPECT_EQ(s.done.load(), 1);
}

// A file that cannot be read leaves the store without channels. The run still emits playbackDone,
// so a receiver waiting for the end gets it.
TEST_F(Playback, UnreadableFilesPlayNothing) {
    write_text(dirs.work / "junk.qrf", "junk");
    for (const char* name : {"missing.qrf", "junk.qrf"}) {
        SCOPED_TRACE(name);
        Signals s(thread.get());
        thread->setCapture((dirs.work / name).string(), 0, 100);
        EXPECT_EQ(store.channel_count, 0);
        thread->start();
        thread->wait();
        EXPECT_EQ(s.updates.load(), 0);
        EXPECT_EQ(s.done.load(), 1);
        thread = std::make_unique<PlaybackThread>();
        thread->captureData = &store;
    }
}

TEST_F(Playback, ReadersUnderTheChannelLockMeetWholeChunks) {
    SourceFile big{numbered_channels(2, 1e-12), 200000};
    big.sample = [](int, std::uint64_t p) { return static_cast<short>(1 + p % 1000); };  // never 0
    const std::string big_path = (dirs.work / "big.qrf").string();
    ASSERT_TRUE(write_capture(big_path, big));
    Signals s(thread.get());
    thread->setCapture(big_path, 0, 200000);
    thread->start();
    // A graph-like reader: whatever it sees under the lock is whole chunks.
    while (thread->isRunning()) {
        // Taken anew on each look and released at the end of the loop body, which gives the
        // playback thread its turn to write.
        QMutexLocker lock(&store.channel_mutex[1]);
        const auto& samples = store.samples[1];
        std::size_t filled = 0;
        while (filled < samples.size() && samples[filled] != 0.0f)
            ++filled;
        // A full store is left out because 200000 is 195 * 1024 + 320, not a multiple of a chunk.
        // The same sum gives the 196 updates expected below.
        if (!samples.empty() && filled < samples.size()) {
            EXPECT_EQ(filled % PlaybackThread::chunk_samples, 0u) << filled;
        }
    }
    thread->wait();
    EXPECT_EQ(s.updates.load(), 196);
}

// Neither stop() nor wait() is called, so the destructor has to do both: Qt aborts the process
// when a running QThread is destroyed. The 400000 samples need 391 passes, which makes it likely
// that the run is still going at reset().
TEST_F(Playback, DestroyingARunningPlaybackStopsIt) {
    SourceFile big{numbered_channels(4, 1e-12), 400000};
    const std::string big_path = (dirs.work / "big.qrf").string();
    ASSERT_TRUE(write_capture(big_path, big));
    thread->setCapture(big_path, 0, 400000);
    thread->start();
    thread.reset();
    SUCCEED();
}

#endif
