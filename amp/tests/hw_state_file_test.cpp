// The amplifier state file: tag and kind checks, the reader seam of each kind,
// and a full write / read round trip through a recording fake amplifier that
// stands in for the FPGA driver. Short or foreign files fail before anything
// is applied.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "channelregistercache.h"
#include "thrown_code.h"
#include "fake_hardware.h"
#include "hardware_pair.h"
#include "hardware_state_file.h"
#include "temp_paths.h"

namespace DariduzUVO {
namespace {

namespace fs = std::filesystem;
using Journal = std::vector<std::string>;
constexpr int NSTIMULI = 2;
constexpr int NGAINS = 4;
constexpr int NSOURCES = 2;
constexpr int HPF_VALUE_MAX = 1;

using pelmora_test::thrownCode;

// A Gorlande-table fake whose restore steps (gain, stimulus selection and the
// calibration switches) are journaled instead of reaching the channel buffers.
class StateFake : public testing::FakeHardware {
public:
    StateFake(int nchans, int handle_value, Journal* journal_out, int model_code = PELMORA_HW_MODEL_GORLANDE)
        : FakeHardware({.model = model_code,
                        .nchans = nchans,
                        .nstimuli = NSTIMULI,
                        .nsources = NSOURCES,
                        .ngains = NGAINS,
                        .handle = handle_value,
                        .build_registers = true}),
          journal(journal_out) {
        hw_props_ex.hpf_value_max = HPF_VALUE_MAX;
        allocateCalibrationTables();
        // The stimulus selection holds what the model's reset puts there
        // (stimulus 0), as on an opened amplifier.
        if (registers.vcmd_select != registers.nullInt) registers.vcmd_select->resetToDefault();
        writes.clear();
    }

    int getUserConfig(int, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override {
        *props = hw_props;
        *props_ex = hw_props_ex;
        return 0;
    }
    void setGainIndex(int channel, int index, bool apply) override {
        note("gain(" + std::to_string(channel) + "," + std::to_string(index) + (apply ? ",apply)" : ")"));
        if (forward_gains) Hardware::setGainIndex(channel, index, apply);
    }
    void setStimulusSelect(int channel, int index, bool) override {
        note("select(" + std::to_string(channel) + "," + std::to_string(index) + ")");
    }
    void setAutoCalibrateEnable(bool on) override { note(std::string("setAutoCalibrateEnable(") + (on ? "1)" : "0)")); }
    void setAutoScaleEnable(bool on) override { note(std::string("setAutoScaleEnable(") + (on ? "1)" : "0)")); }
    void applyCalibrationOffsets(bool on) override { note(std::string("applyCalibrationOffsets(") + (on ? "1)" : "0)")); }
    void applyStimulusDacCalibration(bool on) override {
        note(std::string("applyStimulusDacCalibration(") + (on ? "1)" : "0)"));
    }

    void note(const std::string& entry) {
        if (journal) journal->push_back(entry);
    }

    Journal* journal;
    std::vector<std::uint32_t> steering;
    bool forward_gains = false;  // also run the base gain setting (registers, scales)
};

std::vector<std::vector<int>> registerSnapshot(Hardware& hw) {
    std::vector<std::vector<int>> caches;
    for (IRegister* role : hw.registers.stateRoles()) caches.push_back(role->getCache()->values);
    return caches;
}

std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

std::string u16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v & 0xFFFF)) + u16(static_cast<std::uint16_t>(v >> 16)); }

std::size_t calibrationSize(int nchans) {
    return 2 + 4 * NSOURCES * NGAINS * (HPF_VALUE_MAX + 1) * nchans + 2 * 8 * NGAINS * nchans + 8 * NSTIMULI;
}
std::size_t registerRecordSize(int nchans) { return 2 + 4 * (static_cast<std::size_t>(nchans) + 128); }

