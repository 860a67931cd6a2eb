// Nixo stimulus: the word stream the device receives, the stimulus
// registers, holding levels and zap.
#include <thread>

#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"
#include "usb_nixo_fixture.h"

using namespace nixo_test;
using pelmora_test::thrownCode;

namespace {

// Drives a fixture-supplied amplifier against a simulated Nixo device and checks both what reaches
// the device and what the library keeps. Tests take a position first, with mark() for register
// writes or wordsFrom(0).size() for stimulus words, then act, then compare what came after that
// position. Acquisition tests also start and stop the stream and read channel 0's queue. A
// position taken after the action would hide the traffic it is meant to catch.
class NixoStimulus : public NixoFixture {
protected:
    void SetUp() override {
        open();
        writesFrom(0);
    }
    // Stimulus words the device received after `from`, once everything is sent.
    std::vector<std::uint16_t> wordsFrom(std::size_t from) {
        // Both rings must be empty before the device's words are copied; otherwise words still in
        // transit would be missing, and a check that nothing was sent could pass too early.
        EXPECT_TRUE(eventually([&] { return hw->usb.stimulusRing.fill() == 0 && hw->usb.outRing.fill() == 0; }));
        const auto all = device->stimulusWords();
        // Clamping keeps the begin iterator inside the vector when `from` lies past the end, so
        // the result is empty.
        return std::vector<std::uint16_t>(all.begin() + long(std::min(from, all.size())), all.end());
    }
};

}  // namespace

TEST_F(NixoStimulus, StreamEntriesArePackedIntoSampleRecords) {
    const std::size_t start = wordsFrom(0).size();
    // Four shorts become three words. The low byte 0xA5 of the first is split: A goes to the top
    // nibble of the second word, 5 to that of the third. The second group carries stray high bits
    // to show the masking: 0xFABC keeps 12 bits (0xABC), while 0xFD23 and 0x7F21 keep 10 (0x123,
    // 0x321).
    short entry[8] = {0x00A5, 0x0ABC, 0x0123, 0x0321, 0x00A5, short(0xFABC), short(0xFD23), short(0x7F21)};
    hw->stimulusStreamWrite(entry, 8);
    EXPECT_EQ(wordsFrom(start), (std::vector<std::uint16_t>{0x0ABC, 0xA123, 0x5321, 0x0ABC, 0xA123, 0x5321}));
}

TEST_F(NixoStimulus, StreamSizesAndArgumentsAreCheckedFirst) {
    short data[8] = {};
    // Sizes must be multiples of four; -4 is one, so it shows that negative sizes are refused
    // separately.
    for (int size : {2, 5, 7, -4}) {
        SCOPED_TRACE(size);
        const std::size_t words = wordsFrom(0).size();
        const std::size_t writes = mark();
        EXPECT_EQ(thrownCode([&] { hw->stimulusStreamInitialize(data, size); }), PELMORA_ERR_STIMULUS_INVALID_SIZE);
        EXPECT_EQ(thrownCode([&] { hw->stimulusStreamWrite(data, size); }), PELMORA_ERR_STIMULUS_INVALID_SIZE);
        EXPECT_EQ(wordsFrom(words).size(), 0u);  // nothing stopped, nothing appended
        EXPECT_TRUE(writesFrom(writes).empty());
    }
    EXPECT_EQ(thrownCode([&] { hw->stimulusStreamInitialize(nullptr, 4); }), PELMORA_ERR_ARGUMENT_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { hw->stimulusStreamWrite(nullptr, 4); }), PELMORA_ERR_ARGUMENT_POINTER_NULL);
    const std::size_t words = wordsFrom(0).size();
    EXPECT_EQ(thrownCode([&] { hw->stimulusStreamWrite(nullptr, 0); }), 0);
    EXPECT_EQ(thrownCode([&] { hw->stimulusStreamWrite(data, 4); }), 0);
    // Four shorts give three words, so the null call with size 0, which is accepted, added none.
    EXPECT_EQ(wordsFrom(words).size(), 3u);
}

