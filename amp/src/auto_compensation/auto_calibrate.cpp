// Hardware: ADC offset calibration of a stimulus group.
#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

void Hardware::autoCalibrateAll(bool enable, int stimulus_index) {
    autoCalibrateADC(enable, stimulus_index);
    if (hw_props.supports_icmd) autoOffsetIcmd(enable, stimulus_index);
}

void Hardware::autoCalibrateADC(bool enable, int /*stimulus_index*/) {
    // Model 2 at configuration word 140 with a current command is never measured.
    const bool unmeasured =
        model == PELMORA_HW_MODEL_KORVAL_PLUS && board_class == 140 && hw_props.supports_icmd;
    if (!enable || unmeasured) {
        applyCalibrationOffsets(false);
        return;
    }
    QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED);
}

}  // namespace DariduzUVO
