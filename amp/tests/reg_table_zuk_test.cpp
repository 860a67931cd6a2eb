// Register table of the Zuk: the Gorlande boards, the ten-gain board with a
// six-stage Bessel filter, and the boards with compensation registers.
#include "reg_table_fixture.h"

namespace DariduzUVO::tabletest {
namespace {

// The six filter stages share one default code but not one run of addresses: the first two sit at
// 49 and 51, the other four at 16 to 19. Code 31 stands for 792 + 31 * 158363 / 255, about
// 20043.97 kHz.
std::vector<Golden> bessel6(int raw) {
    return {
        D(TROLE_D(bessel_a), L"besselA", L"kHz", 792, 159155, Back::I2C, 49, raw),
        D(TROLE_D(bessel_b), L"besselB", L"kHz", 792, 159155, Back::I2C, 51, raw),
        D(TROLE_D(bessel_c), L"besselC", L"kHz", 792, 159155, Back::I2C, 16, raw),
        D(TROLE_D(bessel_d), L"besselD", L"kHz", 792, 159155, Back::I2C, 17, raw),
        D(TROLE_D(bessel_e), L"besselE", L"kHz", 792, 159155, Back::I2C, 18, raw),
        D(TROLE_D(bessel_f), L"besselF", L"kHz", 792, 159155, Back::I2C, 19, raw),
        Derived(TROLE_D(bessel), Cls::DPair, L"besselA", Back::I2C, 49),
    };
}

// The ten-gain board: six filter stages plus the switches and two reversed JP registers. Both rest
// at code 128 for 0 mV, the coarse one by 256 - 128 * 2 and the fine one by 5.12 - 128 * 0.04.
std::vector<Golden> zukF() {
    return amend(bessel6(31), {
                                  I(TROLE_I(gain), L"gain", 255, Back::FPGA, 16, 0),
                                  Derived(TROLE_I(gain_choice), Cls::Choice, L"gain", Back::FPGA, 16),
                                  I(TROLE_I(hwinput), L"hwinput", 255, Back::FPGA, 17, 0),
                                  Derived(TROLE_I(source_choice), Cls::Choice, L"hwinput", Back::FPGA, 17),
                                  I(TROLE_I(jp_en), L"jp_en", 1, Back::FPGA, 20, 0),
                                  Rev(TROLE_D(jp), L"JP", L"mV", -254, 256, Back::I2C, 48, 128),
                                  Rev(TROLE_D(jp_fine), L"jp_fine", L"mV", -5.08, 5.12, Back::I2C, 50, 128),
                                  I(TROLE_I(zap_en), L"zap_en", 1, Back::FPGA, 19, 0),
                              });
}

// The compensation board, also the base from which two other tables are derived. It uses I2C
// addresses 49 and 51 for CSlowA and RSeries, where the ten-gain board has filter stages, so an
// address means nothing without its variant.
std::vector<Golden> zukC() {
    return {
        D(TROLE_D(cfast), L"CFast", L"pF", 0, 100, Back::I2C, 48, 0),
        D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 75, Back::I2C, 49, 0),
        D(TROLE_D(cslow_b), L"CSlowB", L"pF", 0, 75, Back::I2C, 50, 0),
        I(TROLE_I(rseries_en), L"rseries_en", 1, Back::FPGA, 18, 0),
        D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 20000, Back::I2C, 51, 0),
        I(TROLE_I(gain), L"gain", 255, Back::FPGA, 16, 0),
        Derived(TROLE_I(gain_choice), Cls::Choice, L"gain", Back::FPGA, 16),
        I(TROLE_I(hwinput), L"hwinput", 255, Back::FPGA, 17, 0),
        Derived(TROLE_I(source_choice), Cls::Choice, L"hwinput", Back::FPGA, 17),
    };
}

// Starts from zukC, adds six rows and removes the four named at the end, leaving CFast and the
// gain and input switches of the base. A change to zukC therefore reaches this table too.
std::vector<Golden> zukT() {
    return amend(zukC(),
                 {I(TROLE_I(zap_en), L"zap_en", 1, Back::FPGA, 19, 0), I(TROLE_I(jp_en), L"jp_en", 1, Back::FPGA, 20, 0),
                  D(TROLE_D(jp), L"JP", L"mV", -2048, 2047, Back::I2C, 0, 128),
                  D(TROLE_D(bessel_a), L"besselA", L"kHz", 792, 159155, Back::I2C, 2, 58),
                  D(TROLE_D(bessel_b), L"besselB", L"kHz", 792, 159155, Back::I2C, 3, 58),
                  Derived(TROLE_D(bessel), Cls::DPair, L"besselA", Back::I2C, 2)},
                 {"cslow_a", "cslow_b", "rseries_en", "rseries"});
}