// Each test runs in a fresh directory with a kind-0 reader that builds the
// fake from the file the way the FPGA driver does.
class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = pelmora_test::tempPath("hw_state_", "_" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        previous = setStateFileReader(STATE_FILE_KIND_FPGA, [this](std::istream& in, int handle_value) {
            auto hw = std::make_unique<StateFake>(reader_nchans, handle_value, &journal, reader_model);
            hw->forward_gains = reader_forwards_gains;
            hw->device_serial = readStateBoardSerial(in);
            hw->steering = loadAmplifierState(*hw, in);
            restoreChannelSelections(*hw, true);
            return std::unique_ptr<Hardware>(std::move(hw));
        });
    }
    void TearDown() override {
        setStateFileReader(STATE_FILE_KIND_FPGA, previous);
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(dir);
    }

    // A 16- (or n-) channel amplifier with distinct settings, saved to name.
    std::unique_ptr<StateFake> saveSource(const std::string& name, int nchans = 16) {
        auto src = std::make_unique<StateFake>(nchans, 1, nullptr);
        Registers& r = src->registers;
        for (int c = 0; c < nchans; ++c) {
            r.gain_choice->setValue(c, (c + 1) % NGAINS);
            r.vcmd_select->setValue(c, c % NSTIMULI);
        }
        r.cfast->setValue(3, 120.0);
        r.jp->setValue(Hardware::ALL_CHANNELS, -20.0);
        r.rseries_en->setValue(5, 1);
        src->calibration_offsets[0][1][2][1][nchans - 1] = -77;
        src->calibration_scales[0][3][0] = 1.875e-13;  // near the 1 GOhm gain's nominal scale
        src->calibration_leaks[0][0][nchans - 1] = -0.5e-9;
        src->calibration_stimulus_offsets[0][1] = 0.003;
        src->device_serial = "SN-0042";
        src->auto_calibrate_enabled = true;
        src->auto_scale_enabled = false;
        src->icmd_calibration_enabled = true;
        saveAmplifierState(*src, name.c_str(), STATE_FILE_KIND_FPGA, {0x7, 0x0});
        return src;
    }

    fs::path dir;
    StateFileReader previous;
    int reader_nchans = 16;
    int reader_model = PELMORA_HW_MODEL_GORLANDE;
    bool reader_forwards_gains = false;
    Journal journal;
};

TEST_F(StateFileTest, AMissingFileGives14) {
    EXPECT_EQ(thrownCode([] { delete createHardwareFromFile("absent.state", 5); }), PELMORA_ERR_FILE_DOES_NOT_EXIST);
    fs::create_directory("folder.state");
    EXPECT_EQ(thrownCode([] { delete createHardwareFromFile("folder.state", 5); }), PELMORA_ERR_FILE_DOES_NOT_EXIST);
}

