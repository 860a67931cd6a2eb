// Where the library takes a stimulus to start, against where the simulated
// board starts it, in each order of the start calls and the stream's first
// frames. The board streams its test ramp, so the digital leak term of channel
// 0 shows alone as a box: it must begin one segment after the start that the
// stimulus callback reports, and that start must be the board's.
//
// The orders are made by holding the acquisition thread at the step that
// matters (its test hook), never by timing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ok_fixture.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

using namespace ok_test;
using DariduzUVO::AcquisitionChannel;
using DariduzUVO::HardwareOpalKelly;
using DariduzUVO::Vcmd;
using Step = DariduzUVO::AcquireThread_OpalKelly::Step;

namespace {

// Stimulus starts as the notification thread reports them.
struct Starts {
    std::mutex mutex;
    std::vector<std::pair<int, unsigned long long>> list;
    std::vector<std::pair<int, unsigned long long>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
};
Starts reported;
void onStimulus(int, int stimulus, unsigned long long index) {
    std::lock_guard<std::mutex> lock(reported.mutex);
    reported.list.emplace_back(stimulus, index);
}

// Holds a thread at a step until released; arrive() returns at once after release().
class Gate {
public:
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void waitReached() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return reached_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// The boards' clock, in percent of real time: sanitized code parses a large
// board's stream more slowly than real time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr int kBoardSpeed = 5;
#else
constexpr int kBoardSpeed = 100;
#endif

constexpr int kLeakCounts = 3000;
constexpr double kStep = 0.05;
// Reading gives up on a start that has not come after this many samples.
constexpr size_t kGiveUp = 200000;

class StimulusStartTest : public BoardTest {
protected:
    void open(const std::string& line) {
        serial = line.substr(line.find("serial=") + 7);
        serial = serial.substr(0, serial.find(' '));
        useBoards(line + " signal=ramp\n");
        hw = std::make_unique<HardwareOpalKelly>(serial, 1, false);
        ASSERT_EQ(hw->init_error, 0);
        pelmoraSim_Set(serial.c_str(), "speed", kBoardSpeed);
        // Three segments of `segment` samples: 0, the step, 0.
        segment = 100;
        const double seconds = segment * hw->hw_props.sample_period_min;
        Vcmd v(hw.get());
        v.addSegment(DariduzUVO::SEGMENT_SET, 0.0, seconds, 0, 0);
        v.addSegment(DariduzUVO::SEGMENT_SET, kStep, seconds, 0, 0);
        v.addSegment(DariduzUVO::SEGMENT_SET, 0.0, seconds, 0, 0);
        v.delta_count = 1;
        v.repeat_count = 1;
        hw->setVcmd(v, 0);
        // A negative leak: the box rises from the ramp's low end rather than clip.
        ASSERT_EQ(hw->ChannelSetDigitalLeak(0, -kLeakCounts * hw->getI2DScale(0) / kStep), 0);
        ASSERT_EQ(hw->ChannelSetDigitalLeakEnable(0, true), 0);
        {
            std::lock_guard<std::mutex> lock(reported.mutex);
            reported.list.clear();
        }
        hw->stimulus_callback = onStimulus;
    }
    void TearDown() override {
        gate.release();
        if (hw) {
            hw->stopAcquire();
            hw->acquireThreadObject.testHook = nullptr;
        }
    }
    void start(int multiplier = 1) {
        const int zero = 0;
        hw->startStimulus(&zero, 1, true, false, multiplier, false);
    }
    void startFreeRun() { hw->startAcquire(1, true, false, false, false, false); }
    // Reads channel 0 on until n samples in all.
    void readTo(size_t n) {
        std::vector<short> chunk(4096);
        while (x.size() < n && hw->isAcquiring()) {
            uint64_t first = 0;
            bool last = false;
            const unsigned got = hw->acquireReadI(0, chunk.data(), int(std::min(chunk.size(), n - x.size())), &first,
                                                  &last);
            if (got == 0) continue;
            ASSERT_EQ(first, x.size()) << "a gap in the free stream";
            x.insert(x.end(), chunk.begin(), chunk.begin() + got);
        }
        ASSERT_GE(x.size(), n) << "the acquisition ended";
    }
    // Reads on until the sample `after` past the board's start of stimulus 0:
    // known at once (board), or when the library reports it (nullopt).
    void readPastStart(std::optional<unsigned long long> board, size_t after) {
        for (;;) {
            std::optional<unsigned long long> at = board;
            if (!at) {
                for (const auto& s : reported.take())
                    if (s.first == 0) at = s.second;
            }
            if (at && x.size() >= *at + after) return;
            ASSERT_LT(x.size(), kGiveUp) << "no start of stimulus 0 came";
            ASSERT_NO_FATAL_FAILURE(readTo(x.size() + 256));
        }
    }
    // Where the leak box of channel 0 begins and ends: the ramp steps by one
    // count a sample (or wraps), the box's edges by the leak.
    std::vector<size_t> edges() const {
        std::vector<size_t> out;
        for (size_t i = 1; i < x.size(); ++i) {
            const int d = std::abs(int(x[i]) - int(x[i - 1]));
            if (d > kLeakCounts / 2 && d < 2 * kLeakCounts) out.push_back(i);
        }
        return out;
    }
    void expectBoxFrom(unsigned long long startSample) {
        EXPECT_EQ(edges(), (std::vector<size_t>{size_t(startSample + segment), size_t(startSample + 2 * segment)}))
            << "start " << startSample;
    }

