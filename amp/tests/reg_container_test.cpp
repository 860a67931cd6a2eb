// The Registers container: placeholders, selectors, reset, rebuilds, bank
// selects and the listeners that the build connects.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "fake_hardware.h"
#include "registers.h"

namespace DariduzUVO {
namespace {

using testing::FakeHardware;
using Bus = FakeHardware::Bus;
using Write = FakeHardware::Write;
constexpr int ALL = 0x8000;

TEST(RegistersBuild, ModelWithoutTableHasOnlyPlaceholdersAndResetWritesNothing) {
    for (int model : {PELMORA_HW_MODEL_VESKA, PELMORA_HW_MODEL_AUTO_DETECT}) {
        FakeHardware hw({.model = model});
        Registers& regs = hw.registers;
        regs.build();
        // Placeholders are not listed, and resetAll goes through registerList, which is why it has
        // nothing to write below.
        EXPECT_TRUE(regs.registerList.empty());
        // Unlike the roles, these two stay null without a table, so code has to test them before
        // use.
        EXPECT_EQ(regs.s1_choice, nullptr);
        EXPECT_EQ(regs.s2_choice, nullptr);
        for (IRegister* role : regs.stateRoles()) {
            ASSERT_NE(role, nullptr);
            // The two placeholders are of different types, so both are compared as IRegister
            // pointers.
            EXPECT_TRUE(role == static_cast<IRegister*>(regs.nullDouble.get()) ||
                        role == static_cast<IRegister*>(regs.nullInt.get()));
            EXPECT_TRUE(role->getHWReg()->isNop());
        }
        for (auto* role : {&regs.boost_lpf, &regs.cslow_a}) EXPECT_EQ(*role, regs.nullDouble);
        for (auto* role : {&regs.iclamp_en, &regs.rseries100_en, &regs.force_divider}) EXPECT_EQ(*role, regs.nullInt);
        regs.resetAll();
        EXPECT_TRUE(hw.writes.empty());

        // Absent roles of one kind share one placeholder: a value set through
        // one reads back through the others and reaches no device.
        regs.cfast->setValue(0, 1.0);
        EXPECT_DOUBLE_EQ(regs.bessel_a->getValue(0), 1.0);
        EXPECT_TRUE(hw.writes.empty());
    }
}

TEST(RegistersSelectors, MapPublicSelectorsToRoles) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA});
    Registers& regs = hw.registers;
    regs.buildCommon();
    // Give each real role a register of its own so that the mapping shows.
    std::vector<std::pair<int, DoubleRole*>> expected = {
        {PELMORA_REG_CFAST, &regs.cfast},         {PELMORA_REG_CSLOW_A, &regs.cslow_a},
        {PELMORA_REG_CSLOW_B, &regs.cslow_b},     {PELMORA_REG_CSLOW_C, &regs.cslow_c},
        {PELMORA_REG_CSLOW_D, &regs.cslow_d},     {PELMORA_REG_RSERIES, &regs.rseries},
        {PELMORA_REG_LEAK, &regs.leak},           {PELMORA_REG_JP, &regs.jp},
        {PELMORA_REG_JP_FINE, &regs.jp_fine},     {PELMORA_REG_LEAK_FINE, &regs.leak_fine},
        {PELMORA_REG_ICMD_OFFSET, &regs.icmd_adj}, {PELMORA_REG_BOOST_FREQ, &regs.boost_freq},
        {PELMORA_REG_BOOST_GAIN, &regs.boost_gain},
    };
    // A role without a register of its own holds the shared nullDouble, so two swapped selectors
    // would compare equal.
    for (auto& [selector, role] : expected)
        regs.add(*role, new RegisterDouble(&hw, 0, 1, new FPGAReg(&hw, L"r", selector, 0), "", L""));
    for (auto& [selector, role] : expected) EXPECT_EQ(regs.getRegister(selector), role->get()) << selector;
    EXPECT_EQ(regs.getRegister(13), nullptr);
    EXPECT_EQ(regs.getRegister(-1), nullptr);

    const std::vector<std::pair<int, IntRole*>> enables = {
        {PELMORA_REG_CSLOW_A, &regs.cslow_a_en}, {PELMORA_REG_CSLOW_B, &regs.cslow_b_en},
        {PELMORA_REG_CSLOW_C, &regs.cslow_c_en}, {PELMORA_REG_CSLOW_D, &regs.cslow_d_en},
        {PELMORA_REG_RSERIES, &regs.rseries_en}, {PELMORA_REG_LEAK, &regs.leak_en},
        {PELMORA_REG_JP, &regs.jp_en},           {PELMORA_REG_JP_FINE, &regs.jp_fine_en},
    };
    for (auto& [selector, role] : enables) EXPECT_EQ(regs.getEnableRegister(selector), role->get()) << selector;
    // The placeholder, not null, for a role the model lacks.
    EXPECT_EQ(regs.getEnableRegister(PELMORA_REG_JP_FINE), regs.nullInt.get());
    EXPECT_TRUE(regs.getEnableRegister(PELMORA_REG_JP_FINE)->getHWReg()->isNop());
    // Five selectors of the first list, PELMORA_REG_CFAST among them, have no entry in the second:
    // a register may exist without an enable. A caller has to check for null here, as the
    // placeholder stands in for a role that the model lacks, not for a selector without an enable.
    for (int selector : {0, 9, 10, 11, 12, 13, -1})
        EXPECT_EQ(regs.getEnableRegister(selector), nullptr) << selector;
}

