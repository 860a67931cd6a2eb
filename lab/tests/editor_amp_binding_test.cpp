/*
 * Checks that a binding hands out fallback properties when its interface has no amplifier or is
 * null, and that flags pass between it and the acquisition thread. A second test plots a segment
 * list into two capture stores.
 */
#include <gtest/gtest.h>

#include "acquisition/amp_interface.h"
#include "acquisition/capture_data.h"
#include "lab_test_support.h"
#include "protocols/amp_binding.h"
#include "protocols/segment_plot.h"
#include "shell/program_settings.h"

namespace {

TEST(AmpBinding, InterfaceWithoutAmplifierGivesTheFallbackAndReachesItsThread) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface amp(-1, &settings, false);
    AmpBinding binding(&amp);
    const AmpProperties* p = binding.properties();
    EXPECT_FALSE(p->valid);
    EXPECT_EQ(p->handle, -1);
    EXPECT_DOUBLE_EQ(p->props.stimulus_value_lsb, 0.001);
    EXPECT_DOUBLE_EQ(p->props.sample_period_min, 0.000025);
    EXPECT_EQ(p->unitText(), "(mV)");
    EXPECT_DOUBLE_EQ(p->props_ex.stimulus_fine_max, 16.0);

    binding.setStartStimuli(false);
    EXPECT_FALSE(amp.getAcquireThread()->start_stimuli);
    amp.getAcquireThread()->continuous = true;
    EXPECT_TRUE(binding.isContinuous());
    // Nothing runs: pausing and resuming return at once.
    binding.interruptAcquisition(true);
    binding.resumeAcquisition(true);

    // A null interface must be accepted by every call, setters included.
    AmpBinding none(nullptr);
    EXPECT_FALSE(none.properties()->valid);
    EXPECT_FALSE(none.isContinuous());
    none.setStartStimuli(true);
}

TEST(AmpBinding, StepPlotsFillTheCaptureStore) {
    CaptureData times(4), values(0);
    times.resizeSamples(10, -1);
    const std::vector<pelmora_stimulus_segment_ex> segments = {{0, 0.02, 0, 0.1, 0, 0, 0, 0}};
    // Each pass of a segment adds its start and end point, so two passes of 0.1 give times 0, 0.1,
    // 0.1, 0.2. The four channels times started with are reduced to one.
    plotStimulusSegments(segments, 2, times, values);
    EXPECT_EQ(times.channel_count, 1);
    EXPECT_EQ(values.channel_count, 1);
    EXPECT_EQ(times.samples[0], (SampleVector{0.0f, 0.1f, 0.1f, 0.2f}));
    EXPECT_EQ(values.samples[0], SampleVector(4, 0.02f));
}

}  // namespace
