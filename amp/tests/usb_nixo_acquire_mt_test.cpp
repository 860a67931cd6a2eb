// Nixo acquisition: the start and stop sequences, the stop acknowledgement,
// the TriggerIn Mode word, internal acquisitions, acquisition errors, and a
// refused start that leaves nothing behind.
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"
#include "usb_nixo_fixture.h"

using namespace nixo_test;
using pelmora_test::thrownCode;

namespace {

class NixoAcquire : public NixoFixture {
protected:
    void SetUp() override {
        open();
        writesFrom(0);
    }
    std::size_t nopsFrom(std::size_t from) {
        const auto all = device->journal();
        std::size_t n = 0;
        for (std::size_t i = from; i < all.size(); ++i) n += all[i].type == 0x00;
        return n;
    }
};

const std::vector<AmpRegisterWrite> kStopSequence = {{4, 0}, {1, 1}, {10, 1}, {3, 1}};
// Samples a channel drops at the start of each stream (the converter's pipeline).
constexpr std::size_t kStartDiscard = 2;

}  // namespace

TEST_F(NixoAcquire, FirstStartSendsOnlyTheStartSequence) {
    const std::size_t writes = mark();
    const std::size_t packets = device->journal().size();
    hw->startAcquire(1, false, false, false, false, false);
    EXPECT_TRUE(hw->isAcquiring());
    EXPECT_FALSE(hw->isAcquireContinuous());
    EXPECT_EQ(writesFrom(writes), (std::vector<AmpRegisterWrite>{{7, hw->triggerInModeWord(false)}, {0, 1}, {4, 1}}));
    EXPECT_EQ(nopsFrom(packets), 1000u);
    EXPECT_TRUE(device->streaming());
}

// A start while acquiring stops first. With the acknowledgement lost, the
// device's answer to the read queued behind the stop settles it: the start
// sends one stop sequence, not two.
TEST_F(NixoAcquire, StartWhileAcquiringStopsFirstAndWaitsForTheAck) {
    for (const bool ackLost : {false, true}) {
        SCOPED_TRACE(ackLost ? "acknowledgement lost" : "acknowledged");
        hw->startAcquire(1, true, false, false, false, false);
        EXPECT_TRUE(hw->isAcquireContinuous());
        device->setStopAck(!ackLost);
        const std::size_t writes = mark();
        const std::size_t packets = device->journal().size();
        hw->startAcquire(1, true, false, false, false, false);
        device->setStopAck(true);
        const auto sent = writesFrom(writes);
        ASSERT_EQ(sent.size(), 7u);
        EXPECT_EQ(std::vector<AmpRegisterWrite>(sent.begin(), sent.begin() + 4), kStopSequence);
        EXPECT_TRUE(hw->parser.stopsAcknowledged());
        // The read behind the stop carries an id of no caller's read.
        const auto journal = device->journal();
        const auto fence = std::find_if(journal.begin() + long(packets), journal.end(),
                                        [](const HostPacket& p) { return p.type == 0x86; });
        ASSERT_NE(fence, journal.end());
        ASSERT_EQ(fence->payload.size(), 4u);
        EXPECT_GE(fence->payload[2] | (fence->payload[3] << 8), 1024);
        hw->stopAcquire();
        EXPECT_FALSE(hw->isAcquiring());
        EXPECT_FALSE(hw->isAcquireContinuous());
    }
}