TEST_F(NixoStimulus, InitializeStopsFirstAndMarksTheStreamLoaded) {
    const std::size_t words = wordsFrom(0).size();
    const std::size_t writes = mark();
    short data[8] = {0, 1, 0, 0, 0, 2, 0, 0};
    hw->stimulusStreamInitialize(data, 8);
    hw->stimulusStreamEnd();
    // Initialize sends 0x8000 and 0x8001 ahead of the data, the two records follow as three words
    // each, and the closing 0x8000 comes from stimulusStreamEnd.
    EXPECT_EQ(wordsFrom(words), (std::vector<std::uint16_t>{0x8000, 0x8001, 1, 0, 0, 2, 0, 0, 0x8000}));
    EXPECT_EQ(writesFrom(writes), (std::vector<AmpRegisterWrite>{{3, 1}}));
    EXPECT_TRUE(hw->streamLoaded.load());
}

TEST_F(NixoStimulus, SetVcmdStopsTheStimulusAndLoadsAtTheNextStart) {
    Vcmd v(hw.get());
    ASSERT_TRUE(v.addSegment(SEGMENT_SET, 0.05, 0.001, 0, 0));
    std::size_t words = wordsFrom(0).size();
    std::size_t writes = mark();
    // Stimulus 1 does not exist here, and the refusal comes before the stop is written to register
    // 3.
    EXPECT_EQ(thrownCode([&] { hw->setVcmd(v, 1); }), PELMORA_ERR_INVALID_STIMULUS);
    EXPECT_TRUE(writesFrom(writes).empty());
    hw->setVcmd(v, 0);
    EXPECT_EQ(wordsFrom(words), (std::vector<std::uint16_t>{0x8000, 0x8001}));
    EXPECT_EQ(writesFrom(writes), (std::vector<AmpRegisterWrite>{{3, 1}}));
    EXPECT_FALSE(hw->streamLoaded.load());
    words = wordsFrom(0).size();
    hw->loadStimulusStream();
    std::vector<unsigned char> encoded;
    // The encoder yields bytes, low byte first, so two of them make one word on the device; hence
    // the doubled size and the shift below.
    v.encodeForStream(encoded, true, true, 0.0);
    const auto sent = wordsFrom(words);
    ASSERT_EQ(sent.size() * 2, encoded.size());
    EXPECT_EQ(sent.front(), std::uint16_t(encoded[0] | (encoded[1] << 8)));
    EXPECT_EQ(sent.back(), 0x8000);
}

TEST_F(NixoStimulus, StartClaimsAndStopReleases) {
    const int zero = 0, bad = 3;
    std::size_t writes = mark();
    hw->startStimulus(&bad, 1, false, false, 1, false);  // neither flag: nothing checked
    EXPECT_EQ(thrownCode([&] { hw->startStimulus(&bad, 1, true, false, 1, false); }), PELMORA_ERR_INVALID_STIMULUS);
    // The mark predates both calls, so this covers the unchecked start as well as the refused one.
    EXPECT_TRUE(writesFrom(writes).empty());
    hw->startStimulus(&zero, 1, true, false, 1, false);
    EXPECT_EQ(writesFrom(writes), (std::vector<AmpRegisterWrite>{{2, 1}}));
    EXPECT_TRUE(hw->getStimulus(0).get_is_owned());
    writes = mark();
    // A continuous stop halts the device but keeps the claim; the later stop with false is what
    // gives it up.
    hw->stopStimulus(0, true);
    EXPECT_EQ(writesFrom(writes), (std::vector<AmpRegisterWrite>{{3, 1}}));
    EXPECT_TRUE(hw->getStimulus(0).get_is_owned());
    hw->stopStimulus(0, false);
    EXPECT_FALSE(hw->getStimulus(0).get_is_owned());
}

