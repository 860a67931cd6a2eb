// Register table of the Belnor (model code 8): the head-select rows, then a
// second set of compensation registers on board variants 1, 2, 0x80 and 0x81.
#include "hardware.h"
#include "registers.h"
#include "registers_tables.h"

namespace DariduzUVO {

namespace {

using namespace tables;
using R = Registers;

constexpr Gain kGains50M[] = {{8600000.0, L"10M"}, {50000000.0, L"50M"}, {1000000.0, L"N/A"}, {1000000.0, L"N/A"}};
constexpr Gain kGains[] = {{10000000.0, L"10M"}, {100000000.0, L"100M"}, {1000000.0, L"N/A"}, {1000000.0, L"N/A"}};

// Variant rows, by board variant.
const Row kVariant1[] = {  // also 0x80
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 200, Bus::I2C, 0x32, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 200, Bus::I2C, 0x31, 0),
    absent(&R::cslow_b),
    dbl(&R::leak, L"Leak", L"MOhm-1", "##.#", 0, 0.5, Bus::I2C, 0x30, 0),
    rev(&R::jp, L"JP", L"mV", "###", -254, 256, Bus::I2C, 0x33, 128),
    dblShared(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 10000, 0x00, 0, 4),
};
// CFast and Leak trade addresses against kVariant1 (0x30 and 0x32 here, 0x32 and 0x30 there), so a
// row can't be copied between the two sets unchanged. JP spans 510 mV, or 2 mV for each of 255
// steps; jp_fine spans 10.2 mV at 0.04 mV a step, about five coarse steps.
const Row kVariant2[] = {
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 200, Bus::I2C, 0x30, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 200, Bus::I2C, 0x31, 0),
    absent(&R::cslow_b),
    dbl(&R::leak, L"Leak", L"MOhm-1", "##.#", 0, 0.5, Bus::I2C, 0x32, 0),
    rev(&R::jp, L"JP", L"mV", "###", -254, 256, Bus::I2C, 0x33, 128),
    rev(&R::jp_fine, L"jp_fine", L"mV", "###", -5.08, 5.12, Bus::I2C, 0x04, 128),
    dbl(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 10000, Bus::I2C, 0x00, 0),
};
// Differs from kVariant2 in two ranges: CSlowA reaches 440 pF instead of 200, and Leak 2.0 instead
// of 0.5.
const Row kVariant0x81[] = {
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 200, Bus::I2C, 0x30, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 440, Bus::I2C, 0x31, 0),
    absent(&R::cslow_b),
    dbl(&R::leak, L"Leak", L"MOhm-1", "##.#", 0, 2.0, Bus::I2C, 0x32, 0),
    rev(&R::jp, L"JP", L"mV", "###", -254, 256, Bus::I2C, 0x33, 128),
    rev(&R::jp_fine, L"jp_fine", L"mV", "###", -5.08, 5.12, Bus::I2C, 0x04, 128),
    dbl(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 10000, Bus::I2C, 0x00, 0),
};

// The spans point at arrays with static storage, so they stay valid after the return. A variant
// that isn't listed gets an empty span and keeps just the head-select rows.
std::span<const Row> variantRows(int variant) {
    switch (variant) {
        case 1:
        case 0x80:
            return kVariant1;
        case 2:
            return kVariant2;
        case 0x81:
            return kVariant0x81;
        default:
            return {};
    }
}

}  // namespace

// The variant rows must follow the head-select rows, because they make some members a second time
// and withdraw cslow_b. The 50M gain list belongs to the same two variants that have jp_fine.
void Registers::buildTableBelnor() {
    const int variant = hardware->variant_flags;
    setGains(*hardware, variant == 2 || variant == 0x81 ? std::span<const Gain>(kGains50M)
                                                         : std::span<const Gain>(kGains));
    addRows(*this, headSelectRows());
    addRows(*this, variantRows(variant));
}

}  // namespace DariduzUVO
