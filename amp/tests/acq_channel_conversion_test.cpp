/*
 * Exercises how an acquisition channel turns raw 16-bit codes into queued signed samples: zero
 * point, offset, inversion, leak and artifact terms, clipping, and the bookkeeping that splits the
 * stream into records. A test builds its own AcqHardware, sets the channel's fields or calls its
 * setters, feeds codes in through push, pushN or pushSample, and compares what comes back from
 * readN or drain. Order matters: the discard count and the auto-zero window are armed by reset and
 * so are set before it, while configureAcquire and stimulusStarted follow it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "acq_fixture.h"

using namespace acq_test;

TEST(AcqChannelConversion, ConversionAndClipping) {
    struct Case {
        const char* name;
        int raw;
        int offset;
        short queued;
        bool clipped;
    };
    // The queued value is raw - 0x8000 - offset, limited to -32768..32767: 0xFFF8 with offset -10
    // gives 32760 + 10 = 32770, stored as 32767. Reaching a rail already counts as clipping:
    // 0xFFF5 gives 32757 + 10 = 32767, which fits, yet the flag is expected.
    const Case cases[] = {
        {"mid-scale is zero", 0x8000, 0, 0, false},
        {"top rail", 0xFFFF, 0, 32767, true},
        {"bottom rail", 0x0000, 0, -32768, true},
        {"offset pushes past the top", 0xFFF8, -10, 32767, true},
        {"offset lands exactly on the rail", 0xFFF5, -10, 32767, true},
        {"ordinary value minus offset", 0x8064, 40, 60, false},
        {"offset pushes past the bottom", 0x0005, 10, -32768, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        ch.offset.store(c.offset);
        push(ch, {c.raw});
        EXPECT_EQ(drain(ch), std::vector<short>{c.queued});
        EXPECT_EQ(ch.readClipDetect(), c.clipped);
        EXPECT_FALSE(ch.readClipDetect());  // reading clears it
    }
}

TEST(AcqChannelConversion, LeakAndArtifactTermsFollowTheCommand) {
    AcqHardware hw;
    hw.holds[0] = 0.5;
    AcquisitionChannel& ch = hw.ch();
    ch.i2dScale.store(2.0);
    ch.setDigitalLeak(40.0);      // 20 counts per volt
    ch.setLeakCorrection(-10.0);  // -5 counts per volt, always applied
    ch.reset();                   // command = hold 0.5 V
    push(ch, {0x8000 + 100});
    ch.setDigitalLeakEnable(true);
    push(ch, {0x8000 + 100});
    // The leak terms are summed before the single truncation: (20 - 5) * 0.5 = 7.5 becomes 7.
    // Truncating them separately would give 10 - 2 = 8 and a second sample of 92.
    EXPECT_EQ(drain(ch), (std::vector<short>{102, 93}));  // 100 - trunc(-2.5), 100 - trunc(7.5)

    // The setters convert with the scale in force when they ran.
    ch.i2dScale.store(4.0);
    EXPECT_DOUBLE_EQ(ch.digitalLeakAdc.load(), 20.0);
    // The getter returns the 40 that was set, not 20 counts times the new scale (80); otherwise
    // this round trip would leave 20 in place instead of giving 40 / 4 = 10.
    ch.setDigitalLeak(ch.getDigitalLeak());
    EXPECT_DOUBLE_EQ(ch.digitalLeakAdc.load(), 10.0);
}

TEST(AcqChannelConversion, DiscardSkipsTheFirstSamplesUncounted) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.setDiscardCount(2);
    ch.reset();
    push(ch, {0x8001, 0x8002, 0x8003, 0x8004});
    ReadResult r = readN(ch, 10);
    EXPECT_EQ(r.samples, (std::vector<short>{3, 4}));
    EXPECT_EQ(r.ts, 0u);  // the third sample has input index 0
    // Discarded samples get no input index: four codes went in, two were skipped, two counted.
    // Counting them would shift the timestamps by two.
    EXPECT_EQ(ch.inputCount, 2u);
    ch.reset();  // re-armed at every reset
    push(ch, {0x8001, 0x8002, 0x8003});
    EXPECT_EQ(drain(ch), std::vector<short>{3});
}

TEST(AcqChannelConversion, CapacityOverflowDropsAndReports) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.capacity.store(4);
    ch.reset();
    pushN(ch, 5);
    // The queue is compared with the capacity before a sample is added, and only a length above it
    // refuses the sample: at 4 queued the fifth still enters, at 5 queued the sixth is dropped.
    EXPECT_FALSE(ch.overflow.load());  // exactly the capacity still takes one more
    EXPECT_EQ(ch.queuedSamples(), 5u);
    pushN(ch, 1);
    EXPECT_TRUE(ch.overflow.load());
    EXPECT_EQ(ch.queuedSamples(), 5u);

    short buf[8];
    uint64_t ts = 0;
    bool last = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        last = false;
        // The overflow state outlives the exception: a second read throws again although five
        // samples are queued. Clearing last in each pass proves that read_i sets it before every
        // throw.
        EXPECT_EQ(thrownCode([&] { ch.read_i(buf, 8, &ts, &last, false); }), PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
        EXPECT_TRUE(last);
    }
    ch.reset();
    EXPECT_FALSE(ch.overflow.load());
    EXPECT_EQ(ch.read_i(buf, 8, &ts, &last, false), 0);
}

TEST(AcqChannelConversion, DisabledChannelMarksAGap) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    push(ch, {0x8001, 0x8002});
    ch.enabled.store(false);
    // The input index keeps advancing while the channel is disabled: these three codes use up 2, 3
    // and 4 without being queued.
    push(ch, {0x8003, 0x8004, 0x8005});
    ch.enabled.store(true);
    push(ch, {0x8006});
    // Asking for 10 samples still returns 2, because a read stops at the record boundary and
    // reports it through last.
    ReadResult first = readN(ch, 10);
    EXPECT_EQ(first.samples, (std::vector<short>{1, 2}));
    EXPECT_EQ(first.ts, 0u);
    EXPECT_TRUE(first.last);
    ReadResult second = readN(ch, 10);
    EXPECT_EQ(second.samples, std::vector<short>{6});
    EXPECT_EQ(second.ts, 5u);  // the index of the sample after the gap
}

TEST(AcqChannelConversion, AutoZeroWindows) {
    struct Case {
        const char* name;
        int window;
        std::vector<int> values;
        int offset;
    };
    // The offset is the integer mean of the window: 52 / 4 = 13, and -3 / 2 = -1 rather than -2.
    // The collected values themselves are queued without it; only the following 100 is shifted, to
    // 87 and 101.
    const std::vector<Case> cases = {
        {"window 4", 4, {10, 12, 14, 16}, 13},
        {"negative sum truncates toward zero", 2, {-1, -2}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        AcquisitionChannel& ch = hw.ch();
        ch.enableAutoZero(true, c.window);
        ch.reset();
        {
            // One lock spans the pushes and the look at sampleQueue, so the queue is inspected
            // exactly between the window's last value and the sample after it.
            std::lock_guard<std::mutex> lock(*ch.mutex);
            for (int v : c.values) ch.pushSample(static_cast<int16_t>(0x8000 + v));
            EXPECT_EQ(ch.sampleQueue.size(), c.values.size());  // released only at the window
            ch.pushSample(static_cast<int16_t>(0x8000 + 100));  // converted with the new offset
        }
        EXPECT_EQ(ch.offset.load(), c.offset);
        std::vector<short> expect(c.values.begin(), c.values.end());
        expect.push_back(static_cast<short>(100 - c.offset));
        EXPECT_EQ(drain(ch), expect);
    }
}

// A window that is still collecting when its run or its record ends: its
// values are queued where they belong, never carried into what follows.
TEST(AcqChannelConversion, AutoZeroWindowCutShort) {
    struct Read {
        std::vector<short> samples;
        uint64_t ts;
    };
    struct Case {
        const char* name;
        std::function<void(AcqHardware&, AcquisitionChannel&)> event;
        std::vector<int> after;  // values pushed after the event
        std::vector<Read> reads;
        int offset;
    };
    // A window cut short uses the mean of what it has: 10 and 20 give 15, although 4 values were
    // asked for. After a reset those two are forgotten, four values of 30 give 30, and 40 is
    // queued as 10.
    const std::vector<Case> cases = {
        {"reset drops the collected values", [](AcqHardware&, AcquisitionChannel& ch) { ch.reset(); },
         {30, 30, 30, 30, 40}, {{{30, 30, 30, 30, 10}, 0}}, 30},
        {"a gap ends the window before it",
         [](AcqHardware&, AcquisitionChannel& ch) {
             // The code pushed while disabled takes index 2, so the next record starts at 3. No
             // new window opens after a gap: 30 is queued at once as 30 - 15 = 15.
             ch.enabled.store(false);
             push(ch, {0x8000});
             ch.enabled.store(true);
         },
         {30}, {{{10, 20}, 0}, {{15}, 3}}, 15},
        {"finish delivers the collected values", [](AcqHardware&, AcquisitionChannel& ch) { ch.finish(); }, {},
         {{{10, 20}, 0}}, 15},
        {"a stimulus start ends the window before it",
         [](AcqHardware& hw, AcquisitionChannel& ch) {
             // Unlike a gap, a stimulus start opens a fresh window, so the offset moves on from 15
             // to 30.
             hw.setStimulus(0, {{0.0, 1.0}});
             ch.configureAcquire(true, true, false, 1);
             stimulusStarted(ch, 1);
         },
         {30, 30, 30, 30, 40}, {{{10, 20}, 0}, {{30, 30, 30, 30, 10}, 2}}, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        AcquisitionChannel& ch = hw.ch();
        ch.enableAutoZero(true, 4);
        ch.reset();
        push(ch, {0x8000 + 10, 0x8000 + 20});  // half a window
        c.event(hw, ch);
        {
            std::lock_guard<std::mutex> lock(*ch.mutex);
            for (int v : c.after) ch.pushSample(static_cast<int16_t>(0x8000 + v));
        }
        // Each expected entry is one record, since readN stops at a record's end; the empty-queue
        // check afterwards catches a surplus one.
        for (const Read& expect : c.reads) {
            ReadResult r = readN(ch, 100);
            EXPECT_EQ(r.samples, expect.samples);
            EXPECT_EQ(r.ts, expect.ts);
        }
        EXPECT_EQ(ch.queuedSamples(), 0u);
        EXPECT_EQ(ch.offset.load(), c.offset);
    }
}

TEST(AcqChannelConversion, AutoZeroConfiguration) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    EXPECT_EQ(thrownCode([&] { ch.enableAutoZero(true, 0); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    // A refused window leaves the earlier state alone, including the window of 20.
    EXPECT_FALSE(ch.autoZeroEnabled.load());
    EXPECT_EQ(ch.autoZeroWindow.load(), 20);

    // Collection starts at the next reset, not at once.
    ch.enableAutoZero(true, 2);
    push(ch, {0x8005});
    EXPECT_EQ(ch.queuedSamples(), 1u);

    // Disabling restores the calibration offset.
    hw.calibrationOffset = 7;
    ch.offset.store(99);
    // The window range is enforced only when enabling; here -3 is stored without an error.
    ch.enableAutoZero(false, -3);
    EXPECT_EQ(ch.offset.load(), 7);
    EXPECT_EQ(ch.autoZeroWindow.load(), -3);
}

TEST(AcqChannelConversion, RawModeBypassesQueueCapacityAndAutoZero) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.capacity.store(1);
    ch.enableAutoZero(true, 3);
    ch.reset();
    ch.configureAcquire(false, true, true, 1);
    // Ten codes exceed both the capacity of 1 and the window of 3, so either mechanism would show:
    // an overflow flag, or an offset of 5.
    pushN(ch, 10, 0x8000 + 5);
    EXPECT_FALSE(ch.overflow.load());
    EXPECT_EQ(ch.queuedSamples(false), 0u);
    EXPECT_EQ(drain(ch, true), std::vector<short>(10, 5));
    EXPECT_EQ(ch.offset.load(), 0);  // no window was collected
}

TEST(AcqChannelConversion, ArtifactTemplate) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.i2dScale.store(0.5);
    const double values[] = {1.0, 2.0, 3.0};
    EXPECT_EQ(thrownCode([&] { ch.autoArtifactSet(nullptr, 3); }), PELMORA_ERR_ARGUMENT_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { ch.autoArtifactSet(values, -1); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    ch.autoArtifactSet(values, 3);
    EXPECT_EQ(ch.artifactTemplate, (std::vector<double>{2.0, 4.0, 6.0}));  // ADC counts inside

    double out[5] = {-1, -1, -1, -1, -1};
    int count = -1;
    EXPECT_EQ(thrownCode([&] { ch.autoArtifactGet(nullptr, 3, &count); }), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { ch.autoArtifactGet(out, 3, nullptr); }), PELMORA_ERR_RETURN_POINTER_NULL);
    // Only as many values as the buffer length are written, converted back with the scale (4.0 *
    // 0.5 = 2.0). The -1 fill shows that out[2] stays untouched.
    ch.autoArtifactGet(out, 2, &count);
    EXPECT_EQ(count, 2);
    EXPECT_DOUBLE_EQ(out[1], 2.0);
    EXPECT_DOUBLE_EQ(out[2], -1.0);
    ch.autoArtifactGet(out, 0, &count);
    EXPECT_EQ(count, 0);

    ch.autoArtifactSet(values, 2);  // shortens
    EXPECT_EQ(ch.autoArtifactGetSize(), 2);
    const double longer[] = {1.0, 2.0, 3.0, 0.25};
    ch.autoArtifactSet(longer, 4);  // grows
    EXPECT_EQ(ch.artifactTemplate, (std::vector<double>{2.0, 4.0, 6.0, 0.5}));

    EXPECT_DOUBLE_EQ(ch.autoArtifactGetCapacitance(), 0.0);  // off
    ch.artifactEnable.store(true);
    EXPECT_DOUBLE_EQ(ch.autoArtifactGetCapacitance(), 12.5 * 0.5 * 25e-6);  // template sum x scale x period
}

TEST(AcqChannelConversion, ArtifactSubtractionIndexedFromTheCommandChange) {
    AcqHardware hw;
    hw.holds[0] = 0.0;
    hw.setStimulus(0, {{0.1, 0.0001}});  // 4 samples at 0.1 V
    AcquisitionChannel& ch = hw.ch();
    const double tmpl[] = {100.0, 50.0};  // counts per volt (scale 1)
    ch.autoArtifactSet(tmpl, 2);
    ch.artifactEnable.store(true);
    ch.reset();
    ch.configureAcquire(true, true, false, 1);
    stimulusStarted(ch, 1);
    // The template index restarts at each command change and the template is multiplied by the
    // size of that step, so the return to 0 V adds what the rise subtracted.
    pushN(ch, 6, 0x8000 + 20);
    // delta 0.1 V: 20 - 10, 20 - 5, then no template; at the end -0.1 V: 20 + 10
    EXPECT_EQ(drain(ch), (std::vector<short>{10, 15, 20, 20, 30, 25}));
}

TEST(AcqChannelConversion, InvertedChannelNegatesAfterTheOffsetBeforeTheOtherTerms) {
    struct Case {
        const char* name;
        int raw;
        int offset;
        short queued;
        bool clipped;
    };
    // Negating before the offset would turn 0x8064 into -140 instead of -60. The top rail reports
    // a clip although -32767 fits in a short, because the raw code already sat on the rail; at the
    // bottom, -(-32768) = 32768 is one too large.
    const Case cases[] = {
        {"ordinary value minus offset, negated", 0x8064, 40, -60, false},
        {"bottom rail negates past the top", 0x0000, 0, 32767, true},
        {"top rail", 0xFFFF, 0, -32767, true},
        {"mid-scale stays zero", 0x8000, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        ch.invertSamples.store(true);
        ch.offset.store(c.offset);
        push(ch, {c.raw});
        EXPECT_EQ(drain(ch), std::vector<short>{c.queued});
        EXPECT_EQ(ch.readClipDetect(), c.clipped);
    }

    // The leak term is subtracted after the negation; batches convert alike.
    AcqHardware hw;
    hw.holds[0] = 0.5;
    AcquisitionChannel& ch = hw.ch();
    ch.i2dScale.store(2.0);
    ch.setLeakCorrection(-10.0);  // -5 counts per volt: +2.5 counts at 0.5 V, truncated to 2
    ch.reset();
    ch.invertSamples.store(true);
    // Subtracting 0x10000 keeps the low 16 bits but brings the code into the range of int16_t:
    // 0x8064 is 32868 and becomes -32668.
    const int16_t batch[] = {int16_t(0x8000 + 100 - 0x10000), int16_t(0x8000 - 7 - 0x10000)};
    {
        std::lock_guard<std::mutex> lock(*ch.mutex);
        ch.pushSamples(batch, 2);
    }
    EXPECT_EQ(drain(ch), (std::vector<short>{-98, 9}));
}
