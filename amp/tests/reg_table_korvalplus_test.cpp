// Register table of the Korval Plus: the common rows, the variant rows of every
// board variant, the gain lists, the user-configuration rows of board 140, the
// boost rows of board 142 and the series-resistance refresh.
#include "reg_table_fixture.h"

namespace DariduzUVO::tabletest {
namespace {

// Checks the Korval Plus table as a set of common rows with per-variant changes laid over them.
// commonGolden holds the shared rows, variantCases gives the replaced rows and absent roles of a
// variant, and amend joins the two into the expected table. Later tests reset the fake hardware
// and compare recorded writes, where order matters because variant rows can reuse the address of a
// common row and the later write wins. Boards 131, 140 and 142 have tests of their own for the
// leak pair, the user configuration and the boost registers. The last test follows the listener
// that resends the series resistance.
std::vector<Golden> commonGolden() {
    return {
        I(TROLE_I(gain), L"gain", 255, Back::FPGA, 24, 4),
        Derived(TROLE_I(gain_choice), Cls::Choice, L"gain", Back::FPGA, 24),
        I(TROLE_I(hwinput), L"head select", 255, Back::FPGA, 25, 1),
        Derived(TROLE_I(source_choice), Cls::Choice, L"head select", Back::FPGA, 25),
        D(TROLE_D(icmd_adj), L"Icmd Adj", L"mV", -128, 127, Back::I2C, 51, 128),
        D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 10000, Back::I2C, 1, 0),
        I(TROLE_I(vcmd_en), L"vcmd_en", 1, Back::FPGA, 17, 1),
        I(TROLE_I(rseries_en), L"rseries_en", 1, Back::FPGA, 18, 0),
        I(TROLE_I(zap_en), L"zap_en", 1, Back::FPGA, 22, 0),
        I(TROLE_I(jp_en), L"jp_en", 1, Back::FPGA, 16, 0),
        I(TROLE_I(icmp_en), L"icmp_en", 1, Back::FPGA, 20, 0),
        I(TROLE_I(vcmd_slew1_en), L"vcmd_slew1_en", 1, Back::FPGA, 1, 0),
        I(TROLE_I(vcmd_slew2_en), L"vcmd_slew2_en", 1, Back::FPGA, 2, 0),
        I(TROLE_I(oocyte_en), L"oocyte_en", 1, Back::FPGA, 21, 0),
        D(TROLE_D(bessel_a), L"besselA", L"kHz", 792, 159155, Back::I2C, 0, 31),
        D(TROLE_D(bessel_b), L"besselB", L"kHz", 792, 159155, Back::I2C, 3, 31),
        D(TROLE_D(bessel_c), L"besselC", L"kHz", 792, 159155, Back::I2C, 16, 31),
        D(TROLE_D(bessel_d), L"besselD", L"kHz", 792, 159155, Back::I2C, 17, 31),
        D(TROLE_D(bessel_e), L"besselE", L"kHz", 792, 159155, Back::I2C, 18, 31),
        D(TROLE_D(bessel_f), L"besselF", L"kHz", 792, 159155, Back::I2C, 19, 31),
        Derived(TROLE_D(bessel), Cls::DPair, L"besselA", Back::I2C, 0),
        D(TROLE_D(cfast), L"CFast", L"pF", 0, 300, Back::I2C, 50, 0),
        D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 47, Back::I2C, 33, 0),
        D(TROLE_D(cslow_b), L"CSlowB", L"pF", 0, 47, Back::I2C, 34, 0),
        D(TROLE_D(cslow_c), L"CSlowC", L"pF", 0, 47, Back::I2C, 35, 0),
        D(TROLE_D(cslow_d), L"CSlowD", L"pF", 0, 37, Back::I2C, 48, 0),
        D(TROLE_D(leak), L"Leak", L"MOhm-1", 0, 0.5, Back::I2C, 49, 0),
        Rev(TROLE_D(jp), L"JP", L"mV", -127, 128, Back::I2C, 2, 128),
    };
}

