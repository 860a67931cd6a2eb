// Converts capture files to ABF the way the export queue does and writes a
// manifest of what each ABF file must hold, for an independent reader:
//   lab_abf_export_files <output folder>
// Raw sample of source channel c at position p: capture_sample(c, p).
#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture_files.h"
#include "file_conversion/file_converter_queue_element.h"

namespace fs = std::filesystem;

namespace {

// What one ABF file must hold, as the manifest will tell the reader. It is filled in by hand from
// the source's numbers and not from the converter's output, so the two can disagree.
struct Expected {
    std::string file;
    std::vector<int> channels;  // source channels, from 0
    std::vector<std::string> labels;
    // Amperes or volts for one raw count; unit_of turns them into the file's unit.
    std::vector<double> scales;
    // Time between rows after decimation: 10 us per sample at a decimation of 10 gives 100.
    double interval_us;
    std::uint64_t first, decimation, rows;
    std::vector<std::pair<std::string, std::string>> annotations;
    std::vector<std::string> units;  // per channel; none: every channel in pA
};

// The unit a channel must carry and the value of one raw count in it.
std::pair<std::string, double> unit_of(const Expected& e, std::size_t i) {
    // An index past the end of the list means pA, so an empty list covers every channel.
    const std::string unit = i < e.units.size() ? e.units[i] : "pA";
    // A scale of 1e-14 A becomes 0.01 pA per count, and 1.52587890625e-05 V becomes
    // 0.0152587890625 mV.
    return {unit, e.scales[i] * (unit == "pA" ? 1e12 : unit == "mV" ? 1e3 : 1.0)};
}

// Escapes just quotes and backslashes, so the strings put into the manifest must hold no control
// characters.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "\"";
}

