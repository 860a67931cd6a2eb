// The stored calibration of the FPGA boards through the exported functions,
// with a whole cell on every input: right after the full calibration, after a
// reload of its file in a fresh open and after repeated recalibrations of the
// current configuration, every gain reads the simulated cell's holding
// current, the calibration switches are on, and the stored leak corrections
// stay the headstage's own (the cell is no leak).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "channel_settings.h"
#include "frontpanel_sim.h"
#include "frontpanel_sim_journal.h"
#include "input_sources.h"
#include "model_cell.h"
#include "pelmora_amp.h"
#include "temp_paths.h"

namespace {

namespace fs = std::filesystem;
namespace sim = pelmora::sim;

constexpr double kHold = -0.06;
constexpr double kSeconds = 0.1;  // of each reading; the second half is averaged
struct Rig {
    const char* name;
    const char* type_flags;     // "type=T flags=F" of the device file
    std::vector<double> gains;  // the simulated feedback resistances, ohm
    int recalibrations;         // of the current configuration, after the reload
};

// A board of every type whose gains go above 1 GOhm (the Zuk's 2 GOhm variant
// calibrates as its 1.6 and 8 GOhm one does, and takes as long). A second
// recalibration on the default board shows that a calibration does not undo
// the one before; the boards of 48 and 128 channels take longer to calibrate.
const Rig kRigs[] = {
    {"KorvalPlus", "type=3 flags=1", {9.95e6, 95.2e6, 1e9, 5e9}, 2},
    {"Korval", "type=2 flags=1", {9.95e6, 95.2e6, 1e9, 2e9}, 1},
    {"ZukFlags4", "type=4 flags=4", {506e6, 1.6e9, 8e9}, 1},
    {"Salvine", "type=1 flags=2", {9.998e6, 99.8e6, 1e9, 5e9}, 1},
    {"MeridoFlags129", "type=6 flags=129", {100e6, 5e9}, 1},
};

void PrintTo(const Rig& r, std::ostream* os) { *os << r.name; }

// The cell of a channel as the board builds it from the default keys.
double holdingCurrent(int ch, double volts) {
    const sim::CellParams p = sim::defaultCellParams(ch);
    return volts * (1 / p.seal + 1 / (p.rs + p.rm));
}

class OkCalibration : public ::testing::TestWithParam<Rig> {
protected:
    pelmora_test::ScratchDir scratch{"ok_calibration_"};
    int h = -1;
    pelmora_hw_props props{};
    pelmora_hw_props_ex_01 props_ex{};
    std::vector<int> channels;  // stimulus 0's channels, at most 8 spread over the board

    void TearDown() override { close(); }

    // What the error callback was called with.
    static inline std::vector<std::pair<int, std::wstring>> reported;
    static void remember(int, int code, const wchar_t* message) {
        reported.emplace_back(code, message ? message : L"");
    }

    void close() {
        if (h >= 0) {
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
        h = -1;
    }

    // Powers the board up afresh and opens it, with the cell keys on its inputs.
    void open(const char* cell_keys = "") {
        const fs::path file = scratch.dir / "devices.txt";
        std::ofstream(file) << "fpga serial=SIM00001 " << GetParam().type_flags << " " << cell_keys << "\n";
        ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
        ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
        int count = 0;
        ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        ASSERT_EQ(count, 1);
        ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_get_hw_props_ex_01(h, &props_ex), PELMORA_ERR_OK);
        ASSERT_EQ(props.ngains, int(GetParam().gains.size()));
        const int n = std::min(props.nchans, 8);
        channels.clear();
        for (int i = 0; i < n; ++i) channels.push_back(n == props.nchans ? i : i * (props.nchans - 1) / (n - 1));
    }

