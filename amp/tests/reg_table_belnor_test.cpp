// Register table of the Belnor: the head-select rows and the variant rows that
// replace some of them.
#include "reg_table_fixture.h"

namespace DariduzUVO::tabletest {
namespace {

// The rows that the Belnor and the Merido share.
std::vector<Golden> headSelectGolden() {
    // These 14 rows are also the base that the variants amend, so a changed row here reaches each
    // variant that does not replace it.
    return {
        I(TROLE_I(vcmd_select), L"vcmd_select", 255, Back::FPGA, 0x1f, 7),
        D(TROLE_D(cfast), L"CFast", L"pF", 0, 200, Back::I2C, 0x32, 0),
        D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 75, Back::I2C, 0x31, 0),
        D(TROLE_D(cslow_b), L"CSlowB", L"pF", 0, 75, Back::I2C, 0x30, 0),
        Rev(TROLE_D(jp), L"JP", L"mV", -127, 128, Back::I2C, 0x33, 128),
        D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 20000, Back::I2CShared, 0x00, 0, 4),
        I(TROLE_I(gain), L"gain", 255, Back::FPGA, 0x00, 0),
        Derived(TROLE_I(gain_choice), Cls::Choice, L"gain", Back::FPGA, 0x00),
        I(TROLE_I(hwinput0), L"Head", 255, Back::FPGA, 0x01, 0),
        I(TROLE_I(hwinput1), L"Model 1", 255, Back::FPGA, 0x04, 0),
        // The reference register is the placeholder of `hwinput`.
        Derived(TROLE_I(source_choice), Cls::Exclusive, L"", Back::Nop, 0),
        I(TROLE_I(rseries_en), L"rseries_en", 1, Back::FPGA, 0x02, 0),
        I(TROLE_I(jp_en), L"jp_en", 1, Back::FPGA, 0x03, 0),
        I(TROLE_I(zap_en), L"zap_en", 1, Back::FPGA, 0x05, 0),
    };
}

// 510 mV over 255 steps is 2 mV a step. Code 128 is still 0 mV: 256 - 128 * 2.
Golden jpWide() { return Rev(TROLE_D(jp), L"JP", L"mV", -254, 256, Back::I2C, 0x33, 128); }
// The same layout with steps of 0.04 mV, so code 128 again means 0 mV: 5.12 - 128 * 0.04.
Golden jpFine() { return Rev(TROLE_D(jp_fine), L"jp_fine", L"mV", -5.08, 5.12, Back::I2C, 0x04, 128); }

TEST(BelnorTable, RegistersByVariant) {
    const auto common = headSelectGolden();
    // Leak takes over address 0x30, which CSlowB has in the common rows, so that role has to go
    // back to its placeholder.
    const auto variant1 = amend(common,
                                {D(TROLE_D(cfast), L"CFast", L"pF", 0, 200, Back::I2C, 0x32, 0),
                                 D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 200, Back::I2C, 0x31, 0),
                                 D(TROLE_D(leak), L"Leak", L"MOhm-1", 0, 0.5, Back::I2C, 0x30, 0), jpWide(),
                                 D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 10000, Back::I2CShared, 0x00, 0, 4)},
                                {"cslow_b"});
    // Compared with variant 1, CFast and Leak trade addresses, a fine JP is added, and the series
    // resistance is one plain device instead of one shared by four channels.
    const auto variant2 = amend(common,
                                {D(TROLE_D(cfast), L"CFast", L"pF", 0, 200, Back::I2C, 0x30, 0),
                                 D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 200, Back::I2C, 0x31, 0),
                                 D(TROLE_D(leak), L"Leak", L"MOhm-1", 0, 0.5, Back::I2C, 0x32, 0), jpWide(), jpFine(),
                                 D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 10000, Back::I2C, 0x00, 0)},
                                {"cslow_b"});
    // Same devices as variant 2; only the ranges of CSlowA and Leak are wider.
    const auto variant0x81 = amend(variant2,
                                   {D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 440, Back::I2C, 0x31, 0),
                                    D(TROLE_D(leak), L"Leak", L"MOhm-1", 0, 2.0, Back::I2C, 0x32, 0)});
    struct Case {
        int variant;
        const std::vector<Golden>* golden;
        std::size_t listed;  // registers in the container's list
    };
    // The list keeps the 14 common registers and adds the variant's own: 14 + 5 = 19 and 14 + 6 =
    // 20. It therefore holds more registers than the roles in use. Variant 3 gets the common
    // table, like variant 0.
    const Case cases[] = {{0, &common, 14},       {3, &common, 14},      {1, &variant1, 19},
                          {0x80, &variant1, 19}, {2, &variant2, 20},    {0x81, &variant0x81, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_BELNOR, c.variant);
        expectTable(hw->registers, *c.golden);
        EXPECT_EQ(hw->registers.registerList.size(), c.listed);
    }
}

