// Composite registers: bit fields, choices, exclusive enables and pairs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_hardware.h"
#include "thrown_code.h"
#include "registers.h"

namespace DariduzUVO {
namespace {

using testing::FakeHardware;
using Bus = FakeHardware::Bus;
using Write = FakeHardware::Write;
// Stands for all channels in a channel argument. Signals pass it on unchanged, and a register that
// sends one write for all channels records it as the channel.
constexpr int ALL = 0x8000;

// The top value of 255 makes a value and its raw code the same number, so the tests can compare
// bytes directly. Registers built below with a top value of 1 scale instead: their 1 goes out as
// 255.
std::shared_ptr<RegisterInt> byteReg(FakeHardware& hw, const wchar_t* name, int address, int default_raw = 0) {
    return std::make_shared<RegisterInt>(&hw, 255, new FPGAReg(&hw, name, address, default_raw), "", L"");
}

using pelmora_test::thrownCode;

// A field reaches the device only through its parent: its bits are merged into the parent's byte
// for that channel, and the whole byte goes out under the parent's name and address.
TEST(RegisterFieldTest, WritesItsBitsIntoTheParentAndKeepsTheOthers) {
    struct Case {
        int mask, shift, invert, parent_before, value, parent_after;
    };
    // The mask applies before the shift. In the row with value 9, 9 & 7 is 1 and 0xF8 | 1 is 0xF9.
    // In the row with mask 3 and shift 2 the field covers bits 2 and 3, so writing 0 takes 0x0C
    // away from 0xFF.
    const Case cases[] = {
        {1, 5, 1, 0x0F, 1, 0x0F},   // active-low bit: 1 is written as 0
        {1, 5, 1, 0x0F, 0, 0x2F},
        {7, 0, 0, 0xF8, 5, 0xFD},
        {7, 0, 0, 0xF8, 9, 0xF9},   // bits outside the mask are dropped
        {3, 2, 0, 0xFF, 0, 0xF3},
        {1, 3, 0, 0x00, 1, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mask << "/" << c.shift << "/" << c.invert << " " << c.value);
        FakeHardware hw({.nchans = 4});
        auto parent = byteReg(hw, L"p_en", 0x0b);
        parent->setValue(2, c.parent_before);
        // Channel 1 gets another byte, so that a write to channel 2 that spilled over would show.
        parent->setValue(1, 0x55);
        RegisterField field(&hw, parent, 0, c.mask, c.shift, c.invert);
        hw.clear();
        field.setValue(2, c.value);
        EXPECT_EQ(parent->getValue(2), c.parent_after);
        EXPECT_EQ(parent->getValue(1), 0x55);
        // In the row with value 9 this is 9, although only its low three bits reached the parent:
        // the cache keeps the value as it was before masking.
        EXPECT_EQ(field.getValue(2), c.value);  // the field reads its own cache
        ASSERT_EQ(hw.writes.size(), 1u);
        EXPECT_EQ(hw.writes[0], (Write{Bus::Reg, 2, 0x0b, c.parent_after, L"p_en"}));
    }
}

TEST(RegisterFieldTest, AllChannelsWriteTheParentOncePerChannelAndSignalOnce) {
    FakeHardware hw({.nchans = 3});
    auto parent = byteReg(hw, L"p_en", 0x0b);
    parent->setValue(0, 0x10);
    parent->setValue(1, 0x20);
    parent->setValue(2, 0x30);
    RegisterField low(&hw, parent, 4, 7, 0, 0);
    RegisterField high(&hw, parent, 0, 1, 5, 1);
    std::vector<int> heard;
    low.getChangedSignal().connect([&](int ch) { heard.push_back(ch); });
    hw.clear();
    low.setValue(ALL, 9);
    // A single write for all channels could not serve, as the bits to keep differ per channel: 9 &
    // 7 is 1, merged into 0x10, 0x20 and 0x30.
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::Reg, 0, 0x0b, 0x11, L"p_en"},
                                             {Bus::Reg, 1, 0x0b, 0x21, L"p_en"},
                                             {Bus::Reg, 2, 0x0b, 0x31, L"p_en"}}));
    EXPECT_EQ(heard, std::vector<int>{ALL});
    high.resetToDefault();  // default 0, inverted: bit 5 set, low bits kept
    // Channel 0 goes from 0x11 to 0x31. Channel 1 holds 0x21, where bit 5 is set already, so its
    // byte stays the same.
    EXPECT_EQ(parent->getValue(0), 0x31);
    EXPECT_EQ(parent->getValue(1), 0x21);
    EXPECT_EQ(high.getHWReg(), parent->getHWReg());
}

