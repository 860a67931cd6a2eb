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

enum class Bus : uint8_t { Fpga, I2c };

// What a headstage register sets.
enum class Knob : uint8_t { CFast, CSlowA, CSlowB, CSlowC, CSlowD, Leak, Jp, JpFine, BesselA, Count };

// A register whose 8-bit code spans min..max (reversed: code 255 is min).
struct KnobRegister {
    Knob knob;
    Bus bus;
    int address;
    double min, max;
    bool reversed;
    int resetCode;
};

struct HeadstageMap {
    int gainAddress = -1;            // FPGA register of the gain code (-1: fixed gain)
    std::vector<int> gainCodes;      // code of each gain index
    std::vector<double> gainOhms;    // feedback resistance of each gain index
    int gainReset = 0;               // gain code before any write
    int sourceAddress = -1;          // FPGA register of the input source code
    std::vector<int> sourceCodes;    // code of each source index
    int sourceMask = 0xFF;           // bits of the source register that hold the code
    int calibrationSource = 2;       // source index that adds the calibration resistor across the input
    double calibrationOhm = 110e6;
    int jpEnableAddress = -1;        // FPGA register that switches the JP correction on (-1: always on)
    int iclampAddress = -1;          // FPGA register that switches to current clamp (-1: none)
    int stimulusSelectAddress = -1;  // FPGA register of the device stimulus a channel follows (-1: none)
    double iclampGain = 10;          // current clamp: volts at the ADC per volt measured
    double ampsPerCommandVolt = 0;   // current clamp: the stimulus DAC's amperes per volt of its voltage scale
    double leakSiemensPerUnit = 1e-6;  // the leak register counts in 1/MOhm
    double besselCapacitance = 2.045e-9;
    std::vector<KnobRegister> knobs;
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
    int stimulus = -1;  // device stimulus selected for the channel (-1: the board's default)
    std::array<int, std::size_t(Knob::Count)> codes{};
    std::array<bool, std::size_t(Knob::Count)> present{};
};

ChannelRegisters resetRegisters(const HeadstageMap& map);
// Applies an FPGA register or I2C register write; false when the map has no such register.
bool applyRegister(const HeadstageMap& map, ChannelRegisters& regs, Bus bus, int address, int value);
// The headstage settings of a channel (channel: the library's channel number, for its input offset).
sim::HeadstageSettings headstageOf(const HeadstageMap& map, const ChannelRegisters& regs, int channel);

}  // namespace pelmora::frontpanel
