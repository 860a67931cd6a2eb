// The automatic procedures end to end on one simulated board of every FPGA
// model, through the exported functions: on every checked channel (every
// channel of the smaller boards, a spread of them on the large ones, always on
// the board's real geometry) each procedure the model has must converge on
// the channel's own model cell, leave the 0 V baseline at zero and write only
// register values inside their ranges; a procedure the model lacks is refused
// with its code. (The Nixo's table is api_nixo_auto_test, which reads the
// truth from its simulated device in-process.)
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
#include "scratch_dir.h"
#include "probe_measures.h"

namespace {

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

const Model kModels[] = {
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

void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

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

}  // namespace

// Auto offset nulls each channel's standing current at 0 V through its JP:
// within a count, or half a JP step where a step moves more.
TEST_P(OkAuto, AutoOffsetNullsTheBaseline) {
    const Model& m = GetParam();
    open("vj=0.004");
    headAtGain(m.offset_gain);
    const double ohm = m.gains[std::size_t(m.offset_gain)];
    const auto before = baseline();
    ASSERT_EQ(pelmora_auto_offset(h, 50, 0), m.offset_code);
    expectRegistersInRange();
    if (!m.offset_acts) return;
    const auto after = baseline();
    const pelmora_reg_props jp = props(PELMORA_REG_JP);
    int moved = 0;
    double worst = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int ch = channels[i];
        const sim::CellParams cell = sim::defaultCellParams(local(ch));
        const double per_mv = 1e-3 * (1 / cell.seal + 1 / (cell.rs + cell.rm)) * ohm / kVoltsPerCount;
        const double step = per_mv * (jp.v_max - jp.v_min) / 255;
        moved += std::fabs(before[i]) > 3;
        EXPECT_LE(std::fabs(after[i]), std::max(1.0, step / 2) + 4 * meanNoise(ch, ohm)) << "channel " << ch;
        worst = std::max(worst, std::fabs(after[i]));
    }
    EXPECT_GT(moved, int(channels.size()) / 2);  // most channels started well away from zero
    std::printf("%s: offset residual within %.2f counts\n", m.name, worst);
}

// Sealed pipettes: the steady step current is the seal's, the transient the
// pipette capacitance's, which CFast takes up; the 0 V baseline stays.
TEST_P(OkAuto, AutoCompFindsLeakAndCfast) {
    const Model& m = GetParam();
    if (m.voltage) GTEST_SKIP() << "a voltage amplifier";
    open("cell=sealed seal=400e6 cpip=8e-12");
    headAtGain(m.gain);
    const double v_step = 0.004, t = 0.01;
    const int n = int(std::lround(t / period)), cycles = 10;
    const auto base_before = baseline();
    const auto before = record(0.0, stepTrain(0.0, v_step, t, cycles));
    ASSERT_EQ(pelmora_auto_comp(h, 0.0, t, v_step, t, m.leak_unit > 0, false, true, false, false, false, false, false,
                                0.0, cycles, 0),
              PELMORA_ERR_OK);
    expectRegistersInRange();
    const auto after = record(0.0, stepTrain(0.0, v_step, t, cycles));
    const auto base_after = baseline();
    sim::CellParams base;
    base.kind = sim::CellKind::Sealed;
    base.seal = 400e6;
    base.cpip = 8e-12;
    double shrink = 1e9, leak_off = 0, cfast_off = 0;  // worst distances, in register steps
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int ch = channels[i];
        const sim::CellParams own = sim::defaultCellParams(local(ch)), first = sim::defaultCellParams(0);
        const double seal = base.seal * own.seal / first.seal, cpip = base.cpip * own.cpip / first.cpip;
        if (m.leak_unit > 0) {
            const pelmora_reg_props leak = props(PELMORA_REG_LEAK);
            const double lsb = (leak.v_max - leak.v_min) / 255;
            EXPECT_NEAR(reg(PELMORA_REG_LEAK, ch), 1 / seal / m.leak_unit, 2 * lsb) << "channel " << ch;
            leak_off = std::max(leak_off, std::fabs(reg(PELMORA_REG_LEAK, ch) - 1 / seal / m.leak_unit) / lsb);
        }
        EXPECT_NEAR(reg(PELMORA_REG_CFAST, ch), cpip * 1e12, 2 * m.cfast_lsb) << "channel " << ch;
        cfast_off = std::max(cfast_off, std::fabs(reg(PELMORA_REG_CFAST, ch) - cpip * 1e12) / m.cfast_lsb);
        const double peak_before = transientPeak(before[i], n, n, cycles);
        const double peak_after = transientPeak(after[i], n, n, cycles);
        EXPECT_GE(peak_before, 10 * peak_after) << "channel " << ch;
        shrink = std::min(shrink, peak_before / std::max(peak_after, 1e-9));
        // The JP is at 0: the leak subtraction moves nothing at 0 V.
        EXPECT_NEAR(base_after[i], base_before[i], 1.0 + 6 * meanNoise(ch, m.gains[std::size_t(m.gain)]))
            << "channel " << ch;
    }
    std::printf("%s: sealed transient shrinks %.1fx or more; leak within %.2f, CFast within %.2f steps\n", m.name,
                shrink, leak_off, cfast_off);
}

