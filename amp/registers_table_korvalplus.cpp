// Register table of the Korval Plus (model code 2). The common rows come first;
// most board variants then make their capacitance, leak and JP registers again
// and withdraw the roles that the board lacks.
#include <cstring>

#include "hardware.h"
#include "registers.h"
#include "registers_tables.h"

namespace DariduzUVO {

namespace {

using namespace tables;
using R = Registers;

// ---- Gain lists -----------------------------------------------------------------

constexpr Gain kGains129[] = {{9950000, L"10M"}, {95200000, L"100M"}, {500000000, L"500M"}, {1000000000, L"1G"}};
// Serves variants 134 and 138.
constexpr Gain kGains134[] = {{9950000, L"10M"}, {50000000, L"50M"}, {1000000000, L"1G"}, {5000000000, L"5G"}};
// The N/A entry repeats 1 GOhm from the entry before it, though its register code differs.
constexpr Gain kGains135[] = {{100000000, L"100M"}, {500000000, L"500M"}, {1000000000, L"1G"}, {1000000000, L"N/A"}};
// Spans four decades, from 100 kOhm to 1.875 GOhm; the last label is rounded to 1.9G.
constexpr Gain kGains137[] = {{100000, L"100K"}, {100000000, L"100M"}, {1000000000, L"1.0G"}, {1875000000, L"1.9G"}};
// These are factors, not ohms, held in the same field as the resistances. Both configurations that
// use the list withdraw gain_choice later, so its NA entries fill places that can't be chosen
// through that member.
constexpr Gain kGains140IClamp[] = {{10, L"10x"}, {1, L"NA"}, {1, L"NA"}, {1, L"NA"}};
// Like the default list up to 1G, but the top entry is 10 GOhm instead of 5.
constexpr Gain kGains140VClamp[] = {{9950000, L"10M"}, {95200000, L"100M"}, {1000000000, L"1G"}, {10000000000, L"10G"}};
// Uses the round values, 10 and 100 MOhm, where the voltage-clamp list of 140 has 9.95 and 95.2.
constexpr Gain kGains141[] = {{10000000, L"10M"}, {100000000, L"100M"}, {1000000000, L"1G"}, {10000000000, L"10G"}};
constexpr Gain kGains142[] = {{325814536.3408521, L"0.3G"}, {500000000, L"0.5G"},         {935251798.561151, L"0.9G"},
                              {1300000000, L"1.0G"},        {3333333333.3333335, L"3.0G"}, {5000000000, L"5.0G"},
                              {10000000000, L"10.0G"}};
// Used by each variant that gainsOf doesn't list.
constexpr Gain kGains[] = {{9950000, L"10M"}, {95200000, L"100M"}, {1000000000, L"1G"}, {5000000000, L"5G"}};

// One bit per gain, highest bit for the lowest resistance: entry 0 writes 8 and entry 3 writes 1.
// The four-entry lists above all share these codes.
constexpr int kGainCodes[] = {8, 4, 2, 1};
// Bits are combined here, which is how four of them yield seven gains. Change it together with
// kGains142.
constexpr int kGainCodes142[] = {15, 8, 7, 4, 3, 2, 1};
// Choice 1 writes 2 and choice 2 writes 1; the codes don't follow the position.
constexpr int kSourceCodes[] = {0, 2, 1, 4};

// ---- Common rows -------------------------------------------------------------------------

const Row kGainRegister[] = {
    reg(&R::gain, L"gain", 255, Bus::FPGA, 24, 4),
};
// Separate from the gain register row so that the list of codes can be exchanged for variant 142
// while the register stays the same.
const Row kGainChoice[] = {choice(&R::gain_choice, &R::gain, kGainCodes, 0)};
// Has to be used with the seven-entry kGains142, since a choice index is looked up in both lists.
const Row kGainChoice142[] = {choice(&R::gain_choice, &R::gain, kGainCodes142, 0)};

// The six Bessel registers precede the row that joins them. The capacitance, leak and JP rows at
// the end are what variant 141 and unlisted codes keep; for other variants they are a base that
// later rows replace in whole or part. Address 51 holds Icmd Adj here, but jp_fine on some
// variants, which then withdraw icmd_adj.
const Row kCommon[] = {
    reg(&R::hwinput, L"head select", 255, Bus::FPGA, 25, 1),
    choice(&R::source_choice, &R::hwinput, kSourceCodes, 0),
    dbl(&R::icmd_adj, L"Icmd Adj", L"mV", "###", -128, 127, Bus::I2C, 51, 128),
    dbl(&R::rseries, L"RSeries", L"kOhm", "#####", 0, 10000, Bus::I2C, 1, 0),
    reg(&R::vcmd_en, L"vcmd_en", 1, Bus::FPGA, 17, 1),
    reg(&R::rseries_en, L"rseries_en", 1, Bus::FPGA, 18, 0),
    reg(&R::zap_en, L"zap_en", 1, Bus::FPGA, 22, 0),
    reg(&R::jp_en, L"jp_en", 1, Bus::FPGA, 16, 0),
    reg(&R::icmp_en, L"icmp_en", 1, Bus::FPGA, 20, 0),
    reg(&R::vcmd_slew1_en, L"vcmd_slew1_en", 1, Bus::FPGA, 1, 0),
    reg(&R::vcmd_slew2_en, L"vcmd_slew2_en", 1, Bus::FPGA, 2, 0),
    reg(&R::oocyte_en, L"oocyte_en", 1, Bus::FPGA, 21, 0),
    dbl(&R::bessel_a, L"besselA", L"kHz", "##.##", 792, 159155, Bus::I2C, 0, 32),
    dbl(&R::bessel_b, L"besselB", L"kHz", "##.##", 792, 159155, Bus::I2C, 3, 32),
    dbl(&R::bessel_c, L"besselC", L"kHz", "##.##", 792, 159155, Bus::I2C, 16, 32),
    dbl(&R::bessel_d, L"besselD", L"kHz", "##.##", 792, 159155, Bus::I2C, 17, 32),
    dbl(&R::bessel_e, L"besselE", L"kHz", "##.##", 792, 159155, Bus::I2C, 18, 32),
    dbl(&R::bessel_f, L"besselF", L"kHz", "##.##", 792, 159155, Bus::I2C, 19, 32),
    besselPair6(),
    besselDefault(3.1),
    dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, 300, Bus::I2C, 50, 0),
    dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, 47, Bus::I2C, 33, 0),
    dbl(&R::cslow_b, L"CSlowB", L"pF", "##.#", 0, 47, Bus::I2C, 34, 0),
    dbl(&R::cslow_c, L"CSlowC", L"pF", "##.#", 0, 47, Bus::I2C, 35, 0),
    dbl(&R::cslow_d, L"CSlowD", L"pF", "##.#", 0, 37, Bus::I2C, 48, 0),
    dbl(&R::leak, L"Leak", L"MOhm-1", "###", 0, 0.5, Bus::I2C, 49, 0),
    rev(&R::jp, L"JP", L"mV", "###", -127, 128, Bus::I2C, 2, 128),
};

