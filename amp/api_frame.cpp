#include "api_frame.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

#include "device_families.h"
#include "hardware_call_stop.h"
#include "hardware_pair.h"
#include "qdu_errors.h"
#include "qdu_util.h"
#include "src/auto_compensation/auto_compensation.h"
#include "src/pelmora_packet/usb_debug_logs.h"

namespace DariduzUVO::api {

namespace {

// The handle protocol. An entry of the table holds an object (hw), the count
// of the calls inside it (users), its closing mark (closing, which is also
// the stop flag of those calls) and whether a closer is deleting its object
// (deleting). All of them are sequentially consistent atomics; choosing,
// filling, marking and emptying entries take table_mutex as well.
//
// A call (checkHandle) enters in this order: users += 1, then reads closing
// and shut_down, then loads hw. It goes in only with closing clear, shut_down
// clear and hw set; otherwise it takes its count back (leave) and fails with
// PELMORA_ERR_BAD_HANDLE. It takes its count back when its frame ends.
//
// A closer (finalizeHandle) sets closing under the lock (only one closer per
// entry: a second one finds it set and fails), takes its own count back,
// waits for users to reach 0, then under the lock takes hw out of the entry
// (if it is still there: the exit handler may have taken it), sets deleting,
// clears closing, and deletes the object outside the lock; deleting is
// cleared after the delete. An opening never takes an entry while its
// deleting is set, so only that closer clears it.
//
// Why a call never enters an object being closed: a call that read closing
// clear before the closer set it was counted before that read, so the closer's
// wait sees it. A call that reads closing after the closer cleared it loads hw
// after that, when the entry is empty already (or holds a newer object, which
// it then enters legitimately, counted). Between the two, closing is set.
//
// The exit handler sets shut_down, marks every filled entry closing (also
// those a closer has marked) and waits for the calls inside each, except one
// of its own thread (exit() from inside a call never returns). It waits for no
// closer: a closer may be waiting for the exiting thread's call. It takes and
// deletes every object still in an entry; an object a closer has taken already
// it waits for (deleting) before deleting any unit, since a pair's closing
// uses its units. A closer that finds its entry emptied by the exit handler
// fails without touching the object.
//
// Calls from the caller's callbacks: inside the error callback the calling
// frame still holds its handle, so closing it is refused
// (PELMORA_ERR_DEVICE_CONTENTION) and an error raised there is not reported
// through the error callback again. A device callback runs on a thread that
// closing would wait for: every closing is refused there, and exit() from
// there ends the process without closing anything. So is anything that would
// stop that callback's own acquisition (checkNotStoppingOwnCallback).
//
// Which stop word to use (hardware_call_stop.h): checkHandle puts the
// entry's closing mark on the calling thread's list, and the frame takes it
// off again; nothing else pushes or removes marks.
// - callStopRequested() / stopIfClosing(): the call is being given up (its
//   handle, or a pair over the object, is being closed). Long operations look
//   at it between steps and in their waits, and give up; their failure paths
//   then restore nothing.
// - Hardware::going() / stopIfGoing(): this very object's handle is closing.
//   The drivers' writes of settings and stimulus programs look at it, so that
//   only the stop reaches a device that is going; a pair's closing raises
//   only the pair's mark, and its units, which stay open, still take writes.
// - AdoptCallStops: a thread doing part of another thread's call (a pair's
//   unit threads) works under that call's marks.
// - SuspendCallStops: the exit handler's thread, which has raised the marks
//   of its own calls, sets them aside while it deletes the objects.
// - InsideCallback: a thread running a caller's callback (see above); it
//   holds no mark of its own.
//
// A child made by fork() forgets every entry, count and mark, and the locks
// the fork handlers hold across the fork are whole in it.
struct Entry {
    std::atomic<Hardware*> hw{nullptr};
    std::atomic<int> users{0};
    StopFlag closing{false};
    std::atomic<bool> deleting{false};
};
std::array<Entry, handle_count> amp_table{};
std::array<bool, handle_count> reserved{};
std::mutex table_mutex;
// Set by the exit handler: the table is closed for good.
std::atomic<bool> shut_down{false};
// A child process's copies of its parent's amplifiers: never used or closed,
// but kept reachable.
std::array<Hardware*, handle_count> inherited{};
// A child process's copy of its parent's device list, kept reachable likewise.
alignas(std::vector<pelmora_hw_props>) unsigned char inherited_device_list[sizeof(std::vector<pelmora_hw_props>)];

// The handles that the calls of this thread hold, in the order taken; fixed
// storage, so that nothing of it is destroyed before the thread's last call.
struct HeldHandles {
    std::array<int, 32> handles{};
    int count = 0;
    int frames = 0;
    int frame_base = 0;  // the innermost frame's first handle
};
thread_local HeldHandles held;

Entry& entryOf(int h) { return amp_table[static_cast<std::size_t>(h)]; }

// Position of h among the first n handles held, or -1.
int heldAt(int h, int n) {
    for (int i = std::min(n, held.count) - 1; i >= 0; --i)
        if (held.handles[static_cast<std::size_t>(i)] == h) return i;
    return -1;
}

void leave(Entry& e) {
    e.users.fetch_sub(1, std::memory_order_seq_cst);
    if (e.closing.load(std::memory_order_seq_cst)) e.users.notify_all();
}

// Gives up this thread's hold of the handle at position i.
void release(int i) {
    const int h = held.handles[static_cast<std::size_t>(i)];
    for (int j = i; j + 1 < held.count; ++j)
        held.handles[static_cast<std::size_t>(j)] = held.handles[static_cast<std::size_t>(j + 1)];
    --held.count;
    Entry& e = entryOf(h);
    removeCallStop(&e.closing);
    leave(e);
}

// Until only `own` calls are inside the entry's object (those of this thread).
void waitForCalls(Entry& e, int own) {
    for (int n = e.users.load(std::memory_order_seq_cst); n > own; n = e.users.load(std::memory_order_seq_cst))
        e.users.wait(n, std::memory_order_seq_cst);
}

std::recursive_timed_mutex device_list_mutex;
std::vector<pelmora_hw_props> device_list;

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void console_line(int e, const wchar_t* message) {
    // Narrow UTF-8 only: the standard error stream is byte-oriented throughout.
    std::string line = "Error " + std::to_string(e) + ": ";
    line += message ? utf8(message) : std::string("(no message for this code)");
    line += '\n';
    std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex);
    std::cerr << line << std::flush;
}

}  // namespace

