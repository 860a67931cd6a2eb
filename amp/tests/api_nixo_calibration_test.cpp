// The full calibration of every simulated Nixo product through the exported
// functions: it succeeds, and afterwards (in the same session and after a
// restart that loads its file) every gain of the first configuration reads
// the cell's holding current, and in current clamp the current command's own
// offset is nulled through the stimulus DAC reference.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelmora_amp.h"
#include "input_sources.h"
#include "temp_paths.h"
#include "src/auto_compensation/auto_compensation.h"
#include "usbsim.h"

namespace {

namespace fs = std::filesystem;
using pelmora::usbsim::NixoDevice;
namespace autocomp = DariduzUVO::autocomp;

// The simulated head stage settles at once: the calibration's waits need not pass.
const bool no_settling = (autocomp::setSleepForTesting([](int) {}), true);

constexpr double kHold = -0.06;
constexpr double kSeconds = 0.1;  // of each reading; the second half is averaged
constexpr double kCount = NixoDevice::kVoltsPerCount;

// Every product the simulated Nixo offers configurations for: two gain
// layouts of the first versions, the three first-stage gain lists, the
// boost variants and the one with VFollow.
const int kProducts[] = {3, 4, 5, 6, 7, 8, 9, 10};

class NixoCalibration : public ::testing::TestWithParam<int> {
protected:
    pelmora_test::ScratchDir scratch{"nixo_calibration_"};
    int h = -1;
    pelmora_hw_props props{};

    void TearDown() override { close(); }

    void close() {
        if (h >= 0) {
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
        h = -1;
    }

    // The device file is read once per process: a restart opens the same device.
    void open() {
        const fs::path file = scratch.dir / "devices.txt";
        // A speed whose stream a loaded machine keeps up with: a host that
        // falls further behind than the device's buffer fails the calibration.
        std::ofstream(file) << "nixo serial=NXC00001 product=" << GetParam() << " speed=4\n";
        ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
        int count = 0;
        ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        ASSERT_EQ(count, 1);
        ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
    }

    NixoDevice& device() {
        auto* backend = static_cast<pelmora::usbsim::Backend*>(pelmora::usbsim::backendFromSimConfig());
        if (!backend || backend->all().empty()) throw std::runtime_error("no simulated Nixo");
        return static_cast<NixoDevice&>(*backend->all().front());
    }

    // The mean of the second half of a reading at a hold level (stimulus units).
    double readHold(double hold) {
        const pelmora_stimulus_segment level{PELMORA_SEGMENT_SET, hold, 0.0, kSeconds, 0.0, 0};
        EXPECT_EQ(pelmora_stimulus_set_hold(h, hold, 0), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_stimulus_set(h, &level, 1, 1, 1, 0), PELMORA_ERR_OK);
        const auto count = pelmora_stimulus_index_sample_count(h, 0, NixoDevice::kSamplePeriod);
        EXPECT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);
        std::vector<double> x, chunk(8192);
        bool last = false;
        while (!last && x.size() < count) {
            unsigned actual = 0;
            unsigned long long ts = 0;
            const int code = pelmora_acquire_read_d(h, 0, int(chunk.size()), chunk.data(), &actual, &ts, &last);
            EXPECT_EQ(code, PELMORA_ERR_OK);
            if (code != PELMORA_ERR_OK) break;
            x.insert(x.end(), chunk.begin(), chunk.begin() + actual);
        }
        EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        const std::size_t from = x.size() / 2;
        double sum = 0;
        for (std::size_t i = from; i < x.size(); ++i) sum += x[i];
        return x.size() > from ? sum / double(x.size() - from) : std::nan("");
    }

    // Uncalibrated, at gain 0 of the first configuration, the head reads the
    // cell's holding current with the input's offset.
    void expectUncalibratedHoldingCurrent() {
        ASSERT_EQ(pelmora_chan_set_source(h, 0, 1), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_chan_set_gain(h, 0, 0), PELMORA_ERR_OK);
        const pelmora::sim::CellParams cell = device().cell();
        const double ohm = device().feedbackOhm(0);
        const double truth = kHold * (1 / cell.seal + 1 / (cell.rs + cell.rm)) + device().offsetCounts(1, 0, 0) * kCount / ohm;
        EXPECT_NEAR(readHold(kHold), truth, 0.6 * kCount / ohm + 0.05 * std::fabs(truth));
    }

