// Acquisition control and data through the exported functions, over a fake
// whose channels the tests feed in place of a device.
#include <cmath>
#include <regex>

#include "api_fixture.h"

namespace DariduzUVO::apitest {
namespace {

using Acquire = ApiTest;

struct Read {
    int code;
    std::vector<short> samples;
    unsigned long long timestamp;
    bool last;
};

// Fills the outputs with values a correct call must overwrite, so one left untouched shows up. A
// failed call must set the count to 0, and its samples come back empty.
Read readI(int h, int chan, int n) {
    // At least one element, so that a read of no samples still passes a valid pointer.
    std::vector<short> data(static_cast<std::size_t>(std::max(n, 1)), -1);
    unsigned actual = 777;
    unsigned long long ts = 999;
    bool last = false;
    const int code = pelmora_acquire_read_i(h, chan, n, data.data(), &actual, &ts, &last);
    data.resize(code == PELMORA_ERR_OK ? actual : 0);
    if (code != PELMORA_ERR_OK) {
        EXPECT_EQ(actual, 0u);
    }
    return {code, data, ts, last};
}

TEST_F(Acquire, AMultiplierBelowOneIsRefusedAndTheRunningAcquisitionGoesOn) {
    const int h = open(0);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    amp(h).feed(0, {1, 2, 3});
    EXPECT_EQ(pelmora_acquire_start(h, 0, true, false, false, false), PELMORA_ERR_INVALID_SAMPLE_PERIOD);
    EXPECT_EQ(pelmora_acquire_start(h, -3, true, false, false, false), PELMORA_ERR_INVALID_SAMPLE_PERIOD);
    // Still the single entry of the first start: neither refused call reached the amplifier.
    EXPECT_EQ(amp(h).acquire_starts, std::vector<int>{1});
    EXPECT_TRUE(amp(h).acquiring);
    unsigned available = 0;
    ASSERT_EQ(pelmora_acquire_samples_available(h, 0, &available), PELMORA_ERR_OK);
    EXPECT_EQ(available, 3u);  // not restarted: the samples are still there
    EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);  // not acquiring: still 0
}

TEST_F(Acquire, AStimulusListWithABadIndexStartsNothing) {
    const int h = open(0);  // two stimuli
    // The valid index comes first, so a check made while starting would already have started
    // stimulus 0.
    const int bad[] = {0, 5};
    EXPECT_EQ(pelmora_acquire_start_stimuli(h, bad, 2, true, false, 1), PELMORA_ERR_INVALID_STIMULUS);
    const int negative[] = {1, -1};
    EXPECT_EQ(pelmora_acquire_start_stimuli(h, negative, 2, true, false, 1), PELMORA_ERR_INVALID_STIMULUS);
    // A null list is accepted when the count is 0, so it is the multiplier of 0 that is refused
    // here; the next call has a count of 2 and fails on the pointer.
    EXPECT_EQ(pelmora_acquire_start_stimuli(h, nullptr, 0, true, false, 0), PELMORA_ERR_INVALID_SAMPLE_PERIOD);
    EXPECT_EQ(pelmora_acquire_start_stimuli(h, nullptr, 2, true, false, 1), PELMORA_ERR_ARGUMENT_POINTER_NULL);
    // A negative index is refused before the handle is looked up. Index 2 is too high for two
    // stimuli, but that takes the amplifier to know, so with handle -1 the bad handle is reported
    // instead.
    EXPECT_EQ(pelmora_acquire_start_stimulus(-1, -1, true, false, 1), PELMORA_ERR_INVALID_STIMULUS);
    EXPECT_EQ(pelmora_acquire_start_stimulus(-1, 2, true, false, 1), PELMORA_ERR_BAD_HANDLE);
    EXPECT_TRUE(amp(h).stimulus_starts.empty());

    const int good[] = {1, 0};
    ASSERT_EQ(pelmora_acquire_start_stimuli(h, good, 2, true, false, 1), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start_stimulus(h, 1, false, true, 3), PELMORA_ERR_OK);
    // The list is handed on in the caller's order, {1, 0}, not sorted, and a single stimulus
    // arrives as a list of one.
    EXPECT_EQ(amp(h).stimulus_starts, (std::vector<std::vector<int>>{{1, 0}, {1}}));
}

TEST_F(Acquire, AStartedStimulusListIsTracedOnOneLine) {
    const int h = open(0);
    ASSERT_EQ(pelmora_debug("trace.txt"), PELMORA_ERR_OK);
    const int list[] = {1, 0};
    ASSERT_EQ(pelmora_acquire_start_stimuli(h, list, 2, true, false, 4), PELMORA_ERR_OK);
    // The pointer is valid but the count is 0, so the trace must show [] and not the array's
    // contents.
    ASSERT_EQ(pelmora_acquire_start_stimuli(h, list, 0, false, true, 1), PELMORA_ERR_OK);
    pelmora_debug("");
    const std::vector<std::string> text = lines(readFile("trace.txt"));
    // The two starts are the second and third lines; the first one is not theirs.
    ASSERT_EQ(text.size(), 3u);
    // regex_match has to cover the whole line, so nothing may follow the call. Booleans are traced
    // as 1 and 0.
    EXPECT_TRUE(std::regex_match(text[1], std::regex("thread_id = 0x[0-9a-f]+\tpelmora_acquire_start_stimuli"
                                                     "\\(0, \\[1,0\\], 1, 0, 4\\);")))
        << text[1];
    EXPECT_NE(text[2].find("\tpelmora_acquire_start_stimuli(0, [], 0, 1, 1);"), std::string::npos) << text[2];
}

TEST_F(Acquire, AfterAStopTheReadsReturnTheRestWithTheLastSampleFlag) {
    const int h = open(0);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    amp(h).feed(0, {1, 2, 3, 4, 5, 6});
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);

