// The automatic procedures end to end on the simulated FPGA boards, through
// the exported functions: on every channel of a board (and of both boards of
// a pair) each must converge on the channel's own model cell.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "frontpanel_sim.h"
#include "input_sources.h"
#include "model_cell.h"
#include "pelmora_amp.h"
#include "probe_measures.h"

namespace {

namespace fs = std::filesystem;
namespace sim = pelmora::sim;

// The simulated default board (type 3, flags 1: Korval Plus): register ranges
// of its headstage and its gains.
constexpr double kLeakLsb = 0.05 / 255;   // 1/MOhm per Leak step
constexpr double kCfastLsb = 200.0 / 255;  // pF per CFast step

// A channel's cell as the board varies the line's cell from channel 0.
sim::CellParams channelCell(sim::CellParams base, int channel) {
    const sim::CellParams first = sim::defaultCellParams(0), own = sim::defaultCellParams(channel);
    base.seal *= own.seal / first.seal;
    base.cpip *= own.cpip / first.cpip;
    base.rs *= own.rs / first.rs;
    base.rm *= own.rm / first.rm;
    return base;
}

class OkAuto : public ::testing::Test {
protected:
    fs::path dir, previous;
    std::vector<int> handles;
    int h = -1;  // the amplifier under test (a board or the pair)

