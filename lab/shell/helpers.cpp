/*
 * Helpers that answer bad input with an empty result instead of an exception or a message box, so
 * callers of the parser and the kernel test for emptiness. The two channel-list directions meet in
 * sort_unique, which gives both ascending order without repeats. The other functions work on their
 * arguments alone, except simulated_boards_error, which asks the dynamic loader about libraries
 * already in the process.
 */
#include "shell/helpers.h"

#include <QStringList>
#include <algorithm>
#include <cmath>
#include <sstream>
#include <filesystem>

#include <dlfcn.h>

#include "pelmora_amp.h"
#include "qdu_util.h"

namespace {

// Accepts decimal text that fits an int; empty text fails. The value is handed back as long long
// so that the caller's range and offset arithmetic cannot overflow.
bool to_channel(const QString& piece, long long& value) {
    bool ok = false;
    const int v = piece.toInt(&ok, 10);
    value = v;
    return ok;
}

}  // namespace

// std::unique drops only neighbouring repeats, so the sort has to come first: 5,3,5 becomes 3,5,5
// and then 3,5.
void sort_unique(std::vector<int>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

std::vector<int> parse_channel_list(const QString& text, int offset) {
    std::vector<int> result;
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& item : items) {
        // Empty ends are kept so that "5-" yields two pieces and fails on the empty one instead of
        // passing as 5. "-5" fails the same way, so a negative channel cannot be entered.
        const QStringList ends = item.split(QLatin1Char('-'), Qt::KeepEmptyParts);
        long long first = 0;
        long long last = 0;
        if (ends.size() == 1) {
            if (!to_channel(ends[0], first)) return {};
            last = first;
        } else if (ends.size() == 2) {
            if (!to_channel(ends[0], first) || !to_channel(ends[1], last) || last < first) return {};
        } else {
            return {};
        }
        // Tested before the loop, so a huge range is refused without filling memory. 0-383 passes
        // with 384 channels, 0-384 does not.
        if (last - first >= max_channel_count) return {};
        for (long long c = first; c <= last; ++c) {
            const long long shifted = c + offset;
            // The sum is checked while still long long: channel 2147483647 with offset 1 would not
            // fit the int it is cast to.
            if (shifted < INT32_MIN || shifted > INT32_MAX) return {};
            result.push_back(static_cast<int>(shifted));
        }
        // Keep the working list bounded however many items the text holds.
        if (result.size() > static_cast<std::size_t>(max_channel_count)) {
            // Repeats do not count against the limit, so they are removed before the list is
            // judged too long.
            sort_unique(result);
            if (result.size() > static_cast<std::size_t>(max_channel_count)) return {};
        }
    }
    sort_unique(result);
    return result;
}

std::string format_channel_list(const std::vector<int>& channels) {
    if (channels.empty()) return "";
    std::vector<int> sorted = channels;
    sort_unique(sorted);
    std::ostringstream out;
    // The classic locale writes 1000 without digit grouping; a grouping comma would read back as
    // two items.
    out.imbue(std::locale::classic());
    std::size_t i = 0;
    while (i < sorted.size()) {
        // j runs on to the last number of the run that starts at i: 1,2,3,7 gives "1-3" and then
        // "7". The comparison is widened so that adding 1 to the largest int cannot overflow.
        std::size_t j = i;
        while (j + 1 < sorted.size() && static_cast<long long>(sorted[j + 1]) == static_cast<long long>(sorted[j]) + 1) ++j;
        if (i > 0) out << ',';
        out << sorted[i];
        if (j > i) out << '-' << sorted[j];
        i = j + 1;
    }
    return out.str();
}

