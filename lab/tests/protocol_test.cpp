/*
 * Pins down the text format of a Protocol by writing it to strings, reading it back and comparing.
 * Most tests pass through text_of() and read_into(), which wrap write() and read() in string
 * streams; a read reports failure as a message, and an empty string means success. full_protocol()
 * supplies values away from the defaults, so a field that is lost, left over or reset shows up in
 * the comparison. Saving to files, the program's locale and the small text converters for modes,
 * triggers, waveforms and durations are tested on the same terms.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include "lab_test_support.h"
#include "protocols/protocol.h"

namespace {

// Compared as a whole, so an added line, a changed order or a moved blank line fails the test.
// Keys for empty lists, such as channels_to_acquire and comment, do not appear here.
const std::string default_text =
    "acquire_mode gap_free\n"
    "acquire_forever 0\n"
    "acquire_duration 00:00:00\n"
    "amplifier_mode N/A\n"
    "sampling_rate 20000\n"
    "acquire_from_all_channels 1\n"
    "holding_voltage 0\n"
    "digital_out 0\n"
    "trial_delay 0\n"
    "runs_per_trial 1\n"
    "sweeps_per_run 1\n"
    "sweep_duration 0.1\n"
    "run_s2s_interval 0\n"
    "sweep_s2s_interval 0\n"
    "enable_averaging 0\n"
    "trigger_source internal\n"
    "\n"
    "stimuli 1\n"
    "\n"
    "PelmoraLabStimulus\n"
    "Version 4\n"
    "value_scale 0.001\n"
    "time_scale 0.001\n"
    "delta_count 1\n"
    "repeat_count 1\n"
    "delta_delay_state 0\n"
    "delta_delay_value 1000\n"
    "stimulus_end\n"
    "\n"
    "protocol_end\n";

std::string text_of(const Protocol& p) {
    std::ostringstream out;
    p.write(out);
    return out.str();
}

// The protocol passed in may already hold values. Tests use that to see whether a good read
// replaces them and a refused one keeps them.
std::string read_into(Protocol& p, const std::string& text) {
    std::istringstream in(text);
    return p.read(in);
}

Protocol full_protocol() {
    Protocol p;
    p.acquire_mode = 4;
    p.acquire_forever = true;
    // 90,250,000 microseconds are 90.25 s, which needs both a carry into minutes and a fraction:
    // 00:01:30.250000.
    p.acquire_duration = std::chrono::microseconds(90'250'000);
    p.amplifier_mode = "VClamp 1 GOhm";
    p.sampling_rate = 50000;
    p.acquire_from_all_channels = false;
    // A run and a lone channel together, so the list is written as 0-2,7.
    p.channels_to_acquire = {0, 1, 2, 7};
    p.holding_voltage = {-0.07, 0.0125};
    // This is 2147483649, above the largest signed 32-bit number; handling it as signed would turn
    // it negative.
    p.digital_out = 0x80000001u;
    p.trial_delay = 1.5;
    p.runs_per_trial = 3;
    p.sweeps_per_run = 12;
    p.sweep_duration = 0.25;
    p.run_s2s_interval = 2;
    p.sweep_s2s_interval = 0.5;
    p.enable_averaging = true;
    p.trigger_source = 2;
    // A leading blank and an empty comment must both survive, so exactly one blank after the
    // keyword counts as the separator.
    p.comments = {"first", " indented", ""};
    Stimulus with_elements;
    with_elements.appendElement(pulse_element{});
    with_elements.appendElement(delta_y_element{});
    // 10 and 26 look different in hexadecimal (a and 1a), which makes the number base of a later
    // stimulus block visible. The default counts of 1 could not show it.
    Stimulus counts;
    counts.delta_count = 10;
    counts.repeat_count = 26;
    p.stimuli = {with_elements, counts};
    return p;
}

}  // namespace

TEST(ProtocolText, DefaultProtocolWritesTheFixedLinesAndReadsBack) {
    const Protocol p;
    EXPECT_EQ(text_of(p), default_text);
    // Starts full rather than empty: default_text has no line for channels or comments, so the
    // read has to clear them itself for the comparison to hold.
    Protocol back = full_protocol();
    EXPECT_EQ(read_into(back, default_text), "");
    EXPECT_TRUE(back == p);
}

TEST(ProtocolText, EveryFieldRoundTrips) {
    const Protocol p = full_protocol();
    const std::string text = text_of(p);
    EXPECT_NE(text.find("acquire_duration 00:01:30.250000\n"), std::string::npos);
    EXPECT_NE(text.find("channels_to_acquire 0-2,7\n"), std::string::npos);
    EXPECT_NE(text.find("holding_voltage -0.07\nholding_voltage 0.0125\n"), std::string::npos);
    EXPECT_NE(text.find("digital_out 2147483649\n"), std::string::npos);
    EXPECT_NE(text.find("comment first\ncomment  indented\ncomment \n"), std::string::npos);
    EXPECT_NE(text.find("delta_count a\nrepeat_count 1a\n"), std::string::npos) << "second block in hexadecimal";
    Protocol back;
    EXPECT_EQ(read_into(back, text), "");
    EXPECT_TRUE(back == p) << text;
}

// Each case changes one field of a default protocol and looks for the exact line it produces. The
// lambdas capture nothing, which lets them be stored as plain function pointers.
TEST(ProtocolText, ValueFormsOfSingleFields) {
    const struct {
        void (*set)(Protocol&);
        const char* line;
    } cases[] = {
        {[](Protocol& p) { p.acquire_duration = std::chrono::microseconds(1'500'000); }, "acquire_duration 00:00:01.500000\n"},
        {[](Protocol& p) { p.acquire_duration = std::chrono::hours(123); }, "acquire_duration 123:00:00\n"},
        {[](Protocol& p) { p.channels_to_acquire = {1, 2, 3, 5}; }, "channels_to_acquire 1-3,5\n"},
        {[](Protocol& p) { p.sampling_rate = 1e6; }, "sampling_rate 1e+06\n"},
        {[](Protocol& p) { p.sampling_rate = 1234567.8; }, "sampling_rate 1.23457e+06\n"},
        {[](Protocol& p) { p.acquire_mode = 9; }, "acquire_mode invalid\n"},
        {[](Protocol& p) { p.trigger_source = -1; }, "trigger_source invalid\n"},
    };
    for (const auto& c : cases) {
        Protocol p;
        c.set(p);
        const std::string text = text_of(p);
        EXPECT_NE(text.find(c.line), std::string::npos) << c.line;
        Protocol back;
        EXPECT_EQ(read_into(back, text), "");
        // The excluded cases read without error but come back changed: "invalid" is no known mode
        // or source and falls back to 0, and 1234567.8 loses digits because six significant ones
        // are written.
        if (p.acquire_mode <= 4 && p.trigger_source >= 0 && p.sampling_rate != 1234567.8) {
            EXPECT_TRUE(back == p) << c.line;
        }
    }
    // The rounded rate is read at face value: 1.23457e+06 is 1234570, which is 2.2 more than the
    // 1234567.8 that was written.
    Protocol rounded;
    EXPECT_EQ(read_into(rounded, "sampling_rate 1.23457e+06\n"), "");
    EXPECT_EQ(rounded.sampling_rate, 1234570);
    EXPECT_EQ(text_of(Protocol()).find("channels_to_acquire"), std::string::npos);
}

TEST(ProtocolText, ReadingSkipsWhatItDoesNotKnow) {
    // The old channel and comment must be gone after reading, although the text has no channel
    // line at all.
    Protocol p;
    p.channels_to_acquire = {4};
    p.comments = {"old"};
    // Repeated holding_voltage lines add up in order, blanks around the amplifier mode are
    // trimmed, and a number ends at the next blank, so "3 trailing words" gives 3. The 99 after
    // protocol_end must not reach the result.
    const std::string text =
        "; a comment line\n\nacquire_mode invalid\ntrigger_source sideways\nunknown_key 5\n"
        "comment  two blanks\nholding_voltage 0.01\nholding_voltage -0.02\namplifier_mode   Config A  \n"
        "sweeps_per_run 3 trailing words\nstimuli 0\nprotocol_end\nsweeps_per_run 99\n";
    for (bool crlf : {false, true}) {
        std::string t = text;
        // After a replacement the line feed sits at at + 1. The search goes on from at + 2, since
        // starting one earlier would find the same line feed again and never end.
        if (crlf)
            for (std::size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at + 2)) t.replace(at, 1, "\r\n");
        Protocol q = p;
        ASSERT_EQ(read_into(q, t), "") << crlf;
        EXPECT_EQ(q.acquire_mode, 0);
        EXPECT_EQ(q.trigger_source, 0);
        EXPECT_EQ(q.comments, std::vector<std::string>{" two blanks"});
        EXPECT_TRUE(q.channels_to_acquire.empty());
        EXPECT_EQ(q.holding_voltage, (std::vector<double>{0.01, -0.02}));
        EXPECT_EQ(q.amplifier_mode, "Config A");
        EXPECT_EQ(q.sweeps_per_run, 3);
        ASSERT_EQ(q.stimuli.size(), 1u) << "stimuli 0 gives one default stimulus";
        EXPECT_TRUE(q.stimuli[0] == Stimulus());
    }
}

// Every break character becomes one blank on writing, so "\r\n" leaves two. Written as they are,
// the breaks would start new lines that read as keywords: 50 sweeps, and a stimulus count that is
// refused.
TEST(ProtocolText, LineBreaksInFreeTextCannotAddKeywords) {
    Protocol p;
    p.amplifier_mode = "Config\nsweeps_per_run 50";
    p.comments = {"note\r\nstimuli 999999999"};
    const std::string text = text_of(p);
    EXPECT_NE(text.find("amplifier_mode Config sweeps_per_run 50\n"), std::string::npos) << text;
    EXPECT_NE(text.find("comment note  stimuli 999999999\n"), std::string::npos) << text;
    Protocol back;
    ASSERT_EQ(read_into(back, text), "");
    EXPECT_EQ(back.sweeps_per_run, 1);
    EXPECT_EQ(back.comments, std::vector<std::string>{"note  stimuli 999999999"});
}

// The values sit just outside what is accepted: 4294967296 is one more than 32 unsigned bits can
// hold, 61 minutes is past 59, and "stimuli 2" is followed by a single block. A full protocol is
// the starting point, so a partial change or a reset to defaults would both be noticed.
TEST(ProtocolText, BadFilesAreRefusedAndLeaveTheProtocolAlone) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"stimuli -1\n", "The protocol file names an invalid number of stimuli."},
        {"stimuli 999999999\n", "The protocol file names an invalid number of stimuli."},
        {"stimuli x\n", "The protocol file holds a value that could not be read: stimuli"},
        {"stimuli 2\n\nPelmoraLabStimulus\nVersion 4\nstimulus_end\n\nprotocol_end\n", "Not a valid stimulus."},
        {"stimuli 1\nPelmoraLabStimulus\nVersion 5\n", "The version of the stimulus is not compatible with this version of PelmoraLab"},
        {"stimuli 1\nPelmoraLabStimulus\nVersion 4\nflat 1 2\n", "Not a valid stimulus."},
        {"sampling_rate fast\n", "The protocol file holds a value that could not be read: sampling_rate"},
        {"runs_per_trial 99999999999\n", "The protocol file holds a value that could not be read: runs_per_trial"},
        {"digital_out -1\n", "The protocol file holds a value that could not be read: digital_out"},
        {"digital_out 4294967296\n", "The protocol file holds a value that could not be read: digital_out"},
        {"enable_averaging 2\n", "The protocol file holds a value that could not be read: enable_averaging"},
        {"acquire_duration 1:2\n", "The protocol file holds a value that could not be read: acquire_duration"},
        {"acquire_duration 00:61:00\n", "The protocol file holds a value that could not be read: acquire_duration"},
    };
    const Protocol original = full_protocol();
    for (const auto& c : cases) {
        Protocol p = original;
        EXPECT_EQ(read_into(p, c.text), c.error) << c.text;
        EXPECT_TRUE(p == original) << "changed by: " << c.text;
    }
}

TEST(ProtocolFiles, SaveLoadAndOpenFailures) {
    IsolatedDirs dirs;
    Protocol p = full_protocol();
    const std::string path = (dirs.work / "run.vspx").string();
    ASSERT_EQ(p.save(path), "");
    EXPECT_EQ(p.file_name, path);
    EXPECT_EQ(read_text(path).find('\r'), std::string::npos);

    Protocol back;
    ASSERT_EQ(back.load(path), "");
    EXPECT_TRUE(back == p);
    EXPECT_EQ(back.file_name, path);

    std::string crlf = read_text(path);
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.replace(at, 1, "\r\n");
    write_text(dirs.work / "crlf.vspx", crlf);
    Protocol from_crlf;
    ASSERT_EQ(from_crlf.load((dirs.work / "crlf.vspx").string()), "");
    // The two protocols were stored under different paths and still compare equal, so equality
    // does not take file_name into account.
    EXPECT_TRUE(from_crlf == p);

    // The first line is valid by itself. A reader that stored values as it went would leave 5
    // sweeps in place of 12 before it met the bad count.
    write_text(dirs.work / "bad.vspx", "sweeps_per_run 5\nstimuli -1\n");
    Protocol kept = p;
    EXPECT_EQ(kept.load((dirs.work / "bad.vspx").string()), "The protocol file names an invalid number of stimuli.");
    EXPECT_TRUE(kept == p);
    EXPECT_EQ(kept.file_name, path);

    EXPECT_EQ(kept.load((dirs.work / "missing.vspx").string()), "Protocol file could not be opened.");
    // A directory exists but is no protocol file; it gets the same message as a missing path.
    EXPECT_EQ(kept.load(dirs.work.string()), "Protocol file could not be opened.");
    EXPECT_EQ(kept.save((dirs.work / "no" / "such" / "dir.vspx").string()), "Protocol file could not be saved.");
    EXPECT_EQ(kept.file_name, path);
}

TEST(ProtocolText, NumbersIgnoreTheProgramsLocale) {
    std::locale comma_locale;
    // A named locale exists only where the system has it installed, and the constructor throws
    // otherwise.
    try {
        comma_locale = std::locale("de_DE.UTF-8");
    } catch (const std::exception&) {
        // A locale whose decimal separator is a comma, made here.
        struct comma : std::numpunct<char> {
            char do_decimal_point() const override { return ','; }
            char do_thousands_sep() const override { return '.'; }
            // Groups of three digits: under this locale a plain stream would print 12345.5 as
            // 12.345,5.
            std::string do_grouping() const override { return "\3"; }
        };
        // The locale takes ownership of the facet and deletes it, so there is no delete here.
        comma_locale = std::locale(std::locale::classic(), new comma);
    }
    // Streams constructed from here on start with the comma locale, and the call returns the old
    // one for restoring at the end.
    const std::locale previous = std::locale::global(comma_locale);
    Protocol p;
    p.sampling_rate = 12345.5;
    p.holding_voltage = {-0.0625};
    std::ostringstream out;  // takes the comma locale
    p.write(out);
    const std::string text = out.str();
    EXPECT_NE(text.find("sampling_rate 12345.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("holding_voltage -0.0625\n"), std::string::npos);
    std::istringstream in(text);
    Protocol back;
    EXPECT_EQ(back.read(in), "");
    EXPECT_TRUE(back == p);
    EXPECT_EQ(out.getloc().name(), comma_locale.name()) << "the stream keeps its own locale";
    // The global locale belongs to the whole process, so later tests would inherit the comma. The
    // checks above do not leave the test when they fail, so this line is still reached.
    std::locale::global(previous);
}

// The position in the table is the stored number. Matching is case-sensitive, and an unknown text
// gives 0, the same number as gap_free.
TEST(ProtocolText, ModeAndSourceTexts) {
    const char* const modes[] = {"gap_free", "fixed_length_events", "variable_length_events", "oscilloscope", "episodic"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Protocol::acquireModeToText(i), modes[i]);
        EXPECT_EQ(Protocol::acquireModeFromText(modes[i]), i);
    }
    EXPECT_EQ(Protocol::acquireModeToText(5), "invalid");
    EXPECT_EQ(Protocol::acquireModeFromText("Episodic"), 0);
    EXPECT_EQ(Protocol::triggerSourceToText(1), "external_rising");
    EXPECT_EQ(Protocol::triggerSourceFromText("external_falling"), 2);
    EXPECT_EQ(Protocol::triggerSourceToText(3), "invalid");
    EXPECT_EQ(Protocol::waveformTypeToText(3), "Pulse train");
    EXPECT_EQ(Protocol::waveformTypeToText(6), "Cosine train");
    EXPECT_EQ(Protocol::waveformTypeToText(7), "Off");
}

// A fraction is written with six digits, and only when it is not zero. Hours may grow past two
// digits: 360,000,000,000 microseconds are 360,000 s, or 100 hours.
TEST(ProtocolText, DurationTexts) {
    using std::chrono::microseconds;
    const struct {
        long long us;
        const char* text;
    } cases[] = {{0, "00:00:00"}, {90'000'000, "00:01:30"}, {1'500'000, "00:00:01.500000"},
                 {1, "00:00:00.000001"}, {-2'000'000, "-00:00:02"}, {360'000'000'000, "100:00:00"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration(microseconds(c.us)), c.text);
        microseconds back{};
        ASSERT_TRUE(parse_duration(c.text, back)) << c.text;
        EXPECT_EQ(back.count(), c.us);
    }
    microseconds d{};
    // The digits after the point are a decimal fraction, not a count of microseconds: .5 means
    // 500,000.
    EXPECT_TRUE(parse_duration("00:00:01.5", d));
    EXPECT_EQ(d.count(), 1'500'000);
    for (const char* bad : {"", "1", "00:00", "00:00:0x", "00:00:00.", "1000000000:00:00", "a:b:c", "00:00:60"})
        EXPECT_FALSE(parse_duration(bad, d)) << bad;
}