    void expectSwitchesOn(const char* when) {
        bool offsets = false, scales = false;
        ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &offsets), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_auto_scale_enable_get(h, &scales), PELMORA_ERR_OK);
        EXPECT_TRUE(offsets) << when;
        EXPECT_TRUE(scales) << when;
    }

    // readHold at source 0 and every gain in turn, gain by gain.
    std::vector<std::vector<double>> readEveryGain() {
        std::vector<std::vector<double>> by_gain;
        EXPECT_EQ(pelmora_chan_set_source(h, 0x8000, 0), PELMORA_ERR_OK);
        for (int g = 0; g < props.ngains; ++g) {
            EXPECT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
            bool clipped = false;
            by_gain.push_back(readHold(clipped));
        }
        return by_gain;
    }

    // The mean current of each checked channel over the second half of a
    // reading at the hold, in amperes, and whether any clip flag was set (since
    // the last reading, or the calibration before it: its probes' flags are not
    // the caller's). The board clamps the cells at the hold between readings.
    std::vector<double> readHold(bool& clipped, double hold = kHold) {
        const pelmora_stimulus_segment level{PELMORA_SEGMENT_SET, hold, 0.0, kSeconds, 0.0, 0};
        EXPECT_EQ(pelmora_stimulus_set_hold(h, hold, 0), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_stimulus_set(h, &level, 1, 1, 1, 0), PELMORA_ERR_OK);
        const auto count = pelmora_stimulus_index_sample_count(h, 0, props.sample_period_min);
        EXPECT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);
        std::vector<double> means;
        std::vector<double> chunk(8192), x;
        clipped = false;
        for (int ch : channels) {
            x.clear();
            bool last = false;
            while (!last && x.size() < count) {
                unsigned actual = 0;
                unsigned long long ts = 0;
                const int code = pelmora_acquire_read_d(h, ch, int(chunk.size()), chunk.data(), &actual, &ts, &last);
                EXPECT_EQ(code, PELMORA_ERR_OK);
                if (code != PELMORA_ERR_OK) break;
                x.insert(x.end(), chunk.begin(), chunk.begin() + actual);
            }
            const std::size_t from = x.size() / 2;
            double sum = 0;
            for (std::size_t i = from; i < x.size(); ++i) sum += x[i];
            means.push_back(x.size() > from ? sum / double(x.size() - from) : std::nan(""));
            bool clip = false;
            EXPECT_EQ(pelmora_acquire_read_clip_detect(h, ch, &clip), PELMORA_ERR_OK);
            clipped |= clip;
        }
        EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        return means;
    }

    // Every gain reads each checked channel's holding current. The stored
    // offsets are whole counts (half a count at most), the probed gains' scales
    // come from a 110 MOhm resistor's step (well within 0.5 %), the reading's
    // noise is a hundredth of a count; far inside the range nothing clips.
    // Source 2 puts the calibration's 110 MOhm resistor beside the cell.
    void expectHoldingCurrentAtEveryGain(const char* when, int source = 0, double hold = kHold) {
        SCOPED_TRACE(when);
        ASSERT_EQ(pelmora_chan_set_source(h, 0x8000, source), PELMORA_ERR_OK);
        const int k = props.bits_per_sample >= 12 && props.bits_per_sample <= 15 ? 1 << (16 - props.bits_per_sample) : 1;
        for (int g = 0; g < props.ngains; ++g) {
            const double ohm = GetParam().gains[std::size_t(g)];
            ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
            bool clipped = true;
            const std::vector<double> reading = readHold(clipped, hold);
            const double count = k * 5.0 / 32768 / ohm;
            for (std::size_t i = 0; i < channels.size(); ++i) {
                const double beside = source == 2 ? hold / sim::kModelResistorOhm : 0.0;
                const double truth = holdingCurrent(channels[i], hold) + beside;
                EXPECT_NEAR(reading[i], truth, 0.6 * count + 0.005 * std::fabs(truth))
                    << "gain " << g << " channel " << channels[i];
            }
            EXPECT_FALSE(clipped) << "gain " << g;
        }
    }

    // The stored leak corrections of configuration 0, [gain][channel], from
    // the calibration file.
    std::vector<std::vector<double>> storedLeaks() {
        EXPECT_EQ(pelmora_calibrate_save(h, ".", "leaks.cal"), PELMORA_ERR_OK);
        std::ifstream in(scratch.dir / "leaks.cal", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const std::size_t gains = std::size_t(props.ngains), chans = std::size_t(props.nchans);
        const std::size_t offsets = std::size_t(props.nsources) * gains * std::size_t(props_ex.hpf_value_max + 1) * chans;
        const std::size_t at = 2 + 4 * offsets + 8 * gains * chans;
        std::vector<std::vector<double>> leaks(gains, std::vector<double>(chans, 0.0));
        if (bytes.size() < at + 8 * gains * chans) {
            ADD_FAILURE() << "calibration file of " << bytes.size() << " bytes";
            return leaks;
        }
        for (std::size_t g = 0; g < gains; ++g)
            for (std::size_t c = 0; c < chans; ++c)
                std::memcpy(&leaks[g][c], bytes.data() + at + 8 * (g * chans + c), 8);
        return leaks;
    }

    // No stored leak correction takes up a measurable part of the cell (its
    // conductance is 2.5e-9 S; 1e-11 S is 0.6 pA at the hold), and each stays
    // where the first calibration put it.
    void expectLeaksOfTheHeadstage(const std::vector<std::vector<double>>& leaks,
                                   const std::vector<std::vector<double>>& first, const char* when) {
        for (std::size_t g = 0; g < leaks.size(); ++g)
            for (int ch : channels) {
                const double leak = leaks[g][std::size_t(ch)];
                EXPECT_LT(std::fabs(leak), 1e-11) << when << ", gain " << g << " channel " << ch;
                EXPECT_NEAR(leak, first[g][std::size_t(ch)], 5e-12) << when << ", gain " << g << " channel " << ch;
            }
    }
};