// Cells of the variant rows: range maximum (or range) and I2C address.
Golden fast(double max, int a) { return D(TROLE_D(cfast), L"CFast", L"pF", 0, max, Back::I2C, a, 0); }
// The address is a parameter because CSlowA moves between boards: it is at 33 on variant 1, at 48
// on variant 128 and at 34 on variant 139.
Golden slowA(double max, int a) { return D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, max, Back::I2C, a, 0); }
Golden slowB(double max, int a) { return D(TROLE_D(cslow_b), L"CSlowB", L"pF", 0, max, Back::I2C, a, 0); }
Golden slowC(double max, int a) { return D(TROLE_D(cslow_c), L"CSlowC", L"pF", 0, max, Back::I2C, a, 0); }
Golden slowD(double max, int a) { return D(TROLE_D(cslow_d), L"CSlowD", L"pF", 0, max, Back::I2C, a, 0); }
Golden leak(double max, int a) { return D(TROLE_D(leak), L"Leak", L"MOhm-1", 0, max, Back::I2C, a, 0); }
// The scale is reversed, so the value is the maximum minus code times step. The limits are uneven
// so that raw 128 lands on zero: for -254 to 256 the step is 2, and 256 - 128 * 2 = 0 mV.
Golden jp(double min, double max) { return Rev(TROLE_D(jp), L"JP", L"mV", min, max, Back::I2C, 2, 128); }
// Same reversed scale with a step of 10.2 / 255 = 0.04 mV, so raw 128 gives 5.12 - 5.12 = 0 mV.
Golden jpFine(int a) { return Rev(TROLE_D(jp_fine), L"jp_fine", L"mV", -5.08, 5.12, Back::I2C, a, 128); }

// Roles withdrawn on these boards. The "bessel" entry has a second use: fixedBessel looks for it
// to decide which default code the six stages should have.
const std::vector<std::string> kFixedBessel = {"bessel", "cslow_b", "cslow_c", "cslow_d"};
// On variants 133 and 134 jp_fine uses I2C address 51, which is icmd_adj's address in the common
// table. Variant 138 has jp_fine at 32 and lacks the icmd_adj role too.
const std::vector<std::string> kFixedBesselNoIcmd = {"bessel", "cslow_b", "cslow_c", "cslow_d", "icmd_adj"};

// Expected differences of one variant from the common table. A variant row that equals its common
// row may be left out of rows, so listed can exceed 28 plus the size of rows: variant 4 names no
// rows and still has 35 registers.
struct VariantCase {
    int variant;
    std::vector<Golden> rows;
    std::vector<std::string> absent;
    std::size_t listed;  // registers in the container's list: 28 common rows and the variant's
};

// The six Bessel stages with their default code: 31 (3.1 kHz), or 17 (5.4 kHz)
// on the boards whose filter is fixed.
std::vector<Golden> besselStages(int raw) {
    // These rows repeat the common ones except for the default code in the last cell, so a change
    // to a stage's address or range has to be made in both places.
    return {
        D(TROLE_D(bessel_a), L"besselA", L"kHz", 792, 159155, Back::I2C, 0, raw),
        D(TROLE_D(bessel_b), L"besselB", L"kHz", 792, 159155, Back::I2C, 3, raw),
        D(TROLE_D(bessel_c), L"besselC", L"kHz", 792, 159155, Back::I2C, 16, raw),
        D(TROLE_D(bessel_d), L"besselD", L"kHz", 792, 159155, Back::I2C, 17, raw),
        D(TROLE_D(bessel_e), L"besselE", L"kHz", 792, 159155, Back::I2C, 18, raw),
        D(TROLE_D(bessel_f), L"besselF", L"kHz", 792, 159155, Back::I2C, 19, raw),
    };
}

// Variant 137 shows why the role itself is looked up: it lacks three CSlow roles and icmd_adj but
// keeps "bessel", so its stages stay at code 31.
bool fixedBessel(const std::vector<std::string>& absent) {
    for (const std::string& role : absent)
        if (role == "bessel") return true;
    return false;
}