TEST_F(StateFileTest, AWrongTagOrKindGives15) {
    const std::string tag = "PelmoraAmpState001";
    struct Case {
        const char* name;
        std::string bytes;
        int code;
    };
    const std::vector<Case> cases = {
        {"empty file", "", PELMORA_ERR_BAD_FILE_FORMAT},
        {"shorter than the tag", tag.substr(0, 10), PELMORA_ERR_BAD_FILE_FORMAT},
        {"last tag character differs", "PelmoraAmpState002" + u16(0), PELMORA_ERR_BAD_FILE_FORMAT},
        {"first tag character differs", "pelmoraAmpState001" + u16(0), PELMORA_ERR_BAD_FILE_FORMAT},
        {"kind cut short", tag + std::string(1, '\0'), PELMORA_ERR_BAD_FILE_FORMAT},
        {"kind 1, a USB amplifier", tag + u16(1) + u16(0), PELMORA_ERR_BAD_FILE_FORMAT},
        {"kind 2", tag + u16(2) + u16(0), PELMORA_ERR_BAD_FILE_FORMAT},
        {"kind 0x100", tag + u16(0x100), PELMORA_ERR_BAD_FILE_FORMAT},
        {"kind 0, nothing after it", tag + u16(0), PELMORA_ERR_BAD_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        writeFile("amp.state", c.bytes);
        EXPECT_EQ(thrownCode([] { delete createHardwareFromFile("amp.state", 5); }), c.code) << c.name;
    }
    EXPECT_TRUE(journal.empty());

    // Without the FPGA driver's reader, kind 0 cannot be opened here at all.
    setStateFileReader(STATE_FILE_KIND_FPGA, {});
    writeFile("amp.state", tag + u16(0) + u16(0));
    EXPECT_EQ(thrownCode([] { delete createHardwareFromFile("amp.state", 5); }), PELMORA_ERR_NOT_IMPLEMENTED);
}

TEST_F(StateFileTest, ARoundTripRestoresRegistersCalibrationSteeringAndFlags) {
    auto src = saveSource("amp.state");
    const std::string bytes = readFile("amp.state");
    const std::size_t header = 18 + 2 + 2 + 2 + 7;
    ASSERT_EQ(bytes.size(),
              header + calibrationSize(16) + 2 + 2 + 70 * registerRecordSize(16) + 4 * NSTIMULI + 3 + 2 + 4);
    EXPECT_EQ(bytes.substr(0, header), "PelmoraAmpState001" + u16(0) + u16(0) + u16(7) + "SN-0042");
    EXPECT_EQ(bytes.substr(bytes.size() - 17), std::string("\x07\0\0\0\0\0\0\0\x01\0\x01", 11) + u16(0) + "UCfg");

    std::unique_ptr<Hardware> restored(createHardwareFromFile("amp.state", 9));
    auto& hw = dynamic_cast<StateFake&>(*restored);
    EXPECT_EQ(hw.handle, 9);
    EXPECT_EQ(hw.device_serial, "SN-0042");
    EXPECT_EQ(hw.steering, (std::vector<std::uint32_t>{0x7, 0x0}));
    EXPECT_EQ(registerSnapshot(hw), registerSnapshot(*src));
    EXPECT_EQ(hw.calibration_offsets, src->calibration_offsets);
    EXPECT_EQ(hw.calibration_scales, src->calibration_scales);
    EXPECT_EQ(hw.calibration_leaks, src->calibration_leaks);
    EXPECT_EQ(hw.calibration_stimulus_offsets, src->calibration_stimulus_offsets);
    EXPECT_TRUE(hw.auto_calibrate_enabled);
    EXPECT_FALSE(hw.auto_scale_enabled);
    EXPECT_TRUE(hw.icmd_calibration_enabled);
    EXPECT_TRUE(hw.writes.empty());  // restoring the registers sends nothing itself

    // Calibration switched on by the block, every channel's gain set from the
    // restored choice, the saved flags applied, then gains and selections again.
    Journal expected = {"setAutoCalibrateEnable(1)", "setAutoScaleEnable(1)", "applyStimulusDacCalibration(1)"};
    for (int c = 0; c < 16; ++c) expected.push_back("gain(" + std::to_string(c) + "," + std::to_string((c + 1) % 4) + ",apply)");
    for (const char* e : {"applyCalibrationOffsets(1)", "setAutoScaleEnable(0)", "applyStimulusDacCalibration(1)"})
        expected.push_back(e);
    for (int c = 0; c < 16; ++c) {
        expected.push_back("gain(" + std::to_string(c) + "," + std::to_string((c + 1) % 4) + ",apply)");
        expected.push_back("select(" + std::to_string(c) + "," + std::to_string(c % 2) + ")");
    }
    EXPECT_EQ(journal, expected);
}

// The file names the user configuration it was written in at its end; a
// file that ends after the flags is of configuration 0. Reading it leaves the
// read position where it was.
TEST_F(StateFileTest, TheConfigurationAFileWasWrittenInReadsFromItsEnd) {
    StateFake src(8, 1, nullptr);
    src.user_config = 2;
    saveAmplifierState(src, "amp.state", STATE_FILE_KIND_FPGA, {0, 0});
    const std::string good = readFile("amp.state");
    const std::string flags_last = good.substr(0, good.size() - 6);
    struct Case {
        const char* name;
        std::string bytes;
        int config;
    };
    const Case cases[] = {
        {"written in configuration 2", good, 2},
        {"ending after the flags", flags_last, 0},
        {"with other bytes after the flags", flags_last + "trailing", 0},
        {"with bytes after the mark", good + "trailing", 0},
        {"shorter than the mark", "Cfg", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.bytes, std::ios::binary);
        in.seekg(std::min<std::streamoff>(2, std::streamoff(c.bytes.size())));
        const std::streampos before = in.tellg();
        EXPECT_EQ(readStateUserConfig(in), c.config);
        EXPECT_EQ(in.tellg(), before);
    }
}

TEST_F(StateFileTest, AFileOf8ChannelsIsRefusedOn16AndAppliesNothing) {
    saveSource("eight.state", 8);
    reader_nchans = 16;
    EXPECT_EQ(thrownCode([] { delete createHardwareFromFile("eight.state", 5); }), PELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_TRUE(journal.empty());

    reader_nchans = 8;  // the same file on its own channel count opens
    std::unique_ptr<Hardware> hw(createHardwareFromFile("eight.state", 5));
    EXPECT_EQ(hw->getChannelCount(), 8);
}

TEST_F(StateFileTest, ShortOrForeignFilesFailWith15AndApplyNothing) {
    auto src = saveSource("good.state");
    const std::string good = readFile("good.state");
    const std::size_t calibration = 18 + 2 + 2 + 2 + 7;
    const std::size_t register_section = calibration + calibrationSize(16);
    const std::size_t first_record = register_section + 4;
    const std::size_t rec = registerRecordSize(16);
    const std::size_t steering = first_record + 70 * rec;
    const std::size_t flags = steering + 4 * NSTIMULI;
    auto role_index = [&](const IntRole& role) {
        const auto roles = src->registers.stateRoles();
        return static_cast<std::size_t>(std::find(roles.begin(), roles.end(), role.get()) - roles.begin());
    };
    auto code_at = [&](std::size_t role, int channel) { return first_record + role * rec + 2 + 4 * channel; };
    auto patched = [&](std::size_t offset, const std::string& with) {
        std::string b = good;
        b.replace(offset, with.size(), with);
        return b;
    };
    const std::string i32_9 = std::string("\x09\0\0\0", 4);

    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"cut in the serial", good.substr(0, 27)},
        {"cut in the calibration block", good.substr(0, calibration + 100)},
        {"cut in the register block", good.substr(0, first_record + 5 * rec + 3)},
        {"cut in the steering words", good.substr(0, steering + 5)},
        {"last flag missing", good.substr(0, flags + 2)},
        {"cut in the configuration", good.substr(0, flags + 3 + 1)},
        {"cut in the configuration's mark", good.substr(0, good.size() - 1)},
        {"board section version 1", patched(20, u16(1))},
        {"calibration block version 1", patched(calibration, u16(1))},
        {"register section version 1", patched(register_section, u16(1))},
        {"register block version 1", patched(register_section + 2, u16(1))},
        {"register count of another amplifier", patched(first_record, u16(136))},
        {"flag byte 2", patched(flags + 1, std::string(1, '\x02'))},
        {"steering destination beyond the channels", patched(steering + 4, u32(17 * 2 + 1))},
        {"steering word with the top bit", patched(steering, u32(0x80000000u))},
        {"gain choice outside the gains", patched(code_at(role_index(src->registers.gain_choice), 2), i32_9)},
        {"stimulus selection outside the stimuli", patched(code_at(role_index(src->registers.vcmd_select), 4), i32_9)},
    };
    for (const Case& c : cases) {
        journal.clear();
        writeFile("amp.state", c.bytes);
        EXPECT_EQ(thrownCode([] { delete createHardwareFromFile("amp.state", 5); }), PELMORA_ERR_BAD_FILE_FORMAT)
            << c.name;
        EXPECT_TRUE(journal.empty()) << c.name;
    }
}