TEST(ZukTable, RegistersByVariant) {
    const auto f = zukF();
    const auto c = zukC();
    // This board keeps RSeries but loses its enable switch, along with CFast and both CSlow
    // registers.
    const auto s = amend(zukC(), {}, {"cfast", "cslow_a", "cslow_b", "rseries_en"});
    const auto t = zukT();
    struct Case {
        int variant;
        // Points to one of the vectors above, which must outlive the cases; variants with equal
        // tables share one.
        const std::vector<Golden>* golden;
        // The size of registerList, which can exceed the number of expected roles because a
        // withdrawn register stays listed. Variant 128 has 9 - 4 = 5 roles but 9 entries, and
        // variant 4 has 9 - 4 + 6 = 11 roles but 9 + 6 = 15 entries.
        std::size_t listed;
    };
    const Case cases[] = {{3, &f, 16},  {130, &f, 16}, {128, &s, 9},
                          {4, &t, 15},  {0, &c, 9},    {1, &c, 9}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_ZUK, k.variant);
        expectTable(hw->registers, *k.golden);
        EXPECT_EQ(hw->registers.registerList.size(), k.listed);
    }
}

// Boards 2 and 129 are Gorlande boards whose vcmd_select role ends absent.
TEST(ZukTable, GorlandeBoards) {
    for (int variant : {2, 129}) {
        SCOPED_TRACE(variant);
        auto hw = buildTable(PELMORA_HW_MODEL_ZUK, variant);
        Registers& regs = hw->registers;
        EXPECT_EQ(regs.vcmd_select, regs.nullInt);
        EXPECT_EQ(regs.cslow_a->getHWReg()->address, 0x33);  // a Gorlande register
        EXPECT_EQ(regs.registerList.size(), 18u);
        // Drops the writes recorded so far, so that the list below holds only those of this reset.
        hw->clear();
        regs.resetAll();
        // One reset writes this address twice, first 0 and then 7. The order matters, since the
        // last write is the one that stays.
        EXPECT_EQ(valuesAt(*hw, WBus::Reg, 31), (std::vector<int>{0, 7}));
    }
}

// Labels are nominal, so "1G" on variant 3 goes with 833e6. A position labelled "N/A" still has a
// resistance, which keeps both lists equally long and every index usable in either.
TEST(ZukTable, GainLists) {
    struct Case {
        int variant;
        std::vector<std::wstring> labels;
        std::vector<double> values;
    };
    const Case cases[] = {
        {3,
         {L"5G", L"2.5G", L"1G", L"700M", L"500M", L"300M", L"100M", L"75M", L"20M", L"15M"},
         {5e9, 2.5e9, 833e6, 714e6, 455e6, 294e6, 98e6, 74.6e6, 19.9e6, 15.8e6}},
        {128, {L"250M", L"333M", L"500M", L"N/A"}, {250e6, 333e6, 500e6, 1e6}},
        {4, {L"500M", L"1.6G", L"8G", L"N/A"}, {506e6, 1.6e9, 8e9, 1e6}},
        {0, {L"400M", L"1G", L"2G", L"N/A"}, {400e6, 1e9, 2e9, 1e6}},
        {129, {L"5M", L"500M", L"5G", L"N/A"}, {5000000.0, 500000000.0, 5e9, 5e9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_ZUK, c.variant);
        EXPECT_EQ(hw->gain_labels, c.labels);
        EXPECT_EQ(hw->gain_resistances, c.values);
    }
}

TEST(ZukTable, ResetAndChoices) {
    {
        auto hw = buildAndReset(PELMORA_HW_MODEL_ZUK, 3);
        Registers& regs = hw->registers;
        for (int address : {49, 51, 16, 17, 18, 19}) EXPECT_EQ(lastAt(*hw, WBus::I2C, address), 31) << address;
        EXPECT_DOUBLE_EQ(regs.bessel_a->getDefault(), 20043.972549019607);
        // A request of 3.1 must give the same code, 31, that the stages have as their default.
        EXPECT_EQ(regs.besselFreq2Value(3.1), 31);  // the sixth stage selects the larger capacitance
        // A single write of 7 here, unlike the Gorlande boards, where a 0 comes before it.
        EXPECT_EQ(valuesAt(*hw, WBus::Reg, 31), (std::vector<int>{7}));
        // Gain index to switch code. The codes are not consecutive, for example index 5 gives 7
        // and index 9 gives 31, so an index must never be written to the switch directly.
        const int codes[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 31};
        for (int index = 0; index < 10; ++index) {
            regs.gain_choice->setValue(0, index);
            EXPECT_EQ(lastAt(*hw, WBus::Reg, 16, 0), codes[index]) << index;
        }
    }
    {
        // Board S: the withdrawn compensation registers still reset.
        auto hw = buildAndReset(PELMORA_HW_MODEL_ZUK, 128);
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 48), (std::vector<int>{0}));
        EXPECT_EQ(valuesAt(*hw, WBus::Reg, 18), (std::vector<int>{0}));
        // The fourth position, labelled "N/A" in this board's gain list, sends code 1 again, the
        // same as the first.
        const int codes[] = {1, 2, 4, 1};
        for (int index = 0; index < 4; ++index) {
            hw->registers.gain_choice->setValue(1, index);
            EXPECT_EQ(lastAt(*hw, WBus::Reg, 16, 1), codes[index]) << index;
        }
    }
    {
        auto hw = buildAndReset(PELMORA_HW_MODEL_ZUK, 4);
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 2), 58);
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 3), 58);
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 49), (std::vector<int>{0}));  // CSlowA, withdrawn
    }
}

}  // namespace
}  // namespace DariduzUVO::tabletest
