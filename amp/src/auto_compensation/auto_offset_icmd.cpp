// Hardware: current-command offset calibration, through the Icmd offset
// register or, on the Nixo, through the stimulus DAC reference.
#include <algorithm>
#include <cmath>

#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

namespace {

constexpr int DAC_REFERENCE_ADDRESS = 64;
constexpr int DAC_REFERENCE_NOMINAL = 2048;
constexpr const wchar_t* DAC_REFERENCE_NAME = L"Stimulus DAC Reference";

bool icmdRegisterPresent(Hardware& hw) {
    IRegisterDouble* reg = hw.registers.icmd_adj.get();
    HWReg* back_end = reg ? reg->getHWReg() : nullptr;
    return back_end && !back_end->isNop();
}

}  // namespace

void Hardware::autoOffsetIcmd(bool enable, int stimulus_index) {
    if (model == PELMORA_HW_MODEL_NIXO) {
        autoOffsetIcmdDigital(enable, stimulus_index);
        return;
    }
    if (!icmdRegisterPresent(*this) || !hw_props.supports_icmd) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    const std::vector<int> group = autocomp::channelGroup(*this, stimulus_index);
    if (!enable) {
        for (int c : group) registers.icmd_adj->setValue(c, 0.0);
        return;
    }
    QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
}

void Hardware::autoOffsetIcmdDigital(bool enable, int stimulus_index) {
    autocomp::checkStimulus(*this, stimulus_index);
    if (static_cast<std::size_t>(stimulus_index) < active_stimulus_offsets.size())
        active_stimulus_offsets[static_cast<std::size_t>(stimulus_index)] = 0.0;
    if (!enable) {
        applyStimulusDacCalibration(false);
        return;
    }
    if (!hw_props.supports_icmd) return;
    if (!icmdRegisterPresent(*this) && model != PELMORA_HW_MODEL_NIXO) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
}

void Hardware::applyStimulusDacCalibration(bool enable) {
    icmd_calibration_enabled = enable;

    const std::size_t n = hw_props.nstimuli > 0 ? static_cast<std::size_t>(hw_props.nstimuli) : 0;
    const auto u = static_cast<std::size_t>(user_config);
    active_stimulus_offsets.assign(n, 0.0);
    if (!enable || !hw_props.supports_icmd) {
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
        const double code = std::clamp(std::trunc(DAC_REFERENCE_NOMINAL + offset), -2147483648.0, 2147483647.0);
        sendAmpReg(DAC_REFERENCE_ADDRESS, static_cast<int>(code), DAC_REFERENCE_NAME);
    }
}

}  // namespace DariduzUVO
