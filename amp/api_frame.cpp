#include "api_frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <type_traits>

#include "hardware_pair.h"
#include "qdu_errors.h"

namespace DariduzUVO::api {

namespace {

// Entries are read without the lock (checkHandle); choosing, filling and
// emptying them take it.
std::array<std::atomic<Hardware*>, handle_count> amp_table{};
std::array<bool, handle_count> reserved{};
std::mutex table_mutex;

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

Hardware& checkHandle(int h) {
    if (h < 0 || h >= handle_count) fail(__LINE__, "checkHandle", PELMORA_ERR_BAD_HANDLE);
    Hardware* hw = amp_table[static_cast<std::size_t>(h)].load(std::memory_order_acquire);
    if (!hw) fail(__LINE__, "checkHandle", PELMORA_ERR_BAD_HANDLE);
    return *hw;
}

HandleReservation::HandleReservation() : index_(-1) {
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        for (int i = 0; i < handle_count; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (!reserved[at] && !amp_table[at].load(std::memory_order_relaxed)) {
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
// that no device thread outlives the statics it uses.
void finalizeOpenHandles() {
    std::array<Hardware*, handle_count> pairs{}, units{};
    std::size_t npairs = 0, nunits = 0;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        for (auto& entry : amp_table)
            if (Hardware* hw = entry.exchange(nullptr, std::memory_order_acq_rel)) {
                if (dynamic_cast<HardwarePair*>(hw))
                    pairs[npairs++] = hw;
                else
                    units[nunits++] = hw;
            }
    }
    for (std::size_t i = 0; i < npairs; ++i) delete pairs[i];
    for (std::size_t i = 0; i < nunits; ++i) delete units[i];
}

// Statics are destroyed in the reverse order of their construction, and an
// exit handler runs before those constructed ahead of its registration. The
// first amplifier to open has brought up everything its threads use (the
// device list and families, the USB backend, the FPGA library, the trace and
// log files are built by enumeration and opening, or at load): registered
// then, the handler runs before any of them goes.
void finalizeAtExit() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(finalizeOpenHandles); });
}

}  // namespace

void HandleReservation::commit(Hardware* hw) {
    finalizeAtExit();
    std::lock_guard<std::mutex> lock(table_mutex);
    const auto at = static_cast<std::size_t>(index_);
    amp_table[at].store(hw, std::memory_order_release);
    reserved[at] = false;
    committed_ = true;
}

Hardware* takeAmp(int h) {
    checkHandle(h);
    std::lock_guard<std::mutex> lock(table_mutex);
    Hardware* hw = amp_table[static_cast<std::size_t>(h)].exchange(nullptr, std::memory_order_acq_rel);
    if (!hw) fail(__LINE__, "checkHandle", PELMORA_ERR_BAD_HANDLE);
    return hw;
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
        const wchar_t* message = pelmora_error_message(static_cast<PELMORA_ERRNUM>(e));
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