// ---- Variant rows -------------------------------------------------------------------
// Cells of the variant table: range maximum (or range) and I2C address.

constexpr Row fast(double max, int address) {
    // The maximum comes before the address in these helpers, and both are plain numbers, so
    // swapped arguments would still compile. For example, fast(200, 50) is 0 to 200 pF at I2C
    // address 50.
    return dbl(&R::cfast, L"CFast", L"pF", "###.#", 0, max, Bus::I2C, address, 0);
}
// The address varies by board: 33 where there are several slow capacitances, 48 on boards with
// just one, and 34 on variant 139.
constexpr Row slowA(double max, int address) {
    return dbl(&R::cslow_a, L"CSlowA", L"pF", "##.#", 0, max, Bus::I2C, address, 0);
}
constexpr Row slowB(double max, int address) {
    return dbl(&R::cslow_b, L"CSlowB", L"pF", "##.#", 0, max, Bus::I2C, address, 0);
}
// Address 35 in most sets, but 49 on variant 139, where Leak is withdrawn and so leaves that
// address free.
constexpr Row slowC(double max, int address) {
    return dbl(&R::cslow_c, L"CSlowC", L"pF", "##.#", 0, max, Bus::I2C, address, 0);
}
// Address 48 is the one CSlowA takes on single-capacitance boards, so those variants must withdraw
// cslow_d.
constexpr Row slowD(double max, int address) {
    return dbl(&R::cslow_d, L"CSlowD", L"pF", "##.#", 0, max, Bus::I2C, address, 0);
}
// The maximum ranges from 0.05 to 2 across the variants, so one code step differs by a factor of
// up to 40.
constexpr Row leakOf(double max, int address) {
    return dbl(&R::leak, L"Leak", L"MOhm-1", "###", 0, max, Bus::I2C, address, 0);
}
// Two ranges are in use: -127 to 128 is 1 mV for each of 255 steps, and -254 to 256 is 2 mV a
// step. The last number is 128 for both.
constexpr Row jpOf(double min, double max, int address) {
    return rev(&R::jp, L"JP", L"mV", "###", min, max, Bus::I2C, address, 128);
}
// The range is fixed at 10.2 mV, or 0.04 mV for each of 255 steps, so full travel covers about
// five 2 mV steps of the coarse JP register.
constexpr Row jpFineAt(int address) {
    return rev(&R::jp_fine, L"jp_fine", L"mV", "###", -5.08, 5.12, Bus::I2C, address, 128);
}