// A small table of five rows over three buses and one choice.
void addSmallTable(FakeHardware& hw) {
    Registers& r = hw.registers;
    r.add(r.cfast, new RegisterDouble(&hw, 0, 300, new I2CReg(&hw, L"CFast", 0x30, 0), "###.#", L"pF"));
    r.add(r.jp, new RegisterDoubleRev(&hw, -127, 128, new I2CReg(&hw, L"JP", 0x20, 128), "###", L"mV"));
    auto gain = r.add(r.gain, new RegisterInt(&hw, 255, new FPGAReg(&hw, L"gain", 0x09, 4), "", L""));
    r.add(r.hwinput, new RegisterInt(&hw, 255, new I2CioReg(&hw, L"hwinput", 0x01, 0), "", L""));
    // The choice comes after its target, because add returns the register it needs and resetAll
    // follows the order of adding. With the two swapped, a reset would leave gain at its own
    // default 4 while the choice reports index 2, whose code is 1.
    r.add(r.gain_choice, new RegisterChoice(&hw, gain, 2, {4, 2, 1, 0}));
}

TEST(RegistersReset, WritesEveryDefaultInListOrder) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA, .nchans = 2});
    // The build has to come first, since it discards whatever was added before it.
    hw.registers.build();
    addSmallTable(hw);
    hw.registers.resetAll();
    // Each register sends one write for both channels. The fifth comes from the choice: its
    // default index 2 picks code 1 out of {4, 2, 1, 0} and replaces the 4 written to gain before.
    const std::vector<Write> expected = {
        {Bus::I2C, ALL, 0x30, 0, L"CFast"}, {Bus::I2C, ALL, 0x20, 128, L"JP"}, {Bus::Reg, ALL, 0x09, 4, L"gain"},
        {Bus::I2Cio, ALL, 0x01, 0, L"hwinput"}, {Bus::Reg, ALL, 0x09, 1, L"gain"},
    };
    EXPECT_EQ(hw.writes, expected);
    EXPECT_EQ(hw.registers.gain_choice->getValue(1), 2);
}

TEST(RegistersReset, RebuildReplacesThePreviousTable) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA, .nchans = 2});
    hw.registers.build();
    addSmallTable(hw);
    auto old_cfast = hw.registers.cfast;
    hw.registers.build();
    EXPECT_TRUE(hw.registers.registerList.empty());
    EXPECT_EQ(hw.registers.cfast, hw.registers.nullDouble);
    // List and role have both let go of the register; a pointer left in either would raise the
    // count.
    EXPECT_EQ(old_cfast.use_count(), 1);  // only this test still holds it
    hw.registers.resetAll();
    EXPECT_TRUE(hw.writes.empty());
}

TEST(RegistersReset, RebuildingAModelTableDoesNotRepeatWrites) {
    for (int model : {PELMORA_HW_MODEL_KORVAL, PELMORA_HW_MODEL_GORLANDE, PELMORA_HW_MODEL_SALVINE}) {
        SCOPED_TRACE(model);
        FakeHardware hw({.model = model, .nchans = 4});
        hw.registers.build();
        const std::size_t listed = hw.registers.registerList.size();
        hw.registers.resetAll();
        const std::vector<Write> first = hw.writes;
        EXPECT_FALSE(first.empty());
        // Cleared before the second build, not after it, so that both records span a build and a
        // reset. Rows left over from the first build would show as extra writes.
        hw.clear();
        hw.registers.build();
        EXPECT_EQ(hw.registers.registerList.size(), listed);
        hw.registers.resetAll();
        EXPECT_EQ(hw.writes, first);
    }
}

