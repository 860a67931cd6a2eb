// What the amplifier boards do with their settings: the stimulus DAC, the
// sample ADC and the headstage registers of each model, as data, and the
// per-channel register state that turns into the model cell's headstage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model_cell.h"

namespace pelmora::frontpanel {

// Stimulus DAC: volts = sign * (code - zero) * lsb; segment ticks of tick seconds.
struct StimulusDac {
    int sign = 1;
    int zero = 2048;
    double lsb = 0.000125;
    double tick = 0.0001;
    double volts(long long code) const { return sign * double(code - zero) * lsb; }
};

// Sample ADC: offset binary words of `bits` bits over +-5 V.
struct SampleAdc {
    int bits = 16;
    double voltsPerCount() const { return 5.0 / double(1 << (bits - 1)); }
    uint16_t word(double volts) const;  // clipped to the range
};

enum class Bus : uint8_t { Fpga, I2c, I2cio };  // I2cio: the port expander

// What a headstage register sets.
enum class Knob : uint8_t {
    CFast, CSlowA, CSlowB, CSlowC, CSlowD, Leak, Jp, JpFine, BesselA,
    S1Base, S1Gain, S2Base, S2Gain,  // the resistor stages of a voltage amplifier
    Count
};

// A register whose 8-bit code spans min..max (reversed: code 255 is min).
struct KnobRegister {
    Knob knob;
    Bus bus;
    int address;
    double min, max;
    bool reversed;
    int resetCode;
};

// An FPGA register that switches one gain or source on when its value is not 0.
struct Switch {
    int address;
    int index;
};

struct HeadstageMap {
    int gainAddress = -1;            // FPGA register of the gain code (-1: fixed gain or gain switches)
    std::vector<Switch> gainSwitches;    // one register per gain instead of a gain code
    std::vector<Switch> sourceSwitches;  // one register per source instead of a source code (none on: 0)
    std::vector<int> gainCodes;      // code of each gain index
    std::vector<double> gainOhms;    // feedback resistance of each gain index
    int gainReset = 0;               // gain code before any write
    int sourceAddress = -1;          // register of the input source code (on sourceBus)
    Bus sourceBus = Bus::Fpga;
    std::vector<int> sourceCodes;    // code of each source index
    int sourceMask = 0xFF;           // bits of the source register that hold the code
    int calibrationSource = 2;       // source index that adds the calibration resistor across the input
    double calibrationOhm = 110e6;
    int jpEnableAddress = -1;        // FPGA register that switches the JP correction on (-1: always on)
    bool jpEnableActiveLow = false;  // the JP correction is on while that register holds 0
    int leakEnableAddress = -1;      // FPGA register that switches the leak subtraction on (-1: always on)
    int iclampAddress = -1;          // FPGA register that switches to current clamp (-1: none)
    bool iclampActiveLow = false;    // current clamp while that register holds 0
    int stimulusSelectAddress = -1;  // FPGA register of the device stimulus a channel follows (-1: none)
    double iclampGain = 10;          // current clamp: volts at the ADC per volt measured
    double ampsPerCommandVolt = 0;   // current clamp: the stimulus DAC's amperes per volt of its voltage scale
    double leakSiemensPerUnit = 1e-6;  // the leak register counts in 1/MOhm
    double besselCapacitance = 2.045e-9;
    // The fixed output (anti-alias) filter of a headstage without a Bessel
    // register, Hz (0: none).
    double outputFilterHz = 0;
    std::vector<KnobRegister> knobs;
    // A voltage amplifier: the channel reads its input potential through the
    // resistor stages (S1, and S2 where twoStages), not a current through a feedback resistor.
    bool voltageInput = false;
    bool twoStages = true;
};

struct BoardModel {
    StimulusDac dac;
    SampleAdc adc;
    HeadstageMap headstage;
    int broadcastChannel = 16;     // hardware channel that addresses every channel
    int holdFineCodeBits = 12;     // DAC word: code bits (the DAC number above them)
};

// The model of a board type's model code and flags byte.
BoardModel boardModelOf(int model, int flags);

// Register state of one hardware channel.
struct ChannelRegisters {
    int gainCode = 0;
    int sourceCode = 0;
    bool jpEnabled = false;
    bool iclamp = false;
    bool leakEnabled = true;
    unsigned gainSwitchesOn = 0;    // bit i: gainSwitches[i] holds a value other than 0
    unsigned sourceSwitchesOn = 0;  // bit i: sourceSwitches[i] holds a value other than 0
    int stimulus = -1;  // device stimulus selected for the channel (-1: the board's default)
    std::array<int, std::size_t(Knob::Count)> codes{};
    std::array<bool, std::size_t(Knob::Count)> present{};
};

ChannelRegisters resetRegisters(const HeadstageMap& map);
// Applies an FPGA register or I2C register write; false when the map has no such register.
bool applyRegister(const HeadstageMap& map, ChannelRegisters& regs, Bus bus, int address, int value);
// The headstage settings of a channel (channel: the library's channel number, for its input offset).
sim::HeadstageSettings headstageOf(const HeadstageMap& map, const ChannelRegisters& regs, int channel);
// The gain index and source index that a channel's registers select.
int gainIndexOf(const HeadstageMap& map, const ChannelRegisters& regs);
int sourceIndexOf(const HeadstageMap& map, const ChannelRegisters& regs);
// A voltage amplifier's gain: each stage amplifies (gain + base) / base, a base code of 0 counting as 1.
double stageGain(const HeadstageMap& map, const ChannelRegisters& regs);

}  // namespace pelmora::frontpanel
