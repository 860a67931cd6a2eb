/*
 * Runs the text export thread on small generated captures and compares the files it leaves with
 * text rebuilt from the same samples. The expected text comes from expected_line, which scales a
 * raw sample and formats it in its channel's unit, while run_thread starts the converter, waits
 * for its end and collects the recorder's reports and errors. Comparing a whole folder as a map of
 * names to contents catches missing, extra and wrong parts alike. Stop and pause are triggered
 * from a hook on a chosen progress report, so they take effect at a known line. The helper tests
 * pin down part names, split boundaries and unit choice without a thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>

#include "capture_files.h"
#include "file_conversion/file_converter_queue_element.h"
#include "lab_test_support.h"

namespace fs = std::filesystem;

namespace {

// Used as the end of a range to mean the whole recording; the exporter cuts the range to the
// samples that exist.
constexpr std::uint64_t all_samples = std::numeric_limits<std::uint64_t>::max();

// Channel numbers are one-based as in the exporter's arguments, so channel 1 reads index 0. The
// product is formed in long double and rounded to double once before formatting.
std::string expected_line(const SourceFile& f, const std::vector<int>& channels, std::uint64_t p) {
    std::string line;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int c = channels[i] - 1;
        const double value = static_cast<double>(static_cast<long double>(f.channels[c].scale) * f.sample(c, p));
        // The tab goes in front of every column but the first, so a line has no trailing tab.
        line += (i ? "\t" : "") + format_in_unit(value, export_unit(f.channels[c].label));
    }
    return line + "\n";
}

// One line for each position in ps, in the order given; an empty list gives an empty text.
std::string expected_text(const SourceFile& f, const std::vector<int>& channels, const std::vector<std::uint64_t>& ps) {
    std::string text;
    for (std::uint64_t p : ps)
        text += expected_line(f, channels, p);
    return text;
}

// Half-open range: first is included, end is not. From 0 to 10 with step 3 it gives 0, 3, 6 and 9.
// The step must be at least 1 or the loop would not advance.
std::vector<std::uint64_t> positions(std::uint64_t first, std::uint64_t end, std::uint64_t step = 1) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t p = first; p < end; p += step)
        out.push_back(p);
    return out;
}

struct RunResult {
    std::vector<Report> reports;
    std::vector<std::string> errors;
};

// The recorder is read only after wait() returns, so the copies hold the complete run, including
// the final report.
RunResult run_thread(ConverterThread* thread, ConverterRecorder& recorder) {
    thread->start();
    thread->wait();
    return {recorder.allReports(), recorder.allErrors()};
}

// Keyed by bare file name, so a test can compare the whole folder at once and an unexpected file
// fails it as surely as a missing one.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] = read_text(e.path());
    return out;
}

}  // namespace

TEST(ConvHelpers, PartNamesBoundariesAndValues) {
    // The suffix takes the place of the last three characters: "x.txt" loses "txt" and gains
    // "000.txt".
    EXPECT_EQ(replace_extension_tail("x.txt", numbered_suffix("%03d.txt", 0)), "x.000.txt");
    // A name shorter than three characters is replaced altogether.
    EXPECT_EQ(replace_extension_tail("ab", numbered_suffix("%03d.txt", 0)), "000.txt");
    EXPECT_EQ(replace_extension_tail("x.abf", numbered_suffix("cg%03d.abf", 12)), "x.cg012.abf");
    // Three digits are a minimum width, so part 1234 keeps all four digits and names stay
    // distinct.
    EXPECT_EQ(numbered_suffix("%03d.txt", 1234), "1234.txt");
    // first, last, decimation, split -> end, parts
    struct Case {
        std::uint64_t first, last;
        std::uint32_t d;
        std::uint64_t split, end, parts;
    };
    // The split counts written lines, not samples: with decimation 3 and split 2 the first part
    // ends at 0 + 2 * 3 = 6. With split 3 the same range stays one part up to 10. Split 0 and a
    // split longer than the range also give one part, an empty range still counts as one, and 12
    // samples split by 4 make exactly 3 parts with no empty fourth.
    for (const Case& c : {Case{0, 10, 1, 4, 4, 3}, Case{0, 10, 3, 3, 10, 1}, Case{0, 10, 3, 2, 6, 2},
                          Case{0, 250000, 1, 100000, 100000, 3}, Case{0, 10, 1, 0, 10, 1}, Case{0, 10, 1, 100, 10, 1},
                          Case{5, 5, 1, 2, 5, 1}, Case{0, 12, 1, 4, 4, 3}}) {
        EXPECT_EQ(part_end(c.first, c.last, c.d, c.split), c.end) << c.first << ".." << c.last << " split " << c.split;
        EXPECT_EQ(part_count(c.first, c.last, c.d, c.split), c.parts) << c.first << ".." << c.last;
    }
    // Values come in amperes and are multiplied by the factor: 1.234565e-9 * 1e12 prints as
    // 1234.56500, while 4.2e-18 becomes 0.0000042 and rounds to zero at five decimals.
    const ExportUnit pA{"pA", 1e12};
    for (auto [value, text] : std::vector<std::pair<double, std::string>>{
             {1e-12, "1.00000"}, {-2.5e-12, "-2.50000"}, {0.0, "0.00000"}, {1.234565e-9, "1234.56500"},
             {-3e-6, "-3000000.00000"}, {4.2e-18, "0.00000"}})
        EXPECT_EQ(format_in_unit(value, pA), text) << value;
    EXPECT_EQ(format_in_unit(-1.52587890625e-05, {"mV", 1e3}), "-0.01526");
}

// The recording names each channel's unit in its label, "<channel>(<unit>)".
TEST(ConvHelpers, ExportUnitFromTheChannelLabel) {
    struct Case {
        std::string label, unit;
        double factor;
    };
    // The last closed parentheses decide, so "(x)(V)" is a voltage. A and V are shown as pA and mV
    // with the matching factor, other units pass unchanged with factor 1, and a label whose unit
    // is absent, empty or not closed falls back to pA.
    for (const Case& c : {Case{"2(A)", "pA", 1e12}, Case{"0(V)", "mV", 1e3}, Case{"15(V)", "mV", 1e3},
                          Case{"7(mV)", "mV", 1.0}, Case{"1(S)", "S", 1.0}, Case{"Ch1", "pA", 1e12},
                          Case{"", "pA", 1e12}, Case{"3()", "pA", 1e12}, Case{"3(V", "pA", 1e12},
                          Case{"(x)(V)", "mV", 1e3}}) {
        const ExportUnit unit = export_unit(c.label);
        EXPECT_EQ(unit.name, c.unit) << c.label;
        EXPECT_EQ(unit.factor, c.factor) << c.label;
    }
}

class TextExport : public ::testing::Test {
protected:
    // Must stay ahead of src and out, whose initializers read dirs.work.
    IsolatedDirs dirs;
    // Three channels of ten samples, so valid positions run from 0 to 9.
    SourceFile source{numbered_channels(3), 10};
    std::string src = (dirs.work / "cell.qrf").string();
    fs::path out = dirs.work / "out";
    void SetUp() override {
        // A fatal failure here keeps the test body from running on a missing source.
        ASSERT_TRUE(write_capture(src, source));
        fs::create_directories(out);
    }
};

TEST_F(TextExport, RangesDecimationSplitsAndChannelOrder) {
    struct Case {
        const char* what;
        std::string dest;
        // One-based and in column order; empty selects all channels.
        std::vector<int> channels;
        std::uint64_t first, last;
        int decimation;
        std::uint64_t split;
        // File name to the sample positions expected in it; an empty map means that no file may be
        // created.
        std::map<std::string, std::vector<std::uint64_t>> files;
        Report final;
    };
    // The final report counts samples of the clipped range, not lines: decimation 3 writes four
    // lines and still ends at 10 of 10, and the range 7 to 500 ends at 3 of 3.
    const std::vector<Case> cases = {
        {"whole file", "x.txt", {}, 0, all_samples, 1, 0, {{"x.txt", positions(0, 10)}}, {10, 10, true}},
        {"range", "x.txt", {}, 2, 6, 1, 0, {{"x.txt", positions(2, 6)}}, {4, 4, true}},
        {"range beyond the end", "x.txt", {}, 7, 500, 1, 0, {{"x.txt", positions(7, 10)}}, {3, 3, true}},
        {"decimation 3", "x.txt", {}, 0, 10, 3, 0, {{"x.txt", {0, 3, 6, 9}}}, {10, 10, true}},
        {"decimation 0 as 1", "x.txt", {}, 0, 3, 0, 0, {{"x.txt", positions(0, 3)}}, {3, 3, true}},
        {"split 4",
         "x.txt",
         {},
         0,
         10,
         1,
         4,
         {{"x.000.txt", positions(0, 4)}, {"x.001.txt", positions(4, 8)}, {"x.002.txt", {8, 9}}},
         {10, 10, true}},
        {"split 3, decimation 3", "x.txt", {}, 0, 10, 3, 3, {{"x.000.txt", {0, 3, 6, 9}}}, {10, 10, true}},
        {"split beyond the range", "x.txt", {}, 0, 10, 1, 50, {{"x.000.txt", positions(0, 10)}}, {10, 10, true}},
        {"two-character name", "ab", {}, 0, 10, 1, 6, {{"000.txt", positions(0, 6)}, {"001.txt", positions(6, 10)}},
         {10, 10, true}},
        {"channels 3, 1", "x.txt", {3, 1}, 0, 10, 1, 0, {{"x.txt", positions(0, 10)}}, {10, 10, true}},
        {"empty range", "x.txt", {}, 10, 20, 1, 0, {}, {0, 0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Destinations are relative to the output folder, as a short name must be.
        for (const auto& e : fs::directory_iterator(out))
            fs::remove(e.path());
        // The working folder belongs to the whole process, not only to the converter thread.
        fs::current_path(out);
        qrf2txtThread thread(src, c.dest, c.channels, c.first, c.last, c.decimation, c.split, 0);
        ConverterRecorder recorder(&thread);
        const RunResult run = run_thread(&thread, recorder);
        EXPECT_TRUE(run.errors.empty());
        // Spells out what an empty selection stands for, since expected_line needs explicit
        // channel numbers.
        const std::vector<int> order = c.channels.empty() ? std::vector<int>{1, 2, 3} : c.channels;
        std::map<std::string, std::string> want;
        for (const auto& [name, ps] : c.files)
            want[name] = expected_text(source, order, ps);
        EXPECT_EQ(files_in(out), want);
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(run.reports.empty());
        EXPECT_EQ(run.reports.back().current, c.final.current);
        EXPECT_EQ(run.reports.back().total, c.final.total);
        EXPECT_TRUE(run.reports.back().finished);
        EXPECT_EQ(recorder.finishedCount(), 1);
    }
}

// Currents in pA, voltages (an Obrivan's, a clamp in current clamp) in mV,
// each channel with its own scale, five decimals.
TEST_F(TextExport, ValuesInEachChannelsOwnUnitWithFiveDecimals) {
    // Label "a" names no unit and so falls back to pA. Scaled by 1e-12, its raw counts 1 and 2
    // print as 1.00000 and 2.00000, while the constant -5 on the third channel gives -5 * 0.5 =
    // -2.5 pA. On the voltage channel raw -3 is -0.0457763 mV, printed as -0.04578.
    SourceFile f{{{"a", 1e-12}, {"0(V)", 1.52587890625e-05}, {"1(A)", 0.5e-12}}, 2};
    f.sample = [](int c, std::uint64_t p) -> short {
        return c == 0 ? static_cast<short>(p + 1) : c == 1 ? static_cast<short>(-1 - 2 * int(p)) : -5;
    };
    const std::string path = (dirs.work / "units.qrf").string();
    ASSERT_TRUE(write_capture(path, f));
    struct Case {
        std::vector<int> channels;
        std::string text;
    };
    for (const Case& c : {Case{{}, "1.00000\t-0.01526\t-2.50000\n2.00000\t-0.04578\t-2.50000\n"},
                          Case{{2, 3}, "-0.01526\t-2.50000\n-0.04578\t-2.50000\n"},
                          Case{{3, 2}, "-2.50000\t-0.01526\n-2.50000\t-0.04578\n"}}) {
        // Each case writes the same file again. Two columns are shorter than three, so text left
        // from the first case would show in the second.
        qrf2txtThread thread(path, (out / "u.txt").string(), c.channels, 0, all_samples, 1, 0, 0);
        ConverterRecorder recorder(&thread);
        EXPECT_TRUE(run_thread(&thread, recorder).errors.empty());
        EXPECT_EQ(read_text(out / "u.txt"), c.text) << c.channels.size();
    }
}

TEST_F(TextExport, StopInSecondPartKeepsTheLinesWritten) {
    SourceFile big{numbered_channels(1), 1000};
    const std::string path = (dirs.work / "big.qrf").string();
    ASSERT_TRUE(write_capture(path, big));
    qrf2txtThread thread(path, (out / "s.txt").string(), {}, 0, all_samples, 1, 300, 0);
    ConverterRecorder recorder(&thread);
    // Progress comes every 256 lines: the report at line 512 (in the second part) stops the run.
    recorder.setHook([&](const Report& r) {
        // Position 512 lies in the second part, which starts at 300. The expected count holds
        // because the hook runs within the report, before the line at 512 is finished.
        if (r.current == 512)
            thread.setStop(true);
    });
    const RunResult run = run_thread(&thread, recorder);
    // The line at position 512 is still written after the report, so the run ends with 513 lines:
    // 300 in the first part and 213 in the second. No third part may exist.
    EXPECT_EQ(files_in(out), (std::map<std::string, std::string>{
                                 {"s.000.txt", expected_text(big, {1}, positions(0, 300))},
                                 {"s.001.txt", expected_text(big, {1}, positions(300, 513))}}));
    EXPECT_EQ(run.reports.back().current, 513u);
    EXPECT_EQ(run.reports.back().total, 1000u);
    EXPECT_TRUE(run.reports.back().finished);
}

TEST_F(TextExport, PauseHoldsAfterAtMost255LinesUntilLifted) {
    SourceFile big{numbered_channels(1), 600};
    const std::string path = (dirs.work / "big.qrf").string();
    ASSERT_TRUE(write_capture(path, big));
    const fs::path dest = out / "p.txt";
    qrf2txtThread thread(path, dest.string(), {}, 0, all_samples, 1, 0, 0);
    ConverterRecorder recorder(&thread);
    // Installed before start() so that the very first report, at 0, already meets it.
    recorder.setHook([&](const Report& r) {
        if (r.current == 0)
            thread.setPause(true);
    });
    thread.start();
    ASSERT_TRUE(wait_until([&] { return read_text(dest).size() == expected_text(big, {1}, positions(0, 256)).size(); }));
    // The next report would come after the pause wait: none has.
    EXPECT_EQ(recorder.allReports().size(), 1u);
    EXPECT_TRUE(thread.isRunning());
    thread.setPause(false);
    thread.wait();
    // The full text shows that no line is lost or repeated at the point where the run was held.
    EXPECT_EQ(read_text(dest), expected_text(big, {1}, positions(0, 600)));
    EXPECT_EQ(recorder.last().current, 600u);
}

TEST_F(TextExport, StopWhilePausedEndsTheRun) {
    qrf2txtThread thread(src, (out / "x.txt").string(), {}, 0, all_samples, 1, 0, 0);
    ConverterRecorder recorder(&thread);
    // Set before start(), so the run cannot complete before the stop arrives.
    thread.setPause(true);
    thread.start();
    thread.setStop(true);
    thread.wait();
    EXPECT_EQ(recorder.finishedCount(), 1);
    // A final report whose current differs from its total marks a run that did not complete; a
    // complete one has them equal, even 0 of 0 for an empty range.
    EXPECT_NE(recorder.last().current, recorder.last().total);
}

TEST_F(TextExport, BadSourcesAndDestinationsAreReportedNotCompleted) {
    write_text(dirs.work / "garbage.qrf", std::string(300, 'x'));
    struct Case {
        const char* what;
        std::string source, dest;
        std::vector<int> channels;
        std::string error;
    };
    std::vector<Case> cases = {
        {"missing source", (dirs.work / "none.qrf").string(), (out / "a.txt").string(), {},
         "Unable to read the capture file: " + (dirs.work / "none.qrf").string()},
        {"not a capture file", (dirs.work / "garbage.qrf").string(), (out / "b.txt").string(), {},
         "Unable to read the capture file: " + (dirs.work / "garbage.qrf").string()},
        {"channel beyond the file", src, (out / "c.txt").string(), {4},
         "Channels specifed are out of range for " + src + "."},
        {"folder missing", src, (out / "no" / "d.txt").string(), {},
         "Unable to create the file: " + (out / "no" / "d.txt").string()},
    };
    // The device exists on Linux; elsewhere the case is left out.
    if (fs::exists("/dev/full"))  // every write fails: disk full
        cases.push_back({"disk full", src, "/dev/full", {}, "Unable to write the file: /dev/full"});
    // A part named like the source would overwrite it while it is read.
    const std::string odd = (dirs.work / "y.000.txt").string();
    ASSERT_TRUE(write_capture(odd, source));
    cases.push_back({"part named like the source", odd, (dirs.work / "y.txt").string(), {},
                     "Source and destination files must be different."});
    // Taken before any run, to show at the end that the source kept its contents.
    const std::string before = read_text(odd);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the case reading y.000.txt splits. Its destination y.txt then turns into a first
        // part named y.000.txt, which is the source itself.
        qrf2txtThread thread(c.source, c.dest, c.channels, 0, all_samples, 1, c.source == odd ? 4 : 0, 0);
        ConverterRecorder recorder(&thread);
        const RunResult run = run_thread(&thread, recorder);
        EXPECT_EQ(run.errors, std::vector<std::string>{c.error});
        ASSERT_EQ(recorder.finishedCount(), 1);
        EXPECT_NE(run.reports.back().current, run.reports.back().total);
        // The device is there whatever the export does, and for the split case the unsplit name
        // would say nothing; that case is judged by the unchanged source after the loop.
        if (c.source != odd && c.dest != "/dev/full") {
            EXPECT_FALSE(fs::exists(c.dest));
        }
    }
    EXPECT_EQ(read_text(odd), before);
}
