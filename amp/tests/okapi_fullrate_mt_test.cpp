// The fastest FPGA boards stream for a few seconds through the library
// interface: every channel reads back its ramp exact and gap-free, and the
// acquisition callback reports exactly the samples read. A machine too busy
// to keep up with the board loses the stream to an overflow, which every read
// after it reports and nothing read before it follows. (Whether the library
// keeps up, and the minute-long run with its memory figures, are the full-rate
// benchmark's.)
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
    // At any speed: what a channel delivers is its ramp, in order.
    EXPECT_GT(r.minRead, 0u);
    EXPECT_EQ(r.wrong, 0u);
    EXPECT_EQ(r.gaps, 0u);
    EXPECT_LE(r.tailRepeats, uint64_t(rig.channels));
    if (r.readError != 0) {
        // The buffer of whichever stage fell behind overflowed: the board's
        // FIFO, the library's raw ring or a channel's queue.
        EXPECT_TRUE(r.readError == PELMORA_ERR_HW_BUFFER_OVERFLOW || r.readError == PELMORA_ERR_SW_BUFFER_OVERFLOW ||
                    r.readError == PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW)
            << r.readError;
        EXPECT_EQ(r.staleAfterError, 0u);
        return;
    }
    EXPECT_EQ(r.callbackMismatch, 0u) << "channel 0: " << r.reportedChannel0 << " reported, " << r.minRead << " to "
                                      << r.maxRead << " read";
    EXPECT_LE(r.maxRead - r.minRead, 1u);  // a stop may end inside a row
}

INSTANTIATE_TEST_SUITE_P(Rigs, FullRateThroughLibrary,
                         ::testing::Values(fullrate_soak::Rig{"zuk_turbo", 4, 3, 1, 16, 1.0 / 480000},
                                           fullrate_soak::Rig{"merido", 6, 1, 0, 384, 50e-6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
