/*
 * Converts text between byte strings, wide strings and UTF-8, fills fixed-size text buffers,
 * computes filter taps and wraps sleeping and the load-time clock. Nothing here keeps state
 * between calls. The four bounded copies share one template and differ in the unit conversion they
 * pass to it; the narrowing and widening ones use the same conversions that whole strings get. The
 * kernel builders check the requested size before they allocate and throw on an oversized one.
 */
#include "qdu_util.h"

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "qdu_trace.h"

namespace {

// Masking in 32 bits works alike for a 16-bit and a 32-bit wchar_t; U+20AC, for example, becomes
// the byte 0xAC.
char narrow_unit(wchar_t unit) {
    return static_cast<char>(static_cast<unsigned char>(static_cast<std::uint32_t>(unit) & 0xFFu));
}

wchar_t widen_unit(char unit) {
    // Going through unsigned char keeps a negative char from being sign-extended: byte 0xE9 gives
    // 0xE9 and not 0xFFE9.
    return static_cast<wchar_t>(static_cast<unsigned char>(unit));
}

template <typename Src, typename Dst, typename Convert>
void bounded_copy(const Src* src, Dst* dst, int size, Convert convert) {
    if (dst == nullptr || size <= 0) return;
    int copied = 0;
    if (src != nullptr) {
        // The length test comes first, so at most size - 1 source units are read, even from a
        // source without a terminator. With size 4, "abcdef" copies as "abc" plus the zero.
        while (copied < size - 1 && src[copied] != Src{}) {
            dst[copied] = convert(src[copied]);
            ++copied;
        }
    }
    dst[copied] = Dst{};
}

}  // namespace

std::string narrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t unit : text) out.push_back(narrow_unit(unit));
    return out;
}

std::wstring widen(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (char unit : text) out.push_back(widen_unit(unit));
    return out;
}

std::wstring from_utf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence.
        // For 0xC3 0xA9 the length is 2, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are no characters.
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (cp < smallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) valid = false;
        if (!valid) {
            out.push_back(L'\uFFFD');
            // Skipping one byte instead of the claimed length lets a valid character right after a
            // broken lead byte still be decoded.
            ++i;
            continue;
        }
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                // U+1F600 gives 0xD83D here; cp then carries the second half, 0xDE00, to the push
                // below.
                out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
                cp = 0xDC00 + ((cp - 0x10000) & 0x3FF);
            }
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += static_cast<std::size_t>(length);
    }
    return out;
}

void copy_string(const char* src, char* dst, int size) {
    bounded_copy(src, dst, size, [](char c) { return c; });
}

void copy_wstring(const wchar_t* src, wchar_t* dst, int size) {
    bounded_copy(src, dst, size, [](wchar_t c) { return c; });
}

void narrow_copy(const wchar_t* src, char* dst, int size) {
    bounded_copy(src, dst, size, narrow_unit);
}

void widen_copy(const char* src, wchar_t* dst, int size) {
    bounded_copy(src, dst, size, widen_unit);
}

std::string cstr_to_string(const char* text) {
    return text ? std::string(text) : std::string("<NULL>");
}

std::string wcstr_to_string(const wchar_t* text) {
    if (!text) return "<NULL>";
    std::string out;
    for (; *text != L'\0'; ++text) out.push_back(narrow_unit(*text));
    return out;
}

std::string wcstr_to_string(const wchar_t* text, std::size_t capacity) {
    if (!text) return "<NULL>";
    std::string out;
    // The capacity test must precede the read, or a full field without a terminator would be read
    // one unit too far.
    for (std::size_t i = 0; i < capacity && text[i] != L'\0'; ++i) out.push_back(narrow_unit(text[i]));
    return out;
}

std::ostream& print_vector(std::ostream& os, const std::vector<double>& taps) {
    for (double tap : taps) os << '\t' << tap;
    os << '\n';
    return os;
}

std::vector<double> make_box_kernel(int width) {
    if (width <= 0) return {};
    if (width > max_kernel_taps) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    return std::vector<double>(static_cast<std::size_t>(width), 1.0 / width);
}

std::vector<double> make_lanczos_kernel(double width, int quality) {
    // A NaN would pass the span test below, since comparisons with it are false, and reach the
    // cast to int.
    if (!std::isfinite(width)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    const double span = static_cast<double>(quality) * width;
    if (span > max_kernel_taps) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    const int n = span < 2.0 ? 1 : static_cast<int>(span);
    const int half = n / 2;

    // Taps from the centre outwards, then mirrored: [t(h) .. t(1), 1, t(1) .. t(h)].
    std::vector<double> side;
    side.reserve(static_cast<std::size_t>(half));
    for (int i = 1; i <= half; ++i) {
        // Width 4 and quality 3 give n = 12, six taps a side and 13 in all. Tap 2 falls on x = pi,
        // the first zero of the sinc, and tap 6 on x = 3 pi, where the cutting sinc reaches its
        // own first zero.
        const double x = i * 6.283185307179586 / width;
        side.push_back(quality * std::sin(x) * std::sin(x / quality) / (x * x));
    }
    std::vector<double> kernel;
    kernel.reserve(2 * side.size() + 1);
    kernel.insert(kernel.end(), side.rbegin(), side.rend());
    kernel.push_back(1.0);
    kernel.insert(kernel.end(), side.begin(), side.end());
    return kernel;
}

void sleep_ms(std::int64_t milliseconds) {
    if (milliseconds <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

double seconds_since_load() {
    return static_cast<double>(qdu::milliseconds_since_load()) / 1000.0;
}

bool is_wow64_process() {
    return false;
}
