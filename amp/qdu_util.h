// Small helpers shared by the sources of PelmoraAmp: text conversion, bounded
// copies into the fixed text fields of the public records, software-filter
// kernels, sleeping and the seconds-since-load clock.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Code-unit conversions, not character-set conversions: narrowing keeps the
// low 8 bits of each wide unit; widening maps each byte to the unit of the same
// value (0xE9 becomes U+00E9), so that narrow(widen(s)) == s.
std::string narrow(const std::wstring& text);
std::wstring widen(const std::string& text);
// Character-set conversion of UTF-8 text (file names, system messages): each
// valid sequence becomes its code point, each byte of an invalid one U+FFFD.
std::wstring from_utf8(const std::string& text);

// Bounded copies: copy until the source's terminating zero or until size - 1
// units are copied, converting units where the types differ, then terminate.
// A size of 1 writes only the terminating zero; a size of 0 or less, or a null
// destination, writes nothing; a null source copies as the empty text.
void copy_string(const char* src, char* dst, int size);
void copy_wstring(const wchar_t* src, wchar_t* dst, int size);
void narrow_copy(const wchar_t* src, char* dst, int size);
void widen_copy(const char* src, wchar_t* dst, int size);

// Text of a possibly null C string: "<NULL>" for a null pointer.
std::string cstr_to_string(const char* text);
// The same for a wide C string, each unit narrowed.
std::string wcstr_to_string(const wchar_t* text);
// The same, reading at most capacity units (for fixed text fields that may
// hold no terminating zero).
std::string wcstr_to_string(const wchar_t* text, std::size_t capacity);

// For each tap a tab and the value in the stream's current format, then "\n".
std::ostream& print_vector(std::ostream& os, const std::vector<double>& taps);

// Longest kernel the builders make; wider requests are refused.
constexpr int max_kernel_taps = 65536;

// width taps of 1.0 / width; empty for a width of 0 or less. A width above
// max_kernel_taps throws PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
std::vector<double> make_box_kernel(int width);

// Windowed sinc of period width, cut by the sinc of period width * quality:
// n = trunc(width * quality), 2 * (n / 2) + 1 symmetric taps around the centre
// tap 1.0, not normalised; the single tap 1.0 when n is below 2. A width that is
// not finite, or an n above max_kernel_taps, throws
// PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
std::vector<double> make_lanczos_kernel(double width, int quality);

// Blocks the calling thread for that many milliseconds (none for 0 or less).
void sleep_ms(std::int64_t milliseconds);

// Seconds since the library was loaded, the time stamp of the trace lines.
double seconds_since_load();

// Whether this is a 32-bit process on a 64-bit system through the system's
// emulation layer; there is no such layer here, so always false.
bool is_wow64_process();