// Variants 131, 140 and 142 are left to their own tests. The last four entries expect the plain
// common table with its 28 registers.
std::vector<VariantCase> variantCases() {
    // On a reversed scale the minimum is at the top code: 200 - 255 * (200 / 255) = 0 pF, hence
    // the default of 255 where the normal CFast rows have 0.
    const Golden cfast_rev = Rev(TROLE_D(cfast), L"CFast", L"pF", 0, 200, Back::I2C, 50, 255);
    return {
        {1,
         {cfast_rev, slowA(47, 33), slowB(47, 34), slowC(47, 35), slowD(37, 48), leak(0.05, 49), jp(-127, 128)},
         {},
         35},
        {2,
         {cfast_rev, slowA(47, 33), slowB(47, 34), slowC(47, 35), slowD(37, 48), leak(0.05, 49), jp(-127, 128)},
         {},
         35},
        {3, {fast(200, 50), slowA(47, 33), slowB(47, 34), slowC(47, 35), slowD(37, 48), leak(0.05, 49)}, {}, 35},
        {4, {}, {}, 35},
        {130, {}, {}, 35},
        {128, {fast(200, 50), slowA(200, 48), leak(0.5, 49), jp(-254, 256)}, kFixedBessel, 32},
        {129, {slowD(33, 48)}, {"leak"}, 34},
        {132, {fast(200, 50), slowA(200, 48), leak(2, 49), jp(-254, 256)}, kFixedBessel, 32},
        {133, {fast(200, 50), slowA(200, 48), leak(2, 49), jp(-254, 256), jpFine(51)}, kFixedBesselNoIcmd, 33},
        {134, {fast(200, 50), slowA(440, 48), leak(2, 49), jp(-254, 256), jpFine(51)}, kFixedBesselNoIcmd, 33},
        {135, {fast(200, 50), slowA(82, 33), slowB(82, 34), slowC(82, 35)}, {"cslow_d", "leak"}, 33},
        {136, {leak(2, 49)}, {}, 35},
        {137,
         {fast(200, 50), slowA(400, 48), leak(2, 49), jp(-254, 256), jpFine(51)},
         {"cslow_b", "cslow_c", "cslow_d", "icmd_adj"},
         33},
        {138, {fast(200, 50), slowA(440, 48), leak(2, 49), jp(-254, 256), jpFine(32)}, kFixedBesselNoIcmd, 33},
        {139, {slowA(47, 34), slowB(47, 35), slowC(47, 49), slowD(33, 48)}, {"leak"}, 34},
        {141, {}, {}, 28},
        {0, {}, {}, 28},
        {5, {}, {}, 28},
        {143, {}, {}, 28},
    };
}

TEST(KorvalPlusTable, RegistersByVariant) {
    for (const VariantCase& c : variantCases()) {
        SCOPED_TRACE(c.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_KORVAL_PLUS, c.variant);
        // A copy, because the case is const and the Bessel rows may have to be appended.
        auto rows = c.rows;
        // Without these extra rows the comparison would still expect the common code 31 on boards
        // whose stages start at 17.
        if (fixedBessel(c.absent)) {
            for (const Golden& g : besselStages(17)) rows.push_back(g);
        }
        expectTable(hw->registers, amend(commonGolden(), rows, c.absent));
        // Withdrawing a role does not take its register off the list. Variant 128 lacks four roles
        // and still has 28 + 4 = 32 entries, which is why the count is checked apart from the
        // roles.
        EXPECT_EQ(hw->registers.registerList.size(), c.listed);
    }
}

