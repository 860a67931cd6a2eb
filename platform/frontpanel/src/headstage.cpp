/*
 * Describes a simulated board's amplifier as a table of registers and turns the codes written to
 * them into physical settings. boardModelOf picks the table for a model and its flags, and
 * resetRegisters derives the starting codes from it. Register writes then go through
 * applyRegister, which changes only the ChannelRegisters, and headstageOf reads table and codes
 * together to give resistance, capacitances, offsets and the filter corner. Nothing is remembered
 * here between calls: the caller holds both, and must pass the registers with the table they were
 * reset from.
 */
#include "headstage.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelmora::frontpanel {

namespace {

using K = Knob;
constexpr Bus I2C = Bus::I2c;

// The slow (whole-cell) capacitance compensation is one circuit: its
// registers are parallel injection capacitors that share its time constant,
// the model cell's 320 us bank, which a typical whole cell (Rs 10 MOhm x
// Cm 33 pF) matches. Each register's effect is then the same waveform scaled
// by its setting.
constexpr std::size_t kWholeCellBank = 2;
static_assert(sim::kCslowBankTau[kWholeCellBank] == 320e-6);

// The output filter of the headstages that have no Bessel register, at the
// corner the others' Bessel starts at: without it every transient would fall
// into the first sample after a step.
constexpr double kFixedOutputFilterHz = 3100;

// ---- Headstage registers by model -----------------------------------------------------
// Columns: knob, bus, address, min, max (in pF, 1/MOhm or mV; kHz codes for Bessel), reversed, reset code.

HeadstageMap korvalPlus(int flags) {
    HeadstageMap m;
    m.gainAddress = 24;
    // Codes and resistances pair up by position, here and in the later tables that use gain codes:
    // code 8 is index 0 and 9.95 MOhm, code 1 is index 3 and 5 GOhm. A variant may replace the
    // resistances but must keep their number and order.
    m.gainCodes = {8, 4, 2, 1};
    m.gainOhms = {9.95e6, 95.2e6, 1e9, 5e9};
    if (flags == 129 || flags == 139) m.gainOhms = {9.95e6, 95.2e6, 500e6, 1e9};
    if (flags == 134 || flags == 138) m.gainOhms = {9.95e6, 50e6, 1e9, 5e9};
    if (flags == 141) m.gainOhms = {10e6, 100e6, 1e9, 10e9};
    m.gainReset = 4;
    m.sourceAddress = 25;
    m.sourceCodes = {0, 2, 1, 4};
    m.jpEnableAddress = 16;
    if (flags == 140) {
        // Its current-clamp configurations drive a current of 6.25 pA per DAC code, plain polarity.
        m.iclampAddress = 20;
        // 6.25 pA over a 0.125 mV step is 50 nA per volt in size. The step repeats the one
        // boardModelOf gives this variant, so the two must change together.
        m.ampsPerCommandVolt = -6.25e-12 / 0.000125;
    }
    // A reversed register gives its minimum at code 255, so these variants reset to 255 where the
    // others reset to 0; both mean 0 pF.
    const bool reversedFast = flags == 1 || flags == 2;
    const double fastMax = flags == 4 || flags == 130 || flags == 140 || flags == 129 || flags == 136 ? 300 : 200;
    const double leakMax = flags == 1 || flags == 2 || flags == 3 ? 0.05 : flags == 4 || flags == 130 ? 0.5 : 2;
    // These variants have one wide slow register where the others have four narrow ones, and their
    // Jp register steps by 2 mV per code instead of 1.
    const bool oneSlow = flags == 128 || (flags >= 131 && flags <= 134) || flags == 137 || flags == 138;
    m.knobs = {
        {K::CFast, I2C, 50, 0, fastMax, reversedFast, reversedFast ? 255 : 0},
        {K::BesselA, I2C, 0, 0, 255, false, 32},
    };
    if (oneSlow) {
        const double slowMax = flags == 134 || flags == 138 ? 440 : flags == 137 ? 400 : 200;
        m.knobs.push_back({K::CSlowA, I2C, 48, 0, slowMax, false, 0});
        m.knobs.push_back({K::Leak, I2C, 49, 0, leakMax, false, 0});
        // Reversed, code 128 counts as 127: -254 + 510 x 127 / 255 = 0, so the reset code means 0
        // mV.
        m.knobs.push_back({K::Jp, I2C, 2, -254, 256, true, 128});
    } else {
        m.knobs.push_back({K::CSlowA, I2C, 33, 0, 47, false, 0});
        m.knobs.push_back({K::CSlowB, I2C, 34, 0, 47, false, 0});
        m.knobs.push_back({K::CSlowC, I2C, 35, 0, 47, false, 0});
        m.knobs.push_back({K::CSlowD, I2C, 48, 0, 37, false, 0});
        if (flags != 129 && flags != 135 && flags != 139) m.knobs.push_back({K::Leak, I2C, 49, 0, leakMax, false, 0});
        m.knobs.push_back({K::Jp, I2C, 2, -127, 128, true, 128});
    }
    return m;
}

HeadstageMap zuk(int flags) {
    HeadstageMap m;
    m.gainAddress = 16;
    m.sourceAddress = 17;
    m.sourceCodes = {0, 1, 2, 2};
    if (flags == 3 || flags == 130) {  // ten gains, no compensation
        m.gainCodes = {0, 1, 2, 3, 4, 7, 8, 15, 16, 31};
        m.gainOhms = {5e9, 2.5e9, 833e6, 714e6, 455e6, 294e6, 98e6, 74.6e6, 19.9e6, 15.8e6};
        m.jpEnableAddress = 20;
        // JpFine covers 10.2 mV in 255 steps of 0.04 mV, a fiftieth of Jp's 2 mV step, and also
        // resets to 0; headstageOf adds the two.
        m.knobs = {{K::BesselA, I2C, 49, 0, 255, false, 68}, {K::Jp, I2C, 48, -254, 256, true, 128},
                   {K::JpFine, I2C, 50, -5.08, 5.12, true, 128}};
        return m;
    }
    m.gainCodes = {1, 2, 4};
    m.gainOhms = flags == 128 ? std::vector<double>{250e6, 333e6, 500e6}
                 : flags == 4 ? std::vector<double>{506e6, 1.6e9, 8e9}
                              : std::vector<double>{400e6, 1e9, 2e9};
    m.gainReset = 1;
    m.besselCapacitance = 1.1e-9;
    m.outputFilterHz = kFixedOutputFilterHz;  // flags 4 has a Bessel register instead
    if (flags != 128) m.knobs.push_back({K::CFast, I2C, 48, 0, 100, false, 0});
    if (flags != 128 && flags != 4) {
        m.knobs.push_back({K::CSlowA, I2C, 49, 0, 75, false, 0});
        m.knobs.push_back({K::CSlowB, I2C, 50, 0, 75, false, 0});
    }
    if (flags == 4) {
        m.jpEnableAddress = 20;
        m.knobs.push_back({K::BesselA, I2C, 2, 0, 255, false, 68});
        m.knobs.push_back({K::Jp, I2C, 0, -2048, 2047, false, 128});
    }
    return m;
}

// The head-select registers of the Merido and Belnor: one gain bit, and one
// switch each for the head and the model input.
void headSelect(HeadstageMap& m) {
    // Writing 1 selects index 0, the lower resistance, and 0 selects index 1. Neither switch on
    // means source 0, 0x01 means source 1 and 0x04 source 2. The caller still has to supply two
    // resistances.
    m.gainAddress = 0;
    m.gainCodes = {1, 0};
    m.sourceSwitches = {{0x01, 1}, {0x04, 2}};
    m.jpEnableAddress = 3;
    m.outputFilterHz = kFixedOutputFilterHz;
}

HeadstageMap merido(int flags) {
    HeadstageMap m;
    headSelect(m);
    m.gainOhms = flags == 0x81 || flags == 0x82 ? std::vector<double>{100e6, 5e9}
                 : flags == 2 || flags == 3     ? std::vector<double>{10e6, 50e6}
                                                : std::vector<double>{91e6, 1e9};
    m.knobs = {{K::CFast, I2C, 0x32, 0, 200, false, 0},
               {K::CSlowA, I2C, 0x31, 0, 75, false, 0},
               {K::CSlowB, I2C, 0x30, 0, 75, false, 0},
               {K::Jp, I2C, 0x33, -127, 128, true, 128}};
    // The variants differ in addresses as well as ranges: CFast sits at 0x32 in the table above
    // but at 0x30 here, so the whole table is replaced rather than patched.
    if (flags == 2 || flags == 3) {
        m.knobs = {{K::CFast, I2C, 0x30, 0, 200, false, 0},
                   {K::CSlowA, I2C, 0x31, 0, 200, false, 0},
                   {K::Leak, I2C, 0x32, 0, 2, false, 0},
                   {K::Jp, I2C, 0x33, -254, 256, true, 128},
                   {K::JpFine, I2C, 0x04, -5.08, 5.12, true, 128}};
    } else if (flags == 0x81 || flags == 0x82) {
        m.knobs = {{K::CFast, I2C, 0x30, 0, 200, false, 0},
                   {K::Jp, I2C, 0x33, -254, 256, true, 128},
                   {K::JpFine, I2C, 0x04, -5.08, 5.12, true, 128}};
    }
    return m;
}

HeadstageMap korval(int flags) {
    HeadstageMap m;
    m.gainAddress = 0x09;
    m.gainCodes = {4, 2, 1, 0};
    m.gainOhms = flags == 0x80 ? std::vector<double>{99e6, 1.667e9, 5e9, 1e10}
                               : std::vector<double>{9.95e6, 95.2e6, 1e9, 2e9};
    m.gainReset = 4;
    m.sourceAddress = 0x0b;  // the low bits of p_en
    // Only the low three bits count when sourceIndexOf compares, so a write of 0x0C reads as code
    // 4 and selects source 1.
    m.sourceMask = 7;
    m.sourceCodes = {0, 4, 1, 2};
    m.jpEnableAddress = 0x05;
    m.leakSiemensPerUnit = 2e-9;
    m.besselCapacitance = 1.1e-9;
    m.knobs = {{K::CFast, I2C, 0x30, 0, 300, false, 0},   {K::CSlowA, I2C, 0x21, 0, 47, false, 0},
               {K::CSlowB, I2C, 0x22, 0, 47, false, 0},   {K::CSlowC, I2C, 0x23, 0, 47, false, 0},
               {K::CSlowD, I2C, 0x31, 0, 47, false, 0},   {K::Leak, I2C, 0x32, 0, 255, false, 0},
               {K::Jp, I2C, 0x20, -128, 127, false, 128}, {K::BesselA, I2C, 0x00, 0, 255, false, 64}};
    return m;
}

HeadstageMap gorlande(int flags) {
    HeadstageMap m;
    m.gainAddress = 0x10;
    m.gainCodes = {1, 2, 4};
    m.gainOhms = {91e6, 500e6, 1e9};
    m.sourceAddress = 0x11;
    m.sourceCodes = {0, 1, 2};
    m.jpEnableAddress = 0x14;
    m.besselCapacitance = 1.1e-9;
    const double slowMax = flags == 0x80 ? 75 : 82;
    m.knobs = {{K::CFast, I2C, 0x30, 0, 200, false, 0},      {K::CSlowA, I2C, 0x33, 0, slowMax, false, 0},
               {K::CSlowB, I2C, 0x31, 0, slowMax, false, 0}, {K::CSlowC, I2C, 0x32, 0, slowMax, false, 0},
               {K::Jp, I2C, 0x00, -128, 127, false, 128},    {K::BesselA, I2C, 0x02, 0, 255, false, 64}};
    return m;
}

// Each gain has a switch address of its own, as have sources 1 and 2, so no code lists are needed.
// The table is the same for every variant.
HeadstageMap salvine(int) {
    HeadstageMap m;
    m.gainSwitches = {{0x0b, 0}, {0x0c, 1}, {0x0d, 2}, {0x0e, 3}};
    m.gainOhms = {9.998e6, 99.8e6, 1e9, 5e9};
    m.sourceSwitches = {{0x09, 1}, {0x08, 2}};
    m.jpEnableAddress = 0x05;
    // Inverted sense: a register still at 0 means enabled, so resetRegisters starts with jpEnabled
    // true.
    m.jpEnableActiveLow = true;
    m.leakEnableAddress = 0x06;
    m.iclampAddress = 0x01;  // vclamp_en
    m.iclampActiveLow = true;
    m.leakSiemensPerUnit = 2e-9;
    m.besselCapacitance = 1.1e-9;
    m.knobs = {{K::CFast, I2C, 0x30, 0, 200, false, 0},  {K::CSlowA, I2C, 0x31, 0, 47, false, 0},
               {K::CSlowB, I2C, 0x21, 0, 47, false, 0},  {K::CSlowC, I2C, 0x22, 0, 47, false, 0},
               {K::CSlowD, I2C, 0x23, 0, 47, false, 0},  {K::Jp, I2C, 0x20, -127, 128, true, 128},
               {K::Leak, I2C, 0x32, 0, 255, false, 0},   {K::BesselA, I2C, 0x00, 0, 255, false, 64}};
    return m;
}

HeadstageMap belnor(int flags) {
    HeadstageMap m;
    headSelect(m);
    const bool fifty = flags == 2 || flags == 0x81;
    m.gainOhms = fifty ? std::vector<double>{8.6e6, 50e6} : std::vector<double>{10e6, 100e6};
    if (flags == 1 || flags == 0x80) {
        m.knobs = {{K::CFast, I2C, 0x32, 0, 200, false, 0},
                   {K::CSlowA, I2C, 0x31, 0, 200, false, 0},
                   {K::Leak, I2C, 0x30, 0, 0.5, false, 0},
                   {K::Jp, I2C, 0x33, -254, 256, true, 128}};
    } else {
        m.knobs = {{K::CFast, I2C, 0x30, 0, 200, false, 0},
                   {K::CSlowA, I2C, 0x31, 0, flags == 0x81 ? 440.0 : 200.0, false, 0},
                   {K::Leak, I2C, 0x32, 0, flags == 0x81 ? 2.0 : 0.5, false, 0},
                   {K::Jp, I2C, 0x33, -254, 256, true, 128},
                   {K::JpFine, I2C, 0x04, -5.08, 5.12, true, 128}};
    }
    return m;
}

// The Obrivan reads potentials through two resistor stages, on the first
// (variants 1, 128) or the second (2, 129) address set; 2 and 129 use stage 1 only.
HeadstageMap obrivan(int flags) {
    HeadstageMap m;
    m.voltageInput = true;
    m.gainOhms = {1};
    m.sourceAddress = 0;  // the port expander's source switch
    m.sourceBus = Bus::I2cio;
    m.sourceCodes = {0, 8};
    // sourceIndexOf never returns a negative index, so headstageOf never adds the calibration
    // resistor for this board.
    m.calibrationSource = -1;
    const bool second = flags == 2 || flags == 129;
    m.twoStages = !second;
    m.besselCapacitance = 1.1e-9;
    // At reset stage 1 has a gain of (180 + 20) / 20 = 10, and stage 2 on the first address set (0
    // + 255) / 255 = 1. With the second set, the stage 2 registers still accept writes, but
    // stageGain leaves them out.
    m.knobs = {{K::S1Base, I2C, second ? 50 : 4, 0, 255, false, 20},
               {K::S1Gain, I2C, second ? 48 : 0, 0, 255, false, 180},
               {K::S2Base, I2C, 49, 0, 255, false, 255},
               {K::S2Gain, I2C, 51, 0, 255, false, second ? 20 : 0},
               {K::BesselA, I2C, second ? 0 : 48, 0, 255, false, 58}};
    return m;
}

HeadstageMap fixedGain() {
    HeadstageMap m;
    m.gainOhms = {500e6};
    m.gainCodes = {0};
    return m;
}

}  // namespace

