// Custom amplifier configuration files: which files are read and which wins,
// the header and its error texts, the amplifier and configuration selectors,
// the gain, stimulus, register and boost lines, and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hw_chan_fixture.h"

namespace DariduzUVO::chantest {
namespace {

// The two lines a file must open with before its settings are read. Tests that call parse() leave
// them out, because parseCustomAmpConfig starts at the settings themselves.
const char* const kHeader = "PelmoraCustomAmpConfig\nVersion 1\n";

// Two gains, four channels, serial "123", and real cfast, cslow_d and leak registers.
class Amp : public FakeHardware {
public:
    Amp() : FakeHardware({.nchans = 4, .ngains = 2}) {
        registers.build();
        addDouble(registers.cfast, 0.0, 51.0, L"Cfast", L"F");
        addDouble(registers.cslow_d, 0.0, 255.0, L"CslowD", L"F");
        addDouble(registers.leak, 0.0, 25.5, L"Leak", L"S");
        gain_resistances = {1e9, 1e10};
        gain_labels = {L"1G", L"10G"};
        // Indexed as [channel][gain]. The entries start value-initialised, and later tests rely on
        // an untouched entry reading as disabled with an lpf of 0.0.
        boost_table.assign(4, std::vector<BoostSetting>(2));
        // This is the serial that an "amplifier 123" line has to match. wcsncpy fills the
        // remainder with zeros, so the short text ends up terminated.
        std::wcsncpy(hw_props.serial_number, L"123", PELMORA_TEXT_SIZE - 1);
        hw_props.stimulus_value_min = -1.0;
        hw_props.stimulus_value_max = 1.0;
        // Differs from every step size the stimulus lines below produce, so finding it unchanged
        // proves a line was not applied. As a power of two it is exact, which lets EXPECT_EQ
        // compare it.
        hw_props.stimulus_value_lsb = 1.0 / 1024;
    }
    void addDouble(DoubleRole& role, double min, double max, const wchar_t* name, const wchar_t* units) {
        registers.add(role, new RegisterDouble(this, min, max, new FPGAReg(this, name, 0, 0), "#", units));
    }
    // Feeds settings straight to the body parser, with no file and no header. The returned text is
    // empty even for the malformed bodies tested below, so those tests judge the outcome by the
    // fields.
    std::string parse(const std::string& body) {
        std::istringstream in(body);
        return parseCustomAmpConfig(in);
    }
};

// Binary mode keeps "\r\n" and "\n" exactly as given on every platform, which the carriage return
// case needs. The stream closes on return, so the text is on disk before a loader opens the file.
void writeFile(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary);
    out << text;
}

TEST(CustomConfigFiles, WithNoFilesNothingChanges) {
    ScratchDir dir;
    Amp hw;
    // Missing files are no error here, and success reads "Ok". loadCustomAmpConfigFile differs on
    // both points: it returns an empty text on success and an error for an absent file.
    EXPECT_EQ(hw.loadCustomAmpConfig(), "Ok");
    EXPECT_EQ(hw.gain_resistances, (std::vector<double>{1e9, 1e10}));
    EXPECT_EQ(hw.registers.cfast->getMax(), 51.0);
}

TEST(CustomConfigFiles, LaterFileWinsForTheSameSetting) {
    // The names in present are in the order of writing; resistance is the rank of the file
    // expected to win.
    struct Case {
        std::vector<std::string> present;
        double resistance;
    };
    // The fourth case creates yabconfig.sys first and still expects 3.0, so precedence follows the
    // file name and not the order of creation.
    const Case cases[] = {
        {{"pelmora_custom_amp_config.txt"}, 1.0},
        {{"pelmora_custom_amp_config.txt", "yaconfig.sys"}, 2.0},
        {{"pelmora_custom_amp_config.txt", "yaconfig.sys", "yabconfig.sys"}, 3.0},
        {{"yabconfig.sys", "pelmora_custom_amp_config.txt"}, 3.0},
        {{"yaconfig.sys"}, 2.0},
    };
    // Lowest precedence first. The one-based position of a name becomes both its gain value and
    // its label: yaconfig.sys is at index 1, so it writes "gain 0 2 file2".
    const std::vector<std::string> order = {"pelmora_custom_amp_config.txt", "yaconfig.sys", "yabconfig.sys"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resistance);
        ScratchDir dir;
        for (const std::string& name : c.present) {
            const auto rank = std::find(order.begin(), order.end(), name) - order.begin() + 1;
            writeFile(name, std::string(kHeader) + "gain 0 " + std::to_string(rank) + " file" +
                                std::to_string(rank) + "\n");
        }
        Amp hw;
        EXPECT_EQ(hw.loadCustomAmpConfig(), "Ok");
        EXPECT_EQ(hw.gain_resistances[0], c.resistance);
        // The label is checked with the value so that both are known to come from the same winning
        // file.
        EXPECT_EQ(hw.gain_labels[0], L"file" + std::to_wstring(static_cast<int>(c.resistance)));
    }
}

