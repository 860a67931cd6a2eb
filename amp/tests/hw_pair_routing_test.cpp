// HardwarePair on the calling thread: properties, channel routing, operations
// sent to unit A, to both in turn, the special ones, and the unit lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hw_pair_fixture.h"

namespace DariduzUVO {
namespace {

using pairtest::thrownCode;
using pairtest::Unit;
using Journal = std::vector<std::string>;
constexpr int ALL = Hardware::ALL_CHANNELS;

// Unit A with 8 channels, unit B with 16, paired under handle 3.
class PairTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the pair goes first, while the units it points to
    // still exist; keep it declared after them.
    Unit a{"A", 8, 1};
    Unit b{"B", 16, 2};
    std::unique_ptr<HardwarePair> pair = std::make_unique<HardwarePair>(3, &a, &b);

    // Puts unit A's entries before unit B's whatever the order in time, so a match says what each
    // unit received, not which one was called first.
    Journal both() {
        Journal j = a.journal();
        for (auto& e : b.journal()) j.push_back(e);
        return j;
    }
};

TEST_F(PairTest, PropertiesAreUnitAsWithTheChannelsOfBoth) {
    a.hw_props.nsources = 3;
    a.hw_props.ngains = 5;
    a.hw_props.nstimuli = 2;
    b.hw_props.ngains = 9;
    b.hw_props.nstimuli = 7;
    a.variant_flags = 140;
    // The fixture's pair was built before these values were set, so a new one is made to pick them
    // up. Two pairs may hold the same units at once, as here.
    HardwarePair p(4, &a, &b);
    EXPECT_EQ(p.handle, 4);
    // The channels are added up, 8 + 16; gains and stimuli stay unit A's 5 and 2, not unit B's 9
    // and 7.
    EXPECT_EQ(p.hw_props.nchans, 24);
    EXPECT_EQ(p.getChannelCount(), 24);
    EXPECT_EQ(p.getGainCount(), 5);
    EXPECT_EQ(p.getStimulusCount(), 2);
    EXPECT_EQ(p.hw_props.nsources, 3);
    EXPECT_EQ(p.hw_props.hw_model, PELMORA_HW_MODEL_KORVAL);
    EXPECT_EQ(p.model, PELMORA_HW_MODEL_KORVAL);
    EXPECT_EQ(p.variant_flags, 140);
    EXPECT_EQ(p.init_error, 0);
    EXPECT_TRUE(p.channels.empty());
    EXPECT_TRUE(p.vcmds.empty());
}

TEST_F(PairTest, EachChannelReachesTheUnitThatOwnsIt) {
    struct Case {
        int channel;
        int code;           // what the pair's call gives
        std::string entry;  // what the owning unit received
    };
    // Unit A's 8 channels come first and the rest are renumbered from 0: 23 - 8 = 15 is unit B's
    // last channel, and 24 - 8 = 16 is one too many.
    const std::vector<Case> cases = {
        {0, 0, "A.ChannelSetGain(0,2)"},
        {7, 0, "A.ChannelSetGain(7,2)"},
        {8, 0, "B.ChannelSetGain(0,2)"},
        {23, 0, "B.ChannelSetGain(15,2)"},
        {24, PELMORA_ERR_INVALID_CHANNEL, ""},  // unit B's channel 16
        {-1, PELMORA_ERR_INVALID_CHANNEL, ""},  // unit A refuses it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        const Journal before_a = a.journal(), before_b = b.journal();
        const std::size_t seen = before_a.size() + before_b.size();
        // The expected code is 0 when nothing is thrown, so the inner check of the return value
        // completes just in the cases that succeed.
        EXPECT_EQ(thrownCode([&] { EXPECT_EQ(pair->ChannelSetGain(c.channel, 2), 0); }), c.code);
        const Journal after = both();
        if (c.entry.empty()) {
            EXPECT_EQ(after.size(), seen);
        } else {
            ASSERT_EQ(after.size(), seen + 1);
            EXPECT_NE(std::find(after.begin(), after.end(), c.entry), after.end());
        }
    }
    // The register selector comes first; the channel is the second argument.
    pair->ChannelSetReg(PELMORA_REGISTER(2), 9, 40.0, true);
    EXPECT_EQ(b.journal().back(), "B.ChannelSetReg(2,1,40,pct)");
}

TEST_F(PairTest, AllChannelsGoToUnitAThenUnitBAndQueriesAnswerWithUnitB) {
    pair->ChannelSetGain(ALL, 1);
    EXPECT_EQ(both(), (Journal{"A.ChannelSetGain(32768,1)", "B.ChannelSetGain(32768,1)"}));

    a.gain_answer = 10;
    b.gain_answer = 20;
    int gain = -1;
    pair->ChannelGetGain(ALL, &gain);
    EXPECT_EQ(gain, 20);
    pair->ChannelGetGain(3, &gain);
    EXPECT_EQ(gain, 13);
    pair->ChannelGetGain(11, &gain);
    // Unit B adds its own channel number, 11 - 8 = 3, to its 20; with the pair's number it would
    // have been 31.
    EXPECT_EQ(gain, 23);

    a.i2d_scale = 0.5;
    b.i2d_scale = 0.25;
    EXPECT_DOUBLE_EQ(pair->getI2DScale(ALL), 0.25);
    EXPECT_DOUBLE_EQ(pair->getI2DScale(2), 0.5);

    // A failure of unit A means unit B is never asked.
    a.fail_operation = "ChannelSetGain";
    a.fail_code = PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    const std::size_t b_before = b.journal().size();
    // This is what proves the order: had unit B been called first, its journal would have grown
    // before unit A threw.
    EXPECT_EQ(thrownCode([&] { pair->ChannelSetGain(ALL, 1); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(b.journal().size(), b_before);
}

TEST_F(PairTest, SamplesAvailableForAllChannelsIsWhatBothUnitsHave) {
    struct Case {
        unsigned a, b, all;
    };
    // The smaller count wins, since only that many samples are there for every channel. Having 100
    // and 40 both ways round rules out a pair that just asks one fixed unit.
    for (const Case& c : {Case{100, 40, 40}, Case{40, 100, 40}, Case{0, 7, 0}, Case{5, 5, 5}}) {
        a.samples_available = c.a;
        b.samples_available = c.b;
        EXPECT_EQ(pair->getSamplesAvailable(ALL), c.all) << c.a << " / " << c.b;
        EXPECT_EQ(pair->getSamplesAvailable(0), c.a);
        EXPECT_EQ(pair->getSamplesAvailable(8), c.b);
    }
}

TEST_F(PairTest, StimulusSelectionAlwaysAppliesAndAcquireErrorHasNoAllChannelsCase) {
    // The caller passes false, yet the entry ends in true: the pair sends its own value for apply.
    // Channel 12 arrives as 12 - 8 = 4.
    pair->setStimulusSelect(12, 1, false);
    EXPECT_EQ(b.journal().back(), "B.setStimulusSelect(4,1,true)");
    pair->setStimulusSelect(ALL, 0, false);
    EXPECT_EQ(a.journal().back(), "A.setStimulusSelect(32768,0,true)");
    EXPECT_EQ(b.journal().back(), "B.setStimulusSelect(32768,0,true)");

    b.acquire_error = PELMORA_ERR_HW_BUFFER_OVERFLOW;
    EXPECT_EQ(pair->getAcquireError(9), PELMORA_ERR_HW_BUFFER_OVERFLOW);
    EXPECT_EQ(pair->getAcquireError(1), 0);
    // 0x8000 is routed like any channel: unit B's channel 0x8000 - 8, refused.
    EXPECT_EQ(thrownCode([&] { pair->getAcquireError(ALL); }), PELMORA_ERR_INVALID_CHANNEL);
}

TEST_F(PairTest, BothInTurnStopsAtUnitAsFailure) {
    pair->startAcquire(2, false, true, false, false, false);
    EXPECT_EQ(both(), (Journal{"A.startAcquire(2)", "B.startAcquire(2)"}));

    a.fail_operation = "startAcquire";
    EXPECT_EQ(thrownCode([&] { pair->startAcquire(3, false, true, false, false, false); }), PELMORA_ERR_INTERNAL);
    EXPECT_EQ(b.journal().back(), "B.startAcquire(2)");

    // isAcquiring asks unit B only when unit A acquires.
    a.acquiring = false;
    b.acquiring = true;
    EXPECT_FALSE(pair->isAcquiring());
    // Unit journals this query, so an unchanged last entry proves that unit B was not asked; its
    // true could not have altered the result anyway.
    EXPECT_EQ(b.journal().back(), "B.startAcquire(2)");
    a.acquiring = true;
    EXPECT_TRUE(pair->isAcquiring());
    b.acquiring = false;
    EXPECT_FALSE(pair->isAcquiring());
}

TEST_F(PairTest, UserConfigurationSwitchesUnitBOnlyAfterUnitAAndRecopiesTheProperties) {
    a.user_config_answer = PELMORA_ERR_INVALID_CHOICE;
    EXPECT_EQ(pair->setUserConfig(2), PELMORA_ERR_INVALID_CHOICE);
    // A refusal by unit A ends the switch before unit B, so the two do not end up in different
    // configurations.
    EXPECT_EQ(both(), (Journal{"A.setUserConfig(2)"}));

    a.user_config_answer = 0;
    // The units have 4 and 6 channels after the switch. The pair must take over the new counts:
    // the total becomes 10 and the border between the units moves from 8 to 4.
    a.channels_after_config = 4;
    b.user_config_answer = 0;
    b.channels_after_config = 6;
    EXPECT_EQ(pair->setUserConfig(1), 0);
    EXPECT_EQ(pair->getChannelCount(), 10);
    pair->ChannelSetGain(4, 0);  // now unit B's channel 0
    EXPECT_EQ(b.journal().back(), "B.ChannelSetGain(0,0)");

    b.user_config_answer = PELMORA_ERR_INVALID_CHOICE;
    EXPECT_EQ(pair->setUserConfig(3), PELMORA_ERR_INVALID_CHOICE);
}

TEST_F(PairTest, CodesOfTheArtifactOperationsKeepUnitAsError) {
    struct Case {
        int a, b, decay, update;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 0},
        {5, 0, 5, 5},  // unit A's code is not dropped
        {0, 7, 7, 7},
        {5, 7, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << "/" << c.b);
        a.artifact_answer = c.a;
        b.artifact_answer = c.b;
        // Counted before each decay call and checked ahead of autoArtifactUpdate, which can add an
        // entry to unit B as well.
        const std::size_t b_calls = b.journal().size();
        EXPECT_EQ(pair->autoArtifactDecayStart(0.5), c.decay);
        // Unit B is not asked once unit A returned a code.
        EXPECT_EQ(b.journal().size(), b_calls + (c.a == 0 ? 1 : 0));
        EXPECT_EQ(pair->autoArtifactUpdate(0, 0.1, 0.01, 0.1, 3, 0), c.update);
    }
}

TEST_F(PairTest, ZapSplitsTheChannelListByUnit) {
    // Both lists keep the caller's order: 2 and 7 stay as they are for unit A, 9 and 23 become 1
    // and 15 for unit B.
    const int mixed[] = {9, 2, 23, 7};
    pair->doZap(0.5, 0.01, mixed, 4);
    EXPECT_EQ(a.journal(), (Journal{"A.doZap(2,7)"}));
    EXPECT_EQ(b.journal(), (Journal{"B.doZap(1,15)"}));

    const int only_a[] = {0, 1};
    pair->doZap(0.5, 0.01, only_a, 2);
    EXPECT_EQ(a.journal().back(), "A.doZap(0,1)");
    // The one entry is from the mixed list; a unit that owns none of the listed channels must not
    // receive a zap with an empty list.
    EXPECT_EQ(b.journal().size(), 1u);  // unit B never called
}

TEST_F(PairTest, BothUnitsParseTheWholeCustomConfiguration) {
    std::istringstream in("user_config 0\ncfast 1.5\n");
    // A unit reads its stream to the end, so the equal entries below show that each one is given
    // the whole text afresh. The answers are joined as they are; the spaces come from Unit.
    EXPECT_EQ(pair->parseCustomAmpConfig(in), "A ok B ok ");
    EXPECT_EQ(both(), (Journal{"A.parseCustomAmpConfig(user_config 0;cfast 1.5;)",
                               "B.parseCustomAmpConfig(user_config 0;cfast 1.5;)"}));
}

TEST_F(PairTest, AcquireOffsetsFillTheCallersArrayUnitAFirst) {
    a.gain_answer = 100;
    b.gain_answer = 200;
    // The -1 fill would show in a checked element that no unit wrote. Element 8 is unit B's
    // channel 0, 1 * 1000 + 200 + 0 = 1200, and element 23 its channel 15, giving 1215.
    std::vector<double> offs(24, -1.0);
    EXPECT_EQ(pair->getAcquireOffsets(1, offs.data()), 0);
    EXPECT_DOUBLE_EQ(offs[0], 1100);
    EXPECT_DOUBLE_EQ(offs[7], 1107);
    EXPECT_DOUBLE_EQ(offs[8], 1200);
    EXPECT_DOUBLE_EQ(offs[23], 1215);
}

TEST_F(PairTest, DiagnosticsListUnitAsMessagesThenUnitBs) {
    const wchar_t* msg = L"untouched";
    // Before the pair's first run every index is out of range.
    EXPECT_EQ(thrownCode([&] { pair->DiagnosticsGetPass(0, &msg); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

    a.pass_messages = {L"a pass 0", L"a pass 1"};
    a.fail_messages = {L"a fail 0"};
    b.pass_messages = {L"b pass 0", L"b pass 1", L"b pass 2"};
    int passes = -1, failures = -1;
    pair->DiagnosticsRun(&passes, &failures);
    EXPECT_EQ(passes, 5);
    EXPECT_EQ(failures, 1);

    struct Case {
        int index;
        const wchar_t* pass;  // nullptr: out of range
    };
    // Index 2 is past unit A's two messages, so it becomes 2 - 2 = 0 in unit B; index 5 equals the
    // total and is the first one refused.
    for (const Case& c : {Case{0, L"a pass 0"}, Case{1, L"a pass 1"}, Case{2, L"b pass 0"}, Case{4, L"b pass 2"},
                          Case{5, nullptr}, Case{-1, nullptr}}) {
        msg = L"untouched";
        const int code = thrownCode([&] { pair->DiagnosticsGetPass(c.index, &msg); });
        if (c.pass) {
            EXPECT_EQ(code, 0);
            EXPECT_STREQ(msg, c.pass);
        } else {
            EXPECT_EQ(code, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE) << c.index;
            EXPECT_STREQ(msg, L"untouched");
        }
    }
    pair->DiagnosticsGetFailure(0, &msg);
    EXPECT_STREQ(msg, L"a fail 0");
    EXPECT_EQ(thrownCode([&] { pair->DiagnosticsGetFailure(1, &msg); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

TEST_F(PairTest, OperationsAPairLacksAreRefusedAndUtilityStimulusChangesNothing) {
    pelmora_system_monitor_result result{};
    int n1 = 0, n2 = 0, n3 = 0;
    std::ostringstream out;
    std::istringstream in("");
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"saveHardwareToFile", [&] { pair->saveHardwareToFile("state.bin"); }},
        {"getUserConfigCurrent", [&] { pair->getUserConfigCurrent(); }},
        {"SystemMonitorRun", [&] { pair->SystemMonitorRun(&n1, &n2, &n3); }},
        {"SystemMonitorGet", [&] { pair->SystemMonitorGet(0, &result); }},
        {"sendReg", [&] { pair->sendReg(0, 1, 2, L"r"); }},
        {"steerStimulus", [&] { pair->steerStimulus(0, 1, true); }},
        {"saveCalibrationToFile", [&] { pair->saveCalibrationToFile(out); }},
        {"loadCalibrationFromFile", [&] { pair->loadCalibrationFromFile(in); }},
    };
    for (const auto& [name, call] : refused) EXPECT_EQ(thrownCode(call), PELMORA_ERR_NOT_IMPLEMENTED) << name;

    pair->setUtilityStimulus(0, 1);
    // Covers the refused calls above too: none of them may have reached a journaled operation of a
    // unit before throwing.
    EXPECT_TRUE(both().empty());
}

struct CallbackRecord {
    int handle = -1;
    int errnum = 0;
    int calls = 0;
};
// Global because the callback is a plain function pointer and cannot carry state. Nothing resets
// it, so a further test that uses it must clear it first.
CallbackRecord g_callback;
void recordError(int handle, int errnum, const wchar_t*) {
    g_callback.handle = handle;
    g_callback.errnum = errnum;
    ++g_callback.calls;
}

TEST_F(PairTest, TheErrorCallbackReachesBothUnitsAndThePairReportsUnderItsOwnHandle) {
    EXPECT_FALSE(pair->reportError(PELMORA_ERR_INTERNAL));
    pair->setErrorCallback(&recordError);
    EXPECT_EQ(a.error_callback, &recordError);
    EXPECT_EQ(b.error_callback, &recordError);
    EXPECT_TRUE(pair->reportError(PELMORA_ERR_DEVICE_CONTENTION));
    // The pair's handle is 3; its units hold 1 and 2, so a report made under a unit's handle would
    // show here.
    EXPECT_EQ(g_callback.handle, 3);
    EXPECT_EQ(g_callback.errnum, PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(g_callback.calls, 1);
}

TEST(PairLifetime, ConstructionRefusesAMissingOrRepeatedUnit) {
    Unit a("A", 4, 1);
    EXPECT_EQ(thrownCode([&] { HardwarePair p(3, &a, &a); }), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(thrownCode([&] { HardwarePair p(3, &a, nullptr); }), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(thrownCode([&] { HardwarePair p(3, nullptr, &a); }), PELMORA_ERR_BAD_HANDLE);
    // A refused construction must leave no use behind, or unit A would go on counting as used by a
    // pair that does not exist.
    EXPECT_EQ(a.pair_users.load(), 0);
}

TEST(PairLifetime, AUnitCannotBeFinalizedWhileAPairUsesIt) {
    Unit a("A", 4, 1), b("B", 4, 2), c("C", 4, 5);
    auto inner = std::make_unique<HardwarePair>(3, &a, &b);
    // The inner pair is itself a unit of the outer one, so it must outlive it; heap objects let
    // the test end them one at a time.
    auto outer = std::make_unique<HardwarePair>(4, inner.get(), &c);
    for (Hardware* unit : {static_cast<Hardware*>(&a), static_cast<Hardware*>(&b), static_cast<Hardware*>(inner.get()),
                           static_cast<Hardware*>(&c)})
        EXPECT_EQ(thrownCode([&] { HardwarePair::checkCanFinalize(*unit); }), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(thrownCode([&] { HardwarePair::checkCanFinalize(*outer); }), 0);

    outer.reset();
    EXPECT_EQ(thrownCode([&] { HardwarePair::checkCanFinalize(*inner); }), 0);
    EXPECT_EQ(thrownCode([&] { HardwarePair::checkCanFinalize(c); }), 0);
    // Ending the outer pair frees what it used directly, the inner pair and c; a is still held by
    // the inner pair.
    EXPECT_EQ(thrownCode([&] { HardwarePair::checkCanFinalize(a); }), PELMORA_ERR_DEVICE_CONTENTION);
    inner.reset();
    EXPECT_EQ(thrownCode([&] { HardwarePair::checkCanFinalize(a); }), 0);
    // The units stay usable on their own.
    EXPECT_EQ(a.ChannelSetGain(3, 1), 0);
    EXPECT_EQ(a.journal().back(), "A.ChannelSetGain(3,1)");
}

TEST(PairLifetime, APairOfPairsRoutesThroughBothLevels) {
    Unit a("A", 4, 1), b("B", 4, 2), c("C", 8, 5);
    HardwarePair inner(3, &a, &b);
    HardwarePair outer(4, &inner, &c);
    EXPECT_EQ(outer.getChannelCount(), 16);
    // Channels 0 to 7 belong to the inner pair and 8 to 15 to c. So 5 goes to the inner pair and
    // on to b as 5 - 4 = 1, 9 goes to c as 9 - 8 = 1, and 3 passes both levels unchanged to a.
    outer.ChannelSetGain(5, 1);
    outer.ChannelSetGain(9, 2);
    outer.ChannelSetGain(3, 3);
    EXPECT_EQ(a.journal(), (Journal{"A.ChannelSetGain(3,3)"}));
    EXPECT_EQ(b.journal(), (Journal{"B.ChannelSetGain(1,1)"}));
    EXPECT_EQ(c.journal(), (Journal{"C.ChannelSetGain(1,2)"}));
}

}  // namespace
}  // namespace DariduzUVO
