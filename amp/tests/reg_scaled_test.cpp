// Scaled registers over a back end: code/value conversions, clamping, texts,
// the all-channels write and what a failed device write leaves behind.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "fake_hardware.h"
#include "registers.h"

namespace DariduzUVO {
namespace {

using testing::FakeHardware;
using Bus = FakeHardware::Bus;
// Stands for every channel at once. It lies far past any real channel index, and its neighbour
// 0x7FFF is an ordinary index that gets refused, so only this exact value has the meaning.
constexpr int ALL = 0x8000;

// Builds a scaled register over one I2C device at address 0x21. The range min..max is spread over
// the codes 0 to 255; the reversed kind puts max at code 0 and min at code 255. The back end
// carries the label and the default code, the register the range and the units.
std::shared_ptr<RegisterDouble> makeDouble(FakeHardware& hw, bool reversed, double min, double max,
                                           int default_raw = 0) {
    auto* back_end = new I2CReg(&hw, L"reg", 0x21, default_raw);
    if (reversed) return std::make_shared<RegisterDoubleRev>(&hw, min, max, back_end, "###", L"mV");
    return std::make_shared<RegisterDouble>(&hw, min, max, back_end, "###", L"pF");
}

// The plain code is (value - min) * 255 / (max - min) + 0.5, truncated and held within 0 to 255;
// the reversed kind takes 255 minus that. For 0 in -127..128 the plain code is 127 and the
// reversed one 128, and both read back as exactly 0.
TEST(RegisterScale, DoubleValuesRoundTripThroughCodes) {
    struct Case {
        bool reversed;
        double min, max, value;
        int code;
        double read_back;
    };
    // The last row shows the order of rounding and reversing: 50 in 0..100 rounds to 128 first and
    // is then turned into 127. Rounding after the reversal would give 128 instead.
    const Case cases[] = {
        {false, 0, 200, 100.0, 128, 100.3921568627451},  // 127.5 + 0.5 truncated
        {false, 0, 100, 50.0, 128, 50.19607843137255},
        {false, 0, 200, 0.0, 0, 0.0},
        {false, 0, 200, 200.0, 255, 200.0},
        {false, 0, 200, 201.0, 255, 200.0},  // outside the range: the end code
        {false, 0, 200, -5.0, 0, 0.0},
        {true, -128, 127, -2588.0, 255, -128.0},
        {true, -128, 127, 1000.0, 0, 127.0},
        {false, -127, 128, 0.0, 127, 0.0},
        {true, -127, 128, -127.0, 255, -127.0},
        {true, -127, 128, 128.0, 0, 128.0},
        {true, -127, 128, 0.0, 128, 0.0},
        {true, 0, 100, 50.0, 127, 50.19607843137255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.reversed ? "reversed " : "") << c.min << ".." << c.max << " value "
                                          << c.value);
        FakeHardware hw;
        auto reg = makeDouble(hw, c.reversed, c.min, c.max);
        // toRaw only converts. The single write counted below belongs to setValue, so a toRaw that
        // also sent its code would break the count.
        EXPECT_EQ(reg->toRaw(c.value), c.code);
        reg->setValue(2, c.value);
        // Stops the test here on a wrong count, because the next line indexes the first write.
        ASSERT_EQ(hw.writes.size(), 1u);
        EXPECT_EQ(hw.writes[0], (FakeHardware::Write{Bus::I2C, 2, 0x21, c.code, L"reg"}));
        EXPECT_EQ(reg->getRaw(2), c.code);
        // The value is worked out from the cached code, not remembered, so it lands on a step: 100
        // in 0..200 comes back as 128 * 200 / 255, about 100.39, half a step away.
        EXPECT_DOUBLE_EQ(reg->getValue(2), c.read_back);
        EXPECT_EQ(reg->getRaw(1), 0);  // other channels untouched
    }
}

// Non-finite values, percentages or limits never become a device code: the
// write is refused and nothing changes. Huge finite values write the end code.
TEST(RegisterScale, NonFiniteInputIsRefusedAndHugeInputSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The limits are applied after a good value has been stored, so a row can spoil the range, the
    // input or both.
    struct Case {
        const char* name;
        double min, max;
        bool percent;
        double input;
    };
    const Case cases[] = {
        {"NaN value", 0, 200, false, nan},   {"infinite value", 0, 200, false, inf},
        {"-infinite value", 0, 200, false, -inf}, {"NaN percentage", 0, 200, true, nan},
        {"infinite percentage", 0, 200, true, inf}, {"NaN maximum", 0, nan, false, 50.0},
        {"infinite range, infinite value", -inf, inf, false, inf}, {"NaN minimum", nan, 100, false, 50.0},
    };
    for (bool reversed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (reversed ? "reversed, " : "") << c.name);
            FakeHardware hw;
            auto reg = makeDouble(hw, reversed, 0, 200);
            // Gives the cache a known code to keep: 100 in 0..200 is 128, or 127 when reversed.
            reg->setValue(1, 100.0);
            hw.clear();
            // Changing the range leaves the cached code alone, even with a NaN limit; the refusal
            // comes only when a value or percentage is converted.
            reg->setRange(c.min, c.max);
            ::testing::internal::CaptureStderr();
            // Stays 0 if nothing is thrown, so a call that wrongly succeeds is caught by the
            // comparison with the range error.
            int code = 0;
            try {
                if (c.percent)
                    reg->setPct(1, c.input);
                else
                    reg->setValue(1, c.input);
            } catch (PELMORA_ERRNUM e) {
                code = e;
            }
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(code, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
            EXPECT_TRUE(hw.writes.empty());
            // The code from before the refused call must still be there, since a later refresh
            // would send whatever the cache holds.
            EXPECT_EQ(reg->getRaw(1), reversed ? 127 : 128);
        }
        FakeHardware hw;
        auto reg = makeDouble(hw, reversed, 0, 200);
        // The limit has to be applied while the number is still a double: converting 1e300
        // straight to an int is undefined in C++. The top value is code 255, or 0 when reversed.
        reg->setValue(0, 1e300);
        EXPECT_EQ(reg->getRaw(0), reversed ? 0 : 255);
        // Percentages are clamped in the same way, and the low end of a reversed scale is code
        // 255.
        reg->setPct(0, -1e300);
        EXPECT_EQ(reg->getRaw(0), reversed ? 255 : 0);
    }
}

