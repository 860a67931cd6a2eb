// Register table of the Nixo (model code 10), the USB family. The channel gain
// has two parts: stage 1, one FPGA register set from a list of codes, and
// stage 2, resistor registers set together from lists of values. The board
// configuration decides the source selection and which stage is the gain.
#include <vector>

#include "hardware.h"
#include "registers.h"
#include "registers_tables.h"

namespace DariduzUVO {

namespace {

using namespace tables;
using R = Registers;

// Gain layout of a board variant: 0 for code 3, 1 for code 4, 2 otherwise.
int gainLayoutOf(int variant) {
    // The layout picks the stage-2 rows, and stage1Of uses it too. Variants 5, 9 and 10 all fall
    // under layout 2.
    if (variant == 3) return 0;
    if (variant == 4) return 1;
    return 2;
}

// ---- Registers of every board ------------------------------------------------------

constexpr Gain kGainsInitial[] = {
    {10000000, L"10M"}, {99000000, L"100M"}, {909000000, L"1G"}, {3333300000, L"3.3G"}, {10000000000, L"10G"}};

// Code 0, with no bit set, selects the last and highest gain, 10 GOhm.
constexpr int kInitialGainCodes[] = {1, 2, 4, 8, 0};
// Replaced, like the labels below, once the board configuration is known.
constexpr int kInitialSourceCodes[] = {0, 2, 1, 0};
constexpr const wchar_t* kInitialSourceLabels[] = {L"None", L"Head (Vclamp)", L"Model (Vclamp)"};

// This gain_choice is provisional: at the end of the build the member is pointed at the stage-1 or
// stage-2 choice.
const Row kGainRows[] = {
    reg(&R::gain, L"gain", 255, Bus::FPGA, 3, 1),
    choice(&R::gain_choice, &R::gain, kInitialGainCodes, 1),
};

// The base set that later groups partly replace. The leak_fine span of 0.00078125 is 0.1 / 128,
// about two code steps of Leak. The stage-2 resistor registers are interleaved: s1 uses addresses
// 16 and 18, s2 uses 17 and 19. Addresses may repeat across buses, as with 1, 2 and 3, but not
// within one.
const Row kRows[] = {
    reg(&R::hwinput, L"head select", 255, Bus::FPGA, 0, 0),
    choice(&R::source_choice, &R::hwinput, kInitialSourceCodes, 1),
    reg(&R::vcmd_en, L"vcmd_en", 1, Bus::FPGA, 25, 1),
    reg(&R::rseries_en, L"rseries_en", 1, Bus::FPGA, 26, 0),
    reg(&R::zap_en, L"zap_en", 1, Bus::FPGA, 31, 0),
    reg(&R::jp_en, L"jp_en", 1, Bus::FPGA, 24, 0),
    reg(&R::force_divider, L"force_divider", 1, Bus::FPGA, 1, 0),
    reg(&R::vcmd_gain, L"vcmd_gain", 1, Bus::FPGA, 2, 1),
    reg(&R::iclamp_range, L"iclamp_range", 1, Bus::FPGA, 4, 0),
    reg(&R::force_impedance, L"force_impedance", 1, Bus::FPGA, 5, 0),
    reg(&R::oscope_15V, L"oscope_15V", 1, Bus::FPGA, 27, 0),
    reg(&R::hpf, L"hpf_en", 1, Bus::FPGA, 28, 0),
    reg(&R::hpf10x_en, L"hpf10x_en", 1, Bus::FPGA, 29, 0),
    reg(&R::rseries100_en, L"rseries100_en", 1, Bus::FPGA, 30, 0),
    dbl(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 10000, Bus::I2C, 2, 0),
    dbl(&R::bessel_a, L"besselA", L"kHz", "##.##", 792, 159155, Bus::I2C, 1, 32),
    dbl(&R::bessel_b, L"besselB", L"kHz", "##.##", 792, 159155, Bus::I2C, 3, 32),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    besselDefault(3.1),
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 300, Bus::I2C, 50, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 47, Bus::I2C, 33, 0),
    dbl(&R::cslow_b, L"CSlowB", L"pF", "##.#", 0, 47, Bus::I2C, 34, 0),
    dbl(&R::cslow_c, L"CSlowC", L"pF", "##.#", 0, 47, Bus::I2C, 35, 0),
    dbl(&R::leak, L"Leak", L"MOhm-1", "###", 0, 0.1, Bus::I2C, 48, 0),
    rev(&R::leak_fine, L"Leak Fine", L"MOhm-1", "###", -0.00078125, 0, Bus::I2C, 49, 0),
    dbl(&R::jp, L"JP", L"mV", "###", -128, 127, Bus::I2C, 0, 128),
    dbl(&R::jp_fine, L"JP Fine", L"mV", "###", -5.08, 5.12, Bus::I2C, 32, 128),
    dbl(&R::s1_base, L"gain_s1d", L"??", "###", 0, 255, Bus::I2C, 16, 128),
    dbl(&R::s1_gain, L"gain_s1n", L"??", "###", 0, 255, Bus::I2C, 18, 128),
    dbl(&R::s2_base, L"gain_s2d", L"??", "###", 0, 255, Bus::I2C, 17, 128),
    dbl(&R::s2_gain, L"gain_s2n", L"??", "###", 0, 255, Bus::I2C, 19, 128),
    // Stored and withdrawn at once: still written by every reset.
    dbl(&R::icmd_adj, L"Icmd Adj", L"V", "###", -5, 5, Bus::I2C, 51, 128),
    absent(&R::icmd_adj),
};

// ---- Source selection, by board configuration ----------------------------------------

enum class Stage { One, Two };

// Each label's position is the source index and must match the code lists below. The lists of
// codes may be longer than the labels.
constexpr const wchar_t* kLabelsV[] = {L"None", L"Head", L"VModel"};
constexpr const wchar_t* kLabelsZ[] = {L"None", L"Head", L"Model"};
constexpr const wchar_t* kLabelsI[] = {L"None", L"Head", L"IModel"};
constexpr const wchar_t* kLabelsF[] = {L"None", L"Head", L"IModel", L"NA)"};

constexpr int kCodesV[] = {0, 2, 1, 0};
// All three choices write 20, so in this configuration the source selection doesn't change the
// head select.
constexpr int kCodesZ[] = {20, 20, 20};
// Used in step with a head-select list. With kCodesI, choice 1 (Head) sets oscope_15V to 0 and
// hwinput to 28, and choice 2 (IModel) sets them to 1 and 24.
constexpr int kCodesOscope[] = {1, 0, 1};
constexpr int kCodesI[] = {16, 28, 24, 0};
constexpr int kCodesL[] = {16, 6, 22, 0};
constexpr int kCodesE[] = {16, 18, 17, 0};
constexpr int kCodesF[] = {16, 12, 24, 0};

// Gives each source set its own head-select row, so the choice after it is built on a newly made
// register.
constexpr Row headSelect() { return reg(&R::hwinput, L"head select", 255, Bus::FPGA, 0, 0); }

const Row kSourceV[] = {headSelect(), choice(&R::source_choice, &R::hwinput, kCodesV, 1)};
const Row kSourceZ[] = {headSelect(), choice(&R::source_choice, &R::hwinput, kCodesZ, 0)};
// The one choice drives two registers, oscope_15V and hwinput, which keeps the two codes from
// being set separately by mistake.
const Row kSourceI[] = {headSelect(),
                        choicePair(&R::source_choice, &R::oscope_15V, kCodesOscope, 0, &R::hwinput, kCodesI, 1)};
const Row kSourceL[] = {headSelect(), choice(&R::source_choice, &R::hwinput, kCodesL, 1)};
const Row kSourceE[] = {headSelect(),
                        choicePair(&R::source_choice, &R::oscope_15V, kCodesOscope, 0, &R::hwinput, kCodesE, 1)};
const Row kSourceF[] = {headSelect(), choice(&R::source_choice, &R::hwinput, kCodesF, 1)};

// Default codes set after the source registers, in this order.
const Row kDefaultsV0[] = {defaultRaw(&R::oscope_15V, 1), defaultRaw(&R::vcmd_en, 1), defaultRaw(&R::vcmd_gain, 1)};
// The three V sets differ just in the vcmd_gain code: 1, 2 or 4.
const Row kDefaultsV1[] = {defaultRaw(&R::oscope_15V, 1), defaultRaw(&R::vcmd_en, 1), defaultRaw(&R::vcmd_gain, 2)};
const Row kDefaultsV2[] = {defaultRaw(&R::oscope_15V, 1), defaultRaw(&R::vcmd_en, 1), defaultRaw(&R::vcmd_gain, 4)};
const Row kDefaultsZ[] = {defaultRaw(&R::oscope_15V, 0), defaultRaw(&R::vcmd_en, 0)};
// iclamp_range appears twice on purpose of order: it passes through 1 before vcmd_en is cleared
// and ends at 0. Dropping the second entry would leave it at 1.
const Row kDefaultsI4[] = {defaultRaw(&R::oscope_15V, 1), defaultRaw(&R::iclamp_range, 1), defaultRaw(&R::vcmd_en, 0),
                           defaultRaw(&R::iclamp_range, 0)};
// Same sequence as kDefaultsI4, ending with iclamp_range at 1.
const Row kDefaultsI5[] = {defaultRaw(&R::oscope_15V, 1), defaultRaw(&R::iclamp_range, 1), defaultRaw(&R::vcmd_en, 0),
                           defaultRaw(&R::iclamp_range, 1)};
// Same sequence again, ending at 2.
const Row kDefaultsI6[] = {defaultRaw(&R::oscope_15V, 1), defaultRaw(&R::iclamp_range, 1), defaultRaw(&R::vcmd_en, 0),
                           defaultRaw(&R::iclamp_range, 2)};
const Row kDefaultsL[] = {defaultRaw(&R::oscope_15V, 1), defaultRaw(&R::vcmd_en, 0)};
const Row kDefaultsE[] = {defaultRaw(&R::oscope_15V, 1), defaultRaw(&R::iclamp_range, 1), defaultRaw(&R::vcmd_en, 1),
                          defaultRaw(&R::vcmd_gain, 5)};
const Row kDefaultsF[] = {defaultRaw(&R::iclamp_range, 1), defaultRaw(&R::oscope_15V, 1), defaultRaw(&R::vcmd_en, 0)};

// Everything that a board configuration decides about the source, kept together so that labels and
// codes come from one case. The gain member tells which stage becomes gain_choice at the end of
// the build.
struct SourceSelection {
    std::span<const wchar_t* const> labels;
    std::span<const Row> rows;
    std::span<const Row> defaults;
    Stage gain;
};

// Configurations 10 to 12 give the same result as 0 to 2; their boost registers are added
// separately by buildTableNixo. Labels and codes are combined freely: 7 uses the V labels with the
// L codes, and 9 the Z labels with the E codes.
SourceSelection sourceSelectionOf(int board_config) {
    switch (board_config) {
        case 0:
        case 10:
            return {kLabelsV, kSourceV, kDefaultsV0, Stage::One};
        case 1:
        case 11:
            return {kLabelsV, kSourceV, kDefaultsV1, Stage::One};
        case 2:
        case 12:
            return {kLabelsV, kSourceV, kDefaultsV2, Stage::One};
        case 3:
            return {kLabelsZ, kSourceZ, kDefaultsZ, Stage::Two};
        case 4:
            return {kLabelsI, kSourceI, kDefaultsI4, Stage::Two};
        case 5:
            return {kLabelsI, kSourceI, kDefaultsI5, Stage::Two};
        case 6:
            return {kLabelsI, kSourceI, kDefaultsI6, Stage::Two};
        case 7:
            return {kLabelsV, kSourceL, kDefaultsL, Stage::One};
        case 9:
            return {kLabelsZ, kSourceE, kDefaultsE, Stage::One};
        default:  // 8 and unlisted configurations
            return {kLabelsF, kSourceF, kDefaultsF, Stage::Two};
    }
}

// ---- Boost ------------------------------------------------------------------------

// Boards 9 and 10: the boost enable takes the high-pass enable's register.
const Row kBoostEnable[] = {
    absent(&R::hpf),
    reg(&R::boost_en, L"Boost En", 1, Bus::FPGA, 28, 0),
};
// Boost configurations: boost frequency and gain take the stage-2 registers.
const Row kBoostFilter[] = {
    absent(&R::s2_gain),
    absent(&R::s2_base),
    dbl(&R::boost_freq, L"Boost Freq", L"??", "###", 0, 255, Bus::I2C, 17, 128),
    dbl(&R::boost_gain, L"Boost Gain", L"??", "###", 0, 255, Bus::I2C, 19, 128),
};

// ---- Gain stages (stage 2) ----------------------------------------------------------

constexpr const wchar_t* kStage2Labels5[] = {L"1x", L"10x", L"20x", L"40x", L"80x"};
// The sixth entry, 160x, exists just for the layout 2 boards that use kStagesS3.
constexpr const wchar_t* kStage2Labels6[] = {L"1x", L"10x", L"20x", L"40x", L"80x", L"160x"};

// Read column by column with kS1Gain1, one column per label. Entries 1 to 3 fit 1 + gain / base: 1
// + 252 / 28 = 10, 1 + 247 / 13 = 20 and 1 + 234 / 6 = 40.
constexpr double kS1Base1[] = {255, 28, 13, 6, 3};
constexpr double kS1Gain1[] = {1, 252, 247, 234, 255};
// The first four columns equal those of the one-stage lists; the difference is in column 4, where
// the second stage changes too.
constexpr double kS1Base2[] = {255, 28, 13, 6, 6};
constexpr double kS1Gain2[] = {1, 252, 247, 234, 1};
constexpr double kS2Base2[] = {1, 1, 1, 234, 255};
constexpr double kS2Gain2[] = {1, 1, 1, 234, 255};
// Six columns for the six labels. All four lists of this group must stay the same length, because
// a single index selects from each.
constexpr double kS1Base3[] = {255, 28, 13, 6, 6, 6};
constexpr double kS1Gain3[] = {1, 252, 247, 234, 6, 1};
constexpr double kS2Base3[] = {1, 1, 1, 234, 6, 85};
constexpr double kS2Gain3[] = {1, 1, 1, 234, 6, 255};

// S1 (boards 9 and 10): one resistor stage.
const Row kStagesS1[] = {
    choiceD(&R::s1_base_choice, &R::s1_base, kS1Base1),
    choiceD(&R::s1_gain_choice, &R::s1_gain, kS1Gain1),
    intPair(&R::gain2_choice, &R::s1_base_choice, &R::s1_gain_choice),
};
// S2 (gain layouts 0 and 1) and S3 (gain layout 2): two resistor stages.
const Row kStagesS2[] = {
    choiceD(&R::s1_base_choice, &R::s1_base, kS1Base2),
    choiceD(&R::s1_gain_choice, &R::s1_gain, kS1Gain2),
    choiceD(&R::s2_base_choice, &R::s2_base, kS2Base2),
    choiceD(&R::s2_gain_choice, &R::s2_gain, kS2Gain2),
    intPair(&R::s1_choice, &R::s1_base_choice, &R::s1_gain_choice),
    intPair(&R::s2_choice, &R::s2_base_choice, &R::s2_gain_choice),
    intPair(&R::gain2_choice, &R::s1_choice, &R::s2_choice),
};
// The pairs are nested: gain2_choice drives s1_choice and s2_choice, and each of those drives a
// base and a gain choice. One index thus sets four registers; index 5 (160x) gives 6 and 1 for
// stage s1, and 85 and 255 for s2. Inner choices have to be made before the pairs that name them.
const Row kStagesS3[] = {
    choiceD(&R::s1_base_choice, &R::s1_base, kS1Base3),
    choiceD(&R::s1_gain_choice, &R::s1_gain, kS1Gain3),
    choiceD(&R::s2_base_choice, &R::s2_base, kS2Base3),
    choiceD(&R::s2_gain_choice, &R::s2_gain, kS2Gain3),
    intPair(&R::s1_choice, &R::s1_base_choice, &R::s1_gain_choice),
    intPair(&R::s2_choice, &R::s2_base_choice, &R::s2_gain_choice),
    intPair(&R::gain2_choice, &R::s1_choice, &R::s2_choice),
};

// Matched by position with the stage-2 labels: index 3 is 40x and 40. These factors go into the
// list that otherwise holds ohms.
constexpr double kStage2GainValues[] = {1, 10, 20, 40, 80, 160, 320};

// ---- Stage 1 -------------------------------------------------------------------------

constexpr int kCodesG1[] = {1, 2, 4, 8, 0};
// Nine codes for the nine entries of kGainsG2. They don't rise or fall with the resistance, so
// look them up by position: 1.25G is entry 3 and writes 6.
constexpr int kCodesG2[] = {15, 13, 1, 6, 2, 12, 10, 8, 0};
// Entry 4, labelled Capacitive, writes 128, where kCodesG1 has 0.
constexpr int kCodesG3[] = {1, 2, 4, 8, 128};

constexpr Gain kGainsG1[] = {
    {10000000, L"10M"}, {99000000, L"100M"}, {909000000, L"1G"}, {3333300000, L"3.3G"}, {10000000000, L"10G"}};
// Just for variant 10, together with kCodesG2.
constexpr Gain kGainsG2[] = {{500000000, L"0.5G"},  {700000000, L"0.7G"},  {900000000, L"0.9G"},
                             {1250000000, L"1.25G"}, {1700000000, L"1.7G"}, {2500000000, L"2.5G"},
                             {3333000000, L"3.3G"},  {5000000000, L"5G"},   {10000000000, L"10G"}};
constexpr Gain kGainsG3[] = {
    {10000000, L"10M"}, {100000000, L"100M"}, {1000000000, L"1G"}, {5000000000, L"5G"}, {10000000000, L"Capacitive"}};

// The gain register is made again at FPGA address 3, so gain1_choice drives this new register and
// not the one from kGainRows.
const Row kStage1G1[] = {reg(&R::gain, L"gain", 255, Bus::FPGA, 3, 1), choice(&R::gain1_choice, &R::gain, kCodesG1, 1)};
const Row kStage1G2[] = {reg(&R::gain, L"gain", 255, Bus::FPGA, 3, 1), choice(&R::gain1_choice, &R::gain, kCodesG2, 1)};
const Row kStage1G3[] = {reg(&R::gain, L"gain", 255, Bus::FPGA, 3, 1), choice(&R::gain1_choice, &R::gain, kCodesG3, 1)};

// Gains and rows travel together because the index of gain1_choice also selects the resistance.
struct Stage1 {
    std::span<const Gain> gains;
    std::span<const Row> rows;
};

// Variant 10 gets nine gains and variant 5 the capacitive list. Variant 9 has the same boost and
// stage-2 rows as 10 but the ordinary five gains here.
Stage1 stage1Of(int variant) {
    if (gainLayoutOf(variant) == 2) {
        if (variant == 10) return {kGainsG2, kStage1G2};
        if (variant == 5) return {kGainsG3, kStage1G3};
    }
    return {kGainsG1, kStage1G1};
}

// Replaces the whole list and copies the text, so no earlier labels remain. Callers must pass a
// std::span explicitly, since a bare array can't be deduced as this parameter.
template <typename Text>
void setLabels(std::vector<std::wstring>& list, std::span<const Text> labels) {
    list.assign(labels.begin(), labels.end());
}

}  // namespace

