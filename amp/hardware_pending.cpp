// Operations of Hardware whose own sources (channel settings, calibration,
// custom configuration, diagnostics, acquisition settings and the automatic
// procedures) are not written yet. Until then each fails with
// PELMORA_ERR_NOT_IMPLEMENTED; a definition here goes when its source lands.
#include "hardware.h"

namespace DariduzUVO {

#define PENDING QDU_THROW(PELMORA_ERR_NOT_IMPLEMENTED)

void Hardware::autoOffset(double, int) { PENDING; }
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

#undef PENDING

}  // namespace DariduzUVO
