// What a Nixo's parser takes for the running stream: nothing the device sent
// before the last stop's acknowledgement, and a stimulus start only where the
// library has not marked one; and a stop that no packet cut short holds up.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"
#include "usb_nixo_fixture.h"

using namespace nixo_test;

namespace {

struct NoCredit : BufferCreditReceiver {
    void receiveCredit(int, int) override {}
};

// A second parser over the opened amplifier's channels, driven by hand from
// a ring the test fills; the amplifier's own parser sees an idle device.
class NixoStreamBounds : public NixoFixture {
protected:
    void SetUp() override {
        open();
        parser = std::make_unique<PacketParserNixo>(*hw, ring, credit, false);
    }
    void TearDown() override {
        parser.reset();
        NixoFixture::TearDown();
    }

    void feed(const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(ring.write(bytes.data(), bytes.size())); }
    // Sample Data packets of n samples of one word.
    void feedSamples(int n, std::uint16_t word) {
        while (n > 0) {
            const int count = std::min(n, 64);
            std::vector<std::uint8_t> packet{std::uint8_t(count), DEVICE_SAMPLE_DATA};
            for (int i = 0; i < count; ++i) {
                packet.push_back(std::uint8_t(word & 0xFF));
                packet.push_back(std::uint8_t(word >> 8));
            }
            feed(packet);
            n -= count;
        }
    }
    void feedNotify(std::uint16_t mask) { feed({1, DEVICE_STIMULUS_NOTIFY, std::uint8_t(mask & 0xFF), std::uint8_t(mask >> 8)}); }
    void feedStopAck() { feed({0, DEVICE_ACQUIRE_STOP_ACK}); }
    void parse() {
        while (parser->parseAvailable() > 0) {
        }
    }

    // A free-running stream, as a continuous start sets it up.
    void startFreeRun() {
        parser->startAcquire(true, false);
        hw->getQueue(0).setFreeRunning(true);
        parser->markStreamStart(0);
    }
    void stop() {
        parser->stopAcquire();
        parser->noteStopSent();
    }
    static constexpr std::uint16_t kOld = 0x1111, kNew = 0x2222;
    // What channel 0 keeps of a new free-running stream's first 100 samples.
    std::vector<short> freshStream() {
        startFreeRun();
        feedSamples(100, kNew);
        parse();
        return queued();
    }
    // What channel 0 holds for its readers.
    std::vector<short> queued() {
        std::vector<short> words(hw->getQueue(0).queuedSamples());
        if (words.empty()) return words;
        std::uint64_t ts = 0;
        bool last = false;
        const int n = hw->getQueue(0).read_i(words.data(), int(words.size()), &ts, &last, false);
        words.resize(std::size_t(std::max(n, 0)));
        return words;
    }

