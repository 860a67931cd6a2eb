// A stimulus started inside the Salvine's running stream, or while its start
// waits for the external trigger, through the built library: the start word
// goes out, and the library's leak term, the start it reports and the cell's
// own response to the command step begin at the same sample and end together.
//
// The Salvine's stream has no frame headers: the library places such a start
// at the rows it has read when its word goes out (a word asked while a read is
// in flight goes out once that read has returned). The board's clock is held
// at a read's end (a read takes 1024 rows), so that the board has converted
// nothing beyond what the library has read when the word arrives, and the
// device starts where the library places the start; never timing.
//
// The cell is a pure resistor without noise: the device's response to the
// step is a box of 1 nA; the digital leak is several times larger, so the
// library's box shows on its own and, added back, leaves the device's box.
//
// Axes: the Salvine is the one board whose in-stream start is placed so (the
// other models mark their starts in frame headers, or start their stimulus
// with their acquisition only); its one- and two-channel variants (a row
// spans the channels). A pair is left out: each unit places its own start and
// the pair only hands it on. Before the stream the word goes out as it always
// did (ok_stimulus_start_mt_test); a stop right after such a start drops it
// (okapi_command_terms_mt_test). The parse thread's progress is no axis: the
// start is kept by its row until the parse reaches it, and the parse never
// runs ahead of the rows read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "leak_boxes.h"
#include "okapi_rig.h"
#include "pelmora_amp.h"
#include "support/bounded_wait.h"

namespace {

struct Rig {
    const char* name;
    const char* serial;
};

const char* const kDevices =
    "fpga serial=SALV0001 type=1 flags=1 cell=open rs=50e6 seal=1e15 cpip=0 noise=0\n"
    "fpga serial=SALV0002 type=1 flags=2 cell=open rs=50e6 seal=1e15 cpip=0 noise=0\n";

const Rig kRigs[] = {{"OneChannel", "SALV0001"}, {"TwoChannels", "SALV0002"}};

enum class When { InsideTheStream, DuringTheTriggerWait };

struct Case {
    const char* name;
    When when;
    bool freeRun;            // a continuous acquisition, else one that ends after the stimulus's length
    unsigned readsBefore;    // inside the stream: the reads the library has made when the start is asked
    bool continuousStimulus; // the start's continuous argument
};

const Case kCases[] = {
    {"FreeRunDuringTheFirstRead", When::InsideTheStream, true, 0, false},
    {"FreeRunInsideTheStream", When::InsideTheStream, true, 3, false},
    {"FreeRunInsideTheStreamContinuous", When::InsideTheStream, true, 3, true},
    {"EpisodicDuringTheFirstRead", When::InsideTheStream, false, 0, false},
    {"FreeRunDuringTheTriggerWait", When::DuringTheTriggerWait, true, 0, false},
    {"EpisodicDuringTheTriggerWait", When::DuringTheTriggerWait, false, 0, false},
};

constexpr long kReadRows = 1024;  // the rows of one of the library's reads
constexpr double kStep = 0.05;    // volts
constexpr long kTolerance = 1;    // the head's filter rounds the device's edges
constexpr std::chrono::seconds kStallLimit(60);

using leak_boxes::Box;
using leak_boxes::kGap;
using leak_boxes::runsOf;
using leak_boxes::operator<<;

// Stimulus starts as the library reports them.
std::mutex reported_mutex;
std::vector<std::pair<int, unsigned long long>> reported;

void onStimulus(int, int stimulus, unsigned long long sample) {
    std::lock_guard<std::mutex> lock(reported_mutex);
    reported.emplace_back(stimulus, sample);
}

std::string journalOf(const char* serial) {
    std::vector<char> text(1 << 22);
    const size_t n = pelmoraSim_Journal(serial, text.data(), text.size());
    return std::string(text.data(), std::min(n, text.size()));
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class SalvineStart : public ::testing::TestWithParam<std::tuple<Rig, Case>> {
protected:
    const Rig& rig() const { return std::get<0>(GetParam()); }
    const Case& kase() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(okapi_rig::useDevices("okapi_salvine_start_", kDevices));
        ASSERT_NO_FATAL_FAILURE(okapi_rig::openDevice(rig().serial, false, 400, &h));
        pelmora_hw_props props{};
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_chan_set_source(h, 0, 1), PELMORA_ERR_OK);  // the head
        ASSERT_EQ(pelmora_stimulus_set_hold(h, 0.0, 0), PELMORA_ERR_OK);
        // The step, then as long at the holding level.
        const pelmora_stimulus_segment segments[] = {
            {PELMORA_SEGMENT_SET, kStep, 0, 0.1, 0, 0},
            {PELMORA_SEGMENT_SET, 0.0, 0, 0.1, 0, 0},
        };
        ASSERT_EQ(pelmora_stimulus_set(h, segments, 2, 1, 1, 0), PELMORA_ERR_OK);
        stepLength = long(0.1 / props.sample_period_min + 0.5);
        double scale = 0;
        ASSERT_EQ(pelmora_acquire_i2d_scale(h, 0, &scale), PELMORA_ERR_OK);
        ASSERT_GT(scale, 0);
        ASSERT_EQ(pelmora_chan_set_digital_leak(h, 0, kLeakCounts * scale / kStep), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_chan_set_digital_leak_enable(h, 0, true), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_stimulus_set_callback(h, onStimulus), PELMORA_ERR_OK);
        {
            std::lock_guard<std::mutex> lock(reported_mutex);
            reported.clear();
        }
        // A full FIFO holds the board's clock rather than overflow.
        pelmoraSim_Set(rig().serial, "paced", 1);
    }
    void TearDown() override {
        // However the test ends, the board goes on, the trigger comes and
        // every thread is joined.
        pelmoraSim_Set(rig().serial, "hold_row", -1);
        pelmoraSim_Set(rig().serial, "trigger", 1);
        if (starter.joinable()) starter.join();
        pelmoraSim_Set(rig().serial, "trigger", 0);
        if (h >= 0) {
            EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
    }

    void holdAt(long row) { pelmoraSim_Set(rig().serial, "hold_row", double(row)); }
    bool waitForJournal(const std::string& what, size_t count) {
        return pelmora_test::spinUntil([&] { return countOf(journalOf(rig().serial), what) >= count; });
    }
    void startStimulus() {
        ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, kase().continuousStimulus, 1), PELMORA_ERR_OK);
    }

    // Reads channel 0 (counts) into x at the samples' time stamps until x
    // reaches `until` samples or the acquisition has no more to give.
    void readUntil(okapi_rig::StallWatch& watch, long until) {
        std::vector<short> chunk(1024);
        while (long(x.size()) < until) {
            unsigned got = 0;
            unsigned long long first = 0;
            bool last = false;
            ASSERT_EQ(pelmora_acquire_read_i(h, 0, int(chunk.size()), chunk.data(), &got, &first, &last),
                      PELMORA_ERR_OK);
            ASSERT_FALSE(watch.stalled()) << "the stream stalled after " << x.size() << " samples";
            if (got == 0 && last) return;
            if (got == 0) continue;
            ASSERT_GE(first, x.size()) << "time stamps go back";
            x.resize(size_t(first), kGap);
            x.insert(x.end(), chunk.begin(), chunk.begin() + got);
            watch.progress(x.size());
        }
    }

    // The library's leak boxes, and where the device's response steps (each
    // edge where the response leaves its level by 1 % of the step), measured
    // from the level of the last sample, long after the step.
    void boxes(std::vector<Box>& library, std::vector<Box>& device) {
        ASSERT_FALSE(x.empty());
        const int base = x.back();
        leak_boxes::find(x, base, kLeakCounts, library, device);
    }

    static constexpr int kLeakCounts = 12000;
    int h = -1;
    long stepLength = 0;
    std::vector<int> x;
    std::thread starter;
    std::atomic<int> start_code{-1};
};

