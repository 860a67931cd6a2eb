// Channel-list texts, unit prefixes, text conversion and the normalised
// Lanczos kernel shared across the program. None keeps state between calls.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "qdu_util.h"

// Largest channel count of any amplifier (or paired handle): channel lists
// never hold more entries than this.
constexpr int max_channel_count = 384;

struct SiPrefix {
    SiPrefix(double scale, std::string prefix) : scale(scale), prefix(std::move(prefix)) {}
    double scale;        // the value is divided by this
    std::string prefix;  // written in front of the unit; empty for scale 1
};

// Parses "1,3,5-8": items split at ',' (empty ones dropped), each a number or
// an inclusive range "a-b". Every channel gets offset added; the result is
// sorted without duplicates. Any invalid item, a range end below its start, a
// range wider than max_channel_count or more than max_channel_count channels in
// all gives an empty list.
std::vector<int> parse_channel_list(const QString& text, int offset);

// The inverse: runs of consecutive numbers as "first-last", joined by ','.
std::string format_channel_list(const std::vector<int>& channels);

// Sorts ascending and drops repeated values.
void sort_unique(std::vector<int>& values);

// The prefix for showing value with its unit (0 and NaN give scale 1); micro
// is the micro sign.
SiPrefix si_prefix(double value);

// A device's label of a value and its unit (" 0.01uF") as the program shows
// it: trimmed, one blank between number and unit, the micro sign for micro
// ("0.01 \u00b5F"). A label that does not start with a number only loses its
// outer blanks.
QString unit_label_text(const QString& label);

// Each 16-bit unit cut to its low 8 bits; embedded zeros stay.
std::string wstring_to_string(const std::wstring& text);
// wcstr_to_string, copy_string, copy_wstring, narrow_copy and make_box_kernel
// come from the library's utility unit (qdu_util.h), built into the program.

// Windowed-sinc low-pass kernel of cut-off period width (samples) with quality
// lobes, normalised to unit sum. Empty for a width that is not a positive
// finite number, a quality below 1, or more taps than the library accepts.
std::vector<double> lanczos_kernel(double width, int quality);

// Why the simulated FPGA boards' library built no board from its device file
// (the file's line and what is wrong with it); empty when it built them, or
// when that library is not loaded.
std::string simulated_boards_error();
