// Channel acquisition settings: enabling channels and routing them to stimuli,
// the routing trace, the software filter, auto-zero, offset-adjust mode, buffer
// size, samples waiting and the reads.
#include <gtest/gtest.h>

#include <functional>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hw_chan_fixture.h"
#include "qdu_trace.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO::chantest {
namespace {

using Sets = std::vector<std::set<int>>;

// A fake with registers built for `model`, nchans channels and nstimuli stimuli,
// every channel enabled and in set 0.
class Amp : public FakeHardware {
public:
    // Passing false for select gives an amplifier that cannot route channels one by one, for the
    // PELMORA_ERR_NOT_SUPPORTED case.
    Amp(int model, int nchans, int nstimuli, bool select = true)
        : FakeHardware({.model = model, .nchans = nchans, .nstimuli = nstimuli, .build_registers = true}) {
        hw_props_ex.supports_stimulus_select = select;
    }
    // Each stimulus gets its own hold level, so a channel's command tells which stimulus it was
    // taken from: 0.07 means stimulus 7.
    double getStimulusHold(int index) override { return index * 0.01; }
};

// Lets expected sets be written inline in the assertions: the parentheses of the call shield the
// commas of the braces from the macro's argument splitting.
Sets setsOf(std::initializer_list<std::set<int>> sets) { return Sets(sets); }

// Captures what the trace stream receives while alive.
class TraceCapture {
public:
    // The stream points at this object's own text, and the destructor sets it to null instead of
    // restoring an earlier one. Keep one capture alive at a time and let it go out of scope before
    // the next begins.
    TraceCapture() { qdu::set_trace_stream(&text); }
    ~TraceCapture() { qdu::set_trace_stream(nullptr); }
    // The lines that start without the tid= prefix, in order.
    std::vector<std::string> unprefixedLines() const {
        std::vector<std::string> lines;
        std::istringstream in(text.str());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("tid=", 0) != 0) lines.push_back(line);
        return lines;
    }
    std::ostringstream text;
};

// The map holds one set per stimulus plus a last one for disabled channels. A disabled channel's
// stimulusIndex is therefore the stimulus count: with one stimulus, channel 5 moves from set 0 to
// set 1 and gets index 1.
TEST(ChannelRouting, DisablingAndEnablingMovesChannelBetweenStimulusAndLastSet) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 8, 1);
    hw.enableChannel(5, false);
    EXPECT_EQ(hw.stimulus2chan_map, setsOf({{0, 1, 2, 3, 4, 6, 7}, {5}}));
    EXPECT_FALSE(hw.channels[5].enabled.load());
    EXPECT_EQ(hw.channels[5].stimulusIndex.load(), 1);

    hw.enableChannel(5, true);
    EXPECT_EQ(hw.stimulus2chan_map, setsOf({{0, 1, 2, 3, 4, 5, 6, 7}, {}}));
    EXPECT_TRUE(hw.channels[5].enabled.load());
    EXPECT_EQ(hw.channels[5].stimulusIndex.load(), 0);

    // The flag it already has: nothing moves.
    hw.enableChannel(5, true);
    EXPECT_EQ(hw.stimulus2chan_map, setsOf({{0, 1, 2, 3, 4, 5, 6, 7}, {}}));
}

TEST(ChannelRouting, SixteenStimuliChannelReturnsToTheStimulusItFollows) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 16);
    // The third argument asks for the register write as well. The vcmd_select code 7 survives the
    // disabling below, and that is how enabling finds the way back from set 16 to set 7.
    hw.setStimulusSelect(2, 7, true);
    EXPECT_EQ(hw.stimulus2chan_map[7], (std::set<int>{2}));
    EXPECT_EQ(hw.channels[2].stimulusIndex.load(), 7);

    hw.enableChannel(2, false);
    EXPECT_TRUE(hw.stimulus2chan_map[7].empty());
    EXPECT_EQ(hw.stimulus2chan_map[16], (std::set<int>{2}));
    EXPECT_EQ(hw.channels[2].stimulusIndex.load(), 16);

    hw.enableChannel(2, true);
    EXPECT_EQ(hw.stimulus2chan_map[7], (std::set<int>{2}));
    EXPECT_TRUE(hw.stimulus2chan_map[16].empty());
    EXPECT_EQ(hw.channels[2].stimulusIndex.load(), 7);
    // Rejoining a stimulus must also reload the command; routing alone would leave the channel at
    // an unrelated level.
    EXPECT_EQ(hw.channels[2].command, 0.07);  // the hold level of stimulus 7
}