TEST(RegisterFieldTest, FailedParentWriteLeavesOnlyTheWrittenChannelsChanged) {
    FakeHardware hw({.nchans = 4});
    auto parent = byteReg(hw, L"p_en", 0x0b);
    RegisterField field(&hw, parent, 0, 1, 0, 0);
    // Zero lets a write through. Only channel 2 is refused, so channel 3 staying at 0 shows that
    // the field stops at the first failure.
    hw.fail_when = [](const Write& w) { return w.channel == 2 ? PELMORA_ERR_INTERNAL : 0; };
    EXPECT_EQ(thrownCode([&] { field.setValue(ALL, 1); }), PELMORA_ERR_INTERNAL);
    // Field and parent have to agree on each channel after a failure. A field that cached its
    // value for all channels up front would report bits the parent never took.
    const std::vector<int> expected{1, 1, 0, 0};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(field.getValue(c), expected[c]) << c;
        EXPECT_EQ(parent->getValue(c), expected[c]) << c;
    }
}

TEST(RegisterChoiceTest, IndexIsCachedAndItsCodeWritten) {
    struct Case {
        std::vector<int> codes;
        int index, code;
    };
    // The list {0, 1, 2, 2} holds code 2 twice, so index 3 could not be recovered from the
    // target's value; the choice has to keep the index itself.
    const Case cases[] = {{{4, 2, 1, 0}, 1, 2}, {{4, 2, 1, 0}, 3, 0}, {{0, 1, 2, 2}, 3, 2}, {{0, 4, 1, 2}, 0, 0}};
    for (const Case& c : cases) {
        FakeHardware hw;
        auto gain = byteReg(hw, L"gain", 0x09);
        RegisterChoice choice(&hw, gain, 0, c.codes);
        choice.setValue(1, c.index);
        EXPECT_EQ(choice.getValue(1), c.index);
        EXPECT_EQ(gain->getValue(1), c.code);
        EXPECT_EQ(hw.writes.back(), (Write{Bus::Reg, 1, 0x09, c.code, L"gain"}));
        EXPECT_EQ(choice.getHWReg(), gain->getHWReg());
        EXPECT_EQ(choice.getText(), L"");
    }
}

// An index outside the list is still cached and read back, while the target keeps its last code.
// setValue does not refuse it, so a caller that wants to reject a bad index has to ask acceptsCode
// first.
TEST(RegisterChoiceTest, IndexOutsideTheListWritesNothingToItsTarget) {
    FakeHardware hw;
    auto gain = byteReg(hw, L"gain", 0x09);
    RegisterChoice choice(&hw, gain, 0, {4, 2, 1, 0});
    auto pot = std::make_shared<RegisterDouble>(&hw, 0, 255, new I2CReg(&hw, L"pot", 1, 0), "", L"");
    RegisterChoiceD choiceD(&hw, pot, {2.5, 10});
    choice.setValue(0, 2);
    choiceD.setValue(0, 1);
    hw.clear();
    for (int index : {4, -1, 1000}) {
        choice.setValue(0, index);
        choiceD.setValue(0, index);
        EXPECT_EQ(choice.getValue(0), index);
    }
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_EQ(gain->getValue(0), 1);
    EXPECT_DOUBLE_EQ(pot->getValue(0), 10.0);
    // The argument is an index, not an entry of the list: 4 is one of the entries, yet it is
    // refused, because four entries end at index 3.
    EXPECT_FALSE(choice.acceptsCode(4));
    EXPECT_TRUE(choice.acceptsCode(3));
}

