// Calibration tables and the calibration block: sizing per user configuration,
// the little-endian layout, bit-exact save and load, and refusal of foreign,
// short or unopened files without any change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hw_chan_fixture.h"

namespace DariduzUVO::chantest {
namespace {

// One configuration: one source, two gains, hpf_value_max 0, four channels, two stimuli.
const std::vector<ConfigDims> kExample = {{1, 2, 0, 4, 2}};
// Two configurations of different dimensions.
const std::vector<ConfigDims> kTwo = {{2, 3, 1, 4, 2}, {1, 2, 3, 4, 1}};

// Fills every stored value with a distinct pattern, including values whose
// bits a lossy path would change.
void fillPattern(ConfigFake& hw, int seed) {
    int n = seed;
    // Multiplying by an odd constant modulo 65536 scatters consecutive n over the 16-bit range
    // without repeating for 65536 steps, and subtracting 32768 moves the result to -32768..32767,
    // the offsets a load accepts. The arithmetic is unsigned because a signed product would
    // overflow.
    for (auto& config : hw.calibration_offsets)
        for (auto& by_gain : config)
            for (auto& by_hpf : by_gain)
                for (auto& by_chan : by_hpf)
                    for (int& v : by_chan) v = int(static_cast<unsigned>(n++) * 2654435761u % 65536u) - 32768;
    // Scales a calibration can give (0 and -0.0 uncalibrated), leaks of either sign.
    const double scales[] = {-0.0, 1e-13 / 3.0, 0.0, 2.0 / 3.0 * 1e-11, 1.5e-12 * (1.0 + 1e-15)};
    // The subnormal values 1e-310 and denorm_min would be lost if a step flushed tiny numbers to
    // zero, and the sevenths and thirds would change if they passed through a short decimal text.
    const double leaks[] = {-0.0, 1e-310, 1e-9 / 7.0, -1e-9 / 3.0, std::numeric_limits<double>::denorm_min()};
    for (auto* table : {&hw.calibration_scales, &hw.calibration_leaks})
        for (auto& config : *table)
            for (auto& by_chan : config)
                for (double& v : by_chan) {
                    // The remainder by 5 picks the base value and the remainder by 3 decides the
                    // factor: n = 6 gives entry 1 times 2.5, n = 7 gives entry 2 times 1. A
                    // negative zero keeps its sign through the multiplication.
                    v = (table == &hw.calibration_scales ? scales : leaks)[n % 5] * (n % 3 ? 1.0 : 2.5);
                    ++n;
                }
    // The offsets rise in steps of 0.001 and stay far inside the -2048..2047 that a load accepts.
    for (auto& config : hw.calibration_stimulus_offsets)
        for (double& v : config) v = 0.001 * ++n;
}

// A calibration of its own in use, the calls before it forgotten.
void useOwnCalibration(ConfigFake& hw) {
    // Allocation has to come first: fillPattern walks the entries that exist and would store
    // nothing in empty tables.
    hw.allocateCalibrationTables();
    fillPattern(hw, 5);
    // Setting the active scales to the pattern makes them distinguishable from fresh zeros, so a
    // refused load that touched them shows up in a Snapshot comparison.
    hw.active_scales = hw.calibration_scales[0];
    hw.calls.clear();
}

// Returns the block as raw bytes, NULs included. The tests use it both to make input files and to
// compare a loaded amplifier with its source byte by byte.
std::string saved(ConfigFake& hw) {
    std::ostringstream out(std::ios::binary);
    hw.saveCalibrationToFile(out);
    return out.str();
}

// Bitwise equality of the stored tables (NaN-safe, -0.0-aware).
template <typename T>
bool sameBits(const T& a, const T& b) {
    // Operator == would call a NaN different from itself and -0.0 equal to 0.0; comparing the
    // bytes avoids both.
    if constexpr (std::is_same_v<T, double>) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    } else if constexpr (std::is_same_v<T, int>) {
        return a == b;
    } else {
        // Nested vectors are compared by recursion down to the int or double elements. Sizes come
        // first because the loop indexes b with a's length.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameBits(a[i], b[i])) return false;
        return true;
    }
}

// Copies the four stored tables and the two active ones, so that a later comparison catches a
// change in either group. Taking it before a load and comparing afterwards is how the tests prove
// that a refusal changed nothing.
struct Snapshot {
    explicit Snapshot(const Hardware& hw)
        : offsets(hw.calibration_offsets),
          scales(hw.calibration_scales),
          leaks(hw.calibration_leaks),
          stimulus(hw.calibration_stimulus_offsets),
          active_offsets(hw.active_offsets),
          active_scales(hw.active_scales) {}
    bool operator==(const Snapshot& o) const {
        return sameBits(offsets, o.offsets) && sameBits(scales, o.scales) && sameBits(leaks, o.leaks) &&
               sameBits(stimulus, o.stimulus) && sameBits(active_offsets, o.active_offsets) &&
               sameBits(active_scales, o.active_scales);
    }
    // Taking the types from Hardware keeps the copies in step with the tables if their nesting or
    // element type changes.
    decltype(Hardware::calibration_offsets) offsets;
    decltype(Hardware::calibration_scales) scales;
    decltype(Hardware::calibration_leaks) leaks;
    decltype(Hardware::calibration_stimulus_offsets) stimulus;
    decltype(Hardware::active_offsets) active_offsets;
    decltype(Hardware::active_scales) active_scales;
};

// The dimensions read sources, gains, highest HPF value, channels, stimuli, and offsets are
// indexed by configuration, source, gain, HPF value, channel. The HPF entry is a maximum, so 1
// gives two values and 3 gives four.
TEST(CalibrationTables, SizedPerConfigurationAndResizingKeepsValues) {
    ConfigFake hw(kTwo);
    hw.allocateCalibrationTables();
    ASSERT_EQ(hw.calibration_offsets.size(), 2u);
    EXPECT_EQ(hw.calibration_offsets[0].size(), 2u);
    EXPECT_EQ(hw.calibration_offsets[0][0].size(), 3u);
    EXPECT_EQ(hw.calibration_offsets[0][0][0].size(), 2u);
    EXPECT_EQ(hw.calibration_offsets[0][0][0][0].size(), 4u);
    EXPECT_EQ(hw.calibration_offsets[1].size(), 1u);
    EXPECT_EQ(hw.calibration_offsets[1][0][1].size(), 4u);  // hpf values 0..3
    // Scales and leaks are indexed by configuration, gain and channel alone; source and HPF value
    // do not enter.
    EXPECT_EQ(hw.calibration_scales[1].size(), 2u);
    EXPECT_EQ(hw.calibration_leaks[0][2].size(), 4u);
    EXPECT_EQ(hw.calibration_stimulus_offsets[0].size(), 2u);
    EXPECT_EQ(hw.calibration_stimulus_offsets[1].size(), 1u);
    // Configuration 0 is current here, so allocation also leaves its offsets as the active ones.
    EXPECT_TRUE(sameBits(hw.active_offsets, hw.calibration_offsets[0]));

    hw.calibration_offsets[1][0][1][3][2] = -42;
    hw.calibration_scales[0][2][3] = 1.25;
    hw.configs[1].nchans = 6;  // a configuration that grew
    hw.allocateCalibrationTables();
    EXPECT_EQ(hw.calibration_offsets[1][0][1][3][2], -42);
    EXPECT_EQ(hw.calibration_offsets[1][0][1][3].size(), 6u);
    // Channel 5 did not exist before the growth from 4 to 6 channels, and its new entry starts at
    // 0 while the older neighbours keep their values.
    EXPECT_EQ(hw.calibration_offsets[1][0][1][3][5], 0);
    EXPECT_EQ(hw.calibration_scales[0][2][3], 1.25);
}

// The size is 2 bytes of version, 8 offsets of 4 bytes, 8 scales and 8 leaks of 8 bytes each and 2
// stimulus offsets of 8 bytes: 2 + 32 + 64 + 64 + 16 = 178.
TEST(CalibrationBlock, ExampleAmplifierWritesLittleEndianBlockOf178Bytes) {
    ConfigFake hw(kExample);
    hw.allocateCalibrationTables();
    // Four different bytes make the order visible: the file must hold 04 03 02 01.
    hw.calibration_offsets[0][0][0][0][0] = 0x01020304;
    hw.calibration_offsets[0][0][1][0][3] = -2;
    hw.calibration_scales[0][0][0] = 1.0;
    hw.calibration_stimulus_offsets[0][1] = -0.5;
    const std::string block = saved(hw);
    ASSERT_EQ(block.size(), 178u);
    // Plain char may be signed, in which case 0xF0 would read as -16 and the comparisons below
    // would fail.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(block[i]); };
    EXPECT_EQ(byte(0), 0);
    EXPECT_EQ(byte(1), 0);
    // First offset right after the version, low byte first.
    EXPECT_EQ(byte(2), 0x04);
    EXPECT_EQ(byte(5), 0x01);
    // Gain 1, channel 3: the 8th int.
    EXPECT_EQ(block.substr(2 + 7 * 4, 4), std::string("\xFE\xFF\xFF\xFF", 4));
    // First scale: 1.0 is 0x3FF0000000000000.
    const std::size_t scales = 2 + 8 * 4;
    // The scales start at byte 34, so the two high bytes of the first one are bytes 40 and 41, at
    // the end of its eight.
    EXPECT_EQ(byte(scales + 6), 0xF0);
    EXPECT_EQ(byte(scales + 7), 0x3F);
    // Last value: stimulus 1's offset, -0.5 is 0xBFE0000000000000.
    EXPECT_EQ(byte(176), 0xE0);
    EXPECT_EQ(byte(177), 0xBF);
}

TEST(CalibrationBlock, SaveThenLoadIsBitExactAndActivatesTheCurrentConfiguration) {
    ConfigFake source(kTwo);
    source.allocateCalibrationTables();
    fillPattern(source, 3);
    const std::string block = saved(source);

    ConfigFake target(kTwo);
    target.allocateCalibrationTables();
    // Making configuration 1 current before the load shows that the active tables are taken from
    // the current configuration and not simply from index 0.
    target.setUserConfig(1);
    target.calls.clear();
    std::istringstream in(block, std::ios::binary);
    target.loadCalibrationFromFile(in);

    EXPECT_TRUE(sameBits(target.calibration_offsets, source.calibration_offsets));
    EXPECT_TRUE(sameBits(target.calibration_scales, source.calibration_scales));
    EXPECT_TRUE(sameBits(target.calibration_leaks, source.calibration_leaks));
    EXPECT_TRUE(sameBits(target.calibration_stimulus_offsets, source.calibration_stimulus_offsets));
    // A successful load switches on both corrections, offsets first. The log was cleared after
    // setUserConfig, so nothing else may appear in it.
    EXPECT_EQ(target.calls, (std::vector<std::string>{"setAutoCalibrateEnable(1)", "setAutoScaleEnable(1)"}));
    EXPECT_TRUE(sameBits(target.active_offsets, source.calibration_offsets[1]));
    EXPECT_TRUE(sameBits(target.active_scales, source.calibration_scales[1]));
    // Saving the target again must reproduce the input, which ties reader and writer to the same
    // layout.
    EXPECT_EQ(saved(target), block);
}

TEST(CalibrationBlock, RefusedBlocksChangeNothing) {
    ConfigFake probe(kTwo);
    probe.allocateCalibrationTables();
    fillPattern(probe, 11);
    const std::string good = saved(probe);

    struct Case {
        const char* name;
        std::string bytes;
    };
    // The version is a little-endian 16-bit number, so 00 01 is 0x100; a reader looking at the low
    // byte alone would take it for version 0. The explicit length 2 matters, since a literal would
    // otherwise end at its NUL byte. Cutting 20 bytes off the 666 leaves the first configuration
    // complete, so a loader that stored each configuration as it was read would be caught. Nine
    // bytes end inside the second offset.
    const Case cases[] = {
        {"version 1", std::string("\x01\x00", 2) + good.substr(2)},
        {"version 0x100", std::string("\x00\x01", 2) + good.substr(2)},
        {"empty file", ""},
        {"version only", good.substr(0, 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"cut inside the second configuration", good.substr(0, good.size() - 20)},
        {"cut inside the first configuration's offsets", good.substr(0, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFake hw(kTwo);
        // The amplifier is filled from another seed than the file, so even a partly applied block
        // would differ from the snapshot.
        useOwnCalibration(hw);
        const Snapshot before(hw);
        std::istringstream in(c.bytes, std::ios::binary);
        EXPECT_EQ(thrownCode([&] { hw.loadCalibrationFromFile(in); }), PELMORA_ERR_BAD_FILE_FORMAT);
        EXPECT_TRUE(Snapshot(hw) == before);
        EXPECT_TRUE(hw.calls.empty()) << "calibration switches untouched";
    }

    // A longer file (the block inside a larger file) reads only the block.
    ConfigFake hw(kTwo);
    hw.allocateCalibrationTables();
    // Loading from a stream tolerates what follows the block, unlike loadCalibrationFile, which
    // refuses a file one byte too long.
    std::istringstream in(good + "trailing", std::ios::binary);
    hw.loadCalibrationFromFile(in);
    EXPECT_TRUE(sameBits(hw.calibration_scales, probe.calibration_scales));
    // Reading on from the same stream shows that the loader stopped exactly at the end of the
    // block and left the stream usable.
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "trailing");
}

TEST(CalibrationFile, UnopenedFilesAreReported) {
    ScratchDir dir;
    ConfigFake hw(kExample);
    hw.allocateCalibrationTables();

    // An output stream creates a missing file but not a missing folder, so this open fails. The
    // assertion makes sure that the save below really gets an unopened stream.
    std::ofstream out("no_such_folder/yac_1", std::ios::binary);
    ASSERT_FALSE(out.is_open());
    EXPECT_EQ(thrownCode([&] { hw.saveCalibrationToFile(out); }), PELMORA_ERR_FILE_DOES_NOT_EXIST);

    // The codes differ by direction: saving to an unopened stream reports a missing file, while
    // loading from one reports a bad format, just like an empty file.
    std::ifstream in("missing_file", std::ios::binary);
    const Snapshot before(hw);
    EXPECT_EQ(thrownCode([&] { hw.loadCalibrationFromFile(in); }), PELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_TRUE(Snapshot(hw) == before);

    // A real file round trip through the file system.
    fillPattern(hw, 2);
    {
        // The inner block closes the stream, so the buffered bytes are on disk before the size is
        // read.
        std::ofstream file("cal.bin", std::ios::binary);
        hw.saveCalibrationToFile(file);
    }
    EXPECT_EQ(std::filesystem::file_size("cal.bin"), 178u);
    ConfigFake other(kExample);
    other.allocateCalibrationTables();
    std::ifstream file("cal.bin", std::ios::binary);
    other.loadCalibrationFromFile(file);
    EXPECT_TRUE(sameBits(other.calibration_leaks, hw.calibration_leaks));
}

// A saved file edited by hand: what would make the amplifier read wrong is
// refused with its cause and changes nothing; what a calibration can hold
// (gains no probe reached keep scale 0, offsets at the converter's ends) loads.
TEST(CalibrationFile, EditedFilesAreCheckedBeforeAnythingChanges) {
    ScratchDir dir;
    ConfigFake probe(kTwo);
    probe.allocateCalibrationTables();
    fillPattern(probe, 7);
    // Configuration 0 is the current one: its gains of 10 MOhm, 100 MOhm and
    // 1 GOhm have nominal scales of 1.5e-11, 1.5e-12 and 1.5e-13 A per count,
    // and its calibrated scales lie near them.
    const std::vector<double> resistances = {1e7, 1e8, 1e9};
    // The nominal scale is 5 V over 32768 counts, divided by the gain's resistance: 5 / 32768 /
    // 1e7 is about 1.52588e-11.
    auto nominal = [&](std::size_t g) { return 5.0 / 32768 / resistances[g]; };
    // The pattern's scales ignore the gain, while a load holds the current configuration's scales
    // to their nominal values. Each nonzero one is therefore replaced by its nominal value plus up
    // to 1% (channel 3), and zeros stay as uncalibrated entries.
    for (std::size_t g = 0; g < 3; ++g)
        for (std::size_t ch = 0; ch < 4; ++ch)
            if (probe.calibration_scales[0][g][ch] != 0.0) probe.calibration_scales[0][g][ch] = nominal(g) * (1.0 + 0.01 * ch / 3);
    const std::string good = saved(probe);
    // Positions in configuration 0 (2 sources x 3 gains x 2 HPF values x 4
    // channels of offsets, then 3 x 4 scales, 3 x 4 leaks, 2 stimulus offsets).
    auto offsetAt = [](std::size_t i) { return 2 + 4 * i; };
    // In configuration 0 the scales start at byte 194, the leaks at 290 and the stimulus offsets
    // at 386. Within a table the channel runs fastest, so scale 6 is gain index 1, channel index
    // 2.
    auto scaleAt = [](std::size_t i) { return 2 + 4 * 48 + 8 * i; };
    auto leakAt = [](std::size_t i) { return 2 + 4 * 48 + 8 * 12 + 8 * i; };
    auto stimulusAt = [](std::size_t i) { return 2 + 4 * 48 + 16 * 12 + 8 * i; };
    // Patches one offset in a copy of the good file. The position 2 + 4 * i is not aligned for an
    // int, hence memcpy, which writes the bytes in host order and so matches the file on a
    // little-endian host.
    auto withInt = [&](std::size_t at, std::int32_t v) {
        std::string bytes = good;
        std::memcpy(&bytes[at], &v, 4);
        return bytes;
    };
    // Takes the bytes by value and returns them, so that calls can be nested to change two entries
    // and can start from any base file.
    auto withDouble = [&](std::string bytes, std::size_t at, double v) {
        std::memcpy(&bytes[at], &v, 8);
        return bytes;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::string nominal_scales = good;
    // Dividing the index by 4, the channel count, gives the gain, so the four channels of a gain
    // share one exact nominal scale.
    for (std::size_t i = 0; i < 12; ++i) nominal_scales = withDouble(nominal_scales, scaleAt(i), nominal(i / 4));
    std::string negated = nominal_scales;
    for (std::size_t i = 0; i < 12; ++i) negated = withDouble(negated, scaleAt(i), -nominal(i / 4));
    // Configuration 1's scales follow configuration 0's entries.
    const std::size_t second_scale = 2 + 4 * 48 + 16 * 12 + 8 * 2 + 4 * 32;
    // Zero bytes form a valid version and the length is right, so this file can be refused for its
    // content alone.
    std::string zeros(good.size(), '\0');
    std::string some_zero_scales = good;
    // Steps of two clear channels 0 and 2 of each gain, leaving calibrated and uncalibrated
    // entries side by side.
    for (std::size_t i = 0; i < 12; i += 2) some_zero_scales = withDouble(some_zero_scales, scaleAt(i), 0.0);
    std::string only_one_offset = zeros;
    // Offset 47 is the last one of configuration 0. A single nonzero value there must be enough
    // for the file to count as a calibration.
    std::memcpy(&only_one_offset[offsetAt(47)], "\x01\x00\x00\x00", 4);

    struct Case {
        const char* name;
        std::string bytes;
        const wchar_t* cause;  // null: the file loads
    };
    // The cases bracket each limit. Offsets load at -32768 and 32767 but not at 32768, and
    // stimulus offsets load at -2048 and 2047 but not at -2049. In the current configuration a
    // scale 9 times off its nominal value loads, whereas 100 times above or 20 times below is
    // refused. In the other configuration the limit is wider: 1e-3 loads and 1.0 does not.
    const Case cases[] = {
        {"one byte longer", good + '\0', L"bytes"},
        {"one byte shorter", good.substr(0, good.size() - 1), L"bytes"},
        {"empty", "", L"bytes"},
        {"a NaN scale", withDouble(good, scaleAt(5), nan), L"scale"},
        {"an infinite scale", withDouble(good, scaleAt(11), inf), L"scale"},
        {"an infinite leak", withDouble(good, leakAt(0), -inf), L"leak"},
        {"a NaN stimulus offset", withDouble(good, stimulusAt(1), nan), L"stimulus offset"},
        {"an offset of INT_MAX", withInt(offsetAt(3), std::numeric_limits<std::int32_t>::max()), L"converter"},
        {"an offset of -40000", withInt(offsetAt(20), -40000), L"converter"},
        {"an offset of 32768", withInt(offsetAt(47), 32768), L"converter"},
        {"every value 0", zeros, L"no calibration"},
        {"a scale of 1e300", withDouble(nominal_scales, scaleAt(6), 1e300), L"a scale of 1e+300 at gain index 1, channel index 2"},
        {"negated scales", negated, L"a negative scale of -1.52588e-11 at gain index 0, channel index 0"},
        {"a scale of -1e-12", withDouble(nominal_scales, scaleAt(11), -1e-12), L"negative scale of -1e-12"},
        {"a scale of another gain (x100)", withDouble(nominal_scales, scaleAt(8), nominal(0)), L"at gain index 2"},
        {"a scale far below its gain's", withDouble(nominal_scales, scaleAt(0), nominal(0) / 20), L"at gain index 0"},
        {"a scale beyond any gain in another configuration", withDouble(nominal_scales, second_scale, 1.0),
         L"configuration index 1"},
        {"a leak of 1e300", withDouble(nominal_scales, leakAt(3), 1e300), L"a leak correction of 1e+300"},
        {"a DAC offset of 1e300", withDouble(nominal_scales, stimulusAt(0), 1e300), L"a stimulus offset of 1e+300"},
        {"a DAC offset past the reference's codes", withDouble(nominal_scales, stimulusAt(1), -2049),
         L"stimulus offset of -2049"},
        {"nominal scales", nominal_scales, nullptr},
        {"scales 9 times their nominal", withDouble(withDouble(nominal_scales, scaleAt(0), 9 * nominal(0)), scaleAt(11),
                                                    nominal(2) / 9), nullptr},
        {"a scale of another configuration within any gain's", withDouble(nominal_scales, second_scale, 1e-3),
         nullptr},
        {"DAC offsets at the reference's ends",
         withDouble(withDouble(nominal_scales, stimulusAt(0), -2048), stimulusAt(1), 2047), nullptr},
        {"an offset at the converter's low end", withInt(offsetAt(0), -32768), nullptr},
        {"an offset at the converter's high end", withInt(offsetAt(1), 32767), nullptr},
        {"some scales 0", some_zero_scales, nullptr},
        {"nothing but one offset", only_one_offset, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before it is loaded. The length is passed explicitly because the bytes contain NULs.
        std::ofstream("edited.cal", std::ios::binary | std::ios::trunc)
            .write(c.bytes.data(), std::streamsize(c.bytes.size()));
        // The scope is opened before the load and still alive when takeFailureCause reads the
        // text.
        FailureCauseScope call;
        ConfigFake hw(kTwo);
        useOwnCalibration(hw);
        // The load derives its nominal scales from these resistances, so they must be the ones the
        // file was built with.
        hw.gain_resistances = resistances;
        const Snapshot before(hw);
        const int code = thrownCode([&] { hw.loadCalibrationFile(".", "edited.cal"); });
        const std::wstring cause = hw.takeFailureCause();
        if (!c.cause) {
            EXPECT_EQ(code, PELMORA_ERR_OK);
            // Saving again proves that the accepted values were stored unchanged, including zero
            // scales and values right at a limit.
            EXPECT_EQ(saved(hw), c.bytes);
            EXPECT_EQ(hw.calls, (std::vector<std::string>{"setAutoCalibrateEnable(1)", "setAutoScaleEnable(1)"}));
            continue;
        }
        EXPECT_EQ(code, PELMORA_ERR_BAD_FILE_FORMAT);
        EXPECT_NE(cause.find(c.cause), std::wstring::npos) << std::string(cause.begin(), cause.end());
        EXPECT_NE(cause.find(L"edited.cal"), std::wstring::npos);
        // The checks cover the whole file before the tables are touched, so a fault in
        // configuration 1 leaves configuration 0 alone too.
        EXPECT_TRUE(Snapshot(hw) == before);
        EXPECT_TRUE(hw.calls.empty()) << "calibration switches untouched";
    }
}

// The Obrivan's gains are gain factors (1.001 to 217), and its scales come from
// its own measurement of a 1 V step: 0.01 over the mean response in counts,
// about 1.5e-5 at every gain. Its files are held to that measurement (a
// response of 1 to 65535 counts) in every configuration, not to nominal
// scales of feedback resistances.
TEST(CalibrationFile, TheObrivansScalesAreHeldToItsOwnMeasurement) {
    ScratchDir dir;
    // A mean response of 655.36 counts gives 0.01 / 655.36, about 1.526e-5.
    constexpr double measured = 0.01 / 655.36;
    struct Case {
        const char* name;
        std::size_t config;
        double scale;  // of the last gain's last channel
        bool loads;
    };
    // The limits follow from scale = 0.01 / counts: one count gives 0.01 and 65535 counts give
    // 0.01 / 65535. A scale of 0.0101 would mean about 0.99 counts and 0.02 half a count, so both
    // are refused.
    const Case cases[] = {
        {"as measured", 0, measured, true},
        {"as measured, in the other configuration", 1, measured, true},
        {"a response of one count", 0, 0.01, true},
        {"a response of the converter's span", 1, 0.01 / 65535, true},
        {"a response under one count", 0, 0.0101, false},
        {"a response beyond the converter's span", 0, 0.01 / 65600, false},
        {"a response under one count, in the other configuration", 1, 0.02, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds source and target alike, so that model, gains and table sizes match and the
        // scales alone decide the result.
        auto obrivan = [] {
            auto hw = std::make_unique<ConfigFake>(kTwo, FakeHardwareOptions{.model = PELMORA_HW_MODEL_OBRIVAN});
            hw->gain_resistances = {1.001, 100, 217};
            hw->allocateCalibrationTables();
            return hw;
        };
        auto source = obrivan();
        // Every scale starts at an accepted value, which leaves the one changed below as the sole
        // possible reason for a refusal.
        for (auto& config : source->calibration_scales)
            for (auto& by_chan : config)
                for (double& v : by_chan) v = measured;
        // The last gain is index 2 in configuration 0 and index 1 in configuration 1, but the last
        // channel is index 3 in both, which is why the expected cause names the channel.
        source->calibration_scales[c.config].back().back() = c.scale;
        std::ofstream("obrivan.cal", std::ios::binary) << saved(*source);

        FailureCauseScope call;
        auto hw = obrivan();
        const int code = thrownCode([&] { hw->loadCalibrationFile(".", "obrivan.cal"); });
        const std::wstring cause = hw->takeFailureCause();
        if (c.loads) {
            EXPECT_EQ(code, PELMORA_ERR_OK) << std::string(cause.begin(), cause.end());
            EXPECT_TRUE(sameBits(hw->calibration_scales, source->calibration_scales));
        } else {
            EXPECT_EQ(code, PELMORA_ERR_BAD_FILE_FORMAT);
            EXPECT_NE(cause.find(L"channel index 3"), std::wstring::npos) << std::string(cause.begin(), cause.end());
        }
    }
}

// A file that cannot be read is refused with its name, as the system spells
// it, and the reason.
TEST(CalibrationFile, FilesThatCannotBeReadAreNamedWithTheReason) {
    ScratchDir dir;
    // A folder under the file's name passes a plain existence check, so it needs a message of its
    // own.
    std::filesystem::create_directory("folder.cal");
    // The escapes are the UTF-8 bytes of two non-ASCII letters. The literal is split before the
    // final e because a hex escape takes in as many hex digits as follow it, and e is one.
    std::filesystem::create_directory("Messdaten-Gr\xc3\xb6\xc3\x9f" "e");
    struct Case {
        const char* folder;
        const char* file;
        std::vector<std::wstring> parts;
    };
    // The last case expects the real wide characters U+00F6 and U+00DF, so the path has to be
    // decoded from UTF-8; widening it byte by byte would give four characters instead of two.
    const Case cases[] = {
        {".", "absent.cal", {L"The calibration file ./absent.cal cannot be read: No such file or directory."}},
        {"no_such_folder", "x.cal", {L"no_such_folder/x.cal", L"No such file or directory"}},
        {".", "folder.cal", {L"The calibration file ./folder.cal is a folder, not a file."}},
        {"Messdaten-Gr\xc3\xb6\xc3\x9f" "e", "absent.cal", {L"Messdaten-Gr\u00f6\u00dfe/absent.cal"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + "/" + c.file);
        FailureCauseScope call;
        ConfigFake hw(kExample);
        hw.allocateCalibrationTables();
        hw.calls.clear();
        EXPECT_EQ(thrownCode([&] { hw.loadCalibrationFile(c.folder, c.file); }), PELMORA_ERR_BAD_FILE_FORMAT);
        const std::wstring cause = hw.takeFailureCause();
        for (const std::wstring& part : c.parts)
            EXPECT_NE(cause.find(part), std::wstring::npos) << std::string(cause.begin(), cause.end());
        EXPECT_TRUE(hw.calls.empty());
    }
}

TEST(CalibrationFile, PathKeepsOnlySafeSerialCharacters) {
    ConfigFake hw(kExample);
    struct Case {
        const wchar_t* serial;
        const char* file_name;
        std::string path;
    };
    // Letters, digits, hyphen and underscore survive; dots, slashes, blanks and non-ASCII letters
    // are dropped, so "../../etc/passwd" becomes "etcpasswd" and stays inside the folder. A null
    // and an empty file name both mean that the name is built from the serial number, whereas a
    // given name is used as it is.
    const Case cases[] = {
        {L"A1-b_2", nullptr, "cal/yac_A1-b_2"},
        {L"../../etc/passwd", nullptr, "cal/yac_etcpasswd"},
        {L"12 3\\x:y.z\x00e9", "", "cal/yac_123xyz"},
        {L"", nullptr, "cal/yac_"},
        {L"123", "given.cal", "cal/given.cal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // One amplifier serves all cases. wcsncpy fills the rest of the copied length with null
        // characters, so a shorter serial number leaves nothing of the previous one behind.
        std::wcsncpy(hw.hw_props.serial_number, c.serial, PELMORA_TEXT_SIZE - 1);
        EXPECT_EQ(hw.calibrationFilePath("cal", c.file_name), c.path);
    }
}

}  // namespace
}  // namespace DariduzUVO::chantest
