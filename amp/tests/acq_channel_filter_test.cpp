/*
 * Checks the channel's software filter: how a floating-point kernel becomes integer taps and a
 * divisor, when new taps take effect, and what the FIR queues under decimation, gaps, flushes and
 * saturation. swFilterSet and swFilterEnable only prepare a kernel; stimulusStarted swaps it in,
 * so until then samples pass through the old one. The two reference tests recompute the output in
 * 64-bit arithmetic from the channel's own taps, so they verify the filtering and not the kernel
 * preparation, which has its own table of cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "acq_fixture.h"
#include "qdu_trace.h"
#include "qdu_util.h"

using namespace acq_test;

namespace {

// Installs a kernel the way an acquisition start does: prepare, then swap at
// the next batch boundary.
void install(AcquisitionChannel& ch, const std::vector<double>& kernel) {
    ch.swFilterSet(kernel);
    ch.swFilterEnable(true);
    // Mask 0 starts no stimulus, so the swap is the only effect. Without this call the prepared
    // kernel would stay pending.
    stimulusStarted(ch, 0);
}

std::vector<short> queued(AcquisitionChannel& ch, std::initializer_list<int> values) {
    std::lock_guard<std::mutex> lock(*ch.mutex);
    for (int v : values) ch.pushSample(static_cast<int16_t>(0x8000 + v));
    // Copies the whole queue and removes nothing, so results of successive calls accumulate until
    // something reads the channel.
    return std::vector<short>(ch.sampleQueue.begin(), ch.sampleQueue.end());
}

// n small alternating coefficients around one large centre coefficient.
std::vector<double> longKernel(int n, double centre) {
    std::vector<double> k(static_cast<size_t>(n));
    // The first coefficients are 0.02, -0.02, 0.06, -0.04, 0.10, -0.01; unequal neighbours make a
    // swapped or shifted tap visible in the output.
    for (int i = 0; i < n; ++i) k[size_t(i)] = (i % 2 ? -0.01 : 0.02) * (1 + i % 5);
    // For an even n this is the right one of the two middle taps: index 12 of 24.
    k[size_t(n / 2)] = centre;
    return k;
}

}  // namespace

TEST(AcqChannelFilter, KernelPreparation) {
    struct Case {
        const char* name;
        std::vector<double> kernel;
        bool autoDownsample;
        int decimation;
        std::vector<int> taps;
        int divisor;
        int delay;
    };
    // Taps are the coefficients times 1000 and the divisor is their sum. Widening by d divides
    // each tap by d and spreads it over d positions: 500, 500 by two gives 250, 250 twice, one
    // position apart, hence 250, 500, 250. For the identity, 1000 / 3 leaves 333, and the divisor
    // 999 keeps the gain at one. The delay is (taps + 1) / 2 in integers: 4 taps give 2, 2 taps
    // give 1.
    const std::vector<Case> cases = {
        {"box of four", {0.25, 0.25, 0.25, 0.25}, false, 1, {250, 250, 250, 250}, 1000, 2},
        {"widened by two", {0.5, 0.5}, true, 2, {250, 500, 250}, 1000, 2},
        {"identity widened by three", {1.0}, true, 3, {333, 333, 333}, 999, 2},
        {"decimation without auto down-sampling", {0.5, 0.5}, false, 4, {500, 500}, 1000, 1},
        {"not normalised", {2.0, 1.0}, false, 1, {2000, 1000}, 3000, 1},
        {"negative lobes", {-0.1, 1.2, -0.1}, false, 1, {-100, 1200, -100}, 1000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        hw.sample_period_multiplier = c.decimation;
        AcquisitionChannel& ch = hw.ch();
        ch.setAutoDownsample(c.autoDownsample);
        // The multiplier has to be set before this call, which takes it over as the decimation
        // that the kernel is then prepared for.
        ch.updateDownsample();
        ch.reset();
        install(ch, c.kernel);
        EXPECT_EQ(ch.taps, c.taps);
        EXPECT_EQ(ch.divisor, c.divisor);
        EXPECT_EQ(ch.filterDelay, c.delay);
        EXPECT_TRUE(ch.filterActive);
    }
}

TEST(AcqChannelFilter, RefusesKernelsWithoutGain) {
    // The taps of these kernels sum to zero, which would make the divisor zero. 0.0004 is refused
    // too, since 0.4 thousandths leave a tap of 0.
    const std::vector<std::vector<double>> bad = {{}, {1.0, -1.0}, {0.0004}, {0.5, -0.25, -0.25}};
    for (const auto& kernel : bad) {
        AcqHardware hw;
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        install(ch, {0.5, 0.5});
        EXPECT_EQ(thrownCode([&] { ch.swFilterSet(kernel); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        ch.swFilterEnable(true);  // the previous kernel stays
        stimulusStarted(ch, 0);
        EXPECT_EQ(ch.taps, (std::vector<int>{500, 500}));
        EXPECT_EQ(ch.kernel, (std::vector<double>{0.5, 0.5}));
    }
}

TEST(AcqChannelFilter, KernelThatLosesItsGainWhenWidenedBecomesAnAverage) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.swFilterSet({0.003});  // tap 3
    ch.swFilterEnable(true);
    ch.setAutoDownsample(true);
    hw.sample_period_multiplier = 4;  // widened: 3 / 4 = 0 in every tap
    // The decimation changes after the kernel was set, so the pending taps have to be prepared
    // again here, before the swap. Their sum would now be 0, and ones with divisor 4 take their
    // place.
    ch.updateDownsample();
    stimulusStarted(ch, 0);
    EXPECT_EQ(ch.taps, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(ch.divisor, 4);
    // With decimation 4, outputs fall on input indices 0 and 4. The first is held back by the
    // delay of 2; the second covers indices 1 to 4.
    EXPECT_EQ(queued(ch, {4, 8, 12, 16, 20, 24, 28, 32}), std::vector<short>{14});  // (8+12+16+20)/4
}

TEST(AcqChannelFilter, DelayCompensationAndFlush) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    install(ch, {0.25, 0.5, 0.25});
    // A delay of 2 holds back one output. History starts as copies of the first input, so the next
    // call gives (100 + 2 * 100 + 200) / 4 = 125.
    EXPECT_EQ(queued(ch, {100}), std::vector<short>{});
    EXPECT_EQ(queued(ch, {200}), std::vector<short>{125});
    EXPECT_EQ(queued(ch, {300}), (std::vector<short>{125, 200}));
    // The flush feeds as many copies as the delay, here two: (200 + 2 * 300 + 300) / 4 = 275, then
    // 300. Three inputs therefore yield four outputs.
    ch.finish();  // flushes with copies of the newest sample
    EXPECT_EQ(drain(ch), (std::vector<short>{125, 200, 275, 300}));
    EXPECT_TRUE(ch.history.empty());
}

TEST(AcqChannelFilter, GapFlushesIntoTheRecordBeforeIt) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    install(ch, {0.25, 0.5, 0.25});
    queued(ch, {100, 200, 300});
    ch.enabled.store(false);
    queued(ch, {0});  // the gap flushes 275 and 300 into the first record
    ch.enabled.store(true);
    // The first 40 only refills the history and its output is held back; the second produces the
    // single sample. Leftover history would have mixed the 300 into it.
    queued(ch, {40, 40});
    ReadResult first = readN(ch, 10);
    EXPECT_EQ(first.samples, (std::vector<short>{125, 200, 275, 300}));
    EXPECT_TRUE(first.last);
    ReadResult second = readN(ch, 10);
    EXPECT_EQ(second.samples, std::vector<short>{40});  // history refilled with the first sample
    // Three inputs and one disabled sample make the new record start at index 4; the additional
    // flushed output does not move the index.
    EXPECT_EQ(second.ts, 4u);
}

TEST(AcqChannelFilter, PendingKernelSwapsOnlyAtABatchBoundary) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.swFilterSet({0.5, 0.5});
    ch.swFilterEnable(true);
    EXPECT_TRUE(ch.filterPending);
    EXPECT_EQ(queued(ch, {10, 20}), (std::vector<short>{10, 20}));  // not yet swapped
    const double commandBefore = ch.command;
    stimulusStarted(ch, 0);  // mask 0: swaps and changes nothing else
    EXPECT_FALSE(ch.filterPending);
    EXPECT_EQ(ch.taps, (std::vector<int>{500, 500}));
    EXPECT_EQ(ch.command, commandBefore);
    EXPECT_EQ(ch.stimulus->getSegmentCount(), 0);
}

TEST(AcqChannelFilter, DisablingInstallsTheIdentityKernel) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    install(ch, {0.5, 0.5});
    ch.swFilterEnable(false);
    stimulusStarted(ch, 0);
    EXPECT_EQ(ch.taps, std::vector<int>{1000});
    EXPECT_EQ(ch.kernel, (std::vector<double>{0.5, 0.5}));  // kept for the next enable
    // A single tap with delay 1 holds nothing back, so both values appear at once.
    EXPECT_EQ(queued(ch, {7, -9}), (std::vector<short>{7, -9}));
    ch.finish();  // delay 1: one extra copy of the newest sample
    EXPECT_EQ(drain(ch), (std::vector<short>{7, -9, -9}));
}

TEST(AcqChannelFilter, OutputBeyondSixteenBitsSaturatesAndMarksTheClip) {
    AcqHardware hw;
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    install(ch, {-0.5, 2.0, -0.5});
    queued(ch, {30000});
    // Clears the flag first, so that a clip seen below comes from the filter output: inputs of
    // 30000 and -30000 are within range themselves.
    ch.readClipDetect();
    // 30000 between two -30000 neighbours: (-0.5 * -30000 * 2 + 2 * 30000) = 90000
    std::vector<short> out = queued(ch, {-30000, 30000, -30000});
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 1], 32767);
    EXPECT_EQ(out[out.size() - 2], -32768);
    EXPECT_TRUE(ch.readClipDetect());
}

TEST(AcqChannelFilter, DecimationKeepsEveryNthInputAfterConfigure) {
    struct Case {
        const char* name;
        int multiplier;
        bool filter;
        std::vector<short> expect;
    };
    // Outputs fall on input indices 0, N, 2N and so on. The averaging case widens the identity to
    // two equal taps: the first output is (1 + 1) / 2 = 1 from the prefilled history, then (2 + 3)
    // / 2 = 2 and (4 + 5) / 2 = 4, truncated.
    const std::vector<Case> cases = {
        {"decimation 2, no filter", 2, false, {1, 3, 5, 7}},
        {"decimation 3, no filter", 3, false, {1, 4, 7}},
        {"decimation 2, averaging identity", 2, true, {1, 2, 4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        if (c.filter) {
            ch.setAutoDownsample(true);
            ch.swFilterEnable(false);
        }
        ch.configureAcquire(false, true, false, c.multiplier);
        stimulusStarted(ch, 0);
        EXPECT_EQ(queued(ch, {1, 2, 3, 4, 5, 6, 7, 8}), c.expect);
        EXPECT_EQ(ch.decimation.load(), c.multiplier);
    }
}

TEST(AcqChannelFilter, KernelTraceLinesPerChannel) {
    std::ostringstream trace;
    {
        std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex_ref());
        qdu::set_trace_stream(&trace);
    }
    AcqHardware hw(4);
    // swFilterSet alone writes the trace, without any swap: first the coefficients as given, then
    // the integer taps.
    for (int c = 0; c < 4; ++c) hw.ch(c).swFilterSet({0.25, 0.5, 0.25});
    {
        std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex_ref());
        // The trace stream is global and points at a local object, so it has to be detached before
        // this test returns.
        qdu::set_trace_stream(nullptr);
    }
    const std::string one = "\nKernel = \t0.25,0.5,0.25,\n\nKernelN = \t250,500,250,\n";
    EXPECT_EQ(trace.str(), one + one + one + one);
}

// The integer FIR against a plain reference: history starts filled with the
// first input, outputs begin after the held-back ones, quotient truncated
// toward zero and saturated to 16 bits.
TEST(AcqChannelFilter, MatchesAReferenceFirOverRandomInput) {
    // The large gains force wide sums: a tap of 100000 times 32768 is about 3.3e9, beyond the
    // 2147483647 of a signed 32-bit integer. With the single -1.0, tap and divisor are both -1000,
    // so the input comes back unchanged.
    const std::vector<std::vector<double>> kernels = {
        {0.25, 0.5, 0.25},
        {-1.0},                        // negative divisor
        {3.0, -1.0, 0.5},              // gain above 1: saturates
        {100.0, 50.0, -20.0, 7.0},     // sums beyond 32 bits
        {0.1, -0.05, 0.3, 0.3, -0.05, 0.1, 0.02},
        make_lanczos_kernel(33.7, 3),  // 101 taps
        longKernel(24, 40.0),          // a tap beyond 16 bits
        longKernel(20, 100.0),         // long, sums beyond 32 bits
    };
    // A fixed seed makes failures repeatable; the unsigned arithmetic wraps by definition.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % 65536) - 32768;
    };
    for (const auto& kernel : kernels) {
        SCOPED_TRACE(kernel.size());
        AcqHardware hw;
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        install(ch, kernel);
        std::vector<int> x(500);
        for (int& v : x) v = next();
        {
            std::lock_guard<std::mutex> lock(*ch.mutex);
            for (int v : x) ch.pushSample(static_cast<int16_t>(static_cast<uint16_t>(v + 0x8000)));
        }
        const std::vector<int>& taps = ch.taps;
        const int n = static_cast<int>(taps.size());
        const int64_t div = ch.divisor;
        std::vector<short> expect;
        // Starts at the first output that is not held back: index 50 for 101 taps, index 1 for 4.
        // No finish is called, so no flushed outputs follow the last input.
        for (int i = (n + 1) / 2 - 1; i < static_cast<int>(x.size()); ++i) {
            int64_t y = 0;
            // The first tap meets the oldest sample. Indices before the start are clamped to 0,
            // which stands for a history prefilled with the first input.
            for (int j = 0; j < n; ++j) y += int64_t(taps[size_t(j)]) * x[size_t(std::max(0, i - (n - 1) + j))];
            expect.push_back(static_cast<short>(std::clamp<int64_t>(y / div, -32768, 32767)));
        }
        EXPECT_EQ(drain(ch), expect);
    }
}

// The batched path (pushSamples, several outputs per pass over the taps) against
// the same plain reference, with batches of every size and both instruction sets.
TEST(AcqChannelFilter, BatchedOutputsMatchTheReferenceFir) {
    const std::vector<std::vector<double>> kernels = {
        make_lanczos_kernel(33.7, 3),  // 101 taps
        longKernel(17, 0.5),
        longKernel(33, 2.0),           // gain above 1: saturates
        longKernel(40, -1.5),          // negative divisor
        longKernel(24, 40.0),          // a tap beyond 16 bits
        longKernel(20, 100.0),         // sums beyond 32 bits
    };
    struct Isa {
        const char* name;
        bool avx2;
    };
    for (const Isa isa : {Isa{"avx2", true}, Isa{"sse2", false}}) {
        // The switch outlives this test, so the value it returns is kept and put back after the
        // kernels. The checks in between are EXPECT, not ASSERT, so a mismatch does not return
        // early and skip that.
        const bool previous = DariduzUVO::acquisitionFilterUseAvx2(isa.avx2);
        for (const auto& kernel : kernels) {
            SCOPED_TRACE(testing::Message() << isa.name << " " << kernel.size() << " taps");
            // Reseeding here gives both instruction sets the same samples and the same batch
            // sizes.
            uint32_t seed = 777;
            auto next = [&seed] {
                seed = seed * 1664525u + 1013904223u;
                return seed >> 8;
            };
            AcqHardware hw;
            AcquisitionChannel& ch = hw.ch();
            ch.reset();
            install(ch, kernel);
            std::vector<int> x(6000);
            for (int& v : x) v = static_cast<int>(next() % 65536) - 32768;
            for (size_t at = 0; at < x.size();) {
                // Sizes run from 1 to 900 and the last one is cut to what remains, so batches both
                // shorter and much longer than the kernel occur and history has to carry over
                // between calls.
                const size_t n = std::min<size_t>(x.size() - at, 1 + next() % 900);
                std::vector<int16_t> batch(n);
                for (size_t i = 0; i < n; ++i) batch[i] = static_cast<int16_t>(static_cast<uint16_t>(x[at + i] + 0x8000));
                std::lock_guard<std::mutex> lock(*ch.mutex);
                ch.pushSamples(batch.data(), n);
                at += n;
            }
            const std::vector<int>& taps = ch.taps;
            const int n = static_cast<int>(taps.size());
            const int64_t div = ch.divisor;
            std::vector<short> expect;
            for (int i = (n + 1) / 2 - 1; i < static_cast<int>(x.size()); ++i) {
                int64_t y = 0;
                for (int j = 0; j < n; ++j) y += int64_t(taps[size_t(j)]) * x[size_t(std::max(0, i - (n - 1) + j))];
                expect.push_back(static_cast<short>(std::clamp<int64_t>(y / div, -32768, 32767)));
            }
            EXPECT_EQ(drain(ch), expect);
        }
        DariduzUVO::acquisitionFilterUseAvx2(previous);
    }
}
