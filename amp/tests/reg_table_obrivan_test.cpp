// Register table of the Obrivan: gain-stage registers by board variant, the
// gain-scale listener on the stage registers, the bank selectors and the
// gain-stage choices.
#include "reg_table_fixture.h"

#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO::tabletest {
namespace {

// These three rows are the whole table of a variant without gain stages, such as 5, and the base
// that the other tables extend.
std::vector<Golden> common() {
    return {
        I(TROLE_I(hwinput0), L"Source", 255, Back::I2Cio, 0, 0),
        Derived(TROLE_I(source_choice), Cls::Choice, L"Source", Back::I2Cio, 0),
        I(TROLE_I(hpf), L"HPF", 255, Back::I2Cio, 48, 0),
    };
}

// The filter addresses are parameters because the variants swap them with stage 1. The pair row
// takes address a, since a pair reports its first member. The rows are taken by value, so the
// caller's table stays as it was.
std::vector<Golden> withBessel(std::vector<Golden> rows, int a, int b) {
    return amend(std::move(rows), {D(TROLE_D(bessel_a), L"besselA", L"kHz", 792, 159155, Back::I2C, a, 58),
                                   D(TROLE_D(bessel_b), L"besselB", L"kHz", 792, 159155, Back::I2C, b, 58),
                                   Derived(TROLE_D(bessel), Cls::DPair, L"besselA", Back::I2C, a)});
}

TEST(ObrivanTable, RegistersByVariant) {
    // Variants 1 and 2 keep the gain stages in the compensation roles: cfast holds the stage-1
    // base, cslow_a the stage-1 gain, and cslow_b and cslow_c the same for stage 2. Variants 128
    // and 129 use the s1 and s2 roles instead, and only those two get gain choices.
    const auto v1 = withBessel(amend(common(), {D(TROLE_D(cfast), L"S1 Base", L"", 0, 255, Back::I2C, 4, 20),
                                                D(TROLE_D(cslow_a), L"S1 Gain", L"", 0, 255, Back::I2C, 0, 180),
                                                D(TROLE_D(cslow_b), L"S2 Base", L"", 0, 255, Back::I2C, 49, 255),
                                                D(TROLE_D(cslow_c), L"S2 Gain", L"", 0, 255, Back::I2C, 51, 0)}),
                               48, 50);
    // Stage 1 and the Bessel filter trade places against variant 1: the stage moves from 4 and 0
    // to 50 and 48, the filter from 48 and 50 to 0 and 4. Stage 2 stays at 49 and 51, but its gain
    // default is 20 instead of 0.
    const auto v2 = withBessel(amend(common(), {D(TROLE_D(cfast), L"S1 Base", L"", 0, 255, Back::I2C, 50, 20),
                                                D(TROLE_D(cslow_a), L"S1 Gain", L"", 0, 255, Back::I2C, 48, 180),
                                                D(TROLE_D(cslow_b), L"S2 Base", L"", 0, 255, Back::I2C, 49, 255),
                                                D(TROLE_D(cslow_c), L"S2 Gain", L"", 0, 255, Back::I2C, 51, 20)}),
                               0, 4);
    const std::vector<Golden> choices = {
        Derived(TROLE_I(s1_base_choice), Cls::ChoiceD, L"S1 Base", Back::I2C, 0),
        Derived(TROLE_I(s1_gain_choice), Cls::ChoiceD, L"S1 Gain", Back::I2C, 0),
        Derived(TROLE_I(gain_choice), Cls::IntPair, L"S1 Base", Back::I2C, 0),
    };
    // Fills in the placeholder addresses by position, so it relies on the order base, gain, pair
    // in the rows above. The pair gets the base address because the base is its first member.
    auto at = [](std::vector<Golden> rows, int base, int gain) {
        rows[0].address = base;
        rows[1].address = gain;
        rows[2].address = base;
        return rows;
    };
    auto v128 = withBessel(amend(common(), {D(TROLE_D(s1_base), L"S1 Base", L"", 0, 255, Back::I2C, 4, 20),
                                            D(TROLE_D(s1_gain), L"S1 Gain", L"", 0, 255, Back::I2C, 0, 180),
                                            D(TROLE_D(s2_base), L"S2 Base", L"", 0, 255, Back::I2C, 49, 255),
                                            D(TROLE_D(s2_gain), L"S2 Gain", L"", 0, 255, Back::I2C, 51, 0)}),
                           48, 50);
    v128 = amend(v128, at(choices, 4, 0));
    auto v129 = withBessel(amend(common(), {D(TROLE_D(s1_base), L"S1 Base", L"", 0, 255, Back::I2C, 50, 20),
                                            D(TROLE_D(s1_gain), L"S1 Gain", L"", 0, 255, Back::I2C, 48, 180)}),
                           0, 4);
    v129 = amend(v129, at(choices, 50, 48));
    const auto other = common();
    struct Case {
        int variant;
        const std::vector<Golden>* golden;
    };
    for (const Case& c : {Case{1, &v1}, Case{2, &v2}, Case{128, &v128}, Case{129, &v129}, Case{5, &other}}) {
        SCOPED_TRACE(c.variant);
        auto hw = buildTable(PELMORA_HW_MODEL_OBRIVAN, c.variant);
        expectTable(hw->registers, *c.golden);
        // Bank selectors: group 0 by the source register, group 3 by the high-pass register.
        ASSERT_EQ(hw->registers.bankSelect.size(), 2u);
        // The selectors must be the very registers held by the roles, since a copy would not
        // follow later source or high-pass changes. The size is asserted first because at() throws
        // on a missing key.
        EXPECT_EQ(hw->registers.bankSelect.at(0), hw->registers.hwinput0);
        EXPECT_EQ(hw->registers.bankSelect.at(3), hw->registers.hpf);
        EXPECT_EQ(hw->gain_labels,
                  (std::vector<std::wstring>{L"1x", L"10x", L"20x", L"40x", L"100x", L"170x", L"217x"}));
        EXPECT_EQ(hw->gain_resistances, (std::vector<double>{1.001, 10, 20, 40, 100, 170, 217}));
    }
}

TEST(ObrivanTable, ResetWritesStageAndFilterDefaults) {
    auto hw = buildAndReset(PELMORA_HW_MODEL_OBRIVAN, 129);
    // Stage 2 is absent, yet its registers reset.
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 49), (std::vector<int>{255}));
    // The default of 20 is the one variant 2 uses at this address; variant 128 has 0 here.
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 51), (std::vector<int>{20}));
    EXPECT_EQ(lastAt(*hw, WBus::I2C, 0), 58);  // Bessel A
    EXPECT_EQ(lastAt(*hw, WBus::I2C, 4), 58);
    // The gain pair's default index 0 sets stage 1 to 255 / 1.
    EXPECT_EQ(lastAt(*hw, WBus::I2C, 50), 255);
    // The stage registers' own defaults are 20 and 180, so finding 255 and 1 last shows that the
    // pair resets after them.
    EXPECT_EQ(lastAt(*hw, WBus::I2C, 48), 1);
    EXPECT_EQ(lastAt(*hw, WBus::I2Cio, 0), 0);
    EXPECT_EQ(lastAt(*hw, WBus::I2Cio, 48), 0);
}

