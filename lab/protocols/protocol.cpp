/*
 * Turns a protocol into keyword lines and back. Writing emits the settings in a fixed order, then
 * the stimulus count and blocks, then an end mark; reading accepts the keywords in any order and
 * dispatches on the first word of each line. Stimulus blocks are delegated to Stimulus, while
 * small helpers translate modes, trigger sources and durations. Reading and loading both work on a
 * copy that replaces the object at the very end, so an error on the way leaves the protocol as it
 * was.
 */
#include "protocols/protocol.h"

#include <QString>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "protocols/text_format.h"
#include "shell/helpers.h"

namespace {

// The position in the table is the mode number, so the order is part of the meaning. The
// converters below repeat the bound 4, which must change together with the table.
const char* const mode_texts[] = {"gap_free", "fixed_length_events", "variable_length_events", "oscilloscope",
                                  "episodic"};
// Indexed by trigger source in the same way, with the bound 2 repeated in its converters.
const char* const trigger_texts[] = {"internal", "external_rising", "external_falling"};

// Text made up of blanks gives "". Otherwise inner blanks survive: "  a b " has first = 2 and last
// = 4, so three characters, "a b", remain.
std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// After a keyword has been extracted, the blank behind it is still in the stream, so the result
// normally starts with it. Callers strip it as their field requires.
std::string rest_of_line(std::istream& in) {
    std::string rest;
    read_line(in, rest);
    return rest;
}

// Free text stays on its own line: line breaks inside it become blanks.
std::string one_line(std::string text) {
    for (char& ch : text)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return text;
}

std::string unreadable(const std::string& keyword) {
    return "The protocol file holds a value that could not be read: " + keyword;
}

}  // namespace

// Starts with one default stimulus, to match the single default holding level.
Protocol::Protocol() : stimuli(1) {}

// A mode outside 0 to 4 becomes "invalid", which acquireModeFromText turns into 0 on the way back.
std::string Protocol::acquireModeToText(int mode) {
    return mode >= 0 && mode <= 4 ? mode_texts[mode] : "invalid";
}

// Unknown text is not reported; it yields 0, the same result as "gap_free".
int Protocol::acquireModeFromText(const std::string& text) {
    for (int i = 0; i <= 4; ++i)
        if (text == mode_texts[i]) return i;
    return 0;
}

std::string Protocol::triggerSourceToText(int source) {
    return source >= 0 && source <= 2 ? trigger_texts[source] : "invalid";
}

int Protocol::triggerSourceFromText(const std::string& text) {
    for (int i = 0; i <= 2; ++i)
        if (text == trigger_texts[i]) return i;
    return 0;
}

// Out-of-range types share the text "Off" with type 0, so the text alone cannot tell them apart.
std::string Protocol::waveformTypeToText(int type) {
    static const char* const texts[] = {"Off", "Step", "Ramp", "Pulse train", "Biphasic train", "Triangle train",
                                        "Cosine train"};
    return type >= 0 && type <= 6 ? texts[type] : "Off";
}

// Hours are not wrapped at 24 and grow past two digits when needed. For 3723500000 us the fraction
// is 500000 and the seconds are 3723, giving "01:02:03.500000".
std::string format_duration(std::chrono::microseconds duration) {
    long long us = duration.count();
    std::string sign;
    unsigned long long magnitude = static_cast<unsigned long long>(us);
    if (us < 0) {
        sign = "-";
        // Negating in unsigned arithmetic also works for the most negative count, whose positive
        // value does not fit the signed type.
        magnitude = 0ULL - magnitude;
    }
    const unsigned long long fraction = magnitude % 1000000ULL;
    const unsigned long long seconds = magnitude / 1000000ULL;
    char text[64];
    std::snprintf(text, sizeof text, "%s%02llu:%02llu:%02llu", sign.c_str(), seconds / 3600, (seconds / 60) % 60,
                  seconds % 60);
    std::string out = text;
    if (fraction != 0) {
        std::snprintf(text, sizeof text, ".%06llu", fraction);
        out += text;
    }
    return out;
}

// Accepts an optional sign, then hours, minutes and seconds, then an optional fraction. The output
// is assigned after every check has passed, so a false result leaves duration untouched.
bool parse_duration(const std::string& text, std::chrono::microseconds& duration) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Reads at most max_digits digits and advances the shared position. In "1:234:05" the minutes
    // stop after "23", and the colon check then fails on the "4".
    auto digits = [&](std::size_t max_digits, unsigned long long& value) {
        const std::size_t start = i;
        value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < max_digits)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        return i > start;
    };
    unsigned long long hours = 0, minutes = 0, seconds = 0;
    if (!digits(9, hours) || i >= text.size() || text[i++] != ':') return false;
    if (!digits(2, minutes) || i >= text.size() || text[i++] != ':') return false;
    if (!digits(2, seconds) || minutes > 59 || seconds > 59) return false;
    unsigned long long fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::size_t count = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Digits past the sixth are counted but dropped, so ".1234567" gives 123456 without
            // rounding. Short fractions are padded below: ".5" becomes 500000.
            if (count < 6) fraction = fraction * 10 + static_cast<unsigned>(text[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0) return false;
        for (; count < 6; ++count) fraction *= 10;
    }
    if (i != text.size()) return false;
    // The nine-digit limit on hours keeps the total near 3.6e18 microseconds at most, which fits a
    // signed 64-bit count.
    const long long us = static_cast<long long>(((hours * 60 + minutes) * 60 + seconds) * 1000000ULL + fraction);
    duration = std::chrono::microseconds(negative ? -us : us);
    return true;
}

