/*
 * Turns the text of a device file into a SimConfig, with one SimDevice per line that holds more
 * than blanks or a comment, and stops at the first error with a message that carries file and
 * line. loadSimConfig takes the path from the environment, loadSimConfigFile opens it and
 * parseSimConfig does the work. A key=value pair goes either through the range checks into the
 * cell parameters or, as plain text, into the device's field map. The number parsers are exported
 * so that code reading those fields can accept the same syntax.
 */
#include "sim_config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string_view>

namespace pelmora::sim {

namespace {

// The member pointer lets one loop in applyCellKey parse, check and store a numeric key. isCellKey
// walks the same table, so a new numeric key needs only a new row.
struct CellKey {
    const char* key;
    double CellParams::*field;
    bool positive;  // > 0 required; otherwise >= 0 (vj: any finite value)
    // When set, the sign check is skipped altogether and `positive` has no effect.
    bool signed_;
};

// The numeric cell keys and the member each one sets.
constexpr CellKey kCellKeys[] = {
    {"rs", &CellParams::rs, true, false},       {"rm", &CellParams::rm, true, false},
    {"cm", &CellParams::cm, true, false},       {"seal", &CellParams::seal, true, false},
    {"cpip", &CellParams::cpip, false, false},  {"vj", &CellParams::vj, false, true},
    {"noise", &CellParams::noise_rms, false, false},
};

// Matched exactly, case included. The "unknown device family" message spells the same names out by
// hand, so the two change together.
constexpr const char* kFamilies[] = {"fpga", "nixo", "stm32"};

// Counting '\r' as a space is what makes CRLF files work. '\n' is absent because readLine has
// already removed it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Keys that pass this test hold no control characters or quotes, so later messages print them
// without going through quoted().
bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

std::string quoted(std::string_view text) {
    constexpr std::size_t kMax = 40;
    std::string out = "'";
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would turn
    // into '?', spoiling UTF-8 text in messages.
    for (char c : text.substr(0, kMax))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (text.size() > kMax)
        out += "...";
    return out + "'";
}

// Expects a key that isCellKey accepted; another key would leave the loop with no effect and no
// error.
void applyCellKey(SimDevice& device, const std::string& key, const std::string& value,
                  const std::string& file, int line) {
    if (key == "cell") {
        if (value == "whole")
            device.cell.kind = CellKind::WholeCell;
        else if (value == "open")
            device.cell.kind = CellKind::Open;
        else if (value == "sealed")
            device.cell.kind = CellKind::Sealed;
        else
            throw std::runtime_error(
                simConfigError(file, line, "cell must be whole, open or sealed, not " + quoted(value)));
        return;
    }
    for (const CellKey& k : kCellKeys) {
        if (key != k.key)
            continue;
        double v = 0;
        // from_chars also reads "inf" and "nan", so a successful parse does not yet mean a finite
        // number.
        if (!parseSimNumber(value, v) || !std::isfinite(v))
            throw std::runtime_error(
                simConfigError(file, line, "'" + key + "' needs a finite number, not " + quoted(value)));
        // rs=0 fails because it must be above zero, cpip=0 passes, and vj=-0.004 skips the test
        // through signed_.
        if (!k.signed_ && (k.positive ? !(v > 0) : v < 0))
            throw std::runtime_error(simConfigError(
                file, line, "'" + key + "' must be " + (k.positive ? "positive" : "zero or more")));
        device.cell.*(k.field) = v;
        return;
    }
}

// Reads one line without its '\n'; false at the end of the input. A line
// longer than kMaxLine fails rather than growing without bound.
constexpr std::size_t kMaxLine = 64 * 1024;

bool readLine(std::istream& in, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    // Reading the buffer directly lets its exceptions reach the caller; istream::get would by
    // default swallow them and set badbit.
    std::streambuf* buf = in.rdbuf();
    if (buf == nullptr || !in.good())
        return false;
    for (;;) {
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // A last line without '\n' still counts as a line. The eofbit makes the following call
            // stop at the good() test.
            in.setstate(std::ios::eofbit);
            return !line.empty();
        }
        if (c == '\n')
            return true;
        // The newline test comes first, so a line of exactly 65536 characters passes and one more
        // character trips the limit. The rest stays unread, which is fine because the caller
        // throws.
        if (line.size() >= kMaxLine) {
            too_long = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
}

// "cell" is tested apart from the table because it takes a word, not a number.
bool isCellKey(const std::string& key) {
    if (key == "cell")
        return true;
    for (const CellKey& k : kCellKeys)
        if (key == k.key)
            return true;
    return false;
}

}  // namespace

std::string simConfigError(const std::string& file_name, int line, const std::string& what) {
    return file_name + ":" + std::to_string(line) + ": " + what;
}

bool parseSimNumber(const std::string& text, double& value) {
    if (text.empty())
        return false;
    long long integer = 0;
    // from_chars does not understand a 0x prefix, so hex text takes the integer path: "0x10" gives
    // 16.0.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!parseSimInteger(text, integer))
            return false;
        value = static_cast<double>(integer);
        return true;
    }
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars rejects a leading '+', so it is stepped over here.
    if (*first == '+')
        ++first;
    double v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
    // Requiring ptr == last refuses trailing text such as "12x"; `value` is written only after
    // success.
    if (ec != std::errc() || ptr != last || first == last)
        return false;
    value = v;
    return true;
}

bool parseSimInteger(const std::string& text, long long& value) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty())
        return false;
    unsigned long long u = 0;
    // Parsing as unsigned makes from_chars refuse a second sign, so "--5" and "0x-5" fail.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return false;
    constexpr unsigned long long kMax = 0x7fffffffffffffffULL;
    // The negative range reaches one further: -9223372036854775808 passes, 9223372036854775808
    // does not.
    if (u > kMax + (negative ? 1 : 0))
        return false;
    // Negating while still unsigned avoids signed overflow for the lowest long long.
    value = negative ? static_cast<long long>(0 - u) : static_cast<long long>(u);
    return true;
}