// After the flags comes nothing (configuration 0) or the configuration and
// its mark, that configuration the one the amplifier reads the file in;
// every other end is refused with its cause and applies nothing.
TEST_F(StateFileTest, TheEndAfterTheFlagsIsNothingOrAWholeConfigurationMark) {
    auto src = saveSource("good.state");
    const std::string good = readFile("good.state");
    const std::string flags_last = good.substr(0, good.size() - 6);
    src->user_config = 2;
    saveAmplifierState(*src, "config2.state", STATE_FILE_KIND_FPGA, {0x7, 0x0});
    std::string damaged = good;
    damaged.back() = 'x';
    struct Case {
        const char* name;
        std::string bytes;
        const wchar_t* cause;  // nullptr: the file opens
    };
    const Case cases[] = {
        {"configuration 0 and its mark", good, nullptr},
        {"nothing after the flags", flags_last, nullptr},
        {"bytes after the mark", good + "trailing", L"8 bytes after its configuration mark"},
        {"a second mark after the mark", good + good.substr(good.size() - 6), L"6 bytes after its configuration mark"},
        {"a damaged mark", damaged, L"do not begin with a configuration and its mark"},
        {"other bytes after the flags", flags_last + "trailing", L"do not begin with a configuration and its mark"},
        {"a part of the configuration", flags_last + u16(0).substr(0, 1), L"ends 1 bytes into the configuration"},
        {"written in configuration 2", readFile("config2.state"), L"written in user configuration 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        Hardware::takeFailureCause();
        writeFile("amp.state", c.bytes);
        const int code = thrownCode([] { delete createHardwareFromFile("amp.state", 5); });
        const std::wstring cause = Hardware::takeFailureCause();
        if (!c.cause) {
            EXPECT_EQ(code, 0);
            continue;
        }
        EXPECT_EQ(code, PELMORA_ERR_BAD_FILE_FORMAT);
        EXPECT_NE(cause.find(c.cause), std::wstring::npos) << std::string(cause.begin(), cause.end());
        EXPECT_TRUE(journal.empty());
    }
}

// Writes to roles a model lacks all land in the one shared placeholder
// register; the file must still read back, and a steering destination of
// nchans itself is a valid one.
TEST_F(StateFileTest, AFileWithPlaceholderWritesReadsBack) {
    struct Case {
        const char* name;
        int model;
        int (Hardware::*absentRoleWrite)(int, bool);
    };
    const Case cases[] = {
        {"iclamp enable on Salvine", PELMORA_HW_MODEL_SALVINE, &Hardware::ChannelSetIClampEnable},
        {"vcmd enable on Korval", PELMORA_HW_MODEL_KORVAL, &Hardware::ChannelSetVcmdEnable},
        {"iclamp enable on Gorlande", PELMORA_HW_MODEL_GORLANDE, &Hardware::ChannelSetIClampEnable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateFake src(8, 1, nullptr, c.model);
        (src.*c.absentRoleWrite)(3, true);
        ASSERT_EQ(src.registers.nullInt->getCache()->values[3], 255);  // the placeholder's raw code for 1
        saveAmplifierState(src, "amp.state", STATE_FILE_KIND_FPGA, {8 * 2 + 1, 0});

        reader_nchans = 8;
        reader_model = c.model;
        std::unique_ptr<Hardware> restored(createHardwareFromFile("amp.state", 5));
        auto& hw = dynamic_cast<StateFake&>(*restored);
        EXPECT_EQ(registerSnapshot(hw), registerSnapshot(src));
        EXPECT_EQ(hw.steering, (std::vector<std::uint32_t>{8 * 2 + 1, 0}));
    }
}

// The stimulus selection holds the model's code of the stimulus, not its
// index: codes from 7 on the Merido and Belnor. What each model writes
// reads back and selects the same stimulus again; a code of no stimulus of
// the model is refused.
TEST_F(StateFileTest, EveryModelsOwnStimulusSelectionReadsBackAndOthersAreRefused) {
    struct Case {
        const char* name;
        int model;
        int first_code;  // of stimulus 0
    };
    const Case cases[] = {
        {"Gorlande", PELMORA_HW_MODEL_GORLANDE, 0},
        {"Merido", PELMORA_HW_MODEL_MERIDO, 7},
        {"Belnor", PELMORA_HW_MODEL_BELNOR, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reader_nchans = 8;
        reader_model = c.model;
        StateFake src(8, 1, nullptr, c.model);
        // As opened (the table's initial codes), then with channel 5 on stimulus 1.
        for (int selected : {0, 1}) {
            if (selected == 1) src.registers.vcmd_select->setValue(5, src.vcmdSelectCode(1));
            ASSERT_EQ(src.registers.vcmd_select->getCache()->values[5], c.first_code + selected);
            saveAmplifierState(src, "amp.state", STATE_FILE_KIND_FPGA, {0, 0});
            journal.clear();
            std::unique_ptr<Hardware> restored(createHardwareFromFile("amp.state", 5));
            EXPECT_EQ(registerSnapshot(*restored), registerSnapshot(src));
            EXPECT_NE(std::find(journal.begin(), journal.end(), "select(5," + std::to_string(selected) + ")"),
                      journal.end());
        }

        // The codes just below stimulus 0 and just above the last stimulus.
        for (int code : {c.first_code - 1, c.first_code + NSTIMULI}) {
            SCOPED_TRACE(code);
            src.registers.vcmd_select->getCache()->values[2] = code;
            saveAmplifierState(src, "amp.state", STATE_FILE_KIND_FPGA, {0, 0});
            journal.clear();
            EXPECT_EQ(thrownCode([] { delete createHardwareFromFile("amp.state", 5); }), PELMORA_ERR_BAD_FILE_FORMAT);
            EXPECT_TRUE(journal.empty());
        }
    }
}

// A model whose gains are separate switch registers (Salvine) gets back the
// gain of every channel and the switches' raw values as saved.
TEST_F(StateFileTest, ARestoreKeepsTheGainsOfAModelWithGainSwitches) {
    StateFake src(8, 1, nullptr, PELMORA_HW_MODEL_SALVINE);
    const int gains[8] = {2, 3, 1, 0, 3, 2, 1, 2};
    for (int c = 0; c < 8; ++c) src.Hardware::setGainIndex(c, gains[c], true);
    src.registers.gain0_choice->setValue(6, 1);  // two switches on at once stay so
    saveAmplifierState(src, "amp.state", STATE_FILE_KIND_FPGA, {0, 0});

    reader_nchans = 8;
    reader_model = PELMORA_HW_MODEL_SALVINE;
    reader_forwards_gains = true;
    std::unique_ptr<Hardware> restored(createHardwareFromFile("amp.state", 5));
    auto& hw = dynamic_cast<StateFake&>(*restored);
    EXPECT_EQ(registerSnapshot(hw), registerSnapshot(src));
    for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(hw.getGainIndex(c), src.getGainIndex(c));
        const std::string gain = "gain(" + std::to_string(c) + "," + std::to_string(src.getGainIndex(c));
        EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                                [&](const std::string& e) { return e.rfind(gain, 0) == 0; }),
                  2);  // once while loading, once more for the selections
    }
    // The restored switches reached the device.
    EXPECT_FALSE(hw.writes.empty());
}