TEST(ChannelRouting, AllChannelsIndexDisablesAndEnablesEveryChannel) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 2);
    hw.setStimulusSelect(3, 1, true);
    hw.enableChannel(ALL, false);
    EXPECT_EQ(hw.stimulus2chan_map, setsOf({{}, {}, {0, 1, 2, 3}}));
    for (int c = 0; c < 4; ++c) EXPECT_EQ(hw.channels[c].stimulusIndex.load(), 2);

    hw.enableChannel(ALL, true);
    // Each channel returns to the stimulus its own register names, so channel 3 goes to set 1 and
    // the rest to set 0. Enabling all is not the same as routing all to stimulus 0.
    EXPECT_EQ(hw.stimulus2chan_map, setsOf({{0, 1, 2}, {3}, {}}));
    EXPECT_EQ(hw.channels[3].stimulusIndex.load(), 1);
}

TEST(ChannelRouting, EnableRefusedWhileStimulusOwnedChangesNothing) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 2);
    hw.setStimulusSelect(1, 1, true);
    // Somebody else's claim on stimulus 1. Moving a channel into or out of that set has to be
    // refused while it stands.
    hw.vcmds[1].claim_ownership(1, false, "test(1)");

    for (bool enable : {false, true}) {
        SCOPED_TRACE(enable);
        if (enable) {  // a disabled channel whose stimulus gets owned afterwards
            // The claim must be lifted for the set-up step, since disabling channel 1 would itself
            // be refused as in the first pass, and is then taken again.
            hw.vcmds[1].clear_ownership(true);
            hw.enableChannel(1, false);
            hw.vcmds[1].claim_ownership(1, false, "test(1)");
        }
        const Sets before = hw.stimulus2chan_map;
        const int index_before = hw.channels[1].stimulusIndex.load();
        EXPECT_EQ(thrownCode([&] { hw.enableChannel(1, enable); }), PELMORA_ERR_DEVICE_CONTENTION);
        // A refused call leaves the flag at the opposite of what was asked: still enabled in the
        // first pass, still disabled in the second.
        EXPECT_EQ(hw.channels[1].enabled.load(), !enable) << "flag and routing must stay in step";
        EXPECT_EQ(hw.stimulus2chan_map, before);
        EXPECT_EQ(hw.channels[1].stimulusIndex.load(), index_before);
    }

    // Channels of other stimuli are not held up.
    hw.enableChannel(0, false);
    // Channel 1 is still disabled from the second pass, so channel 0 joins it in the last set.
    EXPECT_EQ(hw.stimulus2chan_map[2], (std::set<int>{0, 1}));
}

TEST(ChannelRouting, AllChannelsWalkStopsAtOwnedStimulusKeepingEarlierChannels) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 2);
    hw.setStimulusSelect(2, 1, true);
    hw.vcmds[1].claim_ownership(1, false, "test(1)");
    EXPECT_EQ(thrownCode([&] { hw.enableChannel(ALL, false); }), PELMORA_ERR_DEVICE_CONTENTION);
    // The walk goes upwards: channels 0 and 1 are already disabled when channel 2 is refused, and
    // channel 3 is not reached. Nothing is rolled back, unlike setStimulusSelect for all channels,
    // which undoes its walk.
    EXPECT_EQ(hw.stimulus2chan_map, setsOf({{3}, {2}, {0, 1}}));
    EXPECT_TRUE(hw.channels[2].enabled.load());
}