    // The voltage command's switch reads as the configuration sets it.
    void expectCommandSwitch(bool on) {
        bool enabled = !on;
        ASSERT_EQ(pelmora_chan_get_vcmd_enable(h, 0, &enabled), PELMORA_ERR_OK);
        EXPECT_EQ(enabled, on);
    }

    void expectSwitchesOn() {
        bool offsets = false, scales = false;
        ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &offsets), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_auto_scale_enable_get(h, &scales), PELMORA_ERR_OK);
        EXPECT_TRUE(offsets);
        EXPECT_TRUE(scales);
    }

    // In the first configuration, every gain reads the cell's holding current:
    // within the stored offset's half count, the calibrated scale of the gains
    // above 1 GOhm (a 110 MOhm step, within 0.5 %) and the noise.
    void expectHoldingCurrentAtEveryGain() {
        int current = -1;
        ASSERT_EQ(pelmora_user_config_get_current(h, &current), PELMORA_ERR_OK);
        ASSERT_EQ(current, 0);
        ASSERT_EQ(pelmora_chan_set_source(h, 0, 1), PELMORA_ERR_OK);
        const pelmora::sim::CellParams cell = device().cell();
        const double truth = kHold * (1 / cell.seal + 1 / (cell.rs + cell.rm));
        for (int g = 0; g < props.ngains; ++g) {
            ASSERT_EQ(pelmora_chan_set_gain(h, 0, g), PELMORA_ERR_OK);
            const double ohm = device().feedbackOhm(g);
            EXPECT_NEAR(readHold(kHold), truth, 0.6 * kCount / ohm + 0.005 * std::fabs(truth) + 0.1e-12)
                << "gain " << g;
        }
    }

    // Each current-clamp configuration, on its model resistor at a command of
    // zero, reads zero: the current command's offset is taken up to within
    // a DAC code (the reference moves by whole codes).
    void expectCurrentCommandNulled() {
        int nulled = 0;
        for (int u = 0; u < props.user_config_count; ++u) {
            pelmora_hw_props p{};
            ASSERT_EQ(pelmora_user_config_get(h, u, &p), PELMORA_ERR_OK);
            if (!p.supports_icmd || p.stimulus_value_lsb < 1e-11) continue;  // a code of a millivolt at least
            SCOPED_TRACE(u);
            ASSERT_EQ(pelmora_user_config_set(h, u), PELMORA_ERR_OK);
            ASSERT_EQ(pelmora_chan_set_source(h, 0, 2), PELMORA_ERR_OK);
            ASSERT_EQ(pelmora_chan_set_gain(h, 0, 0), PELMORA_ERR_OK);
            const double code_volts = p.stimulus_value_lsb * NixoDevice::kModelOhm;
            EXPECT_LE(std::fabs(readHold(0.0)), code_volts + kCount);
            ++nulled;
        }
        EXPECT_GT(nulled, 0);
        ASSERT_EQ(pelmora_user_config_set(h, 0), PELMORA_ERR_OK);
    }
};

TEST_P(NixoCalibration, CalibratesAndReadsTheCellBeforeAndAfterARestart) {
    open();
    ASSERT_GE(h, 0);
    // Several codes of command offset, beyond what a whole code's step leaves.
    ASSERT_GE(device().icmdOffsetCodes(), 2.0);
    ASSERT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_OK);
    expectSwitchesOn();
    ASSERT_EQ(pelmora_calibrate_save(h, ".", nullptr), PELMORA_ERR_OK);
    {
        SCOPED_TRACE("after the full calibration");
        expectHoldingCurrentAtEveryGain();
        expectCurrentCommandNulled();
    }

    close();
    open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(pelmora_calibrate_load(h, ".", nullptr), PELMORA_ERR_OK);
    expectSwitchesOn();
    SCOPED_TRACE("after a restart that loads the calibration");
    expectHoldingCurrentAtEveryGain();
    expectCurrentCommandNulled();
}

