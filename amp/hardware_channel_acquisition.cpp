// Hardware: how channels take part in an acquisition. Enabling and routing
// channels to stimuli (stimulus2chan_map), software filter, auto-zero, buffer
// size, offset-adjust mode, trigger input and the reads.
#include <algorithm>
#include <limits>
#include <locale>
#include <sstream>
#include <vector>

#include "hardware.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace {

// Writes one routing set: "stimulus2chan_map[i] = c,c,\n", without a prefix.
void traceRoutingSet(const std::vector<std::set<int>>& map, int index) {
    std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex);
    std::ostream* ts = qdu::trace_stream;
    if (!ts) return;
    // Built in a stream of its own, so the locale set here leaves the shared trace stream as it
    // is. With channels 0 and 2 in set 1 the line reads "stimulus2chan_map[1] = 0,2,".
    std::ostringstream text;
    text.imbue(std::locale::classic());  // like every trace writer: no digit grouping
    text << "stimulus2chan_map[" << index << "] = ";
    for (int c : map[static_cast<std::size_t>(index)]) text << c << ",";
    text << "\n";
    *ts << text.str() << std::flush;
}

// Takes a channel out of every stimulus set (0..nstimuli-1) and returns the
// first that held it, or fallback. A channel whose vcmd_select code was
// restored without routing (state file) sits in another set than the code
// names; it must not stay routed there as well.
int unroute(std::vector<std::set<int>>& map, int nstimuli, int channel, int fallback) {
    // -1 means that no set has held the channel yet. The loop goes on after the first hit, so with
    // nstimuli 2 and the channel in sets 0 and 1 both entries go and 0 is returned. The set at
    // index nstimuli is not searched.
    int held = -1;
    for (int s = 0; s < nstimuli; ++s)
        if (map[static_cast<std::size_t>(s)].erase(channel) && held < 0) held = s;
    return held < 0 ? fallback : held;
}

// Releases a stimulus claim however the operation ends.
class ForcedRelease {
public:
    explicit ForcedRelease(Vcmd& vcmd) : vcmd_(vcmd) {}
    ~ForcedRelease() { vcmd_.clear_ownership(true); }
    ForcedRelease(const ForcedRelease&) = delete;
    ForcedRelease& operator=(const ForcedRelease&) = delete;

private:
    Vcmd& vcmd_;
};

}  // namespace

// With a single stimulus, or without the select register, the answer is 0 and no register is read.
// Code that indexes with the result checks its range first.
int Hardware::followedStimulus(int channel) {
    if (hw_props.nstimuli <= 1) return 0;
    return registers.vcmd_select ? registers.vcmd_select->getValue(channel) : 0;
}

// stimulus2chan_map has nstimuli + 1 sets: one for each stimulus and a last one, at index
// nstimuli, for disabled channels. The method moves each channel of the range between the two
// kinds. With nstimuli 2, enabling a channel that follows stimulus 1 takes it from set 2 to set 1,
// and disabling takes it back.
void Hardware::enableChannel(int channel, bool enable) {
    checkChannel(channel, true);
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    for (int c = first; c < last; ++c) {
        AcquisitionChannel& queue = getQueue(c);
        const bool current = queue.enabled.load();
        QDU_TRACE_MESSAGE(c, enable, current);
        // A channel already in the wanted state is skipped before the checks below, so asking
        // again for the same state does not throw while its stimulus is owned.
        if (enable == current) continue;

        const int nstimuli = hw_props.nstimuli;
        const int sel = followedStimulus(c);
        if (sel < 0 || sel >= nstimuli || static_cast<std::size_t>(sel) >= vcmds.size() ||
            stimulus2chan_map.size() != static_cast<std::size_t>(nstimuli) + 1)
            QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
        // Refused before anything changes, so flag and routing stay in step.
        if (vcmds[static_cast<std::size_t>(sel)].get_is_owned()) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);

        const int joins = enable ? sel : nstimuli;
        std::lock_guard<std::mutex> lock(channel_map_mutex);
        // The index goes first because this call can throw; the flag and the sets are then still
        // unchanged.
        queue.set_stimulus_index(enable ? sel : nstimuli);
        queue.enabled.store(enable);
        // An enabled channel leaves only the last set. A disabled one is taken out of every
        // stimulus set, and leaves becomes the first set it was found in, for the trace.
        int leaves = nstimuli;
        if (enable)
            stimulus2chan_map[static_cast<std::size_t>(nstimuli)].erase(c);
        else
            leaves = unroute(stimulus2chan_map, nstimuli, c, sel);
        stimulus2chan_map[static_cast<std::size_t>(joins)].insert(c);
        traceRoutingSet(stimulus2chan_map, leaves);
        traceRoutingSet(stimulus2chan_map, joins);
    }
}

