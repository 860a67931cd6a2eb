/*
 * Checks the helper functions for bounded string copies, text conversion, filter kernels, vector
 * printing and timing. The tests concentrate on limits: sizes of zero or less, null pointers,
 * fields without a terminator, broken UTF-8 and kernel requests that are too large. They are
 * independent of each other, except that the last one replaces the process-wide trace clock and
 * puts it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "qdu_trace.h"
#include "qdu_util.h"

namespace {

TEST(BoundedCopy, WideCopiesCutAndTerminate) {
    struct Case {
        const wchar_t* src;
        int size;
        std::wstring expected;
    };
    // The size includes the terminating zero. "VClamp Gain" has 11 characters, so size 12 holds it
    // exactly, 11 loses the last character and 8 keeps seven. A null source acts like an empty
    // text.
    const Case cases[] = {
        {L"VClamp Gain", 8, L"VClamp "},
        {L"VClamp Gain", 32, L"VClamp Gain"},
        {L"VClamp Gain", 12, L"VClamp Gain"},
        {L"VClamp Gain", 11, L"VClamp Gai"},
        {L"VClamp Gain", 1, L""},
        {L"", 8, L""},
        {nullptr, 8, L""},
    };
    for (const Case& c : cases) {
        // Longer than the largest size in the table, and filled with a marker so that a write
        // beyond the terminator can be seen.
        wchar_t buffer[40];
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        copy_wstring(c.src, buffer, c.size);
        EXPECT_EQ(std::wstring(buffer), c.expected) << "size " << c.size;
        // Nothing is written past the terminating zero.
        EXPECT_EQ(buffer[c.expected.size() + 1], L'#') << "size " << c.size;
    }
}

TEST(BoundedCopy, SizeZeroOrLessWritesNothing) {
    // The markers must survive, since a size of zero or less leaves no room even for a terminator.
    char narrow_buffer[2] = {'#', '#'};
    wchar_t wide_buffer[2] = {L'#', L'#'};
    copy_string("abc", narrow_buffer, 0);
    narrow_copy(L"abc", narrow_buffer, -1);
    copy_wstring(L"abc", wide_buffer, 0);
    widen_copy("abc", wide_buffer, -5);
    EXPECT_EQ(narrow_buffer[0], '#');
    EXPECT_EQ(wide_buffer[0], L'#');
    copy_string("abc", nullptr, 4);  // no destination: no effect, no crash
}

TEST(BoundedCopy, NarrowKeepsLowByteAndWidenRoundTrips) {
    char narrow_buffer[8];
    narrow_copy(L"a\u00e9\u0141", narrow_buffer, 8);  // U+0141 keeps its low byte 0x41
    EXPECT_EQ(std::string(narrow_buffer), "a\xe9\x41");

    // As a signed char 0xE9 is negative, and widening it directly would give 0xFFFFFFE9 with a
    // 32-bit wchar_t. The expected value requires a conversion through an unsigned byte.
    wchar_t wide_buffer[8];
    widen_copy("a\xe9", wide_buffer, 8);
    EXPECT_EQ(wide_buffer[0], L'a');
    EXPECT_EQ(wide_buffer[1], static_cast<wchar_t>(0xE9));  // Latin-1 byte, not a sign-extended unit
    EXPECT_EQ(wide_buffer[2], L'\0');

    char copy[4];
    copy_string("abcdef", copy, 4);
    EXPECT_EQ(std::string(copy), "abc");

    // The length is given explicitly: five escaped bytes and the five characters of " text". One
    // wide character per byte makes the way back exact.
    const std::string bytes("\x01\x7f\x80\xe9\xff text", 10);
    EXPECT_EQ(widen(bytes).size(), bytes.size());
    EXPECT_EQ(narrow(widen(bytes)), bytes);
    EXPECT_EQ(narrow(L"\u00e9t\u00e9"), "\xe9t\xe9");
}

TEST(TextConversion, Utf8DecodesCharactersAndReplacesBrokenSequences) {
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring wide;
    };
    // In the broken rows each rejected byte gives its own U+FFFD, so the cut sequence gives two
    // and the surrogate three. Some literals are split, as in "\x9f" "e", because the letter or
    // digit after it would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"ASCII", "Messdaten/a.cal", L"Messdaten/a.cal"},
        {"two-byte sequences", "Gr\xc3\xb6\xc3\x9f" "e", L"Gr\u00f6\u00dfe"},
        {"three bytes", "\xe2\x82\xac" "1", L"\u20ac1"},
        {"four bytes", "\xf0\x9f\x94\xac", L"\U0001F52C"},
        {"a Latin-1 byte", "caf\xe9", L"caf\uFFFD"},
        {"a cut sequence", "a\xe2\x82", L"a\uFFFD\uFFFD"},
        {"an overlong slash", "\xc0\xaf", L"\uFFFD\uFFFD"},
        {"a surrogate", "\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"a lone continuation byte", "\x80x", L"\uFFFDx"},
    };
    for (const Case& c : cases) EXPECT_EQ(from_utf8(c.utf8), c.wide) << c.name;
}

TEST(CStringText, NullAndBoundedTexts) {
    EXPECT_EQ(cstr_to_string(nullptr), "<NULL>");
    EXPECT_EQ(cstr_to_string(""), "");
    EXPECT_EQ(cstr_to_string("abc"), "abc");
    EXPECT_EQ(wcstr_to_string(nullptr), "<NULL>");
    EXPECT_EQ(wcstr_to_string(L"Cfast"), "Cfast");

    // A field with no terminating zero is read only up to its capacity.
    wchar_t field[4] = {L'a', L'b', L'c', L'd'};
    EXPECT_EQ(wcstr_to_string(field, 4), "abcd");
    // The given capacity also cuts a text that goes on beyond it.
    EXPECT_EQ(wcstr_to_string(field, 2), "ab");
}

// A box kernel has n taps of 1 / n. Zero and negative lengths give an empty kernel, and
// max_kernel_taps itself is still accepted.
TEST(Kernels, BoxKernel) {
    EXPECT_EQ(make_box_kernel(4), (std::vector<double>{0.25, 0.25, 0.25, 0.25}));
    EXPECT_EQ(make_box_kernel(1), (std::vector<double>{1.0}));
    EXPECT_TRUE(make_box_kernel(0).empty());
    EXPECT_TRUE(make_box_kernel(-3).empty());
    EXPECT_EQ(make_box_kernel(max_kernel_taps).size(), static_cast<std::size_t>(max_kernel_taps));
}

TEST(Kernels, LanczosWorkedValues) {
    // 4.0 * 2 is 8, which gives four taps on each side of the centre, nine in all. Tap 3 is
    // sinc(0.5) * sinc(0.25), about 0.63662 * 0.90032 = 0.573159; taps 2 and 0 fall on zeros of
    // the function.
    const std::vector<double> k = make_lanczos_kernel(4.0, 2);
    const double expected[] = {0, -0.063684, 0, 0.573159, 1.0, 0.573159, 0, -0.063684, 0};
    ASSERT_EQ(k.size(), std::size(expected));
    for (std::size_t i = 0; i < k.size(); ++i) EXPECT_NEAR(k[i], expected[i], 1e-6) << "tap " << i;
    EXPECT_EQ(k[4], 1.0);
    // Compared exactly and not with a tolerance: the two halves must be mirror images bit for bit.
    for (std::size_t i = 0; i < k.size(); ++i) EXPECT_EQ(k[i], k[k.size() - 1 - i]);

    // Odd n: n = 7 gives three taps a side.
    EXPECT_EQ(make_lanczos_kernel(3.5, 2).size(), 7u);
}

TEST(Kernels, LanczosDegenerateGivesOneTap) {
    struct Case {
        double width;
        int quality;
    };
    // The product of width and quality is below 2 in these rows, for example 0.5 * 3 = 1.5, so no
    // side taps remain. The single tap of 1.0 leaves a signal unchanged.
    const Case cases[] = {{0.5, 3}, {1.0, 1}, {0.0, 5}, {4.0, 0}, {-4.0, 2}, {1.9, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(make_lanczos_kernel(c.width, c.quality), (std::vector<double>{1.0}))
            << c.width << " x " << c.quality;
    }
}

TEST(Kernels, UnboundedRequestsAreRefused) {
    // No trace stream is set here, so the throw sites write to standard error. Capturing it keeps
    // the test output readable and lets the text be checked.
    testing::internal::CaptureStderr();
    EXPECT_THROW(make_box_kernel(max_kernel_taps + 1), PELMORA_ERRNUM);
    EXPECT_THROW(make_box_kernel(std::numeric_limits<int>::max()), PELMORA_ERRNUM);
    // 1e12, infinity and NaN don't fit an int, and converting them is undefined, so the limit has
    // to be checked while the value is still a double.
    EXPECT_THROW(make_lanczos_kernel(1e12, 1), PELMORA_ERRNUM);
    EXPECT_THROW(make_lanczos_kernel(40000.0, 2), PELMORA_ERRNUM);
    EXPECT_THROW(make_lanczos_kernel(std::numeric_limits<double>::infinity(), 1), PELMORA_ERRNUM);
    EXPECT_THROW(make_lanczos_kernel(std::nan(""), 1), PELMORA_ERRNUM);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("throwing from here"), std::string::npos);
    // EXPECT_THROW compares only the type, so the error code is checked separately here.
    try {
        make_box_kernel(max_kernel_taps + 1);
    } catch (PELMORA_ERRNUM e) {
        EXPECT_EQ(e, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    // The largest accepted Lanczos request is finite everywhere.
    for (double tap : make_lanczos_kernel(max_kernel_taps / 2.0, 2)) ASSERT_TRUE(std::isfinite(tap));
}

// The tab goes before each number, so an empty vector prints just the line end.
TEST(PrintVector, TabBeforeEachTapAndLineEnd) {
    std::ostringstream os;
    print_vector(os, {0.25, -1.5, 1e-7});
    EXPECT_EQ(os.str(), "\t0.25\t-1.5\t1e-07\n");
    std::ostringstream empty;
    print_vector(empty, {});
    EXPECT_EQ(empty.str(), "\n");
}

TEST(SleepMs, WaitsAtLeastTheDuration) {
    const auto start = std::chrono::steady_clock::now();
    sleep_ms(0);
    sleep_ms(-10);
    sleep_ms(5);
    // Only a lower limit is checked, because the system may wake a thread later than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
}

// 1234 ms, which seconds_since_load must return as 1.234.
std::int64_t fixed_clock() { return 1234; }

TEST(SecondsSinceLoad, FollowsTheTraceClock) {
    // Taken from the real clock and compared again after the fixed clock is removed, to show that
    // the replacement doesn't move the starting point.
    const double before = seconds_since_load();
    EXPECT_GE(before, 0.0);
    qdu::set_trace_clock_for_testing(fixed_clock);
    EXPECT_DOUBLE_EQ(seconds_since_load(), 1.234);
    qdu::set_trace_clock_for_testing(nullptr);
    EXPECT_GE(seconds_since_load(), before);
    EXPECT_FALSE(is_wow64_process());
}

}  // namespace