TEST(CustomConfigFiles, HeaderChecksAndTheirTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::string result;
        bool applied;
    };
    // Comments and empty lines may come before the header, but the header must match in full, case
    // included, and the version line must follow directly. A wrong header and a wrong version give
    // different texts.
    const Case cases[] = {
        {"comments and an empty line first", "; site file\n;second\n\nPelmoraCustomAmpConfig\nVersion 1\ngain 1 5 x\n",
         "", true},
        {"carriage returns", "PelmoraCustomAmpConfig\r\nVersion 1\r\ngain 1 5 x\r\n", "", true},
        {"lower-case header", "pelmoracustomampconfig\nVersion 1\ngain 1 5 x\n", "Not a valid stimulus.", false},
        {"header with more on the line", "PelmoraCustomAmpConfig 1\nVersion 1\ngain 1 5 x\n", "Not a valid stimulus.",
         false},
        {"empty file", "", "Not a valid stimulus.", false},
        {"comment between header and version", "PelmoraCustomAmpConfig\n;x\nVersion 1\ngain 1 5 x\n",
         "The version of the stimulus is not compatible with this version of PelmoraLab", false},
        {"version 2", "PelmoraCustomAmpConfig\nVersion 2\ngain 1 5 x\n",
         "The version of the stimulus is not compatible with this version of PelmoraLab", false},
        {"no version line", "PelmoraCustomAmpConfig",
         "The version of the stimulus is not compatible with this version of PelmoraLab", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        writeFile("site.cfg", c.text);
        Amp hw;
        EXPECT_EQ(hw.loadCustomAmpConfigFile("site.cfg"), c.result);
        // Each non-empty text ends in "gain 1 5 x", so gain 1 tells whether the settings were
        // reached: 5.0 if they were, the fixture's 1e10 if the file was turned down first.
        EXPECT_EQ(hw.gain_resistances[1], c.applied ? 5.0 : 1e10);
    }
    ScratchDir dir;
    Amp hw;
    EXPECT_EQ(hw.loadCustomAmpConfigFile("absent.cfg"), "Could not open amplifier config file.");
}

TEST(CustomConfigBody, RegisterLinesSetRangeAndUnitsOrRemoveTheRegister) {
    Amp hw;
    // The fields are name, minimum, maximum, units and action. Names and the action word match in
    // any case. The leak line has no action, so extraction runs over the line end and takes "x",
    // which does not remove the register.
    EXPECT_EQ(hw.parse("CFAST 0 100 pF keep\ncslowd 1 2 nF DiSaBlE\nleak 0 50 nS\n  x\n"), "");
    EXPECT_EQ(hw.registers.cfast->getMin(), 0.0);
    EXPECT_EQ(hw.registers.cfast->getMax(), 100.0);
    EXPECT_EQ(hw.registers.cfast->getUnits(), L"pF");
    pelmora_reg_props props{};
    hw.GetRegProps(PELMORA_REG_CSLOW_D, &props);
    EXPECT_FALSE(props.supported);
    // Removal points the role at the shared placeholder, so the 1 to 2 range on the same line has
    // no effect on what cslow_d reads afterwards.
    EXPECT_EQ(hw.registers.cslow_d, hw.registers.nullDouble);
    // The action word may stand on the next line; that line's rest is skipped.
    EXPECT_EQ(hw.registers.leak->getMax(), 50.0);
    EXPECT_EQ(hw.registers.leak->getUnits(), L"nS");

    // A line for a register the model lacks leaves the shared placeholder alone.
    hw.parse("jp -5 5 mV keep\n");
    EXPECT_EQ(hw.registers.nullDouble->getMax(), 1.0);
    // Reads the placeholder's 1.0 through the removed role, neither the 255.0 it was built with
    // nor the 2 from its line.
    EXPECT_EQ(hw.registers.cslow_d->getMax(), 1.0);
}

