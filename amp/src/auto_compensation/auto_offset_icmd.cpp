// Hardware: current-command offset calibration, through the Icmd offset
// register or, on the Nixo, through the stimulus DAC reference.
#include <algorithm>
#include <cmath>

#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

namespace {

// Measures each channel's mean reading at two settings of an offset control and finds where the
// line through them crosses zero. autoOffsetIcmd writes the crossing to each channel's register;
// on the Nixo it hands over to autoOffsetIcmdDigital, which stores a code offset for the current
// configuration, and applyStimulusDacCalibration then loads the active table and sends the DAC
// code. Both procedures hold a ProcedureFrame for the stimulus and a ChannelSettingsGuard for its
// channels. They dismiss the guard only once the frame has finished, so a failure before that
// undoes the result.
constexpr int DAC_REFERENCE_ADDRESS = 64;
using autocomp::DAC_REFERENCE_NOMINAL;
constexpr const wchar_t* DAC_REFERENCE_NAME = L"Stimulus DAC Reference";

// A null register, a register without a back end and a no-op back end all count as absent.
bool icmdRegisterPresent(Hardware& hw) {
    IRegisterDouble* reg = hw.registers.icmd_adj.get();
    HWReg* back_end = reg ? reg->getHWReg() : nullptr;
    return back_end && !back_end->isNop();
}

// Tables of nchans entries; those of the group hold n zeros.
void sampleTables(Hardware& hw, const std::vector<int>& group, int n, std::vector<std::vector<double>>& A,
                  std::vector<std::vector<double>>& B) {
    // Tables are indexed by channel number, not by position in the group. The clamp keeps a
    // negative count from becoming a huge size.
    const auto nchans = static_cast<std::size_t>(std::max(hw.hw_props.nchans, 0));
    A.assign(nchans, {});
    B.assign(nchans, {});
    for (int c : group) {
        A[std::size_t(c)].assign(std::size_t(n), 0.0);
        B[std::size_t(c)].assign(std::size_t(n), 0.0);
    }
}

void captureInto(Hardware& hw, int s, int window, std::vector<std::vector<double>>& table, const char* name) {
    // The baseline length stays 0: taking off a baseline would cancel the very offset being
    // measured.
    autocomp::ProbeArgs args;
    args.window = window;
    args.capture_name = name;
    autocomp::autoCompensateAcquire(hw, s, args, autocomp::ProbeTarget(table));
}

// Per channel, the setting where the line through (0, a) and (step, b) crosses
// zero; equal means have none and fail the measurement.
std::vector<double> zeroCrossings(const std::vector<int>& group, const std::vector<std::vector<double>>& A,
                                  const std::vector<std::vector<double>>& B, int n, double step) {
    std::vector<double> out;
    for (int c : group) {
        const double a = autocomp::windowed_average(A[std::size_t(c)], n);
        const double b = autocomp::windowed_average(B[std::size_t(c)], n);
        // With a = 30, b = 10 and a step of 20 this gives 30 / 20 * 20 = 30; with a = 10 and b =
        // 30 it gives -10.
        const double value = a / (a - b) * step;
        if (!std::isfinite(value)) QDU_THROW(PELMORA_ERR_INTERNAL);
        out.push_back(value);
    }
    return out;
}

}  // namespace

void Hardware::autoOffsetIcmd(bool enable, int stimulus_index) {
    if (model == PELMORA_HW_MODEL_NIXO) {
        autoOffsetIcmdDigital(enable, stimulus_index);
        return;
    }
    if (!icmdRegisterPresent(*this) || !hw_props.supports_icmd) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    const std::vector<int> group = autocomp::channelGroup(*this, stimulus_index);
    IRegisterDouble& icmd = *registers.icmd_adj;
    // Switching off only zeroes the registers; it neither claims the stimulus nor probes.
    if (!enable) {
        for (int c : group) icmd.setValue(c, 0.0);
        return;
    }
    const double lsb = icmd.getLsb();
    using Guard = autocomp::ChannelSettingsGuard;
    try {
        autocomp::ProcedureFrame frame(*this, stimulus_index, "autoOffsetIcmd");
        Guard guard(*this, frame.group);
        // All three segments sit at 0 V, 0.1 s in total, so the means hold no step response.
        frame.program(0.0, {{0.0, 0.03}, {0.0, 0.04}, {0.0, 0.03}});
        const std::uint64_t count = getStimulusSampleCount(stimulus_index, frame.period);
        // The count becomes an int window and the divisor of the means, so it must be positive and
        // fit an int.
        if (count == 0 || count > 0x7FFFFFFF) QDU_THROW(PELMORA_ERR_INTERNAL);
        const int n = static_cast<int>(count);
        std::vector<std::vector<double>> A, B;
        sampleTables(*this, frame.group, n, A, B);
        for (int c : frame.group) setSourceIndex(c, 2);
        for (int c : frame.group) icmd.setValue(c, 0.0);
        autocomp::settle(2000);
        captureInto(*this, stimulus_index, n, A, "auto_offset_icmd_A.qrf");
        for (int c : frame.group) icmd.setValue(c, 5 * lsb);
        autocomp::settle(2000);
        captureInto(*this, stimulus_index, n, B, "auto_offset_icmd_B.qrf");
        const std::vector<double> crossings = zeroCrossings(frame.group, A, B, n, 5 * lsb);
        for (std::size_t i = 0; i < frame.group.size(); ++i) icmd.setValue(frame.group[i], crossings[i]);
        // ICMD is left out on purpose: restoring it would overwrite the crossings just written.
        guard.restore(Guard::GAIN | Guard::SOURCE | Guard::HPF);
        frame.finish();
        guard.dismiss();
    } catch (...) {
        QDU_RETHROW();
    }
}