TEST(KorvalPlusTable, LeakPairOfVariant131) {
    auto hw = buildTable(PELMORA_HW_MODEL_KORVAL_PLUS, 131);
    // The role is declared as a general register, so the cast is needed to reach the two members.
    // The pointer is borrowed from the table and is valid as long as hw lives.
    auto* pair = dynamic_cast<RegisterDPair*>(hw->registers.leak.get());
    ASSERT_NE(pair, nullptr);
    // The second member is at address 51, which the common icmd_adj row uses as well; the reset
    // test below shows the order of the two writes.
    for (const auto& [member, address] : {std::pair{pair->first, 49}, std::pair{pair->second, 51}}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(clsOf(member.get()), Cls::Double);
        EXPECT_EQ(member->getHWReg()->name, L"Leak");
        EXPECT_EQ(member->getHWReg()->address, address);
        EXPECT_DOUBLE_EQ(member->getMax(), 2.0);
        EXPECT_EQ(member->getUnits(), L"MOhm-1");
    }
    // The pair replaces the common single leak row, so leak is expected as a derived register at
    // its first member's address, 49.
    auto rows = besselStages(17);
    for (const Golden& g : {fast(200, 50), slowA(200, 48), jp(-254, 256),
                            Derived(TROLE_D(leak), Cls::DPair, L"Leak", Back::I2C, 49)})
        rows.push_back(g);
    expectTable(hw->registers, amend(commonGolden(), rows, kFixedBessel));
}

// Two boards of variant 128 have the wide leak range.
TEST(KorvalPlusTable, Variant128LeakRangeBySerial) {
    struct Case {
        const char* serial;
        double max;
    };
    // The range depends on the complete serial: the third one differs from the first in its last
    // character and gets the narrow range.
    for (const Case& c : {Case{"1717000JQ8", 2.0}, Case{"1717000JQG", 2.0}, Case{"1717000JQ9", 0.5}, Case{"", 0.5}}) {
        SCOPED_TRACE(c.serial);
        // The serial is set through the setup callback because the leak range is fixed while the
        // table is being built; setting it afterwards would leave the range as it was.
        auto hw = buildTable(PELMORA_HW_MODEL_KORVAL_PLUS, 128, 4, [&](FakeHardware& h) { h.device_serial = c.serial; });
        EXPECT_DOUBLE_EQ(hw->registers.leak->getMax(), c.max);
        // The step has to follow the range: 2 / 255 is about 0.0078 and 0.5 / 255 about 0.0020, so
        // the same code means four times as much leak on the wide boards.
        EXPECT_DOUBLE_EQ(hw->registers.leak->getLsb(), c.max / 255);
    }
}

TEST(KorvalPlusTable, GainListsByVariant) {
    struct Case {
        int variant;
        int user_config;
        std::vector<std::wstring> labels;
        std::vector<double> values;
    };
    const std::vector<std::wstring> dflt = {L"10M", L"100M", L"1G", L"5G"};
    const std::vector<double> dflt_ohms = {9950000, 95200000, 1000000000, 5000000000};
    // Variant 140 depends on the user configuration: 1 and 2 replace the resistances with a factor
    // of 10 and placeholders of 1. Variant 142 has seven gains where the others have four, so code
    // that walks these lists must use their size.
    const Case cases[] = {
        {129, 0, {L"10M", L"100M", L"500M", L"1G"}, {9950000, 95200000, 500000000, 1000000000}},
        {139, 0, {L"10M", L"100M", L"500M", L"1G"}, {9950000, 95200000, 500000000, 1000000000}},
        {134, 0, {L"10M", L"50M", L"1G", L"5G"}, {9950000, 50000000, 1000000000, 5000000000}},
        {138, 0, {L"10M", L"50M", L"1G", L"5G"}, {9950000, 50000000, 1000000000, 5000000000}},
        {135, 0, {L"100M", L"500M", L"1G", L"N/A"}, {100000000, 500000000, 1000000000, 1000000000}},
        {137, 0, {L"100K", L"100M", L"1.0G", L"1.9G"}, {100000, 100000000, 1000000000, 1875000000}},
        {140, 1, {L"10x", L"NA", L"NA", L"NA"}, {10, 1, 1, 1}},
        {140, 2, {L"10x", L"NA", L"NA", L"NA"}, {10, 1, 1, 1}},
        {140, 0, {L"10M", L"100M", L"1G", L"10G"}, {9950000, 95200000, 1000000000, 10000000000}},
        {141, 0, {L"10M", L"100M", L"1G", L"10G"}, {10000000, 100000000, 1000000000, 10000000000}},
        {142,
         0,
         {L"0.3G", L"0.5G", L"0.9G", L"1.0G", L"3.0G", L"5.0G", L"10.0G"},
         {325814536.3408521, 500000000, 935251798.561151, 1300000000, 3333333333.3333335, 5000000000, 10000000000}},
        {130, 0, dflt, dflt_ohms},
        {0, 0, dflt, dflt_ohms},
        {1, 0, dflt, dflt_ohms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "variant " << c.variant << " configuration " << c.user_config);
        auto hw = buildTable(PELMORA_HW_MODEL_KORVAL_PLUS, c.variant, 4,
                             [&](FakeHardware& h) { h.user_config = c.user_config; });
        EXPECT_EQ(hw->gain_labels, c.labels);
        // The doubles are compared exactly, so a resistance written here must give the very same
        // value as the one in the table, down to the last digit of the 0.3G entry.
        EXPECT_EQ(hw->gain_resistances, c.values);
    }
}