// The voltage command's switch reads on in every configuration that has the
// command, at opening, after a change of configuration and back, and the
// command reaches the cell: switched off, the head stage clamps current.
TEST_P(NixoCalibration, TheCommandSwitchReadsAsTheConfigurationSetsIt) {
    open();
    ASSERT_GE(h, 0);
    expectCommandSwitch(true);
    for (int u = 0; u < props.user_config_count; ++u) {
        pelmora_hw_props p{};
        ASSERT_EQ(pelmora_user_config_set(h, u), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_get_hw_props(h, &p), PELMORA_ERR_OK);
        SCOPED_TRACE(p.user_config_name);
        expectCommandSwitch(p.supports_vcmd);
    }
    ASSERT_EQ(pelmora_user_config_set(h, 0), PELMORA_ERR_OK);
    expectCommandSwitch(true);
    expectUncalibratedHoldingCurrent();
    ASSERT_EQ(pelmora_chan_set_vcmd_enable(h, 0, false), PELMORA_ERR_OK);
    expectCommandSwitch(false);
    ASSERT_EQ(pelmora_chan_set_vcmd_enable(h, 0, true), PELMORA_ERR_OK);
    expectCommandSwitch(true);
    expectUncalibratedHoldingCurrent();
}

// Every configuration of the product, at every gain, after the full
// calibration: voltage clamp reads the cell's holding current at the head,
// current clamp the potential that a held current develops across the cell
// and none at a command of zero (within the DAC code that the command offset's
// null leaves), I=0 and the follower the cell at rest.
TEST_P(NixoCalibration, EveryConfigurationReadsTheCellAtEveryGain) {
    open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_OK);
    expectCommandSwitch(true);
    const pelmora::sim::CellParams cell = device().cell();
    const double membrane = device().clampedInputOhm(1);
    for (int u = 0; u < props.user_config_count; ++u) {
        pelmora_hw_props p{};
        ASSERT_EQ(pelmora_user_config_set(h, u), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_get_hw_props(h, &p), PELMORA_ERR_OK);
        SCOPED_TRACE(p.user_config_name);
        expectCommandSwitch(p.supports_vcmd);
        const bool at_rest = !p.supports_vcmd && !p.supports_icmd;
        // I=0 is calibrated at its first source only.
        ASSERT_EQ(pelmora_chan_set_source(h, 0, at_rest && p.nsources == 3 ? 0 : 1), PELMORA_ERR_OK);
        // The follower's two gains above its five stage codes select no stage.
        const int gains = p.supports_vcmd ? p.ngains : std::min(p.ngains, device().clampGainCount());
        for (int g = 0; g < gains; ++g) {
            SCOPED_TRACE("gain " + std::to_string(g));
            ASSERT_EQ(pelmora_chan_set_gain(h, 0, g), PELMORA_ERR_OK);
            if (p.supports_vcmd) {
                const double truth = kHold * (1 / cell.seal + 1 / (cell.rs + cell.rm));
                const double ohm = device().feedbackOhm(g);
                EXPECT_NEAR(readHold(kHold), truth, 0.6 * kCount / ohm + 0.005 * std::fabs(truth) + 0.1e-12);
                continue;
            }
            // The loopback reads the command's current through the gain's
            // feedback resistance; the other inputs the cell's potential
            // through the current-clamp gain.
            const bool loopback = std::wstring(p.user_config_name) == L"IClamp (VClamp Loopback)";
            const double read_ohm = loopback ? 1.0 : membrane;
            const double gain = loopback ? device().feedbackOhm(g) : device().clampGain(g);
            const double count = kCount / gain * read_ohm;
            // The thermal noise of the reading's mean and of the calibration's.
            const double noise = loopback ? 0.0 : 6 * pelmora::sim::thermalNoise(1 / membrane, kSeconds / 2) * membrane;
            // The command offset's null: a code, and a count of its reading at the first gain.
            const double first = loopback ? device().feedbackOhm(0) : NixoDevice::kModelOhm * device().clampGain(0);
            const double null_amps = p.supports_icmd ? p.stimulus_value_lsb + kCount / first : 0.0;
            EXPECT_NEAR(readHold(0.0), 0.0, null_amps * read_ohm + 2 * count + noise);
            if (at_rest) continue;
            // About a volt at the converter, within the command's range.
            const double codes = std::clamp(std::floor(1.0 / (p.stimulus_value_lsb * gain * read_ohm)), 1.0, 2000.0);
            const double hold = codes * p.stimulus_value_lsb;
            const double truth = hold * read_ohm;
            EXPECT_NEAR(readHold(hold), truth, null_amps * read_ohm + 2 * count + noise + 0.005 * std::fabs(truth));
        }
    }
    ASSERT_EQ(pelmora_user_config_set(h, 0), PELMORA_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Products, NixoCalibration, ::testing::ValuesIn(kProducts),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Product" + std::to_string(info.param);
                         });

