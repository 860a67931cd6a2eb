// Every simulated model and variant through the exported functions: what an
// amplifier writes itself loads back on it. A state file written right after
// opening and one written after a full calibration reopen in every user
// configuration, in it; the reopened amplifier writes the same state file
// again. The calibration file of a full calibration loads in every
// configuration, and the amplifier reopened from its state file holds the
// same calibration. The USB amplifier writes no state file. Each row takes
// from seconds to minutes (the full calibrations, and the opening of some
// boards): ctest runs the rows as processes of their own, side by side.
// Under the sanitizers the full calibrations of the two largest boards are
// left to the release build: they alone would take most of a test's time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frontpanel_sim.h"
#include "pelmora_amp.h"
#include "temp_paths.h"

namespace {

namespace fs = std::filesystem;

struct Board {
    const char* name;
    const char* device;  // the line of the device file
    int configs;         // user configurations the model offers
    bool state_file;     // whether the amplifier writes one
    int speed = 100;     // the board's clock, percent of real time
};

// Each model once, and the variants whose tables, gains or configurations differ.
const Board kBoards[] = {
    {"Korval", "fpga serial=OWN00001 type=2 flags=1", 1, true},
    {"KorvalPlus", "fpga serial=OWN00002 type=3 flags=1", 1, true},
    {"KorvalPlusClamps", "fpga serial=OWN00003 type=3 flags=140", 3, true},
    {"Zuk", "fpga serial=OWN00004 type=4 flags=1", 1, true},
    {"ZukTurbo", "fpga serial=OWN00005 type=4 flags=130", 2, true, 10},
    {"Gorlande", "fpga serial=OWN00006 type=5 flags=1", 1, true},
    {"Salvine", "fpga serial=OWN00007 type=1 flags=2", 1, true},
    {"Merido", "fpga serial=OWN00008 type=6 flags=1", 1, true},
    {"Merido129", "fpga serial=OWN00009 type=6 flags=129", 1, true},
    {"Belnor", "fpga serial=OWN00010 type=7 flags=1", 1, true},
    {"Obrivan", "fpga serial=OWN00011 type=8 flags=1", 1, true, 10},
    {"Obrivan2", "fpga serial=OWN00012 type=8 flags=2", 1, true, 10},
    {"Nixo", "nixo serial=OWN00013 product=10 speed=10 paced=1", 0, false},
};

void PrintTo(const Board& b, std::ostream* os) { *os << b.name; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OwnFiles : public ::testing::TestWithParam<Board> {
protected:
    pelmora_test::ScratchDir scratch{"own_files_"};
    int h = -1;
    int index = -1;  // the row's device among those listed

    // The causes reported on the amplifier, for the failure messages.
    static inline std::wstring causes;
    static void remember(int, int code, const wchar_t* message) {
        causes += L"[" + std::to_wstring(code) + L"] " + (message ? message : L"") + L"\n";
    }
    std::string reportedCauses() const {
        std::string narrow;
        for (wchar_t c : causes) narrow += c < 128 ? char(c) : '?';
        return narrow;
    }

    void TearDown() override {
        if (h >= 0) {
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
        h = -1;
    }

    // Every row lists the same boards, so that the simulated USB devices, which
    // a process reads once, are there whichever row runs first; a reload powers
    // the FPGA boards up afresh. The row's own device is opened by its serial
    // (the Nixo lists its serial in hexadecimal digits, so it goes by model).
    void open() {
        const fs::path file = scratch.dir / "devices.txt";
        {
            std::ofstream out(file);
            for (const Board& b : kBoards) out << b.device << "\n";
        }
        ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
        ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
        int count = 0;
        ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        const std::string line = GetParam().device;
        const std::string serial = line.substr(line.find("serial=") + 7, line.find(' ', line.find("serial=")) - line.find("serial=") - 7);
        const bool usb = line.rfind("nixo", 0) == 0;
        index = -1;
        for (int i = 0; i < count && index < 0; ++i) {
            pelmora_hw_props p{};
            ASSERT_EQ(pelmora_enumerate_get(i, &p), PELMORA_ERR_OK);
            const std::wstring listed(p.serial_number);
            if (usb ? p.hw_model == PELMORA_HW_MODEL_NIXO : listed == std::wstring(serial.begin(), serial.end())) index = i;
        }
        ASSERT_GE(index, 0) << "no device " << serial << " among the " << count << " listed";
        // The calibrations run acquisitions of their own. A paced board holds
        // its clock while its FIFO is full, so that a transfer thread the host
        // does not schedule loses nothing. The library's raw ring holds 13 s
        // of a 20 kHz board but 0.55 s of the turbo Zuk's 480 kHz and 0.8 s of
        // the Obrivan's stream (8 KiB transfers): those boards run at a tenth
        // of real time, so that a parse thread the host holds back for
        // seconds does not overflow it either.
        if (!usb) {
            ASSERT_EQ(pelmoraSim_Set(serial.c_str(), "paced", 1), 0);
            ASSERT_EQ(pelmoraSim_Set(serial.c_str(), "speed", GetParam().speed), 0);
        }
        ASSERT_EQ(pelmora_initialize(&h, index), PELMORA_ERR_OK);
        watch();
        pelmora_hw_props props{};
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
        if (GetParam().configs > 0) {
            ASSERT_EQ(props.user_config_count, GetParam().configs);
        }
    }

    void watch() {
        causes.clear();
        ASSERT_EQ(pelmora_error_set_callback(h, &OwnFiles::remember), PELMORA_ERR_OK);
    }

    int configCount() {
        pelmora_hw_props props{};
        EXPECT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
        return props.user_config_count;
    }

    void selectConfig(int c) {
        ASSERT_EQ(pelmora_user_config_set(h, c), PELMORA_ERR_OK) << reportedCauses();
        int current = -1;
        ASSERT_EQ(pelmora_user_config_get_current(h, &current), PELMORA_ERR_OK);
        ASSERT_EQ(current, c);
    }

    // Closes the amplifier into a state file and reopens it from there. The
    // USB amplifier writes nothing, so there is nothing to reopen: it is
    // opened again as a device.
    void closeAndReopen(const char* name) {
        int config = -1;
        ASSERT_EQ(pelmora_user_config_get_current(h, &config), PELMORA_ERR_OK);
        std::remove(name);
        ASSERT_EQ(pelmora_finalize_to_file(h, name), PELMORA_ERR_OK);
        h = -1;
        if (!GetParam().state_file) {
            EXPECT_FALSE(fs::exists(name));
            EXPECT_EQ(pelmora_initialize_from_file(&h, name), PELMORA_ERR_FILE_DOES_NOT_EXIST);
            h = -1;
            ASSERT_EQ(pelmora_initialize(&h, index), PELMORA_ERR_OK);
            watch();
            return;
        }
        const int code = pelmora_initialize_from_file(&h, name);
        if (code != PELMORA_ERR_OK) h = -1;
        ASSERT_EQ(code, PELMORA_ERR_OK) << "the state file " << name << " does not reopen";
        watch();
        int reopened = -1;
        ASSERT_EQ(pelmora_user_config_get_current(h, &reopened), PELMORA_ERR_OK);
        EXPECT_EQ(reopened, config) << "the state file reopens in another configuration";
    }

    void expectCalibrationOn(const std::string& when) {
        bool offsets = false, scales = false;
        ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &offsets), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_auto_scale_enable_get(h, &scales), PELMORA_ERR_OK);
        EXPECT_TRUE(offsets) << when;
        EXPECT_TRUE(scales) << when;
    }
};

TEST_P(OwnFiles, StateFileWrittenRightAfterOpeningReopensInEveryConfiguration) {
    ASSERT_NO_FATAL_FAILURE(open());
    const int configs = configCount();
    for (int c = 0; c < configs; ++c) {
        SCOPED_TRACE("configuration " + std::to_string(c));
        ASSERT_NO_FATAL_FAILURE(selectConfig(c));
        ASSERT_NO_FATAL_FAILURE(closeAndReopen("state.info"));
        if (!GetParam().state_file) continue;
        // The reopened amplifier writes the same file again.
        const std::string first = readFile("state.info");
        ASSERT_NO_FATAL_FAILURE(closeAndReopen("again.info"));
        EXPECT_EQ(readFile("again.info"), first) << "a reopened amplifier is not the one that was closed";
    }
    if (!GetParam().state_file) return;
    // A file that names a configuration the board lacks is refused.
    std::string state = readFile("again.info");
    ASSERT_GT(state.size(), 6u);
    state[state.size() - 6] = char(configs);
    std::ofstream("foreign.info", std::ios::binary) << state;
    ASSERT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    h = -1;
    EXPECT_EQ(pelmora_initialize_from_file(&h, "foreign.info"), PELMORA_ERR_BAD_FILE_FORMAT);
    h = -1;
}

TEST_P(OwnFiles, FullCalibrationLoadsBackAndSurvivesTheStateFileInEveryConfiguration) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string name = GetParam().name;
    if (name == "Merido" || name == "Belnor") GTEST_SKIP() << "the release build calibrates this board";
#endif
    ASSERT_NO_FATAL_FAILURE(open());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_OK) << reportedCauses();
    std::printf("[ timing   ] %s: full calibration %.1f s\n", GetParam().name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(pelmora_calibrate_save(h, ".", "own.cal"), PELMORA_ERR_OK) << reportedCauses();
    const std::string own = readFile("own.cal");
    ASSERT_FALSE(own.empty());

    const int configs = configCount();
    for (int c = 0; c < configs; ++c) {
        SCOPED_TRACE("configuration " + std::to_string(c));
        ASSERT_NO_FATAL_FAILURE(selectConfig(c));
        EXPECT_EQ(pelmora_calibrate_load(h, ".", "own.cal"), PELMORA_ERR_OK) << reportedCauses();
        expectCalibrationOn("after loading the calibration");

        ASSERT_NO_FATAL_FAILURE(closeAndReopen("state.info"));
        if (GetParam().state_file) {
            expectCalibrationOn("after reopening the state file");
            // The reopened amplifier holds the calibration it was closed with.
            ASSERT_EQ(pelmora_calibrate_save(h, ".", "reopened.cal"), PELMORA_ERR_OK) << reportedCauses();
            EXPECT_EQ(readFile("reopened.cal"), own) << "the state file does not keep the calibration";
        }
        EXPECT_EQ(pelmora_calibrate_load(h, ".", "own.cal"), PELMORA_ERR_OK) << reportedCauses();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryModel, OwnFiles, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<Board>& info) { return std::string(info.param.name); });

}  // namespace
