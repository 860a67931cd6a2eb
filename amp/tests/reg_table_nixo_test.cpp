// Register table of the Nixo: common rows, source selection by board
// configuration, boost rows, the two gain stages and the gain selection.
#include "reg_table_fixture.h"

namespace DariduzUVO::tabletest {
namespace {

// The board configuration is handed over in a callback because it has to be in place while the
// table is built: it decides which source, boost and gain registers exist. Pass reset as false to
// look at the bare table, or leave it true when the test reads the recorded writes.
std::unique_ptr<FakeHardware> nixo(int variant, int board_config, bool reset = true) {
    auto prepare = [&](FakeHardware& h) { h.config_code = board_config; };
    return reset ? buildAndReset(PELMORA_HW_MODEL_NIXO, variant, 4, prepare)
                 : buildTable(PELMORA_HW_MODEL_NIXO, variant, 4, prepare);
}

// Board variant 3 (gain layout 0) in board configuration 0.
std::vector<Golden> nixoGolden() {
    // A derived row reports the name and address of the first register beneath it. That is why
    // s1_choice and gain2_choice both show gain_s1d at 16, and bessel shows besselA at 1. JP is
    // not reversed here, so its range is shifted by one against the Merido to keep code 128 at
    // zero: -128 + 128 = 0.
    return {
        I(TROLE_I(gain), L"gain", 255, Back::FPGA, 3, 1),
        Derived(TROLE_I(gain_choice), Cls::Choice, L"gain", Back::FPGA, 3),
        I(TROLE_I(hwinput), L"head select", 255, Back::FPGA, 0, 0),
        Derived(TROLE_I(source_choice), Cls::Choice, L"head select", Back::FPGA, 0),
        I(TROLE_I(vcmd_en), L"vcmd_en", 1, Back::FPGA, 25, 1),
        I(TROLE_I(rseries_en), L"rseries_en", 1, Back::FPGA, 26, 0),
        I(TROLE_I(zap_en), L"zap_en", 1, Back::FPGA, 31, 0),
        I(TROLE_I(jp_en), L"jp_en", 1, Back::FPGA, 24, 0),
        I(TROLE_I(force_divider), L"force_divider", 1, Back::FPGA, 1, 0),
        I(TROLE_I(vcmd_gain), L"vcmd_gain", 1, Back::FPGA, 2, 1),
        I(TROLE_I(iclamp_range), L"iclamp_range", 1, Back::FPGA, 4, 0),
        I(TROLE_I(force_impedance), L"force_impedance", 1, Back::FPGA, 5, 0),
        I(TROLE_I(oscope_15V), L"oscope_15V", 1, Back::FPGA, 27, 1),
        I(TROLE_I(hpf), L"hpf_en", 1, Back::FPGA, 28, 0),
        I(TROLE_I(hpf10x_en), L"hpf10x_en", 1, Back::FPGA, 29, 0),
        I(TROLE_I(rseries100_en), L"rseries100_en", 1, Back::FPGA, 30, 0),
        D(TROLE_D(rseries), L"RSeries", L"kOhm", 0, 10000, Back::I2C, 2, 0),
        D(TROLE_D(bessel_a), L"besselA", L"kHz", 792, 159155, Back::I2C, 1, 58),
        D(TROLE_D(bessel_b), L"besselB", L"kHz", 792, 159155, Back::I2C, 3, 58),
        Derived(TROLE_D(bessel), Cls::DPair, L"besselA", Back::I2C, 1),
        D(TROLE_D(cfast), L"CFast", L"pF", 0, 300, Back::I2C, 50, 0),
        D(TROLE_D(cslow_a), L"CSlowA", L"pF", 0, 47, Back::I2C, 33, 0),
        D(TROLE_D(cslow_b), L"CSlowB", L"pF", 0, 47, Back::I2C, 34, 0),
        D(TROLE_D(cslow_c), L"CSlowC", L"pF", 0, 47, Back::I2C, 35, 0),
        D(TROLE_D(leak), L"Leak", L"MOhm-1", 0, 0.1, Back::I2C, 48, 0),
        Rev(TROLE_D(leak_fine), L"Leak Fine", L"MOhm-1", -0.00078125, 0, Back::I2C, 49, 0),
        D(TROLE_D(jp), L"JP", L"mV", -128, 127, Back::I2C, 0, 128),
        D(TROLE_D(jp_fine), L"JP Fine", L"mV", -5.08, 5.12, Back::I2C, 32, 128),
        D(TROLE_D(s1_base), L"gain_s1d", L"??", 0, 255, Back::I2C, 16, 128),
        D(TROLE_D(s1_gain), L"gain_s1n", L"??", 0, 255, Back::I2C, 18, 128),
        D(TROLE_D(s2_base), L"gain_s2d", L"??", 0, 255, Back::I2C, 17, 128),
        D(TROLE_D(s2_gain), L"gain_s2n", L"??", 0, 255, Back::I2C, 19, 128),
        Derived(TROLE_I(s1_base_choice), Cls::ChoiceD, L"gain_s1d", Back::I2C, 16),
        Derived(TROLE_I(s1_gain_choice), Cls::ChoiceD, L"gain_s1n", Back::I2C, 18),
        Derived(TROLE_I(s2_base_choice), Cls::ChoiceD, L"gain_s2d", Back::I2C, 17),
        Derived(TROLE_I(s2_gain_choice), Cls::ChoiceD, L"gain_s2n", Back::I2C, 19),
        Derived(TROLE_I(s1_choice), Cls::IntPair, L"gain_s1d", Back::I2C, 16),
        Derived(TROLE_I(s2_choice), Cls::IntPair, L"gain_s2d", Back::I2C, 17),
        Derived(TROLE_I(gain2_choice), Cls::IntPair, L"gain_s1d", Back::I2C, 16),
        Derived(TROLE_I(gain1_choice), Cls::Choice, L"gain", Back::FPGA, 3),
    };
}

TEST(NixoTable, RegistersOfAVoltageClampBoard) {
    auto hw = nixo(3, 0, false);
    Registers& regs = hw->registers;
    expectTable(regs, nixoGolden());
    // Both roles must hold the same object, not two equal ones, so that a gain set through either
    // goes to the same register. Configuration 0 takes its gain from stage 1.
    EXPECT_EQ(regs.gain_choice, regs.gain1_choice);
    EXPECT_EQ(hw->source_labels, (std::vector<std::wstring>{L"None", L"Head", L"VModel"}));
    EXPECT_EQ(hw->gain2_labels, (std::vector<std::wstring>{L"1x", L"10x", L"20x", L"40x", L"80x"}));
}

TEST(NixoTable, BoostBoardsAndConfigurations) {
    {
        // Boards 9 and 10: the boost enable replaces the high-pass enable; one resistor stage.
        auto hw = nixo(9, 0, false);
        Registers& regs = hw->registers;
        // Roles go missing in two ways. hpf and s2_base_choice point at the shared null register,
        // while s1_choice and s2_choice are null pointers and have to be tested before use.
        EXPECT_EQ(regs.hpf, regs.nullInt);
        expectGolden(regs, I(TROLE_I(boost_en), L"Boost En", 1, Back::FPGA, 28, 0));
        EXPECT_EQ(regs.s1_choice, nullptr);
        EXPECT_EQ(regs.s2_choice, nullptr);
        EXPECT_EQ(regs.s2_base_choice, regs.nullInt);
        // With a single resistor stage the pair holds the base and gain choices directly. On
        // two-stage boards its members are the pairs of stage 1 and stage 2. The cast is needed to
        // reach the members, and the assertion stops the test before a null pointer is followed.
        auto* stage = dynamic_cast<RegisterIntPair*>(regs.gain2_choice.get());
        ASSERT_NE(stage, nullptr);
        EXPECT_EQ(stage->first, regs.s1_base_choice);
        EXPECT_EQ(stage->second, regs.s1_gain_choice);
    }
    {
        // Boost configurations: the boost filter takes the stage-2 registers.
        auto hw = nixo(3, 10);
        Registers& regs = hw->registers;
        EXPECT_EQ(regs.s2_base, regs.nullDouble);
        EXPECT_EQ(regs.s2_gain, regs.nullDouble);
        expectGolden(regs, D(TROLE_D(boost_freq), L"Boost Freq", L"??", 0, 255, Back::I2C, 17, 128));
        expectGolden(regs, D(TROLE_D(boost_gain), L"Boost Gain", L"??", 0, 255, Back::I2C, 19, 128));
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 17), (std::vector<int>{128, 128}));
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 19), (std::vector<int>{128, 128}));
        // A stage-2 gain reaches stage 1 and the null register only.
        hw->clear();
        // Index 4 is the 80x entry of this board. Its stage-1 part arrives as base code 6 and gain
        // code 1, while its stage-2 part has no register left to go to.
        regs.gain2_choice->setValue(1, 4);
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 16, 1), (std::vector<int>{6}));
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 18, 1), (std::vector<int>{1}));
        // Exactly two writes in total prove that the gain change left 17 and 19 alone. Those
        // addresses now belong to the boost filter and would be disturbed by a stage-2 code.
        EXPECT_EQ(hw->writes.size(), 2u);
    }
}

