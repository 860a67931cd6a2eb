/*
 * Provides an amplifier without a device: the constructor fills in properties, stimuli, channels
 * and gain tables from the options, and the four send functions funnel into record(). That one
 * function decides whether a write is stored or throws, so failure injection works alike for every
 * bus.
 */
#include "fake_hardware.h"

#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO::testing {

FakeHardware::FakeHardware(const FakeHardwareOptions& options) : Hardware(options.handle) {
    model = options.model;
    variant_flags = options.variant_flags;
    hw_props.hw_model = static_cast<PELMORA_HW_MODEL>(options.model);
    hw_props.nchans = options.nchans;
    hw_props.nstimuli = options.nstimuli;
    hw_props.nsources = options.nsources;
    hw_props.ngains = options.ngains;
    hw_props.user_config_count = options.user_config_count;
    hw_props.max_stimulus_segments = 256;
    hw_props.stimulus_value_min = -1.0;
    hw_props.stimulus_value_max = 1.0;
    hw_props.stimulus_value_lsb = 1.0 / 2048.0;
    // Four value steps of 1/2048, about 0.00195.
    hw_props.stimulus_ramp_step_size = 4.0 / 2048.0;
    hw_props.stimulus_segment_duration_max = 1000.0;
    hw_props.stimulus_segment_duration_lsb = 1e-5;
    hw_props.stimulus_delta_count_max = 1000;
    hw_props.stimulus_repeat_count_max = 1000;
    hw_props.stimulus_ramp_steps_max = 1000;
    hw_props.sample_period_min = 1e-5;
    hw_props.sample_period_max = 1.0;
    hw_props.sample_period_lsb = 1e-5;
    hw_props.bits_per_sample = 16;

    for (int i = 0; i < options.nstimuli; ++i) vcmds.emplace_back(this);
    // The extra entry guarantees that entry 0 exists even with no stimuli, since the loop below
    // puts every channel there.
    stimulus2chan_map.resize(static_cast<std::size_t>(options.nstimuli) + 1);
    channels.reserve(static_cast<std::size_t>(options.nchans));
    for (int c = 0; c < options.nchans; ++c) {
        channels.emplace_back(this);
        stimulus2chan_map[0].insert(c);
    }
    offset_adjust_modes.assign(static_cast<std::size_t>(options.nchans), 0);
    offset_adjust_factors.assign(static_cast<std::size_t>(options.nchans), 0.0);
    gain_resistances.assign(4, 0.0);
    gain_labels.assign(4, std::wstring());

    // Comes last, when the model, flags and counts are already set.
    if (options.build_registers) registers.build();
}

FakeHardware::~FakeHardware() = default;

// fail_all_with takes precedence and then fail_when is not called, so a step counter hooked in
// there does not advance. A failing write throws before it reaches the list.
void FakeHardware::record(Write w) {
    int code = fail_all_with;
    if (!code && fail_when) code = fail_when(w);
    if (code) qdu::throw_traced(__FILE__, __LINE__, "FakeHardware::record", static_cast<PELMORA_ERRNUM>(code));
    writes.push_back(std::move(w));
}

void FakeHardware::sendAmpReg(int address, int value, const wchar_t* name) {
    // The bus has no channel, hence -1. A null name becomes an empty string, because a
    // std::wstring must not be built from a null pointer.
    record({Bus::AmpReg, -1, address, value, name ? name : L""});
}

void FakeHardware::sendReg(int channel, int address, int value, std::wstring name) {
    record({Bus::Reg, channel, address, value, std::move(name)});
}

void FakeHardware::sendI2C(int channel, int address, int value, std::wstring name) {
    record({Bus::I2C, channel, address, value, std::move(name)});
}

void FakeHardware::sendI2Cio(int channel, int address, int value, std::wstring name) {
    record({Bus::I2Cio, channel, address, value, std::move(name)});
}

}  // namespace DariduzUVO::testing