TEST(CustomConfigBody, AmplifierAndConfigurationSelectors) {
    Amp hw;
    // Sections under "user_config 1" apply to this amplifier and those under "user_config 0" do
    // not.
    hw.config_code = 1;
    // An amplifier line resets the configuration selector, and a user_config line cannot switch
    // reading back on while another amplifier is selected. So "gain 1 2 b", the stimulus line and
    // "gain 0 5 e" take effect.
    hw.parse(
        "amplifier 999\n"
        "gain 0 1 a\n"       // another amplifier
        "user_config 1\n"    // skipped: the amplifier selector does not apply
        "amplifier 123\n"
        "gain 1 2 b\n"
        "user_config 0\n"
        "gain 0 3 c\n"       // configuration 0 only
        "user_config 1\n"
        "stimulus -2 2 4\n"
        "amplifier 999\n"
        "user_config 1\n"
        "gain 0 4 d\n"       // another amplifier again
        "amplifier 123\n"
        "gain 0 5 e\n");     // every configuration again
    EXPECT_EQ(hw.gain_resistances, (std::vector<double>{5.0, 2.0}));
    EXPECT_EQ(hw.gain_labels, (std::vector<std::wstring>{L"e", L"b"}));
    EXPECT_EQ(hw.hw_props.stimulus_value_min, -2.0);
    EXPECT_EQ(hw.hw_props.stimulus_value_max, 2.0);
    // The step is the range divided by the third number: (2 - -2) / 4 = 1.0.
    EXPECT_EQ(hw.hw_props.stimulus_value_lsb, 1.0);
}

TEST(CustomConfigBody, GainAndBoostIndexesAreBounded) {
    Amp hw;
    ::testing::internal::CaptureStderr();
    // The boost fields are channel, gain index, enable, lpf, gain and freq. Channel -1 stands for
    // all channels, while -1 as a gain index on a gain line is just out of range. Lines with a bad
    // index are dropped and reading goes on.
    hw.parse(
        "gain 1 7.5 big\n"
        "gain 2 9 ignored\n"
        "gain -1 9 ignored\n"
        "boost -1 1 1 10.0 20.0 30.0\n"
        "boost 2 0 0 1 2 3\n"
        "boost 0 2 1 4 5 6\n"      // gain index == ngains
        "boost 4 0 1 4 5 6\n"      // channel beyond the last
        "BOOST 3 0 1 7 8 9\n");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hw.gain_resistances, (std::vector<double>{1e9, 7.5}));
    EXPECT_EQ(hw.gain_labels[1], L"big");
    // The channel -1 line fills gain index 1 for all four channels and leaves index 0 alone.
    for (int c = 0; c < 4; ++c) {
        const BoostSetting& s = hw.boost_table[c][1];
        EXPECT_TRUE(s.enable);
        EXPECT_EQ(s.lpf, 10.0);
        EXPECT_EQ(s.gain, 20.0);
        EXPECT_EQ(s.freq, 30.0);
    }
    EXPECT_FALSE(hw.boost_table[2][0].enable);
    // The values are stored even with enable 0, which shows the line was read and not skipped.
    EXPECT_EQ(hw.boost_table[2][0].freq, 3.0);
    EXPECT_FALSE(hw.boost_table[0][0].enable);
    EXPECT_EQ(hw.boost_table[0][0].lpf, 0.0);
    // This line follows the rejected ones, so it also shows that a bad index does not end the
    // file.
    EXPECT_TRUE(hw.boost_table[3][0].enable);
    EXPECT_EQ(hw.boost_table[3][0].lpf, 7.0);
}