std::string utf8(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) append_utf8(out, static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(*text)));
    return out;
}

bool switchTracing(const char* file_name) {
    std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex);
    const std::string name = file_name ? file_name : "";
    if (name.empty()) {
        qdu::close_trace_file();
        tracing_on.store(false);
        return true;
    }
    qdu::close_trace_file();
    tracing_on.store(false);
    // The last path component must not be a symbolic link; the stream then
    // opens the very file behind the descriptor.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    qdu::open_trace_file("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    tracing_on.store(qdu::trace_file.is_open());
    return qdu::trace_file.is_open();
}

void fail(int line, const char* function, PELMORA_ERRNUM code) {
    qdu::throw_traced("korvalcoreapi", line, function, code);
}

void requireFinite(int line, const char* function, std::initializer_list<double> values) {
    requireFinite(line, function, values.begin(), static_cast<int>(values.size()));
}

void requireFinite(int line, const char* function, const double* values, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) fail(line, function, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

std::shared_lock<std::shared_mutex> useChannels(Hardware& hw) {
    return std::shared_lock<std::shared_mutex>(hw.channel_users);
}

std::unique_lock<std::shared_mutex> rebuildChannels(Hardware& hw) {
    std::unique_lock<std::shared_mutex> lock(hw.channel_users, std::try_to_lock);
    if (!lock.owns_lock() || hw.isAcquiring()) fail(__LINE__, "rebuildChannels", PELMORA_ERR_DEVICE_CONTENTION);
    return lock;
}

CallFrame::CallFrame() noexcept : outer_base_(held.frame_base) {
    held.frame_base = held.count;
    ++held.frames;
}

CallFrame::~CallFrame() {
    while (held.count > held.frame_base) release(held.count - 1);
    held.frame_base = outer_base_;
    --held.frames;
}

Hardware& checkHandle(int h) {
    if (h < 0 || h >= handle_count) fail(__LINE__, "checkHandle", PELMORA_ERR_BAD_HANDLE);
    Entry& e = entryOf(h);
    if (held.frames == 0 || heldAt(h, held.count) >= 0) {
        // Outside a call (the library's own tests), or held by this thread already.
        Hardware* hw = e.hw.load(std::memory_order_acquire);
        if (!hw || (held.frames == 0 && e.closing.load())) fail(__LINE__, "checkHandle", PELMORA_ERR_BAD_HANDLE);
        return *hw;
    }
    if (held.count == static_cast<int>(held.handles.size())) fail(__LINE__, "checkHandle", PELMORA_ERR_INTERNAL);
    // Counted in, then closing, then the object (see the protocol above).
    e.users.fetch_add(1, std::memory_order_seq_cst);
    const bool refused = e.closing.load(std::memory_order_seq_cst) || shut_down.load(std::memory_order_seq_cst);
    handleStepProbe(HandleStep::Checked);
    Hardware* hw = refused ? nullptr : e.hw.load(std::memory_order_seq_cst);
    if (!hw) {
        leave(e);
        fail(__LINE__, "checkHandle", PELMORA_ERR_BAD_HANDLE);
    }
    held.handles[static_cast<std::size_t>(held.count++)] = h;
    pushCallStop(&e.closing);
    return *hw;
}

bool shutDown() { return shut_down.load(); }

void checkNotShutDown() {
    if (shut_down.load()) fail(__LINE__, "checkNotShutDown", PELMORA_ERR_DEVICE_OPEN_FAILED);
}

HandleReservation::HandleReservation() : index_(-1) {
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        for (int i = 0; i < handle_count && !shut_down.load(); ++i) {
            const auto at = static_cast<std::size_t>(i);
            // An entry whose old object is still being deleted is not free: its
            // closer clears deleting when done, which the exit handler waits for.
            const Entry& e = amp_table[at];
            if (!reserved[at] && !e.hw.load(std::memory_order_relaxed) && !e.deleting.load()) {
                reserved[at] = true;
                index_ = i;
                break;
            }
        }
    }
    if (index_ < 0) fail(__LINE__, "hndl_new", PELMORA_ERR_BAD_HANDLE);
}