// Gives offset binary: 0 V is the middle code, 32768 with 16 bits or 8192 with 14, and the result
// is not shifted up to fill the word.
uint16_t SampleAdc::word(double volts) const {
    const int full = 1 << (bits - 1);
    double counts = std::round(volts / voltsPerCount());
    // NaN does not equal itself. It becomes 0 here because clamp would pass it through, and
    // converting it to int is undefined.
    if (!(counts == counts)) counts = 0;
    // Clamping comes before the conversion, so infinite or huge voltages end at the first or last
    // code instead of overflowing the int.
    counts = std::clamp(counts, double(-full), double(full - 1));
    return uint16_t(int(counts) + full);
}

// Fields a case does not set keep BoardModel's defaults; an unknown model gets only the fixed gain
// headstage, which has no knobs.
BoardModel boardModelOf(int model, int flags) {
    BoardModel b;
    switch (model) {
    case 1:
        b.dac = {1, 2048, flags == 128 ? 0.0000625 : 0.000125, 0.0001};
        b.headstage = korval(flags);
        b.broadcastChannel = 0x8000;
        break;
    case 2:
        b.dac = {-1, 2048, flags == 137 ? 0.001 : 0.000125, 0.0001};
        if (flags == 128 || (flags >= 131 && flags <= 134) || flags == 138) b.adc.bits = 14;
        b.headstage = korvalPlus(flags);
        break;
    case 3:
        b.dac = {-1, 512, flags == 4 ? 0.004 : 0.0005, 0.0001};
        b.headstage = zuk(flags);
        if (flags == 2 || flags == 129) {  // Gorlande boards
            b.headstage = gorlande(flags);
            if (flags == 129) b.headstage.gainOhms = {5e6, 500e6, 5e9};
        }
        // Set after the map is final, because assigning a new headstage would wipe it.
        b.headstage.stimulusSelectAddress = 31;
        b.holdFineCodeBits = 10;
        break;
    case 4:
    case 5:
        b.dac = {-1, 512, 0.0005, 0.0001};
        b.headstage = model == 4 ? gorlande(flags) : salvine(flags);
        b.headstage.stimulusSelectAddress = 0x1F;
        b.holdFineCodeBits = 10;
        break;
    case 6:
    case 8:
        b.dac = {-1, 512, model == 6 && (flags == 129 || flags == 130) ? 0.001 : 0.0005, 0.00001};
        if (model == 8 && (flags == 128 || flags == 129)) b.adc.bits = 14;
        b.headstage = model == 6 ? merido(flags) : belnor(flags);
        b.headstage.stimulusSelectAddress = 0x1F;
        b.broadcastChannel = 64;
        b.holdFineCodeBits = 10;
        break;
    case 9:
        b.dac = {1, 2048, 0.002, 0.00001};
        b.headstage = obrivan(flags);
        b.broadcastChannel = 128;
        break;
    default:
        b.headstage = fixedGain();
        break;
    }
    return b;
}

