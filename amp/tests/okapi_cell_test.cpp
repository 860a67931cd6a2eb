// The FPGA family through the library interface, measuring the simulated
// cells: a programmed step and ramp appear in the current from the stimulus
// start on, and an RC step response gives back the cell's Rs, Rm and Cm.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "frontpanel_sim.h"
#include "pelmora_amp.h"
#include "temp_paths.h"

namespace {

struct Rig {
    const char* name;
    int type;
    int flags;
    bool markMidStream;  // the stimulus starts during the acquisition, at a frame's start mark
    int gain1G;          // index of the 1 GOhm gain
};

std::atomic<long long> g_mark{-1};

void onStimulus(int, int index, unsigned long long sample) {
    if (index == 0) g_mark.store(static_cast<long long>(sample));
}

// One board of the rig with the given cell keys; returns the open handle.
int openBoard(const Rig& rig, const std::string& cell) {
    const auto path = pelmora_test::tempPath("okapi_cell_");
    std::ofstream(path) << "fpga serial=CELL0001 type=" << rig.type << " flags=" << rig.flags << " " << cell << "\n";
    ::setenv("PELMORA_SIM_CONFIG", path.c_str(), 1);
    EXPECT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
    int count = 0;
    EXPECT_EQ(pelmora_enumerate(&count), 0);
    EXPECT_EQ(count, 1);
    int h = -1;
    EXPECT_EQ(pelmora_initialize(&h, 0), 0);
    EXPECT_EQ(pelmora_chan_set_source(h, 0, 1), 0);  // the head; source 0 leaves the input open
    return h;
}

// Reads channel 0 (amperes) into x, each sample at its time stamp, until x holds n samples.
void readInto(int h, std::vector<double>& x, size_t n) {
    std::vector<double> buf(4096);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (x.size() < n && std::chrono::steady_clock::now() < deadline) {
        unsigned got = 0;
        unsigned long long first = 0;
        bool last = false;
        ASSERT_EQ(pelmora_acquire_read_d(h, 0, int(buf.size()), buf.data(), &got, &first, &last), 0);
        if (got == 0) continue;
        ASSERT_GE(first, x.size()) << "time stamps go back";
        x.resize(first, std::nan(""));
        x.insert(x.end(), buf.begin(), buf.begin() + got);
    }
}

// Sample reads the board has answered.
int sampleReads() {
    std::string text(pelmoraSim_Journal("CELL0001", nullptr, 0), '\0');
    pelmoraSim_Journal("CELL0001", text.data(), text.size());
    int n = 0;
    for (size_t at = text.find("read 0xa0"); at != std::string::npos; at = text.find("read 0xa0", at + 1)) ++n;
    return n;
}

double mean(const std::vector<double>& x, size_t from, size_t to) {
    return std::accumulate(x.begin() + long(from), x.begin() + long(to), 0.0) / double(to - from);
}

class CellThroughLibrary : public ::testing::TestWithParam<Rig> {
protected:
    void TearDown() override {
        if (h >= 0) {
            pelmora_acquire_stop(h);
            pelmora_finalize(h);
        }
    }
    int h = -1;
};

TEST_P(CellThroughLibrary, StepAndRampAppearFromTheStartMarkOn) {
    const Rig rig = GetParam();
    const double rs = 50e6;  // pipette in the bath: the current is the command over Rs
    h = openBoard(rig, "cell=open rs=50e6 seal=1e15 cpip=0 noise=0");
    ASSERT_GE(h, 0);
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_get_hw_props(h, &props), 0);
    const double period = props.sample_period_min;
    ASSERT_EQ(pelmora_chan_set_gain(h, 0, rig.gain1G), 0);
    ASSERT_EQ(pelmora_auto_scale_enable(h, false), 0);  // nominal scales: read_d gives amperes
    ASSERT_EQ(pelmora_stimulus_set_hold(h, 0.0, 0), 0);
    ASSERT_EQ(pelmora_stimulus_set_callback(h, onStimulus), 0);

    // 5 ms at 0 V, 10 ms at +40 mV, a ramp of 8 steps of 1 ms up from -20 mV, 5 ms at 0 V.
    const double step = 4 * props.stimulus_value_lsb;
    const pelmora_stimulus_segment segments[] = {
        {PELMORA_SEGMENT_SET, 0.0, 0, 0.005, 0, 0},
        {PELMORA_SEGMENT_SET, 0.04, 0, 0.010, 0, 0},
        {PELMORA_SEGMENT_RAMP, -0.02, step, 0.001, 0, 8},
        {PELMORA_SEGMENT_SET, 0.0, 0, 0.005, 0, 0},
    };
    ASSERT_EQ(pelmora_stimulus_set(h, segments, 4, 1, 1, 0), 0);
    const size_t n1 = size_t(0.005 / period + 0.5), n2 = size_t(0.010 / period + 0.5);
    const size_t nStep = size_t(0.001 / period + 0.5);

