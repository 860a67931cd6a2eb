// Register table of the Korval: the registers of every role, the gain lists,
// the device writes of a full reset (p_en's three bit fields in particular)
// and the gain and source choices.
#include "reg_table_fixture.h"

namespace DariduzUVO::tabletest {
namespace {

// Compares the Korval's register table with literal expected rows and then follows its writes to
// the fake hardware. korvalGolden lists the rows in the order in which a reset writes them, and
// the first two tests compare rows and gain lists across variants. The reset test checks the
// complete sequence of writes, where three bit fields and the source choice all act on p_en and so
// depend on what was written before. The remaining tests set the choices and enables one at a
// time, and read the properties that a caller gets for a register selector.
std::vector<Golden> korvalGolden() {
    return {
        D(TROLE_D(cfast), L"CFast", L"pF", 0, 300, Back::I2C, 0x30, 0),
        D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 47, Back::I2C, 0x21, 0),
        D(TROLE_D(cslow_b), L"CSlowB", L"pF", 0, 47, Back::I2C, 0x22, 0),
        D(TROLE_D(cslow_c), L"CSlowC", L"pF", 0, 47, Back::I2C, 0x23, 0),
        D(TROLE_D(cslow_d), L"CSlowD", L"pF", 0, 47, Back::I2C, 0x31, 0),
        D(TROLE_D(leak), L"Leak", L"units", 0, 255, Back::I2C, 0x32, 0),
        D(TROLE_D(jp), L"JP", L"mV", -128, 127, Back::I2C, 0x20, 128),
        D(TROLE_D(chanoff), L"chanoff", L"mV?", 0, 255, Back::I2C, 0x01, 128),
        D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 20000, Back::I2C, 0x02, 0),
        D(TROLE_D(tau_fine), L"tau_fine", L"pF", 0, 47, Back::I2C, 0x33, 128),
        D(TROLE_D(bessel_a), L"besselA", L"kHz", 792, 159155, Back::I2C, 0x00, 58),
        D(TROLE_D(bessel_b), L"besselB", L"kHz", 792, 159155, Back::I2C, 0x03, 58),
        I(TROLE_I(gain), L"gain", 255, Back::FPGA, 0x09, 4),
        I(TROLE_I(tau_coarse), L"tau_coarse", 255, Back::FPGA, 0x0a, 15),
        I(TROLE_I(p_en), L"p_en", 255, Back::FPGA, 0x0b, 0),
        Derived(TROLE_I(hwinput), Cls::Field, L"p_en", Back::FPGA, 0x0b),
        Derived(TROLE_I(cslow_a_en), Cls::Field, L"p_en", Back::FPGA, 0x0b),
        I(TROLE_I(cslow_b_en), L"cslow_b_en", 1, Back::FPGA, 0x07, 0),
        I(TROLE_I(cslow_c_en), L"cslow_c_en", 1, Back::FPGA, 0x00, 0),
        I(TROLE_I(cslow_d_en), L"cslow_d_en", 1, Back::FPGA, 0x01, 0),
        I(TROLE_I(leak_en), L"leak_en", 1, Back::FPGA, 0x02, 0),
        I(TROLE_I(rseries_en), L"rseries_en", 1, Back::FPGA, 0x03, 0),
        I(TROLE_I(zap_en), L"zap_en", 1, Back::FPGA, 0x04, 0),
        I(TROLE_I(jp_en), L"jp_en", 1, Back::FPGA, 0x05, 0),
        I(TROLE_I(offset_en), L"offset_en", 1, Back::FPGA, 0x06, 0),
        I(TROLE_I(monitor_addr), L"monitor_addr", 255, Back::FPGA, 0x08, 24),
        Derived(TROLE_I(icmp_en), Cls::Field, L"p_en", Back::FPGA, 0x0b),
        Derived(TROLE_I(gain_choice), Cls::Choice, L"gain", Back::FPGA, 0x09),
        Derived(TROLE_I(source_choice), Cls::Choice, L"p_en", Back::FPGA, 0x0b),
        Derived(TROLE_D(bessel), Cls::DPair, L"besselA", Back::I2C, 0x00),
    };
}

// The variant changes none of the register rows here; what it does change, the gain lists, is
// checked in the next test.
TEST(KorvalTable, EveryVariantBuildsTheSameRegisters) {
    for (int variant : {0, 0x80, 1, 0x81}) {
        SCOPED_TRACE(variant);
        auto hw = buildTable(PELMORA_HW_MODEL_KORVAL, variant);
        expectTable(hw->registers, korvalGolden());
        EXPECT_EQ(hw->registers.registerList.size(), 30u);
        EXPECT_TRUE(hw->registers.bankSelect.empty());
    }
}

