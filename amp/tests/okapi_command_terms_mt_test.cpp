// The leak term a channel subtracts follows the command that the device
// actually plays: on every simulated model, in an episodic acquisition and in
// a free run with a stimulus started inside it, the box that a digital leak
// cuts out of the current begins and ends where the cell's own response to
// the command step does.
//
// The cell is a pure resistor (the pipette in the bath, no noise), so the
// device's response to the +50 mV step is a box of 1 nA; the digital leak is
// set several times larger, so the library's box shows on its own and, added
// back, leaves the device's box.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "okapi_rig.h"
#include "pelmora_amp.h"

namespace {

struct Rig {
    const char* name;
    const char* serial;
    bool nixo;
    int speed;  // board clock in percent of real time (the Nixo's is in its line)
};

// The device line of each rig, with its cell: the pipette's resistance keeps
// the step's response at some thousand counts of the model's default gain.
const char* const kDevices[] = {
    "fpga serial=LEAK0001 type=2 flags=1",   "fpga serial=LEAK0002 type=3 flags=1",
    "fpga serial=LEAK0003 type=4 flags=1",   "fpga serial=LEAK0004 type=4 flags=4",
    "fpga serial=LEAK0005 type=4 flags=130", "fpga serial=LEAK0006 type=5 flags=129",
    "fpga serial=LEAK0007 type=1 flags=2",   "fpga serial=LEAK0008 type=6 flags=1",
    "fpga serial=LEAK0009 type=6 flags=129", "fpga serial=LEAK0010 type=7 flags=1",
    "fpga serial=LEAK0011 type=8 flags=1",   "nixo serial=NXLEAK01 product=3 speed=4 paced=1",
};

const Rig kRigs[] = {
    {"Korval", "LEAK0001", false, 400},      {"KorvalPlus", "LEAK0002", false, 400},
    {"Zuk1", "LEAK0003", false, 400},        {"Zuk4", "LEAK0004", false, 400},
    {"Zuk130", "LEAK0005", false, 400},      {"Gorlande", "LEAK0006", false, 400},
    {"Salvine", "LEAK0007", false, 400},     {"Merido1", "LEAK0008", false, 400},
    {"Merido129", "LEAK0009", false, 400},   {"Belnor", "LEAK0010", false, 400},
    {"Obrivan", "LEAK0011", false, 100},     {"Nixo", "NXLEAK01", true, 0},
};

// The device lines with their cells.
std::string devices() {
    std::ostringstream out;
    for (const char* line : kDevices) {
        // The turbo Zuk reads 1 nA near its full scale.
        const char* rs = std::strstr(line, "flags=130") ? "1e9" : "50e6";
        out << line << " cell=open rs=" << rs << " seal=1e15 cpip=0 noise=0\n";
    }
    return out.str();
}

void PrintTo(const Rig& r, std::ostream* os) { *os << r.name; }

constexpr int kGap = INT_MIN;  // no sample at this index
constexpr double kStep = 0.05;  // the command step, volts
// A stream whose reads and device clock stand still for this long, once it
// has started, has stalled.
constexpr std::chrono::seconds kStallLimit(20);
// A stimulus started inside a free run plays within this many segments of
// samples after the device's clock reached the start (which a paced board
// reaches within the pacing lead of the samples read).
constexpr long kPlaysWithin = 40;

struct Box {
    long begin, end;  // sample indices, end excluded
};

std::ostream& operator<<(std::ostream& os, const std::vector<Box>& boxes) {
    os << "{";
    for (const Box& b : boxes) os << " [" << b.begin << ", " << b.end << ")";
    return os << " }";
}

// The runs of samples for which inside holds.
template <typename Inside>
std::vector<Box> runsOf(const std::vector<int>& x, Inside inside) {
    std::vector<Box> boxes;
    for (long i = 0; i < long(x.size()); ++i) {
        if (x[size_t(i)] == kGap || !inside(i)) continue;
        if (!boxes.empty() && boxes.back().end == i) ++boxes.back().end;
        else boxes.push_back({i, i + 1});
    }
    return boxes;
}

class CommandTerms : public ::testing::TestWithParam<Rig> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(okapi_rig::useDevices("okapi_command_terms_", devices()));
        ASSERT_NO_FATAL_FAILURE(okapi_rig::openDevice(GetParam().serial, GetParam().nixo, GetParam().speed, &h));
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
        pelmora_hw_props_ex_01 ex{};
        ASSERT_EQ(pelmora_get_hw_props_ex_01(h, &ex), PELMORA_ERR_OK);
        if (props.nsources > 1) {
            ASSERT_EQ(pelmora_chan_set_source(h, 0, 1), PELMORA_ERR_OK);  // the head
        }
        // The Obrivan reads the stimulus steered to the channel.
        if (ex.supports_stimulus_steer) {
            ASSERT_EQ(pelmora_stimulus_steer(h, 0, 0, true), PELMORA_ERR_OK);
        }
        ASSERT_EQ(pelmora_stimulus_set_hold(h, 0.0, 0), PELMORA_ERR_OK);
        const pelmora_stimulus_segment segments[] = {
            {PELMORA_SEGMENT_SET, 0.0, 0, 0.050, 0, 0},
            {PELMORA_SEGMENT_SET, kStep, 0, 0.050, 0, 0},
            {PELMORA_SEGMENT_SET, 0.0, 0, 0.050, 0, 0},
        };
        ASSERT_EQ(pelmora_stimulus_set(h, segments, 3, 1, 1, 0), PELMORA_ERR_OK);
        segment = long(0.050 / props.sample_period_min + 0.5);
        // A leak box of 12000 counts, whatever the channel's scale.
        double scale = 0;
        ASSERT_EQ(pelmora_acquire_i2d_scale(h, 0, &scale), PELMORA_ERR_OK);
        ASSERT_GT(scale, 0);
        leakCounts = 12000;
        ASSERT_EQ(pelmora_chan_set_digital_leak(h, 0, leakCounts * scale / kStep), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_chan_set_digital_leak_enable(h, 0, true), PELMORA_ERR_OK);
    }
    void TearDown() override {
        if (h >= 0) {
            EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
    }

    // Reads channel 0 (counts) into x at the samples' time stamps until x
    // reaches `until` samples, or the acquisition has no more to give.
    void readUntil(okapi_rig::StallWatch& watch, long until) {
        std::vector<short> chunk(4096);
        while (long(x.size()) < until) {
            unsigned got = 0;
            unsigned long long first = 0;
            bool last = false;
            ASSERT_EQ(pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &got, &first, &last),
                      PELMORA_ERR_OK);
            ASSERT_FALSE(watch.stalled()) << "the stream stalled after " << x.size() << " samples";
            if (got == 0) {
                if (last) return;
                continue;
            }
            ASSERT_GE(first, x.size()) << "time stamps go back";
            x.resize(size_t(first), kGap);
            x.insert(x.end(), chunk.begin(), chunk.begin() + got);
            watch.progress(x.size());
        }
    }

    // Reads on from sample `from` (the start of a stimulus) until the
    // library's leak box has ended and four segments more have come, or the
    // stimulus had all the time it may take to play.
    void readUntilPlayed(okapi_rig::StallWatch& watch, long from) {
        std::vector<int> before;
        for (long i = 0; i < from; ++i)
            if (x[size_t(i)] != kGap) before.push_back(x[size_t(i)]);
        ASSERT_FALSE(before.empty());
        std::nth_element(before.begin(), before.begin() + long(before.size() / 2), before.end());
        const int base = before[before.size() / 2];
        const long bound = from + long(watch.lead()) + kPlaysWithin * segment;
        for (long until = from + segment; until <= bound; until += segment) {
            ASSERT_NO_FATAL_FAILURE(readUntil(watch, until));
            if (long(x.size()) < until) return;  // the acquisition ended
            const std::vector<Box> library =
                runsOf(x, [&](long i) { return i >= from && x[size_t(i)] < base - leakCounts / 2; });
            if (!library.empty() && library.back().end + 4 * segment <= long(x.size())) return;
        }
    }

    // The median of the samples read into base; false when there are none.
    bool median(int& base) const {
        std::vector<int> valid;
        for (int v : x)
            if (v != kGap) valid.push_back(v);
        if (valid.empty()) return false;
        std::nth_element(valid.begin(), valid.begin() + long(valid.size() / 2), valid.end());
        base = valid[valid.size() / 2];
        return true;
    }

    // Where the library subtracted its leak, and where the device's current stepped.
    void boxes(std::vector<Box>& library, std::vector<Box>& device) {
        int base = 0;
        ASSERT_TRUE(median(base));
        library = runsOf(x, [&](long i) { return x[size_t(i)] < base - leakCounts / 2; });
        std::vector<int> residual = x;
        for (const Box& b : library)
            for (long i = b.begin; i < b.end; ++i) residual[size_t(i)] += leakCounts;
        int peak = 0;
        for (int v : residual)
            if (v != kGap) peak = std::max(peak, std::abs(v - base));
        // The 1 nA step is well clear of the ADC's resolution and of the leak.
        ASSERT_GT(peak, 20) << "the device's step does not show";
        ASSERT_LT(peak, leakCounts / 3) << "the device's step hides the leak";
        // The head's filter rounds the device's edges: each edge is where the
        // response leaves the level it had, by 1 % of the step.
        const std::vector<Box> halves =
            runsOf(residual, [&](long i) { return std::abs(residual[size_t(i)] - base) > peak / 2; });
        for (const Box& b : halves) {
            const double level = residual[size_t((b.begin + b.end) / 2)] - base;
            auto fraction = [&](long i) {
                const int v = residual[size_t(std::clamp<long>(i, 0, long(x.size()) - 1))];
                return v == kGap ? 0.0 : (v - base) / level;
            };
            Box edge = b;
            while (edge.begin > 0 && fraction(edge.begin - 1) > 0.01) --edge.begin;
            edge.end = (b.begin + b.end) / 2;
            while (edge.end < b.end && fraction(edge.end) > 0.99) ++edge.end;
            device.push_back(edge);
        }
    }

    void expectAligned() {
        std::vector<Box> library, device;
        ASSERT_NO_FATAL_FAILURE(boxes(library, device));
        ASSERT_FALSE(device.empty()) << "the device played no step";
        ASSERT_EQ(library.size(), device.size()) << "leak boxes " << library << ", device steps " << device;
        for (size_t k = 0; k < library.size(); ++k) {
            EXPECT_NEAR(library[k].begin, device[k].begin, kTolerance)
                << "leak boxes " << library << ", device steps " << device;
            EXPECT_NEAR(library[k].end, device[k].end, kTolerance)
                << "leak boxes " << library << ", device steps " << device;
            EXPECT_NEAR(library[k].end - library[k].begin, segment, 1);
        }
    }

    // Neither a leak box of the library nor a step of the device shows.
    void expectNothingPlayed() {
        int base = 0;
        ASSERT_TRUE(median(base));
        int peak = 0;
        for (int v : x)
            if (v != kGap) peak = std::max(peak, std::abs(v - base));
        EXPECT_LE(peak, 20) << "a leak box or a device step, with no stimulus played";
    }

    static constexpr long kTolerance = 1;
    int h = -1;
    pelmora_hw_props props{};
    long segment = 0;
    int leakCounts = 0;
    std::vector<int> x;
};

