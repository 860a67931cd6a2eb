// Text of traced values: numbers, flags, enumerations by name, pointers with
// what they point to, the public records and segment arrays, name lists and
// location texts. Every value is formatted into its own stream in the classic
// "C" locale, so no formatting state passes between values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelmora_amp.h"
#include "qdu_errors.h"
#include "qdu_util.h"

// "0x" and the value's lower-case hexadecimal digits, taken as unsigned 32-bit.
std::string to_hex_string(int value);
std::string register_name(PELMORA_REGISTER value);
std::string hw_model_name(PELMORA_HW_MODEL value);

// Record texts: "prefix.field=value" pairs joined by ", ".
std::string reg_props_to_string(pelmora_reg_props regprops);
std::string hw_props_to_string(pelmora_hw_props hwprops);
std::string stimulus_segment_to_string(pelmora_stimulus_segment segment);
std::string stimulus_segment_ex_to_string(pelmora_stimulus_segment_ex segment);
std::string system_monitor_result_to_string(pelmora_system_monitor_result result);

namespace qdu {

// The one lock of all trace output (defined with the tracer).
extern std::recursive_mutex trace_mutex;

// A segment array traced as one value: the first element and one past the last.
template <typename Segment>
struct trace_array {
    const Segment* first = nullptr;
    const Segment* last = nullptr;

    trace_array() = default;
    trace_array(const Segment* segments, int count)
        : first(segments), last(segments && count > 0 ? segments + count : segments) {}
};

// A fixed-size wide text field of a record: read up to its zero or capacity.
struct wide_text_field {
    const wchar_t* text;
    std::size_t capacity;
};

template <std::size_t N>
wide_text_field text_field(const wchar_t (&field)[N]) {
    return {field, N};
}

// A fresh string stream in the classic locale with default settings.
inline std::ostringstream text_stream() {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    return os;
}

// "0x" and lower-case hexadecimal digits; the address 0 is "0".
std::string address_text(const void* address);
// Default floating form: six significant digits, trailing zeros dropped.
std::string double_text(double value);

std::string to_string(const pelmora_lib_props* libprops);
std::string to_string(const pelmora_hw_props_ex_01* hwprops);
std::string to_string(const pelmora_stimulus_segment* segment);
std::string to_string(const pelmora_stimulus_segment_ex* segment);
std::string to_string(const trace_array<pelmora_stimulus_segment>& segments);
std::string to_string(const trace_array<pelmora_stimulus_segment_ex>& segments);

namespace detail {

template <typename T>
inline constexpr bool is_record_v =
    std::is_same_v<T, pelmora_reg_props> || std::is_same_v<T, pelmora_hw_props> ||
    std::is_same_v<T, pelmora_hw_props_ex_01> || std::is_same_v<T, pelmora_lib_props> ||
    std::is_same_v<T, pelmora_stimulus_segment> || std::is_same_v<T, pelmora_stimulus_segment_ex> ||
    std::is_same_v<T, pelmora_system_monitor_result>;

template <typename T>
struct is_trace_array : std::false_type {};
template <typename S>
struct is_trace_array<trace_array<S>> : std::true_type {};

template <typename>
inline constexpr bool unsupported_v = false;

std::string record_text(const pelmora_reg_props& record);
std::string record_text(const pelmora_hw_props& record);
std::string record_text(const pelmora_hw_props_ex_01& record);
std::string record_text(const pelmora_lib_props& record);
std::string record_text(const pelmora_stimulus_segment& record);
std::string record_text(const pelmora_stimulus_segment_ex& record);
std::string record_text(const pelmora_system_monitor_result& record);

}  // namespace detail

template <typename T>
std::string value_text(const T& value);

// Text of a pointer argument: what it points to, then "(address)".
template <typename P>
std::string pointer_text(P pointer) {
    using Pointee = std::remove_pointer_t<P>;
    using Bare = std::remove_cv_t<Pointee>;
    if constexpr (std::is_function_v<Pointee>) {
        // Callbacks: whether one is set, never its address.
        return pointer ? "1(1)" : "<NULL>(0)";
    } else if constexpr (std::is_same_v<Bare, char>) {
        if constexpr (std::is_const_v<Pointee>) {
            return cstr_to_string(pointer);
        } else {
            if (!pointer) return "<NULL>(0)";
            std::string text(pointer);
            return (text.empty() ? std::string() : text.substr(0, 1)) + "(" + text + ")";
        }
    } else if constexpr (std::is_same_v<Bare, wchar_t>) {
        return wcstr_to_string(pointer);
    } else if constexpr (std::is_same_v<Bare, const wchar_t*> || std::is_same_v<Bare, wchar_t*>) {
        // Label out-parameters: the stored text pointer, then the out-parameter.
        if (!pointer) return "<NULL>(0)";
        return address_text(*pointer) + "(" + address_text(pointer) + ")";
    } else {
        static_assert(std::is_arithmetic_v<Bare> || std::is_enum_v<Bare> || detail::is_record_v<Bare>,
                      "no trace text for this pointer type");
        if (!pointer) return "<NULL>(0)";
        if constexpr (detail::is_record_v<Bare>) {
            return detail::record_text(*pointer) + "(" + address_text(pointer) + ")";
        } else {
            return value_text(*pointer) + "(" + address_text(pointer) + ")";
        }
    }
}

// Text of one traced value of any kind that crosses the interface.
template <typename T>
std::string value_text(const T& value) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        // Read the byte itself: an out-parameter may still hold whatever the
        // caller left in it, and loading that as a bool is undefined.
        unsigned char byte = 0;
        std::memcpy(&byte, &value, 1);
        return std::to_string(byte);
    } else if constexpr (std::is_same_v<U, PELMORA_REGISTER>) {
        return register_name(value);
    } else if constexpr (std::is_same_v<U, PELMORA_ERRNUM>) {
        return errnum_name(value);
    } else if constexpr (std::is_same_v<U, PELMORA_HW_MODEL>) {
        return hw_model_name(value);
    } else if constexpr (std::is_enum_v<U>) {
        return std::to_string(static_cast<long long>(value));
    } else if constexpr (std::is_same_v<U, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_integral_v<U>) {
        return std::to_string(value);
    } else if constexpr (std::is_floating_point_v<U>) {
        return double_text(static_cast<double>(value));
    } else if constexpr (std::is_array_v<U>) {
        return pointer_text(static_cast<const std::remove_extent_t<U>*>(value));
    } else if constexpr (std::is_pointer_v<U>) {
        return pointer_text(value);
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        return "<NULL>(0)";
    } else if constexpr (detail::is_trace_array<U>::value) {
        return to_string(value);
    } else if constexpr (std::is_same_v<U, wide_text_field>) {
        return wcstr_to_string(value.text, value.capacity);
    } else if constexpr (std::is_same_v<U, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<U, std::string_view>) {
        return std::string(value);
    } else if constexpr (std::is_same_v<U, std::wstring>) {
        return narrow(value);
    } else if constexpr (detail::is_record_v<U>) {
        return detail::record_text(value);
    } else {
        static_assert(detail::unsupported_v<U>, "no trace text for this type");
        return {};
    }
}

