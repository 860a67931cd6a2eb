#include <gtest/gtest.h>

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
        ChannelDecoupler dec(hw, [&] { return c.processors; });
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

TEST(AcqDecouplerMt, FlushKeepsOrderAcrossFlushesAndTellsEveryChannelOfTheMask) {
    AcqHardware hw(130);
    hw.setStimulus(1, {{0.1, 1.0}});
    prepare(hw);
    for (int c = 0; c < 130; ++c) {
        hw.ch(c).configureAcquire(true, false, false, 1);
        if (c % 2) hw.ch(c).set_stimulus_index(1);
    }
    ChannelDecoupler dec(hw, [] { return 4u; });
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
    ChannelDecoupler dec(hw, [] { return 8u; });
    dec.reset();
    dec.addSample(2, 5);
    hw.hw_props.nchans = 2;  // a later acquisition with fewer channels
    dec.reset();
    EXPECT_EQ(dec.pendingSamples.size(), 2u);
    EXPECT_TRUE(dec.pendingSamples[1].empty());

    hw.ch(0).swFilterSet({0.5, 0.5});
    hw.ch(0).swFilterEnable(true);
    dec.flush();  // no words: the pending kernel is still swapped in
    EXPECT_EQ(hw.ch(0).taps, (std::vector<int>{500, 500}));
}

// A failure in the calling thread's own range reaches the caller only after
// the workers have finished theirs.
TEST(AcqDecouplerMt, FailureOnTheCallingThreadJoinsTheWorkersFirst) {
    AcqHardware hw(150);
    prepare(hw);
    ChannelDecoupler dec(hw, [] { return 2u; });
    dec.reset();
    for (int ch = 0; ch < 150; ++ch) dec.addSample(ch, static_cast<int16_t>(0x8000 + ch));
    hw.hw_props.nchans = 200;  // the last range, 100 to 199, meets channels that do not exist
    EXPECT_EQ(thrownCode([&] { dec.flush(); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(dec.lastWorkerCount(), 1);
    for (int ch = 0; ch < 150; ++ch) ASSERT_EQ(drain(hw.ch(ch)), std::vector<short>{static_cast<short>(ch)});
}
