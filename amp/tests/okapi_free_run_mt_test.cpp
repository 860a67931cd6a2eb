// A continuous acquisition started without stimuli streams until it is
// stopped, on the boards whose stimuli start apart from the stream (the
// Salvine, Zuk, Gorlande, Merido and Obrivan, and the USB Nixo) as on those
// whose do not (the Korval and Korval Plus): the reads go on well past the
// default stimulus of 0.3 s, gap-free and without the last-sample flag, also
// when stimuli start and stop inside it and channels are taken out or given
// another stimulus while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "okapi_rig.h"
#include "pelmora_amp.h"

namespace {

struct Rig {
    const char* name;
    const char* serial;
    // A stimulus started while the stream runs plays on the device (the
    // Korval Plus starts its stimulus only with the acquisition; the Salvine's
    // stream has no frame headers, so a start inside it is not sent).
    bool playsInsideStream;
    int speed;  // the board's clock in percent of real time (the Nixo's is in its line)
};

// One device file for the process: the USB devices are read from it once. The
// Zuk and Gorlande are their variants with the fewest channels.
const Rig kRigs[] = {
    {"KorvalPlus", "FREE00001", false, 400}, {"Salvine", "FREE00002", false, 400}, {"Zuk", "FREE00003", true, 400},
    {"Gorlande", "FREE00004", true, 400},    {"Obrivan", "FREE00005", true, 100}, {"Nixo", "NXFREE01", true, 0},
    {"Korval", "FREE00006", false, 400},     {"Merido129", "FREE00007", true, 400},
};

const char kDevices[] =
    "fpga serial=FREE00001 type=3 flags=1\n"
    "fpga serial=FREE00002 type=1 flags=2\n"
    "fpga serial=FREE00003 type=4 flags=130\n"
    "fpga serial=FREE00004 type=5 flags=129\n"
    "fpga serial=FREE00005 type=8 flags=1\n"
    "fpga serial=FREE00006 type=2 flags=1\n"
    "fpga serial=FREE00007 type=6 flags=129\n"
    "nixo serial=NXFREE01 product=3 speed=4 paced=1\n";

void PrintTo(const Rig& r, std::ostream* os) { *os << r.name; }

class FreeRun : public ::testing::TestWithParam<Rig> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(okapi_rig::useDevices("okapi_free_run_", kDevices));
        ASSERT_NO_FATAL_FAILURE(okapi_rig::openDevice(GetParam().serial, std::string(GetParam().name) == "Nixo",
                                                      GetParam().speed, &h));
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
    }
    void TearDown() override {
        if (h >= 0) {
            EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
    }
    void streamThroughStimuli(bool startStimuli, bool continuousStimuli);
    int h = -1;
    pelmora_hw_props props{};
};

// Reads channel 0 of a stream, checking that it goes on: a read that a
// stream which ended would block is ended by the watch, and the stall fails
// the test; the time stamps never go back. The board is paced to the reads
// from before the stream starts; the watch counts from the start's return.
class StreamReader {
public:
    StreamReader(int h, const char* serial) : h_(h), watch_(h, std::chrono::seconds(30), serial) {}
    // The acquisition has started.
    void started() { watch_.started(); }
    // Reads until the stream has passed `seconds` more of samples; `gap` lets
    // the stream jump ahead (a channel taken out and back in).
    void readFor(double seconds, double period, bool gap = false) {
        const auto wanted = next_ + static_cast<unsigned long long>(seconds / period);
        while (next_ < wanted) {
            unsigned got = 0;
            unsigned long long first = 0;
            bool last = false;
            ASSERT_EQ(pelmora_acquire_read_d(h_, 0, int(chunk_.size()), chunk_.data(), &got, &first, &last),
                      PELMORA_ERR_OK);
            ASSERT_FALSE(watch_.stalled()) << "the stream ended after " << next_ << " samples";
            // Nothing ends a block inside a continuous stream: no stimulus start or end.
            if (last) ++lastFlags_;
            if (got == 0) continue;
            // Where the stimulus plays out, a board whose stimulus starts with its
            // stream drops that one sample (and marks the block before it).
            if (first == next_ + 1) ++dropped_;
            else if (!gap || first < next_) {
                ASSERT_EQ(first, next_) << "a gap in the stream";
            }
            next_ = first + got;
            watch_.progress(next_);
        }
    }
    int dropped() const { return dropped_; }
    int lastFlags() const { return lastFlags_; }

private:
    int h_;
    std::vector<double> chunk_ = std::vector<double>(4096);
    unsigned long long next_ = 0;
    int dropped_ = 0;
    int lastFlags_ = 0;
    okapi_rig::StallWatch watch_;
};

