// Register table of the Obrivan (model code 9): two resistor gain stages, a
// two-stage Bessel filter, a four-setting high-pass filter and two sources.
#include "hardware.h"
#include "registers.h"
#include "registers_tables.h"

namespace DariduzUVO {

namespace {

using namespace tables;
using R = Registers;

// Gain factors, not resistances.
constexpr Gain kGains[] = {{1.001, L"1x"}, {10, L"10x"},   {20, L"20x"},  {40, L"40x"},
                           {100, L"100x"}, {170, L"170x"}, {217, L"217x"}};
// Stage-1 settings by gain index.
constexpr double kStage1Base[] = {255, 28, 13, 6, 2, 1, 1};
constexpr double kStage1Gain[] = {1, 255, 255, 244, 218, 199, 255};

constexpr int kSourceCodes[] = {0, 8};

// Variant 1: the stage registers in the capacitance roles, first address set.
const Row kStages1[] = {
    dbl(&R::cfast, L"S1 Base", L"", "###.#", 0, 255, Bus::I2C, 4, 20),
    dbl(&R::cslow_a, L"S1 Gain", L"", "##.#", 0, 255, Bus::I2C, 0, 180),
    dbl(&R::cslow_b, L"S2 Base", L"", "##.#", 0, 255, Bus::I2C, 49, 255),
    dbl(&R::cslow_c, L"S2 Gain", L"", "##.#", 0, 255, Bus::I2C, 51, 0),
};
// Variant 2: second address set.
const Row kStages2[] = {
    dbl(&R::cfast, L"S1 Base", L"", "###.#", 0, 255, Bus::I2C, 50, 20),
    dbl(&R::cslow_a, L"S1 Gain", L"", "##.#", 0, 255, Bus::I2C, 48, 180),
    dbl(&R::cslow_b, L"S2 Base", L"", "##.#", 0, 255, Bus::I2C, 49, 255),
    dbl(&R::cslow_c, L"S2 Gain", L"", "##.#", 0, 255, Bus::I2C, 51, 20),
};
// Variant 128: the stage registers in the gain-stage roles, with gain choices.
const Row kStages128[] = {
    dbl(&R::s1_base, L"S1 Base", L"", "###.#", 0, 255, Bus::I2C, 4, 20),
    dbl(&R::s1_gain, L"S1 Gain", L"", "##.#", 0, 255, Bus::I2C, 0, 180),
    dbl(&R::s2_base, L"S2 Base", L"", "##.#", 0, 255, Bus::I2C, 49, 255),
    dbl(&R::s2_gain, L"S2 Gain", L"", "##.#", 0, 255, Bus::I2C, 51, 0),
    choiceD(&R::s1_base_choice, &R::s1_base, kStage1Base),
    choiceD(&R::s1_gain_choice, &R::s1_gain, kStage1Gain),
    intPair(&R::gain_choice, &R::s1_base_choice, &R::s1_gain_choice),
};
// Variant 129: second address set; stage 2 stays in the list but leaves its roles.
const Row kStages129[] = {
    dbl(&R::s1_base, L"S1 Base", L"", "###.#", 0, 255, Bus::I2C, 50, 20),
    dbl(&R::s1_gain, L"S1 Gain", L"", "##.#", 0, 255, Bus::I2C, 48, 180),
    dbl(&R::s2_base, L"S2 Base", L"", "##.#", 0, 255, Bus::I2C, 49, 255),
    absent(&R::s2_base),
    dbl(&R::s2_gain, L"S2 Gain", L"", "##.#", 0, 255, Bus::I2C, 51, 20),
    absent(&R::s2_gain),
    choiceD(&R::s1_base_choice, &R::s1_base, kStage1Base),
    choiceD(&R::s1_gain_choice, &R::s1_gain, kStage1Gain),
    intPair(&R::gain_choice, &R::s1_base_choice, &R::s1_gain_choice),
};

// Bessel filter on the first (1, 128) or second (2, 129) address set.
const Row kBessel1[] = {
    dbl(&R::bessel_a, L"besselA", L"kHz", "##.##", 792, 159155, Bus::I2C, 48, 64),
    dbl(&R::bessel_b, L"besselB", L"kHz", "##.##", 792, 159155, Bus::I2C, 50, 64),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    besselDefault(3.1),
};
const Row kBessel2[] = {
    dbl(&R::bessel_a, L"besselA", L"kHz", "##.##", 792, 159155, Bus::I2C, 0, 64),
    dbl(&R::bessel_b, L"besselB", L"kHz", "##.##", 792, 159155, Bus::I2C, 4, 64),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    besselDefault(3.1),
};

const Row kSource[] = {
    reg(&R::hwinput0, L"Source", 255, Bus::I2Cio, 0, 0),
    choice(&R::source_choice, &R::hwinput0, kSourceCodes, 0),
};
const Row kHighPass[] = {
    reg(&R::hpf, L"HPF", 255, Bus::I2Cio, 48, 0),
};

struct Variant {
    int code;
    std::span<const Row> stages;
    std::span<const Row> bessel;
};

const Variant kVariants[] = {
    {1, kStages1, kBessel1},
    {2, kStages2, kBessel2},
    {128, kStages128, kBessel1},
    {129, kStages129, kBessel2},
};

}  // namespace

void Registers::buildTableObrivan() {
    setGains(*hardware, kGains);
    for (const Variant& v : kVariants) {
        if (v.code != hardware->variant_flags) continue;
        addRows(*this, v.stages);
        addRows(*this, v.bessel);
    }
    // Stage settings (variants 1 and 2) set the channel's sample scale.
    connect(cfast, &Registers::updateGainScale);
    connect(cslow_a, &Registers::updateGainScale);
    connect(cslow_b, &Registers::updateGainScale);
    connect(cslow_c, &Registers::updateGainScale);

    addRows(*this, kSource);
    bankSelect[0] = hwinput0;  // I2C addresses 0..15
    addRows(*this, kHighPass);
    bankSelect[3] = hpf;  // I2C addresses 48..63
}

}  // namespace DariduzUVO
