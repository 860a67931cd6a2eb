#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "acq_fixture.h"

using namespace acq_test;

namespace {

// Pushes count samples one at a time and records the command, the command
// change and whether the sample was queued.
struct Trace {
    std::vector<double> command, delta;
    std::vector<bool> queued;
};

Trace run(AcquisitionChannel& ch, int count) {
    Trace t;
    std::lock_guard<std::mutex> lock(*ch.mutex);
    for (int i = 0; i < count; ++i) {
        size_t before = ch.sampleQueue.size();
        ch.pushSample(static_cast<int16_t>(0x8000));
        t.command.push_back(ch.command);
        t.delta.push_back(ch.commandDelta);
        t.queued.push_back(ch.sampleQueue.size() > before);
    }
    return t;
}

// First indices at which the command changes.
std::vector<int> changes(const Trace& t) {
    std::vector<int> at;
    for (size_t i = 1; i < t.command.size(); ++i)
        if (t.command[i] != t.command[i - 1]) at.push_back(static_cast<int>(i));
    return at;
}

}  // namespace

TEST(AcqChannelStimulus, SegmentsRepetitionsAndTheHoldAfterwards) {
    const double a = 0.05, b = 0.1, h = 0.01;  // whole DAC codes
    AcqHardware hw;  // 25 us base period
    hw.holds[0] = h;
    hw.setStimulus(0, {{a, 0.010}, {b, 0.020}}, 1, 2);
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.configureAcquire(true, true, false, 1);
    stimulusStarted(ch, 1);
    EXPECT_DOUBLE_EQ(ch.commandDelta, a - h);

    Trace t = run(ch, 2600);
    EXPECT_EQ(changes(t), (std::vector<int>{400, 1200, 1600, 2400}));
    struct At {
        int sample;
        double command, delta;
    };
    const At expect[] = {{0, a, a - h},     {399, a, a - h},   {400, b, b - a},
                         {1200, a, a - b},  {1600, b, b - a},  {2400, h, h - b}, {2599, h, h - b}};
    for (const At& e : expect) {
        SCOPED_TRACE(e.sample);
        EXPECT_DOUBLE_EQ(t.command[e.sample], e.command);
        EXPECT_NEAR(t.delta[e.sample], e.delta, 1e-12);
    }
    EXPECT_EQ(std::count(t.queued.begin(), t.queued.end(), false), 0);  // continuous: nothing dropped
    EXPECT_FALSE(ch.isStimulusBusy() && ch.stimulus->getSegmentCount() > 0);
}

TEST(AcqChannelStimulus, DeltaIterationsPlayInOrder) {
    AcqHardware hw;
    hw.setStimulus(0, {{0.1, 0.0001}}, 3, 1);  // 4 samples a pass
    Vcmd& v = hw.getStimulus(0);
    v.getSegment(0)->value_delta_code = 80;         // +10 mV per iteration
    v.getSegment(0)->duration_delta_ticks = 10;     // +4 samples per iteration
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.configureAcquire(true, true, false, 1);
    stimulusStarted(ch, 1);
    Trace t = run(ch, 30);
    EXPECT_EQ(changes(t), (std::vector<int>{4, 12, 24}));
    EXPECT_NEAR(t.command[0], 0.10, 1e-12);
    EXPECT_NEAR(t.command[4], 0.11, 1e-12);
    EXPECT_NEAR(t.command[12], 0.12, 1e-12);
    EXPECT_NEAR(t.command[24], 0.0, 1e-12);  // played out: hold
}

