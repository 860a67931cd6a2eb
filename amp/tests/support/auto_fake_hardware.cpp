#include "auto_fake_hardware.h"

#include "src/stimulus/stimulus.h"

namespace DariduzUVO::testing {

namespace {
FakeHardwareOptions base(const AutoFakeOptions& o) {
    FakeHardwareOptions b;
    b.model = o.model;
    b.nchans = o.nchans;
    b.nstimuli = o.nstimuli;
    b.nsources = o.nsources;
    b.ngains = o.ngains;
    b.build_registers = true;
    return b;
}
}  // namespace

AutoFakeHardware::AutoFakeHardware(const AutoFakeOptions& options) : FakeHardware(base(options)) {
    hw_props.supports_icmd = options.supports_icmd;
    hw_props_ex.supports_hpf = options.supports_hpf;
    hw_props_ex.hpf_value_min = 0;
    hw_props_ex.hpf_value_max = options.hpf_value_max;
    gain_resistances = options.gain_resistances;
    gain_resistances.resize(static_cast<std::size_t>(options.ngains), 0.0);
    holds.assign(static_cast<std::size_t>(options.nstimuli), 0.0);
    allocateCalibrationTables();
}

int AutoFakeHardware::getUserConfig(int config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) {
    if (config != 0) return PELMORA_ERR_INVALID_CHOICE;
    *props = hw_props;
    *props_ex = hw_props_ex;
    return PELMORA_ERR_OK;
}

double AutoFakeHardware::getStimulusHold(int index) { return holds.at(static_cast<std::size_t>(index)); }

void AutoFakeHardware::setStimulusHold(double value, int index) {
    holds.at(static_cast<std::size_t>(index)) = value;
    stimulus_log.push_back("hold(" + std::to_string(index) + ")");
}

void AutoFakeHardware::setVcmd(const Vcmd& vcmd, int index) {
    vcmds.at(static_cast<std::size_t>(index)) = vcmd;
    stimulus_log.push_back("vcmd(" + std::to_string(index) + ")");
}

}  // namespace DariduzUVO::testing
