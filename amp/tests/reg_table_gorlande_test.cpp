// Register table of the Gorlande, also run by the Zuk for two of its boards.
#include "reg_table_fixture.h"

namespace DariduzUVO::tabletest {
namespace {

// Compares the register table built for the Gorlande with literal expected rows, one row per
// register role. gorlandeGolden supplies those rows, with the CSlow maximum as the one cell that
// varies, and the first test checks them against a freshly built table for four variants. The gain
// test compares the label and resistance lists, including those of two Zuk boards. The last test
// resets the fake hardware and reads its recorded writes, first for the defaults and then for the
// codes that the gain and source choices send.
std::vector<Golden> gorlandeGolden(double cslow_max) {
    return {
        D(TROLE_D(cfast), L"CFast", L"pF", 0, 200, Back::I2C, 0x30, 0),
        D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, cslow_max, Back::I2C, 0x33, 0),
        D(TROLE_D(cslow_b), L"CSlowB", L"pF", 0, cslow_max, Back::I2C, 0x31, 0),
        D(TROLE_D(cslow_c), L"CSlowC", L"pF", 0, cslow_max, Back::I2C, 0x32, 0),
        D(TROLE_D(jp), L"JP", L"mV", -128, 127, Back::I2C, 0x00, 128),
        D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 10000, Back::I2C, 0x01, 0),
        D(TROLE_D(bessel_a), L"bessel", L"kHz", 792, 159155, Back::I2C, 0x02, 58),
        D(TROLE_D(bessel_b), L"besselB", L"kHz", 792, 159155, Back::I2C, 0x03, 58),
        Derived(TROLE_D(bessel), Cls::DPair, L"bessel", Back::I2C, 0x02),
        I(TROLE_I(vcmd_select), L"vcmd_select", 255, Back::FPGA, 0x1f, 0),
        I(TROLE_I(jp_en), L"jp_en", 1, Back::FPGA, 0x14, 0),
        I(TROLE_I(rseries_en), L"rseries_en", 1, Back::FPGA, 0x12, 0),
        I(TROLE_I(zap_en), L"zap_en", 1, Back::FPGA, 0x13, 0),
        I(TROLE_I(gain), L"gain", 255, Back::FPGA, 0x10, 0),
        Derived(TROLE_I(gain_choice), Cls::Choice, L"gain", Back::FPGA, 0x10),
        I(TROLE_I(hwinput), L"hwinput", 255, Back::FPGA, 0x11, 0),
        Derived(TROLE_I(source_choice), Cls::Choice, L"hwinput", Back::FPGA, 0x11),
    };
}

TEST(GorlandeTable, RegistersByVariant) {
    struct Case {
        int variant;
        double cslow_max;
    };
    // Variants 0, 1 and 0x81 share the 82 pF limit on the three CSlow rows, while 0x80 gets 75 pF.
    for (const Case& c : {Case{0, 82}, Case{1, 82}, Case{0x81, 82}, Case{0x80, 75}}) {
        SCOPED_TRACE(c.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_GORLANDE, c.variant);
        expectTable(hw->registers, gorlandeGolden(c.cslow_max));
        // Derived registers have list entries of their own beside the registers they act on, so
        // the Bessel pair and the two choices count towards the 17.
        EXPECT_EQ(hw->registers.registerList.size(), 17u);
    }
}

TEST(GorlandeTable, GainListsByModelAndVariant) {
    struct Case {
        int model, variant;
        std::vector<std::wstring> labels;
        std::vector<double> ohms;
    };
    // Labels are nominal and the resistances are not always equal to them: "100M" goes with
    // 91000000. The "N/A" position repeats the 1G resistance, which keeps both lists at four
    // entries.
    const std::vector<std::wstring> gorlande = {L"100M", L"500M", L"1G", L"N/A"};
    const std::vector<double> gorlande_ohms = {91000000.0, 500000000.0, 1e9, 1e9};
    const Case cases[] = {
        {PELMORA_HW_MODEL_GORLANDE, 0, gorlande, gorlande_ohms},
        {PELMORA_HW_MODEL_GORLANDE, 0x81, gorlande, gorlande_ohms},  // 0x81 matters on a Zuk only
        {PELMORA_HW_MODEL_ZUK, 0x81, {L"5M", L"500M", L"5G", L"N/A"}, {5000000.0, 500000000.0, 5e9, 5e9}},
        {PELMORA_HW_MODEL_ZUK, 2, gorlande, gorlande_ohms},
    };
    for (const Case& c : cases) {
        // The trace needs both numbers, because variant 0x81 occurs under both models with
        // different lists.
        SCOPED_TRACE(::testing::Message() << "model " << c.model << " variant " << c.variant);
        auto hw = buildTable(c.model, c.variant);
        EXPECT_EQ(hw->gain_labels, c.labels);
        EXPECT_EQ(hw->gain_resistances, c.ohms);
    }
}

TEST(GorlandeTable, ResetDefaultsAndChoices) {
    auto hw = buildAndReset(PELMORA_HW_MODEL_GORLANDE, 0);
    Registers& regs = hw->registers;
    // The Bessel pair's default is the 3.1 kHz code of the smaller capacitance.
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 0x02), (std::vector<int>{58, 58}));
    // Two writes per stage are expected, one from the stage's own register and one from the pair
    // that drives both stages.
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 0x03), (std::vector<int>{58, 58}));
    EXPECT_EQ(lastAt(*hw, WBus::I2C, 0x00), 128);
    // The range of 255 mV is spread over 255 steps, so one step is 1 mV and raw 128 reads as -128
    // + 128 = 0 mV.
    EXPECT_DOUBLE_EQ(regs.jp->getValue(0), 0.0);
    EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x10), 1);  // gain choice index 0
    EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x11), 0);

    // Position is the choice index and the value is the code sent. Index 3 repeats the code of
    // index 2 in both lists, so the "N/A" gain selects the same code as 1G.
    const int gain_codes[] = {1, 2, 4, 4};
    const int source_codes[] = {0, 1, 2, 2};
    for (int index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        regs.gain_choice->setValue(3, index);
        regs.source_choice->setValue(3, index);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x10, 3), gain_codes[index]);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x11, 3), source_codes[index]);
    }
}

}  // namespace
}  // namespace DariduzUVO::tabletest
