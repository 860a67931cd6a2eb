/*
 * Builds the text that traces show for enumerations, pointers, public records and segment arrays.
 * A function that writes a record's fields opens a classic-locale stream and hands
 * qdu::trace_variables one comma-separated name string plus the matching values; that call splits
 * the names, formats each value by its type and joins the pairs. When a traced value is itself a
 * record or points to one, the header's value_text and pointer_text come back here through
 * detail::record_text. trace_variables takes the recursive trace_mutex, so a thread that already
 * holds it, such as one printing an entry line, can build these texts too.
 */
#include "qdu_format.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Indexed by the numeric value of PELMORA_REGISTER, so the order must follow the enumerators'
// values from 0 without gaps. A misplaced entry would mislabel registers without any error.
const char* const register_names[] = {
    "PELMORA_REG_CFAST",   "PELMORA_REG_CSLOW_A", "PELMORA_REG_CSLOW_B",   "PELMORA_REG_CSLOW_C",
    "PELMORA_REG_CSLOW_D", "PELMORA_REG_RSERIES", "PELMORA_REG_LEAK",      "PELMORA_REG_JP",
    "PELMORA_REG_JP_FINE", "PELMORA_REG_LEAK_FINE", "PELMORA_REG_ICMD_OFFSET",
};

// Same rule as register_names: entry i names the PELMORA_HW_MODEL of value i.
const char* const hw_model_names[] = {
    "PELMORA_HW_MODEL_AUTO_DETECT", "PELMORA_HW_MODEL_KORVAL",  "PELMORA_HW_MODEL_KORVAL_PLUS",
    "PELMORA_HW_MODEL_ZUK",         "PELMORA_HW_MODEL_GORLANDE", "PELMORA_HW_MODEL_SALVINE",
    "PELMORA_HW_MODEL_MERIDO",      "PELMORA_HW_MODEL_VESKA",   "PELMORA_HW_MODEL_BELNOR",
    "PELMORA_HW_MODEL_OBRIVAN",     "PELMORA_HW_MODEL_NIXO",
};

// N comes from the array itself, so adding a name widens the accepted range with no constant to
// update. The prefix has to end in an open parenthesis, since only the closing one is added here:
// with the 11 register names, 11 gives PELMORA_REG_(0xb) and -1 gives PELMORA_REG_(0xffffffff).
template <std::size_t N>
std::string name_or_fallback(const char* const (&names)[N], int value, const char* fallback_prefix) {
    if (value >= 0 && static_cast<std::size_t>(value) < N) return names[value];
    return std::string(fallback_prefix) + to_hex_string(value) + ")";
}

}  // namespace

std::string to_hex_string(int value) {
    // Room for 0x, at most eight digits and the terminator, 11 characters in all.
    char text[16];
    // The cast supplies the type PRIx32 expects and shows negative values in two's complement: -2
    // becomes 0xfffffffe.
    std::snprintf(text, sizeof text, "0x%" PRIx32, static_cast<std::uint32_t>(value));
    return text;
}

std::string register_name(PELMORA_REGISTER value) {
    return name_or_fallback(register_names, static_cast<int>(value), "PELMORA_REG_(");
}

std::string hw_model_name(PELMORA_HW_MODEL value) {
    return name_or_fallback(hw_model_names, static_cast<int>(value), "PELMORA_HW_MODEL_(");
}

// Names and values are matched by position alone, so a field added to one list must be added to
// the other at the same place. split_names keeps the blank after each comma, which turns the bare
// commas of print_variables into comma and blank.
std::string reg_props_to_string(pelmora_reg_props regprops) {
    std::ostringstream os = qdu::text_stream();
    // text_field passes the array's capacity along with the text, so a label that fills its array
    // needs no terminator. The cast makes v_divisions print as a decimal number whatever integer
    // type the field has.
    qdu::trace_variables(os,
                         "regprops.label, regprops.units, regprops.supported, regprops.can_be_disabled, "
                         "regprops.v_min, regprops.v_max, regprops.v_lsb, regprops.v_divisions, "
                         "regprops.v_default, regprops.pct_lsb",
                         qdu::text_field(regprops.label), qdu::text_field(regprops.units), regprops.supported,
                         regprops.can_be_disabled, regprops.v_min, regprops.v_max, regprops.v_lsb,
                         static_cast<unsigned int>(regprops.v_divisions), regprops.v_default, regprops.pct_lsb);
    return os.str();
}

