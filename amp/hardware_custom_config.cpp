// Hardware: the site's custom amplifier configuration files. Gain resistances
// and labels, the stimulus range, compensation-register limits (or their
// removal) and boost settings, per amplifier serial and user configuration.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>

#include "hardware.h"
#include "qdu_util.h"

namespace DariduzUVO {

namespace {

// The names are relative, so they are looked up in the current directory, and in this order. A
// later file is applied on top of an earlier one, so it wins where both set the same value.
const char* const CONFIG_FILES[] = {"pelmora_custom_amp_config.txt", "yaconfig.sys", "yabconfig.sys"};

// The cast to unsigned char matters, because std::tolower is undefined for a negative char value.
std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A line without its carriage return.
bool readLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    // The files are opened in binary mode, so a "\r\n" ending arrives with its '\r'. Left in
    // place, "Version 1\r" would not equal "Version 1".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void skipRestOfLine(std::istream& in) { in.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); }

// The next word, also from a following line. A missing word fails the stream.
bool readWord(std::istream& in, std::string& word) { return static_cast<bool>(in >> word); }

// A whole word as a number, read as stream extraction reads it in the
// classic locale (a leading sign allowed; no "nan", "inf" or out-of-range
// value); anything else, and a non-finite value, fails the stream, which ends
// the parse.
template <typename T>
bool readNumber(std::istream& in, T& value) {
    std::string word;
    if (!readWord(in, word)) return false;
    std::istringstream text(word);
    // The decimal separator stays a point even where the global locale uses a comma.
    text.imbue(std::locale::classic());
    T parsed{};
    text >> parsed;
    // The peek refuses a word that is a number only at its start: "12abc" yields 12 but leaves
    // "abc", and "1.5" read as an int leaves ".5". The failure state is tested first because a
    // peek at an exhausted stream can itself set failbit.
    bool ok = !text.fail() && text.peek() == std::char_traits<char>::eof();
    if constexpr (std::is_floating_point_v<T>) ok = ok && std::isfinite(parsed);
    if (!ok) {
        in.setstate(std::ios::failbit);
        return false;
    }
    value = parsed;
    return true;
}

using DoubleSlot = DoubleRole Registers::*;

// Members are named by pointer to member, so one constant table serves the registers of each
// Hardware object.
struct RegisterKeyword {
    const char* keyword;
    DoubleSlot role;
};

// Searched in both directions: by keyword in parseCustomAmpConfig, and by register address in
// parseCustomRegisterConfig. Keywords must be written in lower case here, since the word from the
// file is lowered before the comparison.
const RegisterKeyword REGISTER_KEYWORDS[] = {
    {"leak", &Registers::leak},        {"leak_fine", &Registers::leak_fine}, {"rseries", &Registers::rseries},
    {"cfast", &Registers::cfast},      {"cslowa", &Registers::cslow_a},      {"cslowb", &Registers::cslow_b},
    {"cslowc", &Registers::cslow_c},   {"cslowd", &Registers::cslow_d},      {"jp", &Registers::jp},
    {"jp_fine", &Registers::jp_fine},  {"iadj", &Registers::icmd_adj},
};

}  // namespace

std::string Hardware::loadCustomAmpConfig() {
    // The status of each file is dropped, so a missing or refused file does not keep the next one
    // from being read.
    for (const char* name : CONFIG_FILES) loadCustomAmpConfigFile(name);
    return "Ok";
}

std::string Hardware::loadCustomAmpConfigFile(const std::string& filename) {
    std::ifstream file(filename, std::ios::binary);
    if (!file.is_open()) return "Could not open amplifier config file.";

    std::string line;
    // If the file ends during this loop, line is left empty or holds a comment, and the header
    // comparison below refuses either.
    while (readLine(file, line) && (line.empty() || line[0] == ';')) {
    }
    if (line != "PelmoraCustomAmpConfig") return "Not a valid stimulus.";
    if (!readLine(file, line) || line != "Version 1")
        return "The version of the stimulus is not compatible with this version of PelmoraLab";
    return parseCustomAmpConfig(file);
}

std::string Hardware::parseCustomAmpConfig(std::istream& in) {
    // The search is bounded by PELMORA_TEXT_SIZE, so a serial that fills the whole array without a
    // terminator is still read correctly.
    const std::string serial = narrow(std::wstring(
        hw_props.serial_number, std::find(hw_props.serial_number, hw_props.serial_number + PELMORA_TEXT_SIZE, L'\0')));
    // Both filters start open: settings placed before the first "amplifier" line apply whatever
    // the serial.
    bool amplifier_applies = true;
    bool config_applies = true;

    // Every pass consumes at least one character or ends, so the loop ends.
    while (in) {
        const int first = in.peek();
        if (first == std::char_traits<char>::eof()) break;
        if (first == '\n' || first == '\r' || first == ';') {
            skipRestOfLine(in);
            continue;
        }
        std::string keyword;
        if (!readWord(in, keyword)) break;
        keyword = lowerCase(keyword);

        if (keyword == "amplifier") {
            std::string wanted;
            if (!readWord(in, wanted)) break;
            amplifier_applies = wanted == serial;
            // A new amplifier section starts with no configuration filter. Otherwise a
            // "user_config" that did not match in the previous section would go on hiding the
            // lines of this one.
            config_applies = true;
        } else if (keyword == "user_config") {
            // In another amplifier's section the number is not read at all, so a malformed one
            // there does not end the parse.
            if (amplifier_applies) {
                int wanted = 0;
                if (!readNumber(in, wanted)) break;
                config_applies = wanted == config_code;
            }
        } else if (amplifier_applies && config_applies) {
            if (keyword == "gain") {
                int index = 0;
                double resistance = 0.0;
                std::string label;
                // All three words are read before anything is stored, so a malformed line changes
                // no gain. The label is a single word and cannot contain spaces.
                if (!readNumber(in, index) || !readNumber(in, resistance) || !readWord(in, label)) break;
                if (index >= 0 && index < hw_props.ngains) {
                    const auto i = static_cast<std::size_t>(index);
                    // The tables grow just far enough for the index: index 3 with an empty table
                    // gives four entries, the first three 0.0.
                    if (gain_resistances.size() <= i) gain_resistances.resize(i + 1, 0.0);
                    if (gain_labels.size() <= i) gain_labels.resize(i + 1);
                    gain_resistances[i] = resistance;
                    gain_labels[i] = widen(label);
                }
            } else if (keyword == "stimulus") {
                double min = 0.0, max = 0.0;
                int steps = 0;
                if (!readNumber(in, min) || !readNumber(in, max) || !readNumber(in, steps)) break;
                // Without steps the resolution would be infinite, and a range
                // must not run backwards: such a line is ignored.
                if (steps > 0 && min <= max) {
                    hw_props.stimulus_value_min = min;
                    hw_props.stimulus_value_max = max;
                    // The steps are intervals across the range: -500 to 500 in 1000 steps gives a
                    // resolution of 1.0.
                    hw_props.stimulus_value_lsb = (max - min) / steps;
                }
            } else if (keyword == "boost") {
                parseCustomBoostConfig(in);
            } else {
                const auto* entry = std::find_if(std::begin(REGISTER_KEYWORDS), std::end(REGISTER_KEYWORDS),
                                                 [&](const RegisterKeyword& k) { return keyword == k.keyword; });
                if (entry != std::end(REGISTER_KEYWORDS)) parseCustomRegisterConfig(in, (registers.*entry->role).get());
            }
        }
        // A failed number or a missing word in any branch ends the parse here; settings applied
        // from earlier lines stay in force.
        if (!in) break;
        skipRestOfLine(in);
    }
    return "";
}

void Hardware::parseCustomRegisterConfig(std::istream& in, IRegisterDouble* reg) {
    double min = 0.0, max = 0.0;
    std::string units, action;
    // All four words are required, even for "disable", where the range and units then go unused.
    // They are read before the register is looked at, so the stream advances the same way for an
    // absent register.
    if (!readNumber(in, min) || !readNumber(in, max) || !readWord(in, units) || !readWord(in, action)) return;

    // The shared placeholder stands for every absent register: it is left alone.
    if (!reg || reg == registers.nullDouble.get()) return;
    // Disabling replaces the slot in registers, not the register object, so the slot is found
    // again from the register's address.
    DoubleRole* role = nullptr;
    for (const RegisterKeyword& k : REGISTER_KEYWORDS) {
        if ((registers.*k.role).get() == reg) {
            role = &(registers.*k.role);
            break;
        }
    }
    if (lowerCase(action) == "disable") {
        if (role) registers.setPlaceholder(*role);
        return;
    }
    if (min > max) return;  // a range running backwards is ignored
    reg->setRange(min, max);
    reg->setUnits(widen(units));
}

void Hardware::parseCustomBoostConfig(std::istream& in) {
    int channel = 0, gain_index = 0, enable = 0;
    double lpf = 0.0, gain = 0.0, freq = 0.0;
    if (!readNumber(in, channel) || !readNumber(in, gain_index) || !readNumber(in, enable) ||
        !readNumber(in, lpf) || !readNumber(in, gain) || !readNumber(in, freq))
        return;
    // In the file -1 stands for all channels.
    if (channel == -1) channel = ALL_CHANNELS;
    // checkChannel refuses by throwing. The exception ends here, so a line with a bad channel is
    // ignored and the parse goes on with the next line.
    try {
        checkChannel(channel, true);
    } catch (PELMORA_ERRNUM) {
        return;
    }
    if (gain_index < 0 || gain_index >= hw_props.ngains) return;

    const auto nchans = static_cast<std::size_t>(hw_props.nchans);
    const auto ngains = static_cast<std::size_t>(hw_props.ngains);
    // The table is only ever enlarged, so boost settings stored by earlier lines survive.
    if (boost_table.size() < nchans) boost_table.resize(nchans);
    for (auto& by_gain : boost_table)
        if (by_gain.size() < ngains) by_gain.resize(ngains);

    int first = 0, last = 0;
    getChannelRange(channel, first, last);
    for (int c = first; c < last; ++c)
        boost_table[static_cast<std::size_t>(c)][static_cast<std::size_t>(gain_index)] = {enable != 0, lpf, gain, freq};
}

}  // namespace DariduzUVO
