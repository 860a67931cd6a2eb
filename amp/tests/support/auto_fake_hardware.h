// A fake amplifier for the automatic procedures: the real channel-offset
// computation, one user configuration of chosen dimensions, a stimulus hold
// per stimulus and stimulus programming that is recorded.
#pragma once

#include <string>
#include <vector>

#include "fake_hardware.h"

namespace DariduzUVO::testing {

struct AutoFakeOptions {
    int model = PELMORA_HW_MODEL_KORVAL;
    int nchans = 4;
    int nstimuli = 1;
    int nsources = 3;
    int ngains = 4;
    bool supports_hpf = false;
    int hpf_value_max = 0;
    bool supports_icmd = false;
    std::vector<double> gain_resistances{5e8, 1e9, 1e10, 5e10};
};

class AutoFakeHardware : public FakeHardware {
public:
    explicit AutoFakeHardware(const AutoFakeOptions& options = {});

    void updateChannelOffsets(int channel) override { Hardware::updateChannelOffsets(channel); }
    int getUserConfig(int config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override;

    double getStimulusHold(int index) override;
    void setStimulusHold(double value, int index) override;
    void setVcmd(const Vcmd& vcmd, int index) override;

    // Hold levels per stimulus; order of hold and stimulus programming.
    std::vector<double> holds;
    std::vector<std::string> stimulus_log;
};

}  // namespace DariduzUVO::testing
