// The batch path must be indistinguishable from pushing sample by sample.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "acq_fixture.h"
#include "qdu_util.h"

using namespace acq_test;

namespace {

// One row of the batch test. Each callback runs once for each of the two channels, so it must do
// the same thing both times: a callback that kept state or drew random numbers would make the
// channels differ for reasons unrelated to the push path. The callbacks may be null, which the
// test loop checks before calling them.
struct Config {
    const char* name;
    std::function<void(AcqHardware&, AcquisitionChannel&)> before;  // before reset
    std::function<void(AcquisitionChannel&)> after;                 // after reset
    int events;  // 1: toggle enable mid-stream, 2: stimulus start mid-stream, 3: only that start
    bool async = false;  // hardware that starts stimuli inside a running acquisition
    // Before each round's batch of `batch` samples, outside the channel lock.
    std::function<void(AcquisitionChannel&, int round, size_t batch)> each = nullptr;
};

// A stop or start scheduled at the middle of the coming batch.
uint64_t midBatch(AcquisitionChannel& ch, size_t batch) { return ch.inputCount + batch / 2; }

// Compares the queues, records, counters and flags of two channels without taking their locks, so
// call it when no push is running. Filter history is left out; the tests that care about it
// compare it themselves. The function must stay void, because ASSERT_EQ leaves it with a plain
// return.
void snapshotEqual(AcquisitionChannel& a, AcquisitionChannel& b) {
    EXPECT_EQ(std::vector<int16_t>(a.sampleQueue.begin(), a.sampleQueue.end()),
              std::vector<int16_t>(b.sampleQueue.begin(), b.sampleQueue.end()));
    EXPECT_EQ(std::vector<int16_t>(a.rawQueue.begin(), a.rawQueue.end()),
              std::vector<int16_t>(b.rawQueue.begin(), b.rawQueue.end()));
    // Guards the indexing below. On a mismatch only this function ends: the remaining comparisons
    // are skipped, but the calling test goes on.
    ASSERT_EQ(a.timestamps.size(), b.timestamps.size());
    for (size_t i = 0; i < a.timestamps.size(); ++i) {
        EXPECT_EQ(a.timestamps[i].firstSample, b.timestamps[i].firstSample);
        EXPECT_EQ(a.timestamps[i].sampleCount, b.timestamps[i].sampleCount);
    }
    EXPECT_EQ(a.inputCount, b.inputCount);
    EXPECT_EQ(a.clipped.load(), b.clipped.load());
    EXPECT_EQ(a.overflow.load(), b.overflow.load());
    EXPECT_EQ(a.offset.load(), b.offset.load());
    EXPECT_EQ(a.newSampleCount.load(), b.newSampleCount.load());
    EXPECT_EQ(a.lastRawSample.load(), b.lastRawSample.load());
    EXPECT_EQ(a.segmentSample, b.segmentSample);
    EXPECT_EQ(a.isStimulusBusy(), b.isStimulusBusy());
}

}  // namespace