// Boards with one slow capacitance and a Bessel filter fixed at about 5.4 kHz
// end their variant rows with one of these.
const Row kFixedBessel[] = {
    besselDefault(5.4), absent(&R::bessel), absent(&R::cslow_b), absent(&R::cslow_c), absent(&R::cslow_d),
};
// For boards that have jp_fine. On variants 133 and 134 it sits at address 51, where the common
// rows put Icmd Adj, so leaving icmd_adj in place would give two roles one register. The default
// of 5.4 is set before bessel is withdrawn; keep that order.
const Row kFixedBesselNoIcmdAdj[] = {
    besselDefault(5.4), absent(&R::bessel),   absent(&R::cslow_b),
    absent(&R::cslow_c), absent(&R::cslow_d), absent(&R::icmd_adj),
};

// CFast is written out because it is a rev row ending in 255, while fast() makes a dbl row ending
// in 0. Leak is the narrowest of the variants, 0 to 0.05.
const Row kVariant1[] = {  // also 2
    rev(&R::cfast, L"CFast", L"pF", "###.#", 0, 200, Bus::I2C, 50, 255),
    slowA(47, 33), slowB(47, 34), slowC(47, 35), slowD(37, 48), leakOf(0.05, 49), jpOf(-127, 128, 2),
};
// Equal to kVariant1 except for CFast, which is an ordinary dbl row here.
const Row kVariant3[] = {
    fast(200, 50), slowA(47, 33), slowB(47, 34), slowC(47, 35), slowD(37, 48), leakOf(0.05, 49), jpOf(-127, 128, 2),
};
// Repeats the ranges and addresses of the common rows, so a change to those defaults won't reach
// variants 4, 130 and 140 unless it is made here too.
const Row kVariant4[] = {  // also 130 and 140
    fast(300, 50), slowA(47, 33), slowB(47, 34), slowC(47, 35), slowD(37, 48), leakOf(0.5, 49), jpOf(-127, 128, 2),
};
// CSlowA takes address 48, which the common rows give to CSlowD. The tail must therefore follow
// and withdraw cslow_d.
const Row kVariant128[] = {
    fast(200, 50), slowA(200, 48), leakOf(0.5, 49), jpOf(-254, 256, 2),
};
// Differs from kVariant128 in the leak maximum alone.
const Row kVariant128WideLeak[] = {
    fast(200, 50), slowA(200, 48), leakOf(2, 49), jpOf(-254, 256, 2),
};
// Leak is withdrawn because the common rows have already made it. CSlowD stops at 33 pF, not 37.
const Row kVariant129[] = {
    fast(300, 50), slowA(47, 33), slowB(47, 34), slowC(47, 35), slowD(33, 48), jpOf(-127, 128, 2), absent(&R::leak),
};
// Leak is a pair over addresses 49 and 51, the one variant here built that way.
const Row kVariant131[] = {
    fast(200, 50),
    slowA(200, 48),
    dpairOwned(&R::leak, L"Leak", L"MOhm-1", "###", 0, 2, Bus::I2C, 49, 51, 0),
    jpOf(-254, 256, 2),
};
const Row kVariant132[] = {
    fast(200, 50), slowA(200, 48), leakOf(2, 49), jpOf(-254, 256, 2),
};
// The cells of variant 132 plus a fine JP register.
const Row kVariant133[] = {
    fast(200, 50), slowA(200, 48), leakOf(2, 49), jpOf(-254, 256, 2), jpFineAt(51),
};
// As variant 133, with CSlowA widened from 200 to 440 pF.
const Row kVariant134[] = {
    fast(200, 50), slowA(440, 48), leakOf(2, 49), jpOf(-254, 256, 2), jpFineAt(51),
};
// Three slow capacitances of 82 pF each. Having no tail, the set withdraws cslow_d and leak
// itself.
const Row kVariant135[] = {
    fast(200, 50), slowA(82, 33), slowB(82, 34), slowC(82, 35),
    absent(&R::cslow_d), absent(&R::leak), jpOf(-127, 128, 2),
};
// The cells of kVariant4 with the leak maximum raised from 0.5 to 2.
const Row kVariant136[] = {
    fast(300, 50), slowA(47, 33), slowB(47, 34), slowC(47, 35), slowD(37, 48), leakOf(2, 49), jpOf(-127, 128, 2),
};
// Withdraws its unused roles here instead of through a shared tail, because either tail would also
// remove bessel.
const Row kVariant137[] = {  // the Bessel filter stays adjustable
    fast(200, 50), slowA(400, 48), leakOf(2, 49), jpOf(-254, 256, 2), jpFineAt(51),
    absent(&R::cslow_b), absent(&R::cslow_c), absent(&R::cslow_d), absent(&R::icmd_adj),
};
// As variant 134, but jp_fine moves from address 51 to 32.
const Row kVariant138[] = {
    fast(200, 50), slowA(440, 48), leakOf(2, 49), jpOf(-254, 256, 2), jpFineAt(32),
};
// The slow capacitances are shifted against the other boards: A, B and C sit at 34, 35 and 49.
// Address 49 is Leak elsewhere, so leak has to be absent.
const Row kVariant139[] = {
    fast(300, 50), slowA(47, 34), slowB(47, 35), slowC(47, 49), slowD(33, 48), jpOf(-127, 128, 2), absent(&R::leak),
};