TEST(ChannelRouting, TraceWritesTheSetLeftThenTheSetJoined) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 8, 1);
    {
        TraceCapture trace;
        hw.enableChannel(5, false);
        EXPECT_EQ(trace.unprefixedLines(),
                  (std::vector<std::string>{"stimulus2chan_map[0] = 0,1,2,3,4,6,7,", "stimulus2chan_map[1] = 5,"}));
        // The operation's name is looked for in the whole text, because the helper drops the lines
        // that carry the tid= prefix.
        EXPECT_NE(trace.text.str().find("enableChannel"), std::string::npos);
    }
    {
        TraceCapture trace;
        hw.enableChannel(ALL, false);
        // Channel 5 is already disabled: only the others move, each traced.
        EXPECT_EQ(trace.unprefixedLines().size(), 14u);
        // Seven channels move and each writes two lines, which gives the 14 above. The last line
        // shows the complete set after the final move.
        EXPECT_EQ(trace.unprefixedLines().back(), "stimulus2chan_map[1] = 0,1,2,3,4,5,6,7,");
    }
    {
        TraceCapture trace;
        hw.enableChannel(ALL, true);
        const auto lines = trace.unprefixedLines();
        // All eight channels move now, two lines each. The last pair belongs to the final channel,
        // which leaves the disabled set empty; an empty set is still written, with nothing after
        // the equals sign.
        ASSERT_EQ(lines.size(), 16u);
        EXPECT_EQ(lines[14], "stimulus2chan_map[1] = ");
        EXPECT_EQ(lines[15], "stimulus2chan_map[0] = 0,1,2,3,4,5,6,7,");
    }
    // Without a trace stream nothing is written and routing still works.
    hw.enableChannel(3, false);
    EXPECT_EQ(hw.stimulus2chan_map[1], (std::set<int>{3}));
}

// A global locale that groups digits must not reach the routing trace.
TEST(ChannelRouting, TraceNumbersIgnoreTheGlobalLocale) {
    struct EveryDigitGrouped : std::numpunct<char> {
        char do_thousands_sep() const override { return '.'; }
        // A group size of one puts a separator after every digit, so a stream that obeyed this
        // locale would print 12 as 1.2.
        std::string do_grouping() const override { return "\1"; }
    };
    // The locale owns the facet and deletes it. The fake below has 16 channels and 12 stimuli so
    // that two-digit numbers occur both as set index and as channel.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new EveryDigitGrouped));
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 16, 12);
    std::vector<std::string> lines;
    {
        // The capture has to be built while the grouping locale is global, because a string stream
        // takes over the global locale at construction.
        TraceCapture trace;
        hw.setStimulusSelect(12, 11, true);
        lines = trace.unprefixedLines();
    }
    // Restored before the comparison, so that the assertion and the tests that follow run under
    // the usual locale again.
    std::locale::global(previous);
    EXPECT_EQ(lines, (std::vector<std::string>{"stimulus2chan_map[0] = 0,1,2,3,4,5,6,7,8,9,10,11,13,14,15,",
                                               "stimulus2chan_map[11] = 12,"}));
}

TEST(ChannelRouting, StimulusSelectAllChannelsTracesEveryStimulusSet) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 4);
    hw.enableChannel(1, false);
    TraceCapture trace;
    hw.setStimulusSelect(ALL, 3, true);
    // Routing all channels writes one line for each of the four stimulus sets, changed or not. The
    // disabled set, which holds channel 1, gets no line.
    EXPECT_EQ(trace.unprefixedLines(),
              (std::vector<std::string>{"stimulus2chan_map[0] = ", "stimulus2chan_map[1] = ",
                                        "stimulus2chan_map[2] = ", "stimulus2chan_map[3] = 0,2,3,"}));
}

TEST(StimulusSelect, AllChannelsMovesEnabledChannelsAndWritesEveryRegister) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 4);
    hw.enableChannel(1, false);
    // Drops the writes recorded during the set-up, so the count below covers only the call under
    // test.
    hw.clear();
    hw.setStimulusSelect(ALL, 3, true);
    EXPECT_EQ(hw.stimulus2chan_map, setsOf({{}, {}, {}, {0, 2, 3}, {1}}));
    for (int c : {0, 2, 3}) EXPECT_EQ(hw.channels[c].stimulusIndex.load(), 3);
    EXPECT_EQ(hw.channels[1].stimulusIndex.load(), 4);  // disabled: keeps its index
    // Register and routing differ on purpose for disabled channel 1: its register takes code 3
    // although it stays in set 4, so a later enable leads it to the new stimulus.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(hw.registers.vcmd_select->getValue(c), 3);
    // One write addressed to all channels, not four single ones.
    ASSERT_EQ(hw.writes.size(), 1u);
    EXPECT_EQ(hw.writes[0].channel, ALL);
    EXPECT_EQ(hw.writes[0].value, 3);
    // The call claims the target stimulus while it works and must have let go of it by the time it
    // returns.
    EXPECT_FALSE(hw.vcmds[3].get_is_owned());

    // The disabled channel rejoins the stimulus its register names now.
    hw.enableChannel(1, true);
    EXPECT_EQ(hw.stimulus2chan_map[3], (std::set<int>{0, 1, 2, 3}));
}

