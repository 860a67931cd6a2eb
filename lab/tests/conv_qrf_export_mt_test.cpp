/*
 * Runs qrf2qrfThread on small capture files written to a temporary folder and checks the files it
 * produces. Tests write a source with write_capture, start the thread, wait for it to end, then
 * reopen the output through read_back. The samples are compared with expected, which computes them
 * from the same SourceFile, so no reference files are needed. A ConverterRecorder, built before
 * the thread starts so that it misses no report, supplies the progress and errors to check. The
 * cases cover channel choice, decimation, splitting, stopping and failure.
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

// Passed as the end of the range to mean "to the end of the file": the export stops at the
// source's length, so a 10-sample file still reports 10 of 10.
constexpr std::uint64_t all_samples = std::numeric_limits<std::uint64_t>::max();

struct ReadBack {
    bool ok = false;
    qrf_file_info info{};
    std::vector<std::string> labels;
    std::vector<double> scales;
    std::vector<std::vector<short>> samples;
    // Starts at -1 so that a count that was not fetched cannot pass for the 0 a test expects.
    int metadata = -1;
};

// Loads a whole output file into memory. Tests assert ok before they index samples, because a file
// that fails to open leaves the vectors empty.
ReadBack read_back(const fs::path& path) {
    ReadBack out;
    int h = -1;
    if (qrfr_open(&h, path.c_str()) != QRF_OK)
        return out;
    qrfr_get_info(h, &out.info);
    qrfr_header_metadata_get_count(h, &out.metadata);
    for (int c = 0; c < out.info.channels; ++c) {
        int length = 0;
        qrfr_get_channel_label_length(h, c, &length);
        // The reported length leaves out the terminator, hence the extra byte; it also gives an
        // empty label a valid one-byte buffer.
        std::vector<char> label(static_cast<std::size_t>(length) + 1);
        qrfr_get_channel_label(h, c, label.data(), static_cast<unsigned>(label.size()));
        out.labels.emplace_back(label.data(), static_cast<std::size_t>(length));
        double scale = 0;
        qrfr_get_channel_scale(h, c, &scale);
        out.scales.push_back(scale);
        std::vector<short> s(out.info.total_samples);
        // A file without samples skips the read and yields an empty vector for the channel, not a
        // failure.
        if (!s.empty() && qrfr_read_i(h, c, 0, static_cast<unsigned>(s.size()), s.data()) != QRF_OK)
            return out;
        out.samples.push_back(s);
    }
    qrfr_close(h);
    // Set only after every channel was read, so a true ok means that labels, scales and samples
    // all have one entry per channel.
    out.ok = true;
    return out;
}

// Lists the source samples an export should keep from the half-open range first to end. The
// channel here counts from 0, whereas the thread's channel list counts from 1. With first 1, end
// 29 and step 7 it takes positions 1, 8, 15 and 22.
std::vector<short> expected(const SourceFile& f, int channel0, std::uint64_t first, std::uint64_t end,
                            std::uint64_t step = 1) {
    std::vector<short> out;
    for (std::uint64_t p = first; p < end; p += step)
        out.push_back(f.sample(channel0, p));
    return out;
}

}  // namespace

class QrfExport : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    // Built from dirs, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path out = dirs.work / "out";
    // The export does not create missing folders, as the "folder missing" case shows, so the
    // output folder has to exist first.
    void SetUp() override { fs::create_directories(out); }
    std::string source(const std::string& name, const SourceFile& f) {
        const std::string path = (dirs.work / name).string();
        // EXPECT and not ASSERT, because a fatal assertion may only be used in a function
        // returning void.
        EXPECT_TRUE(write_capture(path, f));
        return path;
    }
};

TEST_F(QrfExport, ChannelSubsetCarriesLabelsScalesAndSamples) {
    SourceFile f{{{"Im0", 1e-13}, {"", 2e-13}, {"LongOne", 3e-13}, {"d", 4e-13}}, 10};
    f.metadata = {{0, "note"}, {4096, "protocol"}};
    const std::string src = source("four.qrf", f);
    // Channels 3, 1 and 2 are asked for out of order and the fourth is left out, so the output
    // must follow the order of the request, not that of the source. Decimation 2 keeps positions
    // 0, 2, 4, 6 and 8.
    qrf2qrfThread thread(src, (out / "x.qrf").string(), {3, 1, 2}, 0, all_samples, 2, 0, 0);
    ConverterRecorder recorder(&thread);
    thread.start();
    thread.wait();
    EXPECT_TRUE(recorder.allErrors().empty());
    const ReadBack r = read_back(out / "x.qrf");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.channels, 3);
    EXPECT_EQ(r.labels, (std::vector<std::string>{"LongOne", "Im0", ""}));
    EXPECT_EQ(r.scales, (std::vector<double>{3e-13, 1e-13, 2e-13}));
    EXPECT_EQ(r.samples[0], expected(f, 2, 0, 10, 2));
    EXPECT_EQ(r.samples[1], expected(f, 0, 0, 10, 2));
    EXPECT_EQ(r.samples[2], expected(f, 1, 0, 10, 2));
    EXPECT_EQ(r.info.holds_period, 1);
    EXPECT_DOUBLE_EQ(r.info.sample_period, 2e-5);  // the kept samples are two periods apart
    // The source's two metadata entries are not carried over.
    EXPECT_EQ(r.metadata, 0);
    // Progress counts source samples covered, not samples written: five are kept per channel, yet
    // the report ends at 10 of 10.
    EXPECT_EQ(recorder.last().current, 10u);
    EXPECT_EQ(recorder.last().total, 10u);
}

TEST_F(QrfExport, OutputStoresThePeriodOrRateOfItsKeptSamples) {
    struct Case {
        bool holds_period;
        double source;
        int decimation;
        double written;
    };
    // Decimation multiplies a stored period and divides a stored rate: 2e-5 times 7 is 1.4e-4, and
    // 25000 over 5 is 5000. The output keeps whichever of the two forms the source uses.
    for (const Case& c : {Case{true, 2e-5, 1, 2e-5}, Case{true, 2e-5, 7, 1.4e-4}, Case{false, 25000.0, 1, 25000.0},
                          Case{false, 25000.0, 5, 5000.0}}) {
        SCOPED_TRACE(std::to_string(c.source) + " / " + std::to_string(c.decimation));
        SourceFile f{numbered_channels(1), 30, c.holds_period, c.source};
        const std::string src = source("timing.qrf", f);
        qrf2qrfThread thread(src, (out / "t.qrf").string(), {}, 1, 29, c.decimation, 0, 0);
        thread.start();
        thread.wait();
        const ReadBack r = read_back(out / "t.qrf");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.info.holds_period, c.holds_period ? 1 : 0);
        EXPECT_DOUBLE_EQ(c.holds_period ? r.info.sample_period : r.info.sample_rate, c.written);
        EXPECT_EQ(r.samples[0], expected(f, 0, 1, 29, static_cast<std::uint64_t>(c.decimation)));
    }
}

TEST_F(QrfExport, BlocksOf20000AndSplitPartsWithRisingProgress) {
    SourceFile f{numbered_channels(2), 50000};
    const std::string src = source("long.qrf", f);
    {
        qrf2qrfThread thread(src, (out / "whole.qrf").string(), {}, 0, all_samples, 1, 0, 0);
        ConverterRecorder recorder(&thread);
        thread.start();
        thread.wait();
        // Per block: one report per channel, then the block's end.
        std::vector<unsigned long long> block_ends;
        // Channel reports fall between block ends, at values such as 20001, so the multiple of
        // 10000 filters them out. Skipping the finished report keeps 50000 from being listed
        // twice.
        for (const Report& r : recorder.allReports())
            if (!r.finished && r.current % 10000 == 0)
                block_ends.push_back(r.current);
        EXPECT_EQ(block_ends, (std::vector<unsigned long long>{20000, 40000, 50000}));
        EXPECT_EQ(recorder.last().current, 50000u);
        EXPECT_EQ(recorder.last().total, 50000u);
        const ReadBack r = read_back(out / "whole.qrf");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.samples[0], expected(f, 0, 0, 50000));
        EXPECT_EQ(r.samples[1], expected(f, 1, 0, 50000));
    }
    // A part length of 20000 cuts 50000 samples into parts of 20000, 20000 and 10000, with the
    // part number placed before the extension.
    qrf2qrfThread thread(src, (out / "part.qrf").string(), {2}, 0, all_samples, 1, 20000, 0);
    ConverterRecorder recorder(&thread);
    thread.start();
    thread.wait();
    const std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> parts = {
        {"part.000.qrf", {0, 20000}}, {"part.001.qrf", {20000, 40000}}, {"part.002.qrf", {40000, 50000}}};
    for (const auto& [name, range] : parts) {
        const ReadBack r = read_back(out / name);
        ASSERT_TRUE(r.ok) << name;
        EXPECT_EQ(r.samples[0], expected(f, 1, range.first, range.second)) << name;
    }
    EXPECT_FALSE(fs::exists(out / "part.003.qrf"));
    // Progress runs over the whole export and must not fall back to 0 when a new part begins.
    unsigned long long previous = 0;
    for (const Report& r : recorder.allReports()) {
        EXPECT_GE(r.current, previous);
        previous = r.current;
    }
    EXPECT_EQ(recorder.last().current, 50000u);
}

TEST_F(QrfExport, StopMidBlockKeepsChannelsEquallyLong) {
    SourceFile f{numbered_channels(3), 50000};
    const std::string src = source("long.qrf", f);
    qrf2qrfThread thread(src, (out / "s.qrf").string(), {}, 0, all_samples, 1, 0, 0);
    ConverterRecorder recorder(&thread);
    // The second block's first channel report: stop while channel 2 of 3 is read.
    recorder.setHook([&](const Report& r) {
        // The first block covers 20000 samples, so 20001 is the first report of the second block.
        // The stop has to land before the other channels of that block are read, or the block
        // would be completed.
        if (r.current == 20001)
            thread.setStop(true);
    });
    thread.start();
    thread.wait();
    const ReadBack r = read_back(out / "s.qrf");
    ASSERT_TRUE(r.ok);
    // The partly read second block is dropped for all channels, which leaves exactly the first
    // block.
    EXPECT_EQ(r.info.total_samples, 20000u);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(r.samples[static_cast<std::size_t>(c)], expected(f, c, 0, 20000)) << c;
    EXPECT_TRUE(recorder.last().finished);
    // A final report short of its total is how a stopped export differs from a complete one.
    EXPECT_LT(recorder.last().current, recorder.last().total);
}

// Every failure must produce an error and a final report whose current differs from its total, so
// that it cannot be taken for success.
TEST_F(QrfExport, BadSourcesAndDestinationsAreReported) {
    const std::string src = source("ok.qrf", SourceFile{numbered_channels(2), 10});
    write_text(dirs.work / "garbage.qrf", std::string(200, '\x01'));
    struct Case {
        const char* what;
        std::string source, dest, error;
    };
    const std::vector<Case> cases = {
        {"missing source", (dirs.work / "gone.qrf").string(), (out / "a.qrf").string(),
         "Unable to read the capture file: " + (dirs.work / "gone.qrf").string()},
        {"not a capture file", (dirs.work / "garbage.qrf").string(), (out / "b.qrf").string(),
         "Unable to read the capture file: " + (dirs.work / "garbage.qrf").string()},
        {"folder missing", src, (out / "no" / "c.qrf").string(),
         "Unable to create the file: " + (out / "no" / "c.qrf").string()},
    };
    // The device does not exist on every platform, so this part is skipped where it is missing.
    if (fs::exists("/dev/full")) {  // every write fails: disk full
        qrf2qrfThread thread(src, "/dev/full", {}, 0, all_samples, 1, 0, 0);
        ConverterRecorder recorder(&thread);
        thread.start();
        thread.wait();
        EXPECT_FALSE(recorder.allErrors().empty());
        EXPECT_EQ(recorder.finishedCount(), 1);
        EXPECT_NE(recorder.last().current, recorder.last().total);
    }
    // A part named like the source would overwrite it while it is read.
    {
        const std::string part_source = source("x.000.qrf", SourceFile{numbered_channels(1), 10});
        const std::string before = read_text(part_source);
        // The destination x.qrf differs from the source, but with a part length of 4 the first
        // part is named x.000.qrf, which is the source itself. Comparing only the two given paths
        // would miss the clash.
        qrf2qrfThread thread(part_source, (dirs.work / "x.qrf").string(), {}, 0, all_samples, 1, 4, 0);
        ConverterRecorder recorder(&thread);
        thread.start();
        thread.wait();
        EXPECT_EQ(recorder.allErrors(), std::vector<std::string>{"Source and destination files must be different."});
        EXPECT_EQ(read_text(part_source), before);
        EXPECT_NE(recorder.last().current, recorder.last().total);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qrf2qrfThread thread(c.source, c.dest, {}, 0, all_samples, 1, 0, 0);
        ConverterRecorder recorder(&thread);
        thread.start();
        thread.wait();
        // Comparing the whole list also proves that the error is reported once and not followed by
        // others.
        EXPECT_EQ(recorder.allErrors(), std::vector<std::string>{c.error});
        EXPECT_EQ(recorder.finishedCount(), 1);
        EXPECT_NE(recorder.last().current, recorder.last().total);
        EXPECT_FALSE(fs::exists(c.dest));
    }
}