// Variant 140, after its capacitance rows, by user configuration: 1 is "I=0",
// 2 is "IClamp", any other voltage clamp.
constexpr int kSources140IClamp[] = {0, 2, 4, 4};
// Every choice writes 0, so the head select can't leave that code through source_choice.
constexpr int kSources140Zero[] = {0, 0, 0, 0};

// Makes hwinput again and then source_choice, in that order, so that the choice drives the new
// register. Of the source codes, entries 2 and 3 both write 4.
const Row kConfig140IClamp[] = {
    reg(&R::hwinput, L"head select", 255, Bus::FPGA, 25, 1),
    choice(&R::source_choice, &R::hwinput, kSources140IClamp, 0),
    reg(&R::icmp_en, L"icmp_en", 1, Bus::FPGA, 20, 1),
    reg(&R::leak_en, L"leak_en", 1, Bus::FPGA, 19, 0),
    absent(&R::gain_choice),
};
// Same rows as the IClamp set except for the source codes.
const Row kConfig140Zero[] = {
    reg(&R::hwinput, L"head select", 255, Bus::FPGA, 25, 1),
    choice(&R::source_choice, &R::hwinput, kSources140Zero, 0),
    reg(&R::icmp_en, L"icmp_en", 1, Bus::FPGA, 20, 1),
    reg(&R::leak_en, L"leak_en", 1, Bus::FPGA, 19, 0),
    absent(&R::gain_choice),
};
// The other way round from the two current-clamp style sets: icmp_en ends in 0 and leak_en in 1.
// The gain_choice made by the earlier rows stays, since the four voltage-clamp gains are
// selectable.
const Row kConfig140VClamp[] = {
    reg(&R::hwinput, L"head select", 255, Bus::FPGA, 25, 1),
    choice(&R::source_choice, &R::hwinput, kSourceCodes, 0),
    reg(&R::icmp_en, L"icmp_en", 1, Bus::FPGA, 20, 0),
    reg(&R::leak_en, L"leak_en", 1, Bus::FPGA, 19, 1),
};

// Variant 142: boost registers; the boost low-pass register also serves as CSlowB.
const Row kVariant142[] = {
    absent(&R::leak_en),
    reg(&R::boost_en, L"Boost Enable", 1, Bus::FPGA, 20, 0),
    dbl(&R::boost_lpf, L"Boost LPF", L"", "##.#", 0, 255, Bus::I2C, 34, 3),
    dbl(&R::boost_gain, L"Boost Gain", L"", "##.#", 0, 255, Bus::I2C, 35, 0),
    dbl(&R::boost_freq, L"Boost Freq.", L"", "##.#", 0, 255, Bus::I2C, 48, 255),
    share(&R::cslow_b, &R::boost_lpf),
    absent(&R::cslow_c),
    absent(&R::cslow_d),
};