// A source selector over two choices whose lists differ in length: the
// longer list still selects its last entry.
TEST(RegisterChoiceTest, PairOfChoicesWithListsOfDifferentLength) {
    FakeHardware hw;
    auto oscope = std::make_shared<RegisterInt>(&hw, 1, new FPGAReg(&hw, L"oscope_15V", 27, 0), "", L"");
    auto hwinput = byteReg(hw, L"hwinput", 0x01);
    // Both choices receive the same index. Index 2 selects code 1 in the first, which a register
    // with top value 1 sends as 255, and code 24 in the second.
    RegisterPair source(new RegisterChoice(&hw, oscope, 0, {1, 0, 1}), new RegisterChoice(&hw, hwinput, 1, {16, 28, 24, 0}));
    source.setValue(1, 2);
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::Reg, 1, 27, 255, L"oscope_15V"}, {Bus::Reg, 1, 0x01, 24, L"hwinput"}}));
    hw.clear();
    source.setValue(1, 3);
    // The first list ends at index 2, so oscope_15V is not written and keeps its setting, while
    // the second choice sends its entry 3, the code 0.
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::Reg, 1, 0x01, 0, L"hwinput"}}));
    EXPECT_EQ(source.getValue(1), 3);
    // One member that knows the index is enough for the pair to accept it; index 4 lies beyond
    // both lists.
    EXPECT_TRUE(source.acceptsCode(3));
    EXPECT_FALSE(source.acceptsCode(4));
}

TEST(RegisterChoiceTest, RealChoiceWritesWholeNumbers) {
    FakeHardware hw;
    auto pot = std::make_shared<RegisterDouble>(&hw, 0, 255, new I2CReg(&hw, L"pot", 1, 0), "", L"");
    RegisterChoiceD choice(&hw, pot, {2.5, 10});
    choice.setValue(0, 0);
    // The pot steps by 1, as 0 to 255 spans 255 steps. The entry 2.5 lies between two codes and
    // arrives as 2.
    EXPECT_DOUBLE_EQ(pot->getValue(0), 2.0);
    choice.setValue(0, 1);
    EXPECT_DOUBLE_EQ(pot->getValue(0), 10.0);
    EXPECT_EQ(choice.getValue(0), 1);
    choice.resetToDefault();  // default index 0
    EXPECT_DOUBLE_EQ(pot->getValue(3), 2.0);
}

TEST(RegisterChoiceTest, FailedTargetWriteKeepsTheOldIndex) {
    FakeHardware hw;
    auto gain = byteReg(hw, L"gain", 0x09);
    RegisterChoice choice(&hw, gain, 0, {4, 2, 1, 0});
    choice.setValue(ALL, 1);
    int signals = 0;
    choice.getChangedSignal().connect([&](int) { ++signals; });
    hw.fail_all_with = PELMORA_ERR_DEVICE_CONTENTION;
    // The target has to be written before the index is cached and the signal sent, so that the
    // exception leaves both undone. In the opposite order the choice would report index 3 while
    // gain still holds code 2.
    EXPECT_EQ(thrownCode([&] { choice.setValue(ALL, 3); }), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(choice.getValue(0), 1);
    EXPECT_EQ(choice.getValue(3), 1);
    EXPECT_EQ(gain->getValue(2), 2);
    EXPECT_EQ(signals, 0);
}

TEST(RegisterExclusiveEnable, SwitchesTheOthersOffBeforeTheChosenOneOn) {
    FakeHardware hw;
    auto flag = [&](const wchar_t* name, int address) {
        return std::make_shared<RegisterInt>(&hw, 1, new FPGAReg(&hw, name, address, 0), "", L"");
    };
    auto head = flag(L"Head", 0x10);
    auto model = flag(L"Model 1", 0x11);
    // The last argument is the default value, here entry 1 of enables. That list is filled after
    // construction, so it has to be in place before a value is set.
    RegisterChoiceExclusiveEnable source(&hw, head, 1);
    source.enables = {nullptr, head, model};
    std::vector<int> heard;
    source.getChangedSignal().connect([&](int ch) { heard.push_back(ch); });
    source.setValue(2, 2);
    // Head is written off although it was never on: the others are switched off without regard to
    // their state. The chosen one comes last, so two sources are not on together in between.
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::Reg, 2, 0x10, 0, L"Head"}, {Bus::Reg, 2, 0x11, 255, L"Model 1"}}));
    EXPECT_EQ(source.getValue(2), 2);
    hw.clear();
    source.setValue(1, 0);  // the empty entry: everything off
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::Reg, 1, 0x10, 0, L"Head"}, {Bus::Reg, 1, 0x11, 0, L"Model 1"}}));
    hw.clear();
    source.resetToDefault();
    // The order follows the choice, not the list: with entry 1 as the default, Model 1 goes off
    // first and Head comes on last.
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::Reg, ALL, 0x11, 0, L"Model 1"}, {Bus::Reg, ALL, 0x10, 255, L"Head"}}));
    EXPECT_EQ(heard, (std::vector<int>{2, 1, ALL}));
    EXPECT_EQ(source.getHWReg(), head->getHWReg());
    hw.clear();
    source.setValue(0, 7);  // no such entry: everything off, nothing on
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::Reg, 0, 0x10, 0, L"Head"}, {Bus::Reg, 0, 0x11, 0, L"Model 1"}}));
}

