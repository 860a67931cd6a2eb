// The watch of the streaming tests counts a stream's progress from its start:
// a start that takes longer than the watch's limit (a board that waits for
// its trigger here, a loaded machine in the streaming tests) is no stall, and
// a stream that stops coming after it started is one, which the watch ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "okapi_rig.h"
#include "pelmora_amp.h"

namespace {

constexpr char kSerial[] = "WATCH0001";
// A stream whose reads and board clock stand still for this long, once it
// has started, has stalled.
constexpr std::chrono::seconds kStallLimit(20);

class StallWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The Obrivan: the smallest lead to read through.
        ASSERT_NO_FATAL_FAILURE(okapi_rig::useDevices("okapi_stall_watch_", "fpga serial=WATCH0001 type=8 flags=1\n"));
        ASSERT_NO_FATAL_FAILURE(okapi_rig::openDevice(kSerial, false, 0, &h));
    }
    void TearDown() override {
        if (h >= 0) {
            EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
    }
    // Reads channel 0 until `samples` have come or the stream ended; with
    // report, tells the watch of each read.
    unsigned long long readTo(okapi_rig::StallWatch& watch, unsigned long long samples, bool report) {
        std::vector<short> chunk(okapi_rig::kReadSamples);
        unsigned long long next = read;
        while (next < samples) {
            unsigned got = 0;
            unsigned long long first = 0;
            bool last = false;
            if (pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &got, &first, &last) != PELMORA_ERR_OK)
                break;
            if (got > 0) next = first + got;
            if (report) watch.progress(next);
            if (got == 0 && last) break;
        }
        read = next;
        return next;
    }
    int h = -1;
    unsigned long long read = 0;
};

// The start waits for the board's trigger until the watch's limit has passed
// twice: the watch has not stopped it.
TEST_F(StallWatchTest, AStartLongerThanTheLimitIsNoStall) {
    okapi_rig::StallWatch watch(h, std::chrono::milliseconds(300), kSerial);
    int started = -1;
    std::thread start([&] { started = pelmora_acquire_start(h, 1, true, false, false, true); });
    struct Join {
        std::thread& t;
        ~Join() {
            pelmoraSim_Set(kSerial, "trigger", 1);
            if (t.joinable()) t.join();
        }
    } join{start};
    watch.waitPeriods(2);
    EXPECT_FALSE(watch.stalled()) << "the watch counted the start";
    pelmoraSim_Set(kSerial, "trigger", 1);
    start.join();
    EXPECT_EQ(started, PELMORA_ERR_OK);
    EXPECT_FALSE(watch.stalled()) << "the watch stopped the start";
}

// Reads that no longer tell the watch hold the paced board at the lead: once
// they have taken it, neither the reads nor the clock move, and the watch
// stops the acquisition, which ends the read that waits.
TEST_F(StallWatchTest, AStreamThatStopsComingAfterItsStartIsAStall) {
    okapi_rig::StallWatch watch(h, kStallLimit, kSerial);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    watch.started();
    ASSERT_EQ(readTo(watch, okapi_rig::kReadSamples, true), okapi_rig::kReadSamples);
    const unsigned long long ended = readTo(watch, ~0ull, false);
    EXPECT_TRUE(watch.stalled());
    // Held at the lead (the transfer under way when the watch released the
    // hold to stop may bring a few rows more).
    EXPECT_LT(ended, okapi_rig::kReadSamples + 2 * watch.lead());
}

}  // namespace
