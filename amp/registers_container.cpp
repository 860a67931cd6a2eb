// The Registers container: roles, placeholders, build dispatch, reset, bank
// selects, filter conversions, listeners and the state file's register block.
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "hardware.h"
#include "hardware_call_stop.h"
#include "qdu_trace.h"
#include "registers.h"
#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO {

namespace {
// Passed as the channel argument, it makes a listener act on all channels instead of one.
constexpr int ALL = REGISTER_ALL_CHANNELS;
// Written first in the register block and required to match exactly on load, so raising it makes
// every block saved earlier fail with a bad format error.
constexpr std::uint16_t REGISTER_BLOCK_VERSION = 0;

// Bessel stage: R = 1000 + code * 200000 / 255 ohm with one of two capacitors.
constexpr double BESSEL_C_SIX_STAGES = 2.045e-9;
// In farads. Over codes 0 to 255 this value spans about 144.7 kHz down to 0.72 kHz, while the
// six-stage value spans about 77.8 kHz down to 0.39 kHz.
constexpr double BESSEL_C = 1.1e-9;
constexpr double TWO_PI = 6.2831852;

// High-pass corner frequencies (Hz) of the models that have the filter.
constexpr double HPF_CORNERS[] = {0.1, 1.0, 10.0, 100.0};
}  // namespace

// Creates no registers; build() does that, and it reads the model through this pointer without a
// null check.
Registers::Registers(Hardware* hw) : hardware(hw) {}

Registers::~Registers() = default;

// Gives a non-owning pointer to whatever the role holds now. After build(), a role the model lacks
// yields the shared placeholder, not null; null comes back for an unknown selector. build()
// reassigns the roles, so fetch the pointer again after a rebuild.
IRegisterDouble* Registers::getRegister(int selector) {
    switch (selector) {
        case PELMORA_REG_CFAST: return cfast.get();
        case PELMORA_REG_CSLOW_A: return cslow_a.get();
        case PELMORA_REG_CSLOW_B: return cslow_b.get();
        case PELMORA_REG_CSLOW_C: return cslow_c.get();
        case PELMORA_REG_CSLOW_D: return cslow_d.get();
        case PELMORA_REG_RSERIES: return rseries.get();
        case PELMORA_REG_LEAK: return leak.get();
        case PELMORA_REG_JP: return jp.get();
        case PELMORA_REG_JP_FINE: return jp_fine.get();
        case PELMORA_REG_LEAK_FINE: return leak_fine.get();
        case PELMORA_REG_ICMD_OFFSET: return icmd_adj.get();
        case PELMORA_REG_BOOST_FREQ: return boost_freq.get();
        case PELMORA_REG_BOOST_GAIN: return boost_gain.get();
        default: return nullptr;
    }
}

// Covers fewer selectors than getRegister: PELMORA_REG_CFAST, for example, has a value register
// there but gives null here, so a caller has to test the result even for a valid selector.
IRegisterInt* Registers::getEnableRegister(int selector) {
    switch (selector) {
        case PELMORA_REG_CSLOW_A: return cslow_a_en.get();
        case PELMORA_REG_CSLOW_B: return cslow_b_en.get();
        case PELMORA_REG_CSLOW_C: return cslow_c_en.get();
        case PELMORA_REG_CSLOW_D: return cslow_d_en.get();
        case PELMORA_REG_RSERIES: return rseries_en.get();
        case PELMORA_REG_LEAK: return leak_en.get();
        case PELMORA_REG_JP: return jp_en.get();
        case PELMORA_REG_JP_FINE: return jp_fine_en.get();
        default: return nullptr;
    }
}

