// Hardware: the active ADC offset table and the offset each channel subtracts.
//
// The active table is indexed [source][gain][high-pass value][channel] and
// always has the shape of the current configuration's properties, so every
// index that the channel's registers can name is checked against it.
#include <cmath>

#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

namespace {

std::size_t count(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// The active entry at (s, g, h, c), or null when the table has none there.
int* activeEntry(Hardware& hw, int s, int g, int h, int c) {
    if (s < 0 || g < 0 || h < 0 || c < 0) return nullptr;
    auto& t = hw.active_offsets;
    const auto si = static_cast<std::size_t>(s), gi = static_cast<std::size_t>(g);
    const auto hi = static_cast<std::size_t>(h), ci = static_cast<std::size_t>(c);
    if (si >= t.size() || gi >= t[si].size() || hi >= t[si][gi].size() || ci >= t[si][gi][hi].size())
        return nullptr;
    return &t[si][gi][hi][ci];
}

// The stored entry of configuration u, or 0 when it was never sized.
int storedEntry(const Hardware& hw, std::size_t u, std::size_t s, std::size_t g, std::size_t h, std::size_t c) {
    const auto& t = hw.calibration_offsets;
    if (u >= t.size() || s >= t[u].size() || g >= t[u][s].size() || h >= t[u][s][g].size() ||
        c >= t[u][s][g][h].size())
        return 0;
    return t[u][s][g][h][c];
}

bool registersBuilt(const Hardware& hw) { return hw.registers.source_choice && hw.registers.gain_choice; }

// The active entry that the channel's current source, gain and high-pass
// registers name; refuses a channel outside the amplifier (4), a table not
// built yet (2) and settings that the table lacks (6).
int& channelEntry(Hardware& hw, int channel, int gain, const char* operation) {
    if (channel < 0 || channel >= hw.hw_props.nchans || static_cast<std::size_t>(channel) >= hw.channels.size())
        qdu::throw_traced(__FILE__, __LINE__, operation, PELMORA_ERR_INVALID_CHANNEL);
    if (!registersBuilt(hw) || !hw.registers.hpf)
        qdu::throw_traced(__FILE__, __LINE__, operation, PELMORA_ERR_NOT_SUPPORTED);
    const int s = hw.getSourceIndex(channel);
    const int g = gain >= 0 ? gain : hw.getGainIndex(channel);
    const int h = hw.registers.hpf->getValue(channel);
    int* entry = activeEntry(hw, s, g, h, channel);
    if (!entry) qdu::throw_traced(__FILE__, __LINE__, operation, PELMORA_ERR_INVALID_CHOICE);
    return *entry;
}

void checkGain(const Hardware& hw, int g, const char* operation) {
    if (g < 0 || g >= hw.hw_props.ngains || static_cast<std::size_t>(g) >= hw.gain_resistances.size() ||
        hw.gain_resistances[static_cast<std::size_t>(g)] == 0.0)
        qdu::throw_traced(__FILE__, __LINE__, operation, PELMORA_ERR_INVALID_CHOICE);
}

// Counts per ampere at gain resistance r: r * 32768 / 5 V.
constexpr double COUNTS_PER_VOLT = 32768.0 / 5.0;

}  // namespace

std::mutex& autocomp::activeOffsetsMutex() {
    static std::mutex m;
    return m;
}

void autocomp::setOffsetFactor(Hardware& hw, int channel, double factor) {
    std::lock_guard<std::mutex> lock(activeOffsetsMutex());
    const auto c = static_cast<std::size_t>(channel);
    if (channel >= 0 && c < hw.offset_adjust_factors.size()) hw.offset_adjust_factors[c] = factor;
}

double autocomp::offsetFactor(Hardware& hw, int channel) {
    std::lock_guard<std::mutex> lock(activeOffsetsMutex());
    const auto c = static_cast<std::size_t>(channel);
    return channel >= 0 && c < hw.offset_adjust_factors.size() ? hw.offset_adjust_factors[c] : 0.0;
}

void Hardware::setAutoCalibrateEnable(bool enable) {
    applyCalibrationOffsets(enable);
    setIcmdCalibrationEnable(enable);
}

void Hardware::applyCalibrationOffsets(bool enable) {
    auto_calibrate_enabled = enable;

    // The active table takes the current configuration's shape; with the flag
    // on every entry is the stored one, with it off every entry is 0.
    const std::size_t sources = count(hw_props.nsources), gains = count(hw_props.ngains);
    const std::size_t hpf_values = hw_props_ex.hpf_value_max >= 0 ? count(hw_props_ex.hpf_value_max) + 1 : 0;
    const std::size_t chans = count(hw_props.nchans);
    const std::size_t u = user_config >= 0 ? static_cast<std::size_t>(user_config) : calibration_offsets.size();
    std::unique_lock<std::mutex> lock(autocomp::activeOffsetsMutex());
    active_offsets.assign(sources, std::vector<std::vector<std::vector<int>>>(
                                       gains, std::vector<std::vector<int>>(hpf_values, std::vector<int>(chans, 0))));
    if (enable) {
        for (std::size_t s = 0; s < sources; ++s)
            for (std::size_t g = 0; g < gains; ++g)
                for (std::size_t h = 0; h < hpf_values; ++h)
                    for (std::size_t c = 0; c < chans; ++c) active_offsets[s][g][h][c] = storedEntry(*this, u, s, g, h, c);
    }
    offset_adjust_factors.assign(chans, 0.0);
    lock.unlock();

    updateChannelOffsets(ALL_CHANNELS);
}

void Hardware::updateChannelOffsets(int channel) {
    if (!registersBuilt(*this)) return;
    const int nchans = std::min(hw_props.nchans, static_cast<int>(channels.size()));
    int first = channel, last = channel + 1;
    if (channel == ALL_CHANNELS) {
        first = 0;
        last = nchans;
    } else if (channel < 0 || channel >= nchans) {
        return;  // a register listener may name an output that is no channel
    }
    for (int c = first; c < last; ++c) {
        const int s = getSourceIndex(c);
        const int g = getGainIndex(c);
        const int h = hw_props_ex.supports_hpf && registers.hpf ? registers.hpf->getValue(c) : 0;
        int base = 0;
        {
            std::lock_guard<std::mutex> lock(autocomp::activeOffsetsMutex());
            if (const int* entry = activeEntry(*this, s, g, h, c)) base = *entry;
        }
        int offset = base;
        const auto ci = static_cast<std::size_t>(c);
        const int mode = ci < offset_adjust_modes.size() ? offset_adjust_modes[ci] : 0;
        double factor = 0.0;
        {
            std::lock_guard<std::mutex> lock(autocomp::activeOffsetsMutex());
            if (ci < offset_adjust_factors.size()) factor = offset_adjust_factors[ci];
        }
        if ((mode == 2 || mode == 3) && factor != 0.0) {
            const double leak = getLeak(c);
            const double jp = getJP(c);
            const double value = base + jp * (leak * factor);
            // A correction beyond int32 is no offset a 16-bit sample can carry.
            if (std::isfinite(value)) offset = static_cast<int>(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
        }
        channels[ci].offset.store(offset);
    }
}

void Hardware::getAutoCalibrateOffset(int channel, int* offset) {
    if (!offset) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    std::lock_guard<std::mutex> lock(autocomp::activeOffsetsMutex());
    *offset = channelEntry(*this, channel, -1, __func__);
}

void Hardware::setAutoCalibrateOffset(int channel, int offset) {
    std::lock_guard<std::mutex> lock(autocomp::activeOffsetsMutex());
    channelEntry(*this, channel, -1, __func__) = offset;
}

int Hardware::getAcquireOffsets(int g, double* offs) {
    if (!offs) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    checkGain(*this, g, __func__);
    const double r = gain_resistances[static_cast<std::size_t>(g)];
    // Every entry is found before any is written.
    std::lock_guard<std::mutex> lock(autocomp::activeOffsetsMutex());
    std::vector<double> values;
    for (int c = 0; c < hw_props.nchans; ++c) values.push_back(channelEntry(*this, c, g, __func__) / COUNTS_PER_VOLT / r);
    std::copy(values.begin(), values.end(), offs);
    return PELMORA_ERR_OK;
}

int Hardware::setAcquireOffsets(int g, const double* offs) {
    if (!offs) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    checkGain(*this, g, __func__);
    const double r = gain_resistances[static_cast<std::size_t>(g)];
    std::lock_guard<std::mutex> lock(autocomp::activeOffsetsMutex());
    std::vector<int*> entries;
    std::vector<int> counts;
    for (int c = 0; c < hw_props.nchans; ++c) {
        const double value = std::trunc(offs[c] * r * COUNTS_PER_VOLT);
        if (!(value >= -2147483648.0 && value <= 2147483647.0)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        entries.push_back(&channelEntry(*this, c, g, __func__));
        counts.push_back(static_cast<int>(value));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) *entries[i] = counts[i];
    return PELMORA_ERR_OK;
}

}  // namespace DariduzUVO
