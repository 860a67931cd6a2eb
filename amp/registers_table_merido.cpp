// Register table of the Merido (model code 6): the head-select rows, then a
// second set of compensation registers on board variants 2, 3, 0x81 and 0x82.
#include "hardware.h"
#include "registers.h"
#include "registers_tables.h"

namespace DariduzUVO {

namespace {

using namespace tables;
using R = Registers;

// The entry labelled 5G goes with variants 0x81 and 0x82, whose rows withdraw leak, rseries and
// the slow capacitances.
constexpr Gain kGains5G[] = {{100000000.0, L"100M"}, {5e9, L"5G"}, {1000000.0, L"N/A"}, {1000000.0, L"N/A"}};
// For variants 2 and 3. As in the other lists, the N/A entries hold 1 MOhm and keep the length at
// four.
constexpr Gain kGains50M[] = {{10000000.0, L"10M"}, {50000000.0, L"50M"}, {1000000.0, L"N/A"}, {1000000.0, L"N/A"}};
// The first label is nominal: 100M stands for 91 MOhm.
constexpr Gain kGains[] = {{91000000.0, L"100M"}, {1e9, L"1G"}, {1000000.0, L"N/A"}, {1000000.0, L"N/A"}};

// Variant rows, by board variant.
const Row kVariant2[] = {  // also 3
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 200, Bus::I2C, 0x30, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 200, Bus::I2C, 0x31, 0),
    absent(&R::cslow_b),
    dbl(&R::leak, L"Leak", L"MOhm-1", "##.#", 0, 2.0, Bus::I2C, 0x32, 0),
    rev(&R::jp, L"JP", L"mV", "###", -254, 256, Bus::I2C, 0x33, 128),
    rev(&R::jp_fine, L"jp_fine", L"mV", "###", -5.08, 5.12, Bus::I2C, 0x04, 128),
    dbl(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 10000, Bus::I2C, 0x00, 0),
};
// The four withdrawals clear roles that an earlier set may have made; the registers that remain
// have the addresses and ranges used for variant 2.
const Row kVariant0x81[] = {  // also 0x82
    absent(&R::cslow_a),
    absent(&R::cslow_b),
    absent(&R::leak),
    absent(&R::rseries),
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 200, Bus::I2C, 0x30, 0),
    rev(&R::jp, L"JP", L"mV", "###", -254, 256, Bus::I2C, 0x33, 128),
    rev(&R::jp_fine, L"jp_fine", L"mV", "###", -5.08, 5.12, Bus::I2C, 0x04, 128),
};

// Codes outside the two groups, such as 1 or 0x80, get an empty span and so no second register
// set.
std::span<const Row> variantRows(int variant) {
    if (variant >= 2 && variant <= 3) return kVariant2;
    if (variant == 0x81 || variant == 0x82) return kVariant0x81;
    return {};
}

// Splits the variants exactly as variantRows does. A new variant code has to be added to both, or
// its gains and its registers will belong to different boards.
std::span<const Gain> gains(int variant) {
    if (variant == 0x81 || variant == 0x82) return kGains5G;
    if (variant >= 2 && variant <= 3) return kGains50M;
    return kGains;
}

}  // namespace

// The variant is read once and decides both gains and rows. The variant rows come last because
// their absent entries must act on members that already exist.
void Registers::buildTableMerido() {
    const int variant = hardware->variant_flags;
    setGains(*hardware, gains(variant));
    addRows(*this, headSelectRows());
    addRows(*this, variantRows(variant));
}

}  // namespace DariduzUVO