TEST(NixoTable, SourceSelectionByBoardConfiguration) {
    struct Case {
        int config;
        std::vector<std::wstring> labels;
        std::vector<int> hwinput_codes;   // hwinput written for source index 0, 1, ...
        int default_hwinput;              // after a reset
        // True if gain_choice stands for the stage-1 choice, false if it stands for the stage-2
        // pair.
        bool stage1;
    };
    const std::vector<std::wstring> v = {L"None", L"Head", L"VModel"};
    const std::vector<std::wstring> model = {L"None", L"Head", L"Model"};
    const std::vector<std::wstring> i = {L"None", L"Head", L"IModel"};
    const std::vector<std::wstring> f = {L"None", L"Head", L"IModel", L"NA)"};
    // The default after a reset equals the code at index 1, the Head entry, in each row.
    // Configuration 3 sends 20 whatever the index, so its selection has no visible effect.
    // Configuration 99 expects the same as 8, which pins the result for a code that has no row of
    // its own. Where four codes meet three labels, the index past the last label is expected to
    // write 0.
    const Case cases[] = {
        {0, v, {0, 2, 1, 0}, 2, true},    {11, v, {0, 2, 1, 0}, 2, true}, {3, model, {20, 20, 20}, 20, false},
        {4, i, {16, 28, 24, 0}, 28, false}, {7, v, {16, 6, 22, 0}, 6, true}, {9, model, {16, 18, 17, 0}, 18, true},
        {8, f, {16, 12, 24, 0}, 12, false}, {99, f, {16, 12, 24, 0}, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto hw = nixo(5, c.config);
        Registers& regs = hw->registers;
        EXPECT_EQ(hw->source_labels, c.labels);
        // The default has to be read before the loop below, which sends new codes to the same
        // register.
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 0), c.default_hwinput);
        EXPECT_EQ(regs.gain_choice, c.stage1 ? regs.gain1_choice : regs.gain2_choice);
        for (std::size_t index = 0; index < c.hwinput_codes.size(); ++index) {
            regs.source_choice->setValue(1, static_cast<int>(index));
            EXPECT_EQ(lastAt(*hw, WBus::Reg, 0, 1), c.hwinput_codes[index]) << index;
        }
    }
    // Current-clamp sources also switch the oscilloscope range.
    auto hw = nixo(5, 4);
    // The source choice is a pair here, so one index sets both the head select and register 27.
    // Head, at index 1, writes 0 to the range, and the other two write 255. The pair sends 255 for
    // on, whereas the register's own reset sends 1.
    EXPECT_EQ(clsOf(hw->registers.source_choice.get()), Cls::Pair);
    const int oscope[] = {1, 0, 1};
    for (int index = 0; index < 3; ++index) {
        hw->registers.source_choice->setValue(2, index);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 27, 2), oscope[index] * 255) << index;
    }
}

