// Call tracer and trace output of PelmoraAmp.
// Interim interface: the full tracer replaces the bodies, keeping these names.
#pragma once

#include <iostream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <utility>

#include "pelmora_amp.h"

namespace qdu {

std::recursive_mutex& trace_mutex_ref();
std::ostream* current_trace_stream();  // caller holds the trace mutex
void write_prefix(std::ostream& os);   // "tid=...; ts=...; "

template <typename... Values>
void trace_location(std::ostream& os, const char* file, int line, const char* function,
                    const Values&... values) {
    os << (file ? file : "<NULL>") << ", " << line << ", " << (function ? function : "<NULL>");
    ((os << ", " << values), ...);
}

// Writes the throw site to the trace stream (or one line to stderr) and throws error.
template <typename E>
[[noreturn]] void throw_traced(const char* file, int line, const char* function, E error) {
    {
        std::lock_guard<std::recursive_mutex> lock(trace_mutex_ref());
        if (std::ostream* ts = current_trace_stream()) {
            trace_location(*ts, file, line, function, "throwing from here");
        } else {
            write_prefix(std::cerr);
            trace_location(std::cerr, file, line, function, "throwing from here");
            std::cerr << '\n' << std::flush;
        }
    }
    throw error;
}

template <typename... Values>
void trace_message(const char* file, int line, const char* function, const Values&... values) {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex_ref());
    if (std::ostream* ts = current_trace_stream()) {
        write_prefix(*ts);
        trace_location(*ts, file, line, function, values...);
        *ts << '\n' << std::flush;
    }
}

}  // namespace qdu

#define QDU_THROW(error) ::qdu::throw_traced(__FILE__, __LINE__, __func__, (error))
#define QDU_TRACE_MESSAGE(...) ::qdu::trace_message(__FILE__, __LINE__, __func__, __VA_ARGS__)
