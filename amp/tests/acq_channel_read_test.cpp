/*
 * Fills an acquisition channel and reads it back on one thread, checking the samples, the input
 * index of the first one and the flag that marks the end of a record or of the acquisition. The
 * channel tests build fresh hardware, reset the channel, push raw codes and then read. As no other
 * thread produces samples, a read that asks for more than is queued must be ended by a gap or by a
 * channel with nothing more due, or it would wait forever. The last test exercises the sample
 * queue alone, against a reference container.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "acq_fixture.h"

using namespace acq_test;

namespace {

// 300 samples, a gap of 700 inputs, then 50 samples: records {0, 300} and {1000, 50}.
void queueTwoRuns(AcquisitionChannel& ch) {
    ch.reset();
    pushN(ch, 300, 0x8001);
    // Inputs pushed while the channel is disabled are not queued but still advance the input
    // index, which is why the second record starts at 300 + 700 = 1000.
    ch.enabled.store(false);
    pushN(ch, 700);
    ch.enabled.store(true);
    pushN(ch, 50, 0x8002);
}

}  // namespace

TEST(AcqChannelRead, TimeStampRecordsAcrossAGap) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    queueTwoRuns(ch);
    ASSERT_EQ(ch.timestamps.size(), 2u);

    // 350 samples are queued, yet the read ends at the gap with 300: one call never joins samples
    // from two records, since it returns a single time stamp.
    ReadResult a = readN(ch, 1000);
    EXPECT_EQ(a.samples.size(), 300u);
    EXPECT_EQ(a.ts, 0u);
    EXPECT_TRUE(a.last);
    ReadResult b = readN(ch, 50);
    // Raw codes are offset by 0x8000, so 0x8002 reads back as 2.
    EXPECT_EQ(b.samples, std::vector<short>(50, 2));
    EXPECT_EQ(b.ts, 1000u);
    EXPECT_FALSE(b.last);  // all requested samples came; the end was not reached in this call
    EXPECT_TRUE(readN(ch, 1).last);  // not running and drained
}

TEST(AcqChannelRead, PartialReadsAdvanceTheTimeStamp) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    queueTwoRuns(ch);
    struct Step {
        int n;
        size_t got;
        uint64_t ts;
        bool last;
    };
    // The steps share one queue, so their order matters. 100 + 150 leaves 50 of the first record:
    // the request for 60 gets those 50 at index 250 and sets last. The next read of 0 takes
    // nothing but already reports 1000, the start of the second record.
    const Step steps[] = {
        {100, 100, 0, false}, {150, 150, 100, false}, {0, 0, 250, false},
        {60, 50, 250, true},  {0, 0, 1000, false},    {20, 20, 1000, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.n);
        ch.setRunning(true);
        // A sized read runs on a continuous channel, so the only thing that can set last is the
        // record boundary.
        ch.continuous.store(s.n == 0 ? false : true);
        ReadResult r = readN(ch, s.n);
        EXPECT_EQ(r.samples.size(), s.got);
        EXPECT_EQ(r.ts, s.ts);
        EXPECT_EQ(r.last, s.last);
    }
}

TEST(AcqChannelRead, ReadingOutARecordRemovesItAndFlagsTheLastSample) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    queueTwoRuns(ch);
    ch.setRunning(true);
    ch.continuous.store(true);
    ReadResult part = readN(ch, 299);
    EXPECT_FALSE(part.last);
    // The request is met in full and last is still set, because this sample closes a record that
    // has another behind it. Draining the newest record, which is still open, does not set it.
    ReadResult end = readN(ch, 1);
    EXPECT_EQ(end.samples.size(), 1u);
    EXPECT_EQ(end.ts, 299u);
    EXPECT_TRUE(end.last);
    EXPECT_EQ(ch.timestamps.size(), 1u);
    ReadResult zero = readN(ch, 0);
    EXPECT_TRUE(zero.samples.empty());
    EXPECT_EQ(zero.ts, 1000u);
    EXPECT_FALSE(zero.last);
}

TEST(AcqChannelRead, StopsWhenNothingMoreIsDue) {
    struct Case {
        const char* name;
        bool running, continuous, waiting;
    };
    // In the first case the cleared running flag outweighs the two other flags. In the second the
    // channel runs, but no stimulus plays or is awaited and it is not continuous. Both must return
    // 5 of the 10 samples instead of waiting.
    const Case cases[] = {
        {"not running", false, true, true},
        {"running, idle and not continuous", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        ch.setRunning(c.running);
        ch.continuous.store(c.continuous);
        ch.waitForStimulus.store(c.waiting);
        pushN(ch, 5);
        ReadResult r = readN(ch, 10);
        EXPECT_EQ(r.samples.size(), 5u);
        EXPECT_TRUE(r.last);
    }
}

TEST(AcqChannelRead, ScaledReads) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.i2dScale.store(1e-12);
    ch.reset();
    pushN(ch, 2, 0x8000 + 1000);
    double d = 0;
    float f = 0;
    uint64_t ts = 0;
    bool last = false;
    ASSERT_EQ(ch.read_d(&d, 1, &ts, &last, false), 1);
    EXPECT_EQ(d, 1000 * 1e-12);
    ASSERT_EQ(ch.read_f(&f, 1, &ts, &last, false), 1);
    // The exact comparison holds the float read to single precision arithmetic with the scale
    // narrowed first; a double product rounded afterwards may differ in the last bit.
    EXPECT_EQ(f, 1000.0f * static_cast<float>(1e-12));
    EXPECT_NEAR(f, 9.9999997e-10f, 1e-16);
}

TEST(AcqChannelRead, ArgumentAndAcquisitionErrors) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    pushN(ch, 4);
    short buf[4];
    uint64_t ts = 0;
    bool last = false;
    EXPECT_EQ(thrownCode([&] { ch.read(nullptr, nullptr, nullptr, 4, &ts, &last, false); }),
              PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { ch.read_i(buf, 4, nullptr, &last, false); }), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { ch.read_i(buf, 4, &ts, nullptr, false); }), PELMORA_ERR_RETURN_POINTER_NULL);
    // The rejected calls must not have consumed anything.
    EXPECT_EQ(ch.queuedSamples(), 4u);

    for (int code : {PELMORA_ERR_HW_BUFFER_OVERFLOW, PELMORA_ERR_SW_BUFFER_OVERFLOW}) {
        hw.error.store(code);
        // Cleared for each code, so that a true left by the previous pass can't satisfy the check
        // below.
        last = false;
        EXPECT_EQ(thrownCode([&] { ch.read_i(buf, 4, &ts, &last, false); }), code);
        EXPECT_TRUE(last);
    }
    hw.error.store(0);
    // The failed reads left the queue alone: once the error is cleared, all 4 samples are still
    // delivered.
    EXPECT_EQ(ch.read_i(buf, 4, &ts, &last, false), 4);
}

TEST(AcqChannelRead, CallbackCountsInIntervals) {
    struct Case {
        const char* name;
        int interval;
        unsigned queued;
        bool playing;
        bool force;
        std::vector<unsigned> answers;
    };
    // 2500 samples are two intervals of 1024 and a remainder of 452. The remainder is held back
    // only while more samples are due and the pass is not forced; interval 0 gives 0 even when
    // forced.
    const std::vector<Case> cases = {
        {"stimulus playing keeps the remainder", 1024, 2500, true, false, {1024, 1024, 0}},
        {"a final pass takes the remainder", 1024, 2500, true, true, {1024, 1024, 452, 0}},
        {"idle channel hands out the remainder", 1024, 2500, false, false, {1024, 1024, 452, 0}},
        {"interval 0 never answers", 0, 2500, false, true, {0}},
        {"exact multiple", 100, 300, true, true, {100, 100, 100, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        hw.setAcquireCallbackInterval(c.interval);
        hw.setStimulus(0, {{0.1, 1.0}});
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        ch.configureAcquire(false, false, false, 1);
        // The stimulus lasts 1 s, 40000 samples at the 25 us base period, so it is still playing
        // after the 2500 pushed here.
        if (c.playing) stimulusStarted(ch, 1);
        pushN(ch, static_cast<int>(c.queued));
        std::vector<unsigned> answers;
        for (;;) {
            unsigned a = ch.takeNewSampleCount(c.force);
            answers.push_back(a);
            if (a == 0) break;
        }
        EXPECT_EQ(answers, c.answers);
    }
}

TEST(AcqChannelRead, CopiesKeepConfigurationButNotSamples) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.setDigitalLeak(3.0);
    ch.capacity.store(77);
    ch.swFilterSet({0.5, 0.5});
    pushN(ch, 5);
    AcquisitionChannel copy(ch);
    EXPECT_TRUE(copy.sampleQueue.empty());
    EXPECT_TRUE(copy.timestamps.empty());
    // The mutex is held through a pointer; a copy that shared it would make two independent
    // channels lock each other out.
    EXPECT_NE(copy.mutex.get(), ch.mutex.get());
    EXPECT_EQ(copy.capacity.load(), 77u);
    EXPECT_EQ(copy.getDigitalLeak(), 3.0);
    EXPECT_EQ(copy.kernel, (std::vector<double>{0.5, 0.5}));
    // A copy that was never reset still counts its samples somewhere.
    pushN(copy, 3);
    // The copy is not running, so asking for 10 returns the 3 queued samples instead of waiting.
    ReadResult r = readN(copy, 10);
    EXPECT_EQ(r.samples.size(), 3u);
}

// The sample queue against a deque: runs appended and removed at random
// sizes grow the block, restart a drained queue at its front and close the
// front gap; the order and the contents must never change.
TEST(AcqChannelRead, SampleQueueKeepsOrderThroughGrowthAndCompaction) {
    DariduzUVO::SampleQueue q;
    std::deque<int16_t> ref;
    // A fixed seed repeats the same sequence on each run, so a failing step number can be
    // reproduced.
    uint32_t seed = 5;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of a generator modulo 2^32 repeat after short periods, so they are dropped
        // before the remainders are taken.
        return seed >> 8;
    };
    int16_t value = 0;
    for (int step = 0; step < 3000; ++step) {
        // Values 2 and 3 both remove, so about half the steps shrink the queue and it keeps
        // passing between filled and drained.
        const uint32_t op = next() % 4;
        if (op == 0) {
            std::vector<int16_t> run(next() % 700);
            for (int16_t& v : run) v = value++;
            q.append(run.data(), run.size());
            ref.insert(ref.end(), run.begin(), run.end());
        } else if (op == 1) {
            for (uint32_t k = next() % 300; k > 0; --k) {
                q.push_back(value);
                ref.push_back(value++);
            }
        } else {
            // Mostly partial removals; every eighth drains the queue.
            const size_t n = next() % 8 == 0 ? ref.size() : std::min<size_t>(ref.size(), next() % 500);
            // n is capped at the reference's size, so popFront is never asked for more than the
            // queue holds.
            q.popFront(n);
            ref.erase(ref.begin(), ref.begin() + std::ptrdiff_t(n));
        }
        // The sizes must match before the contents are compared: the three-iterator std::equal
        // below reads as many elements from ref as q holds, and would run past the end of a
        // shorter ref.
        ASSERT_EQ(q.size(), ref.size()) << "step " << step;
        ASSERT_EQ(q.empty(), ref.empty());
        ASSERT_TRUE(std::equal(q.begin(), q.end(), ref.begin())) << "step " << step;
    }
    const DariduzUVO::SampleQueue copy(q);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), ref.begin(), ref.end()));
    q.assign(5, 9);
    EXPECT_EQ(std::vector<int16_t>(q.begin(), q.end()), std::vector<int16_t>(5, 9));
    q.clear();
    EXPECT_TRUE(q.empty());
    // After clear, a new sample must be found at index 0 again, wherever the earlier removals had
    // moved the front.
    q.push_back(3);
    EXPECT_EQ(q[0], 3);
}
