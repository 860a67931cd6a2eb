// Hardware: channel checks and ranges, channel buffers, error reports, the
// longest stimulus and the defaults of operations a model lacks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_hardware.h"
#include "thrown_code.h"
#include "qdu_errors.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {
namespace {

using testing::FakeHardware;
using testing::FakeHardwareOptions;

using pelmora_test::thrownCode;

// The case table is run through one call: a passing case must throw nothing and leave the site
// text empty, while a refused one must give the channel error with a site naming the check.
TEST(HardwareChannels, CheckChannelAcceptsOnlyChannelsAndAllowedAllIndex) {
    FakeHardware hw({.nchans = 16});
    struct Case {
        int channel;
        bool allow_all;
        bool passes;
    };
    // With 16 channels, 15 and 16 straddle the upper bound and -1 lies below the lower one. 0x8000
    // stands for all channels and passes only with allow_all set. Its neighbours 0x7FFF and 0x8001
    // are refused even then, so neither a test of the high bit nor a "0x8000 and up" comparison
    // would do.
    const Case cases[] = {
        {0, false, true},      {15, false, true},      {16, false, false},  {-1, false, false},
        {-1, true, false},     {16, true, false},      {0x8000, true, true}, {0x8000, false, false},
        {0x8001, true, false}, {0x7FFF, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "channel " << c.channel << " allow_all " << c.allow_all);
        std::string site;
        const int code = thrownCode([&] { hw.checkChannel(c.channel, c.allow_all); }, &site);
        if (c.passes) {
            EXPECT_EQ(code, PELMORA_ERR_OK);
            EXPECT_EQ(site, "");
        } else {
            EXPECT_EQ(code, PELMORA_ERR_INVALID_CHANNEL);
            EXPECT_NE(site.find("hardware"), std::string::npos) << site;
            EXPECT_NE(site.find("checkChannel"), std::string::npos) << site;
            EXPECT_NE(site.find("throwing from here"), std::string::npos) << site;
        }
    }
}

TEST(HardwareChannels, ChannelRangeIsHalfOpenAndCoversEveryChannelForAllIndex) {
    FakeHardware hw({.nchans = 16});
    // Starting at -1 makes a call that leaves the outputs untouched fail, since no expected bound
    // is -1.
    int first = -1, last = -1;
    hw.getChannelRange(3, first, last);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(last, 4);
    hw.getChannelRange(0x8000, first, last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 16);

    // With no channels the all-index range is empty, so a loop from first up to last runs zero
    // times and needs no special case.
    FakeHardware none({.nchans = 0});
    none.getChannelRange(0x8000, first, last);
    EXPECT_EQ(first, last);
}

TEST(HardwareChannels, GetQueueRefusesAllIndexAndChannelsOutside) {
    FakeHardware hw({.nchans = 4});
    // Comparing addresses shows that getQueue returns a reference to the stored element and not to
    // a copy.
    EXPECT_EQ(&hw.getQueue(3), &hw.channels[3]);
    // 0x8000 is valid for getChannelRange but not here, because one queue cannot stand for several
    // channels. Index 4 is the first past the end.
    for (int channel : {0x8000, 4, -1}) {
        std::string site;
        EXPECT_EQ(thrownCode([&] { hw.getQueue(channel); }, &site), PELMORA_ERR_INVALID_CHANNEL) << channel;
        EXPECT_NE(site.find("getQueue"), std::string::npos) << site;
    }
}

// Holds what the callback last received. It has to be global because the callback is a plain
// function pointer, which cannot carry captured state; the -1 defaults differ from the values the
// test expects.
struct ReportedError {
    int handle = -1;
    int errnum = -1;
    std::wstring message;
    int calls = 0;
};
ReportedError g_reported;

void recordError(int handle, int errnum, const wchar_t* message) {
    g_reported.handle = handle;
    g_reported.errnum = errnum;
    // Building a std::wstring from a null pointer is undefined, so a null message is recorded as a
    // marker that fails the text comparison.
    g_reported.message = message ? message : L"<null>";
    ++g_reported.calls;
}

TEST(HardwareErrors, ReportErrorCallsTheCallbackWithHandleCodeAndMessage) {
    FakeHardware hw({.handle = 42});
    // The record outlives a single test, so it is reset before the counts below are taken.
    g_reported = {};
    EXPECT_FALSE(hw.reportError(PELMORA_ERR_INVALID_CHANNEL));
    EXPECT_EQ(g_reported.calls, 0);

    hw.setErrorCallback(&recordError);
    EXPECT_TRUE(hw.reportError(PELMORA_ERR_INVALID_CHANNEL));
    EXPECT_EQ(g_reported.calls, 1);
    EXPECT_EQ(g_reported.handle, 42);
    EXPECT_EQ(g_reported.errnum, PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(g_reported.message, qdu::error_message_text(PELMORA_ERR_INVALID_CHANNEL));
    // Two empty texts would also compare equal, so the message is checked for content as well.
    EXPECT_FALSE(g_reported.message.empty());

    hw.setErrorCallback(nullptr);  // a null callback switches reports off
    EXPECT_FALSE(hw.reportError(PELMORA_ERR_INTERNAL));
    EXPECT_EQ(g_reported.calls, 1);
}

TEST(HardwareDefaults, FieldsStartAtTheirInitialValues) {
    FakeHardware hw;
    EXPECT_EQ(hw.init_error, 0);
    EXPECT_EQ(hw.getAcquireCallbackInterval(), 1024);
    EXPECT_DOUBLE_EQ(hw.artifact_decay_start, 0.8);
    EXPECT_TRUE(hw.trigger_in_active_high);
    EXPECT_DOUBLE_EQ(hw.trigger_in_debounce_delay, 0.001);
    EXPECT_EQ(hw.sample_period_multiplier, 1);
    EXPECT_EQ(hw.sample_rate_factor, 1);
    EXPECT_FALSE(hw.invert_samples);
    EXPECT_EQ(hw.registers.hardware, &hw);
    hw.setAcquireCallbackInterval(77);
    EXPECT_EQ(hw.getAcquireCallbackInterval(), 77);
}

TEST(HardwareDefaults, OperationsAModelLacksFailAndNameThemselves) {
    FakeHardware hw;
    // Calling through the base reference resolves names and default arguments in Hardware, even
    // where the fake declares something of the same name.
    Hardware& base = hw;
    struct Case {
        const char* name;
        int code;
        std::function<void()> call;
    };
    // Operations absent from a model report "not implemented", except the two stimulus hold calls,
    // which report "not supported".
    const std::vector<Case> cases = {
        {"setUserConfig", PELMORA_ERR_NOT_IMPLEMENTED, [&] { base.setUserConfig(0); }},
        {"getUserConfigCurrent", PELMORA_ERR_NOT_IMPLEMENTED, [&] { base.getUserConfigCurrent(); }},
        {"saveHardwareToFile", PELMORA_ERR_NOT_IMPLEMENTED, [&] { base.saveHardwareToFile("x"); }},
        {"setUtilityDAC", PELMORA_ERR_NOT_IMPLEMENTED, [&] { base.setUtilityDAC(0.1, 0); }},
        {"setVcmd", PELMORA_ERR_NOT_IMPLEMENTED, [&] { base.setVcmd(hw.vcmds[0], 0); }},
        {"doZap", PELMORA_ERR_NOT_IMPLEMENTED, [&] { base.doZap(0.1, 0.1, nullptr, 0); }},
        {"stimulusStreamEnd", PELMORA_ERR_NOT_IMPLEMENTED, [&] { base.stimulusStreamEnd(); }},
        {"setStimulusHold", PELMORA_ERR_NOT_SUPPORTED, [&] { base.setStimulusHold(0.0, 0); }},
        {"getStimulusHold", PELMORA_ERR_NOT_SUPPORTED, [&] { base.getStimulusHold(0); }},
    };
    for (const Case& c : cases) {
        std::string site;
        EXPECT_EQ(thrownCode(c.call, &site), c.code) << c.name;
        // A site in hardware.h shows that the base class's own default threw. The case name serves
        // twice, as the failure label and as the function name expected in the site.
        EXPECT_NE(site.find("hardware.h"), std::string::npos) << site;
        EXPECT_NE(site.find(c.name), std::string::npos) << site;
    }
    // Neutral defaults need no device.
    EXPECT_EQ(base.getHWVersion(), 0);
    EXPECT_EQ(base.reservedCall1(), 0);
    EXPECT_FALSE(base.useStimulusStartWorkaround());
    EXPECT_EQ(base.getHardwareChannel(5), 5);
    EXPECT_EQ(base.getStreamChannel(6), 6);
    // These three calls do nothing by default, which is why a null first argument is acceptable
    // here. The empty write list afterwards confirms that nothing was sent.
    base.startStimulus(nullptr, 0, true, false, 1, false);
    base.stopStimulus(0, false);
    base.setOptionFlag(true);
    EXPECT_TRUE(hw.writes.empty());
}

// Gives a fresh stimulus one level lasting `seconds`.
void setLevel(Vcmd& vcmd, double seconds) {
    // A failed ASSERT leaves this helper but not the calling test. The check ensures that the
    // level added next is the whole stimulus, so its length equals the given seconds.
    ASSERT_EQ(vcmd.getSegmentCount(), 0);
    ASSERT_TRUE(vcmd.addSegment(SEGMENT_SET, 0.0, seconds, 0, 0));
}

TEST(HardwareStimulus, LongestStimulusCountsOnlyStimuliInUse) {
    const double period = 1e-4;
    {
        // Stimulus 0 lasts 0.1 s, which at 1e-4 s per sample gives 1000 samples. Counting stimulus
        // 2 as well would give 5000.
        FakeHardware hw({.model = PELMORA_HW_MODEL_KORVAL_PLUS, .nchans = 2, .nstimuli = 3});
        setLevel(hw.vcmds[0], 0.1);
        setLevel(hw.vcmds[2], 0.5);  // longer, but only stimulus 0 counts on this model
        EXPECT_EQ(hw.getMaxStimulusSampleCount(period), hw.getStimulusSampleCount(0, period));
        EXPECT_EQ(hw.getStimulusSampleCount(0, period), 1000u);
    }
    {
        FakeHardware hw({.model = PELMORA_HW_MODEL_KORVAL, .nstimuli = 0});
        EXPECT_EQ(hw.getMaxStimulusSampleCount(period), 0u);
    }
}

TEST(HardwareStimulus, GorlandeTakesTheStimuliItsChannelsSelect) {
    const double period = 1e-4;
    FakeHardware hw({.model = PELMORA_HW_MODEL_GORLANDE, .nchans = 2, .nstimuli = 3});
    setLevel(hw.vcmds[0], 0.1);
    setLevel(hw.vcmds[1], 0.2);
    setLevel(hw.vcmds[2], 0.5);
    hw.registers.buildCommon();
    auto& select = *hw.registers.add(hw.registers.vcmd_select,
                                     new RegisterInt(&hw, 255, new FPGAReg(&hw, L"vcmd_select", 0x0c, 0), "", L""));

    // Both channels select stimulus 1, so the maximum is 0.2 s / 1e-4 s = 2000 samples; the longer
    // stimulus 2 is selected by neither and does not count.
    select.setValue(0, 1);
    select.setValue(1, 1);
    EXPECT_EQ(hw.getMaxStimulusSampleCount(period), 2000u);
    // One channel choosing stimulus 2 is enough to raise the maximum to 5000, although channel 0
    // stays on the shorter one.
    select.setValue(1, 2);
    EXPECT_EQ(hw.getMaxStimulusSampleCount(period), 5000u);
    select.setValue(0, 9);  // outside 0..nstimuli-1: not counted
    select.setValue(1, 200);
    // With both selections out of range no stimulus is left to count, and the result is 0 instead
    // of an error or a read past the stimuli.
    EXPECT_EQ(hw.getMaxStimulusSampleCount(period), 0u);
}

}  // namespace
}  // namespace DariduzUVO