TEST_P(FreeRun, StreamsPastTheDefaultStimulusUntilStopped) {
    StreamReader reader(h, GetParam().serial);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    reader.started();
    // Well past the default stimulus's 0.3 s.
    reader.readFor(0.6, props.sample_period_min);
    EXPECT_LE(reader.dropped(), 1);
}

// A stimulus started inside the stream plays within it, and the stream goes
// on after it has played out and after later stimuli start and stop, however
// the continuous acquisition was started: without stimuli, with the channels
// marked continuous (as the program's Continuous run does), with its stimuli
// started continuous or not.
TEST_P(FreeRun, GoesOnThroughStimuliStartedAndStoppedInside) {
    const struct {
        bool startStimuli, continuousStimuli;
    } kStarts[] = {{false, false}, {false, true}, {true, true}, {true, false}};
    for (const auto& s : kStarts) {
        SCOPED_TRACE(std::string("start stimuli ") + (s.startStimuli ? "yes" : "no") + ", continuous stimuli " +
                     (s.continuousStimuli ? "yes" : "no"));
        ASSERT_NO_FATAL_FAILURE(streamThroughStimuli(s.startStimuli, s.continuousStimuli));
        ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    }
}

void FreeRun::streamThroughStimuli(bool startStimuli, bool continuousStimuli) {
    StreamReader reader(h, GetParam().serial);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, startStimuli, continuousStimuli, false), PELMORA_ERR_OK);
    reader.started();
    ASSERT_NO_FATAL_FAILURE(reader.readFor(0.1, props.sample_period_min));
    ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, false, 1), PELMORA_ERR_OK);
    // Past the default stimulus's 0.3 s and on.
    ASSERT_NO_FATAL_FAILURE(reader.readFor(0.6, props.sample_period_min));
    if (GetParam().playsInsideStream && !startStimuli) {
        // The channels played the stimulus out and gave it back: another
        // thread may start it now. The channels of a large board follow the
        // one read here a little later.
        int started = -1;
        for (int tries = 0; tries < 20 && started != PELMORA_ERR_OK; ++tries) {
            std::thread([&] { started = pelmora_acquire_start_stimulus(h, 0, true, false, 1); }).join();
            if (started != PELMORA_ERR_OK) {
                ASSERT_NO_FATAL_FAILURE(reader.readFor(0.05, props.sample_period_min));
            }
        }
        EXPECT_EQ(started, PELMORA_ERR_OK);
    }
    ASSERT_NO_FATAL_FAILURE(reader.readFor(0.05, props.sample_period_min));
    ASSERT_EQ(pelmora_acquire_stop_stimulus(h, 0, false), PELMORA_ERR_OK);
    ASSERT_NO_FATAL_FAILURE(reader.readFor(0.2, props.sample_period_min));
    EXPECT_LE(reader.dropped(), 1);
    EXPECT_EQ(reader.lastFlags(), 0) << "a block of the stream ended where a stimulus started or ended";
}

// Taking a channel out and giving one another stimulus are accepted while the
// stream runs, on every board alike, and the stream goes on.
TEST_P(FreeRun, TakesChannelSettingsWhileStreaming) {
    StreamReader reader(h, GetParam().serial);
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    reader.started();
    // Past the default stimulus that some boards play at the start.
    ASSERT_NO_FATAL_FAILURE(reader.readFor(0.4, props.sample_period_min));
    // A board of one channel takes out the channel that is read.
    const int other = props.nchans - 1;
    pelmora_hw_props_ex_01 ex{};
    ASSERT_EQ(pelmora_get_hw_props_ex_01(h, &ex), PELMORA_ERR_OK);
    // The Obrivan steers its stimuli instead.
    const int selected = ex.supports_stimulus_select ? PELMORA_ERR_OK : PELMORA_ERR_NOT_SUPPORTED;
    EXPECT_EQ(pelmora_chan_set_stimulus(h, 0, props.nstimuli - 1), selected);
    EXPECT_EQ(pelmora_acquire_enable_channel(h, other, false), PELMORA_ERR_OK);
    if (other > 0) {
        ASSERT_NO_FATAL_FAILURE(reader.readFor(0.05, props.sample_period_min));
    }
    EXPECT_EQ(pelmora_acquire_enable_channel(h, other, true), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_chan_set_stimulus(h, 0, 0), selected);
    ASSERT_NO_FATAL_FAILURE(reader.readFor(0.05, props.sample_period_min, other == 0));
}

INSTANTIATE_TEST_SUITE_P(Boards, FreeRun, ::testing::ValuesIn(kRigs),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

}  // namespace
