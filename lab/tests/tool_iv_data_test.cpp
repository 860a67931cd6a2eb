#include <gtest/gtest.h>

#include <cmath>

#include "acq_test_support.h"
#include "lab_test_support.h"
#include "protocols/protocol.h"
#include "protocols/stimulus_element.h"
#include "shell/program_settings.h"
#include "tools/iv_data.h"

namespace {

// A stand-by interface dressed as a valid two-channel amplifier whose store
// and write positions the test fills by hand.
struct IVFixture : ::testing::Test {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface amp{-1, &settings, false};
    Protocol protocol;
    CaptureData& store() { return amp.getAcquireThread()->capture_data; }

    void SetUp() override {
        amp.valid = true;
        amp.hw_props.nchans = 2;
        store().setChannelCount(2);
        protocol.sampling_rate = 8192;  // exact binary sample period
        protocol.sweeps_per_run = 3;
        protocol.holding_voltage = {-0.01};
        protocol.stimuli.resize(1);
        Stimulus& st = protocol.stimuli[0];
        st.elements.clear();
        auto flat = std::make_unique<flat_element>();
        flat->amplitude = 0;
        flat->duration = 2;  // ms
        auto delta = std::make_unique<delta_y_element>();
        delta->initial = -80;  // mV
        delta->delta = 20;
        delta->duration = 8;
        st.elements.push_back(std::move(flat));
        st.elements.push_back(std::move(delta));
        st.markers = {0.006051, 0.004051};
    }
    // Sweep k of channel c holds the constant value (c + 1) * (k + 1) nA.
    void acquire(int sweeps, int samples_per_sweep) {
        for (int c = 0; c < 2; ++c) {
            store().samples[c].assign(static_cast<std::size_t>(sweeps * samples_per_sweep), 0.0f);
            for (int k = 0; k < sweeps; ++k)
                for (int i = 0; i < samples_per_sweep; ++i)
                    store().samples[c][k * samples_per_sweep + i] = (c + 1) * (k + 1) * 1e-9f;
            amp.getAcquireThread()->record_marker[c] = sweeps * samples_per_sweep;
        }
    }
};

}  // namespace

TEST_F(IVFixture, SweepsBuildCurveLineAndShiftWindow)
{
    IVData iv(&settings, &amp);
    int repaints = 0, scales = 0;
    QObject::connect(&iv, &IVData::update_graphs, [&] { ++repaints; });
    QObject::connect(&iv, &IVData::autoScale, [&] { ++scales; });
    iv.resetData();  // no protocol yet: nothing
    EXPECT_DOUBLE_EQ(iv.samplePeriod(), 25e-6);
    iv.setProtocol(&protocol);
    EXPECT_NEAR(iv.windowLength(), 0.01, 1e-12);
    EXPECT_EQ(iv.getStepSizes(), std::vector<double>{0.02});
    // Window converted with the construction-time period; markers in either order.
    EXPECT_EQ(iv.markerStartSample(), 162);
    EXPECT_EQ(iv.markerEndSample(), 242);
    iv.resetData();
    iv.setProtocol(&protocol);  // now with 1/8192 s per sample
    EXPECT_EQ(iv.markerStartSample(), 33);
    EXPECT_EQ(iv.markerEndSample(), 49);

    acquire(1, 40);  // first sweep not yet past the window end
    iv.frameReady();
    EXPECT_EQ(iv.sweepIndex(), 0);
    EXPECT_EQ(repaints, 0);

    // Sweeps shorter than a read block: one frame completes several windows,
    // and each is processed; the window of sweep 2 (211) is not complete yet.
    acquire(3, 81);
    for (int c = 0; c < 2; ++c)
        amp.getAcquireThread()->record_marker[c] = 2 * 81 + 40;
    iv.frameReady();
    EXPECT_EQ(iv.sweepIndex(), 2);
    EXPECT_EQ(repaints, 2);
    acquire(3, 81);
    iv.frameReady();
    EXPECT_EQ(iv.sweepIndex(), 3);
    EXPECT_EQ(repaints, 3);
    EXPECT_EQ(scales, 3);
    EXPECT_EQ(iv.markerStartSample(), 33 + 3 * 81);
    CaptureData& r = *iv.getResults();
    CaptureData& rx = *iv.getResultsX();
    CaptureData& rl = *iv.getResultsLine();
    // The delta segment's own levels: the holding level is not added again.
    const float x[] = {-0.08f, -0.06f, -0.04f};
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(r.samples[c][k], (c + 1) * (k + 1) * 1e-9f);
            EXPECT_FLOAT_EQ(rx.samples[c][k], x[k]);
            EXPECT_NEAR(rl.samples[c][k], (c + 1) * (k + 1) * 1e-9f, 1e-15);
        }
    // After the run, one call only resets the sweep count.
    iv.frameReady();
    EXPECT_EQ(iv.sweepIndex(), 0);
    EXPECT_EQ(iv.markerStartSample(), 33 + 3 * 81);
    EXPECT_EQ(repaints, 3);
}