SiPrefix si_prefix(double value) {
    const double a = value > 0 ? value : -value;
    // NaN fails every comparison below and would end up with the "y" prefix, as would zero.
    if (a == 0 || std::isnan(a)) return {1, ""};
    if (a >= 1 && a < 1000) return {1, ""};
    if (a >= 1000) {
        static const struct { double upper; double scale; const char* prefix; } big[] = {
            {1e6, 1e3, "k"}, {1e9, 1e6, "M"}, {1e12, 1e9, "G"}, {1e15, 1e12, "T"},
            {1e18, 1e15, "P"}, {1e21, 1e18, "E"}, {1e24, 1e21, "Z"},
        };
        // The first row whose bound holds the value wins, so the rows must stay in ascending
        // order: 25000 is within 1e6 and gives scale 1e3, shown as 25 k.
        for (const auto& row : big)
            if (a <= row.upper) return {row.scale, row.prefix};
        return {1e24, "Y"};
    }
    static const struct { double lower; double scale; const char* prefix; } small[] = {
        {1e-3, 1e-3, "m"}, {1e-6, 1e-6, "\u00b5"}, {1e-9, 1e-9, "n"}, {1e-12, 1e-12, "p"},
        {1e-15, 1e-15, "f"}, {1e-18, 1e-18, "a"}, {1e-21, 1e-21, "z"},
    };
    // Here the rows must descend: 2.5e-5 misses 1e-3, reaches 1e-6 and shows as 25 micro.
    for (const auto& row : small)
        if (a >= row.lower) return {row.scale, row.prefix};
    return {1e-24, "y"};
}

QString unit_label_text(const QString& label) {
    const QString text = label.trimmed();
    qsizetype i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const qsizetype digits_from = i;
    while (i < text.size() && (text[i].isDigit() || text[i] == '.')) ++i;
    // No digit or point after the optional sign means there is no number to split off.
    if (i == digits_from) return text;
    QString unit = text.mid(i).trimmed();
    if (unit.isEmpty()) return text;
    // "u" as a prefix: before a unit's capital ("uF", "uOhm") or a one-letter
    // unit ("us"); "units" keeps its "u".
    const bool micro = unit.size() > 1 && unit[0] == 'u' &&
                       (unit[1].isUpper() || (unit.size() == 2 && unit[1].isLetter()));
    if (micro) unit[0] = QChar(0x00b5);
    return text.left(i) + ' ' + unit;
}

std::string wstring_to_string(const std::wstring& text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(static_cast<unsigned>(text[i]) & 0xFFu);
    return out;
}

std::vector<double> lanczos_kernel(double width, int quality) {
    if (!std::isfinite(width) || width <= 0 || quality < 1) return {};
    // Multiplied as double, so a large quality cannot overflow int before the comparison.
    if (static_cast<double>(quality) * width > max_kernel_taps) return {};
    std::vector<double> taps = make_lanczos_kernel(width, quality);
    // Dividing by the sum keeps the level of a constant signal: taps 1,2,1 become 0.25,0.5,0.25.
    double sum = 0;
    for (double t : taps) sum += t;
    for (double& t : taps) t /= sum;
    return taps;
}

std::string simulated_boards_error() {
    // The amplifier library loads the boards' library from beside itself.
    Dl_info info{};
    // The address of one of the amplifier library's functions lets dladdr tell which file that
    // library was loaded from.
    void* amp_function = reinterpret_cast<void*>(&pelmora_get_hw_props);
    if (!dladdr(amp_function, &info) || !info.dli_fname) return {};
    std::error_code ec;
    const std::filesystem::path amp = std::filesystem::weakly_canonical(info.dli_fname, ec);
    if (ec) return {};
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking for
    // the error never loads it.
    void* lib = dlopen((amp.parent_path() / "libokFrontPanel.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return {};
    std::string text;
    if (auto last_error = reinterpret_cast<const char* (*)()>(dlsym(lib, "pelmoraSim_LastError")))
        if (const char* message = last_error()) text = message;
    // A successful dlopen adds a reference even with RTLD_NOLOAD, and this gives it back. The
    // message has been copied into text by then.
    dlclose(lib);
    return text;
}
