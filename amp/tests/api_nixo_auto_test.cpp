// The automatic procedures end to end on a simulated Nixo listed in the
// device file, through the exported functions: each must converge on what
// the simulated head stage and its model cell really are.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pelmora_amp.h"
#include "temp_paths.h"
#include "probe_measures.h"
#include "usbsim.h"

namespace {

namespace fs = std::filesystem;
using pelmora::usbsim::NixoDevice;
namespace sim = pelmora::sim;

constexpr double kPeriod = NixoDevice::kSamplePeriod;

// One Nixo from a device-file line, opened through the library interface, in a
// scratch working directory.
constexpr const char* kDevices =
    "nixo serial=NX000001 product=3 speed=10 paced=1\n"
    "nixo serial=NX000002 product=3 speed=10 paced=1 vj=0.004\n"
    "nixo serial=NX000003 product=3 speed=10 paced=1 cell=sealed seal=400e6 cpip=8e-12\n";

class NixoAuto : public ::testing::Test {
protected:
    pelmora_test::ScratchDir scratch{"nixo_auto_"};
    const fs::path& dir = scratch.dir;
    std::string serial;
    int h = -1;

    void TearDown() override {
        if (h >= 0) {
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
    }

    // The simulated USB devices are read from the device file once per process:
    // every test lists the same Nixos and opens the one whose cell it needs.
    void open(const std::string& serial) {
        const fs::path file = pelmora_test::tempPath("nixo_auto_devices_");
        std::ofstream(file) << kDevices;
        ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
        int count = 0;
        ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        fs::remove(file);
        ASSERT_EQ(count, 3);
        const int index = serial.back() - '1';  // the devices enumerate in the file's order
        ASSERT_EQ(pelmora_initialize(&h, index), PELMORA_ERR_OK);
        this->serial = serial;
    }

    NixoDevice& device() {
        auto* backend = static_cast<pelmora::usbsim::Backend*>(pelmora::usbsim::backendFromSimConfig());
        for (auto& d : backend->all())
            if (d->serial() == serial) return static_cast<NixoDevice&>(*d);
        throw std::runtime_error("no simulated Nixo " + serial);
    }

    double reg(PELMORA_REGISTER r) {
        double v = 0;
        EXPECT_EQ(pelmora_chan_get(h, r, 0, &v), PELMORA_ERR_OK);
        return v;
    }

    // Programs level segments (volts, seconds) at a hold, runs them once and
    // returns the channel's samples.
    std::vector<short> record(double hold, const std::vector<std::pair<double, double>>& levels) {
        std::vector<pelmora_stimulus_segment> segments;
        for (auto [v, t] : levels) segments.push_back({PELMORA_SEGMENT_SET, v, 0.0, t, 0.0, 0});
        EXPECT_EQ(pelmora_stimulus_set_hold(h, hold, 0), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_stimulus_set(h, segments.data(), int(segments.size()), 1, 1, 0), PELMORA_ERR_OK);
        const auto count = pelmora_stimulus_index_sample_count(h, 0, kPeriod);
        EXPECT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);
        std::vector<short> all, chunk(8192);
        bool last = false;
        while (!last && all.size() < count) {
            unsigned actual = 0;
            unsigned long long ts = 0;
            const int code = pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &actual, &ts, &last);
            EXPECT_EQ(code, PELMORA_ERR_OK);
            if (code != PELMORA_ERR_OK) break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + actual);
        }
        EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        return all;
    }
};

using namespace probe_measures;

}  // namespace

TEST_F(NixoAuto, AutoOffsetNullsTheStandingCurrent) {
    open("NX000002");
    ASSERT_EQ(pelmora_chan_set_gain(h, 0, 2), PELMORA_ERR_OK);  // 909 MOhm: about 6 counts of noise
    const auto before = record(0.0, {{0.0, 0.1}});
    ASSERT_GT(std::fabs(mean(before, 0, before.size())), 20.0);

    ASSERT_EQ(pelmora_auto_offset(h, 50, 0), PELMORA_ERR_OK);
    const auto after = record(0.0, {{0.0, 0.1}});
    ASSERT_GT(after.size(), 3000u);
    EXPECT_LE(std::fabs(mean(after, 0, after.size())), 1.0);
    // The junction potential and the input offset are both taken up by JP.
    EXPECT_NEAR(reg(PELMORA_REG_JP) + reg(PELMORA_REG_JP_FINE), 4.0, 1.0);
}

