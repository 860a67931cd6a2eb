// Moving a channel to another stimulus is refused (12) on every model with
// several stimuli while the channel's stimulus is started, whether or not the
// device has marked the start yet, and accepted, both ways, once it has played
// out; a channel whose acquisition is off is refused alike, as the device
// moves it all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "okapi_rig.h"
#include "pelmora_amp.h"

namespace {

struct Rig {
    const char* name;
    const char* serial;
};

const Rig kRigs[] = {{"Gorlande", "SEL00001"},
                     {"Salvine", "SEL00002"},
                     {"Gorlande1", "SEL00003"},
                     {"Gorlande128", "SEL00004"}};

const char kDevices[] =
    "fpga serial=SEL00001 type=5 flags=129\n"
    "fpga serial=SEL00002 type=1 flags=2\n"
    "fpga serial=SEL00003 type=5 flags=1\n"
    "fpga serial=SEL00004 type=5 flags=128\n";

void PrintTo(const Rig& r, std::ostream* os) { *os << r.name; }

class StimulusSelect : public ::testing::TestWithParam<Rig> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(okapi_rig::useDevices("okapi_stimulus_select_", kDevices));
        ASSERT_NO_FATAL_FAILURE(okapi_rig::openDevice(GetParam().serial, false, okapi_rig::kMaxBoardSpeed, &h));
        ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
        ASSERT_GE(props.nstimuli, 2);
        const pelmora_stimulus_segment step[] = {{PELMORA_SEGMENT_SET, 0.01, 0, 0.050, 0, 0}};
        for (int s = 0; s < 2; ++s) ASSERT_EQ(pelmora_stimulus_set(h, step, 1, 1, 1, s), PELMORA_ERR_OK);
    }
    void TearDown() override {
        if (h >= 0) {
            EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
            EXPECT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
        }
    }
    // Reads channel 0 on until `samples` more have come, telling the watch.
    void readOn(okapi_rig::StallWatch& watch, long samples) {
        std::vector<short> chunk(4096);
        for (long left = samples; left > 0;) {
            unsigned got = 0;
            unsigned long long first = 0;
            bool last = false;
            ASSERT_EQ(pelmora_acquire_read_i(h, 0, int(std::min<long>(left, long(chunk.size()))), chunk.data(), &got,
                                             &first, &last),
                      PELMORA_ERR_OK);
            ASSERT_FALSE(watch.stalled()) << "the stream stalled after " << read << " samples";
            left -= long(got);
            if (got > 0) read = first + got;
            watch.progress(read);
        }
    }
    int h = -1;
    pelmora_hw_props props{};
    unsigned long long read = 0;  // channel 0's samples up to its last read
};

// A stream whose reads and board clock stand still for this long, once it
// has started, has stalled.
constexpr std::chrono::seconds kStallLimit(20);
// A stimulus started inside a free run has played out on every channel within
// this many segments of samples after the board's clock reached the start
// (which the paced board reaches within its lead of the samples read).
constexpr long kPlayedWithin = 40;

TEST_P(StimulusSelect, RefusedWhileTheStimulusIsStartedAcceptedOnceItHasPlayed) {
    const long segment = long(0.050 / props.sample_period_min + 0.5);
    {
        // The board is paced to the reads: however slow the host, its clock
        // is never further ahead of them than the watch's lead.
        okapi_rig::StallWatch watch(h, kStallLimit, GetParam().serial);
        // The stimulus outlasts the lead: the library, whose stream is at
        // most the lead ahead of the reads, is still playing it when the
        // reads have gone on a little past its start.
        const long length = long(watch.lead()) + 2 * segment;
        const pelmora_stimulus_segment step[] = {
            {PELMORA_SEGMENT_SET, 0.01, 0, double(length) * props.sample_period_min, 0, 0}};
        ASSERT_EQ(pelmora_stimulus_set(h, step, 1, 1, 1, 0), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
        watch.started();
        ASSERT_NO_FATAL_FAILURE(readOn(watch, segment / 5));
        ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, false, 1), PELMORA_ERR_OK);
        const unsigned long long bound = read + watch.lead() + length + kPlayedWithin * segment;
        // Before the device marks the start, and while it plays.
        EXPECT_EQ(pelmora_chan_set_stimulus(h, 0, 1), PELMORA_ERR_DEVICE_CONTENTION);
        ASSERT_NO_FATAL_FAILURE(readOn(watch, segment / 5));
        EXPECT_EQ(pelmora_chan_set_stimulus(h, 0, 1), PELMORA_ERR_DEVICE_CONTENTION);
        int index = -1;
        EXPECT_EQ(pelmora_chan_get_stimulus(h, 0, &index), PELMORA_ERR_OK);
        EXPECT_EQ(index, 0);
        // Played out on every channel: a little later on a large board.
        int moved = -1;
        while (moved != PELMORA_ERR_OK && read < bound) {
            ASSERT_NO_FATAL_FAILURE(readOn(watch, 2 * segment));
            moved = pelmora_chan_set_stimulus(h, 0, 1);
        }
        EXPECT_EQ(moved, PELMORA_ERR_OK) << "still refused " << read << " samples on";
        EXPECT_EQ(pelmora_chan_set_stimulus(h, 0, 0), PELMORA_ERR_OK);
    }
}

