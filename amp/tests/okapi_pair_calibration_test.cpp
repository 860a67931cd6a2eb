// A pair's calibration through the exported functions on two simulated
// Korval Plus boards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "channel_settings.h"
#include "frontpanel_sim.h"
#include "frontpanel_sim_journal.h"
#include "pelmora_amp.h"
#include "temp_paths.h"

namespace {

namespace fs = std::filesystem;

class OkPairCalibration : public ::testing::Test {
protected:
    pelmora_test::ScratchDir scratch{"ok_pair_cal_"};
    const fs::path& dir = scratch.dir;
    std::vector<int> handles;
    int h = -1;  // the amplifier under test (a board or the pair)

    void TearDown() override {
        for (auto it = handles.rbegin(); it != handles.rend(); ++it) EXPECT_EQ(pelmora_finalize(*it), 0);
    }

    // Opens every board of the device file; two boards become a pair.
    void open(const std::string& lines) {
        const fs::path file = dir / "devices.txt";
        std::ofstream(file) << lines;
        ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
        // The boards of this test, also after another test of this process.
        ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
        int count = 0;
        ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        for (int i = 0; i < count; ++i) {
            int one = -1;
            ASSERT_EQ(pelmora_initialize(&one, i), PELMORA_ERR_OK);
            handles.push_back(one);
        }
        h = handles.at(0);
        if (count == 2) {
            ASSERT_EQ(pelmora_initialize_pair(&h, handles[0], handles[1]), PELMORA_ERR_OK);
            handles.push_back(h);
        }
        pelmora_hw_props props{};
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
        nchans = props.nchans;
        period = props.sample_period_min;
    }

    double reg(PELMORA_REGISTER r, int ch) {
        double v = 0;
        EXPECT_EQ(pelmora_chan_get(h, r, ch, &v), PELMORA_ERR_OK);
        return v;
    }


    // Both calibration switches read as on (or off) through the pair and through each unit.
    void expectSwitches(bool on) {
        for (int handle : {h, handles.at(0), handles.at(1)}) {
            bool calibrate = !on, scale = !on;
            ASSERT_EQ(pelmora_auto_calibrate_enable_get(handle, &calibrate), PELMORA_ERR_OK);
            ASSERT_EQ(pelmora_auto_scale_enable_get(handle, &scale), PELMORA_ERR_OK);
            EXPECT_EQ(calibrate, on) << "handle " << handle;
            EXPECT_EQ(scale, on) << "handle " << handle;
        }
    }

    int nchans = 0;
    double period = 0;
};


// Writes value into a calibration file as the stored offset of channel ch of
// the amplifier h at its present source, gain and filter (configuration 0).
void pokeOffset(const fs::path& file, int h, int ch, std::int32_t value) {
    pelmora_hw_props p{};
    pelmora_hw_props_ex_01 x{};
    ASSERT_EQ(pelmora_get_hw_props(h, &p), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_get_hw_props_ex_01(h, &x), PELMORA_ERR_OK);
    int source = 0, gain = 0, hpf = 0;
    ASSERT_EQ(pelmora_chan_get_source(h, ch, &source), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_get_gain(h, ch, &gain), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_get_hpf(h, ch, &hpf), PELMORA_ERR_OK);
    const long index = ((long{source} * p.ngains + gain) * (x.hpf_value_max + 1) + hpf) * p.nchans + ch;
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(2 + 4 * index);
    for (int b = 0; b < 4; ++b) io.put(static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * b)) & 0xFF));
    ASSERT_TRUE(io.good());
}

// The last report of the error callback.
int reported_code = 0;
std::wstring reported;
void keepReport(int, int code, const wchar_t* message) {
    reported_code = code;
    reported = message ? message : L"";
}

