// Register table of the Salvine (model code 5): four gain switches and two
// input switches, each its own register with a two-way choice.
#include "hardware.h"
#include "registers.h"
#include "registers_tables.h"

namespace DariduzUVO {

namespace {

using namespace tables;
using R = Registers;

// The position in this list is the gain index. Value and label are separate: index 0 puts 9998000
// ohms into gain_resistances and the rounded "10M" into gain_labels.
constexpr Gain kGains[] = {{9998000.0, L"10M"}, {99800000.0, L"100M"}, {1e9, L"1G"}, {5e9, L"5G"}};

// Codes by choice index. In kRows the default index is 1 for hwinput0 and 0 for hwinput1, so their
// default codes are 2 and 0.
constexpr int kInputCodes[] = {0, 2};
// Shared by the four gain choices. Only gain0 has default index 1, which picks code 2; the other
// three default to index 0, code 0.
constexpr int kGainCodes[] = {0, 2};

// Order matters here: a choice or dpair row takes the register that its source role holds when the
// row is applied. The hwinput, gain and bessel rows must therefore stay above the rows built over
// them.
const Row kRows[] = {
    reg(&R::vcmd_select, L"vcmd_select", 255, Bus::FPGA, 0x1f, 0),
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 200, Bus::I2C, 0x30, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 47, Bus::I2C, 0x31, 0),
    dbl(&R::cslow_b, L"CSlowB", L"pF", "##.#", 0, 47, Bus::I2C, 0x21, 0),
    dbl(&R::cslow_c, L"CSlowC", L"pF", "##.#", 0, 47, Bus::I2C, 0x22, 0),
    dbl(&R::cslow_d, L"CSlowD", L"pF", "##.#", 0, 47, Bus::I2C, 0x23, 0),
    rev(&R::jp, L"JP", L"mV", "###", -127, 128, Bus::I2C, 0x20, 128),
    reg(&R::jp_en, L"jp_en", 1, Bus::FPGA, 0x05, 1),
    dbl(&R::leak, L"Leak", L"units", "###", 0, 255, Bus::I2C, 0x32, 0),
    reg(&R::leak_en, L"leak_en", 1, Bus::FPGA, 0x06, 0),
    reg(&R::vclamp_en, L"vclamp_en", 1, Bus::FPGA, 0x01, 1),
    dbl(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 20000, Bus::I2C, 0x02, 0),
    reg(&R::rseries_en, L"rseries_en", 1, Bus::FPGA, 0x03, 0),
    reg(&R::rcomp2_en, L"rcomp2_en", 1, Bus::FPGA, 0x02, 0),
    dbl(&R::bessel_a, L"besselA", L"kHz", "##.##", 792, 159155, Bus::I2C, 0x00, 64),
    dbl(&R::bessel_b, L"besselB", L"kHz", "##.##", 792, 159155, Bus::I2C, 0x03, 64),
    reg(&R::gain0, L"gain0", 255, Bus::FPGA, 0x0b, 0),
    reg(&R::gain1, L"gain1", 255, Bus::FPGA, 0x0c, 0),
    reg(&R::gain2, L"gain2", 255, Bus::FPGA, 0x0d, 0),
    reg(&R::gain3, L"gain3", 255, Bus::FPGA, 0x0e, 0),
    reg(&R::hwinput0, L"hwinput0", 255, Bus::FPGA, 0x08, 0),
    reg(&R::hwinput1, L"hwinput1", 255, Bus::FPGA, 0x09, 0),
    choice(&R::hwinput0_choice, &R::hwinput0, kInputCodes, 1),
    choice(&R::hwinput1_choice, &R::hwinput1, kInputCodes, 0),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    choice(&R::gain0_choice, &R::gain0, kGainCodes, 1),
    choice(&R::gain1_choice, &R::gain1, kGainCodes, 0),
    choice(&R::gain2_choice, &R::gain2, kGainCodes, 0),
    choice(&R::gain3_choice, &R::gain3, kGainCodes, 0),
};

}  // namespace

void Registers::buildTableSalvine() {
    setGains(*hardware, kGains);
    addRows(*this, kRows);
    // The table gives vclamp_en a default of 1, and this variant resets it to 0. It has to follow
    // addRows, because only then does the role hold the register made from the table.
    if (hardware->variant_flags == 0x80) vclamp_en->setDefaultRaw(0);
}

}  // namespace DariduzUVO