TEST(ObrivanTable, GainIndexSetsStageOne) {
    auto hw = buildAndReset(PELMORA_HW_MODEL_OBRIVAN, 128);
    // Codes for each gain index on variant 128, with the base at address 4 and the gain at 0.
    // Index 1, labelled 10x, gives 28 / (255 + 28), about a tenth, in the base over base plus gain
    // form used by the scale tests below.
    const int base[] = {255, 28, 13, 6, 2, 1, 1};
    const int gain[] = {1, 255, 255, 244, 218, 199, 255};
    for (int index = 0; index < 7; ++index) {
        SCOPED_TRACE(index);
        hw->clear();
        hw->registers.gain_choice->setValue(2, index);
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 4, 2), (std::vector<int>{base[index]}));
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 0, 2), (std::vector<int>{gain[index]}));
        EXPECT_EQ(hw->writes.size(), 2u);  // stage 2 keeps its values
    }
}

TEST(ObrivanTable, SourceSelectsTheBankOfGroup0) {
    auto hw = buildAndReset(PELMORA_HW_MODEL_OBRIVAN, 5);
    hw->registers.source_choice->setValue(1, 1);
    EXPECT_EQ(lastAt(*hw, WBus::I2Cio, 0, 1), 8);
    // The upper four bits of an address name its group, so 0x05 falls in group 0 and 0x30 in group
    // 3. Channel 1 now selects 8 while channel 0 still selects 0, which is why group 0 is no
    // longer uniform.
    EXPECT_EQ(hw->registers.getBankSelect(0x05, 1), 8);
    EXPECT_EQ(hw->registers.getBankSelect(0x05, 0), 0);
    EXPECT_FALSE(hw->registers.isBankSelectUniform(0x0f));
    EXPECT_TRUE(hw->registers.isBankSelectUniform(0x30));
    EXPECT_FALSE(hw->registers.isBankSelectUniform(0x20));  // no bank register for group 2
}