ChannelRegisters resetRegisters(const HeadstageMap& map) {
    ChannelRegisters r;
    r.gainCode = map.gainReset;
    // With no enable register the function is permanently on; with an active-low one, a register
    // at 0 means on.
    r.jpEnabled = map.jpEnableAddress < 0 || map.jpEnableActiveLow;
    r.leakEnabled = map.leakEnableAddress < 0;
    if (!map.gainSwitches.empty()) r.gainSwitchesOn = 1;
    for (const KnobRegister& k : map.knobs) {
        r.codes[size_t(k.knob)] = k.resetCode;
        r.present[size_t(k.knob)] = true;
    }
    return r;
}

// Returns whether the map knows the address on that bus; an unknown one changes nothing. Values
// are stored as codes and only converted when headstageOf reads them.
bool applyRegister(const HeadstageMap& map, ChannelRegisters& regs, Bus bus, int address, int value) {
    // Tested first because the source register may sit on the port expander, and the next check
    // refuses every other address there.
    if (bus == map.sourceBus && bus != Bus::Fpga && address == map.sourceAddress) {
        regs.sourceCode = value;
        return true;
    }
    if (bus == Bus::I2cio) return false;
    if (bus == Bus::Fpga) {
        bool known = false;
        auto flip = [&](const std::vector<Switch>& switches, unsigned& on) {
            for (size_t i = 0; i < switches.size(); ++i) {
                if (switches[i].address != address) continue;
                // Each switch has one bit, at its position in the list, so several can be on at
                // once; gainIndexOf and sourceIndexOf then take the lowest.
                on = value ? on | (1u << i) : on & ~(1u << i);
                known = true;
            }
        };
        flip(map.gainSwitches, regs.gainSwitchesOn);
        flip(map.sourceSwitches, regs.sourceSwitchesOn);
        if (known) return true;
        // Comparing with != in this chain flips the bit for active-low registers: with
        // jpEnableActiveLow set, a written 1 gives true != true, which is off.
        if (address == map.gainAddress) regs.gainCode = value;
        else if (address == map.sourceAddress) regs.sourceCode = value;
        else if (address == map.jpEnableAddress) regs.jpEnabled = ((value & 1) != 0) != map.jpEnableActiveLow;
        else if (address == map.leakEnableAddress) regs.leakEnabled = (value & 1) != 0;
        else if (address == map.iclampAddress) regs.iclamp = ((value & 1) != 0) != map.iclampActiveLow;
        else if (address == map.stimulusSelectAddress) regs.stimulus = value & 0x0F;
        else return false;
        return true;
    }
    for (const KnobRegister& k : map.knobs) {
        if (k.bus == bus && k.address == address) {
            // Knob codes are 8 bits wide, which keeps the fraction in headstageOf between 0 and 1.
            regs.codes[size_t(k.knob)] = value & 0xFF;
            return true;
        }
    }
    return false;
}