TEST_P(OkCalibration, EveryGainReadsTheCellAfterEachCalibration) {
    open();
    ASSERT_GE(h, 0);
    // The first start: the full calibration, saved; the running amplifier uses it at once.
    ASSERT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_OK);
    expectSwitchesOn("after the full calibration");
    ASSERT_EQ(pelmora_calibrate_save(h, ".", nullptr), PELMORA_ERR_OK);
    const auto first = storedLeaks();
    expectLeaksOfTheHeadstage(first, first, "after the full calibration");
    expectHoldingCurrentAtEveryGain("after the full calibration");

    // A restart that loads the saved calibration.
    close();
    open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(pelmora_calibrate_load(h, ".", nullptr), PELMORA_ERR_OK);
    expectSwitchesOn("after a reload");
    expectHoldingCurrentAtEveryGain("after a reload");

    // Recalibrations of the current configuration measure the same each time.
    for (int run = 1; run <= GetParam().recalibrations; ++run) {
        const std::string when = "after recalibration " + std::to_string(run);
        ASSERT_EQ(pelmora_auto_calibrate(h, true, 0), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_auto_scale(h, true, 0), PELMORA_ERR_OK);
        expectSwitchesOn(when.c_str());
        expectLeaksOfTheHeadstage(storedLeaks(), first, when.c_str());
        expectHoldingCurrentAtEveryGain(when.c_str());
    }
}

// The offset calibration measures at one source and applies it to every
// source: after the full calibration each source reads its input at every
// gain (at a hold that keeps the highest gains beside the resistor in range).
TEST_P(OkCalibration, EverySourceReadsItsInputAtEveryGain) {
    open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_OK);
    for (int source = 0; source < props.nsources; ++source)
        expectHoldingCurrentAtEveryGain(("source " + std::to_string(source)).c_str(), source, -0.02);
}

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first start with an open pipette on every input: the probes of the
// highest gain saturate (from 5 GOhm), so the full calibration fails. It leaves the tables
// as the board started with them, so that the file saved after it is the
// board's uncalibrated one, and a start that loads it reads every gain as the
// first start did (not with a scale of 1 A per count).
class OkFailedCalibration : public OkCalibration {};

