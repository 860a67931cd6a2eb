// Register table of the Gorlande (model code 4); the Zuk table runs it for two
// of its board variants.
#include "hardware.h"
#include "registers.h"
#include "registers_tables.h"

namespace DariduzUVO {

namespace {

using namespace tables;
using R = Registers;

// Both lists pair by position with kGainCodes below, so they need the same length and order.
constexpr Gain kGainsZuk0x81[] = {{5000000.0, L"5M"}, {500000000.0, L"500M"}, {5e9, L"5G"}, {5e9, L"N/A"}};
constexpr Gain kGains[] = {{91000000.0, L"100M"}, {500000000.0, L"500M"}, {1e9, L"1G"}, {1e9, L"N/A"}};

// The last two entries repeat code 4. Choosing entry 3 (N/A) therefore writes what entry 2 writes,
// and both gain lists give those two entries equal resistances, 5 GOhm or 1 GOhm, so the scaling
// agrees whichever is picked.
constexpr int kGainCodes[] = {1, 2, 4, 4};
// Entries 2 and 3 also share a code, so a register value of 2 doesn't tell which of them was
// chosen.
constexpr int kSourceCodes[] = {0, 1, 2, 2};

// Kept apart from the slow capacitances so that those can be swapped by variant without repeating
// this row.
const Row kFast[] = {
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 200, Bus::I2C, 0x30, 0),
};

// The slow capacitances: 0 to 82 pF, 0 to 75 pF on variant 0x80.
const Row kSlow[] = {
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 82, Bus::I2C, 0x33, 0),
    dbl(&R::cslow_b, L"CSlowB", L"pF", "##.#", 0, 82, Bus::I2C, 0x31, 0),
    dbl(&R::cslow_c, L"CSlowC", L"pF", "##.#", 0, 82, Bus::I2C, 0x32, 0),
};
const Row kSlow0x80[] = {
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 75, Bus::I2C, 0x33, 0),
    dbl(&R::cslow_b, L"CSlowB", L"pF", "##.#", 0, 75, Bus::I2C, 0x31, 0),
    dbl(&R::cslow_c, L"CSlowC", L"pF", "##.#", 0, 75, Bus::I2C, 0x32, 0),
};

// Rows that name another member stand after the row that makes it: bessel after its two halves,
// gain_choice after gain, source_choice after hwinput. Keep that order when adding rows.
const Row kRest[] = {
    dbl(&R::jp, L"JP", L"mV", "###", -128, 127, Bus::I2C, 0x00, 128),
    dbl(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 10000, Bus::I2C, 0x01, 0),
    dbl(&R::bessel_a, L"bessel", L"kHz", "##.##", 792, 159155, Bus::I2C, 0x02, 64),
    dbl(&R::bessel_b, L"besselB", L"kHz", "##.##", 792, 159155, Bus::I2C, 0x03, 64),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    besselDefault(3.1),
    reg(&R::vcmd_select, L"vcmd_select", 255, Bus::FPGA, 0x1f, 0),
    reg(&R::jp_en, L"jp_en", 1, Bus::FPGA, 0x14, 0),
    reg(&R::rseries_en, L"rseries_en", 1, Bus::FPGA, 0x12, 0),
    reg(&R::zap_en, L"zap_en", 1, Bus::FPGA, 0x13, 0),
    reg(&R::gain, L"gain", 255, Bus::FPGA, 0x10, 0),
    choice(&R::gain_choice, &R::gain, kGainCodes, 0),
    reg(&R::hwinput, L"hwinput", 255, Bus::FPGA, 0x11, 0),
    choice(&R::source_choice, &R::hwinput, kSourceCodes, 0),
};

}  // namespace

// The 0x81 gain list needs both the Zuk model and the variant, so a Gorlande with variant 0x81
// takes the ordinary list. The 75 pF slow set tests the variant alone and applies to whichever
// model runs this table.
void Registers::buildTableGorlande() {
    const bool zuk0x81 = hardware->model == PELMORA_HW_MODEL_ZUK && hardware->variant_flags == 0x81;
    setGains(*hardware, zuk0x81 ? std::span<const Gain>(kGainsZuk0x81) : std::span<const Gain>(kGains));
    addRows(*this, kFast);
    addRows(*this, hardware->variant_flags == 0x80 ? std::span<const Row>(kSlow0x80) : std::span<const Row>(kSlow));
    addRows(*this, kRest);
}

}  // namespace DariduzUVO