TEST(KorvalPlusTable, ResetWritesBesselCodeAndSharedAddresses) {
    struct Case {
        int variant;
        int bessel;                 // last code of the six Bessel stages
        std::vector<int> at51;      // I2C address 51, in order
        std::vector<int> at49;
    };
    // One value in a list means that a single row writes the address, two mean a common row
    // followed by a later one. Address 49 gets the common leak and then the variant's. On variant
    // 138 address 51 is written once, since jp_fine is at 32 there.
    const Case cases[] = {
        {0, 31, {128}, {0}},
        {137, 31, {128, 128}, {0, 0}},       // icmd_adj, then jp_fine
        {128, 17, {128}, {0, 0}},
        {133, 17, {128, 128}, {0, 0}},
        {134, 17, {128, 128}, {0, 0}},
        {131, 17, {128, 0}, {0, 0}},         // the leak pair's second member
        {138, 17, {128}, {0, 0}},
        {129, 31, {128}, {0}},               // no variant leak: the common one only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        auto hw = buildAndReset(PELMORA_HW_MODEL_KORVAL_PLUS, c.variant);
        // The stages are written by their own rows and again through the Bessel pair, so the last
        // code is the one that remains in the device.
        for (int address : {0, 3, 16, 17, 18, 19}) EXPECT_EQ(lastAt(*hw, WBus::I2C, address), c.bessel) << address;
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 51), c.at51);
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 49), c.at49);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 24), 8);  // gain index 0
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 25), 0);  // source index 0
        // A small tolerance, because the reversed scale is computed in floating point and need not
        // hit zero exactly.
        EXPECT_NEAR(hw->registers.jp->getValue(0), 0.0, 1e-12);
    }
    // Variant 1's reversed CFast starts at its minimum.
    auto hw = buildAndReset(PELMORA_HW_MODEL_KORVAL_PLUS, 1);
    // The common CFast row writes 0 first and the reversed row then writes 255. The order matters:
    // a final 0 would mean 200 pF on the reversed scale, the maximum instead of the minimum.
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 50), (std::vector<int>{0, 255}));
    EXPECT_DOUBLE_EQ(hw->registers.cfast->getValue(0), 0.0);
}