TEST(NixoTable, ResetCodesOfTheModeRegisters) {
    struct Case {
        int config;
        int vcmd_gain, vcmd_en, oscope, iclamp_range;
    };
    // Configurations 10, 11 and 12 expect the same codes as 0, 1 and 2, so the boost filter leaves
    // the mode registers as they are. Within that group vcmd_gain runs 1, 2, 4.
    const Case cases[] = {
        {0, 1, 1, 1, 0},  {10, 1, 1, 1, 0}, {1, 2, 1, 1, 0}, {11, 2, 1, 1, 0}, {2, 4, 1, 1, 0}, {12, 4, 1, 1, 0},
        {3, 1, 0, 0, 0},  {4, 1, 0, 1, 0},  {5, 1, 0, 1, 1}, {6, 1, 0, 1, 2},  {7, 1, 0, 1, 0}, {9, 5, 1, 1, 1},
        {8, 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto hw = nixo(5, c.config);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 2), c.vcmd_gain);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 25), c.vcmd_en);
        // The first write is taken, not the last, because in a configuration such as 4 the source
        // choice writes register 27 as well and its value would hide the default.
        EXPECT_EQ(valuesAt(*hw, WBus::Reg, 27).front(), c.oscope);  // the register's own reset
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 4), c.iclamp_range);
        // Bessel stages at the 3.1 kHz code; the withdrawn Icmd Adj still resets.
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 1), 58);
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 3), 58);
        // The role points at the null register, yet one write of 128 still reaches address 51,
        // because withdrawing a role does not take its register out of the reset.
        EXPECT_EQ(valuesAt(*hw, WBus::I2C, 51), (std::vector<int>{128}));
        EXPECT_EQ(hw->registers.icmd_adj, hw->registers.nullDouble);
    }
}

