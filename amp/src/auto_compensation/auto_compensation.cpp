// Shared machinery of the automatic procedures.
#include "src/auto_compensation/auto_compensation.h"

#include <cmath>
#include <mutex>

namespace DariduzUVO::autocomp {

void checkStimulus(const Hardware& hw, int s) {
    if (s < 0 || s >= hw.hw_props.nstimuli || static_cast<std::size_t>(s) >= hw.vcmds.size() ||
        static_cast<std::size_t>(s) >= hw.stimulus2chan_map.size())
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
}

std::vector<int> channelGroup(Hardware& hw, int s) {
    checkStimulus(hw, s);
    std::vector<int> group;
    std::lock_guard<std::mutex> lock(hw.channel_map_mutex);
    for (int c : hw.stimulus2chan_map[static_cast<std::size_t>(s)])
        if (c >= 0 && c < hw.hw_props.nchans && static_cast<std::size_t>(c) < hw.channels.size()) group.push_back(c);
    return group;
}

double probeSamplePeriod(const Hardware& hw) {
    const int divisor = hw.sample_rate_factor > 0 ? hw.sample_rate_factor : 1;
    const double p = hw.hw_props.sample_period_min / divisor;
    return std::isfinite(p) && p > 0.0 ? p : 0.0;
}

int samplesOf(double t, double period) {
    if (!(period > 0.0)) QDU_THROW(PELMORA_ERR_INTERNAL);
    const double n = t / period + 0.5;
    if (!(n >= 0.0 && n < 2147483647.0)) QDU_THROW(PELMORA_ERR_INTERNAL);
    return static_cast<int>(n);
}

double nominalScale(const Hardware& hw, int g) {
    if (g < 0 || static_cast<std::size_t>(g) >= hw.gain_resistances.size()) return 0.0;
    const double r = hw.gain_resistances[static_cast<std::size_t>(g)];
    if (!(r > 0.0)) return 0.0;
    const int bits = hw.hw_props.bits_per_sample;
    const double k = bits >= 12 && bits <= 15 ? static_cast<double>(1 << (16 - bits)) : 1.0;
    return k * 5.0 / 32768.0 / r;
}

double windowed_average(const double* values, int count) {
    if (count < 1 || !values) QDU_THROW(PELMORA_ERR_INTERNAL);
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += values[i];
    return sum / count;
}

}  // namespace DariduzUVO::autocomp
