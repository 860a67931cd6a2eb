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
#include <optional>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "leak_boxes.h"
#include "okapi_rig.h"
#include "pelmora_amp.h"
#include "support/bounded_wait.h"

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

constexpr double kStep = 0.05;  // the command step, volts
// A stream whose reads and device clock stand still for this long, once it
// has started, has stalled.
constexpr std::chrono::seconds kStallLimit(20);
// The same for a board run ahead of real time: its clock waits at the pace
// lead from the start, so only the reads show progress, and a read of the
// widest boards (every channel simulated and parsed) takes tens of seconds
// on a starved machine under the sanitizers.
constexpr std::chrono::seconds kAheadStallLimit(120);
// A stimulus started inside a free run plays within this many segments of
// samples after the device's clock reached the start (which a paced board
// reaches within the pacing lead of the samples read).
constexpr long kPlaysWithin = 40;
// The pace lead of a stream that starts or stops a stimulus inside it: a
// read of 4096 samples, the largest frame (3072 rows), a transfer and what a
// channel holds back around a stop, with room to spare. With the full lead,
// 65536 rows on most boards, a stimulus started inside would play that far
// after the reads, and a board run a lead ahead would have a wide board make
// and the library parse all those rows first.
constexpr unsigned long long kStartLead = 12288;

