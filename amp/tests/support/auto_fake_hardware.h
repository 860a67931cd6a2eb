// A fake amplifier for the automatic procedures: the real channel-offset
// computation, one user configuration of chosen dimensions, recorded stimulus
// programming, probe acquisitions whose samples a test computes from the
// command and the amplifier's settings, and failure injection at any step.
#pragma once

#include <functional>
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
    bool supports_vcmd = true;
    std::vector<double> gain_resistances{5e8, 1e9, 1e10, 5e10};
    double sample_period = 1e-4;
};

// One sample of a probe as the fake's responder sees it.
struct ProbeSample {
    int channel;
    int stimulus;
    int index;             // sample index in the capture
    double command;        // volts
    double previous;       // command before the last change
    int since_change;      // samples since the last change of command
};

class AutoFakeHardware : public FakeHardware {
public:
    explicit AutoFakeHardware(const AutoFakeOptions& options = {});

    void updateChannelOffsets(int channel) override { Hardware::updateChannelOffsets(channel); }
    int getUserConfig(int config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override;

    double getStimulusHold(int index) override;
    void setStimulusHold(double value, int index) override;
    void setVcmd(const Vcmd& vcmd, int index) override;
    void sendAmpReg(int address, int value, const wchar_t* name) override;

    int getAcquireError(int channel) override;
    void startAcquire(int multiplier, bool continuous, bool start_stimuli, bool continuous_stimuli,
                      bool start_on_trigger, bool probe) override;
    void startStimulus(const int* indices, int count, bool start, bool continuous, int multiplier,
                       bool probe) override;
    void stopStimulus(int index, bool continuous) override;
    void stopAcquire() override;
    bool isAcquiring() override { return acquiring; }
    bool isAcquireContinuous() override { return continuous_acquisition; }

    // Counts one step of the amplifier (a device write, a stimulus change, a
    // start, a read check); the step numbered fail_at throws fail_code.
    int tick();

    // Samples in counts; zero when unset.
    std::function<double(const ProbeSample&)> respond;
    int fail_at = -1;
    int acquire_error = 0;  // set by a failing read check until the next start
    int fail_code = PELMORA_ERR_DEVICE_INIT_FAILED;
    int steps = 0;
    int short_channel = -1;  // delivers one sample less
    bool acquiring = false;
    bool continuous_acquisition = false;
    int last_amp_reg_64 = 2048;

    std::vector<double> holds;
    // "hold(s)", "vcmd(s)", "start", "stimulus(s)", "stopStimulus(s)", "stop", in order.
    std::vector<std::string> log;
    int probes = 0;
    // Whether the stimulus was owned when each setVcmd came.
    std::vector<bool> owned_at_vcmd;

private:
    void deliver(int stimulus);
};

}  // namespace DariduzUVO::testing