    CircularBuffer ring{1 << 16};
    NoCredit credit;
    std::unique_ptr<PacketParserNixo> parser;
};

// The samples of a stream that has been stopped, parsed only after the next
// start, stay out of it, however many stops they trail; the new stream's
// samples behind the last acknowledgement are taken.
TEST_F(NixoStreamBounds, SamplesSentBeforeTheLastStopsAcknowledgementAreDropped) {
    const std::vector<short> fresh = freshStream();
    ASSERT_FALSE(fresh.empty());
    for (int stops : {1, 2}) {
        SCOPED_TRACE(std::to_string(stops) + " stops");
        for (int i = 0; i < stops; ++i) stop();
        feedSamples(100, kOld);  // sent before the first stop reached the device
        feedNotify(1);
        for (int i = 0; i < stops; ++i) feedStopAck();
        startFreeRun();
        feedSamples(100, kNew);
        parse();
        EXPECT_EQ(queued(), fresh) << "samples of the stopped stream taken by the next";
    }
}

// Stops whose acknowledgements are lost (the stop's wait settles them when the
// device falls quiet behind them) or parsed late (behind the old stream's
// samples, after the next start), in every mix: the next stream is exactly
// its own samples. An acknowledgement of a stop settled without it counts for
// no later stop.
TEST_F(NixoStreamBounds, TheNextStreamIsExactlyItsOwnWhateverAcknowledgementsAreLostOrLate) {
    const std::vector<short> fresh = freshStream();
    ASSERT_FALSE(fresh.empty());
    // Per stop before the next start: 'a' acknowledged in time, 'l' lost (the
    // device fell quiet), 'd' parsed only after the next start (late by one
    // stream), 'x' settled as lost but parsed after the next start all the
    // same, behind old samples (the start stops once more after it).
    struct Case {
        const char* stops;
        bool oldBehind;  // old samples still unparsed at the next start
    };
    // The rows share the parser: one whose acknowledgement counted twice
    // would let the row after it take old samples.
    const Case cases[] = {{"a", false}, {"l", false}, {"la", false}, {"ll", false},
                          {"ld", false}, {"xd", true}, {"d", true},   {"dd", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stops);
        freshStream();  // the stream the stops end
        for (const char* k = c.stops; *k; ++k) {
            stop();
            if (*k == 'a') {
                feedStopAck();
                parse();
            } else if (*k == 'l' || *k == 'x') {
                parser->settleStops();
            }
        }
        if (c.oldBehind) feedSamples(100, kOld);  // sent before the first stop, parsed after the start
        startFreeRun();
        for (const char* k = c.stops; *k; ++k)
            if (*k == 'x' || *k == 'd') feedStopAck();
        feedSamples(100, kNew);
        parse();
        EXPECT_EQ(queued(), fresh);
        EXPECT_FALSE(parser->streamUnbounded.load());
        parser->stopAcquire();
    }
}

// A stop the device never took: it streams on, and the parser, still waiting
// for the end of the stream before, drops the new stream's samples and says so
// once it has read all there was; an acknowledgement after all ends both.
TEST_F(NixoStreamBounds, SamplesDroppedWithNothingLeftToEndTheOldStreamAreReported) {
    const std::vector<short> fresh = freshStream();
    stop();
    startFreeRun();
    feedSamples(100, kNew);
    parse();
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(parser->streamUnbounded.load());
    feedStopAck();
    feedSamples(100, kNew);
    parse();
    EXPECT_FALSE(parser->streamUnbounded.load());
    EXPECT_EQ(queued(), fresh);
    // Dropped behind more packets, nothing is reported: they may still end it.
    stop();
    startFreeRun();
    feedSamples(100, kNew);
    feedStopAck();
    feedSamples(100, kNew);
    parse();
    EXPECT_FALSE(parser->streamUnbounded.load());
    EXPECT_EQ(queued(), fresh);
}

// A non-continuous stimulus of kLength samples on channel 0: how many samples
// the channel keeps when the stream starts with the mask given and the device
// then sends a Stimulus Notify with its own mask part-way.
class NixoNotify : public NixoStreamBounds {
protected:
    static constexpr int kLength = 300;

    std::size_t keptWith(std::uint32_t streamStart, std::uint16_t notify) {
        Vcmd v(hw.get());
        EXPECT_TRUE(v.addSegment(SEGMENT_SET, -0.06, kLength * hw->hw_props.sample_period_min, 0, 0));
        hw->setVcmd(v, 0);
        parser->startAcquire(false, false);
        hw->getQueue(0).configureAcquire(true, false, false, 1);
        parser->markStreamStart(streamStart);
        feedSamples(100, 0x1234);
        if (notify) feedNotify(notify);
        feedSamples(2 * kLength, 0x1234);
        parse();
        const std::size_t kept = queued().size();
        stop();
        feedStopAck();
        parse();
        return kept;
    }
};

TEST_F(NixoNotify, ANotifyMarksOnlyAStartTheLibraryHasNotMarked) {
    const std::size_t stimulus = keptWith(1, 0);  // the stimulus started with the stream, no notify
    ASSERT_GT(stimulus, 0u);
    ASSERT_LT(stimulus, std::size_t(2 * kLength));
    struct Case {
        const char* name;
        std::uint32_t streamStart;
        std::uint16_t notify;
        std::size_t kept;
    };
    const Case cases[] = {
        {"a notify for the stimulus the stream started with", 1, 0x0001, stimulus},
        {"a notify for a stimulus started inside the stream", 0, 0x0001, stimulus},
        {"a notify for another stimulus", 0, 0x0002, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(keptWith(c.streamStart, c.notify), c.kept) << c.name;
}

// A stop behind a packet the device never finishes: the parser cannot get on,
// and the stop gives up after its wait for an acknowledgement rather than
// after the longest drain.
TEST_F(NixoStreamBounds, AStopBehindAPacketCutShortGivesUpWithoutProgress) {
    parser.reset();
    device->inject({0xFF, DEVICE_SAMPLE_DATA, 1, 2});  // 510 bytes announced, 2 sent
    ASSERT_TRUE(eventually([&] { return hw->usb.receiveRing.fill() >= 2 && !hw->parser.packetWaiting(); }));
    const auto t0 = std::chrono::steady_clock::now();
    hw->stopAcquire();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(HardwareNixo::kStopAckDrainMs));
    EXPECT_FALSE(hw->parser.stopsAcknowledged());
}

}  // namespace

// What the channel keeps of a stream: a ramp of words in Sample Data packets
// (the last one short), free running or under a stimulus, bit-reversed on the
// wire or not, against queues of every size around a packet's. A queue keeps
// at most one sample over its size and then reports the overflow; a queue
// with room keeps what a queue with room for all keeps.
class NixoSampleRoom : public NixoNotify {
protected:
    static std::uint16_t mirrored(std::uint16_t v) {
        std::uint16_t m = 0;
        for (int b = 0; b < 16; ++b) m = std::uint16_t(m | (((v >> b) & 1u) << (15 - b)));
        return m;
    }