using leak_boxes::Box;
using leak_boxes::kGap;
using leak_boxes::runsOf;
using leak_boxes::operator<<;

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

    // Runs the board far ahead of real time while it lives, for a stream that
    // a StallWatch paces from its start (the Nixo's pace is in its line).
    // Made after the watch, it ends first: before the watch releases the
    // board's clock, the board is set to make kReleasedWords words a second,
    // so that the read in flight, which the acquisition's stop waits for,
    // soon has its rows, while the board makes few rows more for the library
    // to parse before the stop (a stop waits for all the board made).
    class RunAhead {
    public:
        RunAhead(const Rig& rig, const pelmora_hw_props& props) : rig_(rig), props_(props) {
            if (!rig_.nixo) set(okapi_rig::kPacedBoardSpeed);
        }
        ~RunAhead() {
            if (rig_.nixo) return;
            const double wordsPerSecond = std::max(1, props_.nchans) / props_.sample_period_min;
            set(std::clamp(100.0 * kReleasedWords / wordsPerSecond, 1.0, double(okapi_rig::kPacedBoardSpeed)));
        }
        RunAhead(const RunAhead&) = delete;
        RunAhead& operator=(const RunAhead&) = delete;

    private:
        static constexpr double kReleasedWords = 4e6;
        void set(double speed) { EXPECT_EQ(pelmoraSim_Set(rig_.serial, "speed", speed), 0); }
        const Rig& rig_;
        const pelmora_hw_props& props_;
    };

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

    static constexpr long kReadSize = 1024;  // the samples of one readSome
    // One read of channel 0 into x, of `size` samples (a read waits for them
    // all); *ended: nothing came and the acquisition has no more to give.
    // Leaves the board's pace as it is; counts as the stream's progress.
    void readSome(okapi_rig::StallWatch& watch, bool* ended = nullptr, size_t size = kReadSize) {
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
        // Reads that go on while the board sits at a hold are no stall.
        watch.progressHeld(x.size());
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
    // With upperBase, of the samples in the upper half of their range only
    // (the baseline, in a record that the leak box may fill mostly).
    bool median(int& base) const {
        std::vector<int> valid;
        for (int v : x)
            if (v != kGap) valid.push_back(v);
        if (valid.empty()) return false;
        if (upperBase) {
            const auto [low, high] = std::minmax_element(valid.begin(), valid.end());
            const int mid = *low + (*high - *low) / 2;
            valid.erase(std::remove_if(valid.begin(), valid.end(), [&](int v) { return v < mid; }), valid.end());
        }
        std::nth_element(valid.begin(), valid.begin() + long(valid.size() / 2), valid.end());
        base = valid[valid.size() / 2];
        return true;
    }

    // Where the library subtracted its leak, and where the device's current stepped.
    void boxes(std::vector<Box>& library, std::vector<Box>& device) {
        int base = 0;
        ASSERT_TRUE(median(base));
        leak_boxes::find(x, base, leakCounts, library, device);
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
    bool upperBase = false;
    int h = -1;
    pelmora_hw_props props{};
    long segment = 0;
    int leakCounts = 0;
    std::vector<int> x;
};

TEST_P(CommandTerms, EpisodicLeakFollowsTheDevicesStep) {
    {
        okapi_rig::StallWatch watch(h, kAheadStallLimit, GetParam().serial);
        const RunAhead ahead(GetParam(), props);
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
    // Its board keeps its pace: run ahead, the device's start would fall a
    // whole lead past the rows the test reads.
    const bool placedAtTheReads = std::string(GetParam().name) == "Salvine";
    unsigned long long lead = 0;
    {
        okapi_rig::StallWatch watch(h, placedAtTheReads ? kStallLimit : kAheadStallLimit, GetParam().serial,
                                    placedAtTheReads ? ~0ull : kStartLead);
        std::optional<RunAhead> ahead;
        if (!placedAtTheReads) ahead.emplace(GetParam(), props);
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
// level at some row, and the library's leak box ends at that row too, in a
// free run and in an episodic acquisition, whether the stop only tells the
// device (continuous true) or also finishes the channels. Holds of the board's
// clock (never timing) place each stop; the step is as long as the placing
// needs, and each run reads on only a little past the stop.
// (A procedure's probe run has no call of its own here: the channel's
// side of it is tested with the channel.)
class StimulusStop : public CommandTerms {
protected:
    void SetUp() override {
        CommandTerms::SetUp();
        if (HasFatalFailure() || GetParam().nixo) return;
        // A stop placed half way, after a start that a read and a frame may
        // delay, falls well inside the step: 8 reads long. The holding level
        // before it, shorter than the first read, is the baseline of an
        // episodic record that ends with the stop.
        const double period = props.sample_period_min;
        const double seconds = 8 * kRead * period;
        const pelmora_stimulus_segment step[] = {{PELMORA_SEGMENT_SET, 0.0, 0, kBefore * period, 0, 0},
                                                 {PELMORA_SEGMENT_SET, kStep, 0, seconds, 0, 0}};
        ASSERT_EQ(pelmora_stimulus_set(h, step, 2, 1, 1, 0), PELMORA_ERR_OK);
        stepLength = long(seconds / period + 0.5);
        upperBase = true;
    }
    bool headerModel() const {
        const int m = props.hw_model;
        return m == PELMORA_HW_MODEL_ZUK || m == PELMORA_HW_MODEL_GORLANDE || m == PELMORA_HW_MODEL_MERIDO ||
               m == PELMORA_HW_MODEL_BELNOR || m == PELMORA_HW_MODEL_OBRIVAN;
    }
    void holdAt(double row) { pelmoraSim_Set(GetParam().serial, "hold_row", row); }
    // Reads until x holds `until` samples (or the acquisition ends), the
    // board's clock held at `row` but never further ahead of the reads than
    // the watch's pace lead, which the raw ring holds.
    void readHeldAt(okapi_rig::StallWatch& watch, long row, long until) {
        for (;;) {
            holdAt(double(std::min<long>(row, long(x.size()) + long(watch.lead()))));
            // A read waits for all it asks: none that would reach past `until`.
            if (long(x.size()) + kReadSize > until) return;
            bool ended = false;
            ASSERT_NO_FATAL_FAILURE(readSome(watch, &ended));
            if (ended) return;
        }
    }
    // Holds the board's clock where it is and reads until the library has
    // delivered what the board made, up to a read's worth.
    void freeze(okapi_rig::StallWatch& watch) {
        const double clock = pelmoraSim_Get(GetParam().serial, "stream_rows");
        holdAt(clock);
        const long until = std::max(0L, long(clock) - kHeldBack);
        for (long n = long(x.size()); n + kReadSize <= until; n = long(x.size())) {
            ASSERT_NO_FATAL_FAILURE(readSome(watch));
        }
    }
    // Reads until the library's leak box has begun; its first sample.
    long readToBox(okapi_rig::StallWatch& watch) {
        const long from = long(x.size());
        for (;;) {
            // Once a read: the time between the reads of a held board counts
            // toward a stall, and a median over all samples read is slow.
            const int base = baseLevel();
            for (long i = from; i < long(x.size()); ++i)
                if (x[size_t(i)] != kGap && x[size_t(i)] < base - leakCounts / 2) return i;
            EXPECT_LT(long(x.size()), from + 4 * stepLength) << "no leak box began";
            if (long(x.size()) >= from + 4 * stepLength) return -1;
            // Paced only: what the library holds back after a start inside
            // a frozen board (the rows up to its mark, a frame of every
            // channel on the widest boards) may reach past any nearer hold.
            // The stop is placed at the rows read, so the board running
            // ahead leaves it inside the step.
            holdAt(double(long(x.size()) + long(watch.lead())));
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
    // Waits until the journal shows count sample reads asked.
    void readsInFlight(unsigned count) {
        std::vector<char> text(1 << 20);
        ASSERT_TRUE(pelmora_test::spinUntil([&] {
            const size_t n = pelmoraSim_Journal(GetParam().serial, text.data(), text.size());
            const std::string journal(text.data(), std::min(n, text.size()));
            unsigned reads = 0;
            for (size_t at = journal.find("read 0xa0"); at != std::string::npos; at = journal.find("read 0xa0", at + 1))
                ++reads;
            return reads >= count;
        })) << "the library never read";
    }
    // The clock of a board whose watch holds it at its lead, run there at
    // once (as on a host that fell a lead behind), then back at its pace.
    void runToTheLead(okapi_rig::StallWatch& watch) {
        const char* serial = GetParam().serial;
        const double lead = double(long(x.size()) + long(watch.lead()));
        pelmoraSim_Set(serial, "speed", okapi_rig::kPacedBoardSpeed);
        const bool there = pelmora_test::spinUntil(
            [&] { return pelmoraSim_Get(serial, "stream_rows") >= lead || watch.stalled(); });
        pelmoraSim_Set(serial, "speed", std::min(GetParam().speed, okapi_rig::kMaxBoardSpeed));
        ASSERT_TRUE(there) << "the board's clock never reached the lead";
        ASSERT_FALSE(watch.stalled()) << "the stream stalled after " << x.size() << " samples";
    }

    // Rows that a read of the library may take at once, a frame included.
    static constexpr long kRead = 2048;
    // Rows of a held board that the library may not have delivered yet: the
    // transfer in flight, its frame and what a channel holds back.
    static constexpr long kHeldBack = 4096;
    static constexpr long kBefore = 256;  // rows at the holding level before the step
    long stepLength = 0;
};

TEST_P(StimulusStop, TheLeakBoxEndsWhereTheDeviceStops) {
    if (GetParam().nixo) GTEST_SKIP() << "the FPGA boards' stop";
    enum Order { OnTheFirstFrame, InsideTheStep, AfterTheStep, InsideAStepStartedInside, RightAfterAStartInside };
    struct Case {
        bool episodic;    // else a free run
        Order order;
        bool continuous;  // the stop's argument: true tells only the device
        // Before a start inside: the board has run its whole pace lead ahead
        // of the reads (a slow host), so the start comes a lead further on.
        bool ranAhead = false;
    };
    // The stimulus starts with the acquisition or, in a free run, inside it;
    // an episodic acquisition ends with its step, so a stop after the step
    // or in a step started inside has no episodic row.
    const Case cases[] = {
        {false, OnTheFirstFrame, false},  {false, InsideTheStep, false},           {false, InsideTheStep, true},
        {false, AfterTheStep, false},     {false, InsideAStepStartedInside, false}, {false, RightAfterAStartInside, false},
        {false, InsideAStepStartedInside, false, true},
        {true, OnTheFirstFrame, false},   {true, OnTheFirstFrame, true},           {true, InsideTheStep, false},
        {true, InsideTheStep, true},
    };
    for (const Case& c : cases) {
        const Order order = c.order;
        SCOPED_TRACE(std::string(c.episodic ? "episodic, " : "free run, ") + (c.ranAhead ? "board a lead ahead, " : "") +
                     (c.continuous ? "continuous stop, " : "finishing stop, ") +
                     (order == OnTheFirstFrame            ? "stopped while the first frame is read"
                      : order == InsideTheStep            ? "stopped inside the step"
                      : order == AfterTheStep             ? "stopped after the step"
                      : order == InsideAStepStartedInside ? "stopped inside a step started inside the stream"
                                                          : "stopped right after a start inside the stream"));
        if (order == InsideAStepStartedInside && !headerModel()) continue;
        x.clear();
        const bool withStream = order == OnTheFirstFrame || order == InsideTheStep || order == AfterTheStep;
        // Right after its start, the stop reaches the device before any frame
        // marks it; during the first read, before the step or inside it.
        const bool played = order != RightAfterAStartInside && order != OnTheFirstFrame;
        {
            okapi_rig::StallWatch watch(h, kStallLimit, GetParam().serial, kStartLead);
            if (order == OnTheFirstFrame) {
                holdAt(0);
                pelmoraSim_ClearJournal(GetParam().serial);
            } else if (order == InsideTheStep) {
                holdAt(0);
            }
            ASSERT_EQ(pelmora_acquire_start(h, 1, !c.episodic, withStream, false, false), PELMORA_ERR_OK);
            watch.started();
            switch (order) {
            case OnTheFirstFrame:
                // The first read waits for the board: the stop comes while it is in flight.
                ASSERT_NO_FATAL_FAILURE(readsInFlight(1));
                break;
            case InsideTheStep:
                ASSERT_NO_FATAL_FAILURE(
                    readHeldAt(watch, kBefore + stepLength / 2, kBefore + stepLength / 2 - kHeldBack));
                break;
            case AfterTheStep:
                ASSERT_NO_FATAL_FAILURE(readUntil(watch, kBefore + stepLength + segment));
                break;
            case InsideAStepStartedInside:
            case RightAfterAStartInside: {
                ASSERT_NO_FATAL_FAILURE(readUntil(watch, 2 * segment));
                if (c.ranAhead) {
                    ASSERT_NO_FATAL_FAILURE(runToTheLead(watch));
                }
                ASSERT_NO_FATAL_FAILURE(freeze(watch));
                ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, false, 1), PELMORA_ERR_OK);
                if (order == RightAfterAStartInside) break;
                // The stop is placed half way into the box once it shows.
                const long box = readToBox(watch);
                ASSERT_GE(box, 0);
                ASSERT_NO_FATAL_FAILURE(readHeldAt(watch, box + stepLength / 2, box + stepLength / 2 - kHeldBack));
                break;
            }
            }
            ASSERT_EQ(pelmora_acquire_stop_stimulus(h, 0, c.continuous), PELMORA_ERR_OK);
            // Paced again. The device takes the stop within a read of the
            // samples read (the board is held there), or before its start's
            // first mark; read on until its edge, a step that goes on and
            // the baseline after it show (an episodic acquisition whose
            // channels end with the stop ends there).
            watch.progress(x.size());
            // A start the stop failed to end begins within a read and a frame.
            const long more = kHeldBack + segment + (order == RightAfterAStartInside ? 2 * kRead + kBefore : 0);
            ASSERT_NO_FATAL_FAILURE(readUntil(watch, long(x.size()) + more));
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