// Which channels a pair's own signal and its members' signals report for each
// operation.
TEST(RegisterPairs, OwnSignalsFollowEachPairKind) {
    enum Op { SetValue, Refresh, Reset };
    struct Case {
        const char* kind;
        Op op;
        std::vector<int> pair_heard;
    };
    // RegisterPair stays silent on setValue, so a listener that needs those changes has to connect
    // to a member. RegisterIntPair reports a refresh of channel 3 as ALL, so its listeners cannot
    // tell which channel it was.
    const Case cases[] = {
        {"pair", SetValue, {}},       {"pair", Refresh, {3}},      {"pair", Reset, {ALL}},
        {"intpair", SetValue, {3}},   {"intpair", Refresh, {ALL}}, {"intpair", Reset, {ALL}},
        {"dpair", SetValue, {3}},     {"dpair", Refresh, {3}},     {"dpair", Reset, {ALL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.kind << " op " << c.op);
        FakeHardware hw;
        std::vector<int> pair_heard, member_heard;
        std::shared_ptr<IRegister> pair;
        std::function<void()> run;
        const std::string kind = c.kind;
        if (kind == "dpair") {
            auto a = std::make_shared<RegisterDouble>(&hw, 0, 255, new I2CReg(&hw, L"besselA", 0, 5), "", L"");
            auto b = std::make_shared<RegisterDouble>(&hw, 0, 255, new I2CReg(&hw, L"besselB", 3, 5), "", L"");
            a->getChangedSignal().connect([&](int ch) { member_heard.push_back(ch); });
            b->getChangedSignal().connect([&](int ch) { member_heard.push_back(ch); });
            auto p = std::make_shared<RegisterDPair>(a, b);
            pair = p;
            // Bound here while the type is known: below, the pair is held as IRegister, and
            // setValue takes a double in this branch but an int in the other.
            run = [p, op = c.op] { op == SetValue ? p->setValue(3, 12.0) : op == Refresh ? p->refresh(3) : p->resetToDefault(); };
        } else {
            // Plain pointers, because RegisterPair takes them as they are while RegisterIntPair
            // takes shared ones. Each may be wrapped in a new shared_ptr only once, or two owners
            // would delete it.
            auto* a = new RegisterInt(&hw, 255, new FPGAReg(&hw, L"a", 1, 5), "", L"");
            auto* b = new RegisterInt(&hw, 255, new FPGAReg(&hw, L"b", 2, 5), "", L"");
            a->getChangedSignal().connect([&](int ch) { member_heard.push_back(ch); });
            b->getChangedSignal().connect([&](int ch) { member_heard.push_back(ch); });
            std::shared_ptr<IRegisterInt> p;
            if (kind == "pair")
                p = std::make_shared<RegisterPair>(a, b);
            else
                p = std::make_shared<RegisterIntPair>(std::shared_ptr<IRegisterInt>(a), std::shared_ptr<IRegisterInt>(b));
            pair = p;
            run = [p, op = c.op] { op == SetValue ? p->setValue(3, 12) : op == Refresh ? p->refresh(3) : p->resetToDefault(); };
        }
        pair->getChangedSignal().connect([&](int ch) { pair_heard.push_back(ch); });
        run();
        EXPECT_EQ(pair_heard, c.pair_heard);
        // Both members are written, first then second, and each signals itself.
        ASSERT_EQ(hw.writes.size(), 2u);
        EXPECT_EQ(hw.writes[0].name, kind == "dpair" ? L"besselA" : L"a");
        EXPECT_EQ(hw.writes[1].name, kind == "dpair" ? L"besselB" : L"b");
        const int channel = c.op == Reset ? ALL : 3;
        // A reset of integer members yields four signals in all, one of real members two.
        EXPECT_EQ(member_heard.size(), kind != "dpair" && c.op == Reset ? 4u : 2u);
        EXPECT_EQ(member_heard.front(), channel);
    }
}

// The percent, step and default operations of a real pair reach both members,
// first then second, and the pair itself signals the channel once.
TEST(RegisterPairs, RealPairStepsPercentAndDefaultsReachBothMembers) {
    enum Op { Pct, Up, Down, DefaultValue, DefaultRaw };
    struct Case {
        Op op;
        int code;                // both members' code on channel 3 afterwards
        int default_raw;         // both members' default raw afterwards
        std::vector<int> heard;  // the pair's own signal
    };
    // Of the 255 steps over 0..100, 50 percent is 127.5, rounded to 128. A default value converts
    // the same way: 20 * 255 / 100 is 51. A step moves the code by one, from 100 to 101 or 99.
    const Case cases[] = {
        {Pct, 128, 5, {3}},
        {Up, 101, 5, {3}},
        {Down, 99, 5, {3}},
        {DefaultValue, 100, 51, {}},  // 20 of 0..100: nothing written
        {DefaultRaw, 100, 9, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        FakeHardware hw;
        auto a = std::make_shared<RegisterDouble>(&hw, 0, 100, new I2CReg(&hw, L"besselA", 0, 5), "", L"kHz");
        auto b = std::make_shared<RegisterDouble>(&hw, 0, 100, new I2CReg(&hw, L"besselB", 3, 5), "", L"kHz");
        a->setRaw(3, 100);
        b->setRaw(3, 100);
        RegisterDPair pair(a, b);
        std::vector<int> heard;
        pair.getChangedSignal().connect([&](int ch) { heard.push_back(ch); });
        hw.clear();
        switch (c.op) {
            case Pct: pair.setPct(3, 50.0); break;
            case Up: pair.increment(3); break;
            case Down: pair.decrement(3); break;
            case DefaultValue: pair.setDefaultValue(20.0); break;
            case DefaultRaw: pair.setDefaultRaw(9); break;
        }
        EXPECT_EQ(a->getRaw(3), c.code);
        EXPECT_EQ(b->getRaw(3), c.code);
        EXPECT_EQ(a->getHWReg()->defaultRaw, c.default_raw);
        EXPECT_EQ(b->getHWReg()->defaultRaw, c.default_raw);
        EXPECT_EQ(heard, c.heard);
        // Changing a default must leave the device and the current code alone; it takes effect
        // with a later reset.
        if (c.heard.empty()) {
            EXPECT_TRUE(hw.writes.empty());
        } else {
            ASSERT_EQ(hw.writes.size(), 2u);
            EXPECT_EQ(hw.writes[0], (Write{Bus::I2C, 3, 0, c.code, L"besselA"}));
            EXPECT_EQ(hw.writes[1], (Write{Bus::I2C, 3, 3, c.code, L"besselB"}));
        }
    }
}

TEST(RegisterPairs, RealPairReadsTheMeanAndRangesReachTheFirstOnly) {
    FakeHardware hw;
    auto a = std::make_shared<RegisterDouble>(&hw, 0, 100, new I2CReg(&hw, L"besselA", 0, 0), "", L"kHz");
    auto b = std::make_shared<RegisterDouble>(&hw, 0, 100, new I2CReg(&hw, L"besselB", 3, 0), "", L"kHz");
    RegisterDPair pair(a, b);
    a->setRaw(0, 51);   // 20.0
    b->setRaw(0, 102);  // 40.0
    EXPECT_DOUBLE_EQ(pair.getValue(0), 30.0);
    pair.setValue(0, 12.0);
    EXPECT_EQ(a->getRaw(0), b->getRaw(0));
    // 12 of 100 is 30.6 steps, sent as 31, which reads back as about 12.16. The error of 0.16
    // stays under half a step, about 0.2.
    EXPECT_NEAR(pair.getValue(0), 12.0, pair.getLsb() / 2);
    // The range changes in the first member alone, so the second needs its own call if both are to
    // convert alike.
    pair.setRange(0, 200);
    EXPECT_DOUBLE_EQ(pair.getMax(), 200.0);
    EXPECT_DOUBLE_EQ(b->getMax(), 100.0);
    EXPECT_EQ(pair.getCache(), a->getCache());
    EXPECT_EQ(pair.getText(), L"besselA");

    // A pair that owns its members destroys them with itself.
    {
        RegisterDPair owning(new RegisterDouble(&hw, 0, 1, new NopReg(), "", L""),
                             new RegisterDouble(&hw, 0, 1, new NopReg(), "", L""));
        owning.setValue(1, 1.0);
        EXPECT_DOUBLE_EQ(owning.getValue(1), 1.0);
    }
}

}  // namespace
}  // namespace DariduzUVO

