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
#include <thread>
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
        while (long(x.size()) < until) {
            bool last = false;
            ASSERT_NO_FATAL_FAILURE(readSome(watch, &last, 4096));
            if (last) return;
            watch.progress(x.size());
        }
    }

    // One read of channel 0 into x, of `size` samples (a read waits for them
    // all); *ended: nothing came and the acquisition has no more to give.
    // Leaves the board's pace as it is.
    void readSome(okapi_rig::StallWatch& watch, bool* ended = nullptr, size_t size = 1024) {
        std::vector<short> chunk(size);
        unsigned got = 0;
        unsigned long long first = 0;
        bool last = false;
        ASSERT_EQ(pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &got, &first, &last),
                  PELMORA_ERR_OK);
        ASSERT_FALSE(watch.stalled()) << "the stream stalled after " << x.size() << " samples";
        if (ended) *ended = got == 0 && last;
        if (got == 0) return;
        ASSERT_GE(first, x.size()) << "time stamps go back";
        x.resize(size_t(first), kGap);
        x.insert(x.end(), chunk.begin(), chunk.begin() + got);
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
    // effect: the library places it at the rows read when its word goes out,
    // and the device, converting ahead of the reads, starts it within the rows
    // its clock ran ahead (here at most the pacing lead). Placed exactly where
    // the board's clock is held: okapi_salvine_start_mt_test.
    const bool placedAtTheReads = std::string(GetParam().name) == "Salvine";
    unsigned long long lead = 0;
    {
        okapi_rig::StallWatch watch(h, kStallLimit, GetParam().serial);
        lead = watch.lead();
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
        watch.started();
        ASSERT_NO_FATAL_FAILURE(readUntil(watch, 2 * segment));
        ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, false, 1), PELMORA_ERR_OK);
        ASSERT_NO_FATAL_FAILURE(readUntilPlayed(watch, long(x.size())));
    }
    if (placedAtTheReads) {
        std::vector<Box> library, device;
        ASSERT_NO_FATAL_FAILURE(boxes(library, device));
        ASSERT_EQ(library.size(), 1u) << "leak boxes " << library << ", device steps " << device;
        ASSERT_EQ(device.size(), 1u) << "leak boxes " << library << ", device steps " << device;
        EXPECT_GE(device[0].begin, library[0].begin - kTolerance) << "leak boxes " << library << ", device steps " << device;
        EXPECT_LE(device[0].begin, library[0].begin + long(lead)) << "leak boxes " << library << ", device steps " << device;
        EXPECT_NEAR(library[0].end - library[0].begin, segment, 1);
        EXPECT_NEAR(device[0].end - device[0].begin, segment, kTolerance);
        return;
    }
    ASSERT_NO_FATAL_FAILURE(expectAligned());
}

// ---- Stops inside the stream ------------------------------------------------------------

// A stimulus stopped while the stream runs: the device returns to its holding
// level at some row, and the library's leak box ends at that row too. The
// step is long; holds of the board's clock (never timing) place each stop.
class StimulusStop : public CommandTerms {
protected:
    void SetUp() override {
        CommandTerms::SetUp();
        if (HasFatalFailure() || GetParam().nixo) return;
        // One step of at least 40000 samples, 0.5 s at the least: a stop placed
        // half way, within a few reads, falls well inside it.
        const double seconds = std::max(0.5, 40000 * props.sample_period_min);
        const pelmora_stimulus_segment step[] = {{PELMORA_SEGMENT_SET, kStep, 0, seconds, 0, 0}};
        ASSERT_EQ(pelmora_stimulus_set(h, step, 1, 1, 1, 0), PELMORA_ERR_OK);
        stepLength = long(seconds / props.sample_period_min + 0.5);
    }
    bool headerModel() const {
        const int m = props.hw_model;
        return m == PELMORA_HW_MODEL_ZUK || m == PELMORA_HW_MODEL_GORLANDE || m == PELMORA_HW_MODEL_MERIDO ||
               m == PELMORA_HW_MODEL_BELNOR || m == PELMORA_HW_MODEL_OBRIVAN;
    }
    void holdAt(double row) { pelmoraSim_Set(GetParam().serial, "hold_row", row); }
    // Holds the board's clock where it is and reads until the library has
    // delivered what the board made, up to a read's worth.
    void freeze(okapi_rig::StallWatch& watch) {
        const double clock = pelmoraSim_Get(GetParam().serial, "stream_rows");
        holdAt(clock);
        const long until = std::max(0L, long(clock) - kRead);
        for (long n = long(x.size()); n < until; n = long(x.size())) {
            ASSERT_NO_FATAL_FAILURE(readSome(watch));
        }
        frozenAt = long(clock);
    }
    // Reads until the library's leak box has begun; its first sample.
    long readToBox(okapi_rig::StallWatch& watch) {
        const long from = long(x.size());
        for (;;) {
            for (long i = from; i < long(x.size()); ++i)
                if (x[size_t(i)] != kGap && x[size_t(i)] < baseLevel() - leakCounts / 2) return i;
            EXPECT_LT(long(x.size()), from + 4 * stepLength) << "no leak box began";
            if (long(x.size()) >= from + 4 * stepLength) return -1;
            readSome(watch);
            if (HasFatalFailure()) return -1;
        }
    }
    int baseLevel() const {
        int base = 0;
        median(base);
        return base;
    }
    // The device's steps and the library's boxes coincide, edge for edge;
    // stopped, within the step's length.
    void expectStoppedAligned(bool played, bool stoppedInside) {
        std::vector<Box> library, device;
        if (!played) {
            ASSERT_NO_FATAL_FAILURE(boxesOrNone(library, device));
        } else {
            ASSERT_NO_FATAL_FAILURE(boxes(library, device));
        }
        ASSERT_EQ(library.size(), device.size()) << "leak boxes " << library << ", device steps " << device;
        ASSERT_LE(library.size(), 1u) << "leak boxes " << library << ", device steps " << device;
        if (played) {
            EXPECT_EQ(device.size(), 1u) << "the device played no step";
        }
        for (size_t k = 0; k < library.size(); ++k) {
            EXPECT_NEAR(library[k].begin, device[k].begin, kTolerance)
                << "leak boxes " << library << ", device steps " << device;
            EXPECT_NEAR(library[k].end, device[k].end, kTolerance)
                << "leak boxes " << library << ", device steps " << device;
            if (stoppedInside) {
                EXPECT_LT(library[k].end - library[k].begin, stepLength - kRead) << "the stop came after the step";
            } else {
                EXPECT_NEAR(library[k].end - library[k].begin, stepLength, 1);
            }
        }
    }
    // As boxes(), but a record without any step passes with none on either side.
    void boxesOrNone(std::vector<Box>& library, std::vector<Box>& device) {
        const int base = baseLevel();
        library = runsOf(x, [&](long i) { return x[size_t(i)] < base - leakCounts / 2; });
        bool stepped = !library.empty();
        for (int v : x)
            if (v != kGap && std::abs(v - base) > 20) stepped = true;
        if (stepped) {
            ASSERT_NO_FATAL_FAILURE(boxes(library, device));
        }
    }
    void readsInFlight(unsigned count) {
        std::vector<char> text(1 << 20);
        for (;;) {
            const size_t n = pelmoraSim_Journal(GetParam().serial, text.data(), text.size());
            const std::string journal(text.data(), std::min(n, text.size()));
            unsigned reads = 0;
            for (size_t at = journal.find("read 0xa0"); at != std::string::npos; at = journal.find("read 0xa0", at + 1))
                ++reads;
            if (reads >= count) return;
            std::this_thread::yield();
        }
    }