// A sealed pipette: the steady step current is the seal's, the transient the
// pipette capacitance's, which CFast takes up.
TEST_F(NixoAuto, AutoCompFindsTheLeakAndCfastOfASealedPipette) {
    open("NX000003");
    ASSERT_EQ(pelmora_chan_set_gain(h, 0, 1), PELMORA_ERR_OK);
    const double v_step = 0.002, t = 0.01;
    const int n = int(std::lround(t / kPeriod)), cycles = 10;
    const double before = transientPeak(record(0.0, stepTrain(0.0, v_step, t, cycles)), n, n, cycles);
    const auto zero_before = record(0.0, {{0.0, 0.1}});

    ASSERT_EQ(pelmora_auto_comp(h, 0.0, t, v_step, t, true, false, true, false, false, false, false, false, 0.0,
                                cycles, 0),
              PELMORA_ERR_OK);
    // The 0 V baseline stays where it was.
    const auto zero_after = record(0.0, {{0.0, 0.1}});
    EXPECT_NEAR(mean(zero_after, 0, zero_after.size()), mean(zero_before, 0, zero_before.size()), 1.0);
    const sim::CellParams cell = device().cell();
    const double leak_lsb = 0.1 / 255, cfast_lsb = 300.0 / 255;  // MOhm-1 and pF per register step
    EXPECT_NEAR(reg(PELMORA_REG_LEAK) + reg(PELMORA_REG_LEAK_FINE), 1e6 / cell.seal, 2 * leak_lsb);
    EXPECT_NEAR(reg(PELMORA_REG_CFAST), cell.cpip * 1e12, 2 * cfast_lsb);
    const double after = transientPeak(record(0.0, stepTrain(0.0, v_step, t, cycles)), n, n, cycles);
    EXPECT_GE(before, 10 * after) << before << " -> " << after;
}

TEST_F(NixoAuto, AutoCalibrateMeasuresEveryInputOffset) {
    open("NX000001");
    ASSERT_EQ(pelmora_auto_calibrate(h, true, 0), PELMORA_ERR_OK);
    bool enabled = false;
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &enabled), PELMORA_ERR_OK);
    EXPECT_TRUE(enabled);
    for (int source = 0; source < 3; ++source) {
        for (int g = 0; g < device().gainCount(); ++g) {
            ASSERT_EQ(pelmora_chan_set_source(h, 0, source), PELMORA_ERR_OK);
            ASSERT_EQ(pelmora_chan_set_gain(h, 0, g), PELMORA_ERR_OK);
            int offset = 0;
            ASSERT_EQ(pelmora_auto_calibrate_get(h, 0, &offset), PELMORA_ERR_OK);
            // Within a count and the noise of the 0.09 s reading (the head's entry
            // is read with the input open); the model resistor's noise shows at
            // the highest gain.
            const double noise = device().noiseAmps(source == 1 ? 0 : source, g) * device().feedbackOhm(g) /
                                 NixoDevice::kVoltsPerCount / std::sqrt(0.09 / kPeriod);
            // The stored offset is the mean of samples the ADC rounded, rounded to the nearest count.
            const double truth = device().offsetCounts(source, g, 0);
            EXPECT_GE(offset, truth - 0.5 - 4 * noise) << "source " << source << " gain " << g << " noise " << noise;
            EXPECT_LE(offset, truth + 0.5 + 4 * noise) << "source " << source << " gain " << g << " noise " << noise;
        }
    }
    // With the input open, the corrected samples now read zero.
    ASSERT_EQ(pelmora_chan_set_source(h, 0, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_gain(h, 0, 3), PELMORA_ERR_OK);
    const auto open_input = record(0.0, {{0.0, 0.05}});
    EXPECT_LE(std::fabs(mean(open_input, 0, open_input.size())), 1.0);
}

TEST_F(NixoAuto, AutoScaleFindsTheHighGainsFeedback) {
    open("NX000001");
    ASSERT_EQ(pelmora_auto_scale(h, true, 0), PELMORA_ERR_OK);
    bool calibrated_away_from_nominal = false;
    for (int g = 0; g < device().gainCount(); ++g) {
        ASSERT_EQ(pelmora_chan_set_gain(h, 0, g), PELMORA_ERR_OK);
        double scale = 0;
        ASSERT_EQ(pelmora_acquire_i2d_scale(h, 0, &scale), PELMORA_ERR_OK);
        const double truth = NixoDevice::kVoltsPerCount / device().feedbackOhm(g);
        // Gains up to 1 GOhm keep their nominal scale, which their resistors meet.
        EXPECT_NEAR(scale / truth, 1.0, 0.005) << "gain " << g;
        if (device().feedbackOhm(g) > 1e9) {
            const double nominal = NixoDevice::kVoltsPerCount / std::array{10e6, 99e6, 909e6, 3.3333e9, 10e9}[g];
            calibrated_away_from_nominal |= std::fabs(nominal / truth - 1.0) > 0.005;
        }
    }
    EXPECT_TRUE(calibrated_away_from_nominal);  // the check above is not met by the nominal values alone
}