HandleReservation::~HandleReservation() {
    if (committed_) return;
    std::lock_guard<std::mutex> lock(table_mutex);
    reserved[static_cast<std::size_t>(index_)] = false;
}

namespace {

// At exit, or when the library is unloaded, with amplifiers still open: they
// are closed as pelmora_finalize closes them (pairs before their units), so
// that no device thread outlives the statics it uses (see the protocol
// above). From a device callback nothing can be closed, for closing waits for
// that very thread: the process ends there at once, with the C streams
// flushed, and the trace file flushed when its lock comes free within a few
// milliseconds. A thread that holds that lock longer (blocked writing) would
// hold the exit with it: its buffered trace lines are then lost.
void finalizeOpenHandles(int status) {
    shut_down.store(true, std::memory_order_seq_cst);
    if (insideCallback(CallbackKind::Device)) {
        std::unique_lock<std::recursive_mutex> trace(qdu::trace_mutex, std::defer_lock);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (!trace.try_lock() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        if (trace.owns_lock() && qdu::trace_file.is_open()) qdu::trace_file.flush();
        std::fflush(nullptr);
        ::_exit(status);
    }
    std::array<bool, handle_count> marked{};
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        for (int i = 0; i < handle_count; ++i) {
            Entry& e = entryOf(i);
            if (!e.hw.load()) continue;
            e.closing.store(true, std::memory_order_seq_cst);
            marked[static_cast<std::size_t>(i)] = true;
        }
    }
    for (int i = 0; i < handle_count; ++i)
        if (marked[static_cast<std::size_t>(i)]) waitForCalls(entryOf(i), heldAt(i, held.count) >= 0 ? 1 : 0);

    std::array<Hardware*, handle_count> pairs{}, units{};
    std::array<int, handle_count> taken_by_closers{};
    std::size_t npairs = 0, nunits = 0, nclosers = 0;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        for (int i = 0; i < handle_count; ++i) {
            Entry& e = entryOf(i);
            if (e.deleting.load()) taken_by_closers[nclosers++] = i;
            if (!marked[static_cast<std::size_t>(i)]) continue;
            Hardware* hw = e.hw.exchange(nullptr, std::memory_order_acq_rel);
            e.closing.store(false);
            if (!hw) continue;
            if (dynamic_cast<HardwarePair*>(hw))
                pairs[npairs++] = hw;
            else
                units[nunits++] = hw;
        }
    }
    // Its own calls' marks are raised: the objects' own closing must not see them.
    const SuspendCallStops suspended;
    for (std::size_t i = 0; i < nclosers; ++i) {
        Entry& e = entryOf(taken_by_closers[i]);
        while (e.deleting.load(std::memory_order_seq_cst)) e.deleting.wait(true, std::memory_order_seq_cst);
    }
    for (std::size_t i = 0; i < npairs; ++i) delete pairs[i];
    for (std::size_t i = 0; i < nunits; ++i) delete units[i];
}

