// Writes ABF files through the library the way the ABF export does (record
// fields, scope record, annotations, blocks of rows), and a manifest of what
// each file must hold, for an independent reader to check:
//   abffio_write_samples <output folder>
// Sample (row r, column c) of a file with seed k is
//   ((r * 7919 + c * 104729 + k) mod 65536) - 32768.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "abffio.h"

namespace {

// Fixed cases listed in main drive everything: writeCase turns each into one file, and only when
// all are written does main describe the same cases in the manifest. The header and scope records
// are filled by raw byte offset, then passed to the library in the order open, scope record,
// annotations, sample blocks, header update, close. The first failing call ends the program with
// exit code 1. The samples are not stored in the manifest, because a reader can recompute them
// from the seed, row and column.
struct Channel {
    std::string label;  // as the capture file holds it
    double scale;       // amperes per count
};

struct Case {
    std::string file;
    std::vector<Channel> channels;
    double intervalUs;
    int rows;
    int seed;
    // A list of pairs and not a map, because order matters and a name may repeat: three.abf has
    // two "Note" entries.
    std::vector<std::pair<std::string, std::string>> annotations;
    int updateEvery;  // rows between header updates while writing; 0: only at the end
    bool scope;
};

// The put helpers copy bytes because many offsets are odd (145, 235, 1097), where a store through
// a typed pointer would be misaligned. They do no bounds check, so the offset must lie inside the
// record.
void put16(ABFFileHeader& h, std::size_t at, std::int16_t v) { std::memcpy(h.bytes + at, &v, 2); }
void put32(ABFFileHeader& h, std::size_t at, std::int32_t v) { std::memcpy(h.bytes + at, &v, 4); }
void putF(ABFFileHeader& h, std::size_t at, float v) { std::memcpy(h.bytes + at, &v, 4); }

// With non-negative arguments the remainder is 0 to 65535, so the result fits 16 bits. For r = 1,
// c = 1, seed = 3 the sum is 112651, the remainder 47115 and the sample 14347.
std::int16_t sampleAt(long r, long c, long seed) {
    return static_cast<std::int16_t>((r * 7919 + c * 104729 + seed) % 65536 - 32768);
}

bool check(int ok, int error, const char* what) {
    if (!ok)
        std::fprintf(stderr, "%s failed: %d\n", what, error);
    return ok != 0;
}

bool writeCase(const std::filesystem::path& dir, const Case& c) {
    const int n = static_cast<int>(c.channels.size());
    // A fresh record as the export makes it, then the library's defaults and the export's fields.
    ABFFileHeader h{};
    putF(h, 0, 2.0f);
    putF(h, 28, 2.0f);
    ABFH_Initialize(&h);
    // These fields go in after ABFH_Initialize so that its defaults cannot replace them.
    put16(h, 4, 3);
    put16(h, 32, 1);
    put16(h, 78, 0);
    put16(h, 126, static_cast<std::int16_t>(n));
    putF(h, 128, static_cast<float>(c.intervalUs));
    // The same n * 20000 samples as the write buffer below holds, 60000 for three channels.
    put32(h, 145, n * 20000);
    putF(h, 235, 1.0f);
    put32(h, 243, 1);
    std::memset(h.bytes + 533, 0, 16);
    std::memcpy(h.bytes + 533, "QRF Exporter", 12);
    ABFScopeConfig scope{};
    std::int16_t mark = 656;
    // Set before the scope initialiser runs, unlike the trace count and the per-channel scope
    // fields, which follow it.
    std::memcpy(scope.bytes + 656, &mark, 2);
    ABFH_InitializeScopeConfig(&h, &scope);
    std::int16_t traces = static_cast<std::int16_t>(n);
    std::memcpy(scope.bytes + 650, &traces, 2);
    // The per-channel tables lie back to back with room for 16 entries (1097 + 2 * 16 = 1129, 1161
    // + 4 * 16 = 1225), so a 17th channel would overwrite the start of the next table.
    for (int i = 0; i < n; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        put16(h, 1097 + 2 * u, static_cast<std::int16_t>(i));
        put16(h, 1129 + 2 * u, static_cast<std::int16_t>(i));
        // The scale becomes pA per count and is stored inverted: 1e-14 A is 0.01 pA per count, so
        // the field holds 100. It goes with the "pA" unit written below.
        putF(h, 1161 + 4 * u, static_cast<float>(1 / (c.channels[u].scale * 1e12)));
        for (std::size_t at : {1225, 1289, 1353, 1481, 759})
            putF(h, at + 4 * u, 1.0f);
        for (std::size_t at : {1417, 1545, 1673})
            putF(h, at + 4 * u, 0.0f);
        putF(h, 1609 + 4 * u, 100000.0f);
        h.bytes[1737 + u] = 0;
        h.bytes[1753 + u] = 0;
        std::memset(h.bytes + 1769 + 10 * u, 0, 10);
        // At most 9 of the 10 cleared bytes are filled, so a zero always ends the label:
        // "LongLabel1234" is stored as "LongLabel". The manifest cuts labels at the same length.
        std::memcpy(h.bytes + 1769 + 10 * u, c.channels[u].label.data(), std::min<std::size_t>(9, c.channels[u].label.size()));
        std::memset(h.bytes + 1929 + 8 * u, 0, 8);
        std::memcpy(h.bytes + 1929 + 8 * u, "pA", 2);
        const float one = 1.0f, two = 2.0f;
        const std::int16_t zero = 0;
        std::memcpy(scope.bytes + 116 + 34 * u, &zero, 2);
        std::memcpy(scope.bytes + 126 + 34 * u, &one, 4);
        std::memcpy(scope.bytes + 130 + 34 * u, &two, 4);
        std::memcpy(scope.bytes + 134 + 34 * u, &one, 4);
    }

    const std::string path = (dir / c.file).string();
    int file = 0, error = 0;
    if (!check(ABF_WriteOpen(path.c_str(), &file, 0, &h, &error), error, "ABF_WriteOpen"))
        return false;
    if (c.scope && !check(ABF_WriteScopeConfig(file, &h, n, &scope, &error), error, "ABF_WriteScopeConfig"))
        return false;
    for (const auto& [name, value] : c.annotations)
        if (!check(ABF_WriteStringAnnotation(file, &h, name.c_str(), value.c_str(), &error), error,
                   "ABF_WriteStringAnnotation"))
            return false;
    std::vector<std::int16_t> block(static_cast<std::size_t>(n) * 20000);
    int sinceUpdate = 0;
    for (int r = 0; r < c.rows;) {
        // 45000 rows go out as blocks of 20000, 20000 and 5000.
        const int rows = std::min(20000, c.rows - r);
        for (int k = 0; k < rows; ++k)
            for (int i = 0; i < n; ++i)
                block[static_cast<std::size_t>(k * n + i)] = sampleAt(r + k, i, c.seed);
        if (!check(ABF_MultiplexWrite(file, &h, ABF_APPEND, block.data(), 0, static_cast<unsigned>(rows * n), &error),
                   error, "ABF_MultiplexWrite"))
            return false;
        r += rows;
        sinceUpdate += rows;
        // Tested once per block, so updates fall on block ends. The 1000 rows of sixteen.abf make
        // one block, which passes its limit of 300 and gives one update here before the final one.
        if (c.updateEvery > 0 && sinceUpdate >= c.updateEvery) {
            sinceUpdate = 0;
            if (!check(ABF_UpdateHeader(file, &h, &error), error, "ABF_UpdateHeader"))
                return false;
        }
    }
    if (!check(ABF_UpdateHeader(file, &h, &error), error, "ABF_UpdateHeader"))
        return false;
    return check(ABF_Close(file, &error), error, "ABF_Close");
}

// Escapes quotes and backslashes for JSON. Control characters pass through unchanged, so the
// strings in the cases must not contain them.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    std::vector<Channel> sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen.push_back({"Ch" + std::to_string(i + 1), 1e-13 * (i + 1)});
    const std::vector<Case> cases = {
        {"three.abf",
         {{"Im0", 1e-14}, {"LongLabel1234", 2.5e-13}, {"I2", 3.1e-12}},
         100.0,
         45000,
         3,
         {{"Note", "gain 10 mV/pA, bessel 10 kHz"},
          {"Date and Time of Recording", "2026-12-14 08:00:00"},
          {"Amplifier Type", "Korval"},
          {"Amplifier Serial Number", "SN-0042"},
          {"QRF Created By", "PelmoraLab 0.119.54"},
          {"Note", "second note"}},
         0,
         true},
        {"sixteen.abf", sixteen, 20.0, 1000, 11, {{"Note", "updated while writing"}}, 300, true},
        {"single.abf", {{"Vm", 1e-12}}, 50.0, 7, 32768 + 7919 * 0, {}, 0, false},
    };
    for (const Case& c : cases)
        if (!writeCase(dir, c))
            return 1;

    std::ofstream m(dir / "manifest.json");
    m << "[\n";
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        m << "{\"file\": " << quoted(c.file) << ", \"interval_us\": " << c.intervalUs << ", \"rows\": " << c.rows
          << ", \"seed\": " << c.seed << ", \"channels\": [";
        for (std::size_t i = 0; i < c.channels.size(); ++i) {
            char scale[64];
            // 17 significant digits let a reader recover exactly the same double.
            std::snprintf(scale, sizeof scale, "%.17g", c.channels[i].scale);
            m << (i ? ", " : "") << "{\"label\": " << quoted(c.channels[i].label.substr(0, 9))
              << ", \"scale\": " << scale << "}";
        }
        m << "], \"annotations\": [";
        for (std::size_t i = 0; i < c.annotations.size(); ++i)
            m << (i ? ", " : "") << "[" << quoted(c.annotations[i].first) << ", " << quoted(c.annotations[i].second)
              << "]";
        m << "]}" << (k + 1 < cases.size() ? "," : "") << "\n";
    }
    m << "]\n";
    return m ? 0 : 1;
}