TEST_P(SalvineStart, TheTermsAndTheReportedStartFollowTheDevice) {
    const Case& c = kase();
    const char* serial = rig().serial;
    long startRow = 0;  // where the library places the start, and the device makes it
    if (c.when == When::DuringTheTriggerWait) {
        starter = std::thread([this, &c] { start_code = pelmora_acquire_start(h, 1, c.freeRun, false, false, true); });
        ASSERT_TRUE(pelmora_test::spinUntil([&] { return pelmoraSim_Get(serial, "streaming") == 1.0; }));
        ASSERT_NO_FATAL_FAILURE(startStimulus());
        ASSERT_TRUE(waitForJournal("stim-start mask=0x0001", 1)) << "the start word was never sent";
        pelmoraSim_Set(serial, "trigger", 1);
        starter.join();
        ASSERT_EQ(start_code.load(), PELMORA_ERR_OK);
    } else {
        // The library's read after `readsBefore` whole ones waits at the held clock.
        holdAt(long(c.readsBefore) * kReadRows);
        pelmoraSim_ClearJournal(serial);
        ASSERT_EQ(pelmora_acquire_start(h, 1, c.freeRun, false, false, false), PELMORA_ERR_OK);
        ASSERT_TRUE(waitForJournal("read 0xa0", c.readsBefore + 1)) << "the library never read";
        // Asked while that read is in flight: the word goes out once it has returned.
        ASSERT_NO_FATAL_FAILURE(startStimulus());
        startRow = long(c.readsBefore + 1) * kReadRows;
        holdAt(startRow);
        ASSERT_TRUE(waitForJournal("stim-start mask=0x0001", 1)) << "the start word was never sent";
    }
    pelmoraSim_Set(serial, "hold_row", -1);
    {
        okapi_rig::StallWatch watch(h, kStallLimit);
        watch.started();
        // The step and well after it (an episodic acquisition ends after the stimulus's length).
        ASSERT_NO_FATAL_FAILURE(readUntil(watch, startRow + 4 * stepLength));
    }
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);

    {
        std::lock_guard<std::mutex> lock(reported_mutex);
        EXPECT_EQ(reported, (std::vector<std::pair<int, unsigned long long>>{{0, startRow}}))
            << "the starts reported";
    }
    std::vector<Box> library, device;
    ASSERT_NO_FATAL_FAILURE(boxes(library, device));
    ASSERT_EQ(library.size(), 1u) << "leak boxes " << library << ", device steps " << device;
    ASSERT_EQ(device.size(), 1u) << "leak boxes " << library << ", device steps " << device;
    EXPECT_EQ(library[0].begin, startRow) << "leak boxes " << library;
    EXPECT_EQ(library[0].end - library[0].begin, stepLength) << "leak boxes " << library;
    EXPECT_NEAR(library[0].begin, device[0].begin, kTolerance) << "leak boxes " << library << ", device steps " << device;
    EXPECT_NEAR(library[0].end, device[0].end, kTolerance) << "leak boxes " << library << ", device steps " << device;
}

INSTANTIATE_TEST_SUITE_P(Salvine, SalvineStart, ::testing::Combine(::testing::ValuesIn(kRigs), ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Rig, Case>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
