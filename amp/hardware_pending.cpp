// Operations of Hardware whose own sources (channel settings, calibration,
// custom configuration, diagnostics, acquisition settings and the automatic
// procedures) are not written yet. Until then each fails with
// PELMORA_ERR_NOT_IMPLEMENTED; a definition here goes when its source lands.
#include "hardware.h"

namespace DariduzUVO {

#define PENDING QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED)

void Hardware::autoCalibrateAll(bool, int) { PENDING; }
void Hardware::setAutoCalibrateEnable(bool) { PENDING; }
void Hardware::autoCalibrateADC(bool, int) { PENDING; }
void Hardware::applyCalibrationOffsets(bool) { PENDING; }
void Hardware::updateChannelOffsets(int) { PENDING; }
void Hardware::getAutoCalibrateOffset(int, int*) { PENDING; }
void Hardware::setAutoCalibrateOffset(int, int) { PENDING; }
void Hardware::autoScale(bool, int) { PENDING; }
void Hardware::autoScaleAlternate(bool, int) { PENDING; }
void Hardware::setAutoScaleEnable(bool) { PENDING; }
void Hardware::autoOffset(double, int) { PENDING; }
void Hardware::autoOffsetIcmd(bool, int) { PENDING; }
void Hardware::autoOffsetIcmdDigital(bool, int) { PENDING; }
void Hardware::applyStimulusDacCalibration(bool) { PENDING; }
void Hardware::autoCompensate(double, double, double, double, bool, bool, bool, bool, bool, bool, bool, bool, double,
                              int, int) {
    PENDING;
}
int Hardware::autoArtifactDecayStart(double) { PENDING; }
int Hardware::autoArtifactUpdate(double, double, double, double, int, int) { PENDING; }
void Hardware::autoArtifactEnable(bool, int) { PENDING; }
double Hardware::autoArtifactGetCapacitance(int) { PENDING; }
int Hardware::autoArtifactGetSize(int) { PENDING; }
void Hardware::autoArtifactGet(int, double*, int, int*) { PENDING; }
void Hardware::autoArtifactSet(int, const double*, int) { PENDING; }
void Hardware::autoFrequencyBoostFilter(int, int) { PENDING; }
int Hardware::getAcquireOffsets(int, double*) { PENDING; }
int Hardware::setAcquireOffsets(int, const double*) { PENDING; }

#undef PENDING

}  // namespace DariduzUVO