namespace DariduzUVO {
namespace {

// A register kind that provides only what every kind must: the operations it
// lacks are programming errors that answer neutrally instead of ending the
// process.
class BareInt : public IRegisterInt {
public:
    RegisterCachePtr getCache() override { return nullptr; }
};

// A real kind also has to supply setRange and setUnits; left empty here, they leave the range at 0
// to 0.
class BareDouble : public IRegisterDouble {
public:
    RegisterCachePtr getCache() override { return nullptr; }
    void setRange(double, double) override {}
    void setUnits(std::wstring) override {}
};

TEST(RegisterInterfaces, MissingOperationsAnswerNeutrally) {
    BareInt i;
    i.resetToDefault();
    i.setDefaultRaw(3);
    i.refresh(0);
    i.setValue(0, 5);
    // The 5 set above is dropped, as this kind has no cache to keep it in.
    EXPECT_EQ(i.getValue(0), 0);
    EXPECT_FALSE(i.isUniform());
    EXPECT_EQ(i.getHWReg(), nullptr);
    EXPECT_EQ(i.getText(), L"");
    int heard = 0;
    i.getChangedSignal().connect([&](int) { ++heard; });
    EXPECT_EQ(heard, 0);

    BareDouble d;
    d.setValue(0, 1.0);
    d.setPct(0, 50);
    d.increment(0);
    d.decrement(0);
    d.setDefaultValue(2.0);
    EXPECT_EQ(d.getValue(0), 0.0);
    EXPECT_EQ(d.getMin(), 0.0);
    EXPECT_EQ(d.getMax(), 0.0);
    EXPECT_EQ(d.getLsb(), 0.0);
    EXPECT_EQ(d.getDefault(), 0.0);
    EXPECT_EQ(d.getPct(0), 0.0);
    EXPECT_EQ(d.getUnits(), L"");
    EXPECT_EQ(d.fractionToValue(0.5), 0.0);  // an empty range: no division by zero
    EXPECT_EQ(d.valueToPct(0.5), 0.0);
}

}  // namespace
}  // namespace DariduzUVO