// Percentages and defaults follow the value, not the code, so a reversed register counts its
// percentage down from code 255.
TEST(RegisterScale, PercentStepsAndDefaultsFollowTheScaleDirection) {
    FakeHardware hw;
    auto plain = makeDouble(hw, false, 0, 200, 64);
    auto rev = makeDouble(hw, true, -127, 128, 128);

    // One step is the range divided by 255 intervals, here 200 / 255.
    EXPECT_NEAR(plain->getLsb(), 0.7843137254902, 1e-12);
    plain->setPct(0, 50);
    EXPECT_EQ(plain->getRaw(0), 128);
    EXPECT_DOUBLE_EQ(plain->getPct(0), 128 / 255.0 * 100);
    rev->setPct(0, 50);
    // Half the range rounds to 128 and is reversed to 127. Reading it back gives (255 - 127) /
    // 255, the same percentage as the plain register.
    EXPECT_EQ(rev->getRaw(0), 127);
    EXPECT_DOUBLE_EQ(rev->getPct(0), 128 / 255.0 * 100);

    // The default is kept as a raw code and scaled on reading: code 64 of 0..200 is about 50.2.
    EXPECT_NEAR(plain->getDefault(), 64 * 200 / 255.0, 1e-12);
    EXPECT_DOUBLE_EQ(rev->getDefault(), 0.0);  // JP resets to 0 mV and reports 0 mV
    rev->resetToDefault();
    EXPECT_DOUBLE_EQ(rev->getValue(0), 0.0);

    for (double v : {-100.0, -3.2, 55.0, 127.0}) {
        // The default is stored as a code, so it reads back on a step near v; the tolerance is
        // therefore one step rather than zero.
        rev->setDefaultValue(v);
        EXPECT_NEAR(rev->getDefault(), v, rev->getLsb()) << v;
        const double inside = (v + 127) * 200 / 255;  // the same point of the 0..200 scale
        plain->setDefaultValue(inside);
        EXPECT_NEAR(plain->getDefault(), inside, plain->getLsb()) << v;
    }
}