TEST(KorvalPlusTable, Variant140RowsFollowTheUserConfiguration) {
    struct Case {
        int config;
        std::vector<int> source_codes;
        int icmp_en, leak_en;
        bool gain_choice;
    };
    // Configurations 0 and 3 expect the same rows. Configurations 1 and 2 start with icmp_en on
    // and leak_en off and have no gain choice, and they differ from each other in their source
    // codes.
    const Case cases[] = {
        {0, {0, 2, 1, 4}, 0, 1, true},
        {1, {0, 0, 0, 0}, 1, 0, false},
        {2, {0, 2, 4, 4}, 1, 0, false},
        {3, {0, 2, 1, 4}, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // The configuration must be in place before the build, since it decides the defaults and
        // the source codes and whether there is a gain choice at all.
        auto hw = buildAndReset(PELMORA_HW_MODEL_KORVAL_PLUS, 140, 4,
                                [&](FakeHardware& h) { h.user_config = c.config; });
        Registers& regs = hw->registers;
        expectGolden(regs, I(TROLE_I(leak_en), L"leak_en", 1, Back::FPGA, 19, c.leak_en));
        expectGolden(regs, I(TROLE_I(icmp_en), L"icmp_en", 1, Back::FPGA, 20, c.icmp_en));
        EXPECT_EQ(valuesAt(*hw, WBus::Reg, 20), (std::vector<int>{0, c.icmp_en}));  // common row, then E3
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 19), c.leak_en);
        // A role that the board lacks points to the container's shared nullInt, so comparing with
        // it tells whether the choice was built.
        EXPECT_EQ(regs.gain_choice != regs.nullInt, c.gain_choice);
        // Several indices may send the same code: configuration 1 sends 0 for all four, and
        // configuration 2 sends 4 for indices 2 and 3.
        for (int index = 0; index < 4; ++index) {
            regs.source_choice->setValue(2, index);
            EXPECT_EQ(lastAt(*hw, WBus::Reg, 25, 2), c.source_codes[static_cast<std::size_t>(index)]) << index;
        }
        // The capacitance rows of variant 4.
        EXPECT_DOUBLE_EQ(regs.cfast->getMax(), 300);
        EXPECT_DOUBLE_EQ(regs.leak->getMax(), 0.5);
    }
}

TEST(KorvalPlusTable, Variant142BoostRows) {
    auto hw = buildTable(PELMORA_HW_MODEL_KORVAL_PLUS, 142);
    Registers& regs = hw->registers;
    // The boost rows take over the I2C addresses of three common capacitances: 34 from CSlowB, 35
    // from CSlowC and 48 from CSlowD. The cslow_b role stays and shows the low-pass row, while
    // cslow_c and cslow_d are absent.
    expectTable(regs, amend(commonGolden(),
                            {I(TROLE_I(boost_en), L"Boost Enable", 1, Back::FPGA, 20, 0),
                             D(TROLE_D(boost_lpf), L"Boost LPF", L"", 0, 255, Back::I2C, 34, 3),
                             D(TROLE_D(boost_gain), L"Boost Gain", L"", 0, 255, Back::I2C, 35, 0),
                             D(TROLE_D(boost_freq), L"Boost Freq.", L"", 0, 255, Back::I2C, 48, 255),
                             D(TROLE_D(cslow_b), L"Boost LPF", L"", 0, 255, Back::I2C, 34, 3)},
                            {"cslow_c", "cslow_d", "leak_en"}));
    // Both roles hold the same object, so a value set through one is seen through the other, and
    // the lower limit tested below applies to both.
    EXPECT_EQ(regs.cslow_b, regs.boost_lpf);
    auto* gain = dynamic_cast<RegisterChoice*>(regs.gain_choice.get());
    ASSERT_NE(gain, nullptr);
    // The codes stand in the order of the seven gain labels and fall as the gain rises: "0.3G"
    // sends 15 and "10.0G" sends 1.
    EXPECT_EQ(gain->values, (std::vector<int>{15, 8, 7, 4, 3, 2, 1}));
    // Every gain change applies the boost settings of the new gain.
    EXPECT_EQ(regs.gain_choice->getChangedSignal().num_slots(), 1u);

    // The boost low-pass (also CSlowB) never stays at 2 or less.
    hw->clear();
    // The low value does reach the device before it is corrected: 2 is written first and 3
    // follows. One step is one unit here, so values and codes are equal.
    regs.cslow_b->setValue(1, 2.0);
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 34, 1), (std::vector<int>{2, 3}));
    // Channel 0 gets a high value first, so the channels differ before the write to all of them.
    // The correction must then go out as one write to ALL.
    regs.cslow_b->setValue(0, 100.0);
    hw->clear();
    regs.boost_lpf->setValue(ALL, 1.0);
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 34, ALL), (std::vector<int>{1, 3}));
    // 50 is above the limit, so a single write is expected and no correction.
    regs.cslow_b->setValue(2, 50.0);
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 34, 2), (std::vector<int>{50}));
}