// A whole cell: the membrane's charging through the series resistance is
// what the slow capacitance registers take up, with CFast and the leak.
TEST_F(NixoAuto, AutoCompShrinksTheWholeCellTransient) {
    open("NX000001");
    ASSERT_EQ(pelmora_chan_set_gain(h, 0, 1), PELMORA_ERR_OK);
    const double v_step = 0.002, t = 0.01;
    const int n = int(std::lround(t / kPeriod)), cycles = 10;
    const double before = transientPeak(record(0.0, stepTrain(0.0, v_step, t, cycles)), n, n, cycles);
    ASSERT_EQ(pelmora_auto_comp(h, 0.0, t, v_step, t, true, false, true, true, true, true, false, false, 0.0,
                                cycles, 0),
              PELMORA_ERR_OK);
    const double after = transientPeak(record(0.0, stepTrain(0.0, v_step, t, cycles)), n, n, cycles);
    EXPECT_GE(before, 10 * after) << before << " -> " << after;
    const sim::CellParams cell = device().cell();
    const double leak = 1e6 * (1 / cell.seal + 1 / (cell.rs + cell.rm));  // steady conductance, 1/MOhm
    EXPECT_NEAR(reg(PELMORA_REG_LEAK) + reg(PELMORA_REG_LEAK_FINE), leak, 2 * 0.1 / 255);
    EXPECT_GT(reg(PELMORA_REG_CSLOW_A) + reg(PELMORA_REG_CSLOW_B) + reg(PELMORA_REG_CSLOW_C), 0.5 * cell.cm * 1e12);
}

// The Nixo cannot place a stimulus started into a running acquisition: a
// procedure refuses instead of waiting for it, and leaves the settings and
// the acquisition as they were.
TEST_F(NixoAuto, ProcedureDuringAContinuousAcquisitionIsRefused) {
    open("NX000002");
    const double jp = reg(PELMORA_REG_JP);
    std::vector<short> chunk(1000);
    unsigned actual = 0;
    unsigned long long ts = 0;
    bool last = false;
    auto delivers = [&] {
        actual = 0;
        EXPECT_EQ(pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &actual, &ts, &last), PELMORA_ERR_OK);
        return actual > 0;
    };
    // Runs a continuous acquisition, with the procedures tried in it or not,
    // and returns the register writes the device received from the first
    // samples on (everything sent before the start has arrived by then) to
    // the acquisition stop, which the stop's acknowledgement shows arrived.
    // The stimulus stream's packets flow meanwhile as the device grants credit.
    auto writesOfARun = [&](bool procedures) {
        EXPECT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
        EXPECT_TRUE(delivers());
        const std::size_t from = device().ampRegisterWrites().size();
        if (procedures) {
            EXPECT_EQ(pelmora_auto_offset(h, 50, 0), PELMORA_ERR_DEVICE_CONTENTION);
            EXPECT_EQ(pelmora_auto_comp(h, 0.0, 0.01, 0.002, 0.01, true, false, true, false, false, false, false,
                                        false, 0.0, 2, 0),
                      PELMORA_ERR_DEVICE_CONTENTION);
            EXPECT_EQ(reg(PELMORA_REG_JP), jp);
            EXPECT_TRUE(delivers());  // the acquisition goes on
        }
        EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        const auto all = device().ampRegisterWrites();
        const pelmora::usbsim::AmpRegisterWrite acquireStop{1, 1};
        auto stop = std::find(all.begin() + long(from), all.end(), acquireStop);
        EXPECT_NE(stop, all.end());
        if (stop != all.end()) ++stop;
        std::vector<std::pair<int, int>> writes;
        for (auto w = all.begin() + long(from); w != stop; ++w) writes.emplace_back(w->address, w->value);
        return writes;
    };
    const auto plain = writesOfARun(false);
    // Refused before any setting changed: the device received only the stop.
    EXPECT_EQ(writesOfARun(true), plain);
}
