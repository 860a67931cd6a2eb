/*
 * Keeps, for each thread, a list of stop flags and a record of the callbacks it is inside. A call
 * pushes its flag and later removes it; in between, long work polls stopIfClosing, which throws
 * once a listed flag is raised. callStops copies the list so that AdoptCallStops can put it on
 * another thread, while SuspendCallStops empties it for a time. The state is thread_local and
 * needs no lock; the flags are atomic because another thread may raise them.
 */
#include "hardware_call_stop.h"

#include <array>
#include <utility>

#include "pelmora_amp.h"
#include "qdu_trace.h"

namespace DariduzUVO {

namespace {

// Fixed storage, so that nothing of it is destroyed before the thread's last
// call. Flags beyond its size are counted but never checked.
struct StopList {
    std::array<const StopFlag*, 32> flags{};
    int count = 0;
    int dropped = 0;
};
thread_local StopList stop_list;

// Depth of the callbacks of each kind that the calling thread is inside.
thread_local int callback_depth[2] = {0, 0};
int& depthOf(CallbackKind kind) { return callback_depth[kind == CallbackKind::Error ? 0 : 1]; }
// The amplifier of the innermost device callback.
thread_local const void* callback_amplifier = nullptr;

}  // namespace

void pushCallStop(const StopFlag* flag) {
    StopList& list = stop_list;
    if (list.count < static_cast<int>(list.flags.size()))
        list.flags[static_cast<std::size_t>(list.count++)] = flag;
    else
        ++list.dropped;
}

void removeCallStop(const StopFlag* flag) {
    StopList& list = stop_list;
    // Searching from the newest entry makes a flag that was pushed twice lose its inner entry
    // first.
    for (int i = list.count - 1; i >= 0; --i) {
        if (list.flags[static_cast<std::size_t>(i)] != flag) continue;
        for (int j = i; j + 1 < list.count; ++j)
            list.flags[static_cast<std::size_t>(j)] = list.flags[static_cast<std::size_t>(j + 1)];
        --list.count;
        return;
    }
    // A flag not found is taken for one that did not fit: after 33 different pushes count is 32
    // and dropped is 1, and removing the 33rd brings dropped back to 0.
    if (list.dropped > 0) --list.dropped;
}

bool callStopRequested() {
    const StopList& list = stop_list;
    for (int i = 0; i < list.count; ++i)
        if (list.flags[static_cast<std::size_t>(i)]->load(std::memory_order_acquire)) return true;
    return false;
}

bool callStopRaised(const StopFlag* flag) {
    if (!flag || !flag->load(std::memory_order_acquire)) return false;
    const StopList& list = stop_list;
    for (int i = 0; i < list.count; ++i)
        if (list.flags[static_cast<std::size_t>(i)] == flag) return true;
    return false;
}

void stopIfClosing() {
    if (!callStopRequested()) return;
    QDU_TRACE_MESSAGE("the amplifier is being closed");
    QDU_THROW(PELMORA_ERR_BAD_HANDLE);
}

std::vector<const StopFlag*> callStops() {
    const StopList& list = stop_list;
    return std::vector<const StopFlag*>(list.flags.begin(), list.flags.begin() + list.count);
}

AdoptCallStops::AdoptCallStops(std::vector<const StopFlag*> flags) : flags_(std::move(flags)) {
    for (const StopFlag* f : flags_) pushCallStop(f);
}

AdoptCallStops::~AdoptCallStops() {
    for (auto it = flags_.rbegin(); it != flags_.rend(); ++it) removeCallStop(*it);
}

SuspendCallStops::SuspendCallStops() : flags_(callStops()), dropped_(stop_list.dropped) {
    // The initializers have already copied the list and the dropped count, so clearing them here
    // loses nothing.
    stop_list.count = 0;
    stop_list.dropped = 0;
}

SuspendCallStops::~SuspendCallStops() {
    for (const StopFlag* f : flags_) pushCallStop(f);
    stop_list.dropped = dropped_;
}

InsideCallback::InsideCallback(CallbackKind kind, const void* amplifier)
    : kind_(kind), outer_amplifier_(callback_amplifier) {
    ++depthOf(kind_);
    // An error callback leaves the amplifier as it is, so one that runs inside a device callback
    // still sees that device's amplifier.
    if (kind_ == CallbackKind::Device) callback_amplifier = amplifier;
}

InsideCallback::~InsideCallback() {
    --depthOf(kind_);
    if (kind_ == CallbackKind::Device) callback_amplifier = outer_amplifier_;
}

bool insideCallback(CallbackKind kind) { return depthOf(kind) > 0; }

const void* deviceCallbackAmplifier() { return callback_amplifier; }

}  // namespace DariduzUVO