// The device stops answering part-way through the full calibration, counted
// in the calibration's settling waits (a successful one makes 70): the
// calibration fails with the transport's error within its read time-out and
// leaves the tables and their switches as they were. The device takes no
// more writes, so the channels keep what it was last sent.
class NixoSilentCalibration : public NixoCalibration {
protected:
    static inline std::atomic<int> waits{0};
    static inline std::atomic<int> silenceAt{0};
    static inline std::atomic<NixoDevice*> silenced{nullptr};
    static inline std::atomic<int> behindAt{0};
    static inline std::atomic<NixoDevice*> behind{nullptr};

    void SetUp() override {
        autocomp::setSleepForTesting([](int) {
            if (++waits == silenceAt.load()) silenced.load()->setSilent(true);
        });
    }
    void TearDown() override {
        autocomp::setSleepForTesting([](int) {});
        if (NixoDevice* d = silenced.exchange(nullptr)) d->setSilent(false);
        NixoCalibration::TearDown();
    }

    static std::string fileBytes(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The calibration's waits at which the fault comes.
    struct FaultAt {
        const char* name;
        int wait;
    };
    static constexpr FaultAt kFaultsAt[] = {{"at the first wait", 1}, {"half way", 35}, {"at the last wait", 70}};

    // Opens the amplifier with both calibrations switched on and keeps its tables as they start.
    void openKeepingTheTables() {
        open();
        ASSERT_GE(h, 0);
        ASSERT_EQ(pelmora_auto_calibrate_enable(h, true), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_auto_scale_enable(h, true), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_calibrate_save(h, ".", "started.cal"), PELMORA_ERR_OK);
    }

    void expectTheTablesKept() {
        ASSERT_EQ(pelmora_calibrate_save(h, ".", "after.cal"), PELMORA_ERR_OK);
        EXPECT_TRUE(fileBytes(scratch.dir / "after.cal") == fileBytes(scratch.dir / "started.cal"))
            << "the tables changed";
    }
};

TEST_P(NixoSilentCalibration, FailsWithTheDeviceErrorAndKeepsTheTables) {
    for (const auto& c : kFaultsAt) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openKeepingTheTables());

        waits = 0;
        silenceAt = c.wait;
        silenced = &device();
        EXPECT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_DEVICE_OPEN_FAILED);
        EXPECT_GE(waits.load(), c.wait) << "the calibration ended before the device went silent";

        expectSwitchesOn();
        // Nothing reaches the device any more, and the caller hears so.
        EXPECT_EQ(pelmora_chan_set_gain(h, 0, 0), PELMORA_ERR_DEVICE_OPEN_FAILED);
        ASSERT_NO_FATAL_FAILURE(expectTheTablesKept());
        silenced.load()->setSilent(false);
        close();
    }
}

// The host falls behind the device part-way through the full calibration
// (it reads nothing for longer than the device's buffer holds, from the
// stream after that settling wait on): the device loses samples and says so,
// and the calibration fails with the overflow, changing no table and no
// switch, instead of storing what the gap made of its readings. The
// amplifier reads the cell again afterwards.
TEST_P(NixoSilentCalibration, FailsWhenTheHostFallsBehindAndKeepsTheTables) {
    for (const auto& c : kFaultsAt) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openKeepingTheTables());
        const std::uint64_t lost = device().lostSamples();

        waits = 0;
        behindAt = c.wait;
        behind = &device();
        autocomp::setSleepForTesting([](int) {
            if (++waits == behindAt.load()) behind.load()->fallBehind(NixoDevice::kFifoSamples + 4096);
        });
        EXPECT_EQ(pelmora_calibrate_all(h), PELMORA_ERR_HW_BUFFER_OVERFLOW);
        autocomp::setSleepForTesting([](int) {});
        EXPECT_GE(waits.load(), c.wait) << "the calibration ended before the host fell behind";
        EXPECT_GT(device().lostSamples(), lost);

        expectSwitchesOn();
        expectCommandSwitch(true);
        ASSERT_NO_FATAL_FAILURE(expectTheTablesKept());
        expectUncalibratedHoldingCurrent();
        close();
    }
}

// The first versions' layout and the one with VFollow.
INSTANTIATE_TEST_SUITE_P(Products, NixoSilentCalibration, ::testing::Values(3, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Product" + std::to_string(info.param);
                         });

}  // namespace