// A continuous stream, a stop, and a start again, with the acknowledgements of
// none or all of the stops lost on their way, and with the device's answers
// to the stop held back past the stop's wait (the stop returns unsettled and
// the start stops once more): the next stream reaches the channel whole,
// every sample the device sent but the channel's start discard, none of the
// stream before. The device's clock is held at the stream's length and the
// test waits for the samples it made, whatever the host's speed.
TEST_F(NixoAcquire, TheNextStreamIsDeliveredWhateverStopAcknowledgementsWereLost) {
    constexpr std::uint64_t kStreamSamples = 16000;
    auto waitForQueue = [&](std::size_t expected) {
        // Fails once the queue stands still for a minute short of `expected`.
        std::size_t seen = hw->getQueue(0).queuedSamples();
        auto progress = std::chrono::steady_clock::now();
        while (seen < expected && std::chrono::steady_clock::now() - progress < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::size_t now = hw->getQueue(0).queuedSamples();
            if (now != seen) progress = std::chrono::steady_clock::now();
            seen = now;
        }
        return seen;
    };
    for (const bool acksLost : {false, true}) {
        for (const bool answersHeld : {false, true}) {
            SCOPED_TRACE(std::string(acksLost ? "acknowledgements lost" : "acknowledged") +
                         (answersHeld ? ", answers held past the stop" : ""));
            device->holdAt(kStreamSamples);
            hw->startAcquire(1, true, false, false, false, false);
            hw->usb.expectStream(false);  // held, the device falls quiet
            EXPECT_EQ(waitForQueue(kStreamSamples - kStartDiscard), kStreamSamples - kStartDiscard);
            device->setStopAck(!acksLost);
            device->holdAt(std::nullopt);
            if (answersHeld) device->holdReplies(true);
            hw->stopAcquire();
            device->holdAt(kStreamSamples);
            hw->startAcquire(1, true, false, false, false, false);
            hw->usb.expectStream(false);
            device->holdReplies(false);
            device->setStopAck(true);
            const std::size_t expected = kStreamSamples - kStartDiscard;
            EXPECT_EQ(waitForQueue(expected), expected);
            // The parser has taken all the held device sent: nothing more comes.
            EXPECT_TRUE(eventually([&] { return hw->usb.receiveRing.fill() == 0 && !hw->parser.packetWaiting(); }));
            EXPECT_EQ(hw->getQueue(0).queuedSamples(), expected);
            EXPECT_EQ(hw->getAcquireError(0), 0);
            device->holdAt(std::nullopt);
            hw->stopAcquire();
        }
    }
}

// A stop that the device never took (it streams on) leaves the parser waiting
// for the end of the stream before: the samples it drops are the running
// acquisition's, and the reads and the acquisition error say so.
TEST_F(NixoAcquire, AStreamWhoseSamplesAreDroppedReportsIt) {
    hw->startAcquire(1, true, false, false, false, false);
    ASSERT_TRUE(eventually([&] { return hw->getQueue(0).queuedSamples() >= 1000; }));
    EXPECT_EQ(hw->getAcquireError(0), 0);
    hw->parser.noteStopSent();
    ASSERT_TRUE(eventually([&] { return hw->getAcquireError(0) == PELMORA_ERR_ACQ_CRC_FAILED; }));
    std::vector<short> data(hw->getQueue(0).queuedSamples() + 64);
    std::uint64_t ts = 0;
    bool last = false;
    int code = 0;  // what was queued before may come first
    for (int read = 0; read < 2 && code == 0; ++read)
        code = thrownCode([&] { hw->acquireReadI(0, data.data(), int(data.size()), &ts, &last); });
    EXPECT_EQ(code, PELMORA_ERR_ACQ_CRC_FAILED);
    hw->stopAcquire();
    EXPECT_EQ(hw->getAcquireError(0), 0);
    hw->startAcquire(1, true, false, false, false, false);
    ASSERT_TRUE(eventually([&] { return hw->getQueue(0).queuedSamples() >= 1000; }));
    EXPECT_EQ(hw->getAcquireError(0), 0);
    hw->stopAcquire();
}

TEST_F(NixoAcquire, BadMultiplierAndInternalAcquisitionRefuse) {
    const std::size_t writes = mark();
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(0, false, false, false, false, false); }),
              PELMORA_ERR_INVALID_SAMPLE_PERIOD);
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(-5, false, false, false, false, false); }),
              PELMORA_ERR_INVALID_SAMPLE_PERIOD);
    EXPECT_TRUE(writesFrom(writes).empty());
    hw->startAcquire(1, false, false, false, false, true);
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(1, false, false, false, false, false); }),
              PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(hw->isAcquiring());
    hw->stopAcquire();
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(1, false, false, false, false, false); }), 0);
}