// Numbers are read as stream extraction reads them: a leading sign is fine;
// "nan", "inf", values out of range and hexadecimal are not numbers and end
// the file. Finite ranges that run backwards are ignored, later lines still read.
TEST(CustomConfigBody, NumbersAreSignedFiniteDecimalsAndRangesRunForwards) {
    // The expected state after parsing. Where a line should have no effect, the field repeats the
    // value set by the Amp constructor.
    struct Case {
        const char* name;
        std::string body;
        double gain0, gain1;
        double lsb;
        double cfast_min, cfast_max;
    };
    const double lsb = 1.0 / 1024;
    // A trailing "gain 0 2 b" tells the two outcomes apart: gain 0 stays 1e9 if the bad number
    // ended the file, and becomes 2.0 if just the line was ignored. In the first case the step is
    // (1 - -1) / 8 = 0.25.
    const Case cases[] = {
        {"leading plus", "gain 0 +0.5 a\ngain +1 +2 b\nstimulus -1 +1 +8\n", 0.5, 2.0, 0.25, 0.0, 51.0},
        {"NaN resistance", "gain 0 nan a\ngain 1 2 b\n", 1e9, 1e10, lsb, 0.0, 51.0},
        {"infinite resistance", "gain 0 inf a\n", 1e9, 1e10, lsb, 0.0, 51.0},
        {"negative infinity", "gain 0 -infinity a\n", 1e9, 1e10, lsb, 0.0, 51.0},
        {"out of range", "gain 0 1e999 a\n", 1e9, 1e10, lsb, 0.0, 51.0},
        {"hexadecimal", "gain 0 0x10 a\n", 1e9, 1e10, lsb, 0.0, 51.0},
        {"NaN stimulus limit", "stimulus nan 1 8\ngain 0 2 b\n", 1e9, 1e10, lsb, 0.0, 51.0},
        {"stimulus range backwards", "stimulus 1 -1 8\ngain 0 2 b\n", 2.0, 1e10, lsb, 0.0, 51.0},
        {"NaN register limit", "cfast 0 NAN pF keep\ngain 0 2 b\n", 1e9, 1e10, lsb, 0.0, 51.0},
        {"register range backwards", "cfast 100 0 pF keep\ngain 0 2 b\n", 2.0, 1e10, lsb, 0.0, 51.0},
        {"register range forwards", "cfast -5 +100 pF keep\n", 1e9, 1e10, lsb, -5.0, 100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Amp hw;
        EXPECT_EQ(hw.parse(c.body), "");
        EXPECT_EQ(hw.gain_resistances, (std::vector<double>{c.gain0, c.gain1}));
        EXPECT_EQ(hw.hw_props.stimulus_value_lsb, c.lsb);
        EXPECT_EQ(hw.registers.cfast->getMin(), c.cfast_min);
        EXPECT_EQ(hw.registers.cfast->getMax(), c.cfast_max);
    }
    // A boost line with a non-finite value leaves the table as it was.
    Amp hw;
    // The enable flag 1 is valid and comes before the bad number, yet it must not be stored: a
    // boost line is applied whole or not at all.
    hw.parse("boost 0 0 1 inf 2 3\n");
    EXPECT_FALSE(hw.boost_table[0][0].enable);
    EXPECT_EQ(hw.boost_table[0][0].lpf, 0.0);
}

TEST(CustomConfigBody, MalformedInputEndsCleanly) {
    struct Case {
        const char* name;
        std::string body;
        double gain0;
        double lsb;
    };
    const double lsb = 1.0 / 1024;
    // A gain line needs its label, so "gain 0 6" changes nothing, while a stimulus line is
    // complete after its third number even without a line end: 2 / 4 = 0.5. For "8x" the leading 8
    // is not used, as that would give 0.25. Settings made before the stop stay.
    const Case cases[] = {
        {"zero steps ignored, later lines still read", "stimulus -5 5 0\ngain 0 2 x\n", 2.0, lsb},
        {"negative steps ignored", "stimulus -5 5 -4\n", 1e9, lsb},
        {"word for a number stops the file", "gain zero 2 x\ngain 0 3 y\n", 1e9, lsb},
        {"number with trailing text stops the file", "stimulus -1 1 8x\ngain 0 3 y\n", 1e9, lsb},
        {"number before the stop is kept", "gain 0 4 a\nboost 0 0 1 1.5.5 2 3\ngain 0 3 y\n", 4.0, lsb},
        {"value missing at the end", "gain 0 6", 1e9, lsb},
        {"keyword only", "gain", 1e9, lsb},
        {"unknown keywords skipped", "volume 11\n;gain 0 9 z\n\ngain 0 8 w\n", 8.0, lsb},
        {"register line with a bad limit", "cfast low 2 pF keep\ngain 0 3 y\n", 1e9, lsb},
        {"no line end at the end", "stimulus -1 1 4", 1e9, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Amp hw;
        EXPECT_EQ(hw.parse(c.body), "");
        EXPECT_EQ(hw.gain_resistances[0], c.gain0);
        EXPECT_EQ(hw.hw_props.stimulus_value_lsb, c.lsb);
        // Holds for all cases, including the cfast line whose second limit, 2, is well formed but
        // follows a bad first one.
        EXPECT_EQ(hw.registers.cfast->getMax(), 51.0);
    }
}

}  // namespace
}  // namespace DariduzUVO::chantest