    Read r = readI(h, 0, 4);
    EXPECT_EQ(r.samples, (std::vector<short>{1, 2, 3, 4}));
    EXPECT_EQ(r.timestamp, 0u);
    EXPECT_FALSE(r.last);
    // Asks for more than is left: after the stop the read returns the two remaining samples
    // without waiting for ten. Its time stamp is 4 because four samples were read before.
    r = readI(h, 0, 10);
    EXPECT_EQ(r.samples, (std::vector<short>{5, 6}));
    EXPECT_EQ(r.timestamp, 4u);
    EXPECT_TRUE(r.last);
    // An emptied channel keeps answering with success, no samples and the flag set, so a reading
    // loop can end on the flag.
    r = readI(h, 0, 10);
    EXPECT_TRUE(r.samples.empty());
    EXPECT_TRUE(r.last);
    r = readI(h, 0, 0);
    EXPECT_EQ(r.code, PELMORA_ERR_OK);
    EXPECT_TRUE(r.samples.empty());
}

TEST_F(Acquire, AReadNeverSpansTwoBlocks) {
    const int h = open(0);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    amp(h).feed(0, {1, 2, 3});
    // The third argument starts a new block, so the queue holds blocks of three and two samples.
    amp(h).feed(0, {7, 8}, true);
    // Five samples are queued and five requested, yet three come back, because the read ends with
    // the first block. The time stamp of the next read goes on from there at 3 instead of
    // restarting.
    Read r = readI(h, 0, 5);
    EXPECT_EQ(r.samples, (std::vector<short>{1, 2, 3}));
    EXPECT_TRUE(r.last);  // the block ended
    r = readI(h, 0, 5);
    EXPECT_EQ(r.samples, (std::vector<short>{7, 8}));
    EXPECT_EQ(r.timestamp, 3u);
}

