#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "acq_fixture.h"
#include "src/acquisition/channel_decoupler.h"

using namespace acq_test;
using DariduzUVO::ChannelDecoupler;

namespace {

// Channel buffers reset, not running, so that reads return what is queued.
void prepare(AcqHardware& hw) {
    for (int c = 0; c < hw.hw_props.nchans; ++c) hw.ch(c).reset();
}

// An amplifier whose chosen channels fail when the flush takes their buffer.
class FailingHardware : public AcqHardware {
public:
    FailingHardware(int nchans, std::set<int> failing, bool badAlloc)
        : AcqHardware(nchans), failing(std::move(failing)), badAlloc(badAlloc) {}
    AcquisitionChannel& getQueue(int channel) override {
        if (failing.count(channel)) {
            if (badAlloc) throw std::bad_alloc();
            QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
        }
        return AcqHardware::getQueue(channel);
    }
    const std::set<int> failing;
    const bool badAlloc;
};

}  // namespace

TEST(AcqDecouplerMt, WorkerThreadsPerFlush) {
    struct Case {
        int channels;
        unsigned processors;
        int workers;
    };
    const Case cases[] = {
        {127, 16, 0},  // 127 channels or fewer are never split
        {128, 1, 0},   // one processor: the parse thread alone
        {128, 0, 0},   // processor count unknown
        {130, 4, 3},
        {200, 300, 299},  // more processors than channels: empty ranges still get workers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.processors << " processors");
        AcqHardware hw(c.channels);
        prepare(hw);
        ChannelDecoupler dec(hw, [&] { return c.processors; }, 0);
        dec.reset();
        ASSERT_EQ(dec.pendingSamples.size(), size_t(c.channels));
        for (int ch = 0; ch < c.channels; ++ch) dec.addSample(ch, static_cast<int16_t>(0x8000 + ch));
        dec.flush();
        EXPECT_EQ(dec.lastWorkerCount(), c.workers);
        for (int ch = 0; ch < c.channels; ++ch) {
            ASSERT_EQ(drain(hw.ch(ch)), std::vector<short>{static_cast<short>(ch)});
            ASSERT_TRUE(dec.pendingSamples[size_t(ch)].empty());
        }
    }
}

// By default a flush splits only where every share holds enough words: a
// frame's flush stays on the parse thread, a large one spreads.
TEST(AcqDecouplerMt, SmallFlushesStayOnTheParseThread) {
    struct Case {
        int channels;
        int wordsPerChannel;
        unsigned processors;
        int workers;
    };
    const Case cases[] = {
        {128, 128, 8, 0},    // one frame of 128 samples per slot
        {384, 128, 8, 0},    // the largest board's frame
        {128, 2048, 8, 3},   // 4 shares of 65536 words
        {128, 2048, 2, 1},   // no more shares than processors
        {128, 511, 8, 0},    // just short of two shares
        {128, 1024, 1, 0},   // one processor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels x " << c.wordsPerChannel << " words, "
                                        << c.processors << " processors");
        AcqHardware hw(c.channels);
        prepare(hw);
        ChannelDecoupler dec(hw, [&] { return c.processors; });
        dec.reset();
        for (int i = 0; i < c.wordsPerChannel; ++i)
            for (int ch = 0; ch < c.channels; ++ch) dec.addSample(ch, static_cast<int16_t>(0x8000 + ch));
        dec.flush();
        EXPECT_EQ(dec.lastWorkerCount(), c.workers);
        for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ(drain(hw.ch(ch)).size(), size_t(c.wordsPerChannel)) << "channel " << ch;
    }
}

TEST(AcqDecouplerMt, FlushKeepsOrderAcrossFlushesAndTellsEveryChannelOfTheMask) {
    AcqHardware hw(130);
    hw.setStimulus(1, {{0.1, 1.0}});
    prepare(hw);
    for (int c = 0; c < 130; ++c) {
        hw.ch(c).configureAcquire(true, false, false, 1);
        if (c % 2) hw.ch(c).set_stimulus_index(1);
    }
    ChannelDecoupler dec(hw, [] { return 4u; }, 0);
    dec.reset();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i)
            for (int c = 0; c < 130; ++c) dec.addSample(c, static_cast<int16_t>(0x8000 + round * 5 + i));
        dec.flush(round == 1 ? 0x2u : 0u);  // stimulus 1 starts between rounds 1 and 2
    }
    for (int c = 0; c < 130; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(hw.ch(c).isStimulusBusy(), c % 2 == 1);
        // The start falls between rounds 1 and 2: channels of stimulus 1 see a
        // record boundary there, the others one run.
        ReadResult first = readN(hw.ch(c), 100);
        const size_t runBeforeStart = c % 2 == 1 ? 10u : 15u;
        ASSERT_EQ(first.samples.size(), runBeforeStart);
        std::vector<short> got = first.samples;
        std::vector<short> rest = drain(hw.ch(c));
        got.insert(got.end(), rest.begin(), rest.end());
        std::vector<short> expect(15);
        for (int i = 0; i < 15; ++i) expect[size_t(i)] = static_cast<short>(i);
        EXPECT_EQ(got, expect);
    }
}