    // Rows that a read of the library may take at once, a frame included.
    static constexpr long kRead = 4096;
    long stepLength = 0;
    long frozenAt = 0;
};

TEST_P(StimulusStop, TheLeakBoxEndsWhereTheDeviceStops) {
    if (GetParam().nixo) GTEST_SKIP() << "the FPGA boards' stop";
    enum Order { OnTheFirstFrame, InsideTheStep, AfterTheStep, InsideAStepStartedInside, RightAfterAStartInside };
    for (Order order : {OnTheFirstFrame, InsideTheStep, AfterTheStep, InsideAStepStartedInside, RightAfterAStartInside}) {
        SCOPED_TRACE(order == OnTheFirstFrame            ? "stopped while the first frame is read"
                     : order == InsideTheStep            ? "stopped inside the step"
                     : order == AfterTheStep             ? "stopped after the step"
                     : order == InsideAStepStartedInside ? "stopped inside a step started inside the stream"
                                                         : "stopped right after a start inside the stream");
        if (order == InsideAStepStartedInside && !headerModel()) continue;
        x.clear();
        const bool withStream = order == OnTheFirstFrame || order == InsideTheStep || order == AfterTheStep;
        // Right after its start, the stop reaches the device before any frame marks it.
        const bool played = order != RightAfterAStartInside;
        {
            okapi_rig::StallWatch watch(h, kStallLimit, GetParam().serial);
            if (order == OnTheFirstFrame) {
                holdAt(0);
                pelmoraSim_ClearJournal(GetParam().serial);
            } else if (order == InsideTheStep) {
                holdAt(double(stepLength / 2));
            }
            ASSERT_EQ(pelmora_acquire_start(h, 1, true, withStream, false, false), PELMORA_ERR_OK);
            long stopAfter = 0;  // the library's samples read before the stop, the board held
            switch (order) {
            case OnTheFirstFrame:
                // The first read waits for the board: the stop comes while it is in flight.
                readsInFlight(1);
                break;
            case InsideTheStep:
                stopAfter = stepLength / 2 - kRead;
                break;
            case AfterTheStep:
                ASSERT_NO_FATAL_FAILURE(readUntil(watch, stepLength + 2 * segment));
                break;
            case InsideAStepStartedInside:
            case RightAfterAStartInside:
                ASSERT_NO_FATAL_FAILURE(readUntil(watch, 2 * segment));
                ASSERT_NO_FATAL_FAILURE(freeze(watch));
                ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, false, 1), PELMORA_ERR_OK);
                if (order == RightAfterAStartInside) break;
                {
                    // The device starts within a read and a frame of the frozen clock.
                    const long latest = frozenAt + 2 * kRead;
                    holdAt(double(latest + stepLength / 2));
                    const long box = readToBox(watch);
                    ASSERT_GE(box, 0);
                    stopAfter = latest + stepLength / 2 - kRead;
                }
                break;
            }
            for (long n = long(x.size()); n < stopAfter; n = long(x.size())) {
                ASSERT_NO_FATAL_FAILURE(readSome(watch));
            }
            ASSERT_EQ(pelmora_acquire_stop_stimulus(h, 0, false), PELMORA_ERR_OK);
            // Paced again; read on until the whole step would have ended twice over.
            watch.progress(x.size());
            ASSERT_NO_FATAL_FAILURE(readUntil(watch, long(x.size()) + 2 * stepLength + 4 * segment));
        }
        // The board's clock runs free again: the stop waits for the read in flight.
        ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        ASSERT_NO_FATAL_FAILURE(expectStoppedAligned(played, order != AfterTheStep));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, StimulusStop, ::testing::ValuesIn(kRigs),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Models, CommandTerms, ::testing::ValuesIn(kRigs),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

}  // namespace
