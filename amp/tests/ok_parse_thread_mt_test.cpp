// The parse thread on synthetic FPGA frames: frame headers of every kind,
// stimulus-start masks, split headers, overflow, dropped slots, and how a
// stop drains or discards the ring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "CircularBuffer.h"
#include "bounded_wait.h"
#include "hardware.h"
#include "src/acquisition/acquire_parse_thread.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

using namespace DariduzUVO;

namespace {

struct StimulusStart {
    int stimulus;
    uint64_t index;
    bool operator==(const StimulusStart&) const = default;
};

// Written by the notification thread, read after the parse thread's join.
std::vector<StimulusStart> starts;
std::vector<unsigned> announcedSamples;

void onStimulus(int, int stimulus, unsigned long long index) { starts.push_back({stimulus, index}); }
void onSamples(int, int channel, unsigned samples) { announcedSamples[static_cast<size_t>(channel)] += samples; }

class ParseHardware : public Hardware {
public:
    ParseHardware(int model_, int nchans, int nstimuli) : Hardware(3) {
        model = model_;
        hw_props.nchans = nchans;
        hw_props.nstimuli = nstimuli;
        hw_props.bits_per_sample = 16;
        hw_props.sample_period_min = 50e-6;
        for (int i = 0; i < nstimuli; ++i) vcmds.emplace_back(this);
        for (int c = 0; c < nchans; ++c) {
            channels.emplace_back(this);
            channels.back().channel = c;
        }
        for (AcquisitionChannel& ch : channels) {
            ch.updateDownsample();
            ch.reset();
            ch.configureAcquire(false, true, false, 1);
            ch.setRunning(true);
        }
        stimulus_callback = onStimulus;
        acquire_callback = onSamples;
        acquire_callback_interval = 1;
        starts.clear();
        announcedSamples.assign(static_cast<size_t>(nchans), 0);
    }
    int getAcquireError(int) override { return 0; }
    double getStimulusHold(int) override { return 0.0; }
    void updateChannelOffsets(int) override {}
    void startAcquire(int, bool, bool, bool, bool, bool) override {}
    void stopAcquire() override {}
    bool isAcquiring() override { return false; }
    bool isAcquireContinuous() override { return true; }
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}
    int getStreamChannel(int position) override {
        return position < static_cast<int>(streamMap.size()) ? streamMap[size_t(position)] : position;
    }
    bool useStimulusStartWorkaround() override { return forceWorkaround || workaround != 0; }
    int startStimulusWorkaround() override { return std::exchange(workaround, 0); }
    int sentStimulusStarts() override { return sent; }

    std::vector<int> streamMap;
    int workaround = 0;
    int sent = 0;  // starts the driver sent and has not stopped
    bool forceWorkaround = false;  // the model uses the workaround with nothing recorded
};

// A parse thread over its own ring, fed piece by piece.
class Harness {
public:
    explicit Harness(ParseHardware& hw) : ring(1 << 16), parser(hw, mutex, condition, ring) {}
    ~Harness() {
        if (thread.joinable()) stop(false);
    }
    void start(int slots, bool header, unsigned samplesPerSlot, bool firstFrameStarts = false) {
        parser.start(slots, header, header ? 6 : 2, samplesPerSlot, firstFrameStarts, false);
        thread = std::thread(std::ref(parser));
    }
    // Writes bytes and waits until the thread has parsed them: each feed is
    // one parse call.
    void feed(const std::vector<uint8_t>& bytes) {
        {
            // Committed under the ring's lock, as the acquisition thread does:
            // a notification between the parser's check and its wait is not lost.
            std::lock_guard<std::mutex> ring_lock(mutex);
            ASSERT_TRUE(ring.write(bytes.data(), bytes.size()));
        }
        condition.notify_all();
        std::unique_lock<std::mutex> lock(parser.mutex());
        while (!ring.empty()) parser.condition().wait_for(lock, std::chrono::milliseconds(10));
    }
    // Bytes committed before the thread runs (stop tests).
    void preload(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(ring.write(bytes.data(), bytes.size())); }
    void stop(bool immediate) {
        parser.stop(immediate, true);
        thread.join();
    }
    CircularBuffer ring;
    std::mutex mutex;
    std::condition_variable condition;
    AcquireParseThread parser;
    std::thread thread;
};

void put(std::vector<uint8_t>& out, uint16_t word) {
    out.push_back(static_cast<uint8_t>(word & 0xFF));
    out.push_back(static_cast<uint8_t>(word >> 8));
}

// One frame: optional header words, then samplesPerSlot rows of every slot;
// the sample of slot s in row r is 0x8000 + base + r * 16 + s.
std::vector<uint8_t> frame(std::vector<uint16_t> header, int slots, int samplesPerSlot, int base) {
    std::vector<uint8_t> out;
    for (uint16_t w : header) put(out, w);
    for (int r = 0; r < samplesPerSlot; ++r)
        for (int s = 0; s < slots; ++s) put(out, static_cast<uint16_t>(0x8000 + base + r * 16 + s));
    return out;
}

