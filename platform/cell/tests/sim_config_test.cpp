// The simulated-device file: what a well-formed file yields, and the
// "<file>:<line>: <what>" errors of a malformed one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim_config.h"
#include "temp_paths.h"

using namespace pelmora::sim;

namespace {

// The text comes from the string stream, so "sim.cfg" is just the label that error messages carry
// before the line number. No file of that name needs to exist.
SimConfig parse(const std::string& text) {
    std::istringstream in(text);
    return parseSimConfig(in, "sim.cfg");
}

// Text that parses gives "(no error)", which equals none of the expected messages, so a malformed
// line that slips through fails its comparison with a readable result. An exception of another
// type is not caught here and fails the test.
std::string errorOf(const std::string& text) {
    try {
        parse(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(SimConfig, ParsesEveryFamilyWithFieldsAndCellKeys) {
    const SimConfig c = parse(
        "# two boards and two USB devices\n"
        "\n"
        "fpga  serial=KP000123 type=12 flags=0x03\n"
        "   # indented comment\n"
        "fpga serial=KP000124 type=3 flags=0 cell=open rs=4.5e6 vj=-0.012 noise=0\n"
        "nixo\tserial=NX000001\tproduct=0x1234 cell=sealed seal=5e9 cpip=2e-12  # trailing comment\n"
        "stm32 serial=ST000001 rm=1e9 cm=+20e-12\n");
    EXPECT_TRUE(c.from_file);
    ASSERT_EQ(c.devices.size(), 4u);

    const SimDevice& a = c.devices[0];
    EXPECT_EQ(a.family, "fpga");
    EXPECT_EQ(a.line, 3);
    EXPECT_EQ(a.fields.size(), 3u);
    EXPECT_EQ(a.fields.at("serial"), "KP000123");
    EXPECT_EQ(a.fields.at("type"), "12");
    EXPECT_EQ(a.fields.at("flags"), "0x03");
    // A line without cell keys must end up with the defaults of channel 0. The comparisons below
    // are exact, so even a rounding change would show.
    const CellParams d = defaultCellParams(0);
    EXPECT_EQ(a.cell.kind, CellKind::WholeCell);
    EXPECT_EQ(a.cell.rs, d.rs);
    EXPECT_EQ(a.cell.cm, d.cm);

    const SimDevice& b = c.devices[1];
    EXPECT_EQ(b.line, 5);
    EXPECT_EQ(b.fields.size(), 3u);  // cell keys are not fields
    EXPECT_EQ(b.cell.kind, CellKind::Open);
    EXPECT_DOUBLE_EQ(b.cell.rs, 4.5e6);
    EXPECT_DOUBLE_EQ(b.cell.vj, -0.012);
    EXPECT_EQ(b.cell.noise_rms, 0.0);
    EXPECT_EQ(b.cell.rm, d.rm);  // untouched keys keep the defaults

    const SimDevice& n = c.devices[2];
    EXPECT_EQ(n.family, "nixo");
    EXPECT_EQ(n.line, 6);
    // Field values stay text, so the hexadecimal form survives. This line also separates its first
    // keys by tabs and ends in a comment that must not leak into cpip.
    EXPECT_EQ(n.fields.at("product"), "0x1234");
    EXPECT_EQ(n.cell.kind, CellKind::Sealed);
    EXPECT_DOUBLE_EQ(n.cell.seal, 5e9);
    EXPECT_DOUBLE_EQ(n.cell.cpip, 2e-12);

    const SimDevice& s = c.devices[3];
    EXPECT_EQ(s.family, "stm32");
    EXPECT_EQ(s.line, 7);
    EXPECT_DOUBLE_EQ(s.cell.rm, 1e9);
    // A leading plus sign is accepted in a cell value.
    EXPECT_DOUBLE_EQ(s.cell.cm, 20e-12);
}

TEST(SimConfig, CrlfBomAndEmptyFiles) {
    const SimConfig crlf = parse("\xEF\xBB\xBF# comment\r\nfpga serial=KP1 type=1 flags=0 rs=5e6\r\n\r\nstm32 serial=ST1\r\n");
    ASSERT_EQ(crlf.devices.size(), 2u);
    EXPECT_EQ(crlf.devices[0].fields.at("flags"), "0");  // no '\r' left on the last value
    EXPECT_DOUBLE_EQ(crlf.devices[0].cell.rs, 5e6);
    EXPECT_EQ(crlf.devices[1].fields.at("serial"), "ST1");
    EXPECT_EQ(crlf.devices[1].line, 4);

    // A file without devices still sets from_file. That flag is what tells it from an unset
    // variable, where the device list is empty too.
    for (const char* empty : {"", "\n\n", "# nothing\r\n   \t\n"}) {
        const SimConfig c = parse(empty);
        EXPECT_TRUE(c.from_file) << '"' << empty << '"';
        EXPECT_TRUE(c.devices.empty()) << '"' << empty << '"';
    }
}

TEST(SimConfig, MalformedLinesNameFileLineAndCause) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The number in each message is the line of the fault, counted from 1 past good lines and
    // comments. An unprintable key character is shown as '?', and 1e999 is refused because it
    // overflows a double to infinity.
    const Case cases[] = {
        {"usb serial=1\n", "sim.cfg:1: unknown device family 'usb' (fpga, nixo or stm32)"},
        {"\nFPGA serial=1\n", "sim.cfg:2: unknown device family 'FPGA' (fpga, nixo or stm32)"},
        {"fpga serial\n", "sim.cfg:1: expected key=value, not 'serial'"},
        {"fpga =KP1\n", "sim.cfg:1: expected key=value, not '=KP1'"},
        {"fpga serial=\n", "sim.cfg:1: 'serial' has no value"},
        {"fpga ser\x01ial=1\n", "sim.cfg:1: bad key 'ser?ial'"},
        {"# c\nfpga serial=A serial=B\n", "sim.cfg:2: duplicate key 'serial'"},
        {"fpga rs=1e6 rs=2e6\n", "sim.cfg:1: duplicate key 'rs'"},
        {"fpga rs=inf\n", "sim.cfg:1: 'rs' needs a finite number, not 'inf'"},
        {"fpga cm=nan\n", "sim.cfg:1: 'cm' needs a finite number, not 'nan'"},
        {"fpga vj=1e999\n", "sim.cfg:1: 'vj' needs a finite number, not '1e999'"},
        {"fpga rs=10M\n", "sim.cfg:1: 'rs' needs a finite number, not '10M'"},
        {"fpga rs=1,5e6\n", "sim.cfg:1: 'rs' needs a finite number, not '1,5e6'"},
        {"fpga rs=0\n", "sim.cfg:1: 'rs' must be positive"},
        {"fpga seal=-1e9\n", "sim.cfg:1: 'seal' must be positive"},
        {"fpga noise=-1e-12\n", "sim.cfg:1: 'noise' must be zero or more"},
        {"fpga cell=attached\n", "sim.cfg:1: cell must be whole, open or sealed, not 'attached'"},
        {"stm32 serial=1\r\nnixo x=1\r\nbad\r\n", "sim.cfg:3: unknown device family 'bad' (fpga, nixo or stm32)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

TEST(SimConfig, EndlessLineIsRefused) {
    EXPECT_EQ(errorOf("stm32 serial=1\n" + std::string(1 << 20, 'x')), "sim.cfg:2: line too long");
    // The last line needs no newline.
    const SimConfig c = parse("stm32 serial=1\nnixo serial=2");
    ASSERT_EQ(c.devices.size(), 2u);
    EXPECT_EQ(c.devices[1].fields.at("serial"), "2");
}

TEST(SimConfig, Numbers) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // The whole text must be one number: "1e" and "0x" stop half way, and blanks on either side
    // are refused although strtod alone would skip leading ones.
    const Case cases[] = {
        {"10e6", true, 10e6}, {"-0.5", true, -0.5}, {"+3", true, 3},  {"0x1F", true, 31},
        {"", false, 0},       {"+", false, 0},      {"1e", false, 0}, {"0x", false, 0},
        {" 1", false, 0},     {"1 ", false, 0},     {"++1", false, 0}, {"0xZZ", false, 0},
    };
    for (const Case& c : cases) {
        // -99 is none of the expected values, so a parse that reports success without writing v
        // fails too.
        double v = -99;
        EXPECT_EQ(parseSimNumber(c.text, v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    long long i = 0;
    EXPECT_TRUE(parseSimInteger("0xff", i));
    EXPECT_EQ(i, 255);
    EXPECT_TRUE(parseSimInteger("-12", i));
    EXPECT_EQ(i, -12);
    EXPECT_FALSE(parseSimInteger("1.5", i));
    // Twenty nines exceed the largest long long, about 9.2e18, and must be refused rather than
    // clamped or wrapped.
    EXPECT_FALSE(parseSimInteger("99999999999999999999", i));
    EXPECT_FALSE(parseSimInteger("-", i));
}

// The variable belongs to the whole process, so the test unsets it at the end. The failure macros
// used here do not return early, which lets the cleanup run after a failed check.
TEST(SimConfig, LoadFollowsTheEnvironment) {
    const std::filesystem::path dir = pelmora_test::tempPath("sim_config_test_");
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "devices.cfg").string();

    ::unsetenv(kSimConfigVariable);
    SimConfig c = loadSimConfig();
    EXPECT_FALSE(c.from_file);
    EXPECT_TRUE(c.devices.empty());

    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before it is loaded.
    std::ofstream(path) << "";
    ::setenv(kSimConfigVariable, path.c_str(), 1);
    c = loadSimConfig();
    EXPECT_TRUE(c.from_file);
    EXPECT_TRUE(c.devices.empty());

    // Same path, new content: the load must read the file again and not return the earlier result.
    std::ofstream(path) << "nixo serial=NX1 product=0x10\nstm32 serial=ST1 bogus\n";
    try {
        loadSimConfig();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + ":2: expected key=value, not 'bogus'");
    }

    const std::string missing = (dir / "missing.cfg").string();
    ::setenv(kSimConfigVariable, missing.c_str(), 1);
    try {
        loadSimConfig();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(missing + ":0: ", 0), 0u) << e.what();
    }

    ::setenv(kSimConfigVariable, dir.c_str(), 1);  // a directory cannot be read as a file
    try {
        loadSimConfig();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // For a directory the line number is left open as well; the message has to begin with the
        // path and a colon.
        EXPECT_EQ(std::string(e.what()).rfind(dir.string() + ":", 0), 0u) << e.what();
    }

    ::unsetenv(kSimConfigVariable);
    std::filesystem::remove_all(dir);
}
