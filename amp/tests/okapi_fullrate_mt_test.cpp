// The fastest FPGA boards stream for a few seconds through the library
// interface: every channel reads back its ramp exact and gap-free, and the
// acquisition callback reports exactly the samples read. (The minute-long run
// with its memory figures is the full-rate benchmark.)
#include <gtest/gtest.h>

#include "../../bench/fullrate_soak.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr double kSpeedPercent = 5;  // instrumented builds run the board's clock slower
#else
constexpr double kSpeedPercent = 100;
#endif

class FullRateThroughLibrary : public ::testing::TestWithParam<fullrate_soak::Rig> {};

TEST_P(FullRateThroughLibrary, EveryChannelExactGapFreeAndCounted) {
    const fullrate_soak::Rig rig = GetParam();
    const fullrate_soak::Result r = fullrate_soak::run(rig, 4, kSpeedPercent, 4);
    ASSERT_EQ(r.openError, 0);
    EXPECT_EQ(r.readError, 0);
    EXPECT_EQ(r.wrong, 0u);
    EXPECT_EQ(r.gaps, 0u);
    EXPECT_LE(r.tailRepeats, uint64_t(rig.channels));
    EXPECT_EQ(r.callbackMismatch, 0u) << "channel 0: " << r.reportedChannel0 << " reported, " << r.minRead << " to "
                                      << r.maxRead << " read";
    EXPECT_LE(r.maxRead - r.minRead, 1u);  // a stop may end inside a row
    // Against the board's clock, not the wall's: a busy machine computes the
    // board's samples more slowly than their time, and the board waits for them.
    EXPECT_GT(r.rowsClocked, 0u);
    EXPECT_GE(double(r.minRead), 0.8 * double(r.rowsClocked)) << "of " << r.rowsClocked << " rows";
}

INSTANTIATE_TEST_SUITE_P(Rigs, FullRateThroughLibrary,
                         ::testing::Values(fullrate_soak::Rig{"zuk_turbo", 4, 3, 1, 16, 1.0 / 480000},
                                           fullrate_soak::Rig{"merido", 6, 1, 0, 384, 50e-6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