// The calibration offsets are the input offsets of every gain, within a count;
// with them on, the open input reads 0 at 0 V.
TEST_P(OkAuto, AutoCalibrateMeasuresEveryInputOffset) {
    const Model& m = GetParam();
    if (m.voltage) GTEST_SKIP() << "a voltage amplifier";
    open("");
    ASSERT_EQ(pelmora_auto_calibrate(h, true, 0), PELMORA_ERR_OK);
    expectRegistersInRange();
    double worst = 0;
    for (int g = 0; g < int(m.gains.size()); ++g) {
        const double r = m.gains[std::size_t(g)];
        ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
        for (int ch : channels) {
            // Within a count, and the noise of the 0.09 s reading (source 0 reads the cell).
            const double noise = meanNoise(ch, r) * std::sqrt(0.1 / 0.09);
            int offset = 0;
            ASSERT_EQ(pelmora_auto_calibrate_get(h, ch, &offset), PELMORA_ERR_OK);
            const double truth = sim::inputOffset(local(ch), 0, g, 0, r) * r / kVoltsPerCount;
            // The stored offset is the floor of the mean of samples the ADC rounded.
            EXPECT_GE(offset, truth - 1 - 4 * noise) << "gain " << g << " channel " << ch;
            EXPECT_LE(offset, truth + 0.5 + 4 * noise) << "gain " << g << " channel " << ch;
            worst = std::max(worst, std::fabs(offset + 0.5 - truth));
        }
    }
    ASSERT_EQ(pelmora_chan_set_source(h, 0x8000, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, m.gain), PELMORA_ERR_OK);
    const auto zero = baseline();
    for (std::size_t i = 0; i < channels.size(); ++i)
        EXPECT_LE(std::fabs(zero[i]), 1.0 + 4 * meanNoise(channels[i], m.gains[std::size_t(m.gain)]))
            << "channel " << channels[i];
    std::printf("%s: calibration offsets within %.2f counts of the truth\n", m.name, worst);
}