// Up and down refer to the value, so incrementing a reversed register lowers its code, from 10 to
// 9. At an end code the step changes nothing but is still written and signalled.
TEST(RegisterScale, IncrementAndDecrementClampAndStillWrite) {
    struct Case {
        bool reversed;
        int start;
        bool up;
        int expected;
    };
    const Case cases[] = {
        {false, 10, true, 11}, {false, 10, false, 9}, {false, 255, true, 255}, {false, 0, false, 0},
        {true, 10, true, 9},   {true, 10, false, 11}, {true, 0, true, 0},      {true, 255, false, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.reversed << " " << c.start << " " << c.up);
        FakeHardware hw;
        auto reg = makeDouble(hw, c.reversed, 0, 100);
        // This is the first recorded write. The listener is connected only afterwards, so the
        // signal count covers the step alone.
        reg->setRaw(1, c.start);
        int signals = 0;
        reg->getChangedSignal().connect([&](int) { ++signals; });
        c.up ? reg->increment(1) : reg->decrement(1);
        EXPECT_EQ(reg->getRaw(1), c.expected);
        // The second write must be there even for rows that start at an end code, such as 255
        // stepped up.
        ASSERT_EQ(hw.writes.size(), 2u);
        EXPECT_EQ(hw.writes[1].value, c.expected);
        EXPECT_EQ(signals, 1);
    }
}

// Integer registers convert with value * 255 / max and back with code * max / 255, dropping the
// remainder both ways. A value can therefore come back lower: 500 of 1000 becomes code 127, which
// reads as 498.
TEST(RegisterScale, IntegerRegistersUseTruncatingArithmetic) {
    FakeHardware hw;
    RegisterInt flag(&hw, 1, new FPGAReg(&hw, L"leak_en", 0x02, 1), "", L"");
    int signals = 0;
    flag.getChangedSignal().connect([&](int channel) {
        // A reset addresses all channels in one go, so listeners hear the all-channels number and
        // not single channels.
        EXPECT_EQ(channel, ALL);
        ++signals;
    });
    flag.resetToDefault();  // default raw 1 is written as 1 and reads back as 0
    EXPECT_EQ(signals, 2);  // once by the write, once more by the reset
    ASSERT_EQ(hw.writes.size(), 1u);
    EXPECT_EQ(hw.writes[0], (FakeHardware::Write{Bus::Reg, ALL, 0x02, 1, L"leak_en"}));
    EXPECT_EQ(flag.getValue(0), 0);
    // The default goes through the same truncation: 1 * 1 / 255 is 0, although the raw default is
    // 1.
    EXPECT_EQ(flag.getDefault(), 0);

    struct Case {
        int max, value, code, read_back;
    };
    // With a maximum of 255 codes and values coincide. With 15 each value is 17 codes wide, so 4
    // becomes 68 and returns unchanged.
    const Case cases[] = {{1, 1, 255, 1}, {1, 0, 0, 0}, {255, 77, 77, 77}, {1000, 500, 127, 498}, {15, 4, 68, 4}};
    for (const Case& c : cases) {
        RegisterInt reg(&hw, c.max, new FPGAReg(&hw, L"r", 1, 0), "", L"");
        reg.setValue(3, c.value);
        // The fake is shared with the flag above and the earlier rows, so only the newest write
        // belongs to this row.
        EXPECT_EQ(hw.writes.back().value, c.code) << c.max << " " << c.value;
        EXPECT_EQ(reg.getValue(3), c.read_back) << c.max << " " << c.value;
    }
    RegisterInt reg(&hw, 1, new NopReg(), "", L"");
    // With a maximum of 1 only code 255 reads as 1. The loop tries 1, 51, 101 and so on up to 251,
    // and 251 * 1 / 255 is still 0.
    for (int code = 1; code <= 254; code += 50) {
        reg.setRaw(0, code);
        EXPECT_EQ(reg.getValue(0), 0) << code;
    }
}