TEST_F(Acquire, TheThreeReadsAgreeThroughTheChannelScale) {
    const int h = open(0);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    // A read removes what it returns, so each of the three read functions gets a channel of its
    // own, fed with the same samples and scale.
    for (int c = 0; c < 3; ++c) {
        amp(h).channels[static_cast<std::size_t>(c)].i2dScale.store(0.3e-12);
        amp(h).feed(c, {-5, 0, 7, 32767});
    }
    double scale = 0;
    ASSERT_EQ(pelmora_acquire_i2d_scale(h, 1, &scale), PELMORA_ERR_OK);
    EXPECT_EQ(scale, 0.3e-12);
    short i[4]{};
    double d[4]{};
    float f[4]{};
    unsigned actual = 0;
    unsigned long long ts = 0;
    bool last = false;
    ASSERT_EQ(pelmora_acquire_read_i(h, 0, 4, i, &actual, &ts, &last), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_read_d(h, 1, 4, d, &actual, &ts, &last), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_read_f(h, 2, 4, f, &actual, &ts, &last), PELMORA_ERR_OK);
    for (int k = 0; k < 4; ++k) {
        // The comparisons are exact: -5 must give the very double that -5 * 0.3e-12 gives.
        EXPECT_EQ(d[k], i[k] * scale);
        // The scale is converted to float first and the product formed in float; multiplying in
        // double and rounding afterwards could differ in the last bit.
        EXPECT_EQ(f[k], static_cast<float>(i[k]) * static_cast<float>(scale));
    }
}