    struct Kept {
        std::vector<short> values;
        std::size_t queued = 0;
        bool overflow = false;
    };

    Kept keep(bool episodic, bool reverse, int samples, std::uint32_t capacity) {
        AcquisitionChannel& channel = hw->getQueue(0);
        const std::uint32_t before = channel.capacity.load();
        channel.capacity = capacity;
        parser->setBitReverse(reverse);
        if (episodic) {
            Vcmd v(hw.get());
            EXPECT_TRUE(v.addSegment(SEGMENT_SET, -0.06, kLength * hw->hw_props.sample_period_min, 0, 0));
            hw->setVcmd(v, 0);
            parser->startAcquire(false, false);
            channel.configureAcquire(true, false, false, 1);
            parser->markStreamStart(1);
        } else {
            startFreeRun();
        }
        for (int sent = 0; sent < samples;) {
            const int count = std::min(samples - sent, 64);
            std::vector<std::uint8_t> packet{std::uint8_t(count), DEVICE_SAMPLE_DATA};
            for (int i = 0; i < count; ++i) {
                const auto word = std::uint16_t(0x8000 + 7 * (sent + i));
                const std::uint16_t onWire = reverse ? mirrored(word) : word;
                packet.push_back(std::uint8_t(onWire & 0xFF));
                packet.push_back(std::uint8_t(onWire >> 8));
            }
            feed(packet);
            parse();
            sent += count;
        }
        // An overflowed queue refuses its readers: only its length is known.
        Kept kept;
        kept.overflow = channel.overflow.load();
        kept.queued = channel.queuedSamples();
        if (!kept.overflow) kept.values = queued();
        stop();
        feedStopAck();
        parse();
        channel.capacity = before;
        parser->setBitReverse(false);
        return kept;
    }
};

TEST_F(NixoSampleRoom, EveryPacketKeepsItsSamplesUpToTheQueuesRoom) {
    for (const bool episodic : {false, true}) {
        for (const bool reverse : {false, true}) {
            for (const int samples : {1, 37, 64, 1000}) {
                const Kept all = keep(episodic, reverse, samples, 1u << 20);
                ASSERT_FALSE(all.overflow);
                if (!episodic) {
                    ASSERT_EQ(all.values.size(), std::size_t(samples - std::min(samples, 2)));
                }
                for (std::size_t i = 1; i < all.values.size(); ++i)
                    ASSERT_EQ(all.values[i] - all.values[i - 1], 7) << "sample " << i;
                for (const std::uint32_t capacity : {0u, 1u, 61u, 62u, 63u, 64u, 126u, 127u, 128u, 200u}) {
                    SCOPED_TRACE(std::string(episodic ? "episodic" : "free run") + (reverse ? ", reversed, " : ", ") +
                                 std::to_string(samples) + " samples, queue of " + std::to_string(capacity));
                    const Kept kept = keep(episodic, reverse, samples, capacity);
                    const bool over = all.values.size() > capacity + 1u;
                    EXPECT_EQ(kept.overflow, over);
                    EXPECT_EQ(kept.queued, over ? capacity + 1u : all.values.size());
                    if (!over) {
                        EXPECT_EQ(kept.values, all.values);
                    }
                }
            }
        }
    }
}