TEST(StimulusSelect, DisabledChannelKeepsRoutingButRegisterIsWritten) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 4);
    hw.enableChannel(2, false);
    const Sets before = hw.stimulus2chan_map;
    hw.setStimulusSelect(2, 1, true);
    EXPECT_EQ(hw.stimulus2chan_map, before);
    EXPECT_EQ(hw.channels[2].stimulusIndex.load(), 4);
    EXPECT_EQ(hw.registers.vcmd_select->getValue(2), 1);

    // Without apply the register keeps its value.
    hw.setStimulusSelect(2, 3, false);
    EXPECT_EQ(hw.registers.vcmd_select->getValue(2), 1);
}

// The register holds a model-dependent code, not always the stimulus index: the one-stimulus
// models listed expect 7 for stimulus 0. ChannelGetStimulus has to translate back, so callers see
// 0 there and not 7.
TEST(StimulusSelect, RegisterCodePerModel) {
    struct Case {
        int model;
        int nstimuli;
        int stimulus;
        int code;
    };
    const Case cases[] = {
        {PELMORA_HW_MODEL_GORLANDE, 4, 0, 0}, {PELMORA_HW_MODEL_GORLANDE, 4, 3, 3},
        {PELMORA_HW_MODEL_SALVINE, 2, 1, 1},  {PELMORA_HW_MODEL_ZUK, 1, 0, 7},
        {PELMORA_HW_MODEL_MERIDO, 1, 0, 7},   {PELMORA_HW_MODEL_BELNOR, 1, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "model " << c.model << " stimulus " << c.stimulus);
        Amp hw(c.model, 4, c.nstimuli);
        hw.setStimulusSelect(1, c.stimulus, true);
        EXPECT_EQ(hw.registers.vcmd_select->getValue(1), c.code);
        EXPECT_EQ(hw.channels[1].stimulusIndex.load(), c.stimulus);
        // Starts at a value no case expects, so a call that fails to write its result cannot pass.
        int followed = -1;
        EXPECT_EQ(hw.ChannelGetStimulus(1, &followed), 0);
        EXPECT_EQ(followed, c.stimulus);
        // A one-stimulus model reads its register as no set index: routing stays in set 0.
        EXPECT_TRUE(hw.stimulus2chan_map[static_cast<std::size_t>(c.stimulus)].count(1));
    }
}

// With two stimuli and four channels the valid indexes end at 1 and 3, so stimulus 2 and channel 4
// are the first ones beyond.
TEST(StimulusSelect, RefusalsChangeNothingAndReleaseTheClaim) {
    struct Case {
        const char* name;
        bool select;
        int channel;
        int stimulus;
        bool owned;
        int code;
    };
    const Case cases[] = {
        {"no per-channel selection", false, 1, 1, false, PELMORA_ERR_NOT_SUPPORTED},
        {"target owned", true, 1, 1, true, PELMORA_ERR_DEVICE_CONTENTION},
        {"target owned, all channels", true, ALL, 1, true, PELMORA_ERR_DEVICE_CONTENTION},
        {"stimulus beyond the last", true, 1, 2, false, PELMORA_ERR_INVALID_STIMULUS},
        {"negative stimulus", true, 1, -1, false, PELMORA_ERR_INVALID_STIMULUS},
        {"bad channel", true, 4, 1, false, PELMORA_ERR_INVALID_CHANNEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 2, c.select);
        if (c.owned) hw.vcmds[1].claim_ownership(1, false, "test(1)");
        const Sets before = hw.stimulus2chan_map;
        hw.clear();
        EXPECT_EQ(thrownCode([&] { hw.setStimulusSelect(c.channel, c.stimulus, true); }), c.code);
        EXPECT_EQ(hw.stimulus2chan_map, before);
        EXPECT_TRUE(hw.writes.empty());
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(hw.channels[ch].stimulusIndex.load(), 0);
        // A claim taken by the refused call must be gone, while the claim the test made itself
        // must survive. Releasing without regard to the holder would break the owned cases.
        EXPECT_EQ(hw.vcmds[1].get_is_owned(), c.owned);
        EXPECT_FALSE(hw.vcmds[0].get_is_owned());
    }
}

