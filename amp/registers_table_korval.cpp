// Register table of the Korval (model code 1).
#include "hardware.h"
#include "registers.h"
#include "registers_tables.h"

namespace DariduzUVO {

namespace {

using namespace tables;
using R = Registers;

// The list for variant 0x80. Values and labels may differ slightly, as in 1.667 GOhm shown as
// 1.6G.
constexpr Gain kGains0x80[] = {{99000000.0, L"100M"}, {1.667e9, L"1.6G"}, {5e9, L"5G"}, {1e10, L"10G"}};
constexpr Gain kGains[] = {{9950000.0, L"10M"}, {95200000.0, L"100M"}, {1e9, L"1G"}, {2e9, L"2G"}};

// Paired by position with either gain list: entry 0 (10M, or 100M on variant 0x80) writes 4, and
// entry 3 writes 0. Reordering a gain list without this one would scale the current by the wrong
// resistance.
constexpr int kGainCodes[] = {4, 2, 1, 0};
// The codes aren't in numeric order: choice 1 writes 4 and choice 2 writes 1.
constexpr int kSourceCodes[] = {0, 4, 1, 2};

// Addresses are unique per bus, not across buses: 0x00 is besselA on I2C and cslow_c_en on FPGA.
// The members hwinput, cslow_a_en and icmp_en have no address of their own; they are fields of
// p_en, so its row comes first, and a raw write to p_en touches all three. The two choices and the
// bessel pair follow the registers they drive.
const Row kRows[] = {
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 300, Bus::I2C, 0x30, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 47, Bus::I2C, 0x21, 0),
    dbl(&R::cslow_b, L"CSlowB", L"pF", "##.#", 0, 47, Bus::I2C, 0x22, 0),
    dbl(&R::cslow_c, L"CSlowC", L"pF", "##.#", 0, 47, Bus::I2C, 0x23, 0),
    dbl(&R::cslow_d, L"CSlowD", L"pF", "##.#", 0, 47, Bus::I2C, 0x31, 0),
    dbl(&R::leak, L"Leak", L"units", "###", 0, 255, Bus::I2C, 0x32, 0),
    dbl(&R::jp, L"JP", L"mV", "###", -128, 127, Bus::I2C, 0x20, 128),
    dbl(&R::chanoff, L"chanoff", L"mV?", "###", 0, 255, Bus::I2C, 0x01, 128),
    dbl(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 20000, Bus::I2C, 0x02, 0),
    dbl(&R::tau_fine, L"tau_fine", L"pF", "##.#", 0, 47, Bus::I2C, 0x33, 128),
    dbl(&R::bessel_a, L"besselA", L"kHz", "##.##", 792, 159155, Bus::I2C, 0x00, 64),
    dbl(&R::bessel_b, L"besselB", L"kHz", "##.##", 792, 159155, Bus::I2C, 0x03, 64),
    reg(&R::gain, L"gain", 255, Bus::FPGA, 0x09, 4),
    reg(&R::tau_coarse, L"tau_coarse", 255, Bus::FPGA, 0x0a, 15),
    reg(&R::p_en, L"p_en", 255, Bus::FPGA, 0x0b, 0),
    field(&R::hwinput, &R::p_en, 4, 7, 0, 0),
    field(&R::cslow_a_en, &R::p_en, 0, 1, 5, 1),
    reg(&R::cslow_b_en, L"cslow_b_en", 1, Bus::FPGA, 0x07, 0),
    reg(&R::cslow_c_en, L"cslow_c_en", 1, Bus::FPGA, 0x00, 0),
    reg(&R::cslow_d_en, L"cslow_d_en", 1, Bus::FPGA, 0x01, 0),
    reg(&R::leak_en, L"leak_en", 1, Bus::FPGA, 0x02, 0),
    reg(&R::rseries_en, L"rseries_en", 1, Bus::FPGA, 0x03, 0),
    reg(&R::zap_en, L"zap_en", 1, Bus::FPGA, 0x04, 0),
    reg(&R::jp_en, L"jp_en", 1, Bus::FPGA, 0x05, 0),
    reg(&R::offset_en, L"offset_en", 1, Bus::FPGA, 0x06, 0),
    reg(&R::monitor_addr, L"monitor_addr", 255, Bus::FPGA, 0x08, 24),
    field(&R::icmp_en, &R::p_en, 0, 1, 3, 0),
    choice(&R::gain_choice, &R::gain, kGainCodes, 0),
    choice(&R::source_choice, &R::hwinput, kSourceCodes, 0),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    besselDefault(3.1),
};

}  // namespace

// Register rows are the same for every variant; just the gain list changes, at 0x80. Both branches
// name std::span so that they have one type and keep the array length.
void Registers::buildTableKorval() {
    setGains(*hardware, hardware->variant_flags == 0x80 ? std::span<const Gain>(kGains0x80)
                                                         : std::span<const Gain>(kGains));
    addRows(*this, kRows);
}

}  // namespace DariduzUVO
