// The model table and the fixture of the okapi_auto_*_test executables (one
// per procedure, so that they run side by side): the automatic procedures end
// to end on one simulated board of every FPGA model, through the exported
// functions: on every checked channel (every channel of the smaller boards, a
// spread of them on the large ones, always on the board's real geometry) each procedure the model has must converge on
// the channel's own model cell, leave the 0 V baseline at zero and write only
// register values inside their ranges; a procedure the model lacks is refused
// with its code. (The Nixo's table is api_nixo_auto_test, which reads the
// truth from its simulated device in-process.)
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frontpanel_sim.h"
#include "input_sources.h"
#include "model_cell.h"
#include "pelmora_amp.h"
#include "temp_paths.h"
#include "probe_measures.h"

namespace okapi_auto {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
namespace sim = pelmora::sim;
using namespace probe_measures;

constexpr double kVoltsPerCount = 5.0 / 32768;

// One simulated board of a model (two for the pair).
struct Model {
    const char* name;
    const char* type_flags;     // "type=T flags=F" of the device file
    bool pair;
    std::vector<double> gains;  // feedback resistances, ohm
    int gain;                   // the gain of the cell checks (a few counts of noise)
    double leak_unit;           // siemens per unit of the Leak register (0: no leak register)
    double cfast_lsb;           // pF per CFast step (0: no CFast register)
    int offset_code;            // what pelmora_auto_offset returns
    bool offset_acts;           // the JP register takes up the offset
    int checked;                // channels checked, spread over the board (0: all)
    double scale_tolerance;     // of the measured scales
    int offset_gain;            // the gain of the offset check: the baseline reads a few counts off
    bool voltage = false;       // a voltage amplifier: no cell currents, no compensation
};

inline const Model kModels[] = {
    {"Korval", "type=2 flags=1", false, {9.95e6, 95.2e6, 1e9, 2e9}, 1, 2e-9, 300.0 / 255, 0, true, 0, 0.005, 0},
    {"KorvalPlus", "type=3 flags=1", false, {9.95e6, 95.2e6, 1e9, 5e9}, 1, 1e-6, 200.0 / 255, 0, true, 0, 0.005, 0},
    {"KorvalPlusPair", "type=3 flags=1", true, {9.95e6, 95.2e6, 1e9, 5e9}, 1, 1e-6, 200.0 / 255, 0, true, 0, 0.005, 0},
    {"Zuk", "type=4 flags=1", false, {400e6, 1e9, 2e9}, 0, 0, 100.0 / 255, PELMORA_ERR_NOT_SUPPORTED, false, 6, 0.005, 0},
    {"Gorlande", "type=5 flags=1", false, {91e6, 500e6, 1e9}, 1, 0, 200.0 / 255, 0, true, 6, 0.005, 0},
    {"Salvine", "type=1 flags=2", false, {9.998e6, 99.8e6, 1e9, 5e9}, 1, 2e-9, 200.0 / 255, 0, true, 0, 0.005, 1},
    {"Merido", "type=6 flags=1", false, {91e6, 1e9}, 0, 0, 200.0 / 255, 0, true, 6, 0.005, 0},
    {"Belnor", "type=7 flags=1", false, {10e6, 100e6}, 1, 1e-6, 200.0 / 255, 0, true, 6, 0.005, 0},
    // Gain factors; auto offset returns at once.
    {"Obrivan", "type=8 flags=128", false, {1.001, 10, 20, 40, 100, 170, 217}, 0, 0, 0, 0, false, 6, 0.005, 0,
     true},
};

inline void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

// Registers a procedure may write: each must read back inside its range.
constexpr PELMORA_REGISTER kWritten[] = {PELMORA_REG_CFAST,   PELMORA_REG_CSLOW_A, PELMORA_REG_CSLOW_B,
                                         PELMORA_REG_CSLOW_C, PELMORA_REG_CSLOW_D, PELMORA_REG_LEAK,
                                         PELMORA_REG_JP,      PELMORA_REG_JP_FINE};

class OkAuto : public ::testing::TestWithParam<Model> {
protected:
    pelmora_test::ScratchDir scratch{"ok_auto_"};
    const fs::path& dir = scratch.dir;
    std::vector<int> handles;
    int h = -1;  // the amplifier under test (a board or the pair)
    int nchans = 0;
    double period = 0;
    std::vector<int> channels;  // the checked channels

    void TearDown() override {
        for (auto it = handles.rbegin(); it != handles.rend(); ++it) EXPECT_EQ(pelmora_finalize(*it), 0);
    }