// A channel whose stimulus runs continuously refuses a new stimulus index.
TEST(StimulusSelect, BusyChannelUndoesTheAllChannelsWalk) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 4);
    hw.setStimulusSelect(0, 1, true);
    // Channel 2 is chosen so that the walk has already moved channels 0 and 1 when it meets the
    // refusal; a busy channel 0 would leave nothing to undo.
    hw.channels[2].continuous.store(true);
    const Sets before = hw.stimulus2chan_map;
    hw.clear();

    EXPECT_EQ(thrownCode([&] { hw.setStimulusSelect(ALL, 3, true); }), PELMORA_ERR_DEVICE_CONTENTION);
    // Undoing means going back to each channel's own earlier stimulus, which is why channel 0 was
    // routed to 1 first: resetting everything to 0 would be noticed.
    EXPECT_EQ(hw.channels[0].stimulusIndex.load(), 1);
    EXPECT_EQ(hw.channels[1].stimulusIndex.load(), 0);
    EXPECT_EQ(hw.channels[0].command, 0.01) << "its own hold level again";
    EXPECT_EQ(hw.stimulus2chan_map, before);
    EXPECT_TRUE(hw.writes.empty());
    // The register still has its old code and no write is recorded, because the refusal comes
    // before the device is touched.
    EXPECT_EQ(hw.registers.vcmd_select->getValue(0), 1);
    EXPECT_FALSE(hw.vcmds[3].get_is_owned());

    // One channel, and disabling it, are refused the same way without a change.
    EXPECT_EQ(thrownCode([&] { hw.setStimulusSelect(2, 3, true); }), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(thrownCode([&] { hw.enableChannel(2, false); }), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(hw.channels[2].enabled.load());
    EXPECT_EQ(hw.stimulus2chan_map, before);
    EXPECT_TRUE(hw.writes.empty());
}

// A state-file restore puts vcmd_select codes into the register cache while the
// routing still has every channel in set 0; routing and disabling afterwards
// must leave each channel in exactly one set.
TEST(StimulusSelect, RoutingThatDisagreesWithTheRegisterLeavesEachChannelInOneSet) {
    // Each case starts with all channels in set 0, whatever the cached codes say. A move that
    // trusted the register for the set to leave would miss the real one: with code 2 cached,
    // channel 1 would remain in set 0 as well.
    struct Case {
        const char* name;
        std::vector<int> restored;  // cached vcmd_select code per channel
        std::function<void(Amp&)> act;
        Sets expected;
        std::vector<int> indexes;  // channel buffers' stimulus indexes
    };
    const Case cases[] = {
        {"one channel routed to its restored stimulus", {0, 2, 0, 0},
         [](Amp& hw) { hw.setStimulusSelect(1, 2, true); }, setsOf({{0, 2, 3}, {}, {1}, {}, {}}), {0, 2, 0, 0}},
        {"all channels routed after a restore", {1, 2, 3, 0}, [](Amp& hw) { hw.setStimulusSelect(ALL, 3, true); },
         setsOf({{}, {}, {}, {0, 1, 2, 3}, {}}), {3, 3, 3, 3}},
        {"restored channel disabled after routing", {0, 2, 0, 0},
         [](Amp& hw) {
             hw.setStimulusSelect(1, 2, true);
             hw.enableChannel(1, false);
         },
         setsOf({{0, 2, 3}, {}, {}, {}, {1}}), {0, 4, 0, 0}},
        {"routed without apply, then disabled", {0, 0, 0, 0},
         [](Amp& hw) {
             // The reverse mismatch: without apply the register still says 0 while the channel
             // already sits in set 2. Disabling must take it out of set 2 and put it in set 4, the
             // disabled set of four stimuli.
             hw.setStimulusSelect(1, 2, false);
             hw.enableChannel(1, false);
         },
         setsOf({{0, 2, 3}, {}, {}, {}, {1}}), {0, 4, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 4);
        // Must be a reference: the codes go straight into the register's cache, past
        // setStimulusSelect, so the routing does not hear of them.
        auto& cache = *hw.registers.vcmd_select->getCache();
        for (std::size_t ch = 0; ch < c.restored.size(); ++ch) cache[ch] = c.restored[ch];
        c.act(hw);
        EXPECT_EQ(hw.stimulus2chan_map, c.expected);
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(hw.channels[ch].stimulusIndex.load(), c.indexes[ch]) << ch;
    }
}

TEST(StimulusSelect, FailedRegisterWriteStillReleasesTheClaim) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 2);
    // Makes the register write fail after the stimulus has been claimed. A claim left behind would
    // block every later routing to stimulus 1, which the retry at the end rules out.
    hw.fail_all_with = PELMORA_ERR_INTERNAL;
    EXPECT_EQ(thrownCode([&] { hw.setStimulusSelect(0, 1, true); }), PELMORA_ERR_INTERNAL);
    EXPECT_FALSE(hw.vcmds[1].get_is_owned());
    hw.fail_all_with = 0;
    hw.setStimulusSelect(0, 1, true);
    EXPECT_EQ(hw.registers.vcmd_select->getValue(0), 1);
}

