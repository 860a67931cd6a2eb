// The statistics thread against the simulated amplifier's stimulus 0 and the
// analysis library: hand-over cadence, sample ranges, skipped channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "acq_test_support.h"
#include "fresh_process.h"
#include "lab_test_support.h"
#include "pelmora_analysis.h"
#include "shell/program_settings.h"

namespace {

using namespace std::chrono_literals;

constexpr double period = 0.0078125;

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct StatsFixture {
    explicit StatsFixture(const char* devices = nullptr, int user_config = -1)
        : amp(open_listed_amplifier(dirs.work, devices, user_config), &settings, true) {
        init();
    }
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface amp;
    StatsThread& stats = amp.getAcquireThread()->stats;
    std::array<SampleVector, capture_max_channels> channels;
    std::mutex mutex;
    std::condition_variable cv;
    int updates = 0;

    void init() {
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
        // 10 mV, or a quarter of the range of a current stimulus.
        s[1].value = amp.stimulusUnits() == "V" ? 0.01 : 0.25 * amp.hw_props.stimulus_value_max;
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

// Which measures a board's channels give follows from what they record under
// what stimulus: a current under a voltage step gives all of them, a potential
// under a current step (a clamp in current clamp) its input resistance, a
// potential under a voltage step (the Obrivan) none; the rms noise comes from
// every recording, in its unit. The rest is not a number, never a value the
// library made of samples it does not take. The analysis sees one sweep handed
// over, whatever the acquisition (free run, episodic) or the moment it came
// in; the Nixo, whose devices a process takes once, runs in a test of its own.
struct MeasuresCase {
    const char* what;
    const char* devices;
    int user_config;
    StepMeasures measures;
};

void check_measures(const MeasuresCase& c) {
    SCOPED_TRACE(c.what);
    StatsFixture f(c.devices, c.user_config);
    ASSERT_TRUE(f.amp.valid);
    EXPECT_EQ(step_measures(f.amp.acquisitionUnits(), f.amp.stimulusUnits()), c.measures);
    f.stats.setStatsEnabled(true, true, true, true, true, true);
    f.stats.start();
    ASSERT_TRUE(f.handOver());
    const auto r = f.stats.results();
    pelmora_stimulus_segment_ex seg[2] = {};
    int count = 0, deltas = 0, repeats = 0;
    ASSERT_EQ(pelmora_stimulus_get_ex(f.amp.getHandle(), seg, 2, &count, &deltas, &repeats, 0), 0);
    const int n = static_cast<int>((seg[0].duration + seg[1].duration) / period);
    const int step = static_cast<int>(seg[0].duration / period);
    const double amplitude = seg[1].value - seg[0].value;
    ASSERT_NE(amplitude, 0.0);
    // Every board has at least one channel; the Nixo has no second.
    ASSERT_GE(r.rtotal.size(), 1u);
    for (int ch = 0; ch < std::min<int>(2, static_cast<int>(r.rtotal.size())); ++ch) {
        const float* s = f.channels[ch].data();
        const double ratio = pelmora_analysis_Rtotal_f(s, n, step, amplitude, period);
        EXPECT_EQ(r.rms[ch], pelmora_analysis_rms_noise_f(s, step, 8)) << ch;
        switch (c.measures) {
        case StepMeasures::All:
            EXPECT_EQ(r.rtotal[ch], ratio) << ch;
            EXPECT_EQ(r.cm[ch], pelmora_analysis_Cmembrane_f(s, n, step, amplitude, period)) << ch;
            EXPECT_TRUE(std::isfinite(r.rseal[ch])) << ch;
            break;
        case StepMeasures::ResistanceOnly:
            // Volts over amperes.
            EXPECT_DOUBLE_EQ(r.rtotal[ch], 1.0 / ratio) << ch;
            break;
        case StepMeasures::None:
            EXPECT_TRUE(std::isnan(r.rtotal[ch])) << ch << " " << r.rtotal[ch];
            break;
        }
        if (c.measures != StepMeasures::All) {
            for (double v : {r.cm[ch], r.tau[ch], r.tau_adjusted[ch], r.rseries[ch], r.rseal[ch]}) {
                EXPECT_TRUE(std::isnan(v)) << ch << " " << v;
            }
        }
    }
}

TEST(StatsThread, MeasuresFollowWhatTheChannelsRecord) {
    const MeasuresCase cases[] = {
        {"default board, currents", nullptr, -1, StepMeasures::All},
        {"Obrivan, potentials under a voltage step", "fpga serial=OB1 type=8 flags=1\n", -1, StepMeasures::None},
        {"clamp in current clamp", "fpga serial=KP14000001 type=3 flags=140\n", 2, StepMeasures::ResistanceOnly},
    };
    for (const MeasuresCase& c : cases) check_measures(c);
    use_sim_config(nullptr);
}

TEST(StatsThread, MeasuresOfTheNixoFollowItsConfiguration) {
    // An earlier test of the process may have left its removed folder as the
    // working folder, which the fresh process could not start in.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    PELMORA_RUN_IN_FRESH_PROCESS();
    const MeasuresCase cases[] = {
        {"Nixo, voltage clamp", "nixo serial=NX000001 product=5\n", 0, StepMeasures::All},
        {"Nixo, current clamp", "nixo serial=NX000001 product=5\n", 5, StepMeasures::ResistanceOnly},
    };
    for (const MeasuresCase& c : cases) check_measures(c);
}

TEST(StatsThread, StepMeasuresByUnits) {
    const struct {
        const char* recorded;
        const char* stimulus;
        StepMeasures measures;
    } cases[] = {{"A", "V", StepMeasures::All}, {"V", "A", StepMeasures::ResistanceOnly},
                 {"V", "V", StepMeasures::None}, {"V", "NA", StepMeasures::None},
                 {"A", "A", StepMeasures::None}, {"", "", StepMeasures::None}};
    for (const auto& c : cases)
        EXPECT_EQ(step_measures(c.recorded, c.stimulus), c.measures) << c.recorded << " " << c.stimulus;
}