// Variant 0x81 has the 0x80 bit set and still gets the lists of variant 0, so the special lists
// belong to the exact number 0x80 and not to the bit.
TEST(KorvalTable, GainListsDependOnVariant0x80) {
    struct Case {
        int variant;
        std::vector<std::wstring> labels;
        std::vector<double> ohms;
    };
    // The same label can stand for different resistances: "100M" is 99000000 on variant 0x80 and
    // 95200000 on the other two. Label and resistance are matched by position.
    const Case cases[] = {
        {0x80, {L"100M", L"1.6G", L"5G", L"10G"}, {99000000.0, 1.667e9, 5e9, 1e10}},
        {0, {L"10M", L"100M", L"1G", L"2G"}, {9950000.0, 95200000.0, 1e9, 2e9}},
        {0x81, {L"10M", L"100M", L"1G", L"2G"}, {9950000.0, 95200000.0, 1e9, 2e9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_KORVAL, c.variant);
        EXPECT_EQ(hw->gain_labels, c.labels);
        EXPECT_EQ(hw->gain_resistances, c.ohms);
    }
}

// The whole reset, in list order: the fields write p_en one channel at a
// time, and the source choice finally clears the input field that the field's
// own default had set.
TEST(KorvalTable, ResetWritesEveryRegisterInTableOrder) {
    // Two channels keep the expected sequence short and still show which registers write once for
    // ALL and which write channel by channel.
    auto hw = buildAndReset(PELMORA_HW_MODEL_KORVAL, 0, 2);
    using W = FakeHardware::Write;
    // Follow p_en at 0x0b through the list: the register's default is 0, the input field makes it
    // 4, the disabled cslow_a_en adds bit 5 for 0x24, icmp_en leaves it there, and source index 0
    // clears the input bits, leaving 0x20. Moving a row in the table changes these intermediate
    // values, even where the final state stays the same.
    const std::vector<W> expected = {
        {WBus::I2C, ALL, 0x30, 0, L"CFast"},
        {WBus::I2C, ALL, 0x21, 0, L"CSlowA"},
        {WBus::I2C, ALL, 0x22, 0, L"CSlowB"},
        {WBus::I2C, ALL, 0x23, 0, L"CSlowC"},
        {WBus::I2C, ALL, 0x31, 0, L"CSlowD"},
        {WBus::I2C, ALL, 0x32, 0, L"Leak"},
        {WBus::I2C, ALL, 0x20, 128, L"JP"},
        {WBus::I2C, ALL, 0x01, 128, L"chanoff"},
        {WBus::I2C, ALL, 0x02, 0, L"RSeries"},
        {WBus::I2C, ALL, 0x33, 128, L"tau_fine"},
        {WBus::I2C, ALL, 0x00, 58, L"besselA"},
        {WBus::I2C, ALL, 0x03, 58, L"besselB"},
        {WBus::Reg, ALL, 0x09, 4, L"gain"},
        {WBus::Reg, ALL, 0x0a, 15, L"tau_coarse"},
        {WBus::Reg, ALL, 0x0b, 0, L"p_en"},
        {WBus::Reg, 0, 0x0b, 4, L"p_en"},  // hwinput field default 4
        {WBus::Reg, 1, 0x0b, 4, L"p_en"},
        {WBus::Reg, 0, 0x0b, 0x24, L"p_en"},  // cslow_a_en 0: bit 5 set
        {WBus::Reg, 1, 0x0b, 0x24, L"p_en"},
        {WBus::Reg, ALL, 0x07, 0, L"cslow_b_en"},
        {WBus::Reg, ALL, 0x00, 0, L"cslow_c_en"},
        {WBus::Reg, ALL, 0x01, 0, L"cslow_d_en"},
        {WBus::Reg, ALL, 0x02, 0, L"leak_en"},
        {WBus::Reg, ALL, 0x03, 0, L"rseries_en"},
        {WBus::Reg, ALL, 0x04, 0, L"zap_en"},
        {WBus::Reg, ALL, 0x05, 0, L"jp_en"},
        {WBus::Reg, ALL, 0x06, 0, L"offset_en"},
        {WBus::Reg, ALL, 0x08, 24, L"monitor_addr"},
        {WBus::Reg, 0, 0x0b, 0x24, L"p_en"},  // icmp_en 0
        {WBus::Reg, 1, 0x0b, 0x24, L"p_en"},
        {WBus::Reg, ALL, 0x09, 4, L"gain"},   // gain choice index 0
        {WBus::Reg, 0, 0x0b, 0x20, L"p_en"},  // source choice index 0: input field 0
        {WBus::Reg, 1, 0x0b, 0x20, L"p_en"},
        {WBus::I2C, ALL, 0x00, 58, L"besselA"},  // Bessel pair
        {WBus::I2C, ALL, 0x03, 58, L"besselB"},
    };
    // The whole vectors are compared, so an extra, missing or reordered write fails the test as
    // much as a wrong code does.
    EXPECT_EQ(hw->writes, expected);
    EXPECT_EQ(hw->registers.p_en->getValue(0), 0x20);
    // The field is read out of p_en: 0x20 has no input bits set, so hwinput reads 0 although its
    // own default was 4.
    EXPECT_EQ(hw->registers.hwinput->getValue(1), 0);
    EXPECT_DOUBLE_EQ(hw->registers.jp->getValue(0), 0.0);
}

TEST(KorvalTable, ChoicesWriteTheirCodes) {
    auto hw = buildAndReset(PELMORA_HW_MODEL_KORVAL, 0);
    Registers& regs = hw->registers;
    // The codes fall as the index rises, so index 0, the lowest gain, sends 4 and index 3 sends 0.
    const int gain_codes[] = {4, 2, 1, 0};
    for (int index = 0; index < 4; ++index) {
        hw->clear();
        regs.gain_choice->setValue(2, index);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0x09, 2), gain_codes[index]) << "gain index " << index;
        // Reading back turns the code into an index again, which works for all four positions
        // because the four codes differ.
        EXPECT_EQ(regs.gain_choice->getValue(2), index);
    }

    // The input field keeps the other bits of p_en.
    regs.icmp_en->setValue(1, 1);
    // Channel 1 still holds 0x20 from the reset, and icmp_en adds bit 3: 0x20 | 0x08 = 0x28.
    EXPECT_EQ(regs.p_en->getValue(1), 0x28);
    regs.cslow_a_en->setValue(1, 1);
    EXPECT_EQ(regs.p_en->getValue(1), 0x08);  // active-low enable clears bit 5
    // Source codes do not follow the index: index 1 sends 4 and index 3 sends 2. They occupy bits
    // 0 to 2 of p_en, clear of icmp_en in bit 3 and cslow_a_en in bit 5.
    const int source_codes[] = {0, 4, 1, 2};
    for (int index = 0; index < 4; ++index) {
        regs.source_choice->setValue(1, index);
        // The 0x08 is icmp_en, still on from above. Index 1 must therefore give 0x0c and index 3
        // must give 0x0a; a choice that wrote its bare code would switch icmp_en off.
        EXPECT_EQ(regs.p_en->getValue(1), 0x08 | source_codes[index]) << "source index " << index;
    }
    EXPECT_EQ(regs.p_en->getValue(0), 0x20);  // other channels untouched
}

