// Shared machinery of the automatic procedures: channel groups, the probe
// sample period, the restore guards and the probe acquisition.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hardware.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

class Vcmd;

namespace autocomp {

// The channels that stimulus s drives, ascending; refuses an index outside
// the amplifier's stimuli (PELMORA_ERR_INVALID_STIMULUS).
std::vector<int> channelGroup(Hardware& hw, int s);
void checkStimulus(const Hardware& hw, int s);

// sample_period_min divided by the sample-rate divisor; 0 when undefined.
double probeSamplePeriod(const Hardware& hw);
// (int)(t / period + 0.5); PELMORA_ERR_INTERNAL for a zero period.
int samplesOf(double t, double period);

// Nominal scale of gain g in amperes per count; 0 (uncalibrated) for a gain
// without a positive resistance.
double nominalScale(const Hardware& hw, int g);

// Mean of the first count values; PELMORA_ERR_INTERNAL for count < 1.
double windowed_average(const double* values, int count);
inline double windowed_average(const std::vector<double>& values, int count) {
    if (count > static_cast<int>(values.size())) count = -1;  // refused below, never read past the end
    return windowed_average(values.data(), count);
}

}  // namespace autocomp
}  // namespace DariduzUVO
