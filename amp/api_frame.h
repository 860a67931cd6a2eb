// The call frame of the exported functions and the table of open handles.
//
// Every export: a call frame, an optional call tracer (only while tracing is
// on), its own argument checks, checkHandle, one Hardware operation; any
// exception is turned into an error code by report_current_exception, which
// reports it through the amplifier's error callback or the console and
// returns it. An object is deleted only once no call is inside it.
//
//     PELMORA_API int pelmora_x(int h, int* out) {
//         API_TRACE("h, out", h, out);
//         API_TRY
//             if (!out) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
//             *out = api::checkHandle(h).something();
//             return PELMORA_ERR_OK;
//         API_CATCH(h)
//     }
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "hardware.h"
#include "pelmora_amp.h"
#include "qdu_trace.h"

namespace DariduzUVO::api {

constexpr int handle_count = 1024;

// Whether the trace file is open; one relaxed load, so that a traced export
// costs nothing more while tracing is off.
inline std::atomic<bool> tracing_on{false};
inline bool tracing() { return tracing_on.load(std::memory_order_relaxed); }
// Opens the trace file (never through a symbolic link) or, for an empty name,
// closes it. False when the file cannot be opened: tracing is then off and
// throw-site lines go to the standard error stream.
bool switchTracing(const char* file_name);

// Writes the throw-site line "korvalcoreapi, <line>, <function>, throwing
// from here" and throws code.
[[noreturn]] void fail(int line, const char* function, PELMORA_ERRNUM code);

// PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE when any of the values is NaN or infinite.
void requireFinite(int line, const char* function, std::initializer_list<double> values);
void requireFinite(int line, const char* function, const double* values, int count);

// The amplifier's channel records, held against a rebuild for as long as the
// lock lives (reads, starts).
std::shared_lock<std::shared_mutex> useChannels(Hardware& hw);
// The amplifier for a rebuild of its channel records: PELMORA_ERR_DEVICE_CONTENTION
// while an acquisition runs or another thread uses the records.
std::unique_lock<std::shared_mutex> rebuildChannels(Hardware& hw);

// One call through the exported interface: every handle whose object it
// takes with checkHandle stays open until the call returns. The first
// declaration of every export (API_TRACE, API_TRY); frames nest.
class CallFrame {
public:
    CallFrame() noexcept;
    ~CallFrame();
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

private:
    int outer_base_;
};

// The object behind a valid handle; PELMORA_ERR_BAD_HANDLE otherwise, also
// for a handle being closed. Inside a call frame the handle is held open
// until the frame ends; a handle the thread holds already is not checked for
// closing again, so that a call being given up still reports through it.
Hardware& checkHandle(int h);

// A free entry of the table, held from its choice until commit() fills it or
// the reservation ends unfilled, so that two openings never pick the same
// entry. The lowest free index is taken.
class HandleReservation {
public:
    // PELMORA_ERR_BAD_HANDLE when every entry is in use, or once the exit
    // handler has closed the table (commit() then deletes hw and throws it).
    HandleReservation();
    ~HandleReservation();
    HandleReservation(const HandleReservation&) = delete;
    HandleReservation& operator=(const HandleReservation&) = delete;

    int index() const { return index_; }
    // The entry takes ownership of hw.
    void commit(Hardware* hw);

private:
    int index_;
    bool committed_ = false;
};

// Closes a valid handle and deletes its object. Refuses, with
// PELMORA_ERR_DEVICE_CONTENTION, a unit of an open pair and a handle that a
// call of this thread further out is inside. New calls on the handle fail
// with PELMORA_ERR_BAD_HANDLE from the start; the calls inside it are asked to
// stop (their stop flag) and awaited before the object goes.
void finalizeHandle(int h);

// Refuses, with PELMORA_ERR_DEVICE_CONTENTION, a closing from a device callback.
void checkNotInDeviceCallback();
// Refuses, with PELMORA_ERR_DEVICE_CONTENTION and a cause naming function, a
// call that would stop or restart the acquisition whose device callback the
// calling thread runs (hw's own, or a unit's of the pair hw): the stop waits
// for that very thread.
void checkNotStoppingOwnCallback(Hardware& hw, const char* function);

// Steps of the handle protocol at which a test may hold the thread that takes
// them: a call that has read the closing mark and not yet the object
// (Checked), a closer whose calls have all left (Drained), a closer that has
// just set the closing mark (Marked). One relaxed load while no probe is set.
enum class HandleStep { Checked, Drained, Marked };
using HandleStepProbe = void (*)(HandleStep);
inline std::atomic<HandleStepProbe> handle_step_probe{nullptr};
inline void handleStepProbe(HandleStep step) {
    if (HandleStepProbe probe = handle_step_probe.load(std::memory_order_relaxed)) probe(step);
}

// Whether the exit handler has closed the table; from then on nothing is
// enumerated or opened (checkNotShutDown: PELMORA_ERR_DEVICE_OPEN_FAILED),
// for the library is going down.
bool shutDown();
void checkNotShutDown();

// Reports a failure: error line in the trace, then the amplifier's error
// callback or, without one, one line on the standard error stream. Invalid
// handles (-1 for the functions without one) reach neither. Returns e.
int report_error(int h, int e) noexcept;
// report_error for the exception being handled: its code, 16 for a standard
// exception, 17 for anything else.
int report_current_exception(int h) noexcept;

// The device list of the last enumeration and its lock.
std::recursive_timed_mutex& deviceListMutex();
std::vector<pelmora_hw_props>& deviceList();

// The wide text as UTF-8.
std::string utf8(const wchar_t* text);

}  // namespace DariduzUVO::api

#define API_THROW(code) ::DariduzUVO::api::fail(__LINE__, __func__, (code))
// First statement of a traced export: its parameter-name list and arguments.
#define API_TRACE(names, ...)                                         \
    ::DariduzUVO::api::CallFrame api_call_frame_;                     \
    std::optional<::qdu::scoped_function_tracer> api_call_tracer_;    \
    if (::DariduzUVO::api::tracing()) api_call_tracer_.emplace(__func__, names, std::make_tuple(__VA_ARGS__))
// Refuses NaN and infinities among the arguments with PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
#define API_REQUIRE_FINITE(...) ::DariduzUVO::api::requireFinite(__LINE__, __func__, {__VA_ARGS__})
#define API_TRY                                       \
    ::DariduzUVO::FailureCauseScope api_cause_scope_; \
    ::DariduzUVO::api::CallFrame api_try_frame_;      \
    try {
#define API_CATCH(h)                                                   \
    }                                                                  \
    catch (...) {                                                      \
        return ::DariduzUVO::api::report_current_exception(h);         \
    }