TEST_F(IVFixture, MarkerInfoAndDefaultWindows)
{
    IVData iv(&settings, &amp);
    // Without a marker pair: 70-95 % of the delta segment (2 + 8 ms).
    protocol.stimuli[0].markers = {0.1, 0.2, 0.3};
    iv.setProtocol(&protocol);
    EXPECT_EQ(iv.markerStartSample(), 304);
    EXPECT_EQ(iv.markerEndSample(), 384);
    iv.updateMarkerInfo({0.00201, 0.00101});
    EXPECT_EQ(iv.markerStartSample(), 40);
    EXPECT_EQ(iv.markerEndSample(), 80);
    iv.updateMarkerInfo({0.5});  // too few: kept
    EXPECT_EQ(iv.markerEndSample(), 80);
}

TEST_F(IVFixture, OneSweepRunsAndZeroSweepRuns)
{
    IVData iv(&settings, &amp);
    protocol.sweeps_per_run = 1;
    iv.setProtocol(&protocol);
    iv.resetData();
    iv.setProtocol(&protocol);
    acquire(3, 81);
    iv.frameReady();
    iv.frameReady();  // resets
    iv.frameReady();  // sweep 0 again, same window shifted by one sweep
    EXPECT_EQ(iv.getResultsX()->samples[0].size(), 1u);
    EXPECT_EQ(iv.getResultsLine()->samples[1].size(), 1u);

    IVData none(&settings, &amp);
    protocol.sweeps_per_run = 0;
    none.setProtocol(&protocol);
    none.resetData();
    none.frameReady();
    EXPECT_TRUE(none.getResults()->samples[0].empty());
}

TEST_F(IVFixture, MissingDeltaStimulusOrAmplifierIsHarmless)
{
    protocol.stimuli[0].elements.resize(1);  // flat only
    IVData iv(&settings, &amp);
    iv.setProtocol(&protocol);
    iv.resetData();
    acquire(3, 81);
    iv.frameReady();
    EXPECT_EQ(iv.sweepIndex(), 0);

    Protocol empty;
    empty.stimuli.clear();
    empty.holding_voltage.clear();
    iv.setProtocol(&empty);
    iv.frameReady();

    IVData lone(&settings, nullptr);
    lone.setProtocol(&protocol);
    lone.resetData();
    lone.frameReady();
    EXPECT_EQ(lone.getResults()->channel_count, 0);
}

TEST_F(IVFixture, SetProtocolMidRunKeepsSweepIndex)
{
    IVData iv(&settings, &amp);
    iv.setProtocol(&protocol);
    iv.resetData();
    iv.setProtocol(&protocol);
    acquire(1, 81);
    iv.frameReady();
    iv.setProtocol(&protocol);
    EXPECT_EQ(iv.sweepIndex(), 1);
}