// The 41 fields go out in four groups of ten and a last one alone, which keeps each name list
// short enough to compare with its values.
std::string hw_props_to_string(pelmora_hw_props p) {
    std::ostringstream os = qdu::text_stream();
    qdu::trace_variables(os,
                         "hwprops.hw_model, hwprops.device_name, hwprops.serial_number, hwprops.hwvers, "
                         "hwprops.nchans, hwprops.nslots, hwprops.nsources, hwprops.ngains, hwprops.ncslows, "
                         "hwprops.n_utility_dacs",
                         p.hw_model, qdu::text_field(p.device_name), qdu::text_field(p.serial_number), p.hwvers,
                         p.nchans, p.nslots, p.nsources, p.ngains, p.ncslows, p.n_utility_dacs);
    // print_variables ends without a comma and the next list starts without a blank, so the
    // separator between groups is written by hand. Without it the value of n_utility_dacs would
    // run into hwprops.nstimuli.
    os << ", ";
    qdu::trace_variables(os,
                         "hwprops.nstimuli, hwprops.max_stimulus_segments, hwprops.supports_async_stimulus, "
                         "hwprops.supports_oscope, hwprops.supports_vcmd, hwprops.stimulus_value_min, "
                         "hwprops.stimulus_value_max, hwprops.stimulus_value_lsb, hwprops.stimulus_ramp_step_size, "
                         "hwprops.supports_icmd",
                         p.nstimuli, p.max_stimulus_segments, p.supports_async_stimulus, p.supports_oscope,
                         p.supports_vcmd, p.stimulus_value_min, p.stimulus_value_max, p.stimulus_value_lsb,
                         p.stimulus_ramp_step_size, p.supports_icmd);
    os << ", ";
    qdu::trace_variables(os,
                         "hwprops.stimulus_segment_duration_max, hwprops.stimulus_segment_duration_lsb, "
                         "hwprops.stimulus_delta_count_max, hwprops.stimulus_repeat_count_max, "
                         "hwprops.stimulus_ramp_steps_max, hwprops.supports_zap, hwprops.zap_value_min, "
                         "hwprops.zap_value_max, hwprops.zap_value_lsb, hwprops.supports_bessel",
                         p.stimulus_segment_duration_max, p.stimulus_segment_duration_lsb,
                         p.stimulus_delta_count_max, p.stimulus_repeat_count_max, p.stimulus_ramp_steps_max,
                         p.supports_zap, p.zap_value_min, p.zap_value_max, p.zap_value_lsb, p.supports_bessel);
    os << ", ";
    qdu::trace_variables(os,
                         "hwprops.bessel_value_min, hwprops.bessel_value_max, hwprops.utility_dac_min, "
                         "hwprops.utility_dac_max, hwprops.utility_dac_lsb, hwprops.sample_period_min, "
                         "hwprops.sample_period_max, hwprops.sample_period_lsb, hwprops.bits_per_sample, "
                         "hwprops.user_config_count",
                         p.bessel_value_min, p.bessel_value_max, p.utility_dac_min, p.utility_dac_max,
                         p.utility_dac_lsb, p.sample_period_min, p.sample_period_max, p.sample_period_lsb,
                         p.bits_per_sample, p.user_config_count);
    os << ", ";
    qdu::trace_variables(os, "hwprops.user_config_name", qdu::text_field(p.user_config_name));
    return os.str();
}

std::string stimulus_segment_to_string(pelmora_stimulus_segment s) {
    std::ostringstream os = qdu::text_stream();
    // Surplus names are dropped and a value without a name prints as a bare =value, so a mismatch
    // shows up only in the text, not at compile time.
    qdu::trace_variables(os,
                         "segment.type, segment.value, segment.value_delta, segment.duration, "
                         "segment.duration_delta, segment.ramp_steps",
                         s.type, s.value, s.value_delta, s.duration, s.duration_delta, s.ramp_steps);
    return os.str();
}

// The first six fields repeat those of the plain segment; a change to them belongs in both
// functions if the two texts are to stay alike.
std::string stimulus_segment_ex_to_string(pelmora_stimulus_segment_ex s) {
    std::ostringstream os = qdu::text_stream();
    qdu::trace_variables(os,
                         "segment.type, segment.value, segment.value_delta, segment.duration, "
                         "segment.duration_delta, segment.ramp_steps, segment.digital_out, segment.slew",
                         s.type, s.value, s.value_delta, s.duration, s.duration_delta, s.ramp_steps,
                         s.digital_out, s.slew);
    return os.str();
}