TEST_P(OkFailedCalibration, LeavesTheBoardAsItStarted) {
    open("cell=open");
    ASSERT_GE(h, 0);
    ASSERT_EQ(pelmora_calibrate_save(h, ".", "started.cal"), PELMORA_ERR_OK);
    auto expectReadingsAsAtTheStart = [&](const std::vector<std::vector<double>>& started, const char* when) {
        SCOPED_TRACE(when);
        const auto now = readEveryGain();
        const int k = props.bits_per_sample >= 12 && props.bits_per_sample <= 15 ? 1 << (16 - props.bits_per_sample) : 1;
        for (std::size_t g = 0; g < now.size(); ++g) {
            const double count = k * 5.0 / 32768 / GetParam().gains[g];
            for (std::size_t i = 0; i < channels.size(); ++i)
                EXPECT_NEAR(now[g][i], started[g][i], 2 * count + 0.005 * std::fabs(started[g][i]))
                    << "gain " << g << " channel " << channels[i];
        }
    };
    const auto started = readEveryGain();

    // The gains the user chose stay chosen; the failure is reported once, with its cause.
    std::vector<int> chosen;
    for (int ch = 0; ch < props.nchans; ++ch) {
        chosen.push_back((ch + 1) % props.ngains);
        ASSERT_EQ(pelmora_chan_set_gain(h, ch, chosen.back()), PELMORA_ERR_OK);
    }
    reported.clear();
    ASSERT_EQ(pelmora_error_set_callback(h, &OkCalibration::remember), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_INTERNAL);
    ASSERT_EQ(pelmora_error_set_callback(h, nullptr), PELMORA_ERR_OK);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].first, PELMORA_ERR_INTERNAL);
    const std::wstring& cause = reported[0].second;
    for (const wchar_t* part :
         {L"Could not calibrate the scales of configuration index ", L" at gain index ", L"beyond the gain's range"})
        EXPECT_NE(cause.find(part), std::wstring::npos) << std::string(cause.begin(), cause.end());
    for (int ch = 0; ch < props.nchans; ++ch) {
        int gain = -1;
        ASSERT_EQ(pelmora_chan_get_gain(h, ch, &gain), PELMORA_ERR_OK);
        EXPECT_EQ(gain, chosen[std::size_t(ch)]) << "channel " << ch;
    }
    bool offsets = true, scales = true;
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &offsets), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_auto_scale_enable_get(h, &scales), PELMORA_ERR_OK);
    EXPECT_FALSE(offsets);
    EXPECT_FALSE(scales);
    ASSERT_EQ(pelmora_calibrate_save(h, ".", "failed.cal"), PELMORA_ERR_OK);
    EXPECT_TRUE(fileBytes(scratch.dir / "failed.cal") == fileBytes(scratch.dir / "started.cal"))
        << "the tables after the failure are not those the board started with";
    expectReadingsAsAtTheStart(started, "after the failed calibration");

    // Saved anyway, it holds no calibration: the next start does not take it
    // for one, and reads as the first start did.
    ASSERT_EQ(pelmora_calibrate_save(h, ".", nullptr), PELMORA_ERR_OK);
    close();
    open("cell=open");
    ASSERT_GE(h, 0);
    ASSERT_EQ(pelmora_calibrate_load(h, ".", nullptr), PELMORA_ERR_BAD_FILE_FORMAT);
    expectReadingsAsAtTheStart(started, "after a start that does not load it");
}

// A calibration of the current configuration over a loaded one, whose board
// reads fail: it fails, and the loaded offsets, their switch and the chosen
// gains stay in force (readings at every gain as before).
class OkInterruptedCalibration : public OkCalibration {};

TEST_P(OkInterruptedCalibration, KeepsTheLoadedCalibrationInForce) {
    open();
    ASSERT_GE(h, 0);
    // A calibration of offsets only (its scales 0: nominal), a few counts each.
    ASSERT_EQ(pelmora_calibrate_save(h, ".", "blank.cal"), PELMORA_ERR_OK);
    std::string bytes = fileBytes(scratch.dir / "blank.cal");
    const std::size_t offsets = std::size_t(props.nsources) * std::size_t(props.ngains) *
                                std::size_t(props_ex.hpf_value_max + 1) * std::size_t(props.nchans);
    ASSERT_GE(bytes.size(), 2 + 4 * offsets);
    for (std::size_t i = 0; i < offsets; ++i) {
        const std::int32_t v = std::int32_t(40 + i % 23) * (i % 2 ? 1 : -1);
        std::memcpy(&bytes[2 + 4 * i], &v, 4);
    }
    std::ofstream(scratch.dir / "loaded.cal", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_EQ(pelmora_calibrate_load(h, ".", "loaded.cal"), PELMORA_ERR_OK);

    const auto loaded = readEveryGain();
    std::vector<int> chosen;
    for (int ch = 0; ch < props.nchans; ++ch) {
        chosen.push_back((ch + 1) % props.ngains);
        ASSERT_EQ(pelmora_chan_set_gain(h, ch, chosen.back()), PELMORA_ERR_OK);
    }

    ASSERT_EQ(pelmoraSim_Set("SIM00001", "fail_read", 1), 0);
    EXPECT_NE(pelmora_auto_calibrate(h, true, 0), PELMORA_ERR_OK);

    bool on = false;
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &on), PELMORA_ERR_OK);
    EXPECT_TRUE(on);
    for (int ch = 0; ch < props.nchans; ++ch) {
        int gain = -1;
        ASSERT_EQ(pelmora_chan_get_gain(h, ch, &gain), PELMORA_ERR_OK);
        EXPECT_EQ(gain, chosen[std::size_t(ch)]) << "channel " << ch;
    }
    ASSERT_EQ(pelmora_calibrate_save(h, ".", "after.cal"), PELMORA_ERR_OK);
    EXPECT_TRUE(fileBytes(scratch.dir / "after.cal") == bytes) << "the stored tables changed";
    const auto after = readEveryGain();
    const int k = props.bits_per_sample >= 12 && props.bits_per_sample <= 15 ? 1 << (16 - props.bits_per_sample) : 1;
    for (std::size_t g = 0; g < after.size(); ++g) {
        const double count = k * 5.0 / 32768 / GetParam().gains[g];
        for (std::size_t i = 0; i < channels.size(); ++i)
            EXPECT_NEAR(after[g][i], loaded[g][i], 2 * count + 0.005 * std::fabs(loaded[g][i]))
                << "gain " << g << " channel " << channels[i];
    }
}