    g_mark = -1;
    std::vector<double> x;
    if (rig.markMidStream) {
        // The channels of this board wait for a stimulus; start one once the stream runs.
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (sampleReads() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(sampleReads(), 3);
        ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, false, 1), 0);
    } else {
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, true, false, false), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_mark.load() < 0 && std::chrono::steady_clock::now() < deadline) readInto(h, x, x.size() + 256);
    const long long mark = g_mark.load();
    ASSERT_GE(mark, 0) << "no stimulus start was reported";
    if (rig.markMidStream) {
        EXPECT_GT(mark, 0);
    }
    const size_t end = size_t(mark) + n1 + n2 + 8 * nStep + n1;
    readInto(h, x, end);
    ASSERT_GE(x.size(), end);

    const size_t edge = size_t(mark) + n1;  // the +40 mV level begins here
    const double base = x[edge - 1];
    // Without noise every sample before the level equals the baseline; the level shows at its first sample.
    for (size_t i = size_t(mark); i < edge; ++i) {
        ASSERT_EQ(x[i], base) << "sample " << i;
    }
    const double full = 0.04 / rs;
    EXPECT_GT(x[edge] - base, 0.01 * full) << "the level does not start at mark + " << n1;
    EXPECT_NEAR(mean(x, edge + n2 / 2, edge + n2) - base, full, 0.02 * full);
    // Ramp: each step settles at its own level.
    const size_t ramp = edge + n2;
    for (int k = 0; k < 8; ++k) {
        const size_t last = ramp + size_t(k + 1) * nStep - 1;
        EXPECT_NEAR(x[last] - base, (-0.02 + k * step) / rs, 0.02 * full) << "step " << k;
    }
    EXPECT_NEAR(x[ramp - 1] - base, full, 0.02 * full);
    EXPECT_LT(x[ramp], x[ramp - 1] - 0.01 * full) << "the ramp does not start on time";
}

TEST_P(CellThroughLibrary, StepResponseGivesBackRsRmAndCm) {
    const Rig rig = GetParam();
    const double rs = 20e6, rm = 500e6, cm = 100e-12;
    h = openBoard(rig, "cell=whole rs=20e6 rm=500e6 cm=100e-12 seal=1e15 cpip=0 noise=0");
    ASSERT_GE(h, 0);
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_get_hw_props(h, &props), 0);
    const double period = props.sample_period_min;
    ASSERT_EQ(pelmora_chan_set_gain(h, 0, rig.gain1G), 0);
    ASSERT_EQ(pelmora_auto_scale_enable(h, false), 0);
    ASSERT_EQ(pelmora_stimulus_set_hold(h, 0.0, 0), 0);
    ASSERT_EQ(pelmora_stimulus_set_callback(h, onStimulus), 0);
    const double dv = 0.05;
    const pelmora_stimulus_segment segments[] = {
        {PELMORA_SEGMENT_SET, 0.0, 0, 0.010, 0, 0},
        {PELMORA_SEGMENT_SET, dv, 0, 0.030, 0, 0},
        {PELMORA_SEGMENT_SET, 0.0, 0, 0.010, 0, 0},
    };
    ASSERT_EQ(pelmora_stimulus_set(h, segments, 3, 1, 1, 0), 0);
    g_mark = -1;
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, true, false, false), 0);
    const size_t n0 = size_t(0.010 / period + 0.5), n1 = size_t(0.030 / period + 0.5);
    std::vector<double> x;
    readInto(h, x, n0 + n1 + 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_mark.load() < 0 && std::chrono::steady_clock::now() < deadline) readInto(h, x, x.size() + 256);
    ASSERT_GE(g_mark.load(), 0);
    const size_t edge = size_t(g_mark.load()) + n0;
    readInto(h, x, edge + n1);
    ASSERT_GE(x.size(), edge + n1);

    const double base = mean(x, edge - n0 / 2, edge);
    const double steady = mean(x, edge + n1 * 3 / 4, edge + n1) - base;
    ASSERT_GT(steady, 0);
    const double rt = dv / steady;
    // Charge of the transient, and its decay time from the log of its tail.
    double q = 0, peak = 0;
    for (size_t i = edge; i < edge + n1; ++i) {
        q += (x[i] - base - steady) * period;
        peak = std::max(peak, x[i] - base - steady);
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int m = 0;
    for (size_t i = edge + 3; i < edge + n1; ++i) {
        const double y = x[i] - base - steady;
        if (y < 0.05 * peak) break;
        const double t = double(i - edge) * period;
        sx += t;
        sy += std::log(y);
        sxx += t * t;
        sxy += t * std::log(y);
        ++m;
    }
    ASSERT_GT(m, 5) << "too short a transient to fit";
    const double tau = -(m * sxx - sx * sx) / (m * sxy - sx * sy);
    const double a = rt / (rt + tau * dv / q);  // Rm / (Rs + Rm)
    const double fitRm = a * rt, fitRs = rt - fitRm, fitCm = q / (dv * a * a);
    EXPECT_NEAR(fitRs, rs, 0.05 * rs);
    EXPECT_NEAR(fitRm, rm, 0.05 * rm);
    EXPECT_NEAR(fitCm, cm, 0.05 * cm);
}

INSTANTIATE_TEST_SUITE_P(Boards, CellThroughLibrary,
                         ::testing::Values(Rig{"korval_plus", 3, 1, false, 2}, Rig{"zuk", 4, 1, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