// Points every listed role at one of two shared do-nothing registers, so other code can use a role
// without asking whether the model has it. Sharing means two roles may be the same object. The
// stage pairs at the end become empty instead, so they need a null test before use.
void Registers::buildCommon() {
    nullInt = std::make_shared<RegisterInt>(hardware, 1, new NopReg(), "#", L"--");
    nullDouble = std::make_shared<RegisterDouble>(hardware, 0.0, 1.0, new NopReg(), "#", L"--");

    for (DoubleRole* role : {&cfast,    &cslow_a,   &cslow_b,  &cslow_c,  &cslow_d,   &leak,
                             &leak_fine, &chanoff,   &rseries,  &tau_fine, &jp,        &jp_fine,
                             &icmd_adj,  &boost_lpf, &boost_freq, &boost_gain, &bessel, &unassigned_double,
                             &bessel_a,  &bessel_b,  &bessel_c, &bessel_d, &bessel_e,  &bessel_f,
                             &s1_base,   &s1_gain,   &s2_base,  &s2_gain})
        *role = nullDouble;

    for (IntRole* role :
         {&boost_en,        &hpf,             &vclamp_en,      &rcomp2_en,      &cslow_a_en,    &cslow_b_en,
          &cslow_c_en,      &cslow_d_en,      &leak_en,        &rseries_en,     &zap_en,        &jp_en,
          &jp_fine_en,      &offset_en,       &monitor_addr,   &gain0,          &gain1,         &gain2,
          &gain3,           &gain,            &tau_coarse,     &p_en,           &hwinput,       &gain_choice,
          &gain0_choice,    &gain1_choice,    &gain2_choice,   &gain3_choice,   &s1_base_choice, &s1_gain_choice,
          &s2_base_choice,  &s2_gain_choice,  &source_choice,  &hwinput0_choice, &hwinput1_choice, &hwinput0,
          &hwinput1,        &vcmd_select,     &vcmd_en,        &icmp_en,        &iclamp_en,     &vcmd_slew1_en,
          &vcmd_slew2_en,   &oocyte_en,       &force_divider,  &vcmd_gain,      &iclamp_range,  &force_impedance,
          &oscope_15V,      &hpf10x_en,       &rseries100_en})
        *role = nullInt;

    // Only a table that uses them fills the two stage pairs.
    s1_choice.reset();
    s2_choice.reset();
}

// Order matters: clear the old table, put placeholders in all roles, let the model's table replace
// those it has, then connect listeners. Running buildCommon() after the table would overwrite the
// real registers with placeholders.
void Registers::build() {
    // A rebuild replaces the previous table: its registers leave the list and
    // the bank map, so a reset writes the current table's defaults only.
    registerList.clear();
    bankSelect.clear();

    buildCommon();

    switch (hardware->model) {
        case PELMORA_HW_MODEL_KORVAL: buildTableKorval(); break;
        case PELMORA_HW_MODEL_KORVAL_PLUS: buildTableKorvalPlus(); break;
        case PELMORA_HW_MODEL_ZUK: buildTableZuk(); break;
        case PELMORA_HW_MODEL_GORLANDE: buildTableGorlande(); break;
        case PELMORA_HW_MODEL_SALVINE: buildTableSalvine(); break;
        case PELMORA_HW_MODEL_MERIDO: buildTableMerido(); break;
        case PELMORA_HW_MODEL_BELNOR: buildTableBelnor(); break;
        case PELMORA_HW_MODEL_OBRIVAN: buildTableObrivan(); break;
        case PELMORA_HW_MODEL_NIXO: buildTableNixo(); break;
        default: break;  // no table: every role keeps its placeholder
    }

    // Connected only after the table is in place, because a listener attaches to the register the
    // role holds at that moment. Each of these five feeds the channel offsets, so a change in any
    // of them triggers a new update.
    connect(leak, &Registers::updateChannelOffsets);
    connect(leak_fine, &Registers::updateChannelOffsets);
    connect(jp, &Registers::updateChannelOffsets);
    connect(jp_fine, &Registers::updateChannelOffsets);
    connect(source_choice, &Registers::updateChannelOffsets);
}

// Goes through the registers in list order. If a closing call stops it midway, the earlier
// registers hold their defaults and the later ones keep their old values.
void Registers::resetAll() {
    for (const auto& reg : registerList) {
        // A call being given up stops between registers (each may write every channel).
        stopIfClosing();
        if (reg) reg->resetToDefault();
    }
}

bool Registers::isBankSelectUniform(int address) {
    // Bits 4 to 7 of the address pick the bank: 0x35 and 0x135 both look up key 3. A bank without
    // a select register counts as not uniform.
    const auto it = bankSelect.find((address >> 4) & 15);
    if (it == bankSelect.end() || !it->second) return false;
    return it->second->isUniform();
}

int Registers::getBankSelect(int address, int channel) {
    if (address == 0 && channel == 0) QDU_TRACE_MESSAGE("ams hw_mode");
    const auto it = bankSelect.find((address >> 4) & 15);
    // A bank without a select register reads as 0, which a caller can't tell apart from a real
    // selection of 0.
    if (it == bankSelect.end() || !it->second) return 0;
    return it->second->getValue(channel);
}

// ---- Filter conversions -----------------------------------------------------------------

namespace {
// Chooses the capacitor by whether the sixth stage has a real back end. The test runs on each
// conversion, so the result follows the table built last; before a table fills bessel_f, the
// five-or-fewer-stage value applies.
double besselCapacitance(const DoubleRole& sixth_stage) {
    HWReg* back_end = sixth_stage ? sixth_stage->getHWReg() : nullptr;
    return back_end && !back_end->isNop() ? BESSEL_C_SIX_STAGES : BESSEL_C;
}
}  // namespace