SimConfig parseSimConfig(std::istream& in, const std::string& file_name) {
    SimConfig config;
    config.from_file = true;
    std::string text;
    int line_no = 0;
    bool too_long = false;
    auto next = [&] {
        try {
            return readLine(in, text, too_long);
        } catch (const std::exception& e) {  // a stream buffer may throw (a directory, an I/O error)
            // line_no still counts the last line that was read, so the failing line is the next
            // one.
            throw std::runtime_error(simConfigError(file_name, line_no + 1, std::string("read error: ") + e.what()));
        }
    };
    while (next()) {
        ++line_no;
        if (too_long)
            throw std::runtime_error(simConfigError(file_name, line_no, "line too long"));
        // Drops a UTF-8 byte order mark, which would otherwise stick to the first family name.
        if (line_no == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);

        // Split into tokens; a token starting with '#' ends the line.
        std::vector<std::string> tokens;
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && isSpace(text[i]))
                ++i;
            // Only a '#' at the start of a token begins a comment: "serial=A#1 # spare" yields the
            // single token "serial=A#1".
            if (i >= text.size() || text[i] == '#')
                break;
            std::size_t start = i;
            while (i < text.size() && !isSpace(text[i]))
                ++i;
            tokens.emplace_back(text, start, i - start);
        }
        if (tokens.empty())
            continue;

        SimDevice device;
        device.line = line_no;
        device.cell = defaultCellParams(0);
        bool known = false;
        for (const char* f : kFamilies)
            known = known || tokens[0] == f;
        if (!known)
            throw std::runtime_error(simConfigError(
                file_name, line_no, "unknown device family " + quoted(tokens[0]) + " (fpga, nixo or stm32)"));
        device.family = tokens[0];

        std::set<std::string> seen;
        for (std::size_t t = 1; t < tokens.size(); ++t) {
            const std::string& token = tokens[t];
            // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c".
            const std::size_t eq = token.find('=');
            if (eq == std::string::npos || eq == 0)
                throw std::runtime_error(
                    simConfigError(file_name, line_no, "expected key=value, not " + quoted(token)));
            std::string key = token.substr(0, eq);
            std::string value = token.substr(eq + 1);
            for (char c : key)
                if (!isKeyChar(c))
                    throw std::runtime_error(simConfigError(file_name, line_no, "bad key " + quoted(key)));
            if (value.empty())
                throw std::runtime_error(simConfigError(file_name, line_no, "'" + key + "' has no value"));
            // Covers cell keys and fields alike. Without it a repeated cell key would overwrite
            // the earlier value, while the map would silently keep the first.
            if (!seen.insert(key).second)
                throw std::runtime_error(simConfigError(file_name, line_no, "duplicate key '" + key + "'"));
            if (isCellKey(key))
                applyCellKey(device, key, value, file_name, line_no);
            else
                device.fields.emplace(std::move(key), std::move(value));
        }
        config.devices.push_back(std::move(device));
    }
    // A stream that was already bad makes readLine return false at once and would otherwise pass
    // for an empty file.
    if (in.bad())
        throw std::runtime_error(simConfigError(file_name, line_no, "read error"));
    return config;
}

SimConfig loadSimConfigFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error(simConfigError(path, 0, "cannot open the simulated-device file"));
    return parseSimConfig(file, path);
}

SimConfig loadSimConfig() {
    const char* path = std::getenv(kSimConfigVariable);
    if (path == nullptr || *path == '\0')
        return SimConfig{};
    return loadSimConfigFile(path);
}

}  // namespace pelmora::sim