TEST(RegistersListeners, OffsetListenerOnPlaceholdersHearsEveryAbsentRole) {
    // Without a table, leak, leak_fine, jp and jp_fine share the real
    // placeholder (four connections) and source_choice the integer one.
    FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA, .nchans = 2});
    Registers& regs = hw.registers;
    regs.build();
    regs.jp->setValue(ALL, 5.0);
    regs.leak->setValue(1, 0.5);
    regs.source_choice->setValue(0, 1);
    // Each set of the shared real placeholder runs the listener four times with the channel given,
    // and the integer one adds a single 0: 4 + 4 + 1 entries.
    EXPECT_EQ(hw.offset_updates, (std::vector<int>{ALL, ALL, ALL, ALL, 1, 1, 1, 1, 0}));
    // A second build connects to fresh placeholders: nothing doubles.
    regs.build();
    hw.clear();
    regs.jp->setValue(0, 0.0);
    // Had the earlier connections carried over, there would be eight.
    EXPECT_EQ(hw.offset_updates.size(), 4u);
    EXPECT_TRUE(hw.writes.empty());
}

TEST(RegistersListeners, OffsetListenerFollowsTheTableRegisters) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_KORVAL, .nchans = 2});
    hw.registers.build();
    hw.clear();
    hw.registers.jp->setValue(ALL, 5.0);
    // Here jp has a register of its own, so one set gives one update, even for all channels, where
    // the shared placeholder gave four.
    EXPECT_EQ(hw.offset_updates, std::vector<int>{ALL});
    hw.registers.cfast->setValue(1, 5.0);  // not an offset register
    EXPECT_EQ(hw.offset_updates, std::vector<int>{ALL});
}

TEST(RegistersBankSelect, AnswersFromTheGroupRegister) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA, .nchans = 3});
    Registers& regs = hw.registers;
    regs.build();
    ::testing::internal::CaptureStdout();
    // Without a register in the group the bank reads as 0 but does not count as uniform, so a
    // caller cannot take one channel's answer for all.
    EXPECT_EQ(regs.getBankSelect(0x35, 2), 0);
    EXPECT_FALSE(regs.isBankSelectUniform(0x35));
    EXPECT_EQ(regs.getBankSelect(0, 0), 0);

    auto source = regs.add(regs.hwinput0, new RegisterInt(&hw, 255, new I2CioReg(&hw, L"Source", 0, 0), "", L""));
    auto hpf = regs.add(regs.hpf, new RegisterInt(&hw, 255, new I2CioReg(&hw, L"HPF", 48, 0), "", L""));
    regs.bankSelect[0] = source;
    regs.bankSelect[3] = hpf;
    source->setValue(ALL, 2);
    hpf->setValue(ALL, 1);
    // Channel 1 now differs from the rest, which makes group 3 non-uniform further down.
    hpf->setValue(1, 3);
    // The upper four bits of the address pick the group: 0x0F >> 4 is 0 and leads to source, 0x35
    // >> 4 is 3 and leads to hpf. The lower four play no part.
    EXPECT_EQ(regs.getBankSelect(0x0F, 1), 2);
    EXPECT_EQ(regs.getBankSelect(0, 0), 2);
    EXPECT_EQ(regs.getBankSelect(0x35, 1), 3);
    EXPECT_EQ(regs.getBankSelect(0x35, 2), 1);
    EXPECT_TRUE(regs.isBankSelectUniform(0x01));
    EXPECT_FALSE(regs.isBankSelectUniform(0x3A));
    EXPECT_EQ(regs.getBankSelect(0x45, 0), 0);  // a group without a register
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing on the host's standard output
}

TEST(RegistersListeners, LimitCSlowBAndRefreshRseries) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA, .nchans = 2});
    Registers& regs = hw.registers;
    regs.build();
    regs.add(regs.cslow_b, new RegisterDouble(&hw, 0, 255, new I2CReg(&hw, L"CSlowB", 0x22, 0), "", L"pF"));
    regs.add(regs.rseries, new RegisterDouble(&hw, 0, 255, new I2CReg(&hw, L"RSeries", 0x02, 0), "", L"kOhm"));
    regs.cslow_b->setValue(0, 2.0);
    regs.cslow_b->setValue(1, 7.0);
    // The two channels get different codes, so that a refresh of channel 1 that sent channel 0's 9
    // would show.
    regs.rseries->setValue(0, 9.0);
    regs.rseries->setValue(1, 4.0);
    hw.clear();
    // Channel 0 holds 2 and is raised to 3; channel 1 holds 7 and needs no write. The three calls
    // therefore leave two records.
    regs.limitCSlowB(0);
    regs.limitCSlowB(1);
    // The refresh re-sends the written channel's own code, never channel 0's.
    regs.refreshRseries(1);
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::I2C, 0, 0x22, 3, L"CSlowB"}, {Bus::I2C, 1, 0x02, 4, L"RSeries"}}));
}

}  // namespace
}  // namespace DariduzUVO