std::string system_monitor_result_to_string(pelmora_system_monitor_result r) {
    std::ostringstream os = qdu::text_stream();
    qdu::trace_variables(os,
                         "result.label, result.units, result.board_index, result.board_result_index, "
                         "result.value, result.value_expected, result.value_expected_min, "
                         "result.value_expected_max",
                         qdu::text_field(r.label), qdu::text_field(r.units), r.board_index,
                         r.board_result_index, r.value, r.value_expected, r.value_expected_min,
                         r.value_expected_max);
    return os.str();
}

namespace qdu {

// A stored null text pointer in a label out-parameter at 0x7f10 therefore reads 0(0x7f10) in
// pointer_text.
std::string address_text(const void* address) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    if (value == 0) return "0";
    // Holds 0x, the 16 digits of a 64-bit address and the terminator, 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
    return text;
}

// 0.5 stays 0.5, 1234.567 becomes 1234.57 and 1234567 becomes 1.23457e+06.
std::string double_text(double value) {
    std::ostringstream os = text_stream();
    os << value;
    return os.str();
}

// The pieces are copies, so they outlive the view passed in; scoped_variable_tracer keeps them for
// its second printing.
std::vector<std::string> split_names(std::string_view names) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = names.find(',', start);
        if (comma == std::string_view::npos) {
            // After a trailing comma start equals the length, which substr accepts and answers
            // with an empty piece, so n commas give n + 1 names.
            pieces.emplace_back(names.substr(start));
            return pieces;
        }
        pieces.emplace_back(names.substr(start, comma - start));
        start = comma + 1;
    }
}

namespace detail {

// This overload set lets value_text and pointer_text format a record by its type alone. A new
// record type needs an overload here, its declaration in the header and an entry in is_record_v,
// or tracing it does not compile.
std::string record_text(const pelmora_reg_props& record) { return reg_props_to_string(record); }
std::string record_text(const pelmora_hw_props& record) { return hw_props_to_string(record); }
std::string record_text(const pelmora_stimulus_segment& record) { return stimulus_segment_to_string(record); }
std::string record_text(const pelmora_stimulus_segment_ex& record) {
    return stimulus_segment_ex_to_string(record);
}
std::string record_text(const pelmora_system_monitor_result& record) {
    return system_monitor_result_to_string(record);
}

// The fields are written here directly, under the same hwprops prefix that hw_props_to_string
// uses.
std::string record_text(const pelmora_hw_props_ex_01& record) {
    std::ostringstream os = text_stream();
    trace_variables(os, "hwprops.supports_hpf, hwprops.hpf_value_min, hwprops.hpf_value_max", record.supports_hpf,
                    record.hpf_value_min, record.hpf_value_max);
    return os.str();
}

std::string record_text(const pelmora_lib_props& record) {
    std::ostringstream os = text_stream();
    trace_variables(os, "libprops.description, libprops.v_maj, libprops.v_min, libprops.v_dot",
                    text_field(record.description), record.v_maj, record.v_min, record.v_dot);
    return os.str();
}

// Only the two to_string overloads below instantiate this template, so it can stay out of the
// header.
template <typename Segment>
std::string array_text(const trace_array<Segment>& segments) {
    std::string text = "\n[\n";
    // trace_array sets first equal to last for a null array or a count of zero or less; the loop
    // is then skipped and only the brackets remain.
    for (const Segment* s = segments.first; s < segments.last; ++s) {
        text += "  ";
        text += record_text(*s);
        // The last element gets its comma too.
        text += ",\n";
    }
    text += "];";
    return text;
}

}  // namespace detail

// These four give the record followed by its address in parentheses, or <NULL>(0) for a null
// pointer.
std::string to_string(const pelmora_lib_props* libprops) { return pointer_text(libprops); }
std::string to_string(const pelmora_hw_props_ex_01* hwprops) { return pointer_text(hwprops); }
std::string to_string(const pelmora_stimulus_segment* segment) { return pointer_text(segment); }
std::string to_string(const pelmora_stimulus_segment_ex* segment) { return pointer_text(segment); }

// value_text gets here through its trace_array branch.
std::string to_string(const trace_array<pelmora_stimulus_segment>& segments) {
    return detail::array_text(segments);
}

std::string to_string(const trace_array<pelmora_stimulus_segment_ex>& segments) {
    return detail::array_text(segments);
}

}  // namespace qdu