// Linux lists each thread of the process as one entry in this folder.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// An empty channel list takes all channels, ~0ull as the last sample means up to the end, and a
// split of 0 writes one file.
bool convert(const std::string& src, const std::string& dst, std::vector<int> channels, std::uint64_t first,
             std::uint64_t last, int decimation, std::uint64_t split) {
    qrf2abfThread thread(src, dst, channels, first, last, decimation, split, 0);
    if (!thread.setupErrors().empty())
        return false;
    // Attached before the thread starts, so that no report or error is missed.
    ConverterRecorder recorder(&thread);
    // Counted before the start, as the number that the wait below must come back to.
    const std::size_t threads = thread_count();
    thread.start();
    thread.wait();
    // Qt's threads are detached: wait() returns before the thread's exit
    // handlers drop its share of the thread's data, and a process that exits
    // meanwhile leaves that data unfreed. Wait until the thread has gone.
    while (thread_count() > threads) std::this_thread::yield();
    const Report r = recorder.last();
    // No error is not enough: the last report must also say that the run finished and reached its
    // total.
    if (!recorder.allErrors().empty() || !r.finished || r.current != r.total) {
        std::fprintf(stderr, "conversion of %s failed\n", src.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Returns 2 for wrong arguments and 1 when a capture, a conversion or the manifest fails.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    // Clears out the files of an earlier run, which could pass for output of this one. Whatever
    // the given folder held is deleted.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<Expected> expected;

    SourceFile meta{{{"Im0", 1e-14}, {"LongLabel1234", 2.5e-13}, {"", 3.1e-12}}, 45000};
    // Key 0 is a note and may come more than once, in order. The entries under 3 and 4096 are not
    // expected among the annotations.
    meta.metadata = {{4096, "sampling_rate 100000"}, {1, "2026-12-14 08:00:00"}, {2, "Korval"}, {4, "SN-0042"},
                     {5, "PelmoraLab"},          {0, "gain 10 mV/pA, bessel 10 kHz"}, {3, "skipped"}, {0, "second"}};
    const std::string meta_src = (dir / "meta.qrf").string();
    if (!write_capture(meta_src, meta) || !convert(meta_src, (dir / "meta.abf").string(), {}, 0, ~0ull, 10, 0))
        return 1;
    // 45000 samples at a decimation of 10 leave 4500 rows. The long label is expected cut to its
    // first nine characters, and the empty one stays empty.
    expected.push_back({"meta.abf", {0, 1, 2}, {"Im0", "LongLabel", ""}, {1e-14, 2.5e-13, 3.1e-12}, 100.0, 0, 10, 4500,
                        {{"Date and Time of Recording", "2026-12-14 08:00:00"},
                         {"Amplifier Type", "Korval"},
                         {"Amplifier Serial Number", "SN-0042"},
                         {"QRF Created By", "PelmoraLab"},
                         {"Note", "gain 10 mV/pA, bessel 10 kHz"},
                         {"Note", "second"}},
                        {}});

    SourceFile wide{numbered_channels(20), 1000};
    const std::string wide_src = (dir / "wide.qrf").string();
    if (!write_capture(wide_src, wide) || !convert(wide_src, (dir / "wide.abf").string(), {}, 0, ~0ull, 1, 0))
        return 1;
    // A file takes at most 16 channels here, so 20 channels give one file with 0 to 15 and another
    // with 16 to 19.
    for (int g = 0; g < 2; ++g) {
        Expected e{"wide.cg00" + std::to_string(g) + ".abf", {}, {}, {}, 10.0, 0, 1, 1000, {}, {}};
        for (int c = g * 16; c < std::min(20, g * 16 + 16); ++c) {
            e.channels.push_back(c);
            e.labels.push_back(wide.channels[static_cast<std::size_t>(c)].label);
            e.scales.push_back(wide.channels[static_cast<std::size_t>(c)].scale);
        }
        expected.push_back(e);
    }

    SourceFile subset{numbered_channels(4), 250000, false, 20000.0};
    const std::string subset_src = (dir / "subset.qrf").string();
    // The converter counts channels from 1 and keeps the order asked for, so {3, 1} is expected as
    // source channels 2 and 0.
    if (!write_capture(subset_src, subset) ||
        !convert(subset_src, (dir / "subset.abf").string(), {3, 1}, 0, ~0ull, 1, 100000))
        return 1;
    // 250000 rows split at 100000 leave 50000 for the third file, which starts at sample 200000.
    // At 20000 samples per second the interval is 50 us.
    const std::uint64_t rows[] = {100000, 100000, 50000};
    for (int p = 0; p < 3; ++p)
        expected.push_back({"subset.sg00" + std::to_string(p) + ".abf", {2, 0}, {"Ch3", "Ch1"}, {3e-12, 1e-12}, 50.0,
                            std::uint64_t(p) * 100000, 1, rows[p], {}, {}});

    // Volts (an Obrivan, a clamp in current clamp) beside amperes in one file.
    SourceFile mixed{{{"0(V)", 1.52587890625e-05}, {"1(A)", 1e-13}, {"Ch3", 2e-12}}, 3000};
    const std::string mixed_src = (dir / "mixed.qrf").string();
    if (!write_capture(mixed_src, mixed) || !convert(mixed_src, (dir / "mixed.abf").string(), {}, 0, ~0ull, 1, 0))
        return 1;
    // Channels the program labels "<channel>(<unit>)" carry the names it gives them.
    expected.push_back({"mixed.abf", {0, 1, 2}, {"Ch 1", "Ch 2", "Ch3"}, {1.52587890625e-05, 1e-13, 2e-12}, 10.0, 0, 1,
                        3000, {}, {"mV", "pA", "pA"}});
    // The number in such a label counts from 0 and the name from 1, so 15 becomes Ch 16 and 383
    // becomes Ch 384. The letter in brackets decides between pA and mV.
    SourceFile named{{{"0(A)", 1e-13}, {"15(A)", 1e-13}, {"383(V)", 1.52587890625e-05}}, 2000};
    const std::string named_src = (dir / "named.qrf").string();
    if (!write_capture(named_src, named) || !convert(named_src, (dir / "named.abf").string(), {}, 0, ~0ull, 1, 0))
        return 1;
    expected.push_back({"named.abf", {0, 1, 2}, {"Ch 1", "Ch 16", "Ch 384"}, {1e-13, 1e-13, 1.52587890625e-05}, 10.0, 0,
                        1, 2000, {}, {"pA", "pA", "mV"}});

    // Written after all conversions, so a run that fails in one of them leaves no manifest behind.
    std::ofstream m(dir / "manifest.json");
    m << "[\n";
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const Expected& e = expected[k];
        m << "{\"file\": " << quoted(e.file) << ", \"interval_us\": " << e.interval_us << ", \"first\": " << e.first
          << ", \"decimation\": " << e.decimation << ", \"rows\": " << e.rows << ", \"channels\": [";
        for (std::size_t i = 0; i < e.channels.size(); ++i) {
            const auto [unit, per_count] = unit_of(e, i);
            char count[64];
            // 17 significant digits bring a double back exactly; the stream's default of six would
            // round the scale.
            std::snprintf(count, sizeof count, "%.17g", per_count);
            m << (i ? ", " : "") << "{\"source\": " << e.channels[i] << ", \"label\": " << quoted(e.labels[i])
              << ", \"unit\": " << quoted(unit) << ", \"per_count\": " << count << "}";
        }
        m << "], \"annotations\": [";
        for (std::size_t i = 0; i < e.annotations.size(); ++i)
            m << (i ? ", " : "") << "[" << quoted(e.annotations[i].first) << ", " << quoted(e.annotations[i].second) << "]";
        // JSON allows no comma after the last entry.
        m << "]}" << (k + 1 < expected.size() ? "," : "") << "\n";
    }
    m << "]\n";
    return m ? 0 : 1;
}
