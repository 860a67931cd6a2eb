// Hardware: construction, channel checks, callbacks, stimulus sample counts and
// the forwarding of the filter conversions to the registers.
#include "hardware.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <utility>

#include "qdu_errors.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

// registers gets this object while it is still being built; a virtual call made through that
// pointer now would not reach a derived class.
Hardware::Hardware(int handle_value) : handle(handle_value), registers(this) {}

// Members go in reverse order of declaration: registers first, stimuli last.
Hardware::~Hardware() = default;

void Hardware::checkChannel(int channel, bool allow_all) {
    if (channel >= 0 && channel < hw_props.nchans) return;
    if (channel == ALL_CHANNELS && allow_all) return;
    QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
}

// Gives a half-open range: with 8 channels, ALL_CHANNELS gives 0 and 8, and channel 3 gives 3 and
// 4. Nothing is checked here, so an index has to go through checkChannel first.
void Hardware::getChannelRange(int channel, int& first, int& last) {
    if (channel == ALL_CHANNELS) {
        first = 0;
        last = hw_props.nchans;
    } else {
        first = channel;
        last = channel + 1;
    }
}

void Hardware::setErrorCallback(ErrorCallback callback) { error_callback = callback; }

void Hardware::setAcquireCallback(AcquireCallback callback) { acquire_callback = callback; }

void Hardware::setAcquireCallbackInterval(int samples) { acquire_callback_interval = samples; }

int Hardware::getAcquireCallbackInterval() { return acquire_callback_interval; }

bool Hardware::reportError(int errnum) {
    // One read: another thread may switch the callback off meanwhile.
    const ErrorCallback callback = error_callback.load();
    if (!callback) return false;
    // Taken only once a callback is known, so without one the cause stays for a later taker. The
    // text handed over may lie in this local string, which ends with this call.
    const std::wstring cause = takeFailureCause();
    callback(handle, errnum, cause.empty() ? qdu::error_message_text(errnum) : cause.c_str());
    return true;
}

namespace {
// Plain storage, no destructor to register: a child made by fork() then has
// nothing of its parent's other threads to free. Longer causes are cut.
struct FailureCause {
    // Not null-terminated: size alone gives the length, and size 0 means that no cause is left.
    wchar_t text[2048];
    std::size_t size;
};
thread_local FailureCause failure_cause{};

std::wstring takeCause() {
    std::wstring cause(failure_cause.text, failure_cause.size);
    failure_cause.size = 0;
    return cause;
}

void putCause(const std::wstring& cause) {
    const std::size_t size = std::min(cause.size(), std::size(failure_cause.text));
    std::copy_n(cause.data(), size, failure_cause.text);
    failure_cause.size = size;
}
}  // namespace

void Hardware::noteFailureCause(const std::wstring& cause) {
    if (failure_cause.size == 0) putCause(cause);
}

std::wstring Hardware::takeFailureCause() { return takeCause(); }

FailureCauseScope::FailureCauseScope() : outer(takeCause()) {}

// Overwrites whatever the ended call left, even when the outer cause is empty. The copy goes into
// fixed storage, so nothing is allocated while an exception unwinds.
FailureCauseScope::~FailureCauseScope() { putCause(outer); }

void Hardware::enterActivity(Activity kind) {
    const int own = kind == Activity::Procedure ? 0 : 1;
    std::lock_guard<std::mutex> lock(activity_mutex);
    // Test and count share one lock, so two threads cannot enter opposite kinds together. Counters
    // let activities of one kind overlap: with two procedures under way, a start is refused until
    // both have left. A refused entry is not counted and must not be followed by leaveActivity;
    // ActivityClaim keeps to this, as its destructor does not run when its constructor throws.
    if (activities[1 - own] > 0) {
        noteFailureCause(kind == Activity::Procedure
                             ? L"An acquisition start of this amplifier is under way; the procedure cannot run "
                               L"beside it."
                             : L"An automatic procedure of this amplifier is running; the acquisition cannot start "
                               L"until it has ended.");
        QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
    }
    ++activities[own];
}

void Hardware::leaveActivity(Activity kind) noexcept {
    std::lock_guard<std::mutex> lock(activity_mutex);
    --activities[kind == Activity::Procedure ? 0 : 1];
}