// A full calibration that fails at its first probe (the board's reads fail)
// or part-way through (an open pipette saturates the probes of the gains above
// 1 GOhm, after the offsets and the lower gains), both after its change of
// configuration has reset every channel and stimulus: every channel's settings
// and every stimulus program are back as the caller made them, the board holds
// the caller's holding levels, and the tables are as they were.
class OkFailedCalibrationSettings : public OkCalibration {};

TEST_P(OkFailedCalibrationSettings, LeaveEveryChannelAsItWas) {
    open("cell=open");
    ASSERT_GE(h, 0);
    const auto defaults = pelmora_test::channelSettings(h, props.nchans);
    pelmora_test::chooseSettings(h, props, props_ex);
    const auto chosen = pelmora_test::channelSettings(h, props.nchans);
    ASSERT_NE(chosen, defaults);
    const auto holds = pelmora::frontpanel::testing::holdWrites("SIM00001");
    ASSERT_EQ(int(holds.size()), props.nstimuli);
    ASSERT_EQ(pelmora_calibrate_save(h, ".", "started.cal"), PELMORA_ERR_OK);
    const auto& gains = GetParam().gains;
    const bool probes_saturate = *std::max_element(gains.begin(), gains.end()) > 1e9;
    for (const bool reads_fail : {true, false}) {
        if (!reads_fail && !probes_saturate) continue;
        SCOPED_TRACE(reads_fail ? "reads failing" : "probes saturating");
        ASSERT_EQ(pelmoraSim_Set("SIM00001", "fail_read", reads_fail ? 1 : 0), 0);
        EXPECT_NE(pelmora_calibrate_all(h), PELMORA_ERR_OK);
        ASSERT_EQ(pelmoraSim_Set("SIM00001", "fail_read", 0), 0);
        EXPECT_EQ(pelmora_test::channelSettings(h, props.nchans), chosen);
        EXPECT_EQ(pelmora::frontpanel::testing::holdWrites("SIM00001"), holds) << "the board's holding levels";
        ASSERT_EQ(pelmora_calibrate_save(h, ".", "after.cal"), PELMORA_ERR_OK);
        EXPECT_TRUE(fileBytes(scratch.dir / "after.cal") == fileBytes(scratch.dir / "started.cal"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rigs, OkCalibration, ::testing::ValuesIn(kRigs),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });
// The boards whose probes saturate with an open pipette (the Zuk's do too,
// and take as long again as these three together).
INSTANTIATE_TEST_SUITE_P(OpenPipette, OkFailedCalibration, ::testing::Values(kRigs[0], kRigs[3], kRigs[4]),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

const Rig kInterrupted[] = {kRigs[0], {"Belnor", "type=7 flags=1", {10e6, 100e6}, 0}};
INSTANTIATE_TEST_SUITE_P(FailingReads, OkInterruptedCalibration, ::testing::ValuesIn(kInterrupted),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });
const Rig kSettings[] = {kRigs[0], kRigs[3], kInterrupted[1]};
INSTANTIATE_TEST_SUITE_P(FailingReads, OkFailedCalibrationSettings, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

}  // namespace