TEST_P(OkAuto, AutoScaleMeasuresEveryGain) {
    const Model& m = GetParam();
    if (m.voltage) GTEST_SKIP() << "a voltage amplifier";
    open("");
    headAtGain(m.gain);
    const auto before = baseline();
    ASSERT_EQ(pelmora_auto_scale(h, true, 0), PELMORA_ERR_OK);
    expectRegistersInRange();
    double worst = 0;
    for (int g = 0; g < int(m.gains.size()); ++g) {
        ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
        for (int ch : channels) {
            double scale = 0;
            ASSERT_EQ(pelmora_acquire_i2d_scale(h, ch, &scale), PELMORA_ERR_OK);
            const double ratio = scale * m.gains[std::size_t(g)] / kVoltsPerCount;
            EXPECT_NEAR(ratio, 1.0, m.scale_tolerance) << "gain " << g << " channel " << ch;
            worst = std::max(worst, std::fabs(ratio - 1));
        }
    }
    ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, m.gain), PELMORA_ERR_OK);
    const auto after = baseline();
    for (std::size_t i = 0; i < channels.size(); ++i)
        EXPECT_NEAR(after[i], before[i], 1.0 + 6 * meanNoise(channels[i], m.gains[std::size_t(m.gain)]))
            << "channel " << channels[i];
    std::printf("%s: scales within %.3f %% of the truth\n", m.name, 100 * worst);
}

// A whole cell: CFast with the slow capacitances takes up the transient, on
// every channel at least tenfold (the simulated Nixo's figure).
TEST_P(OkAuto, AutoCompShrinksTheWholeCellTransient) {
    const Model& m = GetParam();
    if (m.voltage) GTEST_SKIP() << "a voltage amplifier";
    ASSERT_NO_FATAL_FAILURE(open(""));
    if (!props(PELMORA_REG_CSLOW_A).supported) GTEST_SKIP() << "no slow capacitance";
    headAtGain(m.gain);
    const double v_step = 0.004, t = 0.01;
    const int n = int(std::lround(t / period)), cycles = 10;
    const auto before = record(0.0, stepTrain(0.0, v_step, t, cycles));
    ASSERT_EQ(pelmora_auto_comp(h, 0.0, t, v_step, t, m.leak_unit > 0, false, true, true, true, true, true, false, 0.0,
                                cycles, 0),
              PELMORA_ERR_OK);
    expectRegistersInRange();
    const auto after = record(0.0, stepTrain(0.0, v_step, t, cycles));
    double shrink = 1e9;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const double peak_before = transientPeak(before[i], n, n, cycles);
        const double peak_after = transientPeak(after[i], n, n, cycles);
        EXPECT_GE(peak_before, 10 * peak_after) << "channel " << channels[i];
        shrink = std::min(shrink, peak_before / std::max(peak_after, 1e-9));
    }
    std::printf("%s: whole-cell transient shrinks %.1fx or more\n", m.name, shrink);
}

namespace {

// Reads `need` samples of a channel of a running continuous acquisition
// within the deadline, never waiting inside a read (a dead stream fails
// instead of hanging). Each read must begin at or after `next`, the input
// index that the previous read ended at, which it advances. The samples read;
// -1 when the channel's buffer overflowed (samples arrived faster than the
// test read them: not a dead stream).
long long readOn(int h, int ch, unsigned long long need, unsigned long long& next, std::chrono::seconds wait) {
    std::vector<short> chunk(4096);
    unsigned long long got = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got < need && std::chrono::steady_clock::now() < until) {
        unsigned available = 0;
        EXPECT_EQ(pelmora_acquire_samples_available(h, ch, &available), PELMORA_ERR_OK);
        if (available == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        unsigned actual = 0;
        unsigned long long ts = 0;
        bool last = false;
        const int n = int(std::min<unsigned long long>({available, chunk.size(), need - got}));
        const int read = pelmora_acquire_read_i(h, ch, n, chunk.data(), &actual, &ts, &last);
        if (read == PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) return -1;
        EXPECT_EQ(read, PELMORA_ERR_OK) << "channel " << ch;
        if (read != PELMORA_ERR_OK) break;
        if (actual == 0) continue;
        EXPECT_GE(ts, next) << "channel " << ch << ": samples out of order";
        next = ts + actual;
        got += actual;
    }
    return (long long)got;
}

}  // namespace