#ifdef __GLIBC__
void finalizeOpenHandlesOnExit(int status, void*) { finalizeOpenHandles(status); }
#else
void finalizeOpenHandlesOnExit() { finalizeOpenHandles(EXIT_SUCCESS); }
#endif

// The amplifiers belong to the process that opened them: a child made by
// fork() has neither their threads nor the right to their devices, so it
// forgets them, and its own openings start from an empty table and an empty
// device list. The process-wide locks that a child's enumeration, opening,
// reading or exit takes, and that are held only around their own data (never
// while a device or another of them is waited for), are held across the fork,
// in this order, so that the child's copies of what they guard are whole: the
// family list's, the active calibration offsets', the USB debug logs', the
// table's and the trace's. Two are not, being held for long: the device
// list's (an opening holds it for seconds) and the FPGA board library's (its
// loading); the child takes new locks and a new device list instead, whatever
// a thread of the parent was doing with them. The simulated boards and USB
// devices have fork handlers of their own, whose locks never nest with these.
void lockTableForFork() {
    deviceFamiliesMutex().lock();
    autocomp::activeOffsetsMutex().lock();
    usb_raw_log_mutex.lock();
    usb_pkt_log_mutex.lock();
    table_mutex.lock();
    qdu::trace_mutex.lock();
}
void unlockProcessLocks() {
    usb_pkt_log_mutex.unlock();
    usb_raw_log_mutex.unlock();
    autocomp::activeOffsetsMutex().unlock();
    deviceFamiliesMutex().unlock();
}
void unlockTableAfterFork() {
    qdu::trace_mutex.unlock();
    table_mutex.unlock();
    unlockProcessLocks();
}
void forgetTableInChild() {
    for (int i = 0; i < handle_count; ++i) {
        Entry& e = entryOf(i);
        if (Hardware* hw = e.hw.exchange(nullptr)) inherited[static_cast<std::size_t>(i)] = hw;
        e.users.store(0);
        e.closing.store(false);
        e.deleting.store(false);
        reserved[static_cast<std::size_t>(i)] = false;
    }
    // A call of the forking thread (fork() from a callback) holds nothing here.
    held.count = 0;
    held.frame_base = 0;
    table_mutex.unlock();
    unlockProcessLocks();
    // A recursive lock knows its owner by thread id, which the child's thread
    // does not share: the child takes a new one. The old list may be half
    // changed; it is left as it is, never used again.
    //
    // Why renewing in place is sound: the child runs this thread alone, before
    // anything else of it can reach these objects, so nothing else is inside
    // them. A new object of the same type is built in the storage of the old
    // one, whose destructor never runs: for the locks (pthread mutexes, whose
    // destruction frees nothing) that drops a state owned by a thread the
    // child does not have; for the list it drops a vector that another thread
    // of the parent may have been changing, whose buffer must neither be used
    // nor freed. Its bytes (three pointers) are copied to plain storage only
    // to keep that buffer reachable for leak checking: they are never read as
    // a vector. The statics' destructors at exit then end the new objects.
    new (&qdu::trace_mutex) std::recursive_mutex;
    new (&device_list_mutex) std::recursive_timed_mutex;
    renewDriverLocksInChild();
    std::memcpy(static_cast<void*>(inherited_device_list), static_cast<const void*>(&device_list), sizeof device_list);
    new (&device_list) std::vector<pelmora_hw_props>;
}

// Registered when the library is loaded: a fork may come before any opening,
// during the first enumeration.
[[maybe_unused]] const int fork_handlers = ::pthread_atfork(lockTableForFork, unlockTableAfterFork, forgetTableInChild);

// Statics are destroyed in the reverse order of their construction, and an
// exit handler runs before those constructed ahead of its registration. The
// first amplifier to open has brought up everything its threads use (the
// device list and families, the USB backend, the FPGA library, the trace and
// log files are built by enumeration and opening, or at load): registered
// then, the handler runs before any of them goes.
void finalizeAtExit() {
    static std::once_flag registered;
    std::call_once(registered, [] {
#ifdef __GLIBC__
        // on_exit: the handler learns the status, for the exit from a device callback.
        ::on_exit(finalizeOpenHandlesOnExit, nullptr);
#else
        std::atexit(finalizeOpenHandlesOnExit);
#endif
    });
}

}  // namespace