TEST_F(Acquire, AnOverflowedChannelFailsWith772UntilTheNextStart) {
    const int h = open(0);
    ASSERT_EQ(pelmora_acquire_set_buffer_size(h, 10), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    // Twenty samples against a buffer size of ten make the channel overflow.
    amp(h).feed(0, std::vector<short>(20, 3));
    Read r = readI(h, 0, 5);
    EXPECT_EQ(r.code, PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
    EXPECT_TRUE(r.last);
    EXPECT_EQ(readI(h, 0, 5).code, PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
    // One report for each failed read: the overflow persists and is reported again, not just the
    // first time.
    EXPECT_EQ(reports.size(), 2u);
    unsigned available = 0;
    ASSERT_EQ(pelmora_acquire_samples_available(h, 0, &available), PELMORA_ERR_OK);
    // The count is neither cleared by the overflow nor cut to the buffer size.
    EXPECT_GT(available, 10u);
    EXPECT_EQ(readI(h, 1, 5).code, PELMORA_ERR_OK);  // the other channels read on

    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    amp(h).feed(0, {4, 5});
    // Just the new samples: the start cleared the overflow and dropped the old queue with it.
    EXPECT_EQ(readI(h, 0, 5).samples, (std::vector<short>{4, 5}));
}

TEST_F(Acquire, AnErrorDuringAReadDeliversWhatWasTakenAndFailsTheNextRead) {
    const int h = open(0);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    amp(h).feed(0, {1, 2, 3});
    amp(h).acquire_error = PELMORA_ERR_HW_BUFFER_OVERFLOW;
    amp(h).error_after = 1;  // the test before taking passes, the one after fails
    Read r = readI(h, 0, 3);
    // The samples had already left the queue, so failing this read would lose them. It succeeds
    // with the last flag set, and the error comes with the next read.
    EXPECT_EQ(r.code, PELMORA_ERR_OK);
    EXPECT_EQ(r.samples, (std::vector<short>{1, 2, 3}));
    EXPECT_TRUE(r.last);
    EXPECT_EQ(readI(h, 0, 3).code, PELMORA_ERR_HW_BUFFER_OVERFLOW);
}

// A failed acquisition shows only in the reads: the count goes on counting
// what is queued, and every read fails at once, a read of no samples too (so
// that a caller that reads what is queued sees the failure when nothing is).
TEST_F(Acquire, AFailedAcquisitionFailsEveryReadWhileTheCountGoesOn) {
    const int h = open(0);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    amp(h).feed(0, {1, 2, 3});
    EXPECT_EQ(readI(h, 1, 0).code, PELMORA_ERR_OK);  // nothing queued, no failure: at once
    amp(h).acquire_error = PELMORA_ERR_HW_BUFFER_OVERFLOW;
    for (int chan : {0, 1}) {
        // Preset to a count neither channel has, so the 0 expected of channel 1 must really have
        // been written.
        unsigned available = 7;
        ASSERT_EQ(pelmora_acquire_samples_available(h, chan, &available), PELMORA_ERR_OK);
        EXPECT_EQ(available, chan == 0 ? 3u : 0u);
        for (int n : {0, 2}) {
            const Read r = readI(h, chan, n);
            EXPECT_EQ(r.code, PELMORA_ERR_HW_BUFFER_OVERFLOW) << "channel " << chan << ", " << n << " samples";
            EXPECT_TRUE(r.last);
        }
    }
}

TEST_F(Acquire, OffsetsRoundTripOnTheCountGridAndRefuseABadGain) {
    const int h = open(0);
    // The same value for all four gains, so the step computed below holds whichever gain index is
    // used.
    amp(h).gain_resistances.assign(4, 1e9);
    std::vector<double> offs = {1e-12, -2e-12, 0.0, 3.3e-12}, back(4, -1.0);
    ASSERT_EQ(pelmora_acquire_set_offsets(h, 2, offs.data()), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_get_offsets(h, 2, back.data()), PELMORA_ERR_OK);
    // One count is 5.0 / 32768 / 1e9, about 1.526e-13. An offset of 1e-12 is 6.55 counts and comes
    // back as 6 of them, about 9.16e-13.
    const double step = 5.0 / 32768.0 / 1e9;
    // trunc cuts toward zero, also below it: -2e-12 is -13.1 counts and comes back as -13, where
    // rounding down would give -14.
    for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(back[c], std::trunc(offs[c] / step) * step) << c;

    // The nearest invalid indexes on either side of gains 0 to 3.
    for (int g : {-1, 4}) {
        EXPECT_EQ(pelmora_acquire_set_offsets(h, g, offs.data()), PELMORA_ERR_INVALID_CHOICE);
        EXPECT_EQ(pelmora_acquire_get_offsets(h, g, back.data()), PELMORA_ERR_INVALID_CHOICE);
    }
}

// Needed for its address: the test compares the stored pointer.
void onSamples(int, int, unsigned) {}

TEST_F(Acquire, TheCallbackAndItsIntervalAreStored) {
    const int h = open(0);
    ASSERT_EQ(pelmora_acquire_set_callback(h, onSamples, 100), PELMORA_ERR_OK);
    EXPECT_EQ(amp(h).acquire_callback.load(), &onSamples);
    EXPECT_EQ(amp(h).getAcquireCallbackInterval(), 100);
}

TEST_F(Acquire, ChannelsTakenOutAndBackIn) {
    const int h = open(0);
    EXPECT_EQ(pelmora_acquire_enable_channel(h, 4, false), PELMORA_ERR_INVALID_CHANNEL);
    // Both arguments are bad, and the channel's code comes back: a negative channel is refused
    // before the handle is looked up.
    EXPECT_EQ(pelmora_acquire_enable_channel(-1, -1, false), PELMORA_ERR_INVALID_CHANNEL);
    // Takes out every channel, so that bringing back channel 2 is a real change and the repeated
    // call after it is one without effect.
    ASSERT_EQ(pelmora_acquire_enable_channel(h, ALL, false), PELMORA_ERR_OK);
    for (const AcquisitionChannel& ch : amp(h).channels) EXPECT_FALSE(ch.enabled.load());
    ASSERT_EQ(pelmora_acquire_enable_channel(h, 2, true), PELMORA_ERR_OK);
    EXPECT_TRUE(amp(h).channels[2].enabled.load());
    EXPECT_EQ(pelmora_acquire_enable_channel(h, 2, true), PELMORA_ERR_OK);  // unchanged: still 0
}

}  // namespace
}  // namespace DariduzUVO::apitest