TEST(AcqDecouplerMt, FlushWithoutWordsStillWakesReadersAndResetSizesLists) {
    AcqHardware hw(3);
    prepare(hw);
    ChannelDecoupler dec(hw, [] { return 8u; }, 0);
    dec.reset();
    dec.addSample(2, 5);
    hw.hw_props.nchans = 2;  // a later acquisition with fewer channels
    dec.reset();
    EXPECT_EQ(dec.pendingSamples.size(), 2u);
    EXPECT_TRUE(dec.pendingSamples[1].empty());

    // A reader already waiting on channel 1's condition when the flush comes.
    AcquisitionChannel& watched = hw.ch(1);
    std::mutex stateMutex;
    bool waiting = false;
    std::condition_variable waitingChanged;
    auto reader = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> lock(*watched.mutex);
        {
            std::lock_guard<std::mutex> s(stateMutex);
            waiting = true;
        }
        waitingChanged.notify_all();
        // Bounded only so that a missing wake-up fails instead of hanging.
        return watched.dataReady->wait_for(lock, std::chrono::seconds(30)) == std::cv_status::no_timeout;
    });
    {
        std::unique_lock<std::mutex> s(stateMutex);
        waitingChanged.wait(s, [&] { return waiting; });
    }
    // The reader set the flag under the channel lock and releases it only
    // inside its wait: once the flush can take the lock, the reader waits.

    hw.ch(0).swFilterSet({0.5, 0.5});
    hw.ch(0).swFilterEnable(true);
    dec.flush();  // no words: the pending kernel is still swapped in
    EXPECT_EQ(hw.ch(0).taps, (std::vector<int>{500, 500}));
    EXPECT_TRUE(reader.get());
}

// A throw in any share of a flush (a worker's or the calling thread's) leaves
// the flush as an error after every worker has been joined; the other ranges
// are flushed in full.
TEST(AcqDecouplerMt, FailureInAnyShareReachesTheCallerAfterAllWorkersEnd) {
    // 200 channels over 4 processors: workers 0-49, 50-99, 100-149, caller 150-199.
    struct Case {
        const char* name;
        std::set<int> failing;
        bool badAlloc;
        int expectCode;  // 0: std::bad_alloc
    };
    const Case cases[] = {
        {"a worker's channel", {60}, false, PELMORA_ERR_INVALID_CHANNEL},
        {"allocation failure in a worker", {10}, true, 0},
        {"the first worker's first channel", {0}, false, PELMORA_ERR_INVALID_CHANNEL},
        {"a worker and the calling thread", {120, 170}, false, PELMORA_ERR_INVALID_CHANNEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailingHardware hw(200, c.failing, c.badAlloc);
        prepare(hw);
        ChannelDecoupler dec(hw, [] { return 4u; }, 0);
        dec.reset();
        for (int ch = 0; ch < 200; ++ch) dec.addSample(ch, static_cast<int16_t>(0x8000 + ch));

        int code = -1;
        bool badAlloc = false;
        try {
            dec.flush();
        } catch (PELMORA_ERRNUM e) {
            code = e;
        } catch (const std::bad_alloc&) {
            badAlloc = true;
        }
        if (c.badAlloc) {
            EXPECT_TRUE(badAlloc);
        } else {
            EXPECT_EQ(code, c.expectCode);
        }
        EXPECT_EQ(dec.lastWorkerCount(), 3);
        for (int ch = 0; ch < 200; ++ch) {
            SCOPED_TRACE(ch);
            const int rangeStart = ch / 50 * 50;
            bool stopped = false;  // a channel at or after a failure of its range keeps its word
            for (int f : c.failing) stopped = stopped || (f >= rangeStart && f <= ch);
            if (stopped) {
                EXPECT_EQ(dec.pendingSamples[size_t(ch)].size(), 1u);
            } else {
                ASSERT_EQ(drain(hw.ch(ch)), std::vector<short>{static_cast<short>(ch)});
                EXPECT_TRUE(dec.pendingSamples[size_t(ch)].empty());
            }
        }
    }
}

// A failure in the calling thread's own range reaches the caller only after
// the workers have finished theirs.
TEST(AcqDecouplerMt, FailureOnTheCallingThreadJoinsTheWorkersFirst) {
    AcqHardware hw(150);
    prepare(hw);
    ChannelDecoupler dec(hw, [] { return 2u; }, 0);
    dec.reset();
    for (int ch = 0; ch < 150; ++ch) dec.addSample(ch, static_cast<int16_t>(0x8000 + ch));
    hw.hw_props.nchans = 200;  // the last range, 100 to 199, meets channels that do not exist
    EXPECT_EQ(thrownCode([&] { dec.flush(); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(dec.lastWorkerCount(), 1);
    for (int ch = 0; ch < 150; ++ch) ASSERT_EQ(drain(hw.ch(ch)), std::vector<short>{static_cast<short>(ch)});
}
