// Call tracer and trace output of PelmoraAmp.
//
// While the trace file is open, every traced exported function writes an entry
// and an exit line with its arguments; every throw of an error code first
// writes its throw site; subsystems write trace messages. All output is
// serialised by the one recursive trace_mutex, so lines never mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "pelmora_amp.h"
#include "qdu_format.h"

namespace qdu {

// The trace file: entry, exit and error lines go here, only while it is open.
extern std::ofstream& trace_file;
// Destination of throw-site texts and trace messages, or none (guarded by
// trace_mutex); points at trace_file while tracing is on.
extern std::ostream* trace_stream;
// The one lock of all trace output; recursive because writers nest.
extern std::recursive_mutex trace_mutex;
// Origin of every time stamp: the monotonic clock when the library was loaded.
extern const std::chrono::steady_clock::time_point load_clock;

std::recursive_mutex& trace_mutex_ref();
// The trace stream; the caller holds trace_mutex.
std::ostream* current_trace_stream();
// Makes stream (or none) the trace stream, under trace_mutex.
void set_trace_stream(std::ostream* stream);

// Opens the trace file under name for writing, truncating it, makes it the
// trace stream and writes the banner; an empty name closes it and sets the
// trace stream to none. Opening while a file is open closes that file first.
// A file that cannot be opened leaves tracing off.
void open_trace_file(const std::string& name);
void close_trace_file();
// The folder of the open trace file ("." when none is open or it has no folder).
std::string trace_file_folder();

// Milliseconds since load, from the monotonic clock.
std::int64_t milliseconds_since_load();
// Replaces the clock of the time stamps (tests only); nullptr restores it.
using clock_function = std::int64_t (*)();
void set_trace_clock_for_testing(clock_function clock);

// "0x" and the lower-case hexadecimal id of the calling thread.
std::string thread_id_text();
// Seconds since load as a trace line prints them ("1.234").
std::string time_stamp_text();
// "tid=<id>; ts=<seconds>; "
std::string line_prefix();
void write_prefix(std::ostream& os);

// Writes file, line, function and "throwing from here" joined by ", ".
void trace_throw_site(std::ostream& os, const char* file, int line, const char* function);
// The throw-site text into the trace stream without a line end, or, with no
// trace stream, one prefixed and flushed line to the standard error stream.
void write_throw_site(const char* file, int line, const char* function);

// Writes the throw site, then throws error (an error code or a standard
// exception).
template <typename E>
[[noreturn]] void throw_traced(const char* file, int line, const char* function, E error) {
    write_throw_site(file, line, function);
    throw error;
}

// Writes the throw site, then rethrows the exception being handled.
[[noreturn]] void rethrow_traced(const char* file, int line, const char* function);

// One trace message line: prefix, location text with the values, line end;
// nothing when no trace stream is set.
template <typename... Values>
void trace_message(const char* file, int line, const char* function, const Values&... values) {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    if (std::ostream* ts = trace_stream) {
        std::ostringstream text = text_stream();
        text << line_prefix();
        trace_location(text, file, line, function, values...);
        text << '\n';
        *ts << text.str() << std::flush;
    }
}

// The error line of a reported failure, into the trace file while it is open:
// "thread_id = <id>\tERROR:(<handle>, <code name>);"
void write_error_line(int handle, PELMORA_ERRNUM code);

// Base of every argument tracer, so that a function tracer can own one without
// knowing the argument types.
class scoped_variable_tracer_base {
public:
    virtual ~scoped_variable_tracer_base() = default;
    // Lets the tracer go without printing (the trace file closed meanwhile).
    void mute() { muted_ = true; }

protected:
    bool muted_ = false;
};

// Prints its argument list when made and again when destroyed; pointer
// arguments are read anew each time, so out-parameters show their results.
template <typename Tuple>
class scoped_variable_tracer : public scoped_variable_tracer_base {
public:
    scoped_variable_tracer(std::ostream& stream, std::string_view names, const Tuple& values)
        : stream_(stream), values_(values) {
        std::lock_guard<std::recursive_mutex> lock(trace_mutex);
        names_ = split_names(names);
        print();
    }

    ~scoped_variable_tracer() override {
        std::lock_guard<std::recursive_mutex> lock(trace_mutex);
        if (!muted_) print();
    }

    scoped_variable_tracer(const scoped_variable_tracer&) = delete;
    scoped_variable_tracer& operator=(const scoped_variable_tracer&) = delete;

private:
    void print() {
        std::lock_guard<std::recursive_mutex> lock(trace_mutex);
        print_variables(stream_, names_, values_);
    }

    std::ostream& stream_;
    std::vector<std::string> names_;
    Tuple values_;
};

// Writes the entry line when made and the exit line when destroyed, while the
// trace file is open. A local object of the traced function.
class scoped_function_tracer {
public:
    template <typename Tuple>
    scoped_function_tracer(const char* function_name, std::string_view names, const Tuple& values)
        : stream_(trace_file), function_name_(cstr_to_string(function_name)) {
        std::lock_guard<std::recursive_mutex> lock(trace_mutex);
        if (!trace_file.is_open()) return;
        stream_ << line_prefix() << "Enter: " << function_name_ << "(";
        arguments_ = std::make_unique<scoped_variable_tracer<Tuple>>(stream_, names, values);
        stream_ << ");\n" << std::flush;
    }

    ~scoped_function_tracer();

    scoped_function_tracer(const scoped_function_tracer&) = delete;
    scoped_function_tracer& operator=(const scoped_function_tracer&) = delete;

private:
    std::ostream& stream_;
    const std::string function_name_;
    std::unique_ptr<scoped_variable_tracer_base> arguments_;
};

}  // namespace qdu

#define QDU_THROW(error) ::qdu::throw_traced(__FILE__, __LINE__, __func__, (error))
#define QDU_RETHROW() ::qdu::rethrow_traced(__FILE__, __LINE__, __func__)
#define QDU_TRACE_MESSAGE(...) ::qdu::trace_message(__FILE__, __LINE__, __func__, __VA_ARGS__)
// First statement of a traced function: its parameter-name list ("h, chan, g")
// and the same parameters in the same order.
#define QDU_TRACE_CALL(names, ...) \
    ::qdu::scoped_function_tracer qdu_call_tracer_(__func__, names, std::make_tuple(__VA_ARGS__))
