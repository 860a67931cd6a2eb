// The statistics thread against the simulated amplifier's stimulus 0 and the
// analysis library: hand-over cadence, sample ranges, skipped channels.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "acq_test_support.h"
#include "lab_test_support.h"
#include "pelmora_analysis.h"
#include "shell/program_settings.h"

namespace {

using namespace std::chrono_literals;

constexpr double period = 0.0078125;

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct StatsFixture {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface amp{open_first_amplifier(), &settings, true};
    StatsThread& stats = amp.getAcquireThread()->stats;
    std::array<SampleVector, capture_max_channels> channels;
    std::mutex mutex;
    std::condition_variable cv;
    int updates = 0;

    StatsFixture() {
        QObject::connect(&stats, &StatsThread::updateStats, &stats, [this] {
            {
                std::lock_guard lock(mutex);
                ++updates;
            }
            cv.notify_all();
        }, Qt::DirectConnection);
        programStimulus(2);
        // A step response: baseline noise, then a decaying transient.
        for (int c = 0; c < 16; ++c) {
            auto& v = channels[c];
            v.resize(200);
            for (int i = 0; i < 200; ++i)
                v[i] = static_cast<float>(i < 32 ? 1e-12 * ((i * 7 + c) % 5 - 2)
                                                 : (40e-12 + c * 1e-12) * (1 + 5 * std::exp(-(i - 32) / 4.0)));
        }
        stats.sample_period = period;
    }
    ~StatsFixture() { stats.stop(); }

    // Stimulus 0: baseline 0.25 s at 0 V, step 0.5 s at 10 mV (segments > 1 only).
    void programStimulus(int segments) {
        pelmora_stimulus_segment_ex s[2] = {};
        s[0].duration = 0.25;
        s[1].value = 0.01;
        s[1].duration = 0.5;
        ASSERT_EQ(pelmora_stimulus_set_ex(amp.getHandle(), s, segments, 1, 1, 0), 0);
    }
    // Hands a frame over; returns whether an analysis pass followed.
    bool handOver(std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex);
        const int before = updates;
        lock.unlock();
        stats.processFrame(channels.data());
        lock.lock();
        return cv.wait_for(lock, timeout, [&] { return updates > before; });
    }
};

}  // namespace

TEST(StatsThread, ComputesEnabledMeasurementsOverBaselineAndStep) {
    StatsFixture f;
    f.stats.setStatsEnabled(true, true, true, true, true, true);
    f.stats.setTauAdjust(1, 0.001);
    f.stats.setRmsWindow(4);
    f.channels[2].resize(90);  // shorter than baseline plus step: keeps its results
    f.stats.start();
    ASSERT_TRUE(f.handOver());
    const auto r = f.stats.results();
    ASSERT_EQ(r.rtotal.size(), 16u);
    // The ranges come from the segments as the amplifier stores them
    // (quantised durations), truncated: about 96 samples, the step at 32.
    pelmora_stimulus_segment_ex seg[2] = {};
    int count = 0, deltas = 0, repeats = 0;
    ASSERT_EQ(pelmora_stimulus_get_ex(f.amp.getHandle(), seg, 2, &count, &deltas, &repeats, 0), 0);
    const int n = static_cast<int>((seg[0].duration + seg[1].duration) / period);
    const int step = static_cast<int>(seg[0].duration / period);
    const double amplitude = seg[1].value - seg[0].value;
    EXPECT_NEAR(n, 96, 1);
    EXPECT_NEAR(step, 32, 1);
    for (int c : {0, 1, 15}) {
        const float* s = f.channels[c].data();
        EXPECT_EQ(r.rtotal[c], pelmora_analysis_Rtotal_f(s, n, step, amplitude, period)) << c;
        EXPECT_EQ(r.cm[c], pelmora_analysis_Cmembrane_f(s, n, step, amplitude, period)) << c;
        const double tau = pelmora_analysis_tau_f(s, n, step, amplitude, period);
        EXPECT_EQ(r.tau[c], tau);
        EXPECT_EQ(r.tau_adjusted[c], tau - (c == 1 ? 0.001 : 0.0));
        double rseries = 0, rseal = 0;
        pelmora_analysis_Rseries_Rseal(r.rtotal[c], r.cm[c], r.tau_adjusted[c], &rseries, &rseal);
        EXPECT_TRUE(same(r.rseries[c], rseries));
        EXPECT_TRUE(same(r.rseal[c], rseal));
        EXPECT_EQ(r.rms[c], pelmora_analysis_rms_noise_f(s, step, 4));
    }
    EXPECT_EQ(r.rtotal[2], 0.0);
    EXPECT_EQ(r.cm[2], 0.0);

    f.stats.zeroCmem();
    EXPECT_EQ(f.stats.results().cm_zero, f.stats.results().cm);
}

TEST(StatsThread, OnlyRseriesUsesZeroRtotalAndCm) {
    StatsFixture f;
    f.stats.setStatsEnabled(false, false, false, true, false, false);
    f.stats.start();
    ASSERT_TRUE(f.handOver());
    const auto r = f.stats.results();
    EXPECT_EQ(r.rtotal[0], 0.0);
    EXPECT_EQ(r.cm[0], 0.0);
    EXPECT_NE(r.tau[0], 0.0);
    double rseries = -1, rseal = -1;
    pelmora_analysis_Rseries_Rseal(0.0, 0.0, r.tau_adjusted[0], &rseries, &rseal);
    EXPECT_TRUE(same(r.rseries[0], rseries));
    EXPECT_EQ(r.rms[0], 0.0);
}

TEST(StatsThread, UpdateIntervalSelectsFramesAndZeroSwitchesOff) {
    StatsFixture f;
    f.stats.setStatsEnabled(true, false, false, false, false, false);
    f.stats.setUpdateInterval(3);
    f.stats.start();
    // Calls 1, 4 and 7 hand over.
    std::vector<bool> handed;
    for (int call = 1; call <= 7; ++call) handed.push_back(f.handOver(call == 1 || call == 4 || call == 7 ? 30s : 200ms));
    EXPECT_EQ(handed, (std::vector<bool>{true, false, false, true, false, false, true}));

    f.stats.setUpdateInterval(0);
    const double before = f.stats.results().rtotal[0];
    f.channels[0].assign(200, 1e-9f);
    EXPECT_FALSE(f.handOver(300ms));
    EXPECT_EQ(f.stats.results().rtotal[0], before);
}

TEST(StatsThread, OneSegmentStimulusLeavesResults) {
    StatsFixture f;
    f.programStimulus(1);
    f.stats.setStatsEnabled(true, true, true, true, true, true);
    f.stats.start();
    ASSERT_TRUE(f.handOver());  // the pass still reports
    const auto r = f.stats.results();
    for (double v : r.rtotal) EXPECT_EQ(v, 0.0);
    for (double v : r.tau) EXPECT_EQ(v, 0.0);
}

TEST(StatsThread, StopReturnsWhetherWaitingOrNeverStarted) {
    StatsFixture f;
    f.stats.stop();  // never started
    f.stats.start();
    f.stats.stop();  // waiting for a hand-over
    EXPECT_TRUE(f.stats.isFinished());
    // A hand-over made while stopped is analysed after the next start.
    f.stats.setStatsEnabled(true, false, false, false, false, false);
    f.stats.processFrame(f.channels.data());
    std::unique_lock lock(f.mutex);
    lock.unlock();
    f.stats.start();
    lock.lock();
    EXPECT_TRUE(f.cv.wait_for(lock, 30s, [&] { return f.updates > 0; }));
}