void HandleReservation::commit(Hardware* hw) {
    finalizeAtExit();
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        const auto at = static_cast<std::size_t>(index_);
        reserved[at] = false;
        committed_ = true;
        if (!shut_down.load()) {
            hw->closing_mark.store(&amp_table[at].closing);
            amp_table[at].hw.store(hw, std::memory_order_release);
            return;
        }
    }
    // Opened while the exit handler closed the table: it would outlive it.
    delete hw;
    fail(__LINE__, "hndl_new", PELMORA_ERR_BAD_HANDLE);
}

void checkNotInDeviceCallback() {
    if (insideCallback(CallbackKind::Device)) fail(__LINE__, "finalizeHandle", PELMORA_ERR_DEVICE_CONTENTION);
}

void checkNotStoppingOwnCallback(Hardware& hw, const char* function) {
    const void* amplifier = deviceCallbackAmplifier();
    if (!amplifier) return;
    bool own = amplifier == &hw;
    if (const auto* pair = dynamic_cast<const HardwarePair*>(&hw))
        own = own || amplifier == pair->unit_a || amplifier == pair->unit_b;
    if (!own) return;
    Hardware::noteFailureCause(::widen(function) +
                               L" cannot run inside an acquisition or stimulus callback of the same amplifier: it "
                               L"would wait for the thread that runs the callback. Call it from another thread.");
    fail(__LINE__, function, PELMORA_ERR_DEVICE_CONTENTION);
}

void finalizeHandle(int h) {
    checkNotInDeviceCallback();
    Hardware& hw = checkHandle(h);
    if (heldAt(h, held.frame_base) >= 0) fail(__LINE__, "finalizeHandle", PELMORA_ERR_DEVICE_CONTENTION);
    HardwarePair::checkCanFinalize(hw);
    Entry& e = entryOf(h);
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        taken = !e.closing.load();
        if (taken) e.closing.store(true, std::memory_order_seq_cst);
    }
    if (!taken) fail(__LINE__, "checkHandle", PELMORA_ERR_BAD_HANDLE);  // another thread closes it
    handleStepProbe(HandleStep::Marked);
    release(heldAt(h, held.count));
    waitForCalls(e, 0);
    handleStepProbe(HandleStep::Drained);
    Hardware* closed = nullptr;
    bool gone = false;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        // The exit handler may have taken the object meanwhile; it is not ours then.
        gone = e.hw.load() != &hw;
        // A pair built over it before it was marked keeps it open.
        if (!gone && hw.pair_users.load() == 0) {
            closed = e.hw.exchange(nullptr, std::memory_order_acq_rel);
            e.deleting.store(true, std::memory_order_seq_cst);
        }
        if (!gone) e.closing.store(false);
    }
    if (gone) fail(__LINE__, "finalizeHandle", PELMORA_ERR_BAD_HANDLE);
    if (!closed) fail(__LINE__, "finalizeHandle", PELMORA_ERR_DEVICE_CONTENTION);
    delete closed;
    e.deleting.store(false, std::memory_order_seq_cst);
    e.deleting.notify_all();
}

int report_error(int h, int e) noexcept {
    if (e == PELMORA_ERR_OK) return e;
    try {
        qdu::write_error_line(h, static_cast<PELMORA_ERRNUM>(e));
        Hardware* hw = nullptr;
        try {
            hw = &checkHandle(h);
        } catch (PELMORA_ERRNUM) {
            return e;
        }
        // The error callback's own failures go back to it as return codes only:
        // a callback that closes on every error would otherwise recurse.
        if (insideCallback(CallbackKind::Error)) return e;
        const wchar_t* message = pelmora_error_message(static_cast<PELMORA_ERRNUM>(e));
        const InsideCallback inside(CallbackKind::Error);
        if (hw->reportError(e)) return e;
        console_line(e, message);
    } catch (...) {
        // Nothing may leave through the C interface, not even what a caller's
        // callback throws.
    }
    return e;
}

int report_current_exception(int h) noexcept {
    try {
        throw;
    } catch (PELMORA_ERRNUM e) {
        return report_error(h, e);
    } catch (const std::exception&) {
        return report_error(h, PELMORA_ERR_STD_EXCEPTION);
    } catch (...) {
        return report_error(h, PELMORA_ERRO_UNKNOWN_EXCEPTION);
    }
}

std::recursive_timed_mutex& deviceListMutex() { return device_list_mutex; }
std::vector<pelmora_hw_props>& deviceList() { return device_list; }

}  // namespace DariduzUVO::api