// Register codes are restored as the file holds them, so a code may lie
// anywhere in the int range: it reads back, shows as a percentage and steps
// into the code range 0..255 without overflowing.
TEST_F(StateFileTest, RegisterCodesAtTheIntLimitsReadBackAndStepIntoTheCodeRange) {
    constexpr int kHigh = std::numeric_limits<int>::max(), kLow = std::numeric_limits<int>::min();
    int ints = 0, reversed = 0, stepped = 0;
    for (const int model : {PELMORA_HW_MODEL_GORLANDE, PELMORA_HW_MODEL_BELNOR}) {
        SCOPED_TRACE(model);
        StateFake src(16, 1, nullptr, model);
        const Registers& r = src.registers;
        const RegisterCachePtr checked[] = {r.gain_choice->getCache(), r.vcmd_select->getCache()};
        for (IRegister* role : src.registers.stateRoles()) {
            const RegisterCachePtr cache = role ? role->getCache() : nullptr;
            if (!cache || std::find(std::begin(checked), std::end(checked), cache) != std::end(checked)) continue;
            for (std::size_t i = 0; i < cache->values.size(); ++i) cache->values[i] = i % 2 ? kHigh : kLow;
        }
        saveAmplifierState(src, "limits.state", STATE_FILE_KIND_FPGA, {0, 0});
        reader_model = model;
        std::unique_ptr<Hardware> hw(createHardwareFromFile("limits.state", 5));

        for (IRegister* role : hw->registers.stateRoles()) {
            auto* reg = dynamic_cast<Reg<int>*>(role);
            auto* dreg = dynamic_cast<Reg<double>*>(role);
            if (!(reg || dreg) || dynamic_cast<RegisterUniformDouble<255, 1>*>(role) ||
                dynamic_cast<RegisterUniformDouble<65535, 100>*>(role))
                continue;
            auto code = [&](int channel) { return reg ? reg->getRaw(channel) : dreg->getRaw(channel); };
            // Only registers whose restored codes nothing has changed since.
            if (code(0) != kLow || code(1) != kHigh) continue;
            auto* rev = dynamic_cast<RegisterDoubleRev*>(role);
            if (auto* i = dynamic_cast<RegisterInt*>(role)) {
                EXPECT_GE(i->getValue(1), i->getValue(0));
                ++ints;
            }
            if (rev) {
                EXPECT_GE(rev->getValue(0), rev->getMax());  // the lowest code lies past the top of a reversed scale
                EXPECT_LE(rev->getValue(1), rev->getMin());
                EXPECT_GT(rev->getPct(0), 100.0);
                ++reversed;
            }
            // Up from the highest code and down from the lowest (on a reversed
            // scale the other way round) end at the ends of the code range.
            const bool up = !rev;
            if (reg) {
                up ? reg->increment(1) : reg->decrement(1);
                up ? reg->decrement(0) : reg->increment(0);
            } else {
                up ? dreg->increment(1) : dreg->decrement(1);
                up ? dreg->decrement(0) : dreg->increment(0);
            }
            EXPECT_EQ(code(1), 255);
            EXPECT_EQ(code(0), 0);
            ++stepped;
        }
    }
    EXPECT_GT(ints, 0);
    EXPECT_GT(reversed, 0);
    EXPECT_GT(stepped, 10);
}