// Builds a base set first and then overrides it in steps: source, boost, stage 2, stage 1, and
// last the decision about gain_choice. Variant and board configuration are separate inputs: the
// variant selects the gain hardware, the configuration selects the source and the stage.
void Registers::buildTableNixo() {
    Hardware& hw = *hardware;
    const int variant = hw.variant_flags;
    const int layout = gainLayoutOf(variant);
    const int board_config = hw.config_code;

    setGains(hw, kGainsInitial);
    addRows(*this, kGainRows);
    setLabels(hw.source_labels, std::span<const wchar_t* const>(kInitialSourceLabels));
    addRows(*this, kRows);

    const SourceSelection source = sourceSelectionOf(board_config);
    setLabels(hw.source_labels, source.labels);
    addRows(*this, source.rows);
    // Follows the source rows because a default for oscope_15V would otherwise be set before the
    // choice that also drives it.
    addRows(*this, source.defaults);

    if (variant == 9 || variant == 10) addRows(*this, kBoostEnable);
    if (board_config >= 10 && board_config <= 12) addRows(*this, kBoostFilter);

    // The one-stage rows name just the s1 registers, so they don't depend on s2_base and s2_gain,
    // which the boost filter rows withdraw.
    if (variant == 9 || variant == 10) {
        setLabels(hw.gain2_labels, std::span<const wchar_t* const>(kStage2Labels5));
        addRows(*this, kStagesS1);
    } else if (layout == 0 || layout == 1) {
        setLabels(hw.gain2_labels, std::span<const wchar_t* const>(kStage2Labels5));
        addRows(*this, kStagesS2);
    } else {
        setLabels(hw.gain2_labels, std::span<const wchar_t* const>(kStage2Labels6));
        addRows(*this, kStagesS3);
    }

    const Stage1 stage1 = stage1Of(variant);
    // Cleared first because the loop appends; setLabels isn't usable here, as the labels are
    // members of Gain entries.
    hw.gain1_labels.clear();
    for (const Gain& g : stage1.gains) hw.gain1_labels.emplace_back(g.label);
    addRows(*this, stage1.rows);

    // Both stages exist on every board, but one of them becomes the channel gain. In the first
    // case setGains takes labels and resistances from the same stage-1 list, so they match
    // gain1_choice.
    if (source.gain == Stage::One) {
        gain_choice = gain1_choice;
        setGains(hw, stage1.gains);
    } else {
        // Labels and values must be replaced along with the choice, or the stage-1 resistances
        // from the initial setGains would be applied to stage-2 indices.
        gain_choice = gain2_choice;
        hw.gain_labels = hw.gain2_labels;
        hw.gain_resistances.assign(std::begin(kStage2GainValues), std::end(kStage2GainValues));
    }

    // Done last, when the choices have been made. Both gain stages are connected, so a change of
    // the stage that isn't gain_choice also calls applyTelegraph.
    connect(gain1_choice, &Registers::applyTelegraph);
    connect(gain2_choice, &Registers::applyTelegraph);
    connect(bessel, &Registers::applyTelegraph);
}

}  // namespace DariduzUVO