// The returned text is empty in every case; a failed write shows in the state of the stream, which
// save() checks.
std::string Protocol::write(std::ostream& out) const {
    ClassicNumbers classic(out);
    // A caller may hand over a stream still set to hexadecimal, while read() expects these
    // integers in decimal.
    out << std::dec;
    out << "acquire_mode " << acquireModeToText(acquire_mode) << '\n';
    out << "acquire_forever " << (acquire_forever ? 1 : 0) << '\n';
    out << "acquire_duration " << format_duration(acquire_duration) << '\n';
    out << "amplifier_mode " << one_line(amplifier_mode) << '\n';
    out << "sampling_rate " << sampling_rate << '\n';
    out << "acquire_from_all_channels " << (acquire_from_all_channels ? 1 : 0) << '\n';
    if (!channels_to_acquire.empty()) out << "channels_to_acquire " << format_channel_list(channels_to_acquire) << '\n';
    // The order of these lines is the output index: read() appends each level as it meets it.
    for (double v : holding_voltage) out << "holding_voltage " << v << '\n';
    out << "digital_out " << digital_out << '\n';
    out << "trial_delay " << trial_delay << '\n';
    out << "runs_per_trial " << runs_per_trial << '\n';
    out << "sweeps_per_run " << sweeps_per_run << '\n';
    out << "sweep_duration " << sweep_duration << '\n';
    out << "run_s2s_interval " << run_s2s_interval << '\n';
    out << "sweep_s2s_interval " << sweep_s2s_interval << '\n';
    out << "enable_averaging " << (enable_averaging ? 1 : 0) << '\n';
    out << "trigger_source " << triggerSourceToText(trigger_source) << '\n';
    for (const std::string& c : comments) out << "comment " << one_line(c) << '\n';
    // The count has to precede the blocks, since the reader sizes its list from it before parsing
    // any.
    out << '\n' << "stimuli " << stimuli.size() << '\n' << '\n';
    for (const Stimulus& s : stimuli) {
        s.write(out);
        out << '\n';
    }
    out << "protocol_end\n";
    out.flush();
    return "";
}

std::string Protocol::save(const std::string& path) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    if (!out) return "Protocol file could not be saved.";
    write(out);
    // Closing flushes the buffer, so a late write error, such as a full disk, shows up in the
    // check after it. file_name changes once that check has passed.
    out.close();
    if (!out) return "Protocol file could not be saved.";
    file_name = path;
    return "";
}

std::string Protocol::load(const std::string& path) {
    std::error_code ec;
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    // On some platforms a directory opens as a stream without error, hence the extra test. The
    // error_code form keeps that test from throwing.
    if (!in || std::filesystem::is_directory(std::filesystem::path(path), ec))
        return "Protocol file could not be opened.";
    Protocol loaded(*this);
    const std::string error = loaded.read(in);
    if (!error.empty()) return error;
    loaded.file_name = path;
    *this = std::move(loaded);
    return "";
}

// The count is checked before the resize, so a damaged number cannot trigger a huge allocation. An
// error in a later block leaves the earlier ones already changed; read() shields its object by
// calling this on a copy. Zero is accepted.
std::string Protocol::readStimuli(std::istream& in, int n) {
    if (n < 0 || n > max_protocol_stimuli) return "The protocol file names an invalid number of stimuli.";
    stimuli.resize(static_cast<std::size_t>(n));
    for (Stimulus& s : stimuli) {
        const std::string error = s.read(in);
        if (!error.empty()) return error;
    }
    return "";
}

