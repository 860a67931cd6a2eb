// The sample path under load: a producer thread feeds ramps into 128 channels
// through the channel decoupler (spread over worker threads) and announces
// them through the notification thread, while reader threads read blocking.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "acq_fixture.h"
#include "src/acquisition/acquire_notification_thread.h"
#include "src/acquisition/channel_decoupler.h"

using namespace acq_test;
using DariduzUVO::AcquireNotification;
using DariduzUVO::AcquireNotificationThread;
using DariduzUVO::ChannelDecoupler;

namespace {

#if defined(__SANITIZE_THREAD__)
// GCC defines __SANITIZE_THREAD__, while Clang answers through __has_feature. That test sits in an
// #if of its own because a preprocessor without __has_feature could not parse the call.
#define PELMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELMORA_TSAN 1
#endif
#endif

constexpr int kChannels = 128;
constexpr int kBatch = 160;  // samples per channel between flushes
#ifdef PELMORA_TSAN
constexpr int kSamples = 16000;  // per channel; ThreadSanitizer is slow
#else
constexpr int kSamples = 40000;
#endif
constexpr int kReaders = 4;

// Runs from -10000 to 9999 and then wraps. The channel term shifts each ramp by 131, so a sample
// delivered to the wrong channel shows up: channel 0 starts at -10000, channel 1 at -9869.
short rampValue(int channel, int i) { return static_cast<short>((channel * 131 + i) % 20000 - 10000); }

// Callback records; appended only on the notification thread, read after its join.
std::vector<std::vector<unsigned>> callbackCounts;
std::atomic<bool> notificationJoined{false};
std::atomic<int> callbacksAfterJoin{0};

void onSamples(int, int channel, unsigned samples) {
    if (notificationJoined.load()) ++callbacksAfterJoin;
    callbackCounts[static_cast<size_t>(channel)].push_back(samples);
}

}  // namespace

TEST(AcqPipelineMt, EverySampleArrivesOnceInOrderWithItsTimeStamp) {
    // Sized before any thread exists, so the callback appends to inner vectors and never resizes
    // the outer one.
    callbackCounts.assign(kChannels, {});
    AcqHardware hw(kChannels);
    hw.setAcquireCallback(onSamples);
    for (int c = 0; c < kChannels; ++c) {
        AcquisitionChannel& ch = hw.ch(c);
        ch.updateDownsample();
        ch.reset();
        ch.configureAcquire(false, true, false, 1);  // continuous, identity kernel
        // Must be on before the readers start: a read on a channel that is not running doesn't
        // wait, and an empty one would look ended.
        ch.setRunning(true);
    }

    ChannelDecoupler decoupler(hw, [] { return 4u; }, 0);  // workers on every flush
    decoupler.reset();
    AcquireNotificationThread notifications(hw);
    notifications.clear();
    std::thread notificationThread(std::ref(notifications));

    // With final false just whole callback intervals are taken, and with true the remainder as
    // well. For 40001 samples a channel gets 39 records of 1024 and a last one of 65.
    auto postCounts = [&](bool final) {
        notifications.postWith([&](std::deque<AcquireNotification>& q) {
            for (int c = 0; c < kChannels; ++c)
                while (unsigned n = hw.ch(c).takeNewSampleCount(final)) q.push_back(AcquireNotificationThread::samples(c, n));
        });
    };

    std::thread producer([&] {
        for (int start = 0; start < kSamples; start += kBatch) {
            for (int i = start; i < std::min(kSamples, start + kBatch); ++i)
                for (int c = 0; c < kChannels; ++c)
                    decoupler.addSample(c, static_cast<int16_t>(0x8000 + rampValue(c, i)));
            decoupler.flush();
            postCounts(false);
        }
        // Stop: hand over, finish, final counts, end record, join.
        decoupler.flush();
        // Comes before the final counts because finishing queues the kernel's extra sample, which
        // the counts must include.
        for (int c = 0; c < kChannels; ++c) hw.ch(c).finish();
        postCounts(true);
        notifications.post(AcquireNotificationThread::end());
        notificationThread.join();
        // Set after the join, so a callback that still ran later would be counted as an error.
        notificationJoined.store(true);
        // Goes off last, when all samples are queued already; readers take a channel that is not
        // running, flagged last and empty, as ended.
        for (int c = 0; c < kChannels; ++c) hw.ch(c).setRunning(false);
    });

    // The identity kernel's flush at the stop adds one copy of the last sample.
    const int expected = kSamples + 1;
    std::vector<int> received(kChannels, 0);
    std::vector<int> errors(kChannels, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::vector<short> buf(700);
            bool open = true;
            while (open) {
                open = false;
                // Reader r takes channels r, r + 4, r + 8 and so on. No two readers touch the same
                // element of received or errors, so neither needs a lock.
                for (int c = r; c < kChannels; c += kReaders) {
                    if (received[c] >= expected) continue;
                    // Starts at a value no sample index reaches here, so a time stamp that read_i
                    // fails to set is counted as an error.
                    uint64_t ts = ~0ull;
                    bool last = false;
                    int got = hw.ch(c).read_i(buf.data(), static_cast<int>(buf.size()), &ts, &last, false);
                    // The time stamp is the index of the first sample returned, which equals the
                    // number received so far.
                    if (got > 0 && ts != static_cast<uint64_t>(received[c])) ++errors[c];
                    for (int k = 0; k < got; ++k) {
                        // Index kSamples is the extra copy made at the stop, so it is compared
                        // with the ramp's last value, at kSamples - 1.
                        int i = std::min(received[c] + k, kSamples - 1);
                        if (buf[size_t(k)] != rampValue(c, i)) ++errors[c];
                    }
                    received[c] += got;
                    if (received[c] < expected) open = true;
                    // Marks the channel as done with a count that can't match, so the next pass
                    // skips it and the check after the joins fails instead of the reader looping
                    // forever.
                    if (last && got == 0 && !hw.ch(c).running.load()) received[c] = expected + 1;  // ended short
                }
            }
        });
    }
    // The producer has itself joined the notification thread, so callbackCounts can be read from
    // here on.
    producer.join();
    for (std::thread& t : readers) t.join();

    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        ASSERT_EQ(received[c], expected);
        ASSERT_EQ(errors[c], 0);
        ASSERT_FALSE(hw.ch(c).overflow.load());
        const std::vector<unsigned>& counts = callbackCounts[size_t(c)];
        ASSERT_FALSE(counts.empty());
        unsigned total = 0;
        for (size_t k = 0; k < counts.size(); ++k) {
            total += counts[k];
            // The last record carries the remainder and may be shorter, so the exact size is
            // required of the ones before it.
            if (k + 1 < counts.size()) {
                ASSERT_EQ(counts[k], 1024u);
            }
        }
        EXPECT_LE(counts.back(), 1024u);
        EXPECT_EQ(total, static_cast<unsigned>(expected));
    }
    EXPECT_EQ(callbacksAfterJoin.load(), 0);
}