TEST_F(StateFileTest, WritingFailuresAreReported) {
    StateFake hw(4, 1, nullptr);
    EXPECT_EQ(thrownCode([&] { saveAmplifierState(hw, "no_such_dir/amp.state", STATE_FILE_KIND_FPGA, {0, 0}); }),
              PELMORA_ERR_FILE_DOES_NOT_EXIST);
    // One steering word per stimulus, no more, no less; an existing file stays.
    writeFile("amp.state", "previous");
    EXPECT_EQ(thrownCode([&] { saveAmplifierState(hw, "amp.state", STATE_FILE_KIND_FPGA, {0}); }),
              PELMORA_ERR_INTERNAL);
    EXPECT_EQ(readFile("amp.state"), "previous");

    // A write that fails part way (here at the file size limit) leaves the
    // previous file whole and no partial file beside it.
    writeFile("amp.state", "previous");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int code = thrownCode([&] { saveAmplifierState(hw, "amp.state", STATE_FILE_KIND_FPGA, {0, 0}); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(code, PELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(readFile("amp.state"), "previous");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // Without a limit the same write replaces the file.
    saveAmplifierState(hw, "amp.state", STATE_FILE_KIND_FPGA, {0, 0});
    EXPECT_EQ(readFile("amp.state").substr(0, 18), "PelmoraAmpState001");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // Amplifiers without a writer of their own, a pair among them, refuse.
    StateFake other(4, 2, nullptr);
    HardwarePair pair(3, &hw, &other);
    EXPECT_EQ(thrownCode([&] { pair.saveHardwareToFile("pair.state"); }), PELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_FALSE(fs::exists("pair.state"));
}

}  // namespace
}  // namespace DariduzUVO
