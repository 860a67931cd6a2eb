// Register table of the Zuk (model code 3). Board variants 2 and 129 are
// Gorlande boards; the others have tables of their own.
#include "hardware.h"
#include "registers.h"
#include "registers_tables.h"

namespace DariduzUVO {

namespace {

using namespace tables;
using R = Registers;

// Runs parallel to kGainCodesF: both have ten entries, and the same index must mean the same gain
// in each. Labels are nominal and can sit well off the value, as with 833e6 ohms shown as "1G".
constexpr Gain kGainsF[] = {{5e9, L"5G"},      {2.5e9, L"2.5G"},  {833e6, L"1G"},    {714e6, L"700M"},
                            {455e6, L"500M"},  {294e6, L"300M"},  {98e6, L"100M"},   {74.6e6, L"75M"},
                            {19.9e6, L"20M"},  {15.8e6, L"15M"}};
// The S, T and C lists keep four entries to match kGainCodes. The fourth is a filler labelled N/A
// with a value of 1e6.
constexpr Gain kGainsS[] = {{250e6, L"250M"}, {333e6, L"333M"}, {500e6, L"500M"}, {1e6, L"N/A"}};
constexpr Gain kGainsT[] = {{506e6, L"500M"}, {1.6e9, L"1.6G"}, {8e9, L"8G"}, {1e6, L"N/A"}};
constexpr Gain kGainsC[] = {{400e6, L"400M"}, {1e9, L"1G"}, {2e9, L"2G"}, {1e6, L"N/A"}};

// The codes are not consecutive, so an index can't stand in for its code: index 5 (300M) has code
// 7 and index 9 (15M) has code 31.
constexpr int kGainCodesF[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 31};
constexpr int kGainCodes[] = {1, 2, 4, 1};  // the fourth gain reuses code 1
// Indexes 2 and 3 both map to code 2, so the last two source settings put the same code in
// hwinput.
constexpr int kSourceCodes[] = {0, 1, 2, 2};

// Variant G: after the Gorlande table. The register stays in the list only.
const Row kRowsG[] = {
    reg(&R::vcmd_select, L"vcmd_select", 255, Bus::FPGA, 31, 7),
    absent(&R::vcmd_select),
};

// Variant F: ten gains, six-stage Bessel filter, no compensation registers.
const Row kRowsF[] = {
    reg(&R::gain, L"gain", 255, Bus::FPGA, 16, 0),
    choice(&R::gain_choice, &R::gain, kGainCodesF, 0),
    reg(&R::hwinput, L"hwinput", 255, Bus::FPGA, 17, 0),
    choice(&R::source_choice, &R::hwinput, kSourceCodes, 0),
    dbl(&R::bessel_a, L"besselA", L"kHz", "##.##", 792, 159155, Bus::I2C, 49, 68),
    dbl(&R::bessel_b, L"besselB", L"kHz", "##.##", 792, 159155, Bus::I2C, 51, 68),
    dbl(&R::bessel_c, L"besselC", L"kHz", "##.##", 792, 159155, Bus::I2C, 16, 68),
    dbl(&R::bessel_d, L"besselD", L"kHz", "##.##", 792, 159155, Bus::I2C, 17, 68),
    dbl(&R::bessel_e, L"besselE", L"kHz", "##.##", 792, 159155, Bus::I2C, 18, 68),
    dbl(&R::bessel_f, L"besselF", L"kHz", "##.##", 792, 159155, Bus::I2C, 19, 68),
    besselPair6(),
    besselDefault(3.1),
    reg(&R::jp_en, L"jp_en", 1, Bus::FPGA, 20, 0),
    rev(&R::jp, L"JP", L"mV", "###", -254, 256, Bus::I2C, 48, 128),
    rev(&R::jp_fine, L"jp_fine", L"mV", "###", -5.08, 5.12, Bus::I2C, 50, 128),
    reg(&R::zap_en, L"zap_en", 1, Bus::FPGA, 19, 0),
    reg(&R::vcmd_select, L"vcmd_select", 255, Bus::FPGA, 31, 7),
    absent(&R::vcmd_select),
};

// Variants S, T and C.
const Row kRowsD[] = {
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 100, Bus::I2C, 48, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 75, Bus::I2C, 49, 0),
    dbl(&R::cslow_b, L"CSlowB", L"pF", "##.#", 0, 75, Bus::I2C, 50, 0),
    reg(&R::rseries_en, L"rseries_en", 1, Bus::FPGA, 18, 0),
    dbl(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 20000, Bus::I2C, 51, 0),
    reg(&R::gain, L"gain", 255, Bus::FPGA, 16, 0),
    choice(&R::gain_choice, &R::gain, kGainCodes, 0),
    reg(&R::hwinput, L"hwinput", 255, Bus::FPGA, 17, 0),
    choice(&R::source_choice, &R::hwinput, kSourceCodes, 0),
};

// Variant S: the compensation registers stay in the list but leave their roles.
const Row kRowsS[] = {
    absent(&R::cfast),
    absent(&R::cslow_a),
    absent(&R::cslow_b),
    absent(&R::rseries_en),
};

// Variant T.
const Row kRowsT[] = {
    absent(&R::cslow_a),
    absent(&R::cslow_b),
    absent(&R::rseries_en),
    absent(&R::rseries),
    reg(&R::zap_en, L"zap_en", 1, Bus::FPGA, 19, 0),
    reg(&R::jp_en, L"jp_en", 1, Bus::FPGA, 20, 0),
    dbl(&R::jp, L"JP", L"mV", "###", -2048, 2047, Bus::I2C, 0, 128),
    dbl(&R::bessel_a, L"besselA", L"kHz", "##.##", 792, 159155, Bus::I2C, 2, 68),
    dbl(&R::bessel_b, L"besselB", L"kHz", "##.##", 792, 159155, Bus::I2C, 3, 68),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    besselDefault(3.1),
};

}  // namespace

// Picks gains and rows by variant_flags. Rows shared between variants go in first and the
// variant's own rows after them, since a later row can undo what an earlier one put in a role.
void Registers::buildTableZuk() {
    const int variant = hardware->variant_flags;
    switch (variant) {
        // This branch sets no gain list itself. kRowsG follows the Gorlande rows so that its
        // absent row has the last word on vcmd_select.
        case 2:
        case 129:
            buildTableGorlande();
            addRows(*this, kRowsG);
            return;
        case 3:
        case 130:
            setGains(*hardware, kGainsF);
            // Within kRowsF the six Bessel stages come before the row that nests them, and
            // besselDefault comes last, so its code for 3.1 kHz replaces the raw default of 68
            // given in the stage rows.
            addRows(*this, kRowsF);
            return;
        case 128:
            setGains(*hardware, kGainsS);
            addRows(*this, kRowsD);
            // Must come after kRowsD. Applied first, the absent rows would be undone when kRowsD
            // put cfast, the two cslow registers and rseries_en into their roles. RSeries itself
            // keeps its role here.
            addRows(*this, kRowsS);
            return;
        case 4:
            setGains(*hardware, kGainsT);
            addRows(*this, kRowsD);
            // Unlike variant S, this one keeps cfast in its role and takes rseries out. It then
            // adds the zap, junction potential and two-stage Bessel registers that kRowsD lacks.
            addRows(*this, kRowsT);
            return;
        // Any code not listed above ends here and gets the C gains with the kRowsD registers left
        // in their roles.
        default:
            setGains(*hardware, kGainsC);
            addRows(*this, kRowsD);
            return;
    }
}

}  // namespace DariduzUVO
