// Stop requests of the calls that run through the handles of the exported
// interface.
//
// While a thread is inside a call through a handle, the handle's stop flag is
// on the thread's list; closing the handle raises it. The long operations (the
// probes and waits of the automatic procedures, reads that wait for samples)
// look at the list and give the call up. A thread that does part of such a
// call for its caller (a pair's unit threads) works under the caller's list.
// Which of the words below to use when: the handle protocol in api_frame.cpp.
#pragma once

#include <atomic>
#include <vector>

namespace DariduzUVO {

using StopFlag = std::atomic<bool>;

// Puts a flag on the calling thread's list, and takes it off again.
void pushCallStop(const StopFlag* flag);
void removeCallStop(const StopFlag* flag);

// Whether a flag on the calling thread's list is raised.
bool callStopRequested();
// Whether flag is on the calling thread's list and raised.
bool callStopRaised(const StopFlag* flag);
// Throws PELMORA_ERR_BAD_HANDLE, after a trace message, when a flag on the
// calling thread's list is raised: the amplifier of the call is being closed.
void stopIfClosing();

// The calling thread's list.
std::vector<const StopFlag*> callStops();

// The calling thread's list set aside (empty) for the life of the object: the
// exit handler closes amplifiers on a thread that may be inside a call.
class SuspendCallStops {
public:
    SuspendCallStops();
    ~SuspendCallStops();
    SuspendCallStops(const SuspendCallStops&) = delete;
    SuspendCallStops& operator=(const SuspendCallStops&) = delete;

private:
    std::vector<const StopFlag*> flags_;
    int dropped_ = 0;
};

// The flags of another thread's call on the calling thread's list, for the
// life of the object.
class AdoptCallStops {
public:
    explicit AdoptCallStops(std::vector<const StopFlag*> flags);
    ~AdoptCallStops();
    AdoptCallStops(const AdoptCallStops&) = delete;
    AdoptCallStops& operator=(const AdoptCallStops&) = delete;

private:
    std::vector<const StopFlag*> flags_;
};

// The callbacks of the caller that the library runs: the error callback, on
// the thread of the failing call, and the device callbacks (samples, stimulus
// starts), on an amplifier's notification thread.
enum class CallbackKind { Error, Device };

// Marks the calling thread as inside a callback of that kind for the life of
// the object; a device callback names the amplifier object whose thread runs
// it. The library's own waits for a device thread cannot be made from inside
// that thread's callback, and an error raised inside the error callback is
// not reported through it again.
class InsideCallback {
public:
    explicit InsideCallback(CallbackKind kind, const void* amplifier = nullptr);
    ~InsideCallback();
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;

private:
    CallbackKind kind_;
    const void* outer_amplifier_;
};
bool insideCallback(CallbackKind kind);
// The amplifier object whose device callback the calling thread runs
// (the innermost one); null outside a device callback.
const void* deviceCallbackAmplifier();

}  // namespace DariduzUVO
