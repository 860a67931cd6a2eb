// Register table of the Merido: the head-select rows, then variant rows that
// replace or withdraw the compensation registers.
#include "reg_table_fixture.h"

namespace DariduzUVO::tabletest {
namespace {

// Baseline of fourteen rows that variants 0, 1 and 0x80 match unchanged. The other variants are
// written as changes to it, so an edit here moves their expectations too. JP is a reversed row:
// 128 steps of 1 mV down from 128 mV make its default code 128 mean 0 mV.
std::vector<Golden> headSelectGolden() {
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
        Derived(TROLE_I(source_choice), Cls::Exclusive, L"", Back::Nop, 0),
        I(TROLE_I(rseries_en), L"rseries_en", 1, Back::FPGA, 0x02, 0),
        I(TROLE_I(jp_en), L"jp_en", 1, Back::FPGA, 0x03, 0),
        I(TROLE_I(zap_en), L"zap_en", 1, Back::FPGA, 0x05, 0),
    };
}

TEST(MeridoTable, RegistersByVariant) {
    const auto common = headSelectGolden();
    // The step doubles to 2 mV, yet default code 128 still means zero, since 256 less 128 times 2
    // is 0. The fine row does the same in 0.04 mV steps: 5.12 less 128 times 0.04 is 0.
    const Golden jp_wide = Rev(TROLE_D(jp), L"JP", L"mV", -254, 256, Back::I2C, 0x33, 128);
    const Golden jp_fine = Rev(TROLE_D(jp_fine), L"jp_fine", L"mV", -5.08, 5.12, Back::I2C, 0x04, 128);
    // CFast moves from 0x32 to 0x30, the address of the common CSlowB, so both amended tables
    // below drop cslow_b.
    const Golden cfast = D(TROLE_D(cfast), L"CFast", L"pF", 0, 200, Back::I2C, 0x30, 0);
    // Leak takes the address 0x32 that CFast left, and RSeries goes from the shared I2C backing to
    // the plain one with half the range.
    const auto variant2 = amend(common,
                                {cfast, D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 200, Back::I2C, 0x31, 0),
                                 D(TROLE_D(leak), L"Leak", L"MOhm-1", 0, 2.0, Back::I2C, 0x32, 0), jp_wide, jp_fine,
                                 D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 10000, Back::I2C, 0x00, 0)},
                                {"cslow_b"});
    const auto variant0x81 = amend(common, {cfast, jp_wide, jp_fine}, {"cslow_a", "cslow_b", "rseries"});
    struct Case {
        int variant;
        const std::vector<Golden>* golden;
        std::size_t listed;
    };
    // The list keeps the registers that a variant replaces or withdraws and gains the new ones as
    // well, so it grows where the role table shrinks: 14 + 6 = 20 for variants 2 and 3, 14 + 3 =
    // 17 for 0x81 and 0x82.
    const Case cases[] = {{0, &common, 14},        {1, &common, 14},        {0x80, &common, 14},
                          {2, &variant2, 20},      {3, &variant2, 20},      {0x81, &variant0x81, 17},
                          {0x82, &variant0x81, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_MERIDO, c.variant);
        expectTable(hw->registers, *c.golden);
        EXPECT_EQ(hw->registers.registerList.size(), c.listed);
    }
}

TEST(MeridoTable, GainLists) {
    struct Case {
        int variant;
        std::vector<std::wstring> labels;
        std::vector<double> ohms;
    };
    // The labels are nominal and cannot stand in for the values: 100M means 91 MOhm on variants 0
    // and 4. The N/A positions carry 1 MOhm, which keeps both lists at four entries.
    const Case cases[] = {
        {0x81, {L"100M", L"5G", L"N/A", L"N/A"}, {100000000.0, 5e9, 1000000.0, 1000000.0}},
        {0x82, {L"100M", L"5G", L"N/A", L"N/A"}, {100000000.0, 5e9, 1000000.0, 1000000.0}},
        {2, {L"10M", L"50M", L"N/A", L"N/A"}, {10000000.0, 50000000.0, 1000000.0, 1000000.0}},
        {3, {L"10M", L"50M", L"N/A", L"N/A"}, {10000000.0, 50000000.0, 1000000.0, 1000000.0}},
        {0, {L"100M", L"1G", L"N/A", L"N/A"}, {91000000.0, 1e9, 1000000.0, 1000000.0}},
        {4, {L"100M", L"1G", L"N/A", L"N/A"}, {91000000.0, 1e9, 1000000.0, 1000000.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_MERIDO, c.variant);
        EXPECT_EQ(hw->gain_labels, c.labels);
        EXPECT_EQ(hw->gain_resistances, c.ohms);
    }
}

TEST(MeridoTable, ResetWritesDefaults) {
    for (int variant : {0, 2, 0x82}) {
        SCOPED_TRACE(variant);
        auto hw = buildAndReset(PELMORA_HW_MODEL_MERIDO, variant);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x1f), 7);
        // The gain row's own default is 0, so the 1 expected here has to come from a later write
        // in the same reset.
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x00), 1);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x01), 0);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x04), 0);
        EXPECT_DOUBLE_EQ(hw->registers.jp->getValue(0), 0.0);
        // Variant 0 has no fine row. The fine value is compared with a tolerance because its 0.04
        // mV step has no exact binary form.
        if (variant != 0) {
            EXPECT_EQ(lastAt(*hw, WBus::I2C, 0x04), 128);
            EXPECT_NEAR(hw->registers.jp_fine->getValue(0), 0.0, 1e-12);
        }
    }
    // Withdrawn roles still write their common registers' defaults.
    auto hw = buildAndReset(PELMORA_HW_MODEL_MERIDO, 0x82);
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 0x31), (std::vector<int>{0}));  // common CSlowA
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 0x30), (std::vector<int>{0, 0}));  // common CSlowB, variant CFast
}

}  // namespace
}  // namespace DariduzUVO::tabletest
