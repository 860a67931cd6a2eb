/*
 * Checks the exact text that the qdu formatting functions give for single values, pointers, name
 * lists, records, arrays and source locations. The expected strings are literals, apart from
 * addresses, which differ from run to run and are therefore built by hex_address. Functions that
 * write to a stream are run on a local string stream, so no trace file is opened and the tests
 * share no state. Several tests fill a table of actual and expected strings and compare them in
 * one loop, while the record tests fill a structure and compare its full text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qdu_format.h"

namespace {

// Gives an address as "0x" and lower-case hex digits without padding, the form expected inside the
// parentheses after a pointed-to value. Use it only for non-null pointers: null would give "0x0"
// here, while the expected texts for null are "<NULL>(0)" or a bare 0.
std::string hex_address(const void* p) {
    // Large enough for 64 bits: two characters for "0x", 16 digits and the terminating zero make
    // 19.
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}

// Runs trace_variables on a fresh string stream and returns what it wrote. The names arrive as one
// comma-separated string, the values as separate arguments in the same order.
template <typename... Values>
std::string listed(const char* names, const Values&... values) {
    std::ostringstream os;
    qdu::trace_variables(os, names, values...);
    return os.str();
}

// These two are never called. Only their addresses are used, to get function pointer types that
// differ in the third parameter.
void on_acquire(int, int, unsigned int) {}
void on_stimulus(int, int, unsigned long long) {}

TEST(ValueText, ScalarsAndEnumerations) {
    // Both strings are finished when the table is built, so a failed row reports the two texts but
    // not the expression that made them.
    struct Case {
        std::string actual;
        std::string expected;
    };
    // Floating-point rows follow the default stream format with six significant digits: 1234567.0
    // becomes 1.23457e+06 and 1.0 / 3.0 becomes 0.333333. An enumeration value without a printed
    // name gives its prefix and the 32-bit pattern in hex, so 1000 becomes (0x3e8) and -1 becomes
    // (0xffffffff). BOOST_FREQ and BOOST_GAIN take that path although they have enumerators, and
    // the offset adjust mode prints as a plain number.
    const Case cases[] = {
        {qdu::value_text(0), "0"},
        {qdu::value_text(-5), "-5"},
        {qdu::value_text(static_cast<short>(-3)), "-3"},
        {qdu::value_text(4000000000u), "4000000000"},
        {qdu::value_text(18446744073709551615ull), "18446744073709551615"},
        {qdu::value_text(true), "1"},
        {qdu::value_text(false), "0"},
        {qdu::value_text(-0.07), "-0.07"},
        {qdu::value_text(0.1), "0.1"},
        {qdu::value_text(0.0001), "0.0001"},
        {qdu::value_text(1234567.0), "1.23457e+06"},
        {qdu::value_text(0.00001), "1e-05"},
        {qdu::value_text(-70.0), "-70"},
        {qdu::value_text(1.0 / 3.0), "0.333333"},
        {qdu::value_text(0.5f), "0.5"},
        {qdu::value_text(PELMORA_REG_CFAST), "PELMORA_REG_CFAST"},
        {qdu::value_text(PELMORA_REG_ICMD_OFFSET), "PELMORA_REG_ICMD_OFFSET"},
        {qdu::value_text(PELMORA_REG_BOOST_FREQ), "PELMORA_REG_(0xb)"},
        {qdu::value_text(PELMORA_REG_BOOST_GAIN), "PELMORA_REG_(0xc)"},
        {qdu::value_text(static_cast<PELMORA_REGISTER>(-1)), "PELMORA_REG_(0xffffffff)"},
        {qdu::value_text(PELMORA_ERR_INVALID_CHANNEL), "PELMORA_ERR_INVALID_CHANNEL"},
        {qdu::value_text(PELMORA_ERRO_UNKNOWN_EXCEPTION), "PELMORA_ERRO_UNKNOWN_EXCEPTION"},
        {qdu::value_text(PELMORA_ERR_BAD_FIRMWARE_VERSION), "PELMORA_ERR_BAD_FIRMWARE_VERSION"},
        {qdu::value_text(static_cast<PELMORA_ERRNUM>(1000)), "PELMORA_ERR_(0x3e8)"},
        {qdu::value_text(static_cast<PELMORA_ERRNUM>(-1)), "PELMORA_ERR_(0xffffffff)"},
        {qdu::value_text(PELMORA_HW_MODEL_AUTO_DETECT), "PELMORA_HW_MODEL_AUTO_DETECT"},
        {qdu::value_text(PELMORA_HW_MODEL_NIXO), "PELMORA_HW_MODEL_NIXO"},
        {qdu::value_text(static_cast<PELMORA_HW_MODEL>(11)), "PELMORA_HW_MODEL_(0xb)"},
        {qdu::value_text(PELMORA_OFFSET_ADJUST_MODE_2), "2"},
        {to_hex_string(11), "0xb"},
        {to_hex_string(0), "0x0"},
        {to_hex_string(-1), "0xffffffff"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// A pointer is expected to print the value it points to, followed by the address in parentheses.
// The variables are named locals, so the call and the expected text can take the same address.
TEST(ValueText, PointersShowWhatTheyPointTo) {
    int five = 5;
    double half = 0.5;
    bool yes = true;
    // 2 to the power 40 is 1099511627776, which doesn't fit 32 bits, so a value cut on its way
    // through the pointer would show.
    unsigned long long big = 1ull << 40;
    PELMORA_OFFSET_ADJUST_MODE mode = PELMORA_OFFSET_ADJUST_MODE_3;
    // Writable arrays are needed for the char* rows. A char* is shown as its first character and
    // then the whole text, so "abc" gives a(abc); with an empty text both parts are empty and "()"
    // remains. A const char* prints as plain text instead.
    char text[] = "abc";
    char empty_text[] = "";
    // Passing the address of a wide string pointer shows the pointer stored there, not the text
    // "Gain". A stored null prints as 0, which differs from the "<NULL>(0)" of a null outer
    // pointer.
    const wchar_t* label = L"Gain";
    const wchar_t* no_label = nullptr;
    struct Case {
        std::string actual;
        std::string expected;
    };
    // The casts on nullptr pick the overload by type, since a bare nullptr has no pointee type.
    // Null gives "<NULL>(0)" in these rows, except for const char*, which has no address part and
    // gives "<NULL>". Function pointers read 1(1) because a non-null function pointer converts to
    // true when it is streamed.
    const Case cases[] = {
        {qdu::value_text(&five), "5(" + hex_address(&five) + ")"},
        {qdu::value_text(&half), "0.5(" + hex_address(&half) + ")"},
        {qdu::value_text(&yes), "1(" + hex_address(&yes) + ")"},
        {qdu::value_text(&big), "1099511627776(" + hex_address(&big) + ")"},
        {qdu::value_text(&mode), "3(" + hex_address(&mode) + ")"},
        {qdu::value_text(static_cast<int*>(nullptr)), "<NULL>(0)"},
        {qdu::value_text(static_cast<double*>(nullptr)), "<NULL>(0)"},
        {qdu::value_text(static_cast<bool*>(nullptr)), "<NULL>(0)"},
        {qdu::value_text(static_cast<const char*>("abc")), "abc"},
        {qdu::value_text(static_cast<const char*>(nullptr)), "<NULL>"},
        {qdu::value_text(static_cast<char*>(text)), "a(abc)"},
        {qdu::value_text(static_cast<char*>(empty_text)), "()"},
        {qdu::value_text(static_cast<char*>(nullptr)), "<NULL>(0)"},
        {qdu::value_text(&on_acquire), "1(1)"},
        {qdu::value_text(&on_stimulus), "1(1)"},
        {qdu::value_text(static_cast<void (*)(int, int, unsigned int)>(nullptr)), "<NULL>(0)"},
        {qdu::value_text(&label), hex_address(label) + "(" + hex_address(&label) + ")"},
        {qdu::value_text(&no_label), "0(" + hex_address(&no_label) + ")"},
        {qdu::value_text(static_cast<const wchar_t**>(nullptr)), "<NULL>(0)"},
        {qdu::value_text(static_cast<pelmora_hw_props*>(nullptr)), "<NULL>(0)"},
        {qdu::to_string(static_cast<const pelmora_lib_props*>(nullptr)), "<NULL>(0)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Names are cut at commas and nothing is trimmed, so the blanks of the name string end up in the
// output. "h, chan, g" splits into "h", " chan" and " g"; joined again with bare commas this gives
// "h=0, chan=3, g=2", while "h,chan,g" gives the same pairs without blanks.
TEST(NameList, PairsFollowTheNamesAsWritten) {
    EXPECT_EQ(listed("h, chan, g", 0, 3, 2), "h=0, chan=3, g=2");
    EXPECT_EQ(listed("h,chan,g", 0, 3, 2), "h=0,chan=3,g=2");
    EXPECT_EQ(listed("h", 2), "h=2");
    EXPECT_EQ(listed("h, time_fraction", 2, 0.5), "h=2, time_fraction=0.5");
    // An empty name still uses up a value. Skipping it would shift the later values, and b would
    // be shown with 2 instead of 3.
    EXPECT_EQ(listed("a,,b", 1, 2, 3), "a=1,=2,b=3");
    EXPECT_EQ(listed("", 7), "=7");
    // The number of pieces is the number of commas plus one. That is why the empty string gives
    // one empty name rather than none, and ",x," gives three pieces.
    EXPECT_EQ(qdu::split_names("h, chan, g"), (std::vector<std::string>{"h", " chan", " g"}));
    EXPECT_EQ(qdu::split_names(""), (std::vector<std::string>{""}));
    EXPECT_EQ(qdu::split_names(",x,"), (std::vector<std::string>{"", "x", ""}));
}

TEST(RecordText, SegmentsAndArrays) {
    // The initialisers are positional and follow the order of the printed fields: type, value,
    // value_delta, duration, duration_delta, ramp_steps. Reordering the structure would change the
    // meaning of this line without a compile error.
    const pelmora_stimulus_segment segment = {0, -0.07, 0, 0.1, 0, 0};
    const std::string segment_text =
        "segment.type=0, segment.value=-0.07, segment.value_delta=0, segment.duration=0.1, "
        "segment.duration_delta=0, segment.ramp_steps=0";
    EXPECT_EQ(stimulus_segment_to_string(segment), segment_text);
    // Through a pointer the record prints the same text as by reference, with the record's address
    // added at the end.
    EXPECT_EQ(qdu::value_text(&segment), segment_text + "(" + hex_address(&segment) + ")");

    // An array inside a name list spans several lines and ends in "];". The list then goes on with
    // its own comma, which explains the "];," before delta_count.
    EXPECT_EQ(listed("h, expanded_segments, delta_count, repeat_count, index", 0,
                     qdu::trace_array<pelmora_stimulus_segment>(&segment, 1), 1, 1, 0),
              "h=0, expanded_segments=\n[\n  " + segment_text + ",\n];, delta_count=1, repeat_count=1, index=0");

    // The first element has a different value in each field, so two swapped fields would show. The
    // second is mostly zeros and shows that zero fields are printed too.
    const pelmora_stimulus_segment_ex ex[2] = {{2, 0.01, -0.002, 0.001, 0, 10, 5, 1}, {0, 0, 0, 0.5, 0, 0, 0, 0}};
    const std::string first =
        "segment.type=2, segment.value=0.01, segment.value_delta=-0.002, segment.duration=0.001, "
        "segment.duration_delta=0, segment.ramp_steps=10, segment.digital_out=5, segment.slew=1";
    const std::string second =
        "segment.type=0, segment.value=0, segment.value_delta=0, segment.duration=0.5, "
        "segment.duration_delta=0, segment.ramp_steps=0, segment.digital_out=0, segment.slew=0";
    // Each element stands on its own line, indented by two blanks and followed by a comma, the
    // last one included.
    EXPECT_EQ(qdu::to_string(qdu::trace_array<pelmora_stimulus_segment_ex>(ex, 2)),
              "\n[\n  " + first + ",\n  " + second + ",\n];");
    // The count alone decides how many elements are printed: with a valid pointer and a count of 0
    // only the brackets remain.
    EXPECT_EQ(qdu::to_string(qdu::trace_array<pelmora_stimulus_segment_ex>(ex, 0)), "\n[\n];");
    // No segments is an empty array; with a count nothing is read through the null pointer.
    EXPECT_EQ(qdu::to_string(qdu::trace_array<pelmora_stimulus_segment>(nullptr, 0)), "\n[\n];");
    EXPECT_EQ(qdu::to_string(qdu::trace_array<pelmora_stimulus_segment>(nullptr, 3)), "\n[\n];");
}

// An Enter line shows out-parameters before the call stores anything in them.
TEST(ValueText, UninitialisedOutParametersPrintWhatTheyHold) {
    // 0x7f is not a valid bool, and loading it as one is undefined. The expected 127 is the byte
    // itself, so value_text has to read a bool target as a raw byte.
    unsigned char flag_bytes[2] = {0x7f, 0x01};
    bool* flag = reinterpret_cast<bool*>(&flag_bytes[0]);
    EXPECT_EQ(qdu::value_text(flag), "127(" + hex_address(flag) + ")");
    EXPECT_EQ(qdu::value_text(reinterpret_cast<bool*>(&flag_bytes[1])),
              "1(" + hex_address(&flag_bytes[1]) + ")");

    pelmora_hw_props_ex_01 ex;
    // The fill byte 0x55 is 85 in decimal, which is what supports_hpf must show. The two range
    // fields are then overwritten, so the rest of the expected text is simple.
    std::memset(&ex, 0x55, sizeof ex);
    ex.hpf_value_min = 0;
    ex.hpf_value_max = 15;
    EXPECT_EQ(qdu::value_text(&ex), "hwprops.supports_hpf=85, hwprops.hpf_value_min=0, hwprops.hpf_value_max=15(" +
                                        hex_address(&ex) + ")");

    pelmora_hw_props props;
    std::memset(&props, 0xff, sizeof props);
    // This puts one zero into user_config_name. The other wide text fields keep only 0xff bytes,
    // so the printer can't count on a terminator to stop it and has to respect the size of the
    // field.
    props.user_config_name[3] = L'\0';
    const std::string text = hw_props_to_string(props);
    // Only fragments are searched for, because the filled text fields put unreadable characters
    // into the rest. A flag byte of 0xff prints as 255, and a model with all bits set falls back
    // to the hex form.
    EXPECT_NE(text.find("hwprops.supports_async_stimulus=255, hwprops.supports_oscope=255, "), std::string::npos)
        << text;
    EXPECT_NE(text.find("hwprops.hw_model=PELMORA_HW_MODEL_(0xffffffff), "), std::string::npos) << text;
}

TEST(RecordText, PropertyRecords) {
    // The empty braces set each field to zero first, here and for the records below, so fields
    // that the test leaves alone have a known text.
    pelmora_lib_props lib{};
    lib.v_maj = 0;
    lib.v_min = 119;
    lib.v_dot = 54;
    std::wcscpy(lib.description, L"caller's text");
    EXPECT_EQ(qdu::to_string(&lib), "libprops.description=caller's text, libprops.v_maj=0, libprops.v_min=119, "
                                    "libprops.v_dot=54(" +
                                        hex_address(&lib) + ")");

    pelmora_hw_props_ex_01 ex{};
    ex.supports_hpf = true;
    ex.hpf_value_min = 0;
    ex.hpf_value_max = 15;
    EXPECT_EQ(qdu::value_text(&ex), "hwprops.supports_hpf=1, hwprops.hpf_value_min=0, hwprops.hpf_value_max=15(" +
                                        hex_address(&ex) + ")");

    pelmora_reg_props reg{};
    for (wchar_t& c : reg.label) c = L'x';  // no terminating zero within the field
    std::wcscpy(reg.units, L"pF");
    reg.supported = true;
    reg.v_max = 30e-12;
    // 30e-12 / 255 is about 1.17647e-13, and 1.0 / 255 below is about 0.00392157. Both are
    // expected rounded to six significant digits.
    reg.v_lsb = 30e-12 / 255;
    reg.v_divisions = 256;
    reg.pct_lsb = 1.0 / 255;
    // The 32 x characters are the full label field. Reading past its end would add characters from
    // the units field before the next comma.
    EXPECT_EQ(reg_props_to_string(reg), "regprops.label=" + std::string(32, 'x') +
                                            ", regprops.units=pF, regprops.supported=1, "
                                            "regprops.can_be_disabled=0, regprops.v_min=0, regprops.v_max=3e-11, "
                                            "regprops.v_lsb=1.17647e-13, regprops.v_divisions=256, "
                                            "regprops.v_default=0, regprops.pct_lsb=0.00392157");

    pelmora_system_monitor_result result{};
    std::wcscpy(result.label, L"+5V");
    std::wcscpy(result.units, L"V");
    // The six numbers differ from each other, so a field printed under the wrong name would fail
    // the comparison. The whole value 5 prints without a decimal point although the neighbouring
    // values have one.
    result.board_index = 1;
    result.board_result_index = 2;
    result.value = 5.01;
    result.value_expected = 5;
    result.value_expected_min = 4.75;
    result.value_expected_max = 5.25;
    EXPECT_EQ(system_monitor_result_to_string(result),
              "result.label=+5V, result.units=V, result.board_index=1, result.board_result_index=2, "
              "result.value=5.01, result.value_expected=5, result.value_expected_min=4.75, "
              "result.value_expected_max=5.25");
}

// Splits the printed hardware record back into pairs and checks their count, their common prefix
// and the position of selected fields. The split looks for a comma and a blank, so the texts
// stored in the record must not contain that sequence.
TEST(RecordText, HardwarePropertiesAreOneListOf41Pairs) {
    pelmora_hw_props p{};
    p.hw_model = PELMORA_HW_MODEL_KORVAL_PLUS;
    std::wcscpy(p.device_name, L"Korval Plus");
    std::wcscpy(p.serial_number, L"KP-0042");
    p.nchans = 16;
    p.n_utility_dacs = 7;
    p.nstimuli = 2;
    p.sample_period_min = 1.25e-5;
    p.user_config_count = 2;
    std::wcscpy(p.user_config_name, L"Default");
    const std::string text = qdu::value_text(&p);

    const std::string suffix = "(" + hex_address(&p) + ")";
    // Must be an ASSERT: the sizes are unsigned, and a text shorter than the suffix would make the
    // subtraction below wrap round to a huge position.
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    // The address is removed first, otherwise it would stick to the last pair and the check on
    // pairs[40] would fail.
    const std::string list = text.substr(0, text.size() - suffix.size());

    std::vector<std::string> pairs;
    std::size_t start = 0;
    // Each round takes the text up to the next separator and moves start past its two characters.
    // The last pair has no separator after it, so it is added after the loop.
    for (std::size_t sep; (sep = list.find(", ", start)) != std::string::npos; start = sep + 2)
        pairs.push_back(list.substr(start, sep - start));
    pairs.push_back(list.substr(start));
    // Stops the test on a wrong count, since the checks below index up to pairs[40].
    ASSERT_EQ(pairs.size(), 41u);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    for (const std::string& pair : pairs) EXPECT_EQ(pair.rfind("hwprops.", 0), 0u) << pair;

    // The fixed indexes pin the order of the fields: a field moved or inserted in the printer
    // shifts the pairs behind it.
    EXPECT_EQ(pairs[0], "hwprops.hw_model=PELMORA_HW_MODEL_KORVAL_PLUS");
    EXPECT_EQ(pairs[1], "hwprops.device_name=Korval Plus");
    EXPECT_EQ(pairs[2], "hwprops.serial_number=KP-0042");
    EXPECT_EQ(pairs[9], "hwprops.n_utility_dacs=7");
    EXPECT_EQ(pairs[10], "hwprops.nstimuli=2");
    EXPECT_EQ(pairs[35], "hwprops.sample_period_min=1.25e-05");
    EXPECT_EQ(pairs[39], "hwprops.user_config_count=2");
    EXPECT_EQ(pairs[40], "hwprops.user_config_name=Default");
}

TEST(LocationText, FurtherValuesFollowCommaAndBlank) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    // The arguments are taken by value, so string literals reach trace_location as const char* and
    // not as arrays.
    auto location = [](auto... values) {
        std::ostringstream os;
        qdu::trace_location(os, values...);
        return os.str();
    };
    // A comma and a blank go before each further value, whatever the text in front ends with, so
    // "ok_device_count =" is followed by ", 3". Strings keep their own blanks: " spaced " ends up
    // with two in front. Null texts need the cast to const char* and print as <NULL>; bool values
    // print as 1 and 0.
    const Case cases[] = {
        {location("korvalcoreapi", 570, "pelmora_enumerate", "ok_device_count =", 3),
         "korvalcoreapi, 570, pelmora_enumerate, ok_device_count =, 3"},
        {location("auto_comp", 12, "acquire", true, false), "auto_comp, 12, acquire, 1, 0"},
        {location("korvalcoreapi", 601, "pelmora_enumerate", "serial", 0, "KP-0042"),
         "korvalcoreapi, 601, pelmora_enumerate, serial, 0, KP-0042"},
        {location("hardware", 7, "checkChannel", "throwing from here"),
         "hardware, 7, checkChannel, throwing from here"},
        {location(static_cast<const char*>(nullptr), 1, static_cast<const char*>(nullptr),
                  static_cast<const char*>(nullptr)),
         "<NULL>, 1, <NULL>, <NULL>"},
        {location("f", 2, "g", std::string(" spaced "), 0.25), "f, 2, g,  spaced , 0.25"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