    // Opens the model's board (both of the pair) with the cell keys.
    void open(const std::string& cell_keys) {
        const Model& m = GetParam();
        std::string lines = std::string("fpga serial=SIM00001 ") + m.type_flags + " " + cell_keys + "\n";
        if (m.pair) lines += std::string("fpga serial=SIM00002 ") + m.type_flags + " " + cell_keys + "\n";
        const fs::path file = dir / "devices.txt";
        std::ofstream(file) << lines;
        ::setenv("PELMORA_SIM_CONFIG", file.c_str(), 1);
        ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
        if (kSlowBuild) {
            // Sanitized or unoptimised, the library parses a 384-channel stream
            // more slowly than the board produces it on a loaded machine: a
            // deeper FIFO keeps the procedures' readings whole.
            for (const char* serial : {"SIM00001", "SIM00002"}) {
                if (m.pair || serial == std::string("SIM00001")) {
                    ASSERT_EQ(pelmoraSim_Set(serial, "fifo_bytes", double(uint64_t(1) << 30)), 0);
                }
            }
        }
        int count = 0;
        ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        ASSERT_EQ(count, m.pair ? 2 : 1);
        for (int i = 0; i < count; ++i) {
            int one = -1;
            ASSERT_EQ(pelmora_initialize(&one, i), PELMORA_ERR_OK);
            handles.push_back(one);
        }
        h = handles.at(0);
        if (m.pair) {
            ASSERT_EQ(pelmora_initialize_pair(&h, handles[0], handles[1]), PELMORA_ERR_OK);
            handles.push_back(h);
        }
        pelmora_hw_props props{};
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
        nchans = props.nchans;
        period = props.sample_period_min;
        channels.clear();
        const int n = m.checked > 0 ? std::min(m.checked, nchans) : nchans;
        for (int i = 0; i < n; ++i) channels.push_back(n == nchans ? i : int((long(i) * (nchans - 1)) / (n - 1)));
    }

    // The board-local channel of a channel of the amplifier under test.
    int local(int ch) const { return GetParam().pair ? ch % (nchans / 2) : ch; }

    double reg(PELMORA_REGISTER r, int ch) {
        double v = 0;
        EXPECT_EQ(pelmora_chan_get(h, r, ch, &v), PELMORA_ERR_OK);
        return v;
    }

    void headAtGain(int g) {
        ASSERT_EQ(pelmora_chan_set_source(h, 0x8000, 1), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
    }

    pelmora_reg_props props(PELMORA_REGISTER r) {
        pelmora_reg_props p{};
        EXPECT_EQ(pelmora_get_reg_props(h, r, &p), PELMORA_ERR_OK);
        return p;
    }

    // Every register a procedure writes reads back inside its range.
    void expectRegistersInRange() {
        for (PELMORA_REGISTER r : kWritten) {
            const pelmora_reg_props p = props(r);
            if (!p.supported) continue;
            const double lo = p.v_min, hi = p.v_max;
            for (int ch : channels) {
                const double v = reg(r, ch);
                EXPECT_GE(v, lo - 1e-9) << "register " << int(r) << " channel " << ch;
                EXPECT_LE(v, hi + 1e-9) << "register " << int(r) << " channel " << ch;
            }
        }
    }

    // Runs level segments (volts, seconds) once at a hold; the checked channels' samples.
    std::vector<std::vector<short>> record(double hold, const std::vector<std::pair<double, double>>& levels) {
        std::vector<pelmora_stimulus_segment> segments;
        for (auto [v, t] : levels) segments.push_back({PELMORA_SEGMENT_SET, v, 0.0, t, 0.0, 0});
        EXPECT_EQ(pelmora_stimulus_set_hold(h, hold, 0), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_stimulus_set(h, segments.data(), int(segments.size()), 1, 1, 0), PELMORA_ERR_OK);
        const auto count = pelmora_stimulus_index_sample_count(h, 0, period);
        EXPECT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);
        std::vector<std::vector<short>> out(channels.size());
        std::vector<short> chunk(8192);
        for (std::size_t i = 0; i < channels.size(); ++i) {
            bool last = false;
            while (!last && out[i].size() < count) {
                unsigned actual = 0;
                unsigned long long ts = 0;
                const int code =
                    pelmora_acquire_read_i(h, channels[i], int(chunk.size()), chunk.data(), &actual, &ts, &last);
                EXPECT_EQ(code, PELMORA_ERR_OK);
                if (code != PELMORA_ERR_OK) break;
                out[i].insert(out[i].end(), chunk.begin(), chunk.begin() + actual);
            }
        }
        EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        return out;
    }

    std::vector<double> baseline() {
        std::vector<double> means;
        for (const auto& x : record(0.0, {{0.0, 0.1}})) means.push_back(mean(x, 0, x.size()));
        return means;
    }

    // The noise of a 0.1 s mean at a gain, in counts (the cell's current noise and the ADC's).
    double meanNoise(int ch, double ohm) const {
        const double cell = sim::defaultCellParams(local(ch)).noise_rms * ohm / kVoltsPerCount;
        return std::sqrt(cell * cell + 0.17) / std::sqrt(0.1 / period);
    }
};

inline std::string modelName(const ::testing::TestParamInfo<Model>& info) { return info.param.name; }

}  // namespace okapi_auto