TEST_P(StimulusSelect, RefusedDuringAnEpisode) {
    {
        // The board's clock holds at the episode's first sample: it is still
        // playing when the calls are made, however slow the host.
        okapi_rig::BoardHold held(GetParam().serial, 0);
        ASSERT_EQ(pelmora_acquire_start(h, 1, false, true, false, false), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_chan_set_stimulus(h, 0, 1), PELMORA_ERR_DEVICE_CONTENTION);
        EXPECT_EQ(pelmora_chan_set_stimulus(h, 1, 1), PELMORA_ERR_DEVICE_CONTENTION);
    }
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_chan_set_stimulus(h, 0, 1), PELMORA_ERR_OK);
}

TEST_P(StimulusSelect, ADisabledChannelStaysOnAPlayingStimulus) {
    ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_enable_channel(h, 1, false), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, false, 1), PELMORA_ERR_OK);
    for (int channel : {1, PELMORA_ALL_CHANNELS}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(pelmora_chan_set_stimulus(h, channel, 1), PELMORA_ERR_DEVICE_CONTENTION);
        int index = -1;
        EXPECT_EQ(pelmora_chan_get_stimulus(h, 1, &index), PELMORA_ERR_OK);
        EXPECT_EQ(index, 0);
    }
    // Stopped, it may move.
    ASSERT_EQ(pelmora_acquire_stop_stimulus(h, 0, false), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_chan_set_stimulus(h, 1, 1), PELMORA_ERR_OK);
    int index = -1;
    EXPECT_EQ(pelmora_chan_get_stimulus(h, 1, &index), PELMORA_ERR_OK);
    EXPECT_EQ(index, 1);
}

// From the moment a start is sent, before the board has made a frame that
// could mark it (its clock holds at the first row), a channel whose
// acquisition is off is refused a move as an enabled one is: stimuli started
// with a free run, continuous or not, and a start inside it.
TEST_P(StimulusSelect, RefusedFromTheStartWithTheStream) {
    for (bool continuousStimuli : {true, false}) {
        SCOPED_TRACE(continuousStimuli ? "continuous stimuli" : "stimuli played once");
        ASSERT_EQ(pelmora_acquire_enable_channel(h, 1, false), PELMORA_ERR_OK);
        {
            okapi_rig::BoardHold held(GetParam().serial, 0);
            ASSERT_EQ(pelmora_acquire_start(h, 1, true, true, continuousStimuli, false), PELMORA_ERR_OK);
            EXPECT_EQ(pelmora_chan_set_stimulus(h, 1, 1), PELMORA_ERR_DEVICE_CONTENTION);
            EXPECT_EQ(pelmora_chan_set_stimulus(h, 0, 1), PELMORA_ERR_DEVICE_CONTENTION);
            int index = -1;
            EXPECT_EQ(pelmora_chan_get_stimulus(h, 1, &index), PELMORA_ERR_OK);
            EXPECT_EQ(index, 0);
        }
        ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_acquire_enable_channel(h, 1, true), PELMORA_ERR_OK);
    }
    // A start inside the stream while the board's clock holds: its word has
    // reached no frame yet.
    ASSERT_EQ(pelmora_acquire_enable_channel(h, 1, false), PELMORA_ERR_OK);
    {
        okapi_rig::BoardHold held(GetParam().serial, 0);
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_acquire_start_stimulus(h, 0, true, false, 1), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_chan_set_stimulus(h, 1, 1), PELMORA_ERR_DEVICE_CONTENTION);
        EXPECT_EQ(pelmora_chan_set_stimulus(h, 0, 1), PELMORA_ERR_DEVICE_CONTENTION);
    }
    ASSERT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, StimulusSelect, ::testing::ValuesIn(kRigs),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

}  // namespace
