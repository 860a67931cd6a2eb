#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "acq_fixture.h"

using namespace acq_test;

namespace {

// Pushes a batch under the lock and wakes the readers, as a producer does.
void pushBatch(AcquisitionChannel& ch, int count, bool gapFirst) {
    {
        std::lock_guard<std::mutex> lock(*ch.mutex);
        if (gapFirst) {
            ch.enabled.store(false);
            ch.pushSample(0);
            ch.enabled.store(true);
        }
        for (int i = 0; i < count; ++i) ch.pushSample(static_cast<int16_t>(0x8000 + i));
    }
    ch.notifyReaders();
}

}  // namespace

// A read that is waiting for more samples when a gap record appears must stop
// at the boundary: the samples after the gap belong to the next record.
TEST(AcqChannelReadMt, WaitingReadStopsAtARecordBoundaryThatAppearsMeanwhile) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.setRunning(true);
    ch.continuous.store(true);
    ch.waitForStimulus.store(false);

    pushBatch(ch, 10, false);
    auto first = std::async(std::launch::async, [&] { return readN(ch, 100); });
    while (ch.waitingReaders() == 0) std::this_thread::yield();  // holds 10, waits for 90 more
    pushBatch(ch, 20, true);        // a gap, then 20 samples of the next run
    ReadResult a = first.get();
    EXPECT_EQ(a.samples.size(), 10u);
    EXPECT_EQ(a.ts, 0u);
    EXPECT_TRUE(a.last);

    ReadResult b = readN(ch, 20);
    EXPECT_EQ(b.samples.size(), 20u);
    EXPECT_EQ(b.ts, 11u);  // after the 10 samples and the dropped one
    EXPECT_EQ(b.samples.front(), 0);
}

// A read that waits on an empty queue while a gap moves the open record must
// report the index of the samples it finally delivers.
TEST(AcqChannelReadMt, WaitingReadReportsTheTimeStampOfWhatItDelivers) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.setRunning(true);
    ch.continuous.store(true);
    ch.waitForStimulus.store(false);
    pushBatch(ch, 4, false);
    ASSERT_EQ(readN(ch, 4).ts, 0u);  // the queue is empty now, the record open at 4

    auto reader = std::async(std::launch::async, [&] { return readN(ch, 6); });
    while (ch.waitingReaders() == 0) std::this_thread::yield();
    pushBatch(ch, 6, true);  // one dropped sample, then 6 from index 5
    ReadResult r = reader.get();
    EXPECT_EQ(r.samples.size(), 6u);
    EXPECT_EQ(r.ts, 5u);
}

TEST(AcqChannelReadMt, WaitingReadEndsWhenTheAcquisitionStops) {
    struct Case {
        const char* name;
        void (*stop)(AcquisitionChannel&);
    };
    const Case cases[] = {
        {"running cleared", [](AcquisitionChannel& ch) { ch.setRunning(false); }},
        {"finished", [](AcquisitionChannel& ch) { ch.finish(); }},
        {"reset", [](AcquisitionChannel& ch) { ch.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        ch.setRunning(true);
        ch.continuous.store(true);
        ch.waitForStimulus.store(false);
        pushBatch(ch, 5, false);
        auto reader = std::async(std::launch::async, [&] { return readN(ch, 100); });
        while (ch.waitingReaders() == 0) std::this_thread::yield();
        c.stop(ch);
        ReadResult r = reader.get();
        EXPECT_EQ(r.samples.size(), 5u);
        EXPECT_TRUE(r.last);
    }
}

TEST(AcqChannelReadMt, AcquisitionErrorWakesAWaitingReader) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.setRunning(true);
    ch.continuous.store(true);
    auto reader = std::async(std::launch::async, [&] {
        short buf[8];
        uint64_t ts = 0;
        bool last = false;
        int code = thrownCode([&] { ch.read_i(buf, 8, &ts, &last, false); });
        return std::make_pair(code, last);
    });
    while (ch.waitingReaders() == 0) std::this_thread::yield();
    hw.error.store(PELMORA_ERR_HW_BUFFER_OVERFLOW);  // seen within one 100 ms wake-up
    auto [code, last] = reader.get();
    EXPECT_EQ(code, PELMORA_ERR_HW_BUFFER_OVERFLOW);
    EXPECT_TRUE(last);
}