// On variants 1 and 2 a stage setting recomputes the channel's sample scale;
// a stage base of 0 is replaced by 1 first.
TEST(ObrivanTable, StageRegistersUpdateTheGainScale) {
    auto hw = buildAndReset(PELMORA_HW_MODEL_OBRIVAN, 2);
    Registers& regs = hw->registers;
    regs.cslow_a->setValue(1, 180.0);
    hw->clear();
    regs.cfast->setValue(1, 0.0);
    // The zero does reach the bus, and the 1 follows as a second write. Without that replacement a
    // gain of 0 together with a base of 0 would divide by zero.
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 50, 1), (std::vector<int>{0, 1}));
    // Variant 2 counts stage 1 alone, although it has stage-2 registers; variant 1 below uses all
    // four. With base 20 and gain 180 the factor is 20 / 200 = 0.1 of the 5 / 32768 step.
    EXPECT_DOUBLE_EQ(hw->getQueue(1).i2dScale.load(), 1.0 * (5.0 / 32768.0) / (180.0 + 1.0));
    regs.cfast->setValue(1, 20.0);
    EXPECT_DOUBLE_EQ(hw->getQueue(1).i2dScale.load(), 20.0 * (5.0 / 32768.0) / (180.0 + 20.0));
}

// Each of the four stage registers of variant 1 recomputes the written
// channel's scale from all four; boards without stage registers keep theirs.
TEST(ObrivanTable, EveryStageRegisterUpdatesTheGainScale) {
    auto hw = buildAndReset(PELMORA_HW_MODEL_OBRIVAN, 1);
    Registers& regs = hw->registers;
    struct Case {
        const char* role;
        DSlot slot;
        double value;
    };
    const Case cases[] = {{"cfast", &R::cfast, 40.0},
                          {"cslow_a", &R::cslow_a, 100.0},
                          {"cslow_b", &R::cslow_b, 200.0},
                          {"cslow_c", &R::cslow_c, 50.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        // The registers hold no negative values, so a computed scale cannot be -1. The marker
        // therefore shows whether a channel was recomputed.
        hw->getQueue(1).i2dScale.store(-1.0);
        hw->getQueue(2).i2dScale.store(-1.0);
        (regs.*c.slot)->setValue(1, c.value);
        // Settings from earlier rounds stay in force, so the expected value is built from what the
        // registers hold now. In the last round that is 200 * 40 / (140 * 250), about 0.229, times
        // the step.
        const double b1 = regs.cfast->getValue(1), g1 = regs.cslow_a->getValue(1);
        const double b2 = regs.cslow_b->getValue(1), g2 = regs.cslow_c->getValue(1);
        EXPECT_DOUBLE_EQ(hw->getQueue(1).i2dScale.load(), b2 * b1 * (5.0 / 32768.0) / ((g1 + b1) * (g2 + b2)));
        EXPECT_DOUBLE_EQ(hw->getQueue(2).i2dScale.load(), -1.0);
    }

    // Neither board has a register in the two roles set here. The zeros must therefore cause no
    // bus write, no replacement by 1 and no new scale.
    for (int variant : {5, 128}) {
        SCOPED_TRACE(variant);
        auto other = buildAndReset(PELMORA_HW_MODEL_OBRIVAN, variant);
        other->getQueue(1).i2dScale.store(-1.0);
        other->clear();
        other->registers.cfast->setValue(1, 0.0);
        other->registers.cslow_b->setValue(1, 0.0);
        EXPECT_DOUBLE_EQ(other->getQueue(1).i2dScale.load(), -1.0);
        EXPECT_TRUE(other->writes.empty());
    }
}

// A rebuild (user configuration change) points the bank selectors at the new
// source and high-pass registers.
TEST(ObrivanTable, RebuildRenewsTheBankSelectors) {
    auto hw = buildTable(PELMORA_HW_MODEL_OBRIVAN, 128);
    Registers& regs = hw->registers;
    // The pointers are copied. A reference to the role would follow the rebuild, and the
    // comparisons below would then test the new register against itself.
    const auto old_source = regs.hwinput0;
    const auto old_hpf = regs.hpf;
    regs.build();
    ASSERT_EQ(regs.bankSelect.size(), 2u);
    EXPECT_EQ(regs.bankSelect.at(0), regs.hwinput0);
    EXPECT_EQ(regs.bankSelect.at(3), regs.hpf);
    EXPECT_NE(regs.hwinput0, old_source);
    EXPECT_NE(regs.hpf, old_hpf);
    // Setting the source on channel 2 after the rebuild checks the link in use: a selector still
    // tied to the old register would not report the new code 8.
    regs.source_choice->setValue(2, 1);
    EXPECT_EQ(regs.getBankSelect(0x04, 2), 8);
}

}  // namespace
}  // namespace DariduzUVO::tabletest