TEST(AcqChannelStimulus, EndOfAStimulusWithoutAsyncStartIsAGap) {
    AcqHardware hw(1, false);
    hw.setStimulus(0, {{0.1, 0.0001}});  // 4 samples
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    pushN(ch, 3);  // before the start: flows
    ch.configureAcquire(true, false, false, 1);
    stimulusStarted(ch, 1);
    Trace t = run(ch, 7);
    EXPECT_EQ(t.command[3], 0.1);
    EXPECT_EQ(t.command[4], 0.0);  // played out at the fifth sample, which is dropped
    EXPECT_EQ(ch.inputCount, 10u);
    ReadResult before = readN(ch, 100);
    EXPECT_EQ(before.samples.size(), 3u);
    EXPECT_EQ(before.ts, 0u);
    EXPECT_TRUE(before.last);  // unread samples keep their indices at the start
    ReadResult during = readN(ch, 100);
    // 4 stimulus samples and the identity kernel's flush copy at the gap
    EXPECT_EQ(during.samples.size(), 5u);
    EXPECT_EQ(during.ts, 3u);
    EXPECT_TRUE(during.last);
    ReadResult after = readN(ch, 100);
    EXPECT_EQ(after.samples.size(), 2u);
    EXPECT_EQ(after.ts, 8u);
}

TEST(AcqChannelStimulus, AsyncAmplifierQueuesExactlyTheStimulus) {
    AcqHardware hw(1, true);
    hw.setStimulus(0, {{0.1, 0.0001}});  // 4 samples
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.configureAcquire(true, false, false, 1);
    pushN(ch, 5);
    stimulusStarted(ch, 2);  // another stimulus: still waiting
    pushN(ch, 5);
    EXPECT_EQ(ch.queuedSamples(), 0u);
    stimulusStarted(ch, 1);
    pushN(ch, 10);
    ReadResult r = readN(ch, 100);
    EXPECT_EQ(r.samples.size(), 5u);  // 4 and the identity kernel's flush copy
    EXPECT_EQ(r.ts, 10u);
    EXPECT_TRUE(r.last);
    EXPECT_EQ(ch.queuedSamples(), 0u);
}

// A probe inserted into the caller's continuous acquisition: its raw capture
// begins with its stimulus start, also on amplifiers whose stream flows
// before it; its raw reads leave the caller's time stamps alone; given its
// mode back, the channel queues for the caller again, after a gap.
TEST(AcqChannelStimulus, ProbeInsertedIntoAContinuousAcquisition) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous stimulus" : "stimulus with the stream");
        AcqHardware hw(1, async);
        hw.setStimulus(0, {{0.1, 0.0001}});  // 4 samples
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        ch.configureAcquire(false, true, false, 1);
        pushN(ch, 3);
        const AcquisitionChannel::AcquireMode mode = ch.acquireMode();
        ch.configureAcquire(true, false, true, 1);
        pushN(ch, 5);  // before the probe's stimulus starts
        EXPECT_EQ(ch.queuedSamples(true), 0u);
        stimulusStarted(ch, 1);
        pushN(ch, 4);
        EXPECT_EQ(drain(ch, true).size(), 4u);
        ch.resumeAcquire(mode);
        pushN(ch, 6);
        EXPECT_EQ(ch.queuedSamples(true), 0u);
        const ReadResult before = readN(ch, 100);
        EXPECT_EQ(before.samples.size(), 3u);
        EXPECT_EQ(before.ts, 0u);
        const ReadResult after = readN(ch, 100);
        EXPECT_EQ(after.samples.size(), 6u);
        EXPECT_EQ(after.ts, 12u);  // the first sample after the probe
        const AcquisitionChannel::AcquireMode now = ch.acquireMode();
        EXPECT_TRUE(now.continuous && !now.rawMode && !now.waitForStimulus);
    }
}