    void SetUp() override {
        previous = fs::current_path();
        dir = fs::temp_directory_path() / ("ok_auto_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        for (auto it = handles.rbegin(); it != handles.rend(); ++it) EXPECT_EQ(pelmora_finalize(*it), 0);
        fs::current_path(previous);
        fs::remove_all(dir);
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

    // Runs level segments (volts, seconds) once at a hold; every channel's samples.
    std::vector<std::vector<short>> record(double hold, const std::vector<std::pair<double, double>>& levels) {
        std::vector<pelmora_stimulus_segment> segments;
        for (auto [v, t] : levels) segments.push_back({PELMORA_SEGMENT_SET, v, 0.0, t, 0.0, 0});
        EXPECT_EQ(pelmora_stimulus_set_hold(h, hold, 0), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_stimulus_set(h, segments.data(), int(segments.size()), 1, 1, 0), PELMORA_ERR_OK);
        const auto count = pelmora_stimulus_index_sample_count(h, 0, period);
        EXPECT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);
        std::vector<std::vector<short>> out(static_cast<std::size_t>(nchans));
        std::vector<short> chunk(8192);
        for (int ch = 0; ch < nchans; ++ch) {
            bool last = false;
            while (!last && out[std::size_t(ch)].size() < count) {
                unsigned actual = 0;
                unsigned long long ts = 0;
                const int code = pelmora_acquire_read_i(h, ch, int(chunk.size()), chunk.data(), &actual, &ts, &last);
                EXPECT_EQ(code, PELMORA_ERR_OK);
                if (code != PELMORA_ERR_OK) break;
                out[std::size_t(ch)].insert(out[std::size_t(ch)].end(), chunk.begin(), chunk.begin() + actual);
            }
        }
        EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        return out;
    }

    int nchans = 0;
    double period = 0;
};

using namespace probe_measures;

}  // namespace

// A board kind of the simulated FPGA family: its device-file line (cell keys
// come after it), its gains, its Leak and CFast steps, and the gain the cell
// checks use (a few counts of noise).
struct Kind {
    const char* name;
    std::string line;
    std::vector<double> gains;  // feedback resistances, ohm
    double leak_unit;           // siemens per unit of the Leak register
    double leak_lsb;            // units per Leak step
    double cfast_lsb;           // pF per CFast step
    int gain;
};

const Kind kKorvalPlus{"KorvalPlus", "fpga serial=KP16000001 type=3 flags=1", {9.95e6, 95.2e6, 1e9, 5e9}, 1e-6,
                       0.05 / 255, 200.0 / 255, 1};
const Kind kKorval{"Korval", "fpga serial=KV000001 type=2 flags=1", {9.95e6, 95.2e6, 1e9, 2e9}, 2e-9, 1.0,
                   300.0 / 255, 1};
const Kind kPair{"KorvalPlusPair", "fpga serial=KP16000001 type=3 flags=1", {9.95e6, 95.2e6, 1e9, 5e9}, 1e-6,
                 0.05 / 255, 200.0 / 255, 1};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class OkAutoKinds : public OkAuto, public ::testing::WithParamInterface<Kind> {
protected:
    // One board, or two of the kind paired; cell keys apply to every board.
    void openKind(const std::string& cell_keys) {
        const Kind& k = GetParam();
        std::string lines = k.line + " " + cell_keys + "\n";
        if (std::string(k.name) == "KorvalPlusPair")
            lines += "fpga serial=KP16000002 type=3 flags=1 " + cell_keys + "\n";
        open(lines);
    }
    // The board-local channel of a channel of the amplifier under test.
    int local(int ch) const { return handles.size() > 1 ? ch % (nchans / 2) : ch; }
    void headAtGain(int g) {
        for (int ch = 0; ch < nchans; ++ch) {
            ASSERT_EQ(pelmora_chan_set_source(h, ch, 1), PELMORA_ERR_OK);
            ASSERT_EQ(pelmora_chan_set_gain(h, ch, g), PELMORA_ERR_OK);
        }
    }
};

TEST_P(OkAutoKinds, AutoOffsetNullsEveryChannel) {
    openKind("vj=0.004");
    headAtGain(GetParam().gain);
    const auto before = record(0.0, {{0.0, 0.1}});
    ASSERT_EQ(pelmora_auto_offset(h, 50, 0), PELMORA_ERR_OK);
    const auto after = record(0.0, {{0.0, 0.1}});
    int moved = 0;
    for (int ch = 0; ch < nchans; ++ch) {
        const auto& a = after[std::size_t(ch)];
        moved += std::fabs(mean(before[std::size_t(ch)], 0, before[std::size_t(ch)].size())) > 3;
        EXPECT_LE(std::fabs(mean(a, 0, a.size())), 1.0) << "channel " << ch;
    }
    EXPECT_GT(moved, nchans / 2);  // most channels started well away from zero
}

// Sealed pipettes: the steady step current is the seal's, the transient the
// pipette capacitance's, which CFast takes up.
TEST_P(OkAutoKinds, AutoCompFindsLeakAndCfast) {
    openKind("cell=sealed seal=400e6 cpip=8e-12");
    headAtGain(GetParam().gain);
    const double v_step = 0.004, t = 0.01;
    const int n = int(std::lround(t / period)), cycles = 10;
    const auto before = record(0.0, stepTrain(0.0, v_step, t, cycles));
    ASSERT_EQ(pelmora_auto_comp(h, 0.0, t, v_step, t, true, false, true, false, false, false, false, false, 0.0,
                                cycles, 0),
              PELMORA_ERR_OK);
    const auto after = record(0.0, stepTrain(0.0, v_step, t, cycles));
    sim::CellParams base;
    base.kind = sim::CellKind::Sealed;
    base.seal = 400e6;
    base.cpip = 8e-12;
    for (int ch = 0; ch < nchans; ++ch) {
        const sim::CellParams cell = channelCell(base, local(ch));
        EXPECT_NEAR(reg(PELMORA_REG_LEAK, ch), 1 / cell.seal / GetParam().leak_unit, 2 * GetParam().leak_lsb)
            << "channel " << ch;
        EXPECT_NEAR(reg(PELMORA_REG_CFAST, ch), cell.cpip * 1e12, 2 * GetParam().cfast_lsb) << "channel " << ch;
        EXPECT_GE(transientPeak(before[std::size_t(ch)], n, n, cycles),
                  10 * transientPeak(after[std::size_t(ch)], n, n, cycles))
            << "channel " << ch;
    }
}

TEST_P(OkAutoKinds, AutoCalibrateMeasuresEveryInputOffset) {
    openKind("");
    ASSERT_EQ(pelmora_auto_calibrate(h, true, 0), PELMORA_ERR_OK);
    const auto& gains = GetParam().gains;
    for (int g = 0; g < int(gains.size()); ++g) {
        const double r = gains[std::size_t(g)];
        for (int ch = 0; ch < nchans; ++ch) {
            // Within a count, and the noise of the 0.09 s reading (source 0 reads the cell).
            const double noise = sim::defaultCellParams(local(ch)).noise_rms * r / (5.0 / 32768) /
                                 std::sqrt(0.09 / period);
            ASSERT_EQ(pelmora_chan_set_gain(h, ch, g), PELMORA_ERR_OK);
            int offset = 0;
            ASSERT_EQ(pelmora_auto_calibrate_get(h, ch, &offset), PELMORA_ERR_OK);
            const double truth = sim::inputOffset(local(ch), 0, g, 0, r) * r / (5.0 / 32768);
            // The stored offset is the floor of the mean of samples the ADC rounded.
            EXPECT_GE(offset, truth - 1 - 4 * noise) << "gain " << g << " channel " << ch;
            EXPECT_LE(offset, truth + 0.5 + 4 * noise) << "gain " << g << " channel " << ch;
        }
    }
}

TEST_P(OkAutoKinds, AutoScaleMeasuresTheHighGains) {
    openKind("");
    ASSERT_EQ(pelmora_auto_scale(h, true, 0), PELMORA_ERR_OK);
    const auto& gains = GetParam().gains;
    for (int g = 0; g < int(gains.size()); ++g) {
        for (int ch = 0; ch < nchans; ++ch) {
            ASSERT_EQ(pelmora_chan_set_gain(h, ch, g), PELMORA_ERR_OK);
            double scale = 0;
            ASSERT_EQ(pelmora_acquire_i2d_scale(h, ch, &scale), PELMORA_ERR_OK);
            EXPECT_NEAR(scale * gains[std::size_t(g)] / (5.0 / 32768), 1.0, 0.005) << "gain " << g << " channel " << ch;
        }
    }
}

// Korval boards start a stimulus only with their acquisition: a procedure
// during a running one is refused rather than measuring without its probe.
TEST_P(OkAutoKinds, ProcedureDuringAContinuousAcquisitionIsRefused) {
    openKind("cell=sealed seal=400e6 cpip=8e-12");
    headAtGain(GetParam().gain);
    std::vector<double> leak(static_cast<std::size_t>(nchans)), cfast(static_cast<std::size_t>(nchans));
    for (int ch = 0; ch < nchans; ++ch) {
        leak[std::size_t(ch)] = reg(PELMORA_REG_LEAK, ch);
        cfast[std::size_t(ch)] = reg(PELMORA_REG_CFAST, ch);
    }
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_auto_comp(h, 0.0, 0.01, 0.004, 0.01, true, false, true, false, false, false, false, false, 0.0,
                                2, 0),
              PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(pelmora_auto_offset(h, 50, 0), PELMORA_ERR_DEVICE_CONTENTION);
    for (int ch = 0; ch < nchans; ++ch) {
        EXPECT_EQ(reg(PELMORA_REG_LEAK, ch), leak[std::size_t(ch)]) << "channel " << ch;
        EXPECT_EQ(reg(PELMORA_REG_CFAST, ch), cfast[std::size_t(ch)]) << "channel " << ch;
    }
    std::vector<short> chunk(100);
    unsigned actual = 0;
    unsigned long long ts = 0;
    bool last = false;
    // The acquisition goes on; on a loaded machine its buffer may have filled
    // meanwhile, which the read reports after delivering what it holds.
    const int read = pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &actual, &ts, &last);
    EXPECT_TRUE(read == PELMORA_ERR_OK || read == PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) << read;
    if (read == PELMORA_ERR_OK) EXPECT_GT(actual, 0u);
    EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Boards, OkAutoKinds, ::testing::Values(kKorvalPlus, kKorval, kPair),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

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

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A pair's calibration lives in its units' own files, one per serial number:
// saved on the pair, each file is what the unit alone saves; loaded on the
// pair, each unit reads its own file and both switches are on. A file name
// (one file for two units) is refused; a missing unit file changes neither.
TEST_F(OkAuto, PairCalibrationUsesEachUnitsOwnFile) {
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
    pokeOffset(dir / "yac_KP16000001", handles[0], 0, 111111);
    pokeOffset(dir / "yac_KP16000002", handles[1], 0, 222222);
    auto offset = [](int handle, int ch) {
        int v = 0;
        EXPECT_EQ(pelmora_auto_calibrate_get(handle, ch, &v), PELMORA_ERR_OK);
        return v;
    };
    ASSERT_EQ(pelmora_auto_calibrate_enable(h, false), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_auto_scale_enable(h, false), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_calibrate_load(h, ".", nullptr), PELMORA_ERR_OK);
    EXPECT_EQ(offset(h, 0), 111111);
    EXPECT_EQ(offset(h, unit_channels), 222222);
    EXPECT_EQ(offset(handles[1], 0), 222222);
    bool calibrate = false, scale = false;
    ASSERT_EQ(pelmora_auto_calibrate_enable_get(h, &calibrate), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_auto_scale_enable_get(h, &scale), PELMORA_ERR_OK);
    EXPECT_TRUE(calibrate);
    EXPECT_TRUE(scale);
    EXPECT_EQ(pelmora_calibrate_load(h, ".", "pair.cal"), PELMORA_ERR_NOT_IMPLEMENTED);

    pokeOffset(dir / "yac_KP16000001", handles[0], 0, 333333);
    fs::remove(dir / "yac_KP16000002");
    EXPECT_EQ(pelmora_calibrate_load(h, ".", nullptr), PELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(offset(h, 0), 111111);
}
