// Shared rules of the stimulus and protocol text formats: numbers in the
// classic "C" locale, "%g"-style doubles, integers in the stream's current base
// (hexadecimal values read back into signed fields by their bit pattern), and
// LF or CRLF line ends.
#pragma once

#include <cstdint>
#include <istream>
#include <locale>
#include <ostream>
#include <string>

// Puts the classic locale and the default floating-point format (six
// significant digits) on a stream for one write or read, and gives the
// stream's own locale back afterwards. The integer base is left alone: it is
// part of the format.
class ClassicNumbers {
public:
    explicit ClassicNumbers(std::ios_base& stream)
        : stream(stream), locale(stream.imbue(std::locale::classic())), precision(stream.precision(6)),
          floatfield(stream.flags() & std::ios_base::floatfield) {
        stream.unsetf(std::ios_base::floatfield);
    }
    ~ClassicNumbers() {
        stream.imbue(locale);
        stream.precision(precision);
        stream.setf(floatfield, std::ios_base::floatfield);
    }
    ClassicNumbers(const ClassicNumbers&) = delete;
    ClassicNumbers& operator=(const ClassicNumbers&) = delete;

private:
    std::ios_base& stream;
    std::locale locale;
    std::streamsize precision;
    std::ios_base::fmtflags floatfield;
};

// Reads an int in the stream's current base. In hexadecimal, values from
// 0x80000000 to 0xffffffff are the bit patterns of negative ints (as a
// hexadecimal writer prints them). Sets failbit on anything else.
bool read_int(std::istream& in, int& value);

// Reads an unsigned 32-bit value in the stream's current base; a sign or a
// value above 0xffffffff sets failbit.
bool read_u32(std::istream& in, std::uint32_t& value);

// Reads a double; "nan" and "inf" texts are refused by the stream.
bool read_double(std::istream& in, double& value);

// Reads the integer 0 or 1 as a bool; other numbers set failbit.
bool read_flag(std::istream& in, bool& value);

// Reads one line without its line end (LF or CRLF); false at the end of input.
bool read_line(std::istream& in, std::string& line);

// Skips the rest of the current line, its line end included.
void skip_line(std::istream& in);