// Boards of variant 128 whose leak spans 0 to 2 (board serial numbers).
constexpr const char* kWideLeakBoards128[] = {"1717000JQ8", "1717000JQG"};

// Compares whole strings, case included, so a serial with an extra character or an empty one gives
// false and the board gets the 0 to 0.5 range.
bool hasWideLeak(const std::string& serial) {
    for (const char* board : kWideLeakBoards128)
        if (serial == board) return true;
    return false;
}

// The list must have the length of the code list that buildTableKorvalPlus selects: seven for 142,
// four otherwise. Variant 140 also depends on user_config, where 1 and 2 use factors and other
// values use resistances.
std::span<const Gain> gainsOf(const Hardware& hw) {
    switch (hw.variant_flags) {
        case 139:
        case 129:
            return kGains129;
        case 138:
        case 134:
            return kGains134;
        case 135:
            return kGains135;
        case 137:
            return kGains137;
        case 140:
            return hw.user_config == 1 || hw.user_config == 2 ? std::span<const Gain>(kGains140IClamp)
                                                                : std::span<const Gain>(kGains140VClamp);
        case 141:
            return kGains141;
        case 142:
            return kGains142;
        default:
            return kGains;
    }
}

// Two row lists to be added in order, rows before tail. Either may be empty. The spans own nothing
// and refer to the static arrays above.
struct VariantRows {
    std::span<const Row> rows;
    std::span<const Row> tail;
};

// Variants with a single slow capacitance return a tail as well, except 137, which handles its
// withdrawals itself. Variant 128 is the one case that also looks at the serial number.
VariantRows variantRowsOf(const Hardware& hw) {
    switch (hw.variant_flags) {
        case 1:
        case 2:
            return {kVariant1, {}};
        case 3:
            return {kVariant3, {}};
        case 4:
        case 130:
        case 140:
            return {kVariant4, {}};
        case 128:
            if (hasWideLeak(hw.device_serial)) return {kVariant128WideLeak, kFixedBessel};
            return {kVariant128, kFixedBessel};
        case 129:
            return {kVariant129, {}};
        case 131:
            return {kVariant131, kFixedBessel};
        case 132:
            return {kVariant132, kFixedBessel};
        case 133:
            return {kVariant133, kFixedBesselNoIcmdAdj};
        case 134:
            return {kVariant134, kFixedBesselNoIcmdAdj};
        case 135:
            return {kVariant135, {}};
        case 136:
            return {kVariant136, {}};
        case 137:
            return {kVariant137, {}};
        case 138:
            return {kVariant138, kFixedBesselNoIcmdAdj};
        case 139:
            return {kVariant139, {}};
        case 142:
            return {kVariant142, {}};
        default:  // 141 and unlisted codes: the common rows only
            return {};
    }
}

// Any value other than 1 or 2, including 0, means voltage clamp. gainsOf makes the same split, and
// the two must agree.
std::span<const Row> configRows140(int user_config) {
    if (user_config == 2) return kConfig140IClamp;
    if (user_config == 1) return kConfig140Zero;
    return kConfig140VClamp;
}

}  // namespace

// Goes from general to specific: gain register and choice, common rows, variant rows, tail, then
// the user configuration of 140. Later rows override or withdraw what earlier ones made, so moving
// the common rows down would bring back roles that the board lacks.
void Registers::buildTableKorvalPlus() {
    const int variant = hardware->variant_flags;
    setGains(*hardware, gainsOf(*hardware));

    addRows(*this, kGainRegister);
    addRows(*this, variant == 142 ? std::span<const Row>(kGainChoice142) : std::span<const Row>(kGainChoice));
    addRows(*this, kCommon);

    const VariantRows rows = variantRowsOf(*hardware);
    addRows(*this, rows.rows);
    addRows(*this, rows.tail);
    if (variant == 140) addRows(*this, configRows140(hardware->user_config));
    if (variant == 142) {
        // boost_lpf is made by the variant 142 rows, so this can't be done before they are added.
        connect(boost_lpf, &Registers::limitCSlowB);
        // The lambda holds a copy of the Hardware pointer, not of the table. The hardware object
        // must outlive any change signal sent by gain_choice.
        Hardware* hw = hardware;
        gain_choice->getChangedSignal().connect([hw](int channel) { hw->applyBoostSettings(channel); });
    }

    // No variant set makes rseries_en again, so the connection is to the final register.
    connect(rseries_en, &Registers::refreshRseries);
}

}  // namespace DariduzUVO