sim::HeadstageSettings headstageOf(const HeadstageMap& map, const ChannelRegisters& regs, int channel) {
    // Maps the code linearly onto the knob's range: with 0 to 200 pF, code 51 is a fifth and gives
    // 40 pF, and a reversed register gives the same at code 204. A knob the map lacks gives 0.
    auto value = [&](Knob knob) {
        for (const KnobRegister& k : map.knobs) {
            if (k.knob != knob) continue;
            const int code = regs.codes[size_t(knob)];
            const double fraction = (k.reversed ? 255 - code : code) / 255.0;
            return k.min + (k.max - k.min) * fraction;
        }
        return 0.0;
    };
    sim::HeadstageSettings s;
    const int gainIndex = gainIndexOf(map, regs);
    s.feedback_ohm = map.gainOhms.empty() ? 500e6 : map.gainOhms[size_t(gainIndex)];
    const int source = sourceIndexOf(map, regs);
    s.cfast_farad = std::max(0.0, value(Knob::CFast)) * 1e-12;
    const Knob slow[4] = {Knob::CSlowA, Knob::CSlowB, Knob::CSlowC, Knob::CSlowD};
    for (Knob k : slow) s.cslow_bank_farad[kWholeCellBank] += std::max(0.0, value(k)) * 1e-12;
    if (regs.leakEnabled) s.leak_siemens = std::max(0.0, value(Knob::Leak)) * map.leakSiemensPerUnit;
    // The calibration source puts a known resistor from the command to ground beside the cell:
    // its current adds to the cell's, as a negative leak subtraction would.
    const bool sources = !map.sourceCodes.empty() || !map.sourceSwitches.empty();
    // The test of sources matters because sourceIndexOf returns 0 for a board with no source
    // selection, and that must not count as the calibration source.
    if (sources && source == map.calibrationSource) s.leak_siemens -= 1.0 / map.calibrationOhm;
    if (regs.jpEnabled) s.jp_volt = (value(Knob::Jp) + value(Knob::JpFine)) * 1e-3;
    if (regs.present[size_t(Knob::BesselA)]) {
        // The filter's corner follows its resistor code: 1 kOhm + code x 200 kOhm / 255.
        const double ohms = 1000.0 + regs.codes[size_t(Knob::BesselA)] * 200000.0 / 255.0;
        // With 1.1 nF, code 0 gives about 145 kHz, code 64 about 2.8 kHz and code 255 about 720
        // Hz, so a higher code filters more.
        s.bessel_hz = 1.0 / (2 * std::numbers::pi * map.besselCapacitance * ohms);
    } else {
        s.bessel_hz = map.outputFilterHz;
    }
    // The offset is the amplifier's own, the same whichever input its source
    // switches select (the boards' offset calibration measures one source and
    // applies it to all).
    s.offset_amp = sim::inputOffset(channel, 0, gainIndex, 0, s.feedback_ohm);
    s.vclamp = !regs.iclamp;
    return s;
}

