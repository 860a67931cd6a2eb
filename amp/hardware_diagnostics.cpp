// Diagnostics of Hardware: the pass and failure message lists filled by the
// model hooks, and the per-stimulus diagnostic acquisition.
#include <climits>
#include <set>
#include <vector>

#include "hardware.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

// The pointers are checked before the lists are cleared, so a refused call keeps the previous
// messages. Message pointers handed out by DiagnosticsGetPass and DiagnosticsGetFailure point into
// these lists and must not be used after another run begins.
void Hardware::DiagnosticsRun(int* pass_count, int* fail_count) {
    if (!pass_count || !fail_count) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    diagnostics_passes.clear();
    diagnostics_failures.clear();
    DiagnosticsRunHook();
    DiagnosticsRunModel();
    *pass_count = static_cast<int>(diagnostics_passes.size());
    *fail_count = static_cast<int>(diagnostics_failures.size());
}

namespace {

// The message at index, or PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE; msg is left
// as it was on failure.
void getMessage(const std::vector<std::wstring>& list, int index, const wchar_t** msg) {
    if (!msg) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    *msg = list[static_cast<std::size_t>(index)].c_str();
}

// Stops the acquisition that a diagnostic run started, on every way out.
class AcquisitionStopper {
public:
    // The object is armed on construction, before anything is started, so a start that fails
    // halfway is followed by a stop too.
    explicit AcquisitionStopper(Hardware& hw) : hw_(hw) {}
    AcquisitionStopper(const AcquisitionStopper&) = delete;
    AcquisitionStopper& operator=(const AcquisitionStopper&) = delete;
    // The normal way out: a failure to stop is the caller's error.
    void stop() {
        // Disarmed before the stop, so that when stopAcquire throws, the destructor does not try a
        // second time.
        armed_ = false;
        hw_.stopAcquire();
    }
    // A failure is already on its way out; a second one from the stop would
    // hide it.
    ~AcquisitionStopper() {
        if (!armed_) return;
        try {
            hw_.stopAcquire();
        } catch (...) {
        }
    }

private:
    Hardware& hw_;
    bool armed_ = true;
};

}  // namespace

void Hardware::DiagnosticsGetPass(int pass_index, const wchar_t** msg) {
    getMessage(diagnostics_passes, pass_index, msg);
}

void Hardware::DiagnosticsGetFailure(int fail_index, const wchar_t** msg) {
    getMessage(diagnostics_failures, fail_index, msg);
}

void Hardware::DiagnosticsRunAcquire() {
    std::vector<std::vector<short>> table;
    const int nstimuli = getStimulusCount();
    for (int s = 0; s < nstimuli; ++s) {
        // The stimulus is selected on all channels first, because DiagnosticsAcquire reads just
        // the channels routed to it.
        setStimulusSelect(ALL_CHANNELS, s, true);
        DiagnosticsAcquire(s, table);
    }
}

template <typename T>
void Hardware::DiagnosticsAcquire(int stimulus_index, std::vector<std::vector<T>>& table) {
    // The map must hold one entry more than the stimulus needs: index 3 requires at least four
    // commands and five map entries. Adding 1 to the index, rather than subtracting it from the
    // size, avoids wrapping below zero on an empty map.
    if (stimulus_index < 0 || static_cast<std::size_t>(stimulus_index) >= vcmds.size() ||
        static_cast<std::size_t>(stimulus_index) + 1 >= stimulus2chan_map.size())
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);

    AcquisitionStopper stopper(*this);
    switch (model) {
        case PELMORA_HW_MODEL_ZUK:
        case PELMORA_HW_MODEL_GORLANDE:
        case PELMORA_HW_MODEL_MERIDO:
        case PELMORA_HW_MODEL_BELNOR: {
            // These models get their stimulus started by a call of its own, so startAcquire is
            // told not to start stimuli. For other models startAcquire starts them itself.
            const int indices[1] = {stimulus_index};
            startStimulus(indices, 1, true, false, 1, true);
            startAcquire(1, false, false, false, false, true);
            break;
        }
        default:
            startAcquire(1, false, true, false, false, true);
            break;
    }

    const std::uint64_t count = getStimulusSampleCount(stimulus_index, hw_props.sample_period_min);
    // The read counts below are int, so a longer stimulus is refused before the cast could change
    // its value.
    if (count > static_cast<std::uint64_t>(INT_MAX)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    const int n = static_cast<int>(count);
    std::vector<short> buffer(static_cast<std::size_t>(n), 0);

    std::set<int> routed;
    {
        // The set is copied under the lock, so the reads below run without holding it.
        std::lock_guard<std::mutex> lock(channel_map_mutex);
        routed = stimulus2chan_map[static_cast<std::size_t>(stimulus_index)];
    }
    for (int channel : routed) {
        AcquisitionChannel& queue = getQueue(channel);
        int got = 0;
        // A read may deliver less than was asked: for 1000 samples, 600 may come first and then
        // 400. An empty read or the last-sample flag ends the loop early, and a shortfall is then
        // an error.
        while (got < n) {
            std::uint64_t first_sample = 0;
            bool last = false;
            const int read = queue.read_i(buffer.data() + got, n - got, &first_sample, &last, true);
            if (read <= 0) break;
            got += read;
            if (last) break;
        }
        if (got < n) qdu::throw_traced("hardware_diagnostics", 81, "DiagnosticsAcquire", PELMORA_ERR_INTERNAL);
        // The table is indexed by channel number, so channels that are not routed keep whatever
        // entry they had.
        if (table.size() <= static_cast<std::size_t>(channel)) table.resize(static_cast<std::size_t>(channel) + 1);
        std::vector<T>& entry = table[static_cast<std::size_t>(channel)];
        entry.assign(buffer.begin(), buffer.end());
    }
    stopper.stop();
}

// The template's body is in this source file, so the short version is instantiated here for other
// sources to link against.
template void Hardware::DiagnosticsAcquire<short>(int, std::vector<std::vector<short>>&);

}  // namespace DariduzUVO
