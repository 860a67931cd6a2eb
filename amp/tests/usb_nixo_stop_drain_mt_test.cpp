// A Nixo stop on a host whose parser has fallen behind the stream: the
// device's acknowledgement waits behind the stream's last samples, and the
// stop waits for it while they are still to be parsed, so that the next start
// never takes them for its own.
#include <atomic>
#include <mutex>
#include <thread>

#include "usb_nixo_fixture.h"

using namespace nixo_test;

namespace {

class NixoStopDrain : public NixoFixture {};

TEST_F(NixoStopDrain, AStopWaitsForItsAcknowledgementBehindUnparsedSamples) {
    open(3, 1.0);
    hw->startAcquire(1, true, false, false, false, false);
    ASSERT_TRUE(eventually([&] { return device->samplesSent() > 1000; }));

    // The parser stalls at its next sample packet; the stream piles up behind it.
    std::unique_lock<std::mutex> stalled(hw->parser.channelsMutex);
    const bool backlog = eventually([&] { return hw->usb.receiveRing.fill() > 16 * 1024; });
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        hw->stopAcquire();
        returned = true;
    });
    // The device takes the stop and acknowledges it behind what it sent; the
    // parser stays stalled for twice the wait for an acknowledgement that
    // does not come.
    const bool stopped = eventually([&] { return !device->streaming(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * HardwareNixo::kStopAckWaitMs));
    const bool returnedWhileStalled = returned.load();
    stalled.unlock();
    stopper.join();

    ASSERT_TRUE(backlog);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(returnedWhileStalled) << "the stop gave up while the stream's samples were still to be parsed";
    EXPECT_TRUE(hw->parser.stopAcknowledged.load());
    EXPECT_FALSE(hw->isAcquiring());
}

}  // namespace
