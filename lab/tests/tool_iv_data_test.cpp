#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>

#include "acq_test_support.h"
#include "lab_test_support.h"
#include "protocols/protocol.h"
#include "protocols/stimulus_element.h"
#include "shell/program_settings.h"
#include "acquisition/ring_writer.h"
#include "tools/iv_data.h"
#include "tools/step_scan_math.h"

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
        startRun();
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
    // The acquisition writes its run in blocks into each channel's ring
    // (ring_length samples; 0: as long as the run). Run sample a of sweep k
    // (sweep_samples a sweep) of channel c is (c + 1) * (k + 1) nA plus
    // wobble(a) pA.
    int sweep_samples = 81;
    int ring_length = 0;
    std::uint64_t written = 0;
    std::array<unsigned, 2> position{};
    std::function<int(std::uint64_t)> wobble = [](std::uint64_t) { return 0; };
    short raw(int c, std::uint64_t a) const {
        return static_cast<short>((c + 1) * (static_cast<int>(a / sweep_samples) + 1) * 1000 + wobble(a));
    }
    void startRun() {
        store().restartRingClock(-1);
        position = {};
        written = 0;
        for (int c = 0; c < 2; ++c) amp.getAcquireThread()->record_marker[c] = -1;
    }
    // Writes the run on up to run sample `to`, in blocks of `block` samples.
    void acquireTo(std::uint64_t to, unsigned block = 1024) {
        const int length = ring_length > 0 ? ring_length : 1 << 20;
        std::vector<short> buffer(block);
        while (written < to) {
            const unsigned count = static_cast<unsigned>(std::min<std::uint64_t>(block, to - written));
            for (int c = 0; c < 2; ++c) {
                for (unsigned i = 0; i < count; ++i) buffer[i] = raw(c, written + i);
                position[c] = write_ring_block(store(), c, position[c], buffer.data(), count, 1e-12, {}, length);
                amp.getAcquireThread()->record_marker[c] = static_cast<int>(position[c]);
            }
            written += count;
        }
    }
    // Mean of run samples [first, end) of channel c, as the recorded file gives it.
    float fileMean(int c, long long first, long long end) const {
        std::vector<float> file(static_cast<std::size_t>(end));
        for (long long a = 0; a < end; ++a) file[a] = static_cast<float>(raw(c, a) * 1e-12);
        return step_scan::windowMean(file, first, end);
    }
    // The old whole-sweep form: sweeps 0 .. sweeps - 1 acquired.
    void acquire(int sweeps, int samples_per_sweep) {
        sweep_samples = samples_per_sweep;
        acquireTo(static_cast<std::uint64_t>(sweeps) * samples_per_sweep);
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
    sweep_samples = 81;
    acquireTo(2 * 81 + 40);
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

// Runs several times longer than the ring: each window is read while its
// samples are held, so every sweep gets its point, equal to the recorded
// file's mean over the same window, whatever the ring's length (down to one
// read block) and however the blocks fall on the windows.
TEST_F(IVFixture, EverySweepOfARunLongerThanTheRing)
{
    protocol.sweeps_per_run = 5;
    wobble = [](std::uint64_t a) { return static_cast<int>(a * 7 % 13) - 6; };
    const struct {
        int ring_length;  // 0: the whole run
        unsigned block;
    } cases[] = {{0, 64}, {100, 20}, {100, 37}, {20, 20}, {16, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ring " << c.ring_length << ", blocks of " << c.block);
        ring_length = c.ring_length;
        store().clear(-1);
        startRun();
        IVData iv(&settings, &amp);
        iv.setProtocol(&protocol);
        iv.resetData();
        iv.setProtocol(&protocol);
        ASSERT_EQ(iv.markerStartSample(), 33);
        ASSERT_EQ(iv.markerEndSample(), 49);
        while (written < 5u * 81) {
            acquireTo(std::min<std::uint64_t>(written + c.block, 5 * 81), c.block);
            iv.frameReady();
        }
        for (int ch = 0; ch < 2; ++ch) {
            const auto& points = iv.getResults()->samples[ch];
            ASSERT_EQ(points.size(), 5u);
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(points[k], fileMean(ch, 33 + 81 * k, 49 + 81 * k)) << "channel " << ch << " sweep " << k;
            const auto& x = iv.getResultsX()->samples[ch];
            ASSERT_EQ(x.size(), 5u);
            EXPECT_FLOAT_EQ(x[4], -0.08f + 4 * 0.02f);
            EXPECT_NEAR(iv.getResultsLine()->samples[ch][4], 4 * points[1] - 3 * points[0], 1e-14);
        }
    }
}

// Each run's windows are taken from that run's samples whenever the frames
// come to them: after the ring has passed them, after the next run began
// (a GUI thread held across the end of a run), and after a stop and a new
// start in the middle of a run, where only the windows the stopped run never
// reached get no number. Every run is read, none is waited for forever.
TEST_F(IVFixture, EveryRunsWindowsAreReadWhenTheFramesComeToThem)
{
    protocol.sweeps_per_run = 5;
    ring_length = 100;
    IVData iv(&settings, &amp);
    iv.setProtocol(&protocol);
    iv.resetData();
    iv.setProtocol(&protocol);
    acquireTo(5 * 81, 20);  // the ring holds run samples 305 .. 404 only
    startRun();             // and the next run begins before any frame is read
    acquireTo(3 * 81, 20);
    iv.frameReady();
    EXPECT_EQ(iv.sweepIndex(), 5);
    for (int ch = 0; ch < 2; ++ch) {
        const auto& points = iv.getResults()->samples[ch];
        ASSERT_EQ(points.size(), 5u);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(points[k], fileMean(ch, 33 + 81 * k, 49 + 81 * k)) << "channel " << ch << " sweep " << k;
    }
    // The next run: its three windows so far, then the rest.
    iv.frameReady();
    iv.frameReady();
    EXPECT_EQ(iv.sweepIndex(), 3);
    acquireTo(5 * 81, 20);
    iv.frameReady();
    EXPECT_EQ(iv.sweepIndex(), 5);
    EXPECT_EQ(iv.getResults()->samples[1][4], fileMean(1, 33 + 81 * 4, 49 + 81 * 4));

    // Stopped after sweep 1's window was read in part, started again.
    ring_length = 0;
    store().clear(-1);
    startRun();
    IVData cut(&settings, &amp);
    cut.setProtocol(&protocol);
    cut.resetData();
    cut.setProtocol(&protocol);
    acquireTo(81 + 40);
    startRun();
    acquireTo(100);
    cut.frameReady();
    EXPECT_EQ(cut.sweepIndex(), 5);
    EXPECT_EQ(cut.getResults()->samples[0][0], fileMean(0, 33, 49));
    for (int k = 1; k < 5; ++k) EXPECT_TRUE(std::isnan(cut.getResults()->samples[0][k])) << k;
    // The run after it is read from its start.
    cut.frameReady();
    acquireTo(5 * 81);
    cut.frameReady();
    EXPECT_EQ(cut.sweepIndex(), 5);
    ASSERT_EQ(cut.getResults()->samples[0].size(), 5u);
    EXPECT_EQ(cut.getResults()->samples[0][2], fileMean(0, 33 + 2 * 81, 49 + 2 * 81));

    // A reset between runs reads the next run, not the one before it.
    IVData late(&settings, &amp);
    late.setProtocol(&protocol);
    late.resetData();
    late.setProtocol(&protocol);
    late.frameReady();
    EXPECT_EQ(late.sweepIndex(), 0);
    startRun();
    acquireTo(2 * 81);
    late.frameReady();
    EXPECT_EQ(late.sweepIndex(), 2);
}

// The refresh that the acquisition's report of a programmed protocol brings
// reaches the GUI thread late on a busy machine: in the middle of the run
// or after its end. It takes that run all the same. Windows already armed
// keep what they took; windows armed late (the first refresh converted them
// with another sample period) take what the ring still holds, and only
// those the ring has passed get no number.
TEST_F(IVFixture, ARefreshLateForTheProgrammedRunStillTakesIt)
{
    protocol.sweeps_per_run = 5;
    const struct {
        int ring_length;  // 0: the whole run
        std::uint64_t late;  // run samples written before the refresh
        bool armed;          // the window was armed before the run
        int lost;            // sweeps without a number: the first `lost`
    } cases[] = {
        {0, 40, true, 0},  {0, 5 * 81, true, 0},   {0, 5 * 81, false, 0},
        {100, 5 * 81, true, 0}, {100, 5 * 81, false, 4}, {100, 2 * 81 + 40, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ring " << c.ring_length << ", " << c.late << " samples late, "
                                        << (c.armed ? "armed" : "armed late"));
        ring_length = c.ring_length;
        store().clear(-1);
        IVData iv(&settings, &amp);
        iv.setProtocol(&protocol);
        iv.resetData();
        if (c.armed)
            iv.setProtocol(&protocol);
        const std::uint64_t programmed = store().ring_clock[0].run;
        startRun();
        acquireTo(c.late, 20);
        iv.setProtocol(&protocol);
        iv.resetDataAfterRun(programmed);
        ASSERT_EQ(iv.markerStartSample(), 33);
        acquireTo(5 * 81, 20);
        iv.frameReady();
        EXPECT_EQ(iv.sweepIndex(), 5);
        for (int ch = 0; ch < 2; ++ch) {
            const auto& points = iv.getResults()->samples[ch];
            ASSERT_EQ(points.size(), 5u) << "channel " << ch;
            for (int k = 0; k < 5; ++k) {
                if (k < c.lost)
                    EXPECT_TRUE(std::isnan(points[k])) << "channel " << ch << " sweep " << k;
                else
                    EXPECT_EQ(points[k], fileMean(ch, 33 + 81 * k, 49 + 81 * k)) << "channel " << ch << " sweep " << k;
            }
        }
    }
}