// valueToPct drops the fraction of a percent and works from the exact value. fractionToValue goes
// through a device code, so one half of 0..200 gives the value of code 128, about 100.39, and not
// 100.
TEST(RegisterScale, PercentOfRangeAndFractionOfRange) {
    FakeHardware hw;
    auto reg = makeDouble(hw, false, 0, 75);
    EXPECT_DOUBLE_EQ(reg->valueToPct(37.5), 50.0);
    EXPECT_DOUBLE_EQ(reg->valueToPct(74.925), 99.0);  // 99.9 % truncates
    EXPECT_DOUBLE_EQ(reg->valueToPct(0.0), 0.0);
    auto wide = makeDouble(hw, false, 0, 200);
    EXPECT_NEAR(wide->fractionToValue(0.5), 128 * 200 / 255.0, 1e-12);
    EXPECT_NEAR(wide->fractionToValue(1.0), 200.0, 1e-12);

    // Ranges that do not start at 0: both count from the minimum.
    struct Case {
        double min, max, fraction, value, pct_of, pct;
    };
    // For 10..265 one half is code 128, hence 10 + 128 = 138. In the other direction 264.9 is
    // 254.9 / 255 of the range, or 99.96 %, which truncates to 99.
    const Case cases[] = {
        {10, 265, 0.5, 138.0, 137.5, 50.0},  // steps of 1, counted from zero
        {10, 265, 0.0, 10.0, 10.0, 0.0},
        {10, 265, 1.0, 265.0, 264.9, 99.0},
        {10, 85, 0.5, 47.64705882352941, 47.5, 50.0},  // steps of 75/255
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.min << ".." << c.max << " fraction " << c.fraction);
        auto reg = makeDouble(hw, false, c.min, c.max);
        EXPECT_NEAR(reg->fractionToValue(c.fraction), c.value, 1e-9);
        EXPECT_DOUBLE_EQ(reg->valueToPct(c.pct_of), c.pct);
    }
}

// The three kinds answer differently: the integer register prints channel 0's value (42, not
// channel 1's 7), the plain double gives its back end's label, and the reversed double prints a
// value.
TEST(RegisterScale, TextsOfTheRegisterKinds) {
    FakeHardware hw;
    RegisterInt i(&hw, 255, new FPGAReg(&hw, L"gain", 9, 0), "", L"");
    i.setValue(0, 42);
    i.setValue(1, 7);
    EXPECT_EQ(i.getText(), L"42");
    auto d = makeDouble(hw, false, 0, 200);
    EXPECT_EQ(d->getText(), L"reg");
    auto r = makeDouble(hw, true, 0, 1);
    // Code 170 reversed is 255 - 170 = 85, and 85 / 255 of the range 0..1 prints as 0.333333.
    r->setRaw(0, 170);
    EXPECT_EQ(r->getText(), L"0.333333");
    r->setRaw(0, 255);
    EXPECT_EQ(r->getText(), L"0");
}

