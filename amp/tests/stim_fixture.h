// A bare amplifier for the stimulus tests: only the model code and the
// stimulus properties matter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hardware.h"
#include "pelmora_amp.h"
#include "src/stimulus/stimulus.h"

namespace stim_test {

// Gives the tests a Hardware they can build without a device, so that Vcmd and VcmdSegment find a
// model code and stimulus limits to work with. The acquisition and telegraph overrides do nothing.
// The functions after the class build zero-filled segment records and turn the exception thrown by
// verify() into a plain code to compare. Limits live in hw_props, which a test may change after
// construction.
class StimHardware : public DariduzUVO::Hardware {
public:
    explicit StimHardware(int model_code, bool supports_vcmd = true) : Hardware(0) {
        // The base field and hw_props.hw_model get the same code, so either one names the same
        // model.
        model = model_code;
        hw_props.hw_model = static_cast<PELMORA_HW_MODEL>(model_code);
        hw_props.supports_vcmd = supports_vcmd;
        hw_props.nstimuli = 1;
        hw_props.max_stimulus_segments = 64;
        hw_props.stimulus_value_min = -0.2;
        hw_props.stimulus_value_max = 0.2;
        // One code is 0.125 mV: 0.2 V is 1600 codes, the 0.0005 V ramp step 4.
        hw_props.stimulus_value_lsb = 0.000125;
        hw_props.stimulus_ramp_step_size = 0.0005;
        hw_props.stimulus_segment_duration_max = 1.0;
        hw_props.stimulus_segment_duration_lsb = 1e-5;  // 10 us ticks
        hw_props.stimulus_delta_count_max = 100;
        hw_props.stimulus_repeat_count_max = 100;
        hw_props.stimulus_ramp_steps_max = 100000;
    }

    int getAcquireError(int) override { return 0; }
    void startAcquire(int, bool, bool, bool, bool, bool) override {}
    void stopAcquire() override {}
    bool isAcquiring() override { return false; }
    bool isAcquireContinuous() override { return false; }
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}
};

// The error code that verify() throws, or 0 when it passes.
inline int verify_code(const DariduzUVO::Vcmd& vcmd) {
    try {
        vcmd.verify();
    } catch (PELMORA_ERRNUM e) {
        // Exceptions of other types pass through and fail the test.
        return e;
    }
    return 0;
}

inline pelmora_stimulus_segment set_record(double volts, double seconds) {
    pelmora_stimulus_segment r{};
    r.type = PELMORA_SEGMENT_SET;
    r.value = volts;
    r.duration = seconds;
    return r;
}

inline pelmora_stimulus_segment_ex set_record_ex(double volts, double seconds, int digital_out = 0,
                                                 int slew = 0) {
    pelmora_stimulus_segment_ex r{};
    r.type = PELMORA_SEGMENT_SET;
    r.value = volts;
    r.duration = seconds;
    r.digital_out = digital_out;
    r.slew = slew;
    return r;
}

}  // namespace stim_test