// Single values start from the current protocol, so a keyword absent from the text keeps its
// present value. The lists start empty, because their entries are appended and would otherwise
// pile up behind the old ones.
std::string Protocol::read(std::istream& in) {
    ClassicNumbers classic(in);
    Protocol p(*this);
    p.holding_voltage.clear();
    p.comments.clear();
    p.channels_to_acquire.clear();
    p.stimuli.clear();

    for (;;) {
        // Peeking leaves the character in place, so a keyword keeps its first letter. Empty lines
        // and lines starting with ';' are dropped here.
        const int next = in.peek();
        if (next == std::char_traits<char>::eof()) break;
        if (next == '\n' || next == '\r' || next == ';') {
            skip_line(in);
            continue;
        }
        std::string word;
        if (!(in >> word)) break;
        // Protocol numbers are decimal wherever they stand; only the
        // stimulus blocks follow the hexadecimal rule.
        in >> std::dec;
        bool ok = true;
        // Set by branches that have consumed their whole line. Without it the skip at the end of
        // the loop would swallow the following line as well.
        bool line_done = false;
        if (word == "acquire_mode" || word == "trigger_source") {
            std::string text;
            ok = static_cast<bool>(in >> text);
            if (word == "acquire_mode")
                p.acquire_mode = acquireModeFromText(text);
            else
                p.trigger_source = triggerSourceFromText(text);
        } else if (word == "acquire_forever" || word == "acquire_from_all_channels") {
            long long number = 0;
            // Any nonzero number counts as true, so "2" switches the flag on.
            ok = static_cast<bool>(in >> number);
            (word == "acquire_forever" ? p.acquire_forever : p.acquire_from_all_channels) = number != 0;
        } else if (word == "acquire_duration") {
            std::string text;
            ok = (in >> text) && parse_duration(text, p.acquire_duration);
        } else if (word == "amplifier_mode") {
            p.amplifier_mode = trim(rest_of_line(in));
            line_done = true;
        } else if (word == "sampling_rate") {
            ok = read_double(in, p.sampling_rate);
        } else if (word == "trial_delay") {
            ok = read_double(in, p.trial_delay);
        } else if (word == "sweep_duration") {
            ok = read_double(in, p.sweep_duration);
        } else if (word == "run_s2s_interval") {
            ok = read_double(in, p.run_s2s_interval);
        } else if (word == "sweep_s2s_interval") {
            ok = read_double(in, p.sweep_s2s_interval);
        } else if (word == "runs_per_trial") {
            ok = read_int(in, p.runs_per_trial);
        } else if (word == "sweeps_per_run") {
            ok = read_int(in, p.sweeps_per_run);
        } else if (word == "channels_to_acquire") {
            p.channels_to_acquire = parse_channel_list(QString::fromStdString(rest_of_line(in)), 0);
            line_done = true;
        } else if (word == "holding_voltage") {
            double v = 0;
            ok = read_double(in, v);
            if (ok) p.holding_voltage.push_back(v);
        } else if (word == "digital_out") {
            ok = read_u32(in, p.digital_out);
        } else if (word == "enable_averaging") {
            ok = read_flag(in, p.enable_averaging);
        } else if (word == "comment") {
            std::string rest = rest_of_line(in);
            // Removes just the one separator that write() puts behind the keyword, so a comment's
            // own indentation survives a round trip.
            if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.erase(0, 1);
            p.comments.push_back(rest);
            line_done = true;
        } else if (word == "stimuli") {
            int n = 0;
            if (!read_int(in, n)) return unreadable(word);
            // Moves past the rest of the count line, so that the first block starts on a fresh
            // line.
            skip_line(in);
            const std::string error = p.readStimuli(in, n);
            if (!error.empty()) return error;
            line_done = true;
        } else if (word == "protocol_end") {
            // Whatever follows the end mark stays unread in the stream. The mark is optional:
            // running out of input ends the loop too.
            break;
        }
        if (!ok) return unreadable(word);
        // An unknown keyword matches no branch and arrives here with ok still true, so its line is
        // skipped without an error.
        if (!line_done) skip_line(in);
    }
    // Text without holding levels or stimuli still yields one of each, so the first element can be
    // relied on after a successful read.
    if (p.holding_voltage.empty()) p.holding_voltage.push_back(0.0);
    if (p.stimuli.empty()) p.stimuli.emplace_back();
    // Trailing blanks can make the last word extraction fail although the text was complete.
    // Clearing failbit keeps callers from taking that for an error; eofbit and badbit are
    // preserved.
    in.clear(in.rdstate() & ~std::ios_base::failbit);
    *this = std::move(p);
    return "";
}

// Floating-point values are compared exactly. A field added to the class must be added here by
// hand, or differences in it go unnoticed.
bool Protocol::operator==(const Protocol& o) const {
    return acquire_mode == o.acquire_mode && acquire_forever == o.acquire_forever &&
           acquire_duration == o.acquire_duration && amplifier_mode == o.amplifier_mode &&
           sampling_rate == o.sampling_rate && acquire_from_all_channels == o.acquire_from_all_channels &&
           channels_to_acquire == o.channels_to_acquire && holding_voltage == o.holding_voltage &&
           digital_out == o.digital_out && trial_delay == o.trial_delay && runs_per_trial == o.runs_per_trial &&
           sweeps_per_run == o.sweeps_per_run && sweep_duration == o.sweep_duration &&
           run_s2s_interval == o.run_s2s_interval && sweep_s2s_interval == o.sweep_s2s_interval &&
           enable_averaging == o.enable_averaging && trigger_source == o.trigger_source &&
           comments == o.comments && stimuli == o.stimuli;
}