// These back ends take one write addressed to all channels, after which the register copies the
// code into the real channels' cache entries. The 128 entries behind them hold something else and
// must keep their codes.
TEST(RegisterAllChannels, OneDeviceWriteUpdatesEveryChannelButNotTheSpareEntries) {
    struct Case {
        const char* kind;
        // Lambdas without captures convert to this function pointer, so each row can make its back
        // end on the fake created inside the loop.
        HWReg* (*make)(Hardware*);
        Bus bus;
    };
    const Case cases[] = {
        {"fpga", [](Hardware* h) -> HWReg* { return new FPGAReg(h, L"x", 5, 0); }, Bus::Reg},
        {"i2c", [](Hardware* h) -> HWReg* { return new I2CReg(h, L"x", 5, 0); }, Bus::I2C},
        {"i2cio", [](Hardware* h) -> HWReg* { return new I2CioReg(h, L"x", 5, 0); }, Bus::I2Cio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        FakeHardware hw({.nchans = 8});
        RegisterInt reg(&hw, 255, c.make(&hw), "", L"");
        std::vector<int> heard;
        reg.getChangedSignal().connect([&](int channel) { heard.push_back(channel); });
        reg.setRaw(8 + 3, 99);  // a spare entry (a utility output)
        reg.setValue(ALL, 17);
        ASSERT_EQ(hw.writes.size(), 2u);
        EXPECT_EQ(hw.writes[1], (FakeHardware::Write{c.bus, ALL, 5, 17, L"x"}));
        // The all-channels write is signalled once, with the all-channels number, and not once per
        // channel.
        EXPECT_EQ(heard, (std::vector<int>{11, ALL}));
        auto cache = reg.getCache();
        ASSERT_EQ(cache->size(), 8u + 128u);
        for (int ch = 0; ch < 8; ++ch) EXPECT_EQ((*cache)[ch], 17);
        EXPECT_EQ((*cache)[11], 99);
        // Index 8 is the first entry past the eight channels; a fill running one too far would put
        // 17 here.
        EXPECT_EQ((*cache)[8], 0);
        // Only the real channels are compared: entry 11 holds 99 and does not count.
        EXPECT_TRUE(reg.isUniform());
    }
}

// Channel 0 speaks for all channels. A refresh of all channels sends its code 10 to every channel
// and overwrites the cache, so the 20 and 30 of the others are lost.
TEST(RegisterAllChannels, ReadsAndRefreshOfAllChannelsUseChannelZero) {
    FakeHardware hw({.nchans = 3});
    RegisterInt reg(&hw, 255, new FPGAReg(&hw, L"x", 5, 0), "", L"");
    reg.setValue(0, 10);
    reg.setValue(1, 20);
    reg.setValue(2, 30);
    EXPECT_FALSE(reg.isUniform());
    EXPECT_EQ(reg.getValue(ALL), 10);
    // Drops the three setup writes so that the refresh is the only one recorded.
    hw.clear();
    reg.refresh(ALL);
    ASSERT_EQ(hw.writes.size(), 1u);
    EXPECT_EQ(hw.writes[0].channel, ALL);
    EXPECT_EQ(hw.writes[0].value, 10);
    EXPECT_TRUE(reg.isUniform());
    EXPECT_EQ(reg.getValue(2), 10);
}

// Four channels share a device, and the address is the base plus the channel modulo 4: channel 5
// goes to 0x41, channel 8 to 0x40. There is no all-channels write for such a back end, so ten
// channels need ten writes, yet listeners hear a single signal.
TEST(RegisterAllChannels, SharedI2CDeviceWritesEachChannelAtItsAddress) {
    FakeHardware hw({.nchans = 10});
    // A range of 0..255 has steps of 1, so the expected codes equal the values set.
    RegisterDouble reg(&hw, 0, 255, new I2CRegShared(&hw, L"cfast", 0x40, 0, 4), "", L"pF");
    reg.setValue(5, 1.0);
    reg.setValue(8, 2.0);
    ASSERT_EQ(hw.writes.size(), 2u);
    EXPECT_EQ(hw.writes[0].address, 0x41);
    EXPECT_EQ(hw.writes[1].address, 0x40);
    hw.clear();
    int signals = 0;
    reg.getChangedSignal().connect([&](int channel) {
        EXPECT_EQ(channel, ALL);
        ++signals;
    });
    reg.setValue(ALL, 9.0);
    ASSERT_EQ(hw.writes.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(hw.writes[i], (FakeHardware::Write{Bus::I2C, i, 0x40 + i % 4, 9, L"cfast"}));
    EXPECT_EQ(signals, 1);
}

TEST(RegisterListeners, RunInConnectionOrderAfterTheDeviceWrite) {
    FakeHardware hw;
    RegisterDouble reg(&hw, 0, 255, new FPGAReg(&hw, L"x", 1, 0), "", L"");
    std::vector<std::pair<int, std::size_t>> heard;  // listener id, writes seen
    // The id is captured by copy because the loop variable is gone when the listeners run; the
    // list and the fake are captured by reference so that they show the state at that moment.
    for (int id = 0; id < 3; ++id)
        reg.getChangedSignal().connect([&, id](int) { heard.emplace_back(id, hw.writes.size()); });
    reg.setValue(1, 5.0);
    // Each listener already sees one write, which proves that the device was written before the
    // first of them ran.
    const std::vector<std::pair<int, std::size_t>> expected{{0, 1}, {1, 1}, {2, 1}};
    EXPECT_EQ(heard, expected);
}

// The cache is changed only after the device accepts the code. Otherwise a later refresh would
// send 99, a code that the device had refused.
TEST(RegisterDeviceFailure, CacheKeepsWhatTheDeviceHasAndListenersStayQuiet) {
    for (int channel : {2, ALL}) {
        SCOPED_TRACE(channel);
        FakeHardware hw({.nchans = 4});
        RegisterDouble reg(&hw, 0, 255, new I2CReg(&hw, L"x", 1, 0), "", L"");
        reg.setValue(ALL, 10.0);
        int signals = 0;
        reg.getChangedSignal().connect([&](int) { ++signals; });
        // Failures start only after the setup write, so the device and the cache agree on 10
        // beforehand.
        hw.fail_all_with = PELMORA_ERR_INTERNAL;
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(
            {
                try {
                    reg.setValue(channel, 99.0);
                } catch (PELMORA_ERRNUM e) {
                    EXPECT_EQ(e, PELMORA_ERR_INTERNAL);
                    // Rethrown so that the surrounding check still sees the exception after its
                    // code has been compared.
                    throw;
                }
            },
            PELMORA_ERRNUM);
        ::testing::internal::GetCapturedStderr();
        for (int c = 0; c < 4; ++c) EXPECT_EQ(reg.getRaw(c), 10) << c;
        EXPECT_EQ(signals, 0);
        hw.fail_all_with = 0;
        reg.refresh(2);  // the cached code is the device's code
        EXPECT_EQ(hw.writes.back().value, 10);
    }
}

// The all-channels write goes channel by channel and stops at the first failure. Each channel is
// cached as it succeeds, so 0 to 3 hold 20 while channel 4, which failed, and 5, which was not
// reached, keep 10.
TEST(RegisterDeviceFailure, SharedDeviceFailingPartWayKeepsTheChannelsWritten) {
    FakeHardware hw({.nchans = 6});
    RegisterDouble reg(&hw, 0, 255, new I2CRegShared(&hw, L"cfast", 0x40, 0, 4), "", L"pF");
    reg.setValue(ALL, 10.0);
    hw.fail_when = [](const FakeHardware::Write& w) { return w.channel == 4 ? PELMORA_ERR_INTERNAL : 0; };
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(reg.setValue(ALL, 20.0), PELMORA_ERRNUM);
    ::testing::internal::GetCapturedStderr();
    const std::vector<int> expected{20, 20, 20, 20, 10, 10};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(reg.getRaw(c), expected[c]) << c;
}

// With 8 channels the cache has 136 entries, so 135 is the last valid index and 136 the first one
// refused. Reads are checked as well as writes.
TEST(RegisterAllChannels, ChannelPastTheCacheIsRefusedBeforeAnyWrite) {
    FakeHardware hw({.nchans = 8});
    RegisterInt reg(&hw, 255, new FPGAReg(&hw, L"x", 5, 0), "", L"");
    reg.setValue(8 + 127, 1);  // the last spare entry
    // The valid write above is forgotten, so the final check sees only what the refused calls did.
    hw.clear();
    for (int channel : {8 + 128, -1, 0x7FFF}) {
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(reg.setValue(channel, 2), PELMORA_ERRNUM) << channel;
        EXPECT_THROW(reg.getValue(channel), PELMORA_ERRNUM) << channel;
        ::testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(hw.writes.empty());
}

// The cache works without a device: the reset replaces channel 1's code 255 by the default 0.
TEST(RegisterNop, CachesConvertsAndSignalsButSendsNothing) {
    FakeHardware hw;
    RegisterDouble reg(&hw, 0, 1, new NopReg(), "#", L"--");
    int signals = 0;
    reg.getChangedSignal().connect([&](int) { ++signals; });
    reg.setValue(1, 1.0);
    reg.resetToDefault();
    EXPECT_TRUE(reg.getHWReg()->isNop());
    EXPECT_EQ(reg.getRaw(1), 0);
    // Two signals cover the value and the reset together, whereas the integer register on an FPGA
    // back end gives two for the reset alone.
    EXPECT_EQ(signals, 2);
    EXPECT_TRUE(hw.writes.empty());
}


// One code for every channel, never sent: 8-bit steps of 1, 16-bit steps of 100.
TEST(RegisterUniform, OneCodeForAllChannelsClampedAndNeverSent) {
    FakeHardware hw;
    RegisterUDouble narrow(&hw, 0, 255, "###", L"mV");
    RegisterU2Double wide(&hw, -1, 1, "###", L"V");
    std::vector<int> signalled;
    wide.getChangedSignal().connect([&](int channel) { signalled.push_back(channel); });

    narrow.setValue(3, 100.4);
    EXPECT_EQ(narrow.getCode(), 100);
    // Set through channel 3 and read through channel 0: 100.4 was rounded to code 100, and the
    // channel argument selects nothing.
    EXPECT_DOUBLE_EQ(narrow.getValue(0), 100.0);  // every channel reads the one code
    narrow.increment(1);
    EXPECT_EQ(narrow.getCode(), 101);
    narrow.setValue(0, 1000);
    EXPECT_EQ(narrow.getCode(), 255);
    EXPECT_EQ(narrow.getText(), L"255");
    EXPECT_DOUBLE_EQ(narrow.getLsb(), 1.0);

    wide.setValue(2, 1.0);
    EXPECT_EQ(wide.getCode(), 65535);
    wide.increment(2);  // clamped at the top
    EXPECT_EQ(wide.getCode(), 65535);
    wide.decrement(2);
    // One 16-bit step is 100 codes, 65535 - 100, although getLsb below still reports the width of
    // a single code.
    EXPECT_EQ(wide.getCode(), 65435);
    wide.setValue(ALL, -1.0);
    // Already at code 0, so the step is clamped instead of wrapping round to the top.
    wide.decrement(ALL);
    EXPECT_EQ(wide.getCode(), 0);
    EXPECT_DOUBLE_EQ(wide.getValue(5), -1.0);
    EXPECT_DOUBLE_EQ(wide.getLsb(), 2.0 / 65535);
    // Each call signals the channel it was given, including the two steps that were clamped and
    // changed nothing.
    EXPECT_EQ(signalled, (std::vector<int>{2, 2, 2, ALL, ALL}));

    // These kinds answer false although all channels read one code, so false does not mean that
    // the channels differ.
    EXPECT_FALSE(narrow.isUniform());
    EXPECT_FALSE(wide.isUniform());
    // There is no back end object at all, unlike a register on a NopReg, so callers have to test
    // the pointer before using it.
    EXPECT_EQ(narrow.getHWReg(), nullptr);
    EXPECT_TRUE(hw.writes.empty());
}

}  // namespace
}  // namespace DariduzUVO