// Moves channels to another stimulus in a fixed order: claim the target, check that each channel
// may leave its present stimulus, change the queue indexes, then the map, and last the register.
// With apply false the routing changes but vcmd_select is not written.
void Hardware::setStimulusSelect(int channel, int stimulus_index, bool apply) {
    if (!hw_props_ex.supports_stimulus_select) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    checkChannel(channel, true);
    const int nstimuli = hw_props.nstimuli;
    if (stimulus_index < 0 || stimulus_index >= nstimuli || static_cast<std::size_t>(stimulus_index) >= vcmds.size() ||
        stimulus2chan_map.size() != static_cast<std::size_t>(nstimuli) + 1)
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);

    Vcmd& target = vcmds[static_cast<std::size_t>(stimulus_index)];
    target.claim_ownership(0, true, "setStimulusSelect(" + std::to_string(stimulus_index) + ")");
    // From here on every return and throw gives the target back, and the claim still holds during
    // the register write at the end.
    ForcedRelease release(target);

    auto validOld = [&](int old) {
        if (old < 0 || old >= nstimuli) QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
        return old;
    };
    // A channel leaves its stimulus only while nobody holds that one: not
    // while it is started (also before the device has marked the start) nor
    // while a procedure has it, as it joins the target only when it is free.
    auto leavesFree = [&](int c, int followed) {
        // The map outranks the register: the first set that holds the channel gives the stimulus
        // to check, and the followed one counts only when no set does, as for a disabled channel.
        int old = followed;
        {
            std::lock_guard<std::mutex> lock(channel_map_mutex);
            for (int s = 0; s < nstimuli; ++s)
                if (stimulus2chan_map[static_cast<std::size_t>(s)].count(c)) {
                    old = s;
                    break;
                }
        }
        // The target is left out because this very call owns it; without that test a channel
        // already on the target would be refused.
        if (old != stimulus_index && static_cast<std::size_t>(old) < vcmds.size() &&
            vcmds[static_cast<std::size_t>(old)].get_is_owned())
            QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
    };

    // A disabled channel is routed nowhere, but the register still moves it
    // on the device: it leaves the stimulus it follows only when that is free.
    auto disabledLeavesFree = [&](int c) {
        if (!getQueue(c).enabled.load()) leavesFree(c, followedStimulus(c));
    };

    if (channel != ALL_CHANNELS) {
        AcquisitionChannel& queue = getQueue(channel);
        disabledLeavesFree(channel);
        // A disabled channel stays in the last set and only the register moves it; enableChannel
        // routes it later by what the register then says.
        if (queue.enabled.load()) {
            const int followed = validOld(followedStimulus(channel));
            leavesFree(channel, followed);
            std::lock_guard<std::mutex> lock(channel_map_mutex);
            queue.set_stimulus_index(stimulus_index);
            const int old = unroute(stimulus2chan_map, nstimuli, channel, followed);
            stimulus2chan_map[static_cast<std::size_t>(stimulus_index)].insert(channel);
            traceRoutingSet(stimulus2chan_map, old);
            traceRoutingSet(stimulus2chan_map, stimulus_index);
        }
    } else {
        struct Changed {
            int channel;
            int old;
        };
        std::vector<Changed> changed;
        std::vector<Changed> enabled;
        // This pass and the next one only check, so a refusal for one channel leaves all of them
        // as they were.
        for (int c = 0; c < hw_props.nchans; ++c) {
            disabledLeavesFree(c);
            if (getQueue(c).enabled.load()) enabled.push_back({c, validOld(followedStimulus(c))});
        }
        for (const Changed& e : enabled) leavesFree(e.channel, e.old);
        {
            // The index to give back on failure is the one each channel is routed to.
            std::lock_guard<std::mutex> lock(channel_map_mutex);
            for (Changed& e : enabled)
                for (int s = 0; s < nstimuli; ++s)
                    if (stimulus2chan_map[static_cast<std::size_t>(s)].count(e.channel)) {
                        e.old = s;
                        break;
                    }
        }
        try {
            for (const Changed& e : enabled) {
                getQueue(e.channel).set_stimulus_index(stimulus_index);
                // Recorded only once its index has been set, so the handler below does not undo a
                // channel that never changed.
                changed.push_back(e);
            }
        } catch (...) {
            // Undone in reverse order, each in its own try block, so one queue that refuses does
            // not keep the rest from getting their old index back.
            for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
                try {
                    getQueue(it->channel).set_stimulus_index(it->old);
                } catch (...) {
                    // The channel took the new index and cannot give it back while it plays.
                }
            }
            QDU_RETHROW();
        }
        std::lock_guard<std::mutex> lock(channel_map_mutex);
        // Reached only when every index was accepted. With nstimuli 2 and four enabled channels
        // sent to stimulus 1, set 0 ends empty and set 1 holds 0, 1, 2 and 3.
        for (const Changed& e : enabled) {
            unroute(stimulus2chan_map, nstimuli, e.channel, e.old);
            stimulus2chan_map[static_cast<std::size_t>(stimulus_index)].insert(e.channel);
        }
        for (int s = 0; s < nstimuli; ++s) traceRoutingSet(stimulus2chan_map, s);
    }

    // Written for disabled channels as well, and after the routing, so a throw above leaves the
    // device on the old selection.
    if (apply) registers.vcmd_select->setValue(channel, vcmdSelectCode(stimulus_index));
}