TEST_F(NixoAcquire, TriggerInModeWord) {
    struct Case {
        double debounce;
        bool high, onTrigger;
        int word;  // -1: refused
    };
    const Case cases[] = {{0.1, true, false, 0x1906}, {0.1, true, true, 0x1907}, {0.0, false, false, 0x0002},
                          {1.0, true, false, 0xFF06}, {2.0, false, false, 0xFE02}, {-0.01, true, false, -1},
                          {std::nan(""), true, false, -1}, {HUGE_VAL, true, false, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debounce);
        const int code = thrownCode([&] { hw->setTriggerInMode(c.high, c.debounce); });
        if (c.word < 0) {
            EXPECT_EQ(code, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(hw->triggerInModeWord(c.onTrigger), c.word);
        }
    }
    hw->setTriggerInMode(true, 0.1);
    const std::size_t writes = mark();
    const std::size_t packets = device->journal().size();
    hw->startAcquire(1, false, false, false, true, false);
    EXPECT_EQ(writesFrom(writes), (std::vector<AmpRegisterWrite>{{7, 0x1907}, {0, 1}}));
    EXPECT_EQ(nopsFrom(packets), 0u);
    EXPECT_FALSE(device->streaming());
    device->trigger();
    EXPECT_TRUE(device->streaming());
}

TEST_F(NixoAcquire, DeviceErrorsReachTheAcquisitionError) {
    hw->startAcquire(1, true, false, false, false, false);
    device->injectError(8);
    device->injectError(0x0100);
    device->inject({0x02, 0x02, 1, 0, 2, 0});  // malformed: four bytes; consumed whole
    device->injectError(3);
    ASSERT_TRUE(eventually([&] { return hw->getAcquireError(0) == PELMORA_ERR_HW_BUFFER_OVERFLOW; }));
    hw->startAcquire(1, true, false, false, false, false);
    EXPECT_EQ(hw->getAcquireError(0), 0);
    // Samples still arrive after the malformed packet: the framing held.
    const std::uint64_t sent = device->samplesSent();
    ASSERT_TRUE(eventually([&] { return hw->getQueue(0).queuedSamples() > 64 && device->samplesSent() > sent; }));
}

TEST_F(NixoAcquire, RefusedStartLeavesNothingRunning) {
    std::thread other([&] { hw->getStimulus(0).claim_ownership(1, false, "other"); });
    other.join();
    const std::size_t writes = mark();
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(1, false, true, false, false, false); }),
              PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_FALSE(hw->isAcquiring());
    EXPECT_FALSE(hw->getQueue(0).running.load());
    for (const auto& w : writesFrom(writes)) EXPECT_NE(w.address, 0);  // no Acquire Start
    EXPECT_TRUE(hw->getStimulus(0).get_is_owned());                   // the other claim stays
}

TEST_F(NixoAcquire, StalledTransportIsReportedNotIgnored) {
    hw->startAcquire(1, true, false, false, false, false);
    device->failReads = true;
    ASSERT_TRUE(eventually([&] { return hw->getAcquireError(0) == PELMORA_ERR_DEVICE_OPEN_FAILED; }));
    EXPECT_EQ(thrownCode([&] { hw->sendAmpReg(9, 0, L"Monitor Enable"); }), PELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_EQ(thrownCode([&] { hw->startAcquire(1, true, false, false, false, false); }),
              PELMORA_ERR_DEVICE_OPEN_FAILED);
    short data[16];
    std::uint64_t ts = 0;
    bool last = false;
    EXPECT_EQ(thrownCode([&] { hw->acquireReadI(0, data, 16, &ts, &last); }), PELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_EQ(thrownCode([&] { hw->stopAcquire(); }), 0);  // the host side stops all the same
    EXPECT_FALSE(hw->isAcquiring());
}