void Hardware::autoOffsetIcmdDigital(bool enable, int stimulus_index) {
    autocomp::checkStimulus(*this, stimulus_index);
    // Cleared whether enabling or not, and before the guard below saves the active table.
    if (static_cast<std::size_t>(stimulus_index) < active_stimulus_offsets.size())
        active_stimulus_offsets[static_cast<std::size_t>(stimulus_index)] = 0.0;
    if (!enable) {
        applyStimulusDacCalibration(false);
        return;
    }
    if (!hw_props.supports_icmd) return;
    if (!icmdRegisterPresent(*this) && model != PELMORA_HW_MODEL_NIXO) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);

    using Guard = autocomp::ChannelSettingsGuard;
    // Kept outside the try block for the handler, because applyStimulusDacCalibration(true)
    // overwrites the member.
    const bool flag = icmd_calibration_enabled;
    try {
        autocomp::ProcedureFrame frame(*this, stimulus_index, "autoOffsetIcmd");
        Guard guard(*this, frame.group);
        constexpr int WINDOW = 2000;
        std::vector<std::vector<double>> A, B;
        sampleTables(*this, frame.group, WINDOW, A, B);
        for (int c : frame.group) setSourceIndex(c, 2);
        frame.program(0.0, {{0.0, 0.03}, {0.0, 0.04}, {0.0, 0.03}});
        sendAmpReg(DAC_REFERENCE_ADDRESS, DAC_REFERENCE_NOMINAL, DAC_REFERENCE_NAME);
        autocomp::settle(2000);
        captureInto(*this, stimulus_index, WINDOW, A, "auto_offset_icmd_A.qrf");
        sendAmpReg(DAC_REFERENCE_ADDRESS, DAC_REFERENCE_NOMINAL + 20, DAC_REFERENCE_NAME);
        autocomp::settle(2000);
        captureInto(*this, stimulus_index, WINDOW, B, "auto_offset_icmd_B.qrf");
        // The crossings are offsets from the nominal code, not codes: means of 30 and 10 give 30,
        // which stands for code 2078.
        const std::vector<double> codes = zeroCrossings(frame.group, A, B, WINDOW, 20.0);
        const auto u = static_cast<std::size_t>(user_config);
        if (user_config < 0 || u >= calibration_stimulus_offsets.size() ||
            static_cast<std::size_t>(stimulus_index) >= calibration_stimulus_offsets[u].size())
            QDU_THROW(PELMORA_ERR_INTERNAL);
        for (double code : codes) calibration_stimulus_offsets[u][static_cast<std::size_t>(stimulus_index)] = code;
        guard.restore(Guard::GAIN | Guard::SOURCE | Guard::HPF);
        // applyStimulusDacCalibration sends a code only on the Nixo; on another model this write
        // is what takes back the +20.
        sendAmpReg(DAC_REFERENCE_ADDRESS, DAC_REFERENCE_NOMINAL, DAC_REFERENCE_NAME);
        applyStimulusDacCalibration(true);
        frame.finish();
        guard.dismiss();
    } catch (...) {
        // The tables are back as they were; so is the reference they set.
        try {
            // Rebuilds the active offsets, cleared before the guard saved them, from the stored
            // table. A failure here is swallowed so that it does not replace the one being
            // handled.
            applyStimulusDacCalibration(flag);
        } catch (...) {
        }
        QDU_RETHROW();
    }
}

// Rebuilds the active table from zeros, so a stimulus with a missing or non-finite stored entry
// runs uncorrected.
void Hardware::applyStimulusDacCalibration(bool enable) {
    icmd_calibration_enabled = enable;

    const std::size_t n = hw_props.nstimuli > 0 ? static_cast<std::size_t>(hw_props.nstimuli) : 0;
    const auto u = static_cast<std::size_t>(user_config);
    active_stimulus_offsets.assign(n, 0.0);
    if (!enable || !hw_props.supports_icmd) {
        // Without this write the Nixo would keep the last calibrated code after switching off.
        if (model == PELMORA_HW_MODEL_NIXO) sendAmpReg(DAC_REFERENCE_ADDRESS, DAC_REFERENCE_NOMINAL, DAC_REFERENCE_NAME);
        return;
    }
    if (user_config >= 0 && u < calibration_stimulus_offsets.size()) {
        const auto& stored = calibration_stimulus_offsets[u];
        for (std::size_t s = 0; s < n && s < stored.size(); ++s)
            active_stimulus_offsets[s] = std::isfinite(stored[s]) ? stored[s] : 0.0;
    }
    if (model == PELMORA_HW_MODEL_NIXO) {
        const double offset = n > 0 ? active_stimulus_offsets[0] : 0.0;
        // The fraction is dropped: an offset of -12.7 gives 2035.3, sent as 2035. The bounds are
        // those of int, which keeps the cast defined.
        const double code = std::clamp(std::trunc(DAC_REFERENCE_NOMINAL + offset), -2147483648.0, 2147483647.0);
        sendAmpReg(DAC_REFERENCE_ADDRESS, static_cast<int>(code), DAC_REFERENCE_NAME);
    }
}

}  // namespace DariduzUVO