    std::string serial;
    std::unique_ptr<HardwareOpalKelly> hw;
    long segment = 0;
    std::vector<short> x;
    Gate gate;
};

// ---- Models whose frame headers mark the starts ---------------------------------------------

struct Board {
    const char* name;
    const char* line;
};

void PrintTo(const Board& b, std::ostream* os) { *os << b.name; }

const Board kHeaderBoards[] = {
    {"Zuk1", "fpga serial=SS000001 type=4 flags=1"},     {"Zuk4", "fpga serial=SS000002 type=4 flags=4"},
    {"Zuk130", "fpga serial=SS000003 type=4 flags=130"}, {"Gorlande1", "fpga serial=SS000004 type=5 flags=1"},
    {"Gorlande128", "fpga serial=SS000005 type=5 flags=128"},
    {"Gorlande129", "fpga serial=SS000006 type=5 flags=129"},
    {"Merido1", "fpga serial=SS000007 type=6 flags=1"},  {"Merido129", "fpga serial=SS000008 type=6 flags=129"},
    {"Belnor", "fpga serial=SS000009 type=7 flags=1"},   {"Obrivan", "fpga serial=SS000010 type=8 flags=1"},
};

class HeaderStart : public StimulusStartTest, public ::testing::WithParamInterface<Board> {
protected:
    void SetUp() override {
        StimulusStartTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(open(GetParam().line));
    }
    // The one start of stimulus 0 reported, after the acquisition ended.
    unsigned long long onlyStart() {
        hw->stopAcquire();
        std::vector<unsigned long long> at;
        for (const auto& s : reported.take())
            if (s.first == 0) at.push_back(s.second);
        EXPECT_EQ(at.size(), 1u);
        return at.empty() ? ~0ull : at.front();
    }
};

// Each order on one board, one acquisition after the other.
TEST_P(HeaderStart, EveryOrderStartsWhereTheBoardMarks) {
    enum Order { StoppedBeforeTheStream, BeforeTheStream, BeforeTheFirstFrame, InsideTheStream };
    for (Order order : {StoppedBeforeTheStream, BeforeTheStream, BeforeTheFirstFrame, InsideTheStream}) {
        SCOPED_TRACE(order == StoppedBeforeTheStream ? "started and stopped before the stream"
                     : order == BeforeTheStream      ? "started before the stream"
                     : order == BeforeTheFirstFrame  ? "started before the first frame"
                                                     : "started inside the stream");
        x.clear();
        {
            std::lock_guard<std::mutex> lock(reported.mutex);
            reported.list.clear();
        }
        Gate firstRead;
        hw->acquireThreadObject.testHook = [&firstRead, order](Step step) {
            if (step == Step::FirstRead && order == BeforeTheFirstFrame) firstRead.arrive();
        };
        if (order == BeforeTheStream || order == StoppedBeforeTheStream) start();
        if (order == StoppedBeforeTheStream) hw->stopStimulus(0, false);
        startFreeRun();
        if (order == StoppedBeforeTheStream) {
            // A stimulus stopped before the stream never plays in it.
            ASSERT_NO_FATAL_FAILURE(readTo(6 * segment));
            hw->stopAcquire();
            EXPECT_TRUE(reported.take().empty());
            EXPECT_TRUE(edges().empty());
            continue;
        }
        if (order == BeforeTheFirstFrame) {
            // The board has made no frame yet: its first header marks the start.
            firstRead.waitReached();
            start();
            firstRead.release();
        }
        if (order == InsideTheStream) {
            ASSERT_NO_FATAL_FAILURE(readTo(300));
            start();
        }
        const bool atZero = order != InsideTheStream;
        ASSERT_NO_FATAL_FAILURE(readPastStart(atZero ? std::optional<unsigned long long>(0) : std::nullopt,
                                              3 * segment + 10));
        const unsigned long long at = onlyStart();
        hw->acquireThreadObject.testHook = nullptr;
        if (atZero)
            EXPECT_EQ(at, 0u);
        else
            EXPECT_GT(at, 0u);
        expectBoxFrom(at);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, HeaderStart, ::testing::ValuesIn(kHeaderBoards),
                         [](const ::testing::TestParamInfo<Board>& info) { return std::string(info.param.name); });

// ---- The Salvine: no frame marks a start -------------------------------------------------

// Before the board's stream begins, the start word goes out and the stream's
// first sample starts the stimulus. From the moment the acquisition thread has
// started the board's stream, the word goes out between two reads and the
// channels start the stimulus at the rows read by then: there it is reported
// and its term begins. Its stop sends the stop word and releases it.
enum class SalvineOrder { BeforeTheStream, AsTheStreamStarts, InsideTheStream };

void PrintTo(SalvineOrder o, std::ostream* os) {
    *os << (o == SalvineOrder::BeforeTheStream     ? "BeforeTheStream"
            : o == SalvineOrder::AsTheStreamStarts ? "AsTheStreamStarts"
                                                   : "InsideTheStream");
}

class SalvineStart : public StimulusStartTest, public ::testing::WithParamInterface<SalvineOrder> {
protected:
    void SetUp() override {
        StimulusStartTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(open("fpga serial=SS000011 type=1 flags=2"));
        hw->device->waitForDeferredTransfers();  // the program's stop word
        pelmoraSim_ClearJournal(serial.c_str());
    }
    // The stimulus start and stop words the board received, in order.
    std::vector<std::string> stimulusWords() {
        hw->device->waitForDeferredTransfers();
        std::vector<std::string> out;
        for (const std::string& line : journal(serial))
            if (line.find("stim-") != std::string::npos) out.push_back(line.substr(line.find("stim-")));
        return out;
    }
};

TEST_P(SalvineStart, EveryStartIsSentAndPlaysFromTheRowsRead) {
    const SalvineOrder order = GetParam();
    // Holds the acquisition thread right after it started the board's stream,
    // before the acquisition counts as running.
    hw->acquireThreadObject.testHook = [this, order](Step step) {
        if (step == Step::StreamStarted && order == SalvineOrder::AsTheStreamStarts) gate.arrive();
    };
    if (order == SalvineOrder::BeforeTheStream) start();
    {
        auto run = std::async(std::launch::async, [this] { startFreeRun(); });
        struct Release {
            Gate& gate;
            ~Release() { gate.release(); }  // before the start is waited for, however this block ends
        } release{gate};
        if (order == SalvineOrder::AsTheStreamStarts) {
            gate.waitReached();
            EXPECT_FALSE(hw->isAcquiring());
            start();
        }
    }
    ASSERT_TRUE(hw->isAcquiring());
    const size_t readBefore = order == SalvineOrder::InsideTheStream ? 300 : 0;
    if (order == SalvineOrder::InsideTheStream) {
        ASSERT_NO_FATAL_FAILURE(readTo(readBefore));
        start();
    }
    EXPECT_TRUE(hw->getStimulus(0).get_is_owned());
    ASSERT_NO_FATAL_FAILURE(readPastStart(std::nullopt, 3 * segment + 10));
    EXPECT_EQ(stimulusWords(), std::vector<std::string>{"stim-start mask=0x0001"});
    hw->stopStimulus(0, false);
    EXPECT_FALSE(hw->getStimulus(0).get_is_owned());
    // A stop asked while a read is in flight goes out once that read has returned.
    while (stimulusWords().size() < 2) {
        ASSERT_LT(x.size(), kGiveUp) << "the stop word was never sent";
        ASSERT_NO_FATAL_FAILURE(readTo(x.size() + 256));
    }
    EXPECT_EQ(stimulusWords(), (std::vector<std::string>{"stim-start mask=0x0001", "stim-stop mask=0x0001"}));
    hw->stopAcquire();
    const auto starts = reported.take();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].first, 0);
    if (order == SalvineOrder::InsideTheStream) {
        EXPECT_GE(starts[0].second, readBefore);
    } else {
        EXPECT_EQ(starts[0].second, 0u);
    }
    expectBoxFrom(starts[0].second);
}

INSTANTIATE_TEST_SUITE_P(Orders, SalvineStart,
                         ::testing::Values(SalvineOrder::BeforeTheStream, SalvineOrder::AsTheStreamStarts,
                                           SalvineOrder::InsideTheStream),
                         [](const ::testing::TestParamInfo<SalvineOrder>& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

}  // namespace
