// FPGA acquisitions on simulated boards: the acquisition thread streams the
// board's samples into the channels, start and stop handshakes, errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "ok_fixture.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"
#include "thrown_code.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;
using pelmora_test::thrownCode;

namespace {

const std::string SERIAL = "KP16000001";

class AcquireTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(pelmoraSim_Set(SERIAL.c_str(), "speed", 400), 0);
        hw = std::make_unique<HardwareOpalKelly>(SERIAL, 1, false);
        ASSERT_EQ(hw->init_error, 0);
    }
    // Reads n samples of a channel, blocking.
    std::vector<short> read(int channel, int n, uint64_t* first = nullptr) {
        std::vector<short> out;
        while (static_cast<int>(out.size()) < n) {
            std::vector<short> buf(static_cast<size_t>(n) - out.size());
            uint64_t ts = 0;
            bool last = false;
            const unsigned got = hw->acquireReadI(channel, buf.data(), static_cast<int>(buf.size()), &ts, &last);
            if (out.empty() && first) *first = ts;
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            if (got == 0 && !hw->isAcquiring()) break;
        }
        return out;
    }
    std::unique_ptr<HardwareOpalKelly> hw;
};

// The board's signal: a ramp per channel, raw (sample + 1000 * channel) & 0x7FFF.
short expected(int channel, uint64_t sample) {
    return static_cast<short>(static_cast<int>((sample + 1000u * static_cast<unsigned>(channel)) & 0x7FFF) - 0x8000);
}

TEST_F(AcquireTest, ContinuousAcquisitionDeliversEverySampleInOrder) {
    hw->startAcquire(1, true, true, true, false, false);
    EXPECT_TRUE(hw->isAcquiring());
    EXPECT_TRUE(hw->isAcquireContinuous());
    for (int channel : {0, 7, 15}) {
        uint64_t first = ~0ull;
        const auto samples = read(channel, 3000, &first);
        ASSERT_EQ(samples.size(), 3000u);
        EXPECT_EQ(first, 0u);
        int wrong = 0;
        for (size_t i = 0; i < samples.size(); ++i)
            if (samples[i] != expected(channel, i)) ++wrong;
        EXPECT_EQ(wrong, 0) << "channel " << channel << " first " << samples[0];
    }
    hw->stopAcquire();
    EXPECT_FALSE(hw->isAcquiring());
    EXPECT_EQ(hw->getAcquireError(0), 0);
    const auto lines = journal(SERIAL);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "trigger 0x42 bit 1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "trigger 0x5f bit 15"), lines.end());
}

}  // namespace