TEST(AcqChannelStimulus, BusyChannelRefusesAnotherStimulus) {
    struct Case {
        const char* name;
        bool async, enabled, play, cont, start;
        bool busy;
    };
    const Case cases[] = {
        {"idle", false, true, false, false, false, false},
        {"playing", false, true, true, false, true, true},
        {"playing but disabled", false, false, true, false, true, false},
        {"continuous", false, true, false, true, false, true},
        {"async, waiting for a continuous start", true, true, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw(1, c.async);
        hw.holds = {0.0, 0.02, 0.0, 0.0};
        hw.setStimulus(0, {{0.1, 1.0}});
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        ch.configureAcquire(c.start, c.cont, false, 1);
        if (c.play) stimulusStarted(ch, 1);
        if (c.cont && c.start) ch.waitForStimulus.store(true);
        ch.enabled.store(c.enabled);
        EXPECT_EQ(ch.isStimulusBusy(), c.busy);
        int code = thrownCode([&] { ch.set_stimulus_index(1); });
        EXPECT_EQ(code, c.busy ? PELMORA_ERR_DEVICE_CONTENTION : 0);
        EXPECT_EQ(ch.stimulusIndex.load(), c.busy ? 0 : 1);
        if (!c.busy) {
            EXPECT_DOUBLE_EQ(ch.command, 0.02);
        }
    }
}

TEST(AcqChannelStimulus, EndlessRepeatStaysBusyUntilFinish) {
    AcqHardware hw;
    hw.setStimulus(0, {{0.1, 0.0001}, {0.0, 0.0}}, 1, 0);  // the empty segment is skipped
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.configureAcquire(true, false, false, 1);
    stimulusStarted(ch, 1);
    Trace t = run(ch, 100);
    EXPECT_EQ(std::count(t.queued.begin(), t.queued.end(), false), 0);
    EXPECT_TRUE(ch.isStimulusBusy());
    ch.finish();
    EXPECT_FALSE(ch.isStimulusBusy());
}

TEST(AcqChannelStimulus, StimulusOfEmptySegmentsDoesNotHangTheProducer) {
    AcqHardware hw;
    hw.setStimulus(0, {{0.1, 0.0}, {0.2, 0.0}}, 1, 0);  // endless, but nothing to play
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.configureAcquire(true, true, false, 1);
    stimulusStarted(ch, 1);
    Trace t = run(ch, 3);
    EXPECT_EQ(t.queued, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(ch.isStimulusBusy() && ch.stimulus->getSegmentCount() > 0);
}

TEST(AcqChannelStimulus, StartAndResetRewriteOffsetsAndReArmAutoZero) {
    AcqHardware hw;
    hw.setStimulus(0, {{0.1, 1.0}});
    AcquisitionChannel& ch = hw.ch();
    ch.enableAutoZero(true, 2);
    hw.calibrationOffset = 5;
    ch.reset();
    EXPECT_EQ(ch.offset.load(), 5);
    pushN(ch, 2, 0x8000 + 9);  // window of 4, 4 after the calibration offset: baseline zeroed
    EXPECT_EQ(ch.offset.load(), 9);
    ch.configureAcquire(true, true, false, 1);
    stimulusStarted(ch, 1);
    EXPECT_EQ(ch.offset.load(), 5);  // calibration offset back
    pushN(ch, 2, 0x8000 + 20);       // a new window at the stimulus start
    EXPECT_EQ(ch.offset.load(), 20);
    pushN(ch, 1, 0x8000 + 20);
    EXPECT_EQ(drain(ch), (std::vector<short>{4, 4, 15, 15, 0}));
}

// A disabled channel takes any index, also past the last stimulus (no hold
// value there: 0 V); the claim of a stimulus it still plays goes back to
// that stimulus, not to the newly selected one.
TEST(AcqChannelStimulus, ClaimAndHoldFollowTheStimulusThatPlays) {
    AcqHardware hw;  // 4 stimuli
    hw.holds = {0.01, 0.02, 0.03, 0.04};
    hw.setStimulus(0, {{0.1, 1.0}});
    hw.getStimulus(0).claim_ownership(1, false, "playing");
    hw.getStimulus(1).claim_ownership(1, false, "other");
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.configureAcquire(true, false, false, 1);
    stimulusStarted(ch, 1);
    ch.enabled.store(false);
    ch.set_stimulus_index(1);
    ch.reset();
    EXPECT_FALSE(hw.getStimulus(0).get_is_owned());
    EXPECT_TRUE(hw.getStimulus(1).get_is_owned());
    EXPECT_DOUBLE_EQ(ch.command, 0.02);

    ch.set_stimulus_index(4);
    ch.reset();
    EXPECT_DOUBLE_EQ(ch.command, 0.0);
    ch.enabled.store(true);
    stimulusStarted(ch, 0xFFFFFFFFu);  // no stimulus 4 to copy
    EXPECT_FALSE(ch.isStimulusBusy());
}

// A start told apart from the stream takes effect exactly at the input sample
// it names, through the single and the batch push alike; one already passed
// starts at once; another stimulus's start, a reset or a finish drops it.
TEST(AcqChannelStimulus, ScheduledStartTakesEffectAtItsSample) {
    const double a = 0.05;
    struct Case {
        const char* name;
        uint64_t at;
        uint32_t mask;
        bool batch;
        int drop;  // 0 none, 1 reset, 2 finish, before the rest is pushed
        int first;  // first sample after the 100 pushed before at the stimulus's level, -1 none
    };
    const Case cases[] = {
        {"ahead", 300, 1, false, 0, 200},          {"ahead, batch", 300, 1, true, 0, 200},
        {"passed", 40, 1, false, 0, 0},            {"another stimulus", 300, 2, false, 0, -1},
        {"dropped by reset", 300, 1, false, 1, -1}, {"dropped by finish", 300, 1, true, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        hw.setStimulus(0, {{a, 0.010}});
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        ch.configureAcquire(true, true, false, 1);
        run(ch, 100);
        ch.scheduleStimulusStart(c.mask, c.at);
        if (c.drop == 1) ch.reset();
        if (c.drop == 2) ch.finish();
        std::vector<double> command;
        {
            std::lock_guard<std::mutex> lock(*ch.mutex);
            const std::vector<int16_t> raw(1, static_cast<int16_t>(0x8000));
            for (int i = 0; i < 400; ++i) {
                if (c.batch) ch.pushSamples(raw.data(), 1);
                else ch.pushSample(raw[0]);
                command.push_back(ch.command);
            }
        }
        const auto hit = std::find(command.begin(), command.end(), a);
        EXPECT_EQ(hit == command.end() ? -1 : int(hit - command.begin()), c.first);
    }
}

// A stop that the device takes at a stream row ends the command there, in a
// free stream, whichever of the stop and the start's mark reaches the channel
// first: the stimulus and its terms end exactly at that input sample, and a
// finishing stop gives the stimulus's claim back there.
TEST(AcqChannelStimulus, StopAtARowEndsTheCommandThere) {
    const double a = 0.05, h = 0.01;  // 400 samples of a
    struct Case {
        const char* name;
        uint64_t startAt;     // the start's mark
        int index;            // the stopped stimulus, -1 any
        uint64_t stopAt;
        uint64_t stopSentAt;  // samples pushed when the stop comes
        bool endsStartAtRow;
        bool batch;
        int first, end;  // where the command is a, [first, end); -1 none
    };
    const Case cases[] = {
        {"inside the step", 100, 0, 250, 200, false, false, 100, 250},
        {"inside the step, batch", 100, 0, 250, 200, false, true, 100, 250},
        {"before the start's mark", 150, 0, 250, 50, false, false, 150, 250},
        {"before the start's mark, batch", 150, 0, 250, 50, false, true, 150, 250},
        {"any stimulus", 100, -1, 250, 200, false, false, 100, 250},
        {"a row already passed", 100, 0, 150, 200, false, false, 100, 200},
        {"after the step", 100, 0, 700, 200, false, false, 100, 500},
        {"another stimulus", 100, 1, 250, 200, false, false, 100, 500},
        {"a start at the stop's row plays", 250, 0, 250, 200, false, false, 250, 650},
        {"a start the stream began with ends", 0, 0, 0, 0, true, false, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw;
        hw.holds[0] = h;
        hw.setStimulus(0, {{a, 0.010}});
        AcquisitionChannel& ch = hw.ch();
        ch.reset();
        ch.configureAcquire(true, true, false, 1);
        ch.setFreeRunning(true);
        ch.setRunning(true);
        std::vector<double> command;
        const std::vector<int16_t> raw(1, static_cast<int16_t>(0x8000));
        for (uint64_t i = 0; i < 900; ++i) {
            if (i == c.stopSentAt) {
                hw.getStimulus(0).claim_ownership(1, false, "started");
                ch.stopStimulusAt(c.index, c.stopAt, true, c.endsStartAtRow);
            }
            std::lock_guard<std::mutex> lock(*ch.mutex);
            if (i == c.startAt) ch.stimulusStarted(1);
            if (c.batch) ch.pushSamples(raw.data(), 1);
            else ch.pushSample(raw[0]);
            command.push_back(ch.command);
        }
        const auto first = std::find(command.begin(), command.end(), a);
        const auto end = std::find_if(first, command.end(), [&](double v) { return v != a; });
        EXPECT_EQ(first == command.end() ? -1 : int(first - command.begin()), c.first);
        EXPECT_EQ(first == command.end() ? -1 : int(end - command.begin()), c.end);
        EXPECT_DOUBLE_EQ(command.back(), h);
        EXPECT_FALSE(ch.isStimulusBusy());
    }
}

namespace {

// Channel 0 of hw, playing stimulus 0 (0.05 V for 10 ms) from its first
// sample; in a running free stream when freeRun.
AcquisitionChannel& playingChannel(AcqHardware& hw, bool freeRun) {
    hw.setStimulus(0, {{0.05, 0.010}});
    AcquisitionChannel& ch = hw.ch();
    ch.reset();
    ch.configureAcquire(true, freeRun, false, 1);
    ch.setFreeRunning(freeRun);
    ch.setRunning(true);
    stimulusStarted(ch, 1);
    return ch;
}

}  // namespace

// In every kind of stream (a free run, an episodic acquisition, a probe's raw
// capture) a stop ends the command at the device's row, whether it reaches the
// channel inside the step or before the stream's first start mark (held behind
// the first read), on amplifiers with and without asynchronous stimulus; a
// finishing stop (continuous false) then finishes the channel there, one that
// only tells the device leaves its mode alone.
TEST(AcqChannelStimulus, StopEndsTheCommandAtItsRowInEveryStream) {
    const double a = 0.05, h = 0.01;  // 400 samples of a
    enum Run { Free, Episodic, Probe };
    struct Moment {
        const char* name;
        uint64_t stopSentAt;  // samples pushed when the stop comes
        uint64_t stopAt;
        int end;  // the command is a over [0, end)
    };
    const Moment moments[] = {
        {"inside the step", 200, 250, 250},
        {"held behind the first read", 0, 250, 250},
        {"at a row already passed", 200, 150, 200},
        {"after the step", 200, 700, 400},
    };
    for (Run run : {Free, Episodic, Probe})
        for (bool async : {true, false})
            for (bool finishToo : {true, false})
                for (const Moment& m : moments) {
                    SCOPED_TRACE(std::string(run == Free ? "free run" : run == Episodic ? "episodic" : "probe") +
                                 (async ? ", async" : ", with the stream") +
                                 (finishToo ? ", continuous false, " : ", continuous true, ") + m.name);
                    AcqHardware hw(1, async);
                    hw.holds[0] = h;
                    hw.setStimulus(0, {{a, 0.010}});
                    AcquisitionChannel& ch = hw.ch();
                    ch.reset();
                    ch.configureAcquire(true, run == Free, run == Probe, 1);
                    ch.setFreeRunning(run == Free);
                    ch.setRunning(true);
                    std::vector<double> command;
                    for (uint64_t i = 0; i < 900; ++i) {
                        if (i == m.stopSentAt) ch.stopStimulusAt(0, m.stopAt, finishToo);
                        std::lock_guard<std::mutex> lock(*ch.mutex);
                        if (i == 0) ch.stimulusStarted(1);
                        ch.pushSample(static_cast<int16_t>(0x8000));
                        command.push_back(ch.command);
                    }
                    const auto end = std::find_if(command.begin(), command.end(), [&](double v) { return v != a; });
                    EXPECT_EQ(int(end - command.begin()), m.end);
                    EXPECT_DOUBLE_EQ(command.back(), h);
                    const AcquisitionChannel::AcquireMode mode = ch.acquireMode();
                    EXPECT_EQ(mode.continuous, !finishToo && run == Free);
                    EXPECT_EQ(mode.rawMode, !finishToo && run == Probe);
                    EXPECT_FALSE(mode.waitForStimulus);
                    if (finishToo) {
                        EXPECT_FALSE(ch.isStimulusBusy());
                    }
                }
}

// A stop asked before a start of the same stimulus but reaching the channel
// after it (held behind a read, the parse thread behind the reads): the copy
// it stops ends at its row, or at its own end before that row, and gives no
// share back; the start made meanwhile keeps its claim and its mode.
TEST(AcqChannelStimulus, ALateStopLeavesTheStartAfterItAlone) {
    const double a = 0.05, h = 0.01;  // 400 samples of a
    struct Moment {
        const char* name;
        uint64_t reachesAt;  // samples pushed when the stop reaches the channel
        uint64_t stopAt;
        int end;  // the command is a over [0, end)
    };
    const Moment moments[] = {
        {"its row inside the copy", 200, 300, 300},
        {"the copy ends before its row", 300, 500, 400},
        {"the copy ended before it came", 450, 500, 400},
        {"its row already passed", 350, 320, 350},
    };
    for (bool freeRun : {true, false})
        for (bool cont : {true, false})
            for (const Moment& m : moments) {
                SCOPED_TRACE(std::string(freeRun ? "free run" : "episodic") +
                             (cont ? ", restarted continuous, " : ", restarted, ") + m.name);
                AcqHardware hw(1, true);
                hw.holds[0] = h;
                hw.setStimulus(0, {{a, 0.010}});
                Vcmd& stimulus = hw.getStimulus(0);
                stimulus.claim_ownership(1, false, "first");
                AcquisitionChannel& ch = hw.ch();
                ch.reset();
                ch.configureAcquire(true, freeRun, false, 1);
                ch.setFreeRunning(freeRun);
                ch.setRunning(true);
                stimulusStarted(ch, 1);
                std::vector<double> command;
                uint64_t asked = 0;
                for (uint64_t i = 0; i < 700; ++i) {
                    if (i == 100) {
                        // The stop is asked and gives the claim up; the start
                        // after it claims and configures (its word waits
                        // behind the stop's: nothing marks it here).
                        asked = ch.configuration();
                        stimulus.clear_ownership(false);
                        stimulus.claim_ownership(1, false, "again");
                        ch.configureAcquire(true, cont, false, 1);
                    }
                    if (i == m.reachesAt) ch.stopStimulusAt(0, m.stopAt, true, false, asked);
                    pushN(ch, 1);
                    std::lock_guard<std::mutex> lock(*ch.mutex);
                    command.push_back(ch.command);
                }
                const auto end = std::find_if(command.begin(), command.end(), [&](double v) { return v != a; });
                EXPECT_EQ(int(end - command.begin()), m.end);
                EXPECT_TRUE(stimulus.get_is_owned()) << "the start's claim was taken away";
                int otherCode = 0;
                std::thread other(
                    [&] { otherCode = thrownCode([&] { stimulus.claim_ownership(1, false, "other thread"); }); });
                other.join();
                EXPECT_EQ(otherCode, PELMORA_ERR_DEVICE_CONTENTION);
                const AcquisitionChannel::AcquireMode mode = ch.acquireMode();
                EXPECT_EQ(mode.continuous, cont);
                EXPECT_EQ(mode.waitForStimulus, !cont);
            }
}

// A finishing stop clears the stimulus's claim when it is asked: the copy that
// plays on to the stop's row gives nothing back there, so a claim made since
// (the stimulus started again) keeps all its shares.
TEST(AcqChannelStimulus, AStopsRowLeavesALaterClaimAlone) {
    for (bool finishToo : {true, false}) {
        SCOPED_TRACE(finishToo ? "finishing" : "the device only");
        AcqHardware hw;
        hw.getStimulus(0).claim_ownership(1, false, "first");
        AcquisitionChannel& ch = playingChannel(hw, true);
        pushN(ch, 50);
        ch.stopStimulusAt(0, 100, finishToo);
        if (finishToo) hw.getStimulus(0).clear_ownership(false);
        hw.getStimulus(0).claim_ownership(1, false, "again");
        pushN(ch, 100);
        EXPECT_DOUBLE_EQ(ch.command, 0.0);
        // Only the channel's share of a claim that still stands is given back.
        EXPECT_EQ(hw.getStimulus(0).get_is_owned(), finishToo);
    }
}

// A start right after a stop, at the holding level, makes no edge of its own:
// the artifact of the stop's edge plays out whole; a start at another level
// is an edge and begins its own. The stop at its row or one already passed.
TEST(AcqChannelStimulus, AStartRightAfterAStopLeavesTheStopsEdgeItsArtifact) {
    const double a = 0.05, h = 0.0;
    constexpr int kTemplate = 20;
    struct Case {
        const char* name;
        uint64_t startAfter;  // samples between the stop's row and the start's mark
        double firstLevel;    // the restarted stimulus's first level
        bool rowPassed;       // the stop comes when its row is converted
    };
    const Case cases[] = {
        {"1 sample after, at the hold", 1, h, false},  {"9 samples after, at the hold", 9, h, false},
        {"at the stop's row, which has passed", 0, h, true},
        {"1 sample after, another level", 1, a, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHardware hw(1, true);
        hw.holds[0] = h;
        hw.setStimulus(0, {{a, 0.010}});
        AcquisitionChannel& ch = hw.ch();
        std::vector<double> values(kTemplate);
        for (int k = 0; k < kTemplate; ++k) values[size_t(k)] = 100.0 * (kTemplate - k);  // counts per volt
        ch.autoArtifactSet(values.data(), kTemplate);
        ch.artifactEnable.store(true);
        ch.reset();
        ch.configureAcquire(true, true, false, 1);
        ch.setFreeRunning(true);
        ch.setRunning(true);
        stimulusStarted(ch, 1);
        const uint64_t row = 100, start = row + c.startAfter;
        std::vector<short> out;
        for (uint64_t i = 0; i < 200; ++i) {
            if (i == (c.rowPassed ? start : row - 10)) ch.stopStimulusAt(0, row, true);
            if (i == start) {
                hw.setStimulus(0, {{c.firstLevel, 0.001}, {a, 0.010}});
                ch.configureAcquire(true, true, false, 1);
                stimulusStarted(ch, 1);
            }
            pushN(ch, 1);
        }
        ch.setRunning(false);
        out = drain(ch);
        ASSERT_EQ(out.size(), 200u);
        const int base = out[190];
        for (uint64_t i = row; i < row + kTemplate; ++i) {
            SCOPED_TRACE(i);
            // The stop's edge (h - a), or from the start on the start's own (a - h).
            const bool ownEdge = c.firstLevel != h && i >= start;
            const double delta = ownEdge ? a - h : h - a;
            const uint64_t k = ownEdge ? i - start : i - row;
            const int expected = base - static_cast<int>(delta * values[size_t(k)]);
            EXPECT_EQ(out[size_t(i)], expected);
        }
    }
}