// The report names the pair's second unit (the failing one) and then gives
// that unit's own cause.
void expectSecondUnitsCause(int unit_b, const std::wstring& cause) {
    const std::wstring name =
        L"The pair's second amplifier (handle " + std::to_wstring(unit_b) + L", serial KP16000002): ";
    EXPECT_EQ(reported.rfind(name, 0), 0u) << std::string(reported.begin(), reported.end());
    EXPECT_NE(reported.find(cause, name.size()), std::wstring::npos) << std::string(reported.begin(), reported.end());
}

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A pair's calibration lives in its units' own files, one per serial number:
// saved on the pair, each file is what the unit alone saves; loaded on the
// pair, each unit reads its own file and both switches are on. A file name
// (one file for two units) is refused; a missing unit file changes neither.
TEST_F(OkPairCalibration, EachUnitUsesItsOwnFile) {
    open("fpga serial=KP16000001 type=3 flags=1\nfpga serial=KP16000002 type=3 flags=1\n");
    ASSERT_EQ(handles.size(), 3u);
    const int unit_channels = nchans / 2;
    ASSERT_EQ(pelmora_auto_calibrate(h, true, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_calibrate_save(h, ".", nullptr), PELMORA_ERR_OK);
    fs::create_directory(dir / "alone");
    for (int unit : {0, 1}) {
        SCOPED_TRACE(unit);
        ASSERT_EQ(pelmora_calibrate_save(handles[unit], "alone", nullptr), PELMORA_ERR_OK);
        const std::string name = unit == 0 ? "yac_KP16000001" : "yac_KP16000002";
        ASSERT_TRUE(fs::exists(dir / name));
        EXPECT_EQ(fileBytes(dir / name), fileBytes(dir / "alone" / name));
    }
    EXPECT_EQ(pelmora_calibrate_save(h, ".", "pair.cal"), PELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_FALSE(fs::exists(dir / "pair.cal"));

    // Each file gets a mark of its own at channel 0 of its unit.
    pokeOffset(dir / "yac_KP16000001", handles[0], 0, 1111);
    pokeOffset(dir / "yac_KP16000002", handles[1], 0, 2222);
    auto offset = [](int handle, int ch) {
        int v = 0;
        EXPECT_EQ(pelmora_auto_calibrate_get(handle, ch, &v), PELMORA_ERR_OK);
        return v;
    };
    ASSERT_EQ(pelmora_auto_calibrate_enable(h, false), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_auto_scale_enable(h, false), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_calibrate_load(h, ".", nullptr), PELMORA_ERR_OK);
    EXPECT_EQ(offset(h, 0), 1111);
    EXPECT_EQ(offset(h, unit_channels), 2222);
    EXPECT_EQ(offset(handles[1], 0), 2222);
    bool calibrate = false, scale = false;
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &calibrate), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_auto_scale_enable_get(h, &scale), PELMORA_ERR_OK);
    EXPECT_TRUE(calibrate);
    EXPECT_TRUE(scale);
    EXPECT_EQ(pelmora_calibrate_load(h, ".", "pair.cal"), PELMORA_ERR_NOT_IMPLEMENTED);

    // Unit B's file missing or damaged: neither unit loads.
    pokeOffset(dir / "yac_KP16000001", handles[0], 0, 3333);
    const std::string b = fileBytes(dir / "yac_KP16000002");
    fs::remove(dir / "yac_KP16000002");
    EXPECT_EQ(pelmora_calibrate_load(h, ".", nullptr), PELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(offset(h, 0), 1111);
    std::ofstream(dir / "yac_KP16000002", std::ios::binary) << b << '\0';
    EXPECT_EQ(pelmora_calibrate_load(h, ".", nullptr), PELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(offset(h, 0), 1111);
}

// The full calibration of a pair runs on both units, and the pair reports the
// switches that it leaves on in both.
TEST_F(OkPairCalibration, TheFullCalibrationIsOnThroughThePair) {
    open("fpga serial=KP16000001 type=3 flags=1\nfpga serial=KP16000002 type=3 flags=1\n");
    ASSERT_EQ(handles.size(), 3u);
    ASSERT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_OK);
    expectSwitches(true);
    // Switched off in one unit only, it is off for the pair.
    ASSERT_EQ(pelmora_auto_scale_enable(handles[1], false), PELMORA_ERR_OK);
    bool scale = true;
    ASSERT_EQ(pelmora_auto_scale_enable_get(h, &scale), PELMORA_ERR_OK);
    EXPECT_FALSE(scale);
}

// One calibration of one amplifier: when the second unit's fails (an open
// pipette saturates its 5 GOhm probes), the pair reports that unit's cause,
// naming the unit, and the first unit's calibration, which succeeded, is
// undone too. Both units keep the tables and switches they started with,
// every channel the settings the caller chose, and every stimulus its program
// and holding level.
TEST_F(OkPairCalibration, AFailedFullCalibrationChangesNeitherUnit) {
    open("fpga serial=KP16000001 type=3 flags=1\nfpga serial=KP16000002 type=3 flags=1 cell=open\n");
    ASSERT_EQ(handles.size(), 3u);
    pelmora_hw_props props{};
    pelmora_hw_props_ex_01 props_ex{};
    ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_get_hw_props_ex_01(h, &props_ex), PELMORA_ERR_OK);
    pelmora_test::chooseSettings(h, props, props_ex);
    const auto chosen = pelmora_test::channelSettings(h, props.nchans);
    const char* const serials[] = {"KP16000001", "KP16000002"};
    std::vector<std::map<int, std::string>> holds;
    for (const char* serial : serials) holds.push_back(pelmora::frontpanel::testing::holdWrites(serial));
    ASSERT_EQ(int(holds[0].size()), props.nstimuli);
    fs::create_directory(dir / "started");
    ASSERT_EQ(pelmora_calibrate_save(h, "started", nullptr), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_error_set_callback(h, keepReport), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_INTERNAL);
    EXPECT_EQ(reported_code, PELMORA_ERR_INTERNAL);
    expectSecondUnitsCause(handles[1], L"Could not calibrate the scales");
    expectSecondUnitsCause(handles[1], L"shows no step response");
    EXPECT_EQ(pelmora_test::channelSettings(h, props.nchans), chosen);
    for (int unit = 0; unit < 2; ++unit)
        EXPECT_EQ(pelmora::frontpanel::testing::holdWrites(serials[unit]), holds[std::size_t(unit)])
            << serials[unit] << "'s holding levels";
    ASSERT_EQ(pelmora_calibrate_save(h, ".", nullptr), PELMORA_ERR_OK);
    for (const char* name : {"yac_KP16000001", "yac_KP16000002"})
        EXPECT_TRUE(fileBytes(dir / name) == fileBytes(dir / "started" / name)) << name << " changed";
    expectSwitches(false);
}