// Three models code the stimuli from 7 upwards, so stimulus 1 is written as 8 there and as 1 on
// the others. setStimulusSelect and setUtilityStimulus both take their register code from here.
int Hardware::vcmdSelectCode(int stimulus_index) const {
    switch (model) {
        case PELMORA_HW_MODEL_ZUK:
        case PELMORA_HW_MODEL_MERIDO:
        case PELMORA_HW_MODEL_BELNOR: return stimulus_index + 7;
        default: return stimulus_index;
    }
}

namespace {
// The caller passes its own name and line number, so the error points at the public method and not
// at this helper.
void checkFilterChannel(Hardware& hw, int channel, int line, const char* function) {
    if (channel == Hardware::ALL_CHANNELS) return;
    if (channel < 0 || channel >= hw.hw_props.nchans)
        qdu::throw_traced("hardware", line, function, PELMORA_ERR_INVALID_CHANNEL);
}
}  // namespace

void Hardware::swFilterEnable(bool enable, int channel) {
    checkFilterChannel(*this, channel, 1056, "swFilterEnable");
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    for (int c = first; c < last; ++c) getQueue(c).swFilterEnable(enable);
}

void Hardware::swFilterSet(const std::vector<double>& kernel, int channel) {
    checkFilterChannel(*this, channel, 1098, "swFilterSet");
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    for (int c = first; c < last; ++c) getQueue(c).swFilterSet(kernel);
}

void Hardware::swFilterAutoDownsample(bool enable, int channel) {
    checkFilterChannel(*this, channel, 1077, "swFilterAutoDownsample");
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    for (int c = first; c < last; ++c) getQueue(c).setAutoDownsample(enable);
}