// A procedure during a continuous acquisition started as PelmoraLab starts
// one (continuous stimuli, none started). The Korval boards start a stimulus
// only with their acquisition and the Salvine's stream marks no stimulus
// start: they refuse rather than measure without their probe (or wait for
// ever), and the settings stay. The other boards insert their probe and
// measure with it (CFast converges as without an acquisition), and the
// caller's stimulus is back afterwards. Either way the acquisition goes on:
// every checked channel delivers new samples after the procedure, later in
// the stream than those before it, and the stop works.
TEST_P(OkAuto, ProcedureDuringAContinuousAcquisition) {
    const Model& m = GetParam();
    const bool refuses = std::string(m.name).rfind("Korval", 0) == 0 || std::string(m.name) == "Salvine";
    open("cell=sealed seal=400e6 cpip=8e-12");
    // A board's FIFO deep enough that a loaded machine's slow parsing of a
    // large board does not end the acquisition: only a dead stream fails.
    // Sanitized, the library parses a 384-channel stream more slowly than the
    // board produces it for minutes on end: that board runs at half speed.
    for (const char* serial : {"SIM00001", "SIM00002"}) {
        if (!m.pair && serial != std::string("SIM00001")) continue;
        ASSERT_EQ(pelmoraSim_Set(serial, "fifo_bytes", double(uint64_t(1) << 30)), 0);
        if (kSlowBuild && nchans > 256) ASSERT_EQ(pelmoraSim_Set(serial, "speed", 50), 0);
    }
    headAtGain(m.gain);
    const pelmora_stimulus_segment mine[] = {{PELMORA_SEGMENT_SET, 0.01, 0.0, 0.02, 0.0, 0},
                                             {PELMORA_SEGMENT_SET, -0.01, 0.0, 0.03, 0.0, 0}};
    ASSERT_EQ(pelmora_stimulus_set(h, mine, 2, 1, 1, 0), PELMORA_ERR_OK);
    auto stimulus = [&] {
        std::vector<pelmora_stimulus_segment> segments(4);
        int count = 0, deltas = 0, repeats = 0;
        EXPECT_EQ(pelmora_stimulus_get(h, segments.data(), 4, &count, &deltas, &repeats, 0), PELMORA_ERR_OK);
        segments.resize(std::size_t(std::clamp(count, 0, 4)));
        std::vector<double> flat{double(deltas), double(repeats)};
        for (const auto& s : segments) flat.insert(flat.end(), {double(s.type), s.value, s.duration});
        return flat;
    };
    const std::vector<double> programmed = stimulus();
    std::vector<double> cfast;
    for (int ch : channels) cfast.push_back(reg(PELMORA_REG_CFAST, ch));
    const auto wait = std::chrono::seconds(kSlowBuild ? 120 : 30);
    const auto fresh = (unsigned long long)(0.2 / period);  // samples that only a live stream delivers
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, true, false), PELMORA_ERR_OK);
    std::vector<unsigned long long> next(channels.size(), 0);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const long long got = readOn(h, channels[i], 100, next[i], wait);
        EXPECT_TRUE(got == 100 || got == -1) << "channel " << channels[i] << " delivers " << got;
    }

    // Meanwhile every channel is read as a program's acquisition thread reads
    // it. A procedure that hangs is a failure: the stop ends its probe.
    auto bounded = [&](auto procedure) {
        std::atomic<bool> reading{true};
        int failed = PELMORA_ERR_OK;  // the reader's first error but an overflowed channel's
        std::thread reader([&] {
            std::vector<short> chunk(8192);
            while (reading.load() && failed == PELMORA_ERR_OK) {
                for (int ch = 0; ch < nchans && failed == PELMORA_ERR_OK; ++ch) {
                    unsigned available = 0, actual = 0;
                    unsigned long long ts = 0;
                    bool last = false;
                    failed = pelmora_acquire_samples_available(h, ch, &available);
                    if (failed != PELMORA_ERR_OK || available == 0) continue;
                    failed = pelmora_acquire_read_i(h, ch, int(std::min<std::size_t>(available, chunk.size())),
                                                    chunk.data(), &actual, &ts, &last);
                    if (failed == PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) failed = PELMORA_ERR_OK;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        auto run = std::async(std::launch::async, procedure);
        if (run.wait_for(wait * 2) == std::future_status::timeout) {
            ADD_FAILURE() << "the procedure hangs";
            EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        }
        const int code = run.get();
        reading = false;
        reader.join();
        EXPECT_EQ(failed, PELMORA_ERR_OK) << "the acquisition failed during the procedure";
        return code;
    };
    EXPECT_EQ(bounded([&] {
                  return pelmora_auto_comp(h, 0.0, 0.01, 0.004, 0.01, false, false, true, false, false, false, false,
                                           false, 0.0, 10, 0);
              }),
              refuses ? PELMORA_ERR_DEVICE_CONTENTION : PELMORA_ERR_OK);
    EXPECT_EQ(bounded([&] { return pelmora_auto_offset(h, 50, 0); }),
              refuses ? PELMORA_ERR_DEVICE_CONTENTION : m.offset_code);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int ch = channels[i];
        if (refuses) {
            EXPECT_EQ(reg(PELMORA_REG_CFAST, ch), cfast[i]) << "channel " << ch;
        } else if (m.cfast_lsb > 0) {
            const double cpip = 8e-12 * sim::defaultCellParams(local(ch)).cpip / sim::defaultCellParams(0).cpip;
            EXPECT_NEAR(reg(PELMORA_REG_CFAST, ch), cpip * 1e12, 2 * m.cfast_lsb) << "channel " << ch;
        }
    }
    expectRegistersInRange();
    EXPECT_EQ(stimulus(), programmed);

    // Whatever was queued when the procedure returned, then fresh samples.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        unsigned queued = 0;
        ASSERT_EQ(pelmora_acquire_samples_available(h, channels[i], &queued), PELMORA_ERR_OK);
        const long long got = readOn(h, channels[i], queued + fresh, next[i], wait);
        if (got >= 0) EXPECT_EQ(got, queued + fresh) << "channel " << channels[i] << ": the stream died";
    }
    EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
}

// The Obrivan reads potentials through its resistor stages: the alternate
// auto scale measures each gain through the stimulus loopback, and a stimulus
// steered to a channel drives that channel's input alone.
TEST_P(OkAuto, VoltageAmplifierScaleAndSteering) {
    const Model& m = GetParam();
    if (!m.voltage) GTEST_SKIP() << "a current amplifier";
    open("");
    ASSERT_EQ(pelmora_auto_scale(h, true, 0), PELMORA_ERR_OK);
    const double base[] = {255, 28, 13, 6, 2, 1, 1}, gain[] = {1, 255, 255, 244, 218, 199, 255};
    for (int g = 0; g < int(m.gains.size()); ++g) {
        ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
        const double truth = (gain[g] + base[g]) / base[g];  // the stages' own gain, not the nominal factor
        for (int ch : channels) {
            double scale = 0;
            ASSERT_EQ(pelmora_acquire_i2d_scale(h, ch, &scale), PELMORA_ERR_OK);
            EXPECT_NEAR(scale * truth / kVoltsPerCount, 1.0, m.scale_tolerance) << "gain " << g << " channel " << ch;
        }
    }
    ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_source(h, 0x8000, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_stimulus_steer(h, 0, 5, true), PELMORA_ERR_OK);
    channels = {4, 5, 6};
    const auto x = record(0.0, {{0.0, 0.05}, {0.1, 0.05}});
    const std::size_t half = x[1].size() / 2;
    const double step_counts = 0.1 * (1 + 1 / 255.0) / kVoltsPerCount;
    EXPECT_NEAR(mean(x[1], half + 10, x[1].size()) - mean(x[1], 10, half), step_counts, 0.01 * step_counts);
    for (std::size_t i : {std::size_t(0), std::size_t(2)})
        EXPECT_NEAR(mean(x[i], half + 10, x[i].size()), mean(x[i], 10, half), 1.0) << "channel " << channels[i];
}

INSTANTIATE_TEST_SUITE_P(Models, OkAuto, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });
