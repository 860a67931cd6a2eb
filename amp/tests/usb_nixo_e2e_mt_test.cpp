// A whole acquisition on a simulated Nixo: a programmed step reaches the
// model cell, every sample comes back in order with contiguous time stamps,
// and a stop, a restart and the close leave no thread behind.
#include <cmath>
#include <numeric>

#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"
#include "usb_nixo_fixture.h"

using namespace nixo_test;

namespace {

constexpr int kRate = 40000;

// Reads until `want` samples arrived or the device has long stopped giving
// more (a limit generous for sanitizer builds on a loaded machine); checks
// that each read continues where the last one ended.
std::vector<short> readAll(HardwareNixo& hw, std::size_t want, std::uint64_t* first_index) {
    std::vector<short> all;
    std::vector<short> chunk(4096);
    std::uint64_t expected_ts = 0;
    bool first = true;
    auto last_progress = std::chrono::steady_clock::now();
    while (all.size() < want && std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(30)) {
        std::uint64_t ts = 0;
        bool last = false;
        const unsigned n = hw.acquireReadI(0, chunk.data(), int(chunk.size()), &ts, &last);
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (first) {
            *first_index = ts;
            first = false;
        } else {
            EXPECT_EQ(ts, expected_ts) << "at sample " << all.size();
        }
        expected_ts = ts + n;
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        last_progress = std::chrono::steady_clock::now();
    }
    return all;
}

double mean(const std::vector<short>& v, std::size_t from, std::size_t to) {
    return std::accumulate(v.begin() + long(from), v.begin() + long(to), 0.0) / double(to - from);
}

}  // namespace

TEST_F(NixoFixture, TenSecondsWithAStepInTheCurrent) {
    open(3, 4.0);  // a pace a loaded, sanitized host keeps up with: the device buffers 26 s of samples, 6.5 s at this pace
    Vcmd step(hw.get());
    ASSERT_TRUE(step.addSegment(SEGMENT_SET, 0.0, 2.0, 0, 0));
    ASSERT_TRUE(step.addSegment(SEGMENT_SET, 0.05, 3.0, 0, 0));
    ASSERT_TRUE(step.addSegment(SEGMENT_SET, 0.0, 5.0, 0, 0));
    hw->setVcmd(step, 0);
    hw->setGainIndex(0, 2, true);  // 909 MOhm
    hw->setBufferSize(1u << 21);  // room for the whole run should the reader fall behind
    device->recordCommands(true);

    hw->startAcquire(1, false, true, false, false, false);
    std::uint64_t first = 0;
    const std::vector<short> samples = readAll(*hw, std::size_t(10 * kRate), &first);
    ASSERT_GE(samples.size(), std::size_t(10 * kRate) - 2);  // the channel drops its first two
    EXPECT_LE(samples.size(), std::size_t(10 * kRate) + 1);

    // The device played the programmed levels.
    const auto commands = device->commands();
    ASSERT_GE(commands.size(), std::size_t(10 * kRate));
    EXPECT_DOUBLE_EQ(commands[std::size_t(1 * kRate)], 0.0);
    EXPECT_NEAR(commands[std::size_t(3 * kRate)], 0.05, 0.00013);  // within one DAC step
    EXPECT_DOUBLE_EQ(commands[std::size_t(7 * kRate)], 0.0);

    // The cell's current follows: 50 mV over about 490 MOhm, at 909 MOhm, is some 600 counts.
    const double before = mean(samples, std::size_t(1.0 * kRate), std::size_t(1.9 * kRate));
    const double during = mean(samples, std::size_t(4.0 * kRate), std::size_t(4.9 * kRate));
    const double after = mean(samples, std::size_t(8.0 * kRate), std::size_t(9.9 * kRate));
    EXPECT_GT(std::fabs(during - before), 100.0);
    EXPECT_LT(std::fabs(after - before), 20.0) << before << " " << during << " " << after;

    hw->stopAcquire();
    EXPECT_FALSE(hw->isAcquiring());
    // stopAcquire waits a bounded time for the acknowledgement; a loaded machine may take longer.
    EXPECT_TRUE(eventually([&] { return hw->parser.stopAcknowledged.load(); }));
    hw->startAcquire(1, true, false, false, false, false);
    std::uint64_t again = 0;
    EXPECT_GE(readAll(*hw, 20000, &again).size(), 20000u);
    hw->stopAcquire();
    hw.reset();  // joins the parser and transfer threads, closes the device
    EXPECT_EQ(device->openHandles.load(), 0);
}
