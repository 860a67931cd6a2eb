// Hardware: the gain scales and leak corrections, calibrated or nominal.
#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

void Hardware::setAutoScaleEnable(bool enable) {
    auto_scale_enabled = enable;

    // The active tables take the current configuration's shape.
    const std::size_t gains = hw_props.ngains > 0 ? static_cast<std::size_t>(hw_props.ngains) : 0;
    const std::size_t chans = hw_props.nchans > 0 ? static_cast<std::size_t>(hw_props.nchans) : 0;
    const auto u = static_cast<std::size_t>(user_config);
    const bool stored = user_config >= 0 && u < calibration_scales.size() && u < calibration_leaks.size();
    active_scales.assign(gains, std::vector<double>(chans, 0.0));
    active_leaks.assign(gains, std::vector<double>(chans, 0.0));
    for (std::size_t g = 0; g < gains; ++g) {
        for (std::size_t c = 0; c < chans; ++c) {
            if (!enable) {
                active_scales[g][c] = autocomp::nominalScale(*this, static_cast<int>(g));
            } else if (stored) {
                const auto& scales = calibration_scales[u];
                const auto& leaks = calibration_leaks[u];
                if (g < scales.size() && c < scales[g].size()) active_scales[g][c] = scales[g][c];
                if (g < leaks.size() && c < leaks[g].size()) active_leaks[g][c] = leaks[g][c];
            }
        }
    }

    // Each channel picks up the entries of its gain.
    if (!registers.gain_choice) return;
    const int n = std::min(hw_props.nchans, static_cast<int>(channels.size()));
    for (int c = 0; c < n; ++c) setGainIndex(c, getGainIndex(c), true);
}

void Hardware::autoScale(bool enable, int stimulus_index) {
    if (!enable) {
        setAutoScaleEnable(false);
        return;
    }
    if (model == PELMORA_HW_MODEL_OBRIVAN) {
        autoScaleAlternate(true, stimulus_index);
        return;
    }
    QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
}

void Hardware::autoScaleAlternate(bool enable, int /*stimulus_index*/) {
    if (!enable) {
        setAutoScaleEnable(false);
        return;
    }
    QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
}

}  // namespace DariduzUVO