TEST(NixoTable, GainStagesAndLists) {
    {
        // Board 5, stage 1: the fifth gain is the capacitive feedback.
        auto hw = nixo(5, 0);
        const std::vector<std::wstring> labels = {L"10M", L"100M", L"1G", L"5G", L"Capacitive"};
        EXPECT_EQ(hw->gain_labels, labels);
        EXPECT_EQ(hw->gain1_labels, labels);
        EXPECT_EQ(hw->gain_resistances,
                  (std::vector<double>{10000000, 100000000, 1000000000, 5000000000, 10000000000}));
        // The capacitive entry has code 128 on this board, where the last gain of the boards
        // listed further down has code 0.
        hw->registers.gain_choice->setValue(1, 4);
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 3, 1), 128);
        // The call without a channel still finds the reset value, so the choice made on channel 1
        // did not spill over to the default channel.
        EXPECT_EQ(lastAt(*hw, WBus::Reg, 3), 2);  // reset: default index 1
    }
    {
        // Board 5, stage 2: two resistor stages set together.
        auto hw = nixo(5, 4);
        const std::vector<std::wstring> labels = {L"1x", L"10x", L"20x", L"40x", L"80x", L"160x"};
        EXPECT_EQ(hw->gain_labels, labels);
        EXPECT_EQ(hw->gain2_labels, labels);
        // The value list has seven entries against six labels. The shared indexes still line up,
        // for example index 2 is 20x and 20.
        EXPECT_EQ(hw->gain_resistances, (std::vector<double>{1, 10, 20, 40, 80, 160, 320}));
        hw->clear();
        hw->registers.gain_choice->setValue(3, 2);
        // Stage 1 alone produces the 20x of index 2: 1 + 247 / 13 = 20.
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 16, 3), 13);
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 18, 3), 247);
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 17, 3), 1);
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 19, 3), 1);
        hw->registers.gain_choice->setValue(3, 5);
        // Going to 160x changes the stage-2 base from 1 to 85, which shows that a single index
        // drives both stages.
        EXPECT_EQ(lastAt(*hw, WBus::I2C, 17, 3), 85);
    }
    struct Case {
        int variant;
        std::vector<std::wstring> stage1;
        std::vector<int> codes;
    };
    // The codes follow no common rule and have to be looked up by index. Boards 3, 4 and 7 count
    // 1, 2, 4, 8 and then 0, while board 10 runs 15, 13, 1, 6 and so on. A label inserted without
    // its code would shift each later gain.
    const Case cases[] = {
        {3, {L"10M", L"100M", L"1G", L"3.3G", L"10G"}, {1, 2, 4, 8, 0}},
        {4, {L"10M", L"100M", L"1G", L"3.3G", L"10G"}, {1, 2, 4, 8, 0}},
        {7, {L"10M", L"100M", L"1G", L"3.3G", L"10G"}, {1, 2, 4, 8, 0}},
        {10,
         {L"0.5G", L"0.7G", L"0.9G", L"1.25G", L"1.7G", L"2.5G", L"3.3G", L"5G", L"10G"},
         {15, 13, 1, 6, 2, 12, 10, 8, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        auto hw = nixo(c.variant, 0);
        EXPECT_EQ(hw->gain1_labels, c.stage1);
        EXPECT_EQ(hw->gain_labels, c.stage1);
        EXPECT_EQ(hw->gain_resistances.size(), c.stage1.size());
        for (std::size_t index = 0; index < c.codes.size(); ++index) {
            hw->registers.gain_choice->setValue(0, static_cast<int>(index));
            EXPECT_EQ(lastAt(*hw, WBus::Reg, 3, 0), c.codes[index]) << index;
        }
    }
}

TEST(NixoTable, GainAndBesselChangesDriveTheTelegraph) {
    auto hw = nixo(3, 0);
    hw->clear();
    hw->registers.gain1_choice->setValue(2, 1);
    hw->registers.gain2_choice->setValue(1, 1);
    hw->registers.bessel->setValue(0, 1000.0);
    // One entry is recorded for each set call, holding its channel, in call order. The stage-2
    // gain and the Bessel filter are pairs that write more than one register, but each still
    // notifies once. Stage 2 notifies even though configuration 0 takes its gain from stage 1.
    EXPECT_EQ(hw->telegraph_calls, (std::vector<int>{2, 1, 0}));
}

// The order of a full reset on a boost board in a boost configuration: the
// common rows, the new source registers, the boost rows, the stage choices
// and the stage-1 gain register last.
TEST(NixoTable, ResetOrderOfABoostBoard) {
    auto hw = nixo(9, 10);
    std::vector<std::wstring> names;
    for (const auto& w : hw->writes) names.push_back(w.name);
    // A derived register writes through the registers beneath it and appears under their names,
    // hence the repeated entries: besselA and besselB come first on their own and then again from
    // the pair. gain_s2d and gain_s2n appear once, because this board has no stage-2 choice that
    // could repeat them.
    const std::vector<std::wstring> expected = {
        L"gain",          L"gain",       L"head select", L"head select", L"vcmd_en",       L"rseries_en",
        L"zap_en",        L"jp_en",      L"force_divider", L"vcmd_gain", L"iclamp_range",  L"force_impedance",
        L"oscope_15V",    L"hpf_en",     L"hpf10x_en",   L"rseries100_en", L"RSeries",     L"besselA",
        L"besselB",       L"besselA",    L"besselB",     L"CFast",       L"CSlowA",        L"CSlowB",
        L"CSlowC",        L"Leak",       L"Leak Fine",   L"JP",          L"JP Fine",       L"gain_s1d",
        L"gain_s1n",      L"gain_s2d",   L"gain_s2n",    L"Icmd Adj",    L"head select",   L"head select",
        L"Boost En",      L"Boost Freq", L"Boost Gain",  L"gain_s1d",    L"gain_s1n",      L"gain_s1d",
        L"gain_s1n",      L"gain",       L"gain",
    };
    EXPECT_EQ(names, expected);
    // The boost registers take over FPGA 28 and I2C 17 and 19 after the registers they replace.
    EXPECT_EQ(valuesAt(*hw, WBus::Reg, 28), (std::vector<int>{0, 0}));
    EXPECT_EQ(valuesAt(*hw, WBus::I2C, 17), (std::vector<int>{128, 128}));
    EXPECT_EQ(lastAt(*hw, WBus::Reg, 0), 2);  // source default index 1
    // The gain register starts from its own default of 1, and the choice then overwrites it with
    // the code for index 1. The choice must therefore reset after the register.
    EXPECT_EQ(lastAt(*hw, WBus::Reg, 3), 2);  // stage-1 default index 1
}

}  // namespace
}  // namespace DariduzUVO::tabletest
