/*
 * Keeps the trace file, the current trace stream and their lock, and writes the lines of function
 * tracers, throw helpers and error reports. Entry, exit and error lines go to trace_file and
 * depend on it being open, while throw sites and messages follow trace_stream, which
 * set_trace_stream can point elsewhere. Opening or closing the file switches both under
 * trace_mutex.
 */
#include "qdu_trace.h"

#include <atomic>
#include <pthread.h>
#include <type_traits>

namespace qdu {

// Never destroyed: a thread still inside the library while the process's
// statics go (after main returned) finds the file closed, never gone.
std::ofstream& trace_file = *new std::ofstream;
std::ostream* trace_stream = nullptr;
std::recursive_mutex trace_mutex;
const std::chrono::steady_clock::time_point load_clock = std::chrono::steady_clock::now();

namespace {

// Atomic because milliseconds_since_load reads it without taking trace_mutex; null selects the
// real clock.
std::atomic<clock_function> test_clock{nullptr};
std::string& trace_file_name = *new std::string;  // guarded by trace_mutex

// Closes the trace file when the library's statics go (at exit or unload);
// output after that is dropped.
struct CloseAtUnload {
    // close_at_unload is defined after trace_mutex and so destroyed before it, which leaves the
    // mutex usable for this call.
    ~CloseAtUnload() { close_trace_file(); }
} close_at_unload;

std::string hex_text(std::uintmax_t value) {
    std::ostringstream os = text_stream();
    os << "0x" << std::hex << value;
    return os.str();
}

}  // namespace

std::recursive_mutex& trace_mutex_ref() { return trace_mutex; }

std::ostream* current_trace_stream() { return trace_stream; }

// The stream is not owned: it must stay alive until it is replaced or tracing is closed.
void set_trace_stream(std::ostream* stream) {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    trace_stream = stream;
}

void open_trace_file(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    if (name.empty()) {
        close_trace_file();
        return;
    }
    if (trace_file.is_open()) trace_file.close();
    // Error bits survive a close, so they are reset before the next open.
    trace_file.clear();
    trace_file.open(name, std::ios::out | std::ios::trunc);
    if (!trace_file.is_open()) {
        // trace_file_name may still hold the earlier name here; trace_file_folder tests is_open
        // first and returns a dot.
        trace_file.clear();
        trace_stream = nullptr;
        return;
    }
    trace_file.imbue(std::locale::classic());
    trace_stream = &trace_file;
    trace_file_name = name;
    trace_file << "PelmoraAmp v" << 0 << "." << 119 << "." << 54 << "\n" << std::flush;
}

// With no file open this still drops a stream set through set_trace_stream.
void close_trace_file() {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    if (trace_file.is_open()) trace_file.close();
    trace_file.clear();
    trace_stream = nullptr;
    trace_file_name.clear();
}

std::string trace_file_folder() {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    if (!trace_file.is_open() || trace_file_name.empty()) return ".";
    // /var/t.txt gives /var, /t.txt gives / and t.txt gives a dot.
    const auto slash = trace_file_name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : trace_file_name.substr(0, slash);
}

std::int64_t milliseconds_since_load() {
    if (clock_function clock = test_clock.load(std::memory_order_acquire)) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - load_clock)
        .count();
}

void set_trace_clock_for_testing(clock_function clock) { test_clock.store(clock, std::memory_order_release); }

std::string thread_id_text() {
    const pthread_t self = pthread_self();
    if constexpr (std::is_pointer_v<pthread_t>) {
        return hex_text(reinterpret_cast<std::uintptr_t>(self));
    } else {
        return hex_text(static_cast<std::uintmax_t>(self));
    }
}

std::string time_stamp_text() {
    // 1234 ms prints as 1.234; with six significant digits, 1234567 ms prints as 1234.57.
    return double_text(static_cast<double>(milliseconds_since_load()) / 1000.0);
}

std::string line_prefix() { return "tid=" + thread_id_text() + "; ts=" + time_stamp_text() + "; "; }

void write_prefix(std::ostream& os) { os << line_prefix(); }

void trace_throw_site(std::ostream& os, const char* file, int line, const char* function) {
    trace_location(os, file, line, function, "throwing from here");
}

void write_throw_site(const char* file, int line, const char* function) {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    if (std::ostream* ts = trace_stream) {
        // Nothing ends the line, so the next output, such as an exit line written during
        // unwinding, continues on it.
        trace_throw_site(*ts, file, line, function);
        return;
    }
    std::ostringstream text = text_stream();
    text << line_prefix();
    trace_throw_site(text, file, line, function);
    text << '\n';
    std::cerr << text.str() << std::flush;
}

void rethrow_traced(const char* file, int line, const char* function) {
    write_throw_site(file, line, function);
    // Needs an exception being handled; without one, a bare throw calls std::terminate.
    throw;
}

void write_error_line(int handle, PELMORA_ERRNUM code) {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    if (!trace_file.is_open()) return;
    trace_file << "thread_id = " + thread_id_text() + "\tERROR:(" + std::to_string(handle) + ", " +
                      errnum_name(code) + ");\n"
               << std::flush;
}

scoped_function_tracer::~scoped_function_tracer() {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    if (!trace_file.is_open()) {
        // The argument tracer prints in its own destructor, so it must be muted before the reset.
        // It is null if the file was closed on entry.
        if (arguments_) arguments_->mute();
        arguments_.reset();
        return;
    }
    // If the file was opened only after entry, there is no argument tracer and the parentheses
    // stay empty.
    stream_ << line_prefix() << "Exit:  " << function_name_ << "(";
    arguments_.reset();  // prints the arguments again
    stream_ << ");\n" << std::flush;
}

}  // namespace qdu
