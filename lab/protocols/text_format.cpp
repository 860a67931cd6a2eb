/*
 * Reads numbers, flags and lines from a stream, returning false when the stream has failed. The
 * integer and flag readers parse into a wider type and check the range before storing, so a
 * refused number leaves the caller's variable untouched.
 */
#include "protocols/text_format.h"

#include <climits>
#include <limits>

bool read_int(std::istream& in, int& value) {
    long long wide = 0;
    if (!(in >> wide)) return false;
    const bool hex = (in.flags() & std::ios_base::basefield) == std::ios_base::hex;
    if (wide >= INT_MIN && wide <= INT_MAX) {
        value = static_cast<int>(wide);
        return true;
    }
    // Hexadecimal ffffffff is read as 4294967295 and stored as -1; the same number in decimal
    // falls through to failbit.
    if (hex && wide > INT_MAX && wide <= static_cast<long long>(UINT32_MAX)) {
        value = static_cast<int>(static_cast<std::uint32_t>(wide));
        return true;
    }
    in.setstate(std::ios_base::failbit);
    return false;
}

bool read_u32(std::istream& in, std::uint32_t& value) {
    in >> std::ws;
    // Unsigned extraction accepts a minus sign and wraps around, so -18446744073709551615 would
    // arrive as 1. Peeking refuses the sign before that.
    const int next = in.peek();
    if (next == '-' || next == '+') {
        in.setstate(std::ios_base::failbit);
        return false;
    }
    unsigned long long wide = 0;
    if (!(in >> wide)) return false;
    if (wide > UINT32_MAX) {
        in.setstate(std::ios_base::failbit);
        return false;
    }
    value = static_cast<std::uint32_t>(wide);
    return true;
}

bool read_double(std::istream& in, double& value) { return static_cast<bool>(in >> value); }

bool read_flag(std::istream& in, bool& value) {
    long long number = 0;
    if (!(in >> number)) return false;
    if (number != 0 && number != 1) {
        in.setstate(std::ios_base::failbit);
        return false;
    }
    value = number == 1;
    return true;
}

bool read_line(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void skip_line(std::istream& in) { in.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); }
