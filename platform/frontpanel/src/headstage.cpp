#include "headstage.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelmora::frontpanel {

namespace {

using K = Knob;
constexpr Bus I2C = Bus::I2c;

// ---- Headstage registers by model -----------------------------------------------------
// Columns: knob, bus, address, min, max (in pF, 1/MOhm or mV; kHz codes for Bessel), reversed, reset code.

HeadstageMap korvalPlus(int flags) {
    HeadstageMap m;
    m.gainAddress = 24;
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
        m.ampsPerCommandVolt = -6.25e-12 / 0.000125;
    }
    const bool reversedFast = flags == 1 || flags == 2;
    const double fastMax = flags == 4 || flags == 130 || flags == 140 || flags == 129 || flags == 136 ? 300 : 200;
    const double leakMax = flags == 1 || flags == 2 || flags == 3 ? 0.05 : flags == 4 || flags == 130 ? 0.5 : 2;
    const bool oneSlow = flags == 128 || (flags >= 131 && flags <= 134) || flags == 137 || flags == 138;
    m.knobs = {
        {K::CFast, I2C, 50, 0, fastMax, reversedFast, reversedFast ? 255 : 0},
        {K::BesselA, I2C, 0, 0, 255, false, 32},
    };
    if (oneSlow) {
        const double slowMax = flags == 134 || flags == 138 ? 440 : flags == 137 ? 400 : 200;
        m.knobs.push_back({K::CSlowA, I2C, 48, 0, slowMax, false, 0});
        m.knobs.push_back({K::Leak, I2C, 49, 0, leakMax, false, 0});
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
    if (flags != 128) m.knobs.push_back({K::CFast, I2C, 48, 0, 100, false, 0});
    if (flags != 128 && flags != 4) {
        m.knobs.push_back({K::CSlowA, I2C, 49, 0, 75, false, 0});
        m.knobs.push_back({K::CSlowB, I2C, 50, 0, 75, false, 0});
    }
    if (flags == 4) {
        m.jpEnableAddress = 20;
        m.knobs.push_back({K::BesselA, I2C, 2, 0, 255, false, 68});
    }
    return m;
}

HeadstageMap merido(int flags) {
    HeadstageMap m;
    m.gainAddress = 0;
    m.gainCodes = {1, 0};
    m.gainOhms = flags == 0x81 || flags == 0x82 ? std::vector<double>{100e6, 5e9}
                 : flags == 2 || flags == 3     ? std::vector<double>{10e6, 50e6}
                                                : std::vector<double>{91e6, 1e9};
    m.jpEnableAddress = 3;
    m.knobs = {{K::CFast, I2C, 0x32, 0, 200, false, 0},
               {K::CSlowA, I2C, 0x31, 0, 75, false, 0},
               {K::CSlowB, I2C, 0x30, 0, 75, false, 0},
               {K::Jp, I2C, 0x33, -127, 128, true, 128}};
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

HeadstageMap fixedGain() {
    HeadstageMap m;
    m.gainOhms = {500e6};
    m.gainCodes = {0};
    return m;
}

}  // namespace

uint16_t SampleAdc::word(double volts) const {
    const int full = 1 << (bits - 1);
    double counts = std::round(volts / voltsPerCount());
    if (!(counts == counts)) counts = 0;
    counts = std::clamp(counts, double(-full), double(full - 1));
    return uint16_t(int(counts) + full);
}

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
        b.headstage.stimulusSelectAddress = 31;
        b.holdFineCodeBits = 10;
        break;
    case 4:
    case 5:
        b.dac = {-1, 512, 0.0005, 0.0001};
        b.headstage = fixedGain();
        b.headstage.stimulusSelectAddress = 0x1F;
        b.holdFineCodeBits = 10;
        break;
    case 6:
    case 8:
        b.dac = {-1, 512, model == 6 && (flags == 129 || flags == 130) ? 0.001 : 0.0005, 0.00001};
        if (model == 8 && (flags == 128 || flags == 129)) b.adc.bits = 14;
        b.headstage = model == 6 ? merido(flags) : fixedGain();
        b.headstage.stimulusSelectAddress = 0x1F;
        b.broadcastChannel = 64;
        b.holdFineCodeBits = 10;
        break;
    case 9:
        b.dac = {1, 2048, 0.002, 0.00001};
        b.headstage = fixedGain();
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
    r.jpEnabled = map.jpEnableAddress < 0;
    for (const KnobRegister& k : map.knobs) {
        r.codes[size_t(k.knob)] = k.resetCode;
        r.present[size_t(k.knob)] = true;
    }
    return r;
}

bool applyRegister(const HeadstageMap& map, ChannelRegisters& regs, Bus bus, int address, int value) {
    if (bus == Bus::Fpga) {
        if (address == map.gainAddress) regs.gainCode = value;
        else if (address == map.sourceAddress) regs.sourceCode = value;
        else if (address == map.jpEnableAddress) regs.jpEnabled = (value & 1) != 0;
        else if (address == map.iclampAddress) regs.iclamp = (value & 1) != 0;
        else if (address == map.stimulusSelectAddress) regs.stimulus = value & 0x0F;
        else return false;
        return true;
    }
    for (const KnobRegister& k : map.knobs) {
        if (k.bus == bus && k.address == address) {
            regs.codes[size_t(k.knob)] = value & 0xFF;
            return true;
        }
    }
    return false;
}

sim::HeadstageSettings headstageOf(const HeadstageMap& map, const ChannelRegisters& regs, int channel) {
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
    int gainIndex = 0;
    for (size_t i = 0; i < map.gainCodes.size(); ++i) {
        if (map.gainCodes[i] == regs.gainCode) {
            gainIndex = int(i);
            break;
        }
    }
    s.feedback_ohm = map.gainOhms.empty() ? 500e6 : map.gainOhms[size_t(gainIndex)];
    int source = 0;
    for (size_t i = 0; i < map.sourceCodes.size(); ++i) {
        if (map.sourceCodes[i] == (regs.sourceCode & map.sourceMask)) {
            source = int(i);
            break;
        }
    }
    s.cfast_farad = std::max(0.0, value(Knob::CFast)) * 1e-12;
    const Knob slow[4] = {Knob::CSlowA, Knob::CSlowB, Knob::CSlowC, Knob::CSlowD};
    for (int k = 0; k < 4; ++k) s.cslow_bank_farad[size_t(k)] = std::max(0.0, value(slow[k])) * 1e-12;
    s.leak_siemens = std::max(0.0, value(Knob::Leak)) * map.leakSiemensPerUnit;
    // The calibration source puts a known resistor from the command to ground beside the cell:
    // its current adds to the cell's, as a negative leak subtraction would.
    if (!map.sourceCodes.empty() && source == map.calibrationSource) s.leak_siemens -= 1.0 / map.calibrationOhm;
    if (regs.jpEnabled) s.jp_volt = (value(Knob::Jp) + value(Knob::JpFine)) * 1e-3;
    if (regs.present[size_t(Knob::BesselA)]) {
        // The filter's corner follows its resistor code: 1 kOhm + code x 200 kOhm / 255.
        const double ohms = 1000.0 + regs.codes[size_t(Knob::BesselA)] * 200000.0 / 255.0;
        s.bessel_hz = 1.0 / (2 * std::numbers::pi * map.besselCapacitance * ohms);
    }
    s.offset_amp = sim::inputOffset(channel, source, gainIndex, 0, s.feedback_ohm);
    s.vclamp = !regs.iclamp;
    return s;
}

}  // namespace pelmora::frontpanel