TEST(ChannelStimulus, SetStimulusChecksTheIndexAgainstTheStimulusCount) {
    Amp zuk(PELMORA_HW_MODEL_ZUK, 4, 1);
    EXPECT_EQ(zuk.ChannelSetStimulus(2, 0), 0);
    EXPECT_EQ(zuk.registers.vcmd_select->getValue(2), 7);
    int index = -1;
    EXPECT_EQ(zuk.ChannelGetStimulus(2, &index), 0);
    EXPECT_EQ(index, 0);
    // The limit is the number of stimuli, here one, and has nothing to do with the code 7 that the
    // register holds.
    EXPECT_EQ(thrownCode([&] { zuk.ChannelSetStimulus(2, 1); }), PELMORA_ERR_INVALID_STIMULUS);
    EXPECT_EQ(thrownCode([&] { zuk.ChannelGetStimulus(2, nullptr); }), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { zuk.ChannelSetStimulus(4, 0); }), PELMORA_ERR_INVALID_CHANNEL);
}

TEST(SoftwareFilter, ChannelChecksAndAllChannels) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 3, 1);
    const std::vector<double> kernel{1.0, 2.0, 1.0};
    // 3 is the first index beyond three channels. 0x8001 shows that the all-channels index has to
    // match exactly: testing only its high bit would let this value through.
    for (int bad : {3, -1, 0x8001}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(thrownCode([&] { hw.swFilterEnable(true, bad); }), PELMORA_ERR_INVALID_CHANNEL);
        EXPECT_EQ(thrownCode([&] { hw.swFilterSet(kernel, bad); }), PELMORA_ERR_INVALID_CHANNEL);
        EXPECT_EQ(thrownCode([&] { hw.swFilterAutoDownsample(true, bad); }), PELMORA_ERR_INVALID_CHANNEL);
    }
    hw.swFilterAutoDownsample(true, 1);
    EXPECT_FALSE(hw.channels[0].autoDownsample.load());
    EXPECT_TRUE(hw.channels[1].autoDownsample.load());
    hw.swFilterAutoDownsample(true, ALL);
    hw.swFilterSet(kernel, ALL);
    hw.swFilterEnable(true, ALL);
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(hw.channels[c].autoDownsample.load());
        // The kernel and its enabled flag are plain members guarded by filterMutex, whereas
        // autoDownsample is read atomically without it.
        std::lock_guard<std::mutex> lock(*hw.channels[c].filterMutex);
        EXPECT_EQ(hw.channels[c].kernel, kernel);
        EXPECT_TRUE(hw.channels[c].filterEnabled);
    }
}