TEST(BelnorTable, GainLists) {
    struct Case {
        int variant;
        std::vector<std::wstring> labels;
        std::vector<double> ohms;
    };
    // Labels and resistances run in parallel, one pair per gain index. In variants 2 and 0x81 the
    // position labelled 10M carries 8.6 megohms, so the resistance cannot be worked out from the
    // label.
    const Case cases[] = {
        {2, {L"10M", L"50M", L"N/A", L"N/A"}, {8600000.0, 50000000.0, 1000000.0, 1000000.0}},
        {0x81, {L"10M", L"50M", L"N/A", L"N/A"}, {8600000.0, 50000000.0, 1000000.0, 1000000.0}},
        {0x80, {L"10M", L"100M", L"N/A", L"N/A"}, {10000000.0, 100000000.0, 1000000.0, 1000000.0}},
        {1, {L"10M", L"100M", L"N/A", L"N/A"}, {10000000.0, 100000000.0, 1000000.0, 1000000.0}},
        {0, {L"10M", L"100M", L"N/A", L"N/A"}, {10000000.0, 100000000.0, 1000000.0, 1000000.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_BELNOR, c.variant);
        EXPECT_EQ(hw->gain_labels, c.labels);
        EXPECT_EQ(hw->gain_resistances, c.ohms);
    }
}

// Replaced registers stay in the list: a reset writes the common rows' codes
// first and the variant rows' after them.
TEST(BelnorTable, ResetWritesCommonThenVariantRows) {
    // Eight channels put two on each of the four shared series resistance addresses, so a wrong
    // channel-to-address mapping would show.
    auto hw = buildAndReset(PELMORA_HW_MODEL_BELNOR, 2, 8);
    EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x1f), 7);  // vcmd_select
    // The gain register's own default code is 0, so a last value of 1 shows that the choice was
    // reset after the register it drives. In the opposite order the gain would end at 0.
    EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x00), 1);  // gain choice index 0 writes code 1
    EXPECT_EQ(valuesAt(*hw, WBus::Reg, 0x01), (std::vector<int>{0, 0}));  // Head: its reset, then the choice
    EXPECT_EQ(valuesAt(*hw, WBus::Reg, 0x04), (std::vector<int>{0, 0}));  // Model 1

    // Address order of the I2C writes: common rows 0x32 0x31 0x30 0x33, the
    // shared series resistance per channel, then the variant rows.
    std::vector<int> i2c_all;
    // The shared back end writes channel by channel, so this filter leaves it out. The 0x00 at the
    // end of the list is the variant's own series resistance, written to all channels at once.
    for (const auto& w : hw->writes)
        if (w.bus == WBus::I2C && w.channel == ALL) i2c_all.push_back(w.address);
    EXPECT_EQ(i2c_all, (std::vector<int>{0x32, 0x31, 0x30, 0x33, 0x30, 0x31, 0x32, 0x33, 0x04, 0x00}));
    // The common series resistance serves four channels per device.
    for (int c = 0; c < 8; ++c) EXPECT_EQ(valuesAt(*hw, WBus::I2C, c % 4, c), (std::vector<int>{0})) << c;
    // The role now points at the variant's register, where default code 128 of -254..256 is 0 mV.
    EXPECT_DOUBLE_EQ(hw->registers.jp->getValue(0), 0.0);
    // Compared with a tolerance because -5.08 and 5.12 have no exact binary form.
    EXPECT_NEAR(hw->registers.jp_fine->getValue(0), 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(hw->registers.jp_fine->getLsb(), 0.04);
}

// The choice has no device of its own and works through the two enable registers. Index 2 turns on
// Model 1, index 0 turns both off.
TEST(BelnorTable, SourceChoiceSwitchesOneEnable) {
    auto hw = buildAndReset(PELMORA_HW_MODEL_BELNOR, 0);
    Registers& regs = hw->registers;
    using W = FakeHardware::Write;
    hw->clear();
    // Both enables are written each time, even Head, which was already 0. It is switched off
    // before Model 1 goes on, so the two are never on together during this change.
    regs.source_choice->setValue(1, 2);
    EXPECT_EQ(hw->writes, (std::vector<W>{{WBus::Reg, 1, 0x01, 0, L"Head"}, {WBus::Reg, 1, 0x04, 1, L"Model 1"}}));
    // The choice sets the enable through its register, so that register's cache follows and reads
    // 1 as well.
    EXPECT_EQ(regs.hwinput1->getValue(1), 1);
    hw->clear();
    regs.source_choice->setValue(1, 0);
    EXPECT_EQ(hw->writes, (std::vector<W>{{WBus::Reg, 1, 0x01, 0, L"Head"}, {WBus::Reg, 1, 0x04, 0, L"Model 1"}}));
    EXPECT_TRUE(regs.source_choice->getHWReg()->isNop());
}

}  // namespace
}  // namespace DariduzUVO::tabletest