// Board 142: the boost enable shares FPGA register 20 with the common icmp_en,
// and a gain change applies the boost settings of the new gain.
TEST(KorvalPlusTable, Variant142ResetAndGainChange) {
    // The boost table is indexed by channel and then by gain index, so it needs 4 by 7 entries
    // before one can be filled in. Channel 1 at gain index 6 gets three different numbers, which
    // makes a mix-up of the registers visible.
    auto hw = buildTable(PELMORA_HW_MODEL_KORVAL_PLUS, 142, 4, [](FakeHardware& h) {
        h.boost_table.assign(4, std::vector<BoostSetting>(7));
        h.boost_table[1][6] = BoostSetting{false, 10.0, 20.0, 30.0};
    });
    hw->registers.resetAll();
    EXPECT_EQ(valuesAt(*hw, WBus::Reg, 20), (std::vector<int>{0, 0}));  // icmp_en, then Boost Enable
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 34), (std::vector<int>{0, 3}));  // common CSlowB, then Boost LPF
    EXPECT_EQ(lastAt(*hw, WBus::Reg, 24), 15);                           // gain index 0

    // Drops the writes of the reset, so that the lists below hold nothing but the effect of the
    // gain change.
    hw->clear();
    hw->registers.gain_choice->setValue(1, 6);
    EXPECT_EQ(valuesAt(*hw, WBus::Reg, 24, 1), (std::vector<int>{1}));
    // 10 is above the low-pass limit of 2, so the write stands alone without a correcting one.
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 34, 1), (std::vector<int>{10}));
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 35, 1), (std::vector<int>{20}));
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 48, 1), (std::vector<int>{30}));
}

// A full reset of a board with variant rows writes, in table order, the common
// rows (the Bessel stages already at their fixed 5.4 kHz code), then the
// variant rows; withdrawn registers are still written.
TEST(KorvalPlusTable, ResetOrderOfVariant133) {
    // With two channels, the refresh of the series resistance adds four writes to the sequence:
    // two notifications times two channels.
    auto hw = buildAndReset(PELMORA_HW_MODEL_KORVAL_PLUS, 133, 2);
    using W = FakeHardware::Write;
    // Addresses that appear twice end with the variant's code. Address 48 is written as CSlowD and
    // later as CSlowA, and address 51 as Icmd Adj and later as jp_fine. If the variant rows came
    // before the common ones, the common defaults would remain in the device.
    const std::vector<W> expected = {
        {WBus::Reg, ALL, 24, 4, L"gain"},
        {WBus::Reg, ALL, 24, 8, L"gain"},  // gain choice index 0
        {WBus::Reg, ALL, 25, 1, L"head select"},
        {WBus::Reg, ALL, 25, 0, L"head select"},  // source choice index 0
        {WBus::I2C, ALL, 51, 128, L"Icmd Adj"},
        {WBus::I2C, ALL, 1, 0, L"RSeries"},
        {WBus::Reg, ALL, 17, 1, L"vcmd_en"},
        {WBus::Reg, ALL, 18, 0, L"rseries_en"},
        // The enable notifies twice on a reset; each time every channel's
        // series resistance is sent again.
        {WBus::I2C, 0, 1, 0, L"RSeries"},
        {WBus::I2C, 1, 1, 0, L"RSeries"},
        {WBus::I2C, 0, 1, 0, L"RSeries"},
        {WBus::I2C, 1, 1, 0, L"RSeries"},
        {WBus::Reg, ALL, 22, 0, L"zap_en"},
        {WBus::Reg, ALL, 16, 0, L"jp_en"},
        {WBus::Reg, ALL, 20, 0, L"icmp_en"},
        {WBus::Reg, ALL, 1, 0, L"vcmd_slew1_en"},
        {WBus::Reg, ALL, 2, 0, L"vcmd_slew2_en"},
        {WBus::Reg, ALL, 21, 0, L"oocyte_en"},
        {WBus::I2C, ALL, 0, 17, L"besselA"},
        {WBus::I2C, ALL, 3, 17, L"besselB"},
        {WBus::I2C, ALL, 16, 17, L"besselC"},
        {WBus::I2C, ALL, 17, 17, L"besselD"},
        {WBus::I2C, ALL, 18, 17, L"besselE"},
        {WBus::I2C, ALL, 19, 17, L"besselF"},
        {WBus::I2C, ALL, 0, 17, L"besselA"},  // the Bessel pair, withdrawn from its role
        {WBus::I2C, ALL, 3, 17, L"besselB"},
        {WBus::I2C, ALL, 16, 17, L"besselC"},
        {WBus::I2C, ALL, 17, 17, L"besselD"},
        {WBus::I2C, ALL, 18, 17, L"besselE"},
        {WBus::I2C, ALL, 19, 17, L"besselF"},
        {WBus::I2C, ALL, 50, 0, L"CFast"},
        {WBus::I2C, ALL, 33, 0, L"CSlowA"},
        {WBus::I2C, ALL, 34, 0, L"CSlowB"},
        {WBus::I2C, ALL, 35, 0, L"CSlowC"},
        {WBus::I2C, ALL, 48, 0, L"CSlowD"},
        {WBus::I2C, ALL, 49, 0, L"Leak"},
        {WBus::I2C, ALL, 2, 128, L"JP"},
        {WBus::I2C, ALL, 50, 0, L"CFast"},  // variant rows
        {WBus::I2C, ALL, 48, 0, L"CSlowA"},
        {WBus::I2C, ALL, 49, 0, L"Leak"},
        {WBus::I2C, ALL, 2, 128, L"JP"},
        {WBus::I2C, ALL, 51, 128, L"jp_fine"},
    };
    EXPECT_EQ(hw->writes, expected);
}