// What a caller reads back of each register selector: units, limits, step and
// default, or an absent register for the roles the model lacks.
TEST(KorvalTable, RegisterPropertiesBySelector) {
    // No reset is needed here, since limits, step and default are properties of the table and not
    // values read from the device.
    auto hw = buildTable(PELMORA_HW_MODEL_KORVAL, 0);
    struct Case {
        int selector;
        bool supported;
        const wchar_t* units;
        double min, max, dflt;
    };
    // Roles that the Korval lacks still answer with usable properties: units "--", a range of 0 to
    // 1 and a default of 0.
    const Case cases[] = {
        {PELMORA_REG_CFAST, true, L"pF", 0, 300, 0},
        {PELMORA_REG_CSLOW_A, true, L"pF", 0, 47, 0},
        {PELMORA_REG_CSLOW_D, true, L"pF", 0, 47, 0},
        {PELMORA_REG_RSERIES, true, L"kOhm", 0, 20000, 0},
        {PELMORA_REG_LEAK, true, L"units", 0, 255, 0},
        {PELMORA_REG_JP, true, L"mV", -128, 127, 0},  // default raw 128: 0 mV
        {PELMORA_REG_JP_FINE, false, L"--", 0, 1, 0},
        {PELMORA_REG_LEAK_FINE, false, L"--", 0, 1, 0},
        {PELMORA_REG_ICMD_OFFSET, false, L"--", 0, 1, 0},
        {PELMORA_REG_BOOST_FREQ, false, L"--", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        IRegisterDouble* reg = hw->registers.getRegister(c.selector);
        // A selector without a register yields an object over a no-op hardware register, not null.
        // The assertion stops the test before the pointer is used.
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(!reg->getHWReg()->isNop(), c.supported);
        EXPECT_EQ(reg->getUnits(), c.units);
        EXPECT_DOUBLE_EQ(reg->getMin(), c.min);
        EXPECT_DOUBLE_EQ(reg->getMax(), c.max);
        // A range is divided into 255 steps, the span of an 8-bit code. CFast gets 300 / 255,
        // about 1.18 pF per step, and an absent register gets 1 / 255.
        EXPECT_DOUBLE_EQ(reg->getLsb(), (c.max - c.min) / 255.0);
        EXPECT_DOUBLE_EQ(reg->getDefault(), c.dflt);
    }
    // Enables: cslow_a's is the active-low field, jp_fine has none.
    EXPECT_EQ(hw->registers.getEnableRegister(PELMORA_REG_CSLOW_A), hw->registers.cslow_a_en.get());
    // A role without an enable gets a no-op register as well, so the result can be used without a
    // null test.
    EXPECT_TRUE(hw->registers.getEnableRegister(PELMORA_REG_JP_FINE)->getHWReg()->isNop());
}

}  // namespace
}  // namespace DariduzUVO::tabletest