// Cuts a name list at every ","; pieces keep their blanks, "a,,b" gives an
// empty middle name and the empty list one empty name.
std::vector<std::string> split_names(std::string_view names);

// name=value pairs joined by ","; no lock, no line end, no flush.
template <typename Tuple>
void print_variables(std::ostream& os, const std::vector<std::string>& names, const Tuple& values) {
    std::apply(
        [&](const auto&... value) {
            std::size_t i = 0;
            const std::size_t count = sizeof...(value);
            std::string text;
            [[maybe_unused]] auto print_one = [&](const auto& v) {
                text += i < names.size() ? names[i] : std::string();
                text += '=';
                text += value_text(v);
                if (++i < count) text += ',';
            };
            (print_one(value), ...);
            os << text;
        },
        values);
}

// Splits the names and prints the values under the trace lock.
template <typename... Values>
void trace_variables(std::ostream& os, std::string_view names, const Values&... values) {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    print_variables(os, split_names(names), std::forward_as_tuple(values...));
}

// Text of one value of a location: texts as they are ("<NULL>" for a null
// text), integers in decimal, flags as 1 or 0, anything else as traced.
template <typename T>
std::string location_value_text(const T& value) {
    using U = std::remove_cv_t<std::decay_t<T>>;
    if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        return cstr_to_string(value);
    } else if constexpr (std::is_same_v<U, const wchar_t*> || std::is_same_v<U, wchar_t*>) {
        return wcstr_to_string(value);
    } else {
        return value_text(value);
    }
}

// file, line, function and each further value, joined by ", ". No lock, no
// line end, no flush.
template <typename... Values>
void trace_location(std::ostream& os, const char* file, int line, const char* function,
                    const Values&... values) {
    std::string text = cstr_to_string(file);
    text += ", ";
    text += std::to_string(line);
    text += ", ";
    text += cstr_to_string(function);
    ((text += ", ", text += location_value_text(values)), ...);
    os << text;
}

}  // namespace qdu
