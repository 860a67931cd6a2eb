// The fastest FPGA streams for a few seconds: every sample of the watched
// channels arrives exact and gap-free, and the library's raw ring does not
// overflow. The board is paced to the reads, so that a busy host slows the
// stream instead of overflowing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "ok_fixture.h"
#include "okapi_rig.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr bool kFullSpeedBuild = false;  // sanitizers and unoptimised code cannot keep the pace
#else
constexpr bool kFullSpeedBuild = true;
#endif

struct Rig {
    const char* name;
    int type;
    int flags;
    int userConfig;
    int channels;
    double samplePeriod;
};

class FullRateTest : public BoardTest, public ::testing::WithParamInterface<Rig> {};

TEST_P(FullRateTest, WatchedChannelsReadBackExactAndGapFree) {
    if (!kFullSpeedBuild) GTEST_SKIP() << "needs an optimised build without sanitizers";
    const Rig rig = GetParam();
    useBoards("fpga serial=FR00000001 type=" + std::to_string(rig.type) + " flags=" + std::to_string(rig.flags) +
              " signal=ramp\n");
    // Opening a 384-channel board takes a while: every register write is paced 10 ms apart.
    HardwareOpalKelly hw("FR00000001", 1, false);
    ASSERT_EQ(hw.init_error, 0);
    if (rig.userConfig) {
        ASSERT_EQ(hw.setUserConfig(rig.userConfig), 0);
    }
    ASSERT_EQ(hw.getChannelCount(), rig.channels);
    ASSERT_DOUBLE_EQ(hw.hw_props.sample_period_min, rig.samplePeriod);

    const std::array<int, 3> watched = {0, rig.channels / 2 + 1, rig.channels - 1};
    const size_t wanted = static_cast<size_t>(2.0 / rig.samplePeriod);  // two seconds
    std::vector<short> buf(1 << 15);
    ASSERT_EQ(pelmoraSim_Set("FR00000001", "paced", 1), 0);
    const unsigned long long lead = buf.size() + okapi_rig::paceLead(hw.hw_props.hw_model, rig.channels);
    okapi_rig::BoardHold held("FR00000001", lead);
    hw.startAcquire(1, true, true, true, false, false);
    std::array<size_t, 3> got{};
    std::array<size_t, 3> wrong{};
    while (got[0] < wanted || got[1] < wanted || got[2] < wanted) {
        held.hold(*std::min_element(got.begin(), got.end()) + lead);
        for (size_t k = 0; k < watched.size(); ++k) {
            uint64_t ts = 0;
            bool last = false;
            const int c = watched[k];
            const unsigned n = hw.acquireReadI(c, buf.data(), static_cast<int>(buf.size()), &ts, &last);
            ASSERT_TRUE(n > 0 || hw.isAcquiring());
            if (n > 0) {
                EXPECT_EQ(ts, got[k]);
            }
            for (unsigned i = 0; i < n; ++i) {
                const uint64_t sample = got[k] + i;
                const short expected = static_cast<short>(
                    static_cast<int>((sample + 1000u * static_cast<unsigned>(c)) & 0x7FFF) - 0x8000);
                if (buf[i] != expected) ++wrong[k];
            }
            got[k] += n;
        }
    }
    // The paced board never overflows its FIFO, and the lead fits the raw
    // ring however slowly the host parses it. Released, the board runs free
    // until the stop, which a busy host may not keep up with: keeping up is
    // the full-rate soak's figure.
    const bool ringOverflowed = hw.acquireThreadObject.softwareOverflow();
    held.release();
    hw.stopAcquire();
    EXPECT_EQ(wrong, (std::array<size_t, 3>{}));
    EXPECT_FALSE(ringOverflowed);
}

INSTANTIATE_TEST_SUITE_P(Rigs, FullRateTest,
                         ::testing::Values(Rig{"zuk_turbo", 4, 3, 1, 16, 1.0 / 480000},
                                           Rig{"merido", 6, 1, 0, 384, 50e-6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
