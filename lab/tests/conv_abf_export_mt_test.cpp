/*
 * Exports small generated capture files to ABF through qrf2abfThread and checks what lands in the
 * output folder. The constructor does the set-up, where bad input throws or is kept as a set-up
 * error, and creates the part files; start() then runs the export while a ConverterRecorder
 * collects progress, errors and the finish. Tests compare the folder's listing with the expected
 * part names, and read the ABF headers back by byte offset to check channel names, units and
 * scales. The label-to-name rule is also tested on its own, without files.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <filesystem>
#include <cstring>
#include <limits>

#include "capture_files.h"
#include "file_conversion/file_converter_queue_element.h"
#include "lab_test_support.h"

namespace fs = std::filesystem;

namespace {

// As the last sample it means up to the end of the source: the progress check below takes the
// smaller of this and the sample count.
constexpr std::uint64_t all_samples = std::numeric_limits<std::uint64_t>::max();

// Flattens the names group by group, channel groups outside and sample groups inside, so
// x.cg000.sg001.abf comes before x.cg001.sg000.abf. Paths are made relative to dir, so a part
// written elsewhere would show up.
std::vector<std::string> flat(const std::vector<std::vector<std::string>>& names, const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& group : names)
        for (const std::string& name : group)
            out.push_back(fs::relative(name, dir).string());
    return out;
}

// Sorted because directory_iterator gives no fixed order. Folders are listed too, but not their
// contents.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A channel as an ABF 1.8 reader sees it in the file's header: its name,
// unit and the value of one raw count in that unit.
struct AbfChannel {
    std::string name, unit;
    double factor;
};

// Reads the header fields straight from the file's bytes, copying each with memcpy because the
// offsets need not be aligned. Values are taken in the machine's own byte order.
std::vector<AbfChannel> abf_channels(const fs::path& file) {
    const std::string bytes = read_text(file);
    auto f32 = [&](std::size_t at) {
        float v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return double(v);
    };
    auto i32 = [&](std::size_t at) {
        std::int32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto i16 = [&](std::size_t at) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    // Cuts trailing spaces and NULs. The explicit length 2 keeps the NUL in the search set, which
    // would otherwise end at the space. For a field of padding alone the search gives npos, and
    // adding 1 wraps to 0, so the result is empty.
    auto text = [&](std::size_t at, std::size_t size) {
        std::string t = bytes.substr(at, size);
        return t.substr(0, t.find_last_not_of(std::string(" \0", 2)) + 1);
    };
    std::vector<AbfChannel> out;
    // A file too short for the header yields no channels, which the caller's size check reports.
    // For physical channels 0 to 15 the furthest field read ends at byte 1114, well inside this
    // limit.
    if (bytes.size() < 6144)
        return out;
    const double range = f32(244), resolution = i32(252);
    for (int i = 0; i < i16(120); ++i) {
        const auto p = static_cast<std::size_t>(i16(410 + 2 * std::size_t(i)));  // physical channel at row position i
        // Names, units and factors are stored by physical channel p, not by row position i, so a
        // reordered export still pairs them rightly. Range over resolution is one count before the
        // three per-channel factors divide it: a range of 10, a resolution of 32768 and factors of
        // 1 would give about 0.000305.
        out.push_back({text(442 + 10 * p, 10), text(602 + 8 * p, 8),
                       range / (resolution * f32(922 + 4 * p) * f32(730 + 4 * p) * f32(1050 + 4 * p))});
    }
    return out;
}

}  // namespace

// dirs must stay declared before out, whose initialiser uses dirs.work.
class AbfExport : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    fs::path out = dirs.work / "out";
    void SetUp() override { fs::create_directories(out); }
    std::string source(const std::string& name, int channels, std::uint64_t samples) {
        const std::string path = (dirs.work / name).string();
        EXPECT_TRUE(write_capture(path, SourceFile{numbered_channels(channels), samples}));
        return path;
    }
    std::string dest(const char* name) { return (out / name).string(); }
};

// One file takes at most 16 channels, and a larger request is cut to that. Ten channels at 4 per
// file make groups of 4, 4 and 2. Samples 100 to 700 split by 250 make parts of 250, 250 and 100.
// A single group gets no number in the name.
TEST_F(AbfExport, ChannelAndSampleGroupsNameTheirFiles) {
    struct Case {
        const char* what;
        int channels;
        std::uint64_t samples, first, last, split, split_channels;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"20 channels", 20, 100, 0, all_samples, 0, 0, {"x.cg000.abf", "x.cg001.abf"}},
        {"12 channels", 12, 100, 0, all_samples, 0, 0, {"x.abf"}},
        {"16 channels", 16, 100, 0, all_samples, 0, 0, {"x.abf"}},
        {"4 per file", 10, 100, 0, all_samples, 0, 4, {"x.cg000.abf", "x.cg001.abf", "x.cg002.abf"}},
        {"40 per file is 16", 17, 100, 0, all_samples, 0, 40, {"x.cg000.abf", "x.cg001.abf"}},
        {"sample groups", 1, 250000, 0, all_samples, 100000, 0, {"x.sg000.abf", "x.sg001.abf", "x.sg002.abf"}},
        {"sample groups of a range", 1, 1000, 100, 700, 250, 0, {"x.sg000.abf", "x.sg001.abf", "x.sg002.abf"}},
        {"both", 17, 30, 0, all_samples, 20, 0, {"x.cg000.sg000.abf", "x.cg000.sg001.abf", "x.cg001.sg000.abf",
                                                 "x.cg001.sg001.abf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, as parts of the case before would otherwise appear in the
        // listing.
        fs::remove_all(out);
        fs::create_directories(out);
        const std::string src = source("s.qrf", c.channels, c.samples);
        qrf2abfThread thread(src, dest("x.abf"), {}, c.first, c.last, 1, c.split, c.split_channels);
        ConverterRecorder recorder(&thread);
        EXPECT_TRUE(thread.setupErrors().empty());
        EXPECT_EQ(flat(thread.partNames(), out), c.names);
        EXPECT_EQ(listing(out), c.names);  // created by the set-up
        thread.start();
        thread.wait();
        EXPECT_EQ(listing(out), c.names);
        EXPECT_TRUE(recorder.allErrors().empty());
        // Progress counts the sample range once per channel group: 30 samples with 17 channels in
        // two groups end at 60.
        const std::uint64_t range = std::min(c.last, c.samples) - c.first;
        EXPECT_EQ(recorder.last().current, range * static_cast<std::uint64_t>(thread.channelGroups()));
        EXPECT_EQ(recorder.last().total, recorder.last().current);
        EXPECT_EQ(recorder.finishedCount(), 1);
    }
}

// 17 channels make two groups and 100000 samples split by 30000 make four parts in each, so the
// set-up creates eight files. The stop comes at 50000, which is 30000 of the first part and 20000
// of the second.
TEST_F(AbfExport, StopClosesThePartAndRemovesTheUnreachedOnes) {
    const std::string src = source("s.qrf", 17, 100000);
    auto thread = std::make_unique<qrf2abfThread>(src, dest("x.abf"), std::vector<int>{}, 0, all_samples, 1, 30000, 0);
    ConverterRecorder recorder(thread.get());
    // The first block of group 0's second part stops the run.
    recorder.setHook([&](const Report& r) {
        if (r.current == 50000)
            thread->setStop(true);
    });
    thread->start();
    thread->wait();
    EXPECT_FALSE(recorder.last().current == recorder.last().total);
    EXPECT_EQ(recorder.last().current, 50000u);
    // The thread is destroyed before the folder is read; by then the six parts never begun must be
    // gone, while the partly written second one stays.
    thread.reset();
    EXPECT_EQ(listing(out), (std::vector<std::string>{"x.cg000.sg000.abf", "x.cg000.sg001.abf"}));
}

TEST_F(AbfExport, LibraryFailuresAreReportedWithTheirPlace) {
    const std::string src = source("s.qrf", 2, 100);
    qrf2abfThread thread(src, (out / "missing" / "x.abf").string(), {}, 0, all_samples, 1, 0, 0);
    ConverterRecorder recorder(&thread);
    ASSERT_EQ(thread.setupErrors().size(), 1u);
    // Anchored at both ends, so nothing may stand around the message. Only the line number is left
    // open, so that edits to the converter's source do not break the test.
    const QRegularExpression form(
        "\\AError opening abf file\\. ABF_WriteOpen error code: 1004\\n"
        "src/file_conversion/file_converter_queue_element\\.cpp:[0-9]+\\z");
    EXPECT_TRUE(form.match(QString::fromStdString(thread.setupErrors()[0])).hasMatch()) << thread.setupErrors()[0];
    thread.start();
    thread.wait();
    EXPECT_EQ(recorder.allErrors(),
              std::vector<std::string>{"The ABF file " + (out / "missing" / "x.abf").string() + " was not opened."});
    EXPECT_EQ(recorder.finishedCount(), 1);
    // A failed export still finishes once, but its progress must not look complete.
    EXPECT_NE(recorder.last().current, recorder.last().total);
}

TEST_F(AbfExport, ConstructorRefusesBadSourcesAndStuckFiles) {
    const std::string src = source("s.qrf", 2, 100);
    write_text(dirs.work / "junk.qrf", "junk");
    // A folder with something in it cannot be removed by a plain remove, which makes this output
    // name stuck.
    fs::create_directories(out / "busy.abf" / "inside");
    write_text(out / "partial.cg000.abf", "old");
    struct Case {
        const char* what;
        std::string source, dest;
        std::vector<int> channels;
        std::string starts;
    };
    // Channels are numbered from 1, so 3 is just past the end of the two-channel source. The empty
    // start in the last case matches any message, leaving that text open.
    const std::vector<Case> cases = {
        {"missing source", (dirs.work / "none.qrf").string(), dest("a.abf"), {}, "Unable to read the capture file: "},
        {"not a capture file", (dirs.work / "junk.qrf").string(), dest("b.abf"), {}, "Unable to read the capture file: "},
        {"no such channel", src, dest("c.abf"), {3}, "Channels specifed are out of range for "},
        {"output cannot be removed", src, dest("busy.abf"), {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            qrf2abfThread thread(c.source, c.dest, c.channels, 0, all_samples, 1, 0, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            // With position 0, rfind can match only at the very start, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(c.starts, 0), 0u) << e.what();
        }
    }
    // None of a.abf, b.abf or c.abf may be left behind by a refused constructor.
    EXPECT_EQ(listing(out), (std::vector<std::string>{"busy.abf", "partial.cg000.abf"}));
    // A part named like the source is never removed.
    const std::string odd = (out / "y.sg000.abf").string();
    // Ten samples split by 4 give parts y.sg000 to y.sg002, and the first of these is the source
    // itself. The constructor must throw and leave its bytes as they were.
    ASSERT_TRUE(write_capture(odd, SourceFile{numbered_channels(1), 10}));
    const std::string before = read_text(odd);
    EXPECT_THROW(qrf2abfThread(odd, dest("y.abf"), {}, 0, all_samples, 1, 4, 0), std::runtime_error);
    EXPECT_EQ(read_text(odd), before);
}

// Each channel goes out in its own unit with its own scale: a recording in
// volts (an Obrivan, a clamp in current clamp) in mV, currents in pA, a label
// naming no unit as a current; a channel the program labelled
// "<channel>(<unit>)" under the name the program gives it, any other label as
// it stands.
TEST_F(AbfExport, EachChannelCarriesItsOwnUnitAndScale) {
    const std::string src = (dirs.work / "mixed.qrf").string();
    ASSERT_TRUE(write_capture(src, SourceFile{{{"0(V)", 1.52587890625e-05}, {"383(A)", 1e-13}, {"Ch3", 2e-12}}, 50}));
    struct Case {
        const char* what;
        std::vector<int> channels;
        std::uint64_t split_channels;
        std::vector<std::pair<std::string, std::vector<AbfChannel>>> files;
    };
    // The scales per count follow from the source: 1.52587890625e-05 V is 0.0152587890625 mV,
    // 1e-13 A is 0.1 pA and 2e-12 is 2 pA. Labels count from 0 and names from 1, so 383(A) becomes
    // Ch 384.
    const AbfChannel volts{"Ch 1", "mV", 1.52587890625e-05 * 1e3}, amps{"Ch 384", "pA", 1e-13 * 1e12},
        plain{"Ch3", "pA", 2e-12 * 1e12};
    // The channel list sets the order as well as the choice: {2, 1} puts the second source channel
    // first. An empty list takes all three, which at two per file leaves the third alone in its
    // own file.
    const std::vector<Case> cases = {
        {"one file", {}, 0, {{"x.abf", {volts, amps, plain}}}},
        {"reordered", {2, 1}, 0, {{"x.abf", {amps, volts}}}},
        {"a group each", {}, 2, {{"x.cg000.abf", {volts, amps}}, {"x.cg001.abf", {plain}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::create_directories(out);
        qrf2abfThread thread(src, dest("x.abf"), c.channels, 0, all_samples, 1, 0, c.split_channels);
        ConverterRecorder recorder(&thread);
        thread.start();
        thread.wait();
        EXPECT_TRUE(recorder.allErrors().empty());
        for (const auto& [name, want] : c.files) {
            const std::vector<AbfChannel> got = abf_channels(out / name);
            // ASSERT rather than EXPECT, because the loop below indexes got by the size of want.
            ASSERT_EQ(got.size(), want.size()) << name;
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].name, want[i].name) << name << " " << i;
                EXPECT_EQ(got[i].unit, want[i].unit) << name << " " << i;
                // Compared as a ratio, since the header holds 32-bit floats and the factors are
                // small: an absolute tolerance would weigh differently on 0.015 and on 2.
                EXPECT_NEAR(got[i].factor / want[i].factor, 1.0, 1e-6) << name << " " << i;
            }
        }
    }
}

// Only digits followed by a bracketed unit are rewritten, with the number raised by one; the unit
// may be empty, as in 7(). Labels without digits, with a letter among them, without the closing
// bracket or with a seven-digit number pass through unchanged, as does an empty one.
TEST(AbfExportNames, ProgramLabelsTakeTheProgramsChannelNames) {
    const struct {
        const char* label;
        const char* name;
    } cases[] = {{"0(A)", "Ch 1"},   {"15(V)", "Ch 16"}, {"383(A)", "Ch 384"}, {"7()", "Ch 8"},
                 {"Ch3", "Ch3"},     {"Im0", "Im0"},     {"(A)", "(A)"},       {"1a(A)", "1a(A)"},
                 {"12(A", "12(A"},   {"", ""},           {"1234567(A)", "1234567(A)"}};
    for (const auto& c : cases) EXPECT_EQ(export_channel_name(c.label), c.name) << c.label;
}