// A write of the series-resistance enable resends the series resistance of
// the channel that was written, not channel 0's.
TEST(KorvalPlusTable, SeriesResistanceEnableRefreshesItsChannel) {
    // Eight channels give room for channel 5, whose setting differs from channel 0's, so a refresh
    // that used the wrong channel would send a different code.
    auto hw = buildAndReset(PELMORA_HW_MODEL_KORVAL_PLUS, 0, 8);
    Registers& regs = hw->registers;
    // The step is 10000 / 255 kOhm, so 1000 comes to 25.5 and is sent as 26, and 5000 comes to
    // 127.5 and is sent as 128.
    regs.rseries->setValue(0, 1000.0);
    regs.rseries->setValue(5, 5000.0);
    hw->clear();
    // Setting the enable to 1 sends 255, the full code. A reset instead sends a default of 1 as it
    // stands, as the vcmd_en row of the reset test above shows.
    regs.rseries_en->setValue(5, 1);
    using W = FakeHardware::Write;
    EXPECT_EQ(hw->writes, (std::vector<W>{{WBus::Reg, 5, 18, 255, L"rseries_en"}, {WBus::I2C, 5, 1, 128, L"RSeries"}}));

    // All channels: each channel's own code reaches the device again, not
    // channel 0's code on every channel.
    hw->clear();
    // One call for all channels notifies once, so one resend per channel is expected here, unlike
    // the two that a reset causes.
    regs.rseries_en->setValue(ALL, 0);
    for (int c = 0; c < 8; ++c) {
        // Channels 0 and 5 keep the codes of the values set above, and the untouched channels keep
        // the reset default 0.
        const int code = c == 0 ? 26 : c == 5 ? 128 : 0;
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 1, c), std::vector<int>{code}) << c;
    }
    // No write to ALL may appear at this address, because it would put one code on all eight
    // channels and overwrite their separate settings.
    EXPECT_TRUE(valuesAt(*hw, WBus::I2C, 1, ALL).empty());
}

}  // namespace
}  // namespace DariduzUVO::tabletest
