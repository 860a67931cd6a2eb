/*
 * Checks the stimulus text format and how stimuli render into library segments, first for single
 * elements, then for whole blocks, then for files on disk. Many tests go in a circle: a stimulus
 * is written, read back and compared, either directly or by the segments that both render. The
 * number base is state that lives in the stream: an element's line leaves it hexadecimal, so what
 * a line looks like depends on the lines before it, and a reader must start in the same base as
 * the writer did.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "lab_test_support.h"
#include "protocols/stimulus.h"

namespace {

// No element line comes first, so the integers here are still decimal.
const char* const default_block =
    "PelmoraLabStimulus\n"
    "Version 4\n"
    "value_scale 0.001\n"
    "time_scale 0.001\n"
    "delta_count 1\n"
    "repeat_count 1\n"
    "delta_delay_state 0\n"
    "delta_delay_value 1000\n"
    "stimulus_end\n";

// Has another first line than the written form and no stimulus_end; the end of the text closes the
// block as well.
const char* const example_vcmd =
    "PelmoraLabVcmd\nVersion 4\ndelta_count 1\nrepeat_count 1\nvalue_scale 1e-3\ntime_scale 1e-3\n"
    "flat 0 20 0 0\nflat 20 20 0 0\nflat 0 20 0 0\n";

// A fresh stream for each call, so the text always starts in decimal.
std::string text_of(const element_type& e) {
    std::ostringstream out;
    e.write(out);
    return out.str();
}

std::string text_of(const Stimulus& s) {
    std::ostringstream out;
    s.write(out);
    return out.str();
}

// The scales are left at the element's defaults, 0.001 for both value and time.
flat_element flat(double amplitude, double duration, int slew, std::uint32_t digital_out) {
    flat_element f;
    f.amplitude = amplitude;
    f.duration = duration;
    f.slew = slew;
    f.digital_out = digital_out;
    return f;
}

// The tolerance is 1e-12 absolute up to a magnitude of 1 and relative above it, since scaling back
// and forth rounds. The integer fields must match exactly.
bool same_segment(const pelmora_stimulus_segment_ex& a, const pelmora_stimulus_segment_ex& b) {
    auto near = [](double x, double y) { return std::abs(x - y) <= 1e-12 * std::max(1.0, std::abs(y)); };
    return a.type == b.type && near(a.value, b.value) && near(a.value_delta, b.value_delta) &&
           near(a.duration, b.duration) && near(a.duration_delta, b.duration_delta) &&
           a.ramp_steps == b.ramp_steps && a.digital_out == b.digital_out && a.slew == b.slew;
}

}  // namespace

TEST(StimulusElements, RenderIntoLibrarySegments) {
    using Seg = pelmora_stimulus_segment_ex;
    pulse_element pulse;
    pulse.slew = 2;
    pulse.digital_out = 5;
    step_element step;
    delta_y_element delta;
    ramp_up_element up;
    // With the default scales -50 becomes -0.05, a step of 2 becomes 0.002 and 10 becomes 0.01 in
    // the segment. A step count of 0 still renders one segment.
    up.initial = -50;
    up.step_size = 2;
    up.step_duration = 10;
    up.step_count = 0;
    ramp_down_element down;
    down.value_scale = 1e-12;  // a current command in pA
    down.time_scale = 1e-6;
    down.initial = 100;
    // Given as a positive number; the ramp's direction makes it -5e-12 in the segment.
    down.step_size = 5;
    down.step_duration = 250;
    down.step_count = 20;
    // The segment values are in base units: the pulse's delay of 100 at a scale of 0.001 gives
    // 0.1, and its amplitude of 20 gives 0.02. Its delay and tail carry the slew and digital
    // output too, not just the middle segment.
    const struct {
        const element_type* element;
        std::vector<Seg> segments;
    } cases[] = {
        {&pulse, {{0, 0, 0, 0.1, 0, 0, 5, 2}, {0, 0.02, 0, 0.2, 0, 0, 5, 2}, {0, 0, 0, 0.1, 0, 0, 5, 2}}},
        {&step, {{0, 0, 0, 0.1, 0, 0, 0, 0}, {0, 0.02, 0, 0.2, 0, 0, 0, 0}}},
        {&delta, {{1, 0.01, 0.01, 0.2, 0, 0, 0, 0}}},
        {&up, {{2, -0.05, 0.002, 0.01, 0, 0, 0, 0}}},
        {&down, {{2, 100e-12, -5e-12, 250e-6, 0, 20, 0, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<Seg> segments{{0, 9, 9, 9, 9, 9, 9, 9}};  // already there: kept first
        c.element->appendSegments(segments);
        ASSERT_EQ(segments.size(), c.segments.size() + 1) << c.element->keyword();
        EXPECT_EQ(segments[0].value, 9);
        for (std::size_t i = 0; i < c.segments.size(); ++i)
            EXPECT_TRUE(same_segment(segments[i + 1], c.segments[i])) << c.element->keyword() << " segment " << i;
    }
}

// The slew is written before the line switches the base and the digital output after it. So 12
// comes out as 12 on the first line and as c on the second.
TEST(StimulusElements, LinesSwitchTheStreamToHexadecimal) {
    std::ostringstream out;
    flat(-20, 50, 12, 255).write(out);
    flat(-20, 50, 12, 255).write(out);
    EXPECT_EQ(out.str(), "flat -20 50 12 ff\nflat -20 50 c ff\n");

    // The same number in both fields shows the switch within one line: 10, then a.
    std::ostringstream ten;
    flat(0, 100, 10, 10).write(ten);
    flat(0, 100, 10, 10).write(ten);
    EXPECT_EQ(ten.str(), "flat 0 100 10 a\nflat 0 100 a a\n");

    // The initial value is a double and is rounded to the stream's six digits, while the step
    // count is an integer and keeps all of its own.
    std::ostringstream ramp;
    ramp_up_element r;
    r.step_count = 1234567;
    r.initial = 1234567;
    ramp << std::dec;
    r.write(ramp);
    EXPECT_EQ(ramp.str(), "ramp_up 1.23457e+06 1 1 1234567 0 0\n");
}

TEST(StimulusElements, ReadMirrorsWriteIncludingNegativeHexadecimalIntegers) {
    // Starts after the keyword, which the caller takes off the stream before it calls read. The
    // slew is read in decimal, then 1f in hexadecimal as 31.
    std::istringstream in(" 5 20 0 1f\n");
    flat_element f;
    f.read(in);
    ASSERT_TRUE(in);
    EXPECT_EQ(f.amplitude, 5);
    EXPECT_EQ(f.duration, 20);
    EXPECT_EQ(f.slew, 0);
    EXPECT_EQ(f.digital_out, 31u);
    EXPECT_EQ(in.flags() & std::ios_base::basefield, std::ios_base::hex);

    // Negative slews and full masks survive the hexadecimal part of a stream.
    std::stringstream io;
    // A stringstream has one base for writing and reading, so this line, written in decimal, is
    // read back in hexadecimal. Its slew of 3 is the same in both.
    flat(1, 2, 3, 0).write(io);
    // In hexadecimal a 32-bit -7 prints as its bit pattern, fffffff9, which is too large for a
    // plain read into an int and would set the fail bit.
    const flat_element odd = flat(1, 2, -7, 0xFFFFFFFFu);
    odd.write(io);
    flat_element first, second;
    std::string word;
    io >> word;
    first.read(io);
    io >> word;
    second.read(io);
    ASSERT_TRUE(io);
    EXPECT_TRUE(second.equals(odd));
}

TEST(StimulusElements, CloneRescaleAndRenderTheSame) {
    std::vector<std::unique_ptr<element_type>> all;
    for (const char* k : {"flat", "step", "pulse", "delta_y", "ramp_up", "ramp_down"}) all.push_back(element_type::create(k));
    EXPECT_EQ(element_type::create("square"), nullptr);
    for (const auto& e : all) {
        auto copy = e->clone();
        EXPECT_EQ(text_of(*copy), text_of(*e));
        EXPECT_TRUE(copy->equals(*e));

        std::vector<pelmora_stimulus_segment_ex> before, after;
        e->appendSegments(before);
        copy->rescale(0.001, 0.001);
        EXPECT_TRUE(copy->equals(*e)) << "unchanged scales change nothing";
        // Rescaling changes the numbers and not the stimulus: values are halved and times
        // multiplied by 1000, while the rendered segments stay the same within rounding.
        copy->rescale(0.002, 1e-6);
        copy->appendSegments(after);
        ASSERT_EQ(before.size(), after.size());
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(same_segment(after[i], before[i])) << e->keyword();
    }
    // An amplitude of 20 at 0.001 is 10 at 0.002. Halving the time scale next turns 100 into 200
    // and leaves the amplitude alone.
    pulse_element p;
    p.rescale(0.002, 0.001);
    EXPECT_EQ(p.amplitude, 10);
    EXPECT_EQ(p.delay, 100);
    p.rescale(0.002, 0.0005);
    EXPECT_EQ(p.amplitude, 10);
    EXPECT_EQ(p.delay, 200);
    EXPECT_EQ(p.tail, 200);
}

TEST(StimulusBlock, DefaultStimulusWritesNineLinesAndReadsBack) {
    const Stimulus s;
    EXPECT_EQ(text_of(s), default_block);
    std::istringstream in(text_of(s));
    Stimulus back;
    // Filled with other content first, to show that read replaces what was there, including
    // elements the text does not have.
    back.delta_count = 7;
    back.appendElement(flat_element{});
    EXPECT_EQ(back.read(in), "");
    EXPECT_TRUE(back == s);
}

TEST(StimulusBlock, SecondBlockCountsFollowTheHexadecimalStream) {
    Stimulus first;
    first.appendElement(flat(-20, 50, 12, 255));
    first.markers = {0.05, 0.125};
    Stimulus second;
    second.delta_count = 10;
    second.repeat_count = 12;
    second.delta_delay_state = true;
    second.delta_delay_value = 250.5;
    second.appendElement(pulse_element{});

    std::stringstream io;
    first.write(io);
    second.write(io);
    const std::string text = io.str();
    // The flat line of the first block left the stream hexadecimal, so 10 and 12 are written as a
    // and c.
    EXPECT_NE(text.find("delta_count a\nrepeat_count c\n"), std::string::npos) << text;

    std::istringstream in(text);  // a reader starts decimal, as the writer did
    Stimulus a, b;
    // The order matters: reading the first block's flat line puts the reader in hexadecimal, which
    // it needs for the second block's counts.
    EXPECT_EQ(a.read(in), "");
    EXPECT_EQ(b.read(in), "");
    EXPECT_TRUE(a == first);
    EXPECT_TRUE(b == second);
    EXPECT_EQ(b.delta_count, 10);
}

TEST(StimulusBlock, ExampleFileAndItsVariants) {
    // A count of -1 marks a text that must fail. Empty lines and lines starting with a semicolon
    // are skipped before the header, but a line of spaces is not. In the last case the unknown
    // keyword is passed over, and the flat after stimulus_end is not read.
    const struct {
        std::string text;
        std::string error;
        int flats;
    } cases[] = {
        {example_vcmd, "", 3},
        {std::string("\n\n; note\n") + example_vcmd, "", 3},
        {std::string("   \n") + example_vcmd, "Not a valid stimulus.", -1},
        {"", "Not a valid stimulus.", -1},
        {"PelmoraLabVcmd\nVersion 3\nflat 0 20 0 0\n", "The version of the stimulus is not compatible with this version of PelmoraLab", -1},
        {"Stimulus\nVersion 4\n", "Not a valid stimulus.", -1},
        {"PelmoraLabVcmd\nVersion 4\ndelta_count x\nflat 0 20 0 0\n", "Not a valid stimulus.", -1},
        {"PelmoraLabVcmd\nVersion 4\nflat 0 20\n", "Not a valid stimulus.", -1},
        {"PelmoraLabVcmd\nVersion 4\nflat 0 20 0 0\nvalue_scale 0\n", "Not a valid stimulus.", -1},
        {"PelmoraLabVcmd\nVersion 4\ndelta_delay_state 2\n", "Not a valid stimulus.", -1},
        {"PelmoraLabVcmd\nVersion 4\nunknown 1 2 3\n\n;c\nflat 1 2 3 4\nstimulus_end\nflat 5 5 5 5\n", "", 1},
    };
    for (const auto& c : cases) {
        for (bool crlf : {false, true}) {
            std::string text = c.text;
            // The search goes on two characters later, past the pair just written, or it would
            // find the same newline forever.
            if (crlf)
                for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
                    text.replace(at, 1, "\r\n");
            std::istringstream in(text);
            Stimulus s;
            // A value that none of the texts sets, so a failed read that touched the stimulus
            // would show.
            s.delta_count = 5;
            EXPECT_EQ(s.read(in), c.error) << c.text << (crlf ? " (CRLF)" : "");
            if (c.flats >= 0) {
                EXPECT_EQ(s.elementCount(), c.flats);
            } else {
                EXPECT_EQ(s.delta_count, 5) << "unchanged after an error";
            }
        }
    }
    std::istringstream in(example_vcmd);
    Stimulus example;
    ASSERT_EQ(example.read(in), "");
    std::vector<pelmora_stimulus_segment_ex> segments;
    example.appendSegments(segments, 0);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_DOUBLE_EQ(segments[1].value, 0.02);
    EXPECT_DOUBLE_EQ(segments[1].duration, 0.02);
}

TEST(StimulusBlock, ScaleLinesApplyToTheElementsAfterThem) {
    // The first flat comes before the scale lines and keeps the defaults. The stimulus itself ends
    // up with the last scales read.
    std::istringstream in("PelmoraLabStimulus\nVersion 4\nflat 10 1 0 0\nvalue_scale 1e-12\ntime_scale 1e-6\n"
                          "flat 10 1 0 0\n");
    Stimulus s;
    ASSERT_EQ(s.read(in), "");
    EXPECT_EQ(s.element(0)->value_scale, 0.001);
    EXPECT_EQ(s.element(1)->value_scale, 1e-12);
    EXPECT_EQ(s.valueScale(), 1e-12);
    // Written with its own scales; the first element is converted, so both
    // render as before.
    std::vector<pelmora_stimulus_segment_ex> before, after;
    // At the written scales the first flat's 10 at 0.001 becomes 1e10 at 1e-12, and its duration
    // of 1 becomes 1000.
    s.appendSegments(before);
    std::istringstream again(text_of(s));
    Stimulus back;
    ASSERT_EQ(back.read(again), "");
    back.appendSegments(after);
    ASSERT_EQ(after.size(), 2u);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(same_segment(after[i], before[i])) << i;
}

TEST(StimulusBlock, ScalesTooFarApartToConvertKeepTheirOwnLines) {
    // Converting from 1e300 to 1e-300 takes a factor of 1e600, far beyond the largest double of
    // about 1.8e308, so the first element can't be written at the second one's scale.
    std::istringstream in("PelmoraLabStimulus\nVersion 4\nvalue_scale 1e300\nflat 1e-5 1 0 0\nvalue_scale 1e-300\n"
                          "flat 2 3 0 0\n");
    Stimulus s;
    ASSERT_EQ(s.read(in), "");
    std::vector<pelmora_stimulus_segment_ex> before, after;
    s.appendSegments(before);
    std::istringstream again(text_of(s));
    Stimulus back;
    ASSERT_EQ(back.read(again), "") << text_of(s);
    back.appendSegments(after);
    ASSERT_EQ(after.size(), 2u);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(same_segment(after[i], before[i])) << i;
    EXPECT_EQ(back.valueScale(), 1e-300);
}

TEST(StimulusBlock, EachStimulusWritesItsOwnScales) {
    // A current-clamp stimulus read first must not change how a voltage
    // stimulus is written afterwards.
    std::istringstream icmd("PelmoraLabVcmd\nVersion 4\nvalue_scale 1e-12\ntime_scale 1e-3\nflat 20 20 0 0\n");
    Stimulus current;
    ASSERT_EQ(current.read(icmd), "");
    Stimulus voltage;
    voltage.appendElement(flat(20, 20, 0, 0));
    const std::string text = text_of(voltage);
    EXPECT_NE(text.find("value_scale 0.001\n"), std::string::npos) << text;
    EXPECT_NE(text_of(current).find("value_scale 1e-12\n"), std::string::npos);
}

TEST(StimulusBlock, CopiesOwnTheirElements) {
    auto source = std::make_unique<Stimulus>();
    source->appendElement(pulse_element{});
    Stimulus copy(*source);
    Stimulus assigned;
    assigned = *source;
    // Assigning to itself must not drop the elements before they are copied.
    assigned = assigned;
    // The source goes before the copies render, so a copy that shared its elements would be left
    // with pointers to freed ones.
    source.reset();
    std::vector<pelmora_stimulus_segment_ex> a, b;
    copy.appendSegments(a);
    assigned.appendSegments(b);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(b.size(), 3u);
    Stimulus empty;
    std::vector<pelmora_stimulus_segment_ex> none;
    empty.appendSegments(none);
    EXPECT_TRUE(none.empty());
}

TEST(StimulusFiles, SaveLoadAndMissingFiles) {
    IsolatedDirs dirs;
    Stimulus s;
    s.appendElement(flat(20, 20, 1, 3));
    const std::string path = (dirs.work / "pulse.vcmd").string();
    ASSERT_TRUE(s.saveToFile(path));
    EXPECT_EQ(read_text(path).find('\r'), std::string::npos);
    Stimulus back;
    EXPECT_EQ(back.loadFromFile(path), "");
    EXPECT_TRUE(back == s);

    const std::string missing = (dirs.work / "gone.vcmd").string();
    EXPECT_EQ(back.loadFromFile(missing), "The specified stimulus file no longer exists: " + missing);
    // A folder of that name exists but can't be read as a file, which gives the second message
    // rather than the one for a missing file.
    std::filesystem::create_directories(dirs.work / "folder.vcmd");
    const std::string folder = (dirs.work / "folder.vcmd").string();
    EXPECT_EQ(back.loadFromFile(folder), "The specified stimulus file exists, but could not be accessed: " + folder);
    // Both failed loads left the stimulus loaded before them untouched.
    EXPECT_TRUE(back == s);
}