// Inverts f = 1 / (2 pi R C) to find R, then the nearest code. With 1.1 nF, 10 kHz needs about
// 14469 ohm, which gives 17.17 and so code 17. The result isn't limited to 255: 0.5 kHz gives 368.
int Registers::besselFreq2Value(double khz) {
    const double c = besselCapacitance(bessel_f);
    const double r = 1.0 / (c * TWO_PI * khz * 1000.0);
    // Adding 0.5 before truncation rounds to the nearest code. A very high frequency drives r
    // towards 0 and the sum towards -0.775, which truncates to 0, so no positive frequency gives a
    // negative code.
    const double value = std::trunc((r - 1000.0) * 255.0 / 200000.0 + 0.5);
    // A frequency of 0 or next to it, or NaN, has no code within int: such a
    // result saturates, and no channel accepts it.
    if (!(value < 2147483648.0)) return std::numeric_limits<int>::max();
    // Only a negative frequency, or negative zero, gets here. Both limits must be tested before
    // the cast, since converting a double outside the int range is undefined.
    if (value < -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Returns kHz. Code 17 with 1.1 nF is 14333 ohm, or about 10.09 kHz, so a frequency converted to a
// code and back lands on the nearest step, not on the input.
double Registers::besselValue2Freq(int value) {
    // The unsigned cast turns negative codes into large numbers, so one comparison rejects both
    // ends.
    if (static_cast<unsigned>(value) > 255u) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    const double c = besselCapacitance(bessel_f);
    return 1.0 / (c * (value * 200000.0 / 255.0 + 1000.0) * TWO_PI * 1000.0);
}

double Registers::hpfValue2Freq(int value) {
    if (hardware->model != PELMORA_HW_MODEL_OBRIVAN) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    // Unlike the Bessel conversion, a code outside 0 to 3 gives 0.0 here and doesn't throw.
    if (static_cast<unsigned>(value) > 3u) return 0.0;
    return HPF_CORNERS[value];
}

int Registers::hpfFreq2Value(double hz) {
    if (hardware->model != PELMORA_HW_MODEL_OBRIVAN) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    // The limits are the midpoints between neighbouring corners, such as (0.1 + 1.0) / 2 = 0.55. A
    // value exactly on a limit takes the higher corner: 5.5 gives code 2. NaN fails every
    // comparison and gives 3.
    if (hz < 0.55) return 0;
    if (hz < 5.5) return 1;
    if (hz < 55.0) return 2;
    return 3;
}

// ---- Listeners ------------------------------------------------------------------------

void Registers::updateChannelOffsets(int channel) { hardware->updateChannelOffsets(channel); }

// Forwards to the hardware object, so that a register can be connected to a member of this class.
void Registers::applyTelegraph(int channel) { hardware->applyTelegraph(channel); }

// Derives each channel's current scale from its potentiometer codes as 5/32768 times b / (g + b),
// once per stage. With variant 2, b1 = 1 and g1 = 3 give a quarter of 5/32768. Variant 1
// multiplies in a second stage from cslow_b and cslow_c. Other variants leave the scale untouched.
void Registers::updateGainScale(int channel) {
    const int variant = hardware->variant_flags;
    if (variant != 1 && variant != 2) return;

    // A base potentiometer at 0 is moved to 1 first; that write calls this
    // listener again for the channel, which then completes.
    auto base = [](DoubleRole& reg, int c) {
        // A base of 0 would make the scale 0, or 0/0 when the gain code is 0 too.
        double b = reg->getValue(c);
        if (b == 0.0) {
            reg->setValue(c, 1.0);
            b = 1.0;
        }
        return b;
    };

    int first = channel, last = channel + 1;
    if (channel == ALL) {
        first = 0;
        last = hardware->hw_props.nchans;
    }
    for (int c = first; c < last; ++c) {
        const double b1 = base(cfast, c);
        const double g1 = cslow_a->getValue(c);
        double scale;
        if (variant == 1) {
            const double b2 = base(cslow_b, c);
            const double g2 = cslow_c->getValue(c);
            scale = b2 * b1 * (5.0 / 32768.0) / ((g1 + b1) * (g2 + b2));
        } else {
            scale = b1 * (5.0 / 32768.0) / (g1 + b1);
        }
        AcquisitionChannel& queue = hardware->getQueue(c);
        // The new scale is stored before the two leak values are set to themselves, so their
        // setters run with it already in place.
        queue.i2dScale = scale == 0.0 ? 1.0 : scale;
        queue.setDigitalLeak(queue.getDigitalLeak());
        queue.setLeakCorrection(queue.getLeakCorrection());
    }
}

void Registers::limitCSlowB(int channel) {
    // Truncation means anything below 3 is raised: 2.9 becomes 3, while 3.0 stays. For all
    // channels, channel 0 decides and the write goes to every channel. Since 3 passes the test, a
    // repeated call from that write ends at once.
    const int value = static_cast<int>(std::trunc(cslow_b->getValue(channel == ALL ? 0 : channel)));
    if (value <= 2) cslow_b->setValue(channel, 3.0);
}

// Re-sends the cached series resistance of each written channel with its own code.
void Registers::refreshRseries(int channel) {
    if (channel != REGISTER_ALL_CHANNELS) {
        rseries->refresh(channel);
        return;
    }
    for (int c = 0; c < hardware->getChannelCount(); ++c) rseries->refresh(c);
}

// ---- Register block of the state file ---------------------------------------------------

std::vector<IRegister*> Registers::stateRoles() {
    // This order is the file layout: records carry no role name, so inserting, removing or moving
    // an entry shifts all that follow and breaks existing files. Roles left out, such as boost_lpf
    // and vcmd_gain, get no record of their own.
    return {cfast.get(),          cslow_a.get(),        cslow_b.get(),         cslow_c.get(),
            cslow_d.get(),        leak.get(),           leak_fine.get(),       chanoff.get(),
            rseries.get(),        tau_fine.get(),       jp.get(),              jp_fine.get(),
            icmd_adj.get(),       boost_en.get(),       boost_freq.get(),      boost_gain.get(),
            bessel.get(),         unassigned_double.get(), bessel_a.get(),     bessel_b.get(),
            bessel_c.get(),       bessel_d.get(),       bessel_e.get(),        bessel_f.get(),
            hpf.get(),            vclamp_en.get(),      rcomp2_en.get(),       cslow_a_en.get(),
            cslow_b_en.get(),     cslow_c_en.get(),     cslow_d_en.get(),      leak_en.get(),
            rseries_en.get(),     zap_en.get(),         jp_en.get(),           jp_fine_en.get(),
            offset_en.get(),      monitor_addr.get(),   gain0.get(),           gain1.get(),
            gain2.get(),          gain3.get(),          gain.get(),            tau_coarse.get(),
            p_en.get(),           hwinput.get(),        gain_choice.get(),     gain0_choice.get(),
            gain1_choice.get(),   gain2_choice.get(),   gain3_choice.get(),    s1_base.get(),
            s1_gain.get(),        s2_base.get(),        s2_gain.get(),         s1_base_choice.get(),
            s1_gain_choice.get(), s2_base_choice.get(), s2_gain_choice.get(),  source_choice.get(),
            hwinput0_choice.get(), hwinput1_choice.get(), hwinput0.get(),      hwinput1.get(),
            vcmd_select.get(),    vcmd_en.get(),        icmp_en.get(),         vcmd_slew1_en.get(),
            vcmd_slew2_en.get(),  oocyte_en.get()};
}

// Writes the version, then one record per entry of stateRoles(). A role without a cache still
// writes an empty record, which keeps the record count the same for every model.
void Registers::saveStateToFile(std::ostream& out) {
    le::write_u16(out, REGISTER_BLOCK_VERSION);
    const ChannelRegisterCache<int> empty(hardware, hardware->getChannelCount());
    for (IRegister* reg : stateRoles()) {
        const RegisterCachePtr cache = reg ? reg->getCache() : nullptr;
        (cache ? *cache : empty).saveStateToFile(out);
    }
}

// Works in two passes, so a bad version or a broken record throws with all caches unchanged,
// though the stream has moved on. Only cached codes are replaced: nothing here writes to the
// hardware or calls listeners.
void Registers::loadStateFromFile(std::istream& in) {
    std::uint16_t version = 0;
    if (!le::read_u16(in, version) || version != REGISTER_BLOCK_VERSION) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);

    // Read and check every record before any cache changes.
    const ChannelRegisterCache<int> empty(hardware, hardware->getChannelCount());
    std::vector<std::pair<RegisterCachePtr, std::vector<int>>> records;
    for (IRegister* reg : stateRoles()) {
        RegisterCachePtr cache = reg ? reg->getCache() : nullptr;
        std::vector<int> codes;
        // Codes are taken as stored: a choice may hold an index outside its
        // list, as its setValue allows.
        if (!(cache ? *cache : empty).readState(in, codes)) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
        // A record whose role has no cache is kept with a null pointer and later dropped; it had
        // to be read to bring the stream to the next one.
        records.emplace_back(std::move(cache), std::move(codes));
    }
    // A cache shared by several roles takes the last record read.
    for (auto& [cache, codes] : records)
        if (cache) cache->values = std::move(codes);
}

// True for anything stat can reach, directories included. False also covers a path that can't be
// examined, such as one behind a directory without search permission or a dangling symbolic link.
bool file_exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace DariduzUVO
