// Register table of the Salvine: separate gain and input switches, each with
// its own two-way choice.
#include "reg_table_fixture.h"

namespace DariduzUVO::tabletest {
namespace {

// Expected registers of a Salvine, where only the default of vclamp_en depends on the variant.
// Defaults are codes: the reversed JP at 128 stands for 128 - 128 = 0 mV, and besselA at 64 for
// 792 + 64 * 158363 / 255, about 40538 kHz. Derived rows have no range or default; they name the
// register they work through, so their label and address repeat an earlier row. An address is
// unique only together with its back end.
std::vector<Golden> salvineGolden(int vclamp_default) {
    return {
        I(TROLE_I(vcmd_select), L"vcmd_select", 255, Back::FPGA, 0x1f, 0),
        D(TROLE_D(cfast), L"CFast", L"pF", 0, 200, Back::I2C, 0x30, 0),
        D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 47, Back::I2C, 0x31, 0),
        D(TROLE_D(cslow_b), L"CSlowB", L"pF", 0, 47, Back::I2C, 0x21, 0),
        D(TROLE_D(cslow_c), L"CSlowC", L"pF", 0, 47, Back::I2C, 0x22, 0),
        D(TROLE_D(cslow_d), L"CSlowD", L"pF", 0, 47, Back::I2C, 0x23, 0),
        Rev(TROLE_D(jp), L"JP", L"mV", -127, 128, Back::I2C, 0x20, 128),
        I(TROLE_I(jp_en), L"jp_en", 1, Back::FPGA, 0x05, 1),
        D(TROLE_D(leak), L"Leak", L"units", 0, 255, Back::I2C, 0x32, 0),
        I(TROLE_I(leak_en), L"leak_en", 1, Back::FPGA, 0x06, 0),
        I(TROLE_I(vclamp_en), L"vclamp_en", 1, Back::FPGA, 0x01, vclamp_default),
        D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 20000, Back::I2C, 0x02, 0),
        I(TROLE_I(rseries_en), L"rseries_en", 1, Back::FPGA, 0x03, 0),
        I(TROLE_I(rcomp2_en), L"rcomp2_en", 1, Back::FPGA, 0x02, 0),
        D(TROLE_D(bessel_a), L"besselA", L"kHz", 792, 159155, Back::I2C, 0x00, 64),
        D(TROLE_D(bessel_b), L"besselB", L"kHz", 792, 159155, Back::I2C, 0x03, 64),
        I(TROLE_I(gain0), L"gain0", 255, Back::FPGA, 0x0b, 0),
        I(TROLE_I(gain1), L"gain1", 255, Back::FPGA, 0x0c, 0),
        I(TROLE_I(gain2), L"gain2", 255, Back::FPGA, 0x0d, 0),
        I(TROLE_I(gain3), L"gain3", 255, Back::FPGA, 0x0e, 0),
        I(TROLE_I(hwinput0), L"hwinput0", 255, Back::FPGA, 0x08, 0),
        I(TROLE_I(hwinput1), L"hwinput1", 255, Back::FPGA, 0x09, 0),
        Derived(TROLE_I(hwinput0_choice), Cls::Choice, L"hwinput0", Back::FPGA, 0x08),
        Derived(TROLE_I(hwinput1_choice), Cls::Choice, L"hwinput1", Back::FPGA, 0x09),
        Derived(TROLE_D(bessel), Cls::DPair, L"besselA", Back::I2C, 0x00),
        Derived(TROLE_I(gain0_choice), Cls::Choice, L"gain0", Back::FPGA, 0x0b),
        Derived(TROLE_I(gain1_choice), Cls::Choice, L"gain1", Back::FPGA, 0x0c),
        Derived(TROLE_I(gain2_choice), Cls::Choice, L"gain2", Back::FPGA, 0x0d),
        Derived(TROLE_I(gain3_choice), Cls::Choice, L"gain3", Back::FPGA, 0x0e),
    };
}

TEST(SalvineTable, RegistersByVariant) {
    // Variants 0 and 1 share one table; 0x80 differs from them in the default of vclamp_en alone.
    for (int variant : {0, 1, 0x80}) {
        SCOPED_TRACE(variant);
        auto hw = buildTable(PELMORA_HW_MODEL_SALVINE, variant);
        expectTable(hw->registers, salvineGolden(variant == 0x80 ? 0 : 1));
        // Labels and resistances are parallel lists with the same index. The label is a nominal
        // value and the resistance the one used as a number, so "10M" goes with 9998000 and the
        // two need not agree exactly.
        EXPECT_EQ(hw->gain_labels, (std::vector<std::wstring>{L"10M", L"100M", L"1G", L"5G"}));
        EXPECT_EQ(hw->gain_resistances, (std::vector<double>{9998000.0, 99800000.0, 1e9, 5e9}));
    }
}

// Checks what a reset leaves on the buses, which is not always the register's own default. The
// table gives gain0 and hwinput0 the default code 0, yet they end at 2, because their choices
// default to index 1 and that index stands for code 2.
TEST(SalvineTable, ResetSwitchesTheEnablesAndFirstSwitches) {
    struct Case {
        int variant;
        int vclamp;
    };
    for (const Case& c : {Case{0, 1}, Case{0x80, 0}}) {
        SCOPED_TRACE(c.variant);
        auto hw = buildAndReset(PELMORA_HW_MODEL_SALVINE, c.variant);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x05), 1);  // jp_en
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x01), c.vclamp);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x08), 2);  // hwinput0: choice default index 1
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x0b), 2);  // gain0: choice default index 1
        // The remaining input and gain switches end at code 0, so only the first of each group is
        // moved by its choice.
        for (int address : {0x09, 0x0c, 0x0d, 0x0e}) EXPECT_EQ(lastAt(*hw, WBus::Reg, address), 0) << address;
        // rseries (I2C 0x02) and rcomp2_en (FPGA 0x02) are different devices.
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 0x02), (std::vector<int>{0}));
        // The full list of writes is compared rather than the last one, so a stray write meant for
        // the other bus would show up as an extra entry.
        EXPECT_EQ(valuesAt(*hw, WBus::Reg, 0x02), (std::vector<int>{0}));
        // No computed Bessel default here.
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 0x00), 64);
        // Reads the reversed register back in millivolts: the reset code 128 has to come out as
        // zero.
        EXPECT_DOUBLE_EQ(hw->registers.jp->getValue(0), 0.0);
    }
}

// Each choice has two positions, index 0 for code 0 and index 1 for code 2. The writes go to
// channel 1 and are looked up for that channel, so the result does not rest on channel 0.
TEST(SalvineTable, EveryChoiceSwitchesBetweenCodes0And2) {
    auto hw = buildAndReset(PELMORA_HW_MODEL_SALVINE, 0);
    Registers& regs = hw->registers;
    struct Case {
        IntRole Registers::*choice;
        int address;
    };
    const Case cases[] = {{&R::hwinput0_choice, 0x08}, {&R::hwinput1_choice, 0x09}, {&R::gain0_choice, 0x0b},
                          {&R::gain1_choice, 0x0c},    {&R::gain2_choice, 0x0d},    {&R::gain3_choice, 0x0e}};
    // Index 1 is chosen first and index 0 second. The gain1 to gain3 and hwinput1 switches are
    // already at 0 after the reset, so choosing 0 first would prove nothing; after a 2, the final
    // 0 must come from a new write.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        (regs.*c.choice)->setValue(1, 1);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, c.address, 1), 2);
        (regs.*c.choice)->setValue(1, 0);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, c.address, 1), 0);
    }
}

}  // namespace
}  // namespace DariduzUVO::tabletest