TEST_P(CommandTerms, EpisodicLeakFollowsTheDevicesStep) {
    {
        okapi_rig::StallWatch watch(h, kStallLimit, GetParam().serial);
        ASSERT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);
        watch.started();
        ASSERT_NO_FATAL_FAILURE(readUntil(watch, 20 * segment));
    }
    ASSERT_NO_FATAL_FAILURE(expectAligned());
}

TEST_P(CommandTerms, FreeRunLeakFollowsAStimulusStartedInside) {
    // The Salvine's stream has no frame headers to mark where a start takes
    // effect: a start inside it is accepted, but nothing is sent or played.
    const bool playsInside = std::string(GetParam().name) != "Salvine";
    {
        okapi_rig::StallWatch watch(h, kStallLimit, GetParam().serial);
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
        watch.started();
        ASSERT_NO_FATAL_FAILURE(readUntil(watch, 2 * segment));
        ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, false, 1), PELMORA_ERR_OK);
        ASSERT_NO_FATAL_FAILURE(readUntilPlayed(watch, long(x.size())));
    }
    if (!playsInside) {
        ASSERT_NO_FATAL_FAILURE(expectNothingPlayed());
        return;
    }
    ASSERT_NO_FATAL_FAILURE(expectAligned());
}

INSTANTIATE_TEST_SUITE_P(Models, CommandTerms, ::testing::ValuesIn(kRigs),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

}  // namespace
