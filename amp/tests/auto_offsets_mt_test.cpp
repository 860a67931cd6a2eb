// The active offset table is replaced while the sample path recomputes a
// channel's offset at its stimulus start.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auto_fake_hardware.h"
#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO {
namespace {

TEST(AutoOffsetsMt, SwitchingTheTableWhileChannelsRecomputeTheirOffsets) {
    testing::AutoFakeHardware hw({.nchans = 2});
    hw.calibration_offsets[0][0][0][0][0] = 21;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        while (!done.load()) {
            std::lock_guard<std::mutex> lock(*hw.channels[0].mutex);  // as at a stimulus start
            hw.updateChannelOffsets(0);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        hw.applyCalibrationOffsets(i % 2 == 0);
        int entry = -1;
        hw.getAutoCalibrateOffset(0, &entry);
        ASSERT_EQ(entry, i % 2 == 0 ? 21 : 0);
    }
    done.store(true);
    producer.join();
    hw.applyCalibrationOffsets(true);
    EXPECT_EQ(hw.channels[0].offset.load(), 21);
}

}  // namespace
}  // namespace DariduzUVO