TEST_F(NixoStimulus, ClaimHeldElsewhereRefusesTheStart) {
    // The claim is taken on a second thread and outlives it; the join makes sure it is in place
    // before this thread tries to start.
    std::thread other([&] { hw->getStimulus(0).claim_ownership(1, false, "other"); });
    other.join();
    const int zero = 0;
    const std::size_t writes = mark();
    EXPECT_EQ(thrownCode([&] { hw->startStimulus(&zero, 1, true, false, 1, false); }), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(writesFrom(writes).empty());
    EXPECT_TRUE(hw->getStimulus(0).get_is_owned());  // the other claim stays
}

TEST_F(NixoStimulus, ZapCodesAndRangeChecks) {
    struct Case {
        double amplitude, duration;
        int value, ticks;  // value < 0: the call fails with 10
    };
    // The amplitude code is (1 - amplitude) * 2048 and must fit 0 to 4095: 0.5 gives 1024,
    // -0.99951171875 gives 4095, and -1.0 would give 4096 and is refused. Ticks are duration *
    // 40000 up to 65535: 0.001 gives 40, 1.638375 gives 65535, 2.0 would need 80000. The shortest
    // case comes to half a tick and is sent as 1.
    const Case cases[] = {
        {1.0, 0.001, 0, 40},         {0.5, 0.001, 1024, 40},    {0.0, 0.0000125, 2048, 1},
        {-0.99951171875, 0.001, 4095, 40}, {1.001, 0.001, -1, 0}, {-1.0, 0.001, -1, 0},
        {0.0, 1.638375, 2048, 65535}, {0.0, 2.0, -1, 0},  {0.0, -0.001, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.amplitude << " " << c.duration);
        const int channel = 0;
        const std::size_t writes = mark();
        const int code = thrownCode([&] { hw->doZap(c.amplitude, c.duration, &channel, 1); });
        const auto sent = writesFrom(writes);
        if (c.value < 0) {
            EXPECT_EQ(code, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
            EXPECT_TRUE(sent.empty());
        } else {
            EXPECT_EQ(code, 0);
            const std::vector<AmpRegisterWrite> expected = {{5, c.value}, {6, c.ticks}};
            ASSERT_GE(sent.size(), 2u);
            // Only the last two writes are compared, so a zap may write other registers first; the
            // amplitude must come directly before the duration.
            EXPECT_EQ(std::vector<AmpRegisterWrite>(sent.end() - 2, sent.end()), expected);
        }
    }
}

TEST_F(NixoStimulus, HoldLevelIsStoredAsTheDacMakesIt) {
    const std::size_t writes = mark();
    hw->setStimulusHold(0.0, 0);
    EXPECT_EQ(writesFrom(writes), (std::vector<AmpRegisterWrite>{{32, 2048}}));
    hw->setStimulusHold(0.01006, 0);  // the stored level is the DAC's, not the one asked for
    EXPECT_DOUBLE_EQ(hw->getStimulusHold(0), 0.01);
    EXPECT_EQ(thrownCode([&] { hw->getStimulusHold(1); }), PELMORA_ERR_INVALID_STIMULUS);
    EXPECT_EQ(thrownCode([&] { hw->setStimulusHold(0.0, -1); }), PELMORA_ERR_INVALID_STIMULUS);
}

// Inside a running stream the stimulus that the start loaded plays at the first
// stimulus start; a later start finds the ring spent and loads it again.
TEST_F(NixoStimulus, AStartInsideAStreamLoadsTheStimulusOnceItWasPlayed) {
    const std::size_t before = wordsFrom(0).size();
    hw->startAcquire(1, true, false, false, false, false);
    const std::vector<std::uint16_t> atStart = wordsFrom(before);
    // Index just past the words the acquisition start sent; both stimulus starts below are
    // measured from here.
    const std::size_t loaded = before + atStart.size();
    const int zero = 0;
    hw->startStimulus(&zero, 1, true, false, 1, false);
    EXPECT_TRUE(wordsFrom(loaded).empty());
    hw->startStimulus(&zero, 1, true, false, 1, false);
    const std::vector<std::uint16_t> again = wordsFrom(loaded);
    ASSERT_FALSE(again.empty());
    ASSERT_LE(again.size(), atStart.size());
    // The reload is compared with the tail of the first load, since the acquisition start may have
    // sent other words ahead of the stimulus. The size check above keeps this iterator in range.
    EXPECT_TRUE(std::equal(again.begin(), again.end(), atStart.end() - long(again.size())));
    hw->stopAcquire();
}

// A start inside a stream: the device starts at once and marks where with a
// Stimulus Notify. Held after the start has gone out until the parser has
// taken that notify, the channel still follows the stimulus: it keeps what a
// stimulus started with the acquisition gives, and its read ends with the
// stimulus rather than waiting for a start the device already made.
TEST_F(NixoStimulus, AStartInsideAStreamFindsItsChannelsSetUp) {
    constexpr int kLength = 400;
    Vcmd v(hw.get());
    ASSERT_TRUE(v.addSegment(SEGMENT_SET, -0.06, kLength * hw->hw_props.sample_period_min, 0, 0));
    hw->setVcmd(v, 0);
    AcquisitionChannel& channel = hw->getQueue(0);
    std::vector<short> data(4 * kLength);
    std::uint64_t ts = 0;
    bool last = false;
    hw->startAcquire(1, false, true, false, false, false);
    // This run, with the stimulus started by the acquisition itself, sets the sample count that
    // the start inside the stream must match.
    const int played = hw->acquireReadI(0, data.data(), int(data.size()), &ts, &last);
    ASSERT_GE(played, kLength);
    hw->stopAcquire();

    hw->startAcquire(1, false, false, false, false, false);  // the stream runs, no stimulus yet
    ASSERT_TRUE(eventually([&] { return device->samplesSent() >= 1000; }));
    // Although the device has sent at least 1000 samples, the queue stays empty because the
    // channel is still waiting for its stimulus.
    EXPECT_EQ(channel.queuedSamples(), 0u);
    bool held = false;
    // The hook holds startStimulus just after the start has gone out, which forces the order where
    // the parser handles the notify before the call finishes. If that step is never reached,
    // `held` stays false and the test fails.
    hw->testHook = [&](HardwareNixo::Step step) {
        if (step != HardwareNixo::Step::StimulusStartSent) return;
        // The channel takes samples only once the notify started the stimulus.
        held = eventually([&] { return channel.queuedSamples() > 0; });
    };
    const int zero = 0;
    hw->startStimulus(&zero, 1, true, false, 1, false);
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    hw->testHook = nullptr;
    EXPECT_TRUE(held);
    // Waiting for the full count first means the read below finds its samples already queued.
    ASSERT_TRUE(eventually([&] { return channel.queuedSamples() >= std::size_t(played); }));
    ASSERT_FALSE(channel.waitForStimulus.load());
    EXPECT_EQ(hw->acquireReadI(0, data.data(), int(data.size()), &ts, &last), played);
    hw->stopAcquire();
}

// A start that cannot reach the device leaves no claim and no channel waiting.
TEST_F(NixoStimulus, AStartThatCannotBeSentGivesBackItsClaim) {
    hw->startAcquire(1, true, false, false, false, false);
    hw->stopAcquire();
    // Establishes that the channel was not waiting beforehand, so the final check speaks for the
    // failed start alone.
    ASSERT_FALSE(hw->getQueue(0).waitForStimulus.load());
    device->failReads = true;
    // The start is tried only once the transport has recorded the failure; earlier it might still
    // go through.
    ASSERT_TRUE(eventually([&] { return hw->usb.failure() != 0; }));
    const int zero = 0;
    EXPECT_EQ(thrownCode([&] { hw->startStimulus(&zero, 1, true, false, 1, false); }),
              PELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_FALSE(hw->getStimulus(0).get_is_owned());
    EXPECT_FALSE(hw->getQueue(0).waitForStimulus.load());
}