void Hardware::enableAutoZero(int channel, bool enable, int window_size) {
    checkChannel(channel, true);
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    for (int c = first; c < last; ++c) {
        // The offsets are updated after each change, so that they are worked out with the new
        // auto-zero state.
        getQueue(c).enableAutoZero(enable, window_size);
        updateChannelOffsets(c);
    }
}

void Hardware::setOffsetAdjustMode(int channel, int mode) {
    checkChannel(channel, true);
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    // The list grows on demand and new entries get mode 0, the same value that getOffsetAdjustMode
    // gives for a channel beyond its end.
    if (offset_adjust_modes.size() < static_cast<std::size_t>(last))
        offset_adjust_modes.resize(static_cast<std::size_t>(last), 0);
    for (int c = first; c < last; ++c) {
        offset_adjust_modes[static_cast<std::size_t>(c)] = mode;
        updateChannelOffsets(c);
    }
}

int Hardware::getOffsetAdjustMode(int channel) {
    checkChannel(channel, false);
    if (static_cast<std::size_t>(channel) >= offset_adjust_modes.size()) return 0;
    return offset_adjust_modes[static_cast<std::size_t>(channel)];
}

void Hardware::setBufferSize(unsigned samples_per_chan) {
    for (AcquisitionChannel& queue : channels) queue.capacity.store(samples_per_chan);
}

void Hardware::setTriggerInMode(bool active_high, double debounce_delay) {
    trigger_in_active_high = active_high;
    trigger_in_debounce_delay = debounce_delay;
}

unsigned Hardware::getSamplesAvailable(int channel) {
    checkChannel(channel, true);
    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    if (first >= last) return 0;
    std::size_t smallest = std::numeric_limits<std::size_t>::max();
    // The smallest queue decides: with 500, 480 and 512 samples queued the answer is 480, an
    // amount that each channel of the range can supply.
    for (int c = first; c < last; ++c) smallest = std::min(smallest, getQueue(c).queuedSamples(false));
    return static_cast<unsigned>(std::min<std::size_t>(smallest, std::numeric_limits<unsigned>::max()));
}

double Hardware::getI2DScale(int channel) {
    checkChannel(channel, false);
    return getQueue(channel).i2dScale.load();
}

bool Hardware::readClipDetect(int channel) {
    checkChannel(channel, false);
    return getQueue(channel).readClipDetect();
}

namespace {
unsigned requestedCount(int requested_samples) {
    // A negative count would read as a huge unsigned one and overrun the caller's array.
    if (requested_samples < 0) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    return static_cast<unsigned>(requested_samples);
}
}  // namespace

// The three reads share AcquisitionChannel::read and differ only in which of its three data
// pointers is set: short here, double and float in the next two. requestedCount runs before read
// is entered, so a negative count throws with the queue unread.
unsigned Hardware::acquireReadI(int chan, short* data, int requested_samples, std::uint64_t* first_sample_timestamp,
                                bool* last_sample_flag) {
    AcquisitionChannel& queue = getQueue(chan);
    return queue.read(data, nullptr, nullptr, requestedCount(requested_samples), first_sample_timestamp,
                      last_sample_flag, false);
}

unsigned Hardware::acquireReadD(int chan, double* data, int requested_samples, std::uint64_t* first_sample_timestamp,
                                bool* last_sample_flag) {
    AcquisitionChannel& queue = getQueue(chan);
    return queue.read(nullptr, data, nullptr, requestedCount(requested_samples), first_sample_timestamp,
                      last_sample_flag, false);
}

unsigned Hardware::acquireReadF(int chan, float* data, int requested_samples, std::uint64_t* first_sample_timestamp,
                                bool* last_sample_flag) {
    AcquisitionChannel& queue = getQueue(chan);
    return queue.read(nullptr, nullptr, data, requestedCount(requested_samples), first_sample_timestamp,
                      last_sample_flag, false);
}

}  // namespace DariduzUVO