void Hardware::noteStop() {
    {
        // The count changes under the mutex that a waiting start holds while testing it, so a stop
        // cannot slip in unnoticed between that test and the wait.
        std::lock_guard<std::mutex> lock(start_stop_mutex);
        ++start_stops_made;
    }
    start_stop_made.notify_all();
}

std::uint64_t Hardware::stopCount() {
    std::lock_guard<std::mutex> lock(start_stop_mutex);
    return start_stops_made;
}

std::shared_lock<std::shared_mutex> Hardware::useChannelsUnlessStopped(std::uint64_t stops_before) {
    std::shared_lock<std::shared_mutex> lock(channel_users, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    if (ChannelWaitProbe probe = channel_wait_probe.load()) probe(*this);
    // Woken by a stop; the end of the rebuilding call and a closing are
    // looked at between waits.
    for (;;) {
        {
            // The release of channel_users does not signal start_stop_made, so each wait is
            // limited to 10 ms and the lock is then tried again. The mutex is let go before that,
            // so noteStop is not held up.
            std::unique_lock<std::mutex> stops(start_stop_mutex);
            start_stop_made.wait_for(stops, std::chrono::milliseconds(10),
                                     [&] { return start_stops_made != stops_before; });
            // Looked at ahead of the lock, so a stop wins even if the channels came free in the
            // same round. The caller gets an empty lock and has to test for it.
            if (start_stops_made != stops_before) return {};
        }
        stopIfClosing();
        if (lock.try_lock()) return lock;
    }
}

Vcmd& Hardware::getStimulus(int index) { return vcmds[static_cast<std::size_t>(index)]; }

std::uint64_t Hardware::getStimulusSampleCount(int index, double sample_period) {
    return vcmds[static_cast<std::size_t>(index)].getSampleCount(sample_period, -1);
}

std::uint64_t Hardware::getMaxStimulusSampleCount(double sample_period) {
    const int nstimuli = std::min<int>(hw_props.nstimuli, static_cast<int>(vcmds.size()));
    std::set<int> in_use;
    if (model == PELMORA_HW_MODEL_GORLANDE) {
        // With 4 stimuli and channels that select 0, 2 and 2, only stimuli 0 and 2 are measured; a
        // longer stimulus 3 does not count. Without a selector register, each channel counts as
        // following stimulus 0.
        for (int c = 0; c < hw_props.nchans; ++c) {
            const int index = registers.vcmd_select ? registers.vcmd_select->getValue(c) : 0;
            if (index >= 0 && index < nstimuli) in_use.insert(index);
        }
    } else {
        in_use.insert(0);
    }
    std::uint64_t largest = 0;
    for (int index = 0; index < nstimuli; ++index) {
        if (!in_use.count(index)) continue;
        const std::uint64_t count = vcmds[static_cast<std::size_t>(index)].getSampleCount(sample_period, -1);
        if (count > largest) largest = count;
    }
    return largest;
}

AcquisitionChannel& Hardware::getQueue(int channel) {
    // The negative test comes before the cast, which would turn -1 into a huge index. The
    // reference returned holds only until channels is rebuilt, so a caller that keeps it across a
    // wait needs channel_users held shared.
    if (channel < 0 || channel >= hw_props.nchans || static_cast<std::size_t>(channel) >= channels.size())
        QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    return channels[static_cast<std::size_t>(channel)];
}

void Hardware::autoCompensateArgs(const AutoCompArgs& a) {
    // Passed by position: two of the bool switches could be swapped without a compile error, so
    // the order must match autoCompensate. The call is virtual and reaches a derived class's own
    // procedure.
    autoCompensate(a.v_hold, a.t_hold, a.v_step, a.t_step, a.leak, a.digital_leak, a.cfast, a.cslow_a, a.cslow_b,
                   a.cslow_c, a.cslow_d, a.artifact, a.bias, a.iterations, a.stimulus_index);
}

double Hardware::besselValue2Freq(int value) { return registers.besselValue2Freq(value); }

int Hardware::besselFreq2Value(double khz) { return registers.besselFreq2Value(khz); }

double Hardware::hpfValue2Freq(int value) { return registers.hpfValue2Freq(value); }

int Hardware::hpfFreq2Value(double hz) { return registers.hpfFreq2Value(hz); }

}  // namespace DariduzUVO