// A calibration of the current configuration on the pair is one too: when
// unit B's scales fail (an open pipette), unit A keeps the scales it had in
// force, and neither unit's tables, switches or gains change.
TEST_F(OkPairCalibration, AFailedScaleCalibrationChangesNeitherUnit) {
    open("fpga serial=KP16000001 type=3 flags=1\nfpga serial=KP16000002 type=3 flags=1 cell=open\n");
    ASSERT_EQ(handles.size(), 3u);
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_auto_calibrate(h, true, 0), PELMORA_ERR_OK);
    fs::create_directory(dir / "before");
    ASSERT_EQ(pelmora_calibrate_save(h, "before", nullptr), PELMORA_ERR_OK);
    // The scale in force of each channel at each gain, and the gains chosen.
    auto scalesInForce = [&] {
        std::vector<double> scales;
        for (int g = 0; g < props.ngains; ++g) {
            EXPECT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
            for (int ch = 0; ch < nchans; ++ch) {
                double scale = 0;
                EXPECT_EQ(pelmora_acquire_i2d_scale(h, ch, &scale), PELMORA_ERR_OK);
                scales.push_back(scale);
            }
        }
        return scales;
    };
    const std::vector<double> before = scalesInForce();
    std::vector<int> chosen;
    for (int ch = 0; ch < nchans; ++ch) {
        chosen.push_back((ch + 1) % props.ngains);
        ASSERT_EQ(pelmora_chan_set_gain(h, ch, chosen.back()), PELMORA_ERR_OK);
    }

    ASSERT_EQ(pelmora_error_set_callback(h, keepReport), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_auto_scale(h, true, 0), PELMORA_ERR_INTERNAL);
    expectSecondUnitsCause(handles[1], L"shows no step response");

    for (int ch = 0; ch < nchans; ++ch) {
        int gain = -1;
        ASSERT_EQ(pelmora_chan_get_gain(h, ch, &gain), PELMORA_ERR_OK);
        EXPECT_EQ(gain, chosen[std::size_t(ch)]) << "channel " << ch;
    }
    bool calibrate = false, scale = true;
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &calibrate), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_auto_scale_enable_get(h, &scale), PELMORA_ERR_OK);
    EXPECT_TRUE(calibrate);
    EXPECT_FALSE(scale);
    EXPECT_EQ(scalesInForce(), before);
    ASSERT_EQ(pelmora_calibrate_save(h, ".", nullptr), PELMORA_ERR_OK);
    for (const char* name : {"yac_KP16000001", "yac_KP16000002"})
        EXPECT_TRUE(fileBytes(dir / name) == fileBytes(dir / "before" / name)) << name << " changed";
}
