// Helpers of the automatic-procedure tests: a fake amplifier with a simple
// cell behind it, no settling waits, and a snapshot of everything a
// procedure may change.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "auto_fake_hardware.h"
#include "src/auto_compensation/auto_compensation.h"
#include "thrown_code.h"

namespace DariduzUVO::autotest {

using pelmora_test::thrownCode;
using testing::AutoFakeHardware;
using testing::AutoFakeOptions;
using testing::ProbeSample;

// Settling times pass at once.
inline const bool no_settling = (autocomp::setSleepForTesting([](int) {}), true);

// A cell whose reading (counts) depends on the command and the amplifier's
// settings: a standing current of 12 counts and a leak of 400 counts per volt
// seen through the junction potential (mV, added to the command), which the
// Leak register cancels at half its range; a capacitive transient that CFast
// cancels at full range; on source 2 a model current of 1000 counts per volt
// less 4 counts per unit of the Icmd register.
inline double cell(Hardware& hw, const ProbeSample& p) {
    const int c = p.channel;
    const double jp = hw.getJP(c);
    const double leak = hw.getLeak(c) / hw.registers.leak->getMax();
    double v = 12.0 + 400.0 * (p.command + jp / 1000.0) - 800.0 * leak * p.command;
    const double cfast = hw.registers.cfast->getPct(c) / 100.0;
    v += 3000.0 * (p.command - p.previous) * std::exp(-p.since_change / 4.0) * (1.0 - cfast);
    if (hw.getSourceIndex(c) == 2) v += 1000.0 * p.command - 4.0 * hw.registers.icmd_adj->getValue(c);
    return v;
}

inline void attachCell(AutoFakeHardware& hw) {
    hw.respond = [&hw](const ProbeSample& p) { return cell(hw, p); };
}

// Everything a procedure may change, for before/after comparisons.
struct AmplifierState {
    std::vector<std::vector<int>> registers;
    std::vector<std::vector<double>> channel_values;
    std::vector<std::vector<double>> templates, kernels;
    std::vector<double> factors, holds, stimulus_offsets;
    std::vector<std::vector<int>> stimuli;
    std::vector<bool> owned;
    decltype(Hardware::calibration_offsets) offsets;
    decltype(Hardware::calibration_scales) scales, leaks;
    decltype(Hardware::active_offsets) active_offsets;
    decltype(Hardware::active_scales) active_scales, active_leaks;
    std::vector<bool> flags;
    bool acquiring = false;
    int reference = 0;
    bool operator==(const AmplifierState&) const = default;
};

// The names of the fields in which two states differ ("" when equal).
inline std::string differences(const AmplifierState& a, const AmplifierState& b) {
    std::string out;
    auto check = [&](bool same, const char* name) {
        if (!same) out += std::string(out.empty() ? "" : ", ") + name;
    };
    for (std::size_t i = 0; i < a.registers.size() && i < b.registers.size(); ++i)
        for (std::size_t c = 0; c < a.registers[i].size() && c < b.registers[i].size(); ++c)
            if (a.registers[i][c] != b.registers[i][c])
                out += "register " + std::to_string(i) + " channel " + std::to_string(c) + ": " +
                       std::to_string(a.registers[i][c]) + " != " + std::to_string(b.registers[i][c]) + "; ";
    check(a.registers.size() == b.registers.size(), "register count");
    check(a.channel_values == b.channel_values, "channel values");
    check(a.templates == b.templates, "artifact templates");
    check(a.kernels == b.kernels, "filter kernels");
    check(a.factors == b.factors, "offset-adjust factors");
    check(a.holds == b.holds, "holds");
    check(a.stimuli == b.stimuli, "stimuli");
    check(a.owned == b.owned, "ownership");
    check(a.offsets == b.offsets, "stored offsets");
    check(a.scales == b.scales && a.leaks == b.leaks, "stored scales");
    check(a.stimulus_offsets == b.stimulus_offsets, "stored stimulus offsets");
    check(a.active_offsets == b.active_offsets, "active offsets");
    check(a.active_scales == b.active_scales && a.active_leaks == b.active_leaks, "active scales");
    check(a.flags == b.flags, "flags");
    check(a.acquiring == b.acquiring, "acquisition");
    check(a.reference == b.reference, "DAC reference");
    return out;
}

inline AmplifierState snapshot(AutoFakeHardware& hw) {
    AmplifierState s;
    for (auto& reg : hw.registers.registerList) s.registers.push_back(reg->getCache()->values);
    for (auto& q : hw.channels) {
        s.channel_values.push_back({double(q.offset.load()), q.i2dScale.load(), q.getLeakCorrection(),
                                    q.getDigitalLeak(), double(q.getDigitalLeakEnable()),
                                    double(q.artifactEnable.load())});
        s.templates.push_back(autocomp::artifactTemplate(q));
        s.kernels.push_back(autocomp::filterKernel(q));
    }
    s.factors = hw.offset_adjust_factors;
    s.holds = hw.holds;
    for (auto& v : hw.vcmds) {
        std::vector<int> codes;
        for (int i = 0; i < v.getSegmentCount(); ++i)
            codes.insert(codes.end(), {v.getSegment(i)->value_code, v.getSegment(i)->duration_ticks});
        s.stimuli.push_back(codes);
        s.owned.push_back(v.get_is_owned());
    }
    s.offsets = hw.calibration_offsets;
    s.scales = hw.calibration_scales;
    s.leaks = hw.calibration_leaks;
    s.stimulus_offsets = hw.calibration_stimulus_offsets.at(0);
    s.active_offsets = hw.active_offsets;
    s.active_scales = hw.active_scales;
    s.active_leaks = hw.active_leaks;
    s.flags = {hw.auto_calibrate_enabled, hw.auto_scale_enabled, hw.icmd_calibration_enabled};
    s.acquiring = hw.acquiring;
    s.reference = hw.last_amp_reg_64;
    return s;
}

}  // namespace DariduzUVO::autotest