// Feeds the same random stream to two channels set up alike, a through pushSamples and b through
// pushSample, and compares them before and after finish(). The batch lengths vary, so events land
// at different places within a run. Since b is the reference, a new feature of the channel needs a
// row here that switches it on.
TEST(AcqChannelBatch, SameResultAsOneSampleAtATime) {
    // The artifact row captures this array by reference, so it must outlive the loop over the
    // rows. The 4 passed along with it is its length; change both together.
    const double tmpl[] = {400.0, 200.0, 100.0, 50.0};
    const std::vector<Config> setups = {
        {"plain", nullptr, nullptr, 0},
        {"identity kernel", nullptr, [](AcquisitionChannel& ch) { ch.swFilterEnable(false); }, 0},
        {"smoothing kernel", nullptr,
         [](AcquisitionChannel& ch) {
             // The taps add up to 1, so a constant input keeps its level, and they are not
             // symmetric, so a path that applied them in reverse order would give different
             // values. A symmetric kernel would hide that.
             ch.swFilterSet({0.2, 0.3, 0.5});
             ch.swFilterEnable(true);
         },
         1},
        {"decimation 3 with averaging", nullptr,
         [](AcquisitionChannel& ch) {
             ch.setAutoDownsample(true);
             ch.configureAcquire(false, true, false, 3);
         },
         1},
        {"leak, offset and discard",
         [](AcqHardware& hw, AcquisitionChannel& ch) {
             hw.holds[0] = 0.4;
             hw.calibrationOffset = -7;
             ch.setDiscardCount(3);
             ch.setLeakCorrection(25.0);
             ch.setDigitalLeak(-5.0);
             ch.setDigitalLeakEnable(true);
         },
         nullptr, 0},
        {"auto-zero window", [](AcqHardware&, AcquisitionChannel& ch) { ch.enableAutoZero(true, 17); }, nullptr, 1},
        {"capacity overflow", [](AcqHardware&, AcquisitionChannel& ch) { ch.capacity.store(300); }, nullptr, 0},
        // Runs that keep nothing are counted at once; the rows below check
        // their counters, records and flags, and the scheduled stops and
        // starts they must stop at.
        {"over capacity, disabled mid-stream", [](AcqHardware&, AcquisitionChannel& ch) { ch.capacity.store(100); },
         nullptr, 1},
        {"disabled from the start after a discard, smoothing kernel",
         [](AcqHardware&, AcquisitionChannel& ch) { ch.setDiscardCount(5); },
         [](AcquisitionChannel& ch) {
             ch.swFilterSet({0.2, 0.3, 0.5});
             ch.swFilterEnable(true);
             ch.enabled.store(false);
         },
         0, false,
         [](AcquisitionChannel& ch, int round, size_t) {
             // Rounds 0 to 7 run disabled and rounds 8 to 11 enabled, so the filter gets its first
             // enabled samples after a long run that keeps nothing.
             if (round == 8) ch.enabled.store(true);
         }},
        {"over capacity: a scheduled stop, then a start, inside runs",
         [](AcqHardware& hw, AcquisitionChannel& ch) {
             hw.holds[0] = 0.03;
             hw.setStimulus(0, {{0.1, 0.01}, {-0.05, 0.0002}}, 1, 1);
             ch.capacity.store(100);
         },
         [](AcquisitionChannel& ch) { ch.configureAcquire(true, false, false, 1); }, 2, false,
         [](AcquisitionChannel& ch, int round, size_t batch) {
             // The stop falls inside the batch of round 6 and the start inside that of round 8,
             // with round 7 between them. Both are scheduled before the push, so pushSamples has
             // to split its run at that sample and cannot apply them at the edge of the batch.
             if (round == 6) ch.stopStimulusAt(0, midBatch(ch, batch), false);
             if (round == 8) ch.scheduleStimulusStart(1, midBatch(ch, batch));
         }},
        {"over capacity, smoothing kernel: a finishing stop inside a run",
         [](AcqHardware& hw, AcquisitionChannel& ch) {
             hw.setStimulus(0, {{0.1, 0.003}}, 1, 1);
             ch.capacity.store(100);
         },
         [](AcquisitionChannel& ch) {
             ch.configureAcquire(true, true, false, 1);
             ch.swFilterSet({0.2, 0.3, 0.5});
             ch.swFilterEnable(true);
         },
         2, false,
         [](AcquisitionChannel& ch, int round, size_t batch) {
             // The last argument is true in the rows whose name says finishing stop and false in
             // the other rows that schedule a stop, so both kinds are covered.
             if (round == 5) ch.stopStimulusAt(0, midBatch(ch, batch), true);
         }},
        {"stimulus playing: a stop, then a start, scheduled inside converted runs",
         [](AcqHardware& hw, AcquisitionChannel& ch) {
             hw.holds[0] = -0.02;
             hw.setStimulus(0, {{0.1, 0.01}}, 1, 1);
             ch.setDigitalLeak(-3000.0);
             ch.setDigitalLeakEnable(true);
         },
         [](AcquisitionChannel& ch) { ch.configureAcquire(true, false, false, 1); }, 2, false,
         [](AcquisitionChannel& ch, int round, size_t batch) {
             if (round == 5) ch.stopStimulusAt(0, midBatch(ch, batch), false);
             if (round == 7) ch.scheduleStimulusStart(1, midBatch(ch, batch));
         }},
        {"smoothing kernel, async free run: a start, then a finishing stop, inside converted runs",
         [](AcqHardware& hw, AcquisitionChannel&) { hw.setStimulus(0, {{0.1, 0.01}}, 1, 1); },
         [](AcquisitionChannel& ch) {
             ch.configureAcquire(false, true, false, 1);
             ch.setFreeRunning(true);
             ch.swFilterSet({0.2, 0.3, 0.5});
             ch.swFilterEnable(true);
         },
         0, true,
         [](AcquisitionChannel& ch, int round, size_t batch) {
             if (round == 4) ch.scheduleStimulusStart(1, midBatch(ch, batch));
             if (round == 7) ch.stopStimulusAt(0, midBatch(ch, batch), true);
         }},
        {"disabled: a scheduled stop, then a start, inside runs",
         [](AcqHardware& hw, AcquisitionChannel& ch) { hw.setStimulus(0, {{0.1, 0.01}}, 1, 1); },
         [](AcquisitionChannel& ch) { ch.configureAcquire(true, false, false, 1); }, 1, false,
         [](AcquisitionChannel& ch, int round, size_t batch) {
             // Events 1 switches the channel off before round 5 and on again before round 7. The
             // stop in round 5 and the start in round 6 therefore both fall into batches that
             // arrive while it is disabled, after this start in round 2.
             if (round == 2) stimulusStarted(ch, 1);
             if (round == 5) ch.stopStimulusAt(0, midBatch(ch, batch), false);
             if (round == 6) ch.scheduleStimulusStart(1, midBatch(ch, batch));
         }},
        {"raw mode", nullptr, [](AcquisitionChannel& ch) { ch.configureAcquire(false, true, true, 1); }, 0},
        {"stimulus with artifact",
         [&](AcqHardware& hw, AcquisitionChannel& ch) {
             hw.setStimulus(0, {{0.1, 0.0003}, {-0.05, 0.0002}}, 1, 2);
             ch.autoArtifactSet(tmpl, 4);
             ch.artifactEnable.store(true);
         },
         [](AcquisitionChannel& ch) { ch.configureAcquire(true, true, false, 1); }, 2},
        // Segments, deltas and repeats that end inside batches, a leak term
        // that follows each segment's command, and the hold after the last.
        {"stimulus with leak, segments inside batches",
         [](AcqHardware& hw, AcquisitionChannel& ch) {
             hw.holds[0] = -0.07;
             hw.setStimulus(0, {{0.1, 0.0003}, {-0.05, 0.0002}, {0.0, 0.00005}}, 3, 2);
             ch.setDigitalLeak(-5000.0);
             ch.setDigitalLeakEnable(true);
         },
         [](AcquisitionChannel& ch) { ch.configureAcquire(true, true, false, 1); }, 2},
        {"stimulus with leak and smoothing kernel",
         [](AcqHardware& hw, AcquisitionChannel& ch) {
             hw.setStimulus(0, {{0.1, 0.0004}, {-0.05, 0.0003}}, 2, 1);
             ch.setDigitalLeak(3000.0);
             ch.setDigitalLeakEnable(true);
         },
         [](AcquisitionChannel& ch) {
             ch.configureAcquire(true, true, false, 1);
             ch.swFilterSet({0.2, 0.3, 0.5});
             ch.swFilterEnable(true);
         },
         2},
        {"async stimulus, free run, leak",
         [](AcqHardware& hw, AcquisitionChannel& ch) {
             hw.holds[0] = 0.02;
             hw.setStimulus(0, {{0.1, 0.0003}, {-0.05, 0.0002}}, 1, 1);
             ch.setDigitalLeak(-4000.0);
             ch.setDigitalLeakEnable(true);
         },
         [](AcquisitionChannel& ch) {
             ch.configureAcquire(true, true, false, 1);
             ch.setFreeRunning(true);
         },
         2, true},
        {"async stimulus, episodic: gated until the stimulus, after it",
         [](AcqHardware& hw, AcquisitionChannel& ch) {
             hw.setStimulus(0, {{0.1, 0.0003}, {-0.05, 0.0002}}, 1, 1);
             ch.setDigitalLeak(2000.0);
             ch.setDigitalLeakEnable(true);
         },
         [](AcquisitionChannel& ch) { ch.configureAcquire(true, false, false, 1); }, 3, true},
        {"async stimulus, episodic: a start scheduled inside a gated run",
         [](AcqHardware& hw, AcquisitionChannel&) { hw.setStimulus(0, {{0.1, 0.0003}, {-0.05, 0.0002}}, 1, 1); },
         [](AcquisitionChannel& ch) { ch.configureAcquire(true, false, false, 1); }, 0, true,
         [](AcquisitionChannel& ch, int round, size_t batch) {
             // Here the start comes from the schedule in the middle of round 4, so the switch from
             // gated to kept samples has to happen inside one batch and not between two.
             if (round == 4) ch.scheduleStimulusStart(1, midBatch(ch, batch));
         }},
        {"async stimulus, episodic, smoothing kernel: gated after the stimulus",
         [](AcqHardware& hw, AcquisitionChannel&) { hw.setStimulus(0, {{0.1, 0.0003}, {-0.05, 0.0002}}, 1, 1); },
         [](AcquisitionChannel& ch) {
             ch.configureAcquire(true, false, false, 1);
             ch.swFilterSet({0.2, 0.3, 0.5});
             ch.swFilterEnable(true);
         },
         3, true},
        {"raw mode waiting for its stimulus",
         [](AcqHardware& hw, AcquisitionChannel&) { hw.setStimulus(0, {{0.1, 0.0003}, {-0.05, 0.0002}}, 1, 1); },
         [](AcquisitionChannel& ch) { ch.configureAcquire(true, false, true, 1); }, 3},
        {"async stimulus, continuous, decimation 2",
         [](AcqHardware& hw, AcquisitionChannel&) { hw.setStimulus(0, {{0.1, 0.0003}, {-0.05, 0.0002}}, 2, 1); },
         [](AcquisitionChannel& ch) {
             ch.setAutoDownsample(true);
             ch.configureAcquire(false, true, false, 2);
         },
         2, true},
    };
    for (const Config& s : setups) {
        SCOPED_TRACE(s.name);
        // Separate hardware objects, built with the same arguments, so that nothing one channel
        // does to its stimulus or holds can reach the other.
        AcqHardware hwA(1, s.async), hwB(1, s.async);
        AcquisitionChannel& a = hwA.ch();
        AcquisitionChannel& b = hwB.ch();
        if (s.before) {
            s.before(hwA, a);
            s.before(hwB, b);
        }
        // The setup is split around reset(), so a row decides which settings are already there
        // when it runs and which come later. Moving a call from before to after, or back, tests a
        // different case.
        a.reset();
        b.reset();
        if (s.after) {
            s.after(a);
            s.after(b);
        }
        if (s.events != 3) {
            stimulusStarted(a, 0);
            stimulusStarted(b, 0);
        }

        // Seeded anew for each row, so every row sees the same stream, and adding or removing a
        // row does not change the data of the others. A failure repeats exactly.
        uint32_t seed = 99;
        auto next = [&seed] {
            // The product wraps modulo 2^32, as unsigned arithmetic does. The shift drops the low
            // 8 bits, which repeat with short periods in such a generator. From seed 99 the first
            // state is 1178692198, which gives 4604266; modulo 97 that is 64, so the first batch
            // holds 65 samples.
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        for (int round = 0; round < 12; ++round) {
            std::vector<int16_t> batch(1 + next() % 97);
            for (int16_t& v : batch) {
                uint32_t r = next();
                v = static_cast<int16_t>(r % 16 == 0 ? (r & 1 ? 0xFFFF : 0x0000) : 0x8000 + int(r % 2001) - 1000);
            }
            // Done between batches, so both channels change at the same sample count. It also
            // comes before the row's own callback, which could still override it.
            if (s.events == 1 && round == 5) {
                a.enabled.store(false);
                b.enabled.store(false);
            }
            if (s.events == 1 && round == 7) {
                a.enabled.store(true);
                b.enabled.store(true);
            }
            if (s.each) {
                s.each(a, round, batch.size());
                s.each(b, round, batch.size());
            }
            {
                // pushSamples and pushSample are called with the channel's mutex held. Both locks
                // are taken by one thread, so a and b must not share a mutex: locking a std::mutex
                // twice is undefined.
                std::lock_guard<std::mutex> la(*a.mutex);
                std::lock_guard<std::mutex> lb(*b.mutex);
                a.pushSamples(batch.data(), batch.size());
                for (int16_t v : batch) b.pushSample(v);
                // This start comes at the edge of a batch, after all of round 3 has been pushed,
                // unlike those scheduled through midBatch. It is the member function, called while
                // the locks are still held.
                if ((s.events == 2 || s.events == 3) && round == 3) {
                    a.stimulusStarted(1);
                    b.stimulusStarted(1);
                }
            }
        }
        // Compared once while the acquisition is still open and again after finish(), so a
        // difference that arises only while finishing can be told from one that the pushes left
        // behind.
        snapshotEqual(a, b);
        a.finish();
        b.finish();
        snapshotEqual(a, b);
    }
}

// Long kernels take the block filter in pushSamples: every output, the
// decimation phase, the flush at a gap and the history refill afterwards
// must match pushing one sample at a time.
TEST(AcqChannelBatch, LongKernelsSameAsOneSampleAtATime) {
    // As passed in, the taps add up to 19 * 0.01 + 100 = 100.19, and those of the second kernel to
    // 23 * 0.01 + 40 = 40.23. The one large tap sits away from the ends in both, so it also meets
    // samples that arrived in an earlier batch.
    std::vector<double> wideTaps(20, 0.01);
    wideTaps[10] = 100.0;  // a tap beyond 16 bits, sums beyond 32 bits
    std::vector<double> bigTap(24, 0.01);
    bigTap[7] = 40.0;  // a tap beyond 16 bits, sums within 32 bits
    struct Case {
        const char* name;
        std::vector<double> kernel;
        bool autoDownsample;
        int multiplier;
        // Batch lengths run from 1 to this value. With 6 and a decimation of 4, a batch of 1 to 3
        // samples cannot fill a whole decimation step, so the phase has to carry over from batch
        // to batch.
        uint32_t maxBatch;
    };
    const std::vector<Case> cases = {
        {"101-tap Lanczos", make_lanczos_kernel(33.7, 3), false, 1, 700},
        {"Lanczos widened for decimation 4", make_lanczos_kernel(33.7, 3), true, 4, 700},
        {"Lanczos, decimation 3 picking", make_lanczos_kernel(33.7, 3), false, 3, 700},
        {"decimation 4, batches shorter than the decimation", make_lanczos_kernel(33.7, 3), true, 4, 6},
        {"tap beyond 16 bits", bigTap, false, 2, 700},
        {"sums beyond 32 bits", wideTaps, false, 1, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hwA, hwB;
        AcquisitionChannel& a = hwA.ch();
        AcquisitionChannel& b = hwB.ch();
        for (AcquisitionChannel* ch : {&a, &b}) {
            ch->reset();
            ch->setAutoDownsample(c.autoDownsample);
            ch->swFilterSet(c.kernel);
            ch->swFilterEnable(true);
            ch->configureAcquire(false, true, false, c.multiplier);
            stimulusStarted(*ch, 0);
        }
        uint32_t seed = 7;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        // Short batches need more rounds to get enough output for the size check below. Lengths of
        // 1 to 6 average 3.5, so 800 rounds push about 2800 samples, or about 700 after decimation
        // by 4. With lengths up to 700, 24 rounds push about 8400, or about 2100.
        const int rounds = c.maxBatch < 100 ? 800 : 24;
        for (int round = 0; round < rounds; ++round) {
            std::vector<int16_t> batch(1 + next() % c.maxBatch);
            // The sum runs from 32768 - 30000 = 2768 to 62768, so it fits 16 unsigned bits and the
            // cast keeps its bit pattern. The wide range makes the filter sums large.
            for (int16_t& v : batch) v = static_cast<int16_t>(0x8000 + int(next() % 60001) - 30000);
            // Round 12 of 24, or round 400 of 800, so there is a filled history to flush before it
            // and enough stream after it to fill the history again.
            const bool gap = round == rounds / 2;  // one disabled batch: flush, then a refilled history
            a.enabled.store(!gap);
            b.enabled.store(!gap);
            std::lock_guard<std::mutex> la(*a.mutex);
            std::lock_guard<std::mutex> lb(*b.mutex);
            a.pushSamples(batch.data(), batch.size());
            for (int16_t v : batch) b.pushSample(v);
        }
        // Two empty queues would compare equal, so this makes sure that the case has really
        // produced output before the comparison counts for anything.
        EXPECT_GT(a.sampleQueue.size(), 500u);
        snapshotEqual(a, b);
        // The history must match element by element and not just in effect, together with its
        // write position: the block filter has to leave the same state as single pushes, because
        // later pushes of either kind continue from it.
        EXPECT_EQ(a.history, b.history);
        EXPECT_EQ(a.historyPos, b.historyPos);
        a.finish();
        b.finish();
        snapshotEqual(a, b);
    }
}

// pushSample has a shortcut for samples that need no artifact, leak, stimulus,
// raw mode or auto-zero work. An enabled artifact correction without a
// template subtracts nothing but keeps a channel on the general path: both
// must queue the same values, records and filter state, also when the
// shortcut is left and taken again mid-stream and around the filter warm-up.
TEST(AcqChannelBatch, OneSampleShortcutSameAsGeneralPath) {
    struct Case {
        const char* name;
        std::vector<double> kernel;  // empty: the filter switched off
        bool autoDownsample;
        int multiplier;
        // Random samples lie up to 30000 codes from mid-scale 0x8000, so a shift of 20000 can
        // carry them 50000 away, past the 32767 that 16 bits allow. The small offset of 3 checks
        // the shift without that.
        int offset;
    };
    const std::vector<Case> cases = {
        {"identity kernel", {}, false, 1, 0},
        {"identity kernel, offset driving into the clip", {}, false, 1, -20000},
        {"smoothing kernel", {0.2, 0.3, 0.5}, false, 1, 3},
        {"averaging for decimation 3", {}, true, 3, 0},
        {"Lanczos widened for decimation 4", make_lanczos_kernel(33.7, 3), true, 4, 0},
        {"decimation 2 picking", {0.5, 0.5}, false, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hwA, hwB;
        AcquisitionChannel& a = hwA.ch();
        AcquisitionChannel& b = hwB.ch();
        for (AcquisitionChannel* ch : {&a, &b}) {
            ch->reset();
            ch->setAutoDownsample(c.autoDownsample);
            if (!c.kernel.empty()) ch->swFilterSet(c.kernel);
            ch->swFilterEnable(!c.kernel.empty());
            ch->configureAcquire(false, true, false, c.multiplier);
            stimulusStarted(*ch, 0);
            // Stored last, so that no earlier step of the setup, reset() among them, can overwrite
            // it.
            ch->offset.store(c.offset);
        }
        // Keeps b on the general path for the whole case and makes it the reference. Both channels
        // use pushSample here, so the path is the only difference under test.
        b.artifactEnable.store(true);
        uint32_t seed = 31;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        for (int round = 0; round < 40; ++round) {
            // True in rounds 3, 10, 17, 24, 31 and 38, so a goes over to the general path and back
            // six times, each time with the filter state that the other path left. The gap in
            // round 20 falls while a is on the shortcut.
            a.artifactEnable.store(round % 7 == 3);  // leaves the shortcut for a round now and then
            const bool gap = round == 20;             // a flushed filter, refilled afterwards
            a.enabled.store(!gap);
            b.enabled.store(!gap);
            {
                std::lock_guard<std::mutex> la(*a.mutex);
                std::lock_guard<std::mutex> lb(*b.mutex);
                // The number of samples, 1 to 90, is drawn once in the initializer and counted
                // down. Drawing it in the condition would take a new random number at each step.
                for (uint32_t k = 1 + next() % 90; k > 0; --k) {
                    const uint32_t r = next();
                    const auto v = static_cast<int16_t>(r % 16 == 0 ? (r & 1 ? 0xFFFF : 0x0000)
                                                                     : 0x8000 + int(r % 60001) - 30000);
                    a.pushSample(v);
                    b.pushSample(v);
                }
            }
            // After rounds 4, 9 and so on up to 39. The locks are released by then, so readN runs
            // with neither mutex held. The request of 0 to 199 samples is drawn once for both
            // channels and may be zero or more than the queue holds.
            if (round % 5 == 4) {  // partial reads between the pushes
                const int n = int(next() % 200);
                ReadResult ra = readN(a, n), rb = readN(b, n);
                EXPECT_EQ(ra.samples, rb.samples);
                EXPECT_EQ(ra.ts, rb.ts);
                EXPECT_EQ(ra.last, rb.last);
            }
        }
        snapshotEqual(a, b);
        EXPECT_EQ(a.history, b.history);
        EXPECT_EQ(a.historyPos, b.historyPos);
        // Comes after snapshotEqual has compared the clipped flag, so whatever this call does to
        // the flag cannot affect that comparison.
        EXPECT_EQ(a.readClipDetect(), b.readClipDetect());
        a.finish();
        b.finish();
        snapshotEqual(a, b);
    }
}