TEST(ChannelAcquisitionSettings, OffsetAdjustModeAutoZeroAndBufferSize) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 4, 1);
    hw.clear();
    hw.setOffsetAdjustMode(2, 3);
    EXPECT_EQ(hw.offset_adjust_modes, (std::vector<int>{0, 0, 3, 0}));
    EXPECT_EQ(hw.offset_adjust_factors.size(), 4u);
    // Changing the mode asks for a new offset on the affected channel only; the factors get one
    // entry per channel.
    EXPECT_EQ(hw.offset_updates, (std::vector<int>{2}));
    EXPECT_EQ(hw.getOffsetAdjustMode(2), 3);
    EXPECT_EQ(thrownCode([&] { hw.getOffsetAdjustMode(ALL); }), PELMORA_ERR_INVALID_CHANNEL);
    hw.setOffsetAdjustMode(ALL, 1);
    EXPECT_EQ(hw.offset_adjust_modes, (std::vector<int>{1, 1, 1, 1}));

    hw.clear();
    hw.enableAutoZero(ALL, true, 16);
    // For all channels the offsets are updated one channel after another in ascending order.
    EXPECT_EQ(hw.offset_updates, (std::vector<int>{0, 1, 2, 3}));
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(hw.channels[c].autoZeroEnabled.load());
    // An averaging argument of 0 is out of range, and a bad channel is refused even if the call
    // only switches auto-zero off.
    EXPECT_EQ(thrownCode([&] { hw.enableAutoZero(1, true, 0); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(thrownCode([&] { hw.enableAutoZero(4, false, 10); }), PELMORA_ERR_INVALID_CHANNEL);

    hw.setBufferSize(0);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(hw.channels[c].capacity.load(), 0u);

    hw.setTriggerInMode(false, 0.25);
    EXPECT_FALSE(hw.trigger_in_active_high);
    EXPECT_EQ(hw.trigger_in_debounce_delay, 0.25);
}

TEST(ChannelAcquisitionSettings, SamplesAvailableScaleClippingAndReads) {
    Amp hw(PELMORA_HW_MODEL_GORLANDE, 3, 1);
    const int fill[] = {5, 2, 7};
    for (int c = 0; c < 3; ++c) hw.channels[c].sampleQueue.assign(static_cast<std::size_t>(fill[c]), 1);
    EXPECT_EQ(hw.getSamplesAvailable(0), 5u);
    EXPECT_EQ(hw.getSamplesAvailable(2), 7u);
    // For all channels the answer is the smallest queue, min(5, 2, 7) = 2: that many samples can
    // be taken from every channel.
    EXPECT_EQ(hw.getSamplesAvailable(ALL), 2u);
    EXPECT_EQ(thrownCode([&] { hw.getSamplesAvailable(3); }), PELMORA_ERR_INVALID_CHANNEL);

    hw.channels[1].i2dScale.store(0.5);
    EXPECT_EQ(hw.getI2DScale(1), 0.5);
    EXPECT_EQ(thrownCode([&] { hw.getI2DScale(ALL); }), PELMORA_ERR_INVALID_CHANNEL);
    hw.channels[2].clipped.store(true);
    // Reading clears the flag, so the second call reports false until clipping occurs again.
    EXPECT_TRUE(hw.readClipDetect(2));
    EXPECT_FALSE(hw.readClipDetect(2));

    short data[4] = {};
    std::uint64_t ts = 0;
    bool last = false;
    // Reads deal with one channel at a time, so the all-channels index is refused along with index
    // 3. A negative count and a null buffer are rejected with codes of their own.
    EXPECT_EQ(thrownCode([&] { hw.acquireReadI(3, data, 4, &ts, &last); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(thrownCode([&] { hw.acquireReadI(ALL, data, 4, &ts, &last); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(thrownCode([&] { hw.acquireReadI(0, data, -1, &ts, &last); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(thrownCode([&] { hw.acquireReadD(0, nullptr, 4, &ts, &last); }), PELMORA_ERR_RETURN_POINTER_NULL);
}

}  // namespace
}  // namespace DariduzUVO::chantest