// Switches come before codes, and the lowest one on wins. With none on, or a code outside the
// list, the result is index 0 rather than an error.
int gainIndexOf(const HeadstageMap& map, const ChannelRegisters& regs) {
    for (size_t i = 0; i < map.gainSwitches.size(); ++i)
        if (regs.gainSwitchesOn & (1u << i)) return map.gainSwitches[i].index;
    for (size_t i = 0; i < map.gainCodes.size(); ++i)
        if (map.gainCodes[i] == regs.gainCode) return int(i);
    return 0;
}

int sourceIndexOf(const HeadstageMap& map, const ChannelRegisters& regs) {
    for (size_t i = 0; i < map.sourceSwitches.size(); ++i)
        if (regs.sourceSwitchesOn & (1u << i)) return map.sourceSwitches[i].index;
    // The first match wins where a code is listed twice. The mask is applied to the register only,
    // so the map's codes must fit inside it.
    for (size_t i = 0; i < map.sourceCodes.size(); ++i)
        if (map.sourceCodes[i] == (regs.sourceCode & map.sourceMask)) return int(i);
    return 0;
}

double stageGain(const HeadstageMap& map, const ChannelRegisters& regs) {
    auto stage = [&](Knob base, Knob gain) {
        // A base code of 0 counts as 1, which avoids a division by zero.
        const double b = std::max(1, regs.codes[size_t(base)]);
        return (regs.codes[size_t(gain)] + b) / b;
    };
    double g = stage(Knob::S1Base, Knob::S1Gain);
    if (map.twoStages) g *= stage(Knob::S2Base, Knob::S2Gain);
    return g;
}

}  // namespace pelmora::frontpanel
