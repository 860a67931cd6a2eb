/*
 * Runs StepScanThread to completion and checks what it leaves in the attached CaptureData and in
 * its own positions, including a run with no data attached.
 */
#include <gtest/gtest.h>

#include "acquisition/capture_data.h"
#include "tools/step_scan_thread.h"

TEST(StepScanThread, RunSizesStoreWithLevelsAndZeroesPositions)
{
    CaptureData data(3);
    // Old values on channel 1 show that the run overwrites samples, not just extends them.
    data.samples[1] = {5, 6, 7};
    StepScanThread thread;
    thread.setData(&data);
    thread.setSampleCount(64);
    thread.setChannelCount(3);
    (*thread.getPositions())[2] = 17;
    thread.start();
    ASSERT_TRUE(thread.wait());
    for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(data.samples[c].size(), 64u);
        EXPECT_EQ(data.samples[c][0], 0.0f);
        ASSERT_FALSE(data.min_levels[c].empty());
        // The first level halves the data: 64 samples give 32 minima.
        EXPECT_EQ(data.min_levels[c][0].size(), 32u);
        EXPECT_EQ((*thread.getPositions())[c], 0);
    }
}

TEST(StepScanThread, ChannelCountResizesPositionsAndNoStoreIsHarmless)
{
    StepScanThread thread;
    thread.setChannelCount(4);
    EXPECT_EQ(thread.getPositions()->size(), 4u);
    // A negative count gives an empty vector.
    thread.setChannelCount(-2);
    EXPECT_TRUE(thread.getPositions()->empty());
    thread.start();  // no store: ends at once
    EXPECT_TRUE(thread.wait());
}