std::vector<short> readAll(ParseHardware& hw, int channel) {
    AcquisitionChannel& ch = hw.channels[size_t(channel)];
    ch.setRunning(false);
    std::vector<short> out(4096);
    uint64_t ts = 0;
    bool last = false;
    const int got = ch.read_i(out.data(), static_cast<int>(out.size()), &ts, &last, false);
    out.resize(static_cast<size_t>(std::max(0, got)));
    return out;
}

TEST(OkParseThread, HeaderMasksOfEveryFrameKind) {
    struct Case {
        int model;
        std::vector<StimulusStart> expected;  // for word 0 = 0x0380 in the second frame
    };
    const std::vector<Case> cases = {
        {PELMORA_HW_MODEL_ZUK, {{0, 4}, {1, 4}, {2, 4}}},
        {PELMORA_HW_MODEL_GORLANDE, {{7, 4}, {8, 4}, {9, 4}}},
        {PELMORA_HW_MODEL_MERIDO, {{0, 4}, {1, 4}, {2, 4}}},
        {PELMORA_HW_MODEL_BELNOR, {{0, 4}, {1, 4}, {2, 4}}},
        {PELMORA_HW_MODEL_OBRIVAN, {{7, 4}, {8, 4}, {9, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("model " + std::to_string(c.model));
        ParseHardware hw(c.model, 2, 16);
        {
            Harness h(hw);
            h.start(2, true, 4);
            h.feed(frame({0, 0, 0}, 2, 4, 0));
            h.feed(frame({0x0380, 0, 0}, 2, 4, 64));
            h.feed(frame({0, 0, 0}, 2, 4, 128));
            h.stop(false);
            EXPECT_FALSE(h.parser.isParsing());
        }
        EXPECT_EQ(starts, c.expected);
        const auto ch1 = readAll(hw, 1);
        ASSERT_GE(ch1.size(), 12u);
        EXPECT_EQ(ch1[0], 1);
        EXPECT_EQ(ch1[4], 65);
        EXPECT_EQ(ch1[11], 128 + 3 * 16 + 1);
        EXPECT_EQ(announcedSamples[1], ch1.size());
    }
}

// With the workaround, the first frame starts at index 0 the stimuli started
// before the stream (which the device may leave unmarked) and those its header
// marks whose start was sent (after the stream's start word, before the first
// header), each once; a header bit of a stimulus never started, or stopped, is
// not a start. Continuous stimuli are never announced. Later headers are read
// as sent.
TEST(OkParseThread, FirstFrameStartsTheRecordedAndTheMarkedStimuli) {
    struct Case {
        const char* name;
        uint16_t firstHeader;  // Zuk: stimulus index i is header bit i + 7
        int recorded;          // the driver's record of starts before the stream
        int sent;              // the starts the driver sent and has not stopped
        std::vector<StimulusStart> expected;
    };
    const std::vector<Case> cases = {
        {"recorded, unmarked", 0, 0b0010, 0b0010, {{1, 0}}},
        {"marked, sent in the stream", 1u << 8, 0, 0b0010, {{1, 0}}},
        {"recorded and marked", 1u << 8, 0b0010, 0b0010, {{1, 0}}},
        {"one of each", 1u << 7, 0b1000, 0b1001, {{0, 0}, {3, 0}}},
        {"continuous", 1u << 9, 0b0100, 0b0100, {}},
        {"none", 0, 0, 0, {}},
        {"stray bits around a recorded start", 0xFF80, 0b0110, 0b0110, {{1, 0}}},
        {"marked, never sent", 1u << 8, 0, 0, {}},
        {"marked, sent and stopped", 1u << 7 | 1u << 8, 0, 0b0001, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParseHardware hw(PELMORA_HW_MODEL_ZUK, 2, 4);
        hw.workaround = c.recorded;
        hw.sent = c.sent;
        hw.forceWorkaround = true;
        hw.vcmds[2].setContinuous(true);
        {
            Harness h(hw);
            h.start(2, true, 4);
            h.feed(frame({c.firstHeader, 0, 0}, 2, 4, 0));
            h.feed(frame({0, 0, 0}, 2, 4, 64));
            h.feed(frame({1u << 7, 0, 0}, 2, 4, 128));
            h.stop(false);
        }
        std::vector<StimulusStart> expected = c.expected;
        expected.push_back({0, 8});  // the third frame's own mark
        EXPECT_EQ(starts, expected);
    }
}

TEST(OkParseThread, HeaderSplitAfterItsFirstWordIsAnnouncedOnce) {
    ParseHardware hw(PELMORA_HW_MODEL_GORLANDE, 2, 16);
    Harness h(hw);
    h.start(2, true, 4);
    h.feed(frame({0, 0, 0}, 2, 4, 0));
    auto second = frame({0x0005, 0, 0}, 2, 4, 64);
    h.feed({second.begin(), second.begin() + 2});
    h.feed({second.begin() + 2, second.begin() + 3});  // an odd piece
    h.feed({second.begin() + 3, second.end()});
    h.stop(false);
    EXPECT_EQ(starts, (std::vector<StimulusStart>{{0, 4}, {2, 4}}));
    const auto ch0 = readAll(hw, 0);
    ASSERT_GE(ch0.size(), 8u);
    EXPECT_EQ(ch0[4], 64);
    EXPECT_EQ(ch0[7], 64 + 3 * 16);
}

TEST(OkParseThread, OverflowWordEndsTheRunAndSkipsTheRest) {
    ParseHardware hw(PELMORA_HW_MODEL_ZUK, 2, 1);
    Harness h(hw);
    h.start(2, true, 4);
    auto bytes = frame({0, 0, 0}, 2, 4, 0);
    const auto bad = frame({0, 1, 0}, 2, 4, 64);
    const auto after = frame({0, 0, 0}, 2, 4, 128);
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    bytes.insert(bytes.end(), after.begin(), after.end());
    h.feed(bytes);
    h.thread.join();  // the thread ends by itself
    EXPECT_TRUE(h.parser.hwOverflowDetected());
    EXPECT_FALSE(h.parser.isParsing());
    EXPECT_EQ(readAll(hw, 0).size(), 4u + 1);  // the first frame, and the finish's last copy
}

TEST(OkParseThread, WithoutHeadersTheFirstFrameStartsEveryStimulus) {
    ParseHardware hw(PELMORA_HW_MODEL_KORVAL_PLUS, 3, 3);
    hw.vcmds[1].setContinuous(true);
    hw.streamMap = {2, 7, 0};  // slot 1 has no channel
    Harness h(hw);
    h.start(3, false, 2, true);
    h.feed(frame({}, 3, 2, 0));
    h.feed(frame({}, 3, 2, 32));
    h.stop(false);
    EXPECT_EQ(starts, (std::vector<StimulusStart>{{0, 0}, {2, 0}}));
    const auto ch2 = readAll(hw, 2);  // slot 0
    const auto ch0 = readAll(hw, 0);  // slot 2
    ASSERT_GE(ch2.size(), 4u);
    ASSERT_GE(ch0.size(), 4u);
    EXPECT_EQ((std::vector<short>(ch2.begin(), ch2.begin() + 4)), (std::vector<short>{0, 16, 32, 48}));
    EXPECT_EQ((std::vector<short>(ch0.begin(), ch0.begin() + 4)), (std::vector<short>{2, 18, 34, 50}));
    EXPECT_TRUE(readAll(hw, 1).size() <= 1u);
}

TEST(OkParseThread, StopDrainsOrDiscardsWhatTheRingHolds) {
    for (bool immediate : {false, true}) {
        SCOPED_TRACE(immediate ? "immediate" : "drain");
        ParseHardware hw(PELMORA_HW_MODEL_KORVAL_PLUS, 2, 1);
        Harness h(hw);
        h.parser.start(2, false, 2, 4, false, false);
        h.preload(frame({}, 2, 4, 0));
        h.preload(frame({}, 2, 4, 64));
        h.parser.stop(immediate, true);  // before the thread ever runs
        h.thread = std::thread(std::ref(h.parser));
        h.thread.join();
        const size_t got = readAll(hw, 0).size();
        if (immediate)
            EXPECT_LE(got, 1u);
        else
            EXPECT_EQ(got, 8u + 1);
        EXPECT_FALSE(h.parser.isParsing());
    }
}

// The parse thread falls behind the producer until the ring is full, or its
// reader waits at back_ptr while the producer's next run lies at the bottom
// (the thread runs only once the ring is in that state): it parses those
// bytes once, empties the ring, and a stop that needs the ring's lock returns.
TEST(OkParseThread, DrainsARingItFellBehindOnce) {
    struct Case {
        const char* name;
        size_t skipped;  // bytes the producer wrote and the reader passed before the thread runs
        size_t run;      // the producer's run the thread finds
    };
    const size_t capacity = 1 << 16;
    const Case cases[] = {
        {"full from the bottom", 0, capacity},
        {"reader at back_ptr, bytes at the bottom", capacity - 10, 4400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParseHardware hw(PELMORA_HW_MODEL_OBRIVAN, 2, 1);
        Harness h(hw);
        ASSERT_EQ(h.ring.capacity(), capacity);
        if (c.skipped > 0) {
            h.ring.commit(h.ring.reserve(c.skipped) + c.skipped);
            h.ring.consume(h.ring.readable().end);
        }
        // Whole frames of 2 slots and 4 rows behind a 3-word header, cut where the run ends.
        std::vector<uint8_t> stream;
        while (stream.size() < c.run) {
            const std::vector<uint8_t> f = frame({0, 0, 0}, 2, 4, 0);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        uint8_t* run = h.ring.reserve(c.run);
        ASSERT_NE(run, nullptr);
        std::memcpy(run, stream.data(), c.run);
        h.ring.commit(run + c.run);
        ASSERT_EQ(h.ring.fill(), c.run);
        h.start(2, true, 4);
        if (!pelmora_test::spinUntil([&] { return h.ring.empty(); })) {
            // The thread holds the ring's lock for good: nothing can stop it.
            ADD_FAILURE() << "the parse thread never emptied the ring";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        h.stop(false);
        const unsigned once = announcedSamples[0];
        // The same bytes fed piece by piece to a thread that keeps up.
        ParseHardware reference_hw(PELMORA_HW_MODEL_OBRIVAN, 2, 1);
        Harness reference(reference_hw);
        reference.start(2, true, 4);
        for (size_t at = 0; at < c.run; at += 4096)
            reference.feed(std::vector<uint8_t>(stream.begin() + at, stream.begin() + std::min(c.run, at + 4096)));
        reference.stop(false);
        EXPECT_GT(announcedSamples[0], 0u);
        EXPECT_EQ(once, announcedSamples[0]);
    }
}

// Whole rows are sorted slot by slot, the rest word by word: every channel
// gets its slots' words in stream order wherever the feeds cut the stream
// (inside a row, a header or a word), with dropped slots and a channel that
// has two slots.
TEST(OkParseThread, SlotsReachTheirChannelsWhereverTheStreamIsCut) {
    struct Case {
        const char* name;
        int model;
        bool header;
        std::vector<int> streamMap;  // -1 or a channel past the last: dropped
        std::vector<size_t> cuts;    // bytes per feed, repeated
    };
    const std::vector<Case> cases = {
        {"whole frames", PELMORA_HW_MODEL_MERIDO, true, {0, 1, 2, 3, 4, 5}, {2 * (3 + 16 * 6)}},
        {"permuted, dropped slots, odd cuts", PELMORA_HW_MODEL_MERIDO, true, {4, 0, -1, 2, 1, 9, 3},
         {7, 33, 1, 250, 2, 96, 1001}},
        {"a channel with two slots", PELMORA_HW_MODEL_MERIDO, true, {0, 1, 0, 2}, {7, 500, 3}},
        {"no headers", PELMORA_HW_MODEL_KORVAL_PLUS, false, {3, 2, 1, 0, -1}, {3, 64, 1000, 11}},
    };
    const int rows = 16, frames = 12, nchans = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int slots = static_cast<int>(c.streamMap.size());
        ParseHardware hw(c.model, nchans, 1);
        hw.streamMap = c.streamMap;
        std::vector<uint8_t> stream;
        std::vector<std::vector<short>> expected(nchans);
        for (int f = 0, row = 0; f < frames; ++f) {
            if (c.header) put(stream, 0), put(stream, 0), put(stream, 0);
            for (int r = 0; r < rows; ++r, ++row)
                for (int s = 0; s < slots; ++s) {
                    const short v = static_cast<short>((row * 37 + s * 1031) % 20001 - 10000);
                    put(stream, static_cast<uint16_t>(0x8000 + v));
                    const int channel = c.streamMap[size_t(s)];
                    if (channel >= 0 && channel < nchans) expected[size_t(channel)].push_back(v);
                }
        }
        {
            Harness h(hw);
            h.start(slots, c.header, rows);
            for (size_t at = 0, k = 0; at < stream.size(); ++k) {
                const size_t n = std::min(c.cuts[k % c.cuts.size()], stream.size() - at);
                h.feed(std::vector<uint8_t>(stream.begin() + long(at), stream.begin() + long(at + n)));
                at += n;
            }
            h.stop(false);
        }
        for (int ch = 0; ch < nchans; ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            // The finish drains the filter: the last value once more.
            std::vector<short> want = expected[size_t(ch)];
            if (!want.empty()) want.push_back(want.back());
            EXPECT_EQ(readAll(hw, ch), want);
        }
    }
}

TEST(OkParseThread, ModelZeroConsumesAndProducesNothing) {
    ParseHardware hw(PELMORA_HW_MODEL_AUTO_DETECT, 2, 1);
    Harness h(hw);
    h.start(2, false, 4);
    h.feed(frame({}, 2, 4, 0));
    h.stop(false);
    EXPECT_TRUE(h.ring.empty());
    EXPECT_LE(readAll(hw, 0).size(), 1u);
}

}  // namespace
