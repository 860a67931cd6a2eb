// Probe acquisition: start and stop, baselines, levels and averaged windows,
// short reads, debug captures, the stimulus guard and the frame.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "auto_fixture.h"
#include "pelmora_qrf.h"
#include "temp_paths.h"

namespace DariduzUVO::autotest {
namespace {

using autocomp::ProbeArgs;
using autocomp::ProbeTarget;

// Programs stimulus 0 with level segments of the given sample counts.
void program(AutoFakeHardware& hw, const std::vector<std::pair<double, int>>& segments, int s = 0) {
    // Segments are given in samples and converted with the probe's own period, so the sample
    // indexes used by the tests fall on the segment borders.
    const double period = autocomp::probeSamplePeriod(hw);
    std::vector<std::pair<double, double>> levels;
    for (auto [level, samples] : segments) levels.emplace_back(level, samples * period);
    // The stimulus is stored directly, without going through the amplifier, so it leaves no entry
    // in the log that the tests compare.
    hw.vcmds[std::size_t(s)] = autocomp::levelStimulus(hw, levels);
}

// The baseline is the exact mean: a window keeps the fraction of a count that
// a rounded baseline would add to every sample.
TEST(AutoProbe, BaselineIsTheMean) {
    struct Case {
        std::vector<int> samples;
        double baseline;
    };
    const Case cases[] = {{{3, 4}, 3.5}, {{-3, -4}, -3.5}, {{5, 5}, 5}, {{-1, 0}, -0.5}, {{7, 8, 9}, 8},
                          {{2, 2, 2, 3}, 2.25}};
    for (const Case& k : cases) {
        AutoFakeHardware hw({.nchans = 1});
        // The hold segment is as long as the list of samples, so the baseline averages exactly
        // these values. The window after it reads 0 and thus shows the negated baseline.
        program(hw, {{0.0, int(k.samples.size())}, {0.1, 6}});
        hw.respond = [&](const ProbeSample& p) { return p.index < int(k.samples.size()) ? k.samples[std::size_t(p.index)] : 0; };
        // The start value of 99 must be overwritten, not added to.
        std::vector<double> baselines(1, 99.0);
        std::vector<std::vector<double>> out(1, std::vector<double>(6, 0.0));
        ProbeArgs a;
        // The baseline is made of the samples that end just before the step starts, so its length
        // may not exceed this index.
        a.step_start = int(k.samples.size());
        a.window = 6;
        a.baseline_length = int(k.samples.size());
        a.baselines = &baselines;
        autocomp::autoCompensateAcquire(hw, 0, a, ProbeTarget(out));
        EXPECT_DOUBLE_EQ(baselines[0], k.baseline) << k.samples[0];
        EXPECT_DOUBLE_EQ(out[0][0], -k.baseline) << "the window is baseline-corrected";
    }
    // The integer level takes the floor of the mean.
    EXPECT_EQ(autocomp::baselineOf(7, 2), 3);
    // Integer division in C++ truncates toward zero and would give -3 here. The floor of -3.5 is
    // -4.
    EXPECT_EQ(autocomp::baselineOf(-7, 2), -4);
}

TEST(AutoProbe, CyclesAreAveragedAfterTheBaselineAndLevelsComeFromTheWindowEnds) {
    AutoFakeHardware hw({.nchans = 2});
    // Three cycles of 4 hold samples and 4 step samples.
    std::vector<std::pair<double, int>> segs;
    for (int i = 0; i < 3; ++i) segs.insert(segs.end(), {{0.0, 4}, {0.1, 4}});
    program(hw, segs);
    // Hold reads 10 + cycle; step sample j reads 100 * (cycle + 1) + j.
    hw.respond = [](const ProbeSample& p) {
        // A period is 8 samples. The hold level rises by 1 per cycle and the step by 100, so
        // leaving a cycle out of an average changes the result.
        const int cycle = p.index / 8, j = p.index % 8;
        return j < 4 ? 10.0 + cycle : 100.0 * (cycle + 1) + (j - 4) + p.channel;
    };
    std::vector<double> baselines(2), levels(2);
    // The target is indexed by channel, step and sample. The probe below is directed to step 1.
    std::vector<std::vector<std::vector<double>>> per_step(2, std::vector<std::vector<double>>(2, std::vector<double>(4)));
    ProbeArgs a;
    a.step_start = 4;
    a.window = 4;
    // Two hold samples before the step of every cycle enter one common baseline, six samples in
    // total.
    a.baseline_length = 2;
    a.cycles = 3;
    a.period = 8;
    a.baselines = &baselines;
    a.levels = &levels;
    autocomp::autoCompensateAcquire(hw, 0, a, ProbeTarget(per_step, 1));
    EXPECT_EQ(baselines[0], 11.0);  // (10+10+11+11+12+12)/6
    // Sample j averages 100, 200 and 300 plus j over the cycles, and the common baseline of 11 is
    // subtracted after that.
    for (int j = 0; j < 4; ++j) EXPECT_DOUBLE_EQ(per_step[0][1][std::size_t(j)], 200.0 + j - 11.0) << j;
    EXPECT_DOUBLE_EQ(per_step[1][1][0], 200.0 + 1 - 11.0);
    EXPECT_EQ(per_step[0][0], std::vector<double>(4, 0.0)) << "other steps untouched";
    // The level uses the last sample of each 4-sample window, where a transient has decayed the
    // most: (103 + 203 + 303) / 3 = 203, less the baseline of 11 gives 192.
    EXPECT_EQ(levels[0], (103 + 203 + 303) / 3 - 11);
    EXPECT_EQ(hw.log, (std::vector<std::string>{"start", "stop"}));
}

TEST(AutoProbe, RunningAcquisitionsDecideWhatIsStartedAndStopped) {
    struct Case {
        const char* name;
        int model;
        bool acquiring, continuous;
        int code;
        std::vector<std::string> log;
    };
    // An idle amplifier is started and stopped by the probe, on some models with the stimulus
    // started first. A continuous acquisition that is already running just gets a new stimulus and
    // is neither started nor stopped. A refused probe leaves the log empty.
    const Case cases[] = {
        {"idle", PELMORA_HW_MODEL_KORVAL, false, false, 0, {"start", "stop"}},
        {"idle, stimulus first", PELMORA_HW_MODEL_ZUK, false, false, 0, {"stimulus(0)", "start", "stop"}},
        {"continuous", PELMORA_HW_MODEL_MERIDO, true, true, 0, {"stimulus(0)"}},
        {"not continuous", PELMORA_HW_MODEL_MERIDO, true, false, PELMORA_ERR_DEVICE_CONTENTION, {}},
        // These start a stimulus only with their acquisition.
        {"continuous, Korval", PELMORA_HW_MODEL_KORVAL, true, true, PELMORA_ERR_DEVICE_CONTENTION, {}},
        {"continuous, Korval Plus", PELMORA_HW_MODEL_KORVAL_PLUS, true, true, PELMORA_ERR_DEVICE_CONTENTION, {}},
        // Its stream marks no stimulus start: the probe would wait for ever.
        {"continuous, Salvine", PELMORA_HW_MODEL_SALVINE, true, true, PELMORA_ERR_DEVICE_CONTENTION, {}},
        {"continuous, Nixo", PELMORA_HW_MODEL_NIXO, true, true, PELMORA_ERR_DEVICE_CONTENTION, {}},
    };
    for (const Case& k : cases) {
        AutoFakeHardware hw({.model = k.model, .nchans = 1});
        program(hw, {{0.0, 10}});
        hw.acquiring = k.acquiring;
        hw.continuous_acquisition = k.continuous;
        std::vector<std::vector<double>> out(1, std::vector<double>(10));
        ProbeArgs a;
        a.window = 10;
        EXPECT_EQ(thrownCode([&] { autocomp::autoCompensateAcquire(hw, 0, a, ProbeTarget(out)); }), k.code) << k.name;
        EXPECT_EQ(hw.log, k.log) << k.name;
        // Whoever started an acquisition keeps it: the probe has to leave the running state as it
        // found it, also when it refuses.
        EXPECT_EQ(hw.acquiring, k.acquiring) << k.name;
    }
}

TEST(AutoProbe, FailuresStopTheAcquisitionItStarted) {
    struct Case {
        const char* name;
        std::function<void(AutoFakeHardware&, ProbeArgs&)> setup;
        int code;
    };
    // The capture has 12 samples and the target 10. A window of 6 from sample 8 would end at 14, a
    // baseline of 3 before sample 0 would begin at -3, and a window of 12 fits the capture but not
    // the target.
    const Case cases[] = {
        {"short read", [](AutoFakeHardware& hw, ProbeArgs&) { hw.short_channel = 1; }, PELMORA_ERR_INTERNAL},
        {"read error", [](AutoFakeHardware& hw, ProbeArgs&) { hw.fail_at = 3; }, PELMORA_ERR_DEVICE_INIT_FAILED},
        {"window past the capture",
         [](AutoFakeHardware&, ProbeArgs& a) {
             a.step_start = 8;
             a.window = 6;
         },
         PELMORA_ERR_STD_EXCEPTION},
        {"baseline before the capture", [](AutoFakeHardware&, ProbeArgs& a) { a.baseline_length = 3; },
         PELMORA_ERR_STD_EXCEPTION},
        {"unsized target", [](AutoFakeHardware&, ProbeArgs& a) { a.window = 12; }, PELMORA_ERR_INTERNAL},
    };
    for (const Case& k : cases) {
        AutoFakeHardware hw({.nchans = 2});
        program(hw, {{0.0, 12}});
        std::vector<std::vector<double>> out(2, std::vector<double>(10));
        ProbeArgs a;
        a.window = 10;
        k.setup(hw, a);
        EXPECT_EQ(thrownCode([&] { autocomp::autoCompensateAcquire(hw, 0, a, ProbeTarget(out)); }), k.code) << k.name;
        EXPECT_FALSE(hw.acquiring) << k.name;
        // The stop has to come last in the log whichever fault occurs, because an acquisition left
        // running would make the next probe fail with a contention error.
        EXPECT_EQ(hw.log.back(), "stop") << k.name;
    }
}

TEST(AutoProbe, WindowedAverage) {
    const std::vector<double> v = {1.0, 2.0, 4.0};
    EXPECT_DOUBLE_EQ(autocomp::windowed_average(v.data(), 3), 7.0 / 3.0);
    // The arguments after the vector are length and first index: two values from index 1 average
    // to (2 + 4) / 2 = 3.
    EXPECT_DOUBLE_EQ(autocomp::windowed_average(v, 2, 1), 3.0);
    EXPECT_EQ(thrownCode([&] { autocomp::windowed_average(v.data(), 0); }), PELMORA_ERR_INTERNAL);
    // Three values from index 1 would need a fourth element. The vector overload knows its size
    // and can refuse, which the pointer overload cannot.
    EXPECT_EQ(thrownCode([&] { autocomp::windowed_average(v, 3, 1); }), PELMORA_ERR_INTERNAL) << "past the end";
}

// Gives each tracing test an empty directory of its own. Tracing is global state, so the teardown
// closes the trace file before removing the directory. It also runs when an assertion ends a test
// early, which keeps an open trace from reaching the next test.
class TraceDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = pelmora_test::tempPath("pelmora_auto_probe_");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        qdu::close_trace_file();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
};

TEST_F(TraceDir, WhileTracingACaptureFileLandsBesideTheTraceFileAndReadsBack) {
    AutoFakeHardware hw({.nchans = 6, .nstimuli = 3});
    hw.stimulus2chan_map[0].clear();
    // The stimulus drives channels 3 and 5, so positions in the capture file differ from channel
    // numbers: file channel 0 is channel 3 and file channel 1 is channel 5.
    hw.stimulus2chan_map[2] = {3, 5};
    hw.channels[5].i2dScale.store(2e-12);
    program(hw, {{0.0, 20}}, 2);
    // The value names its channel and sample, so channel 3 reads 300 to 319 over the 20 samples.
    hw.respond = [](const ProbeSample& p) { return p.channel * 100 + p.index; };
    std::vector<std::vector<double>> out(6, std::vector<double>(20));
    ProbeArgs a;
    a.window = 20;
    a.capture_name = "auto_offset_A.qrf";

    // The first run has a capture name but no open trace file, and the name alone must not produce
    // a file.
    autocomp::autoCompensateAcquire(hw, 2, a, ProbeTarget(out));
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no capture with tracing off";

    qdu::open_trace_file((dir / "trace.txt").string());
    autocomp::autoCompensateAcquire(hw, 2, a, ProbeTarget(out));
    qdu::close_trace_file();

    const std::string path = (dir / "s2_auto_offset_A.qrf").string();
    int h = -1;
    ASSERT_EQ(qrfr_open(&h, path.c_str()), 0);
    qrf_file_info info{};
    ASSERT_EQ(qrfr_get_info(h, &info), 0);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.total_samples, 20u);
    EXPECT_EQ(info.samples_per_frame, 16384u);
    EXPECT_DOUBLE_EQ(info.sample_period, 1e-4);
    char label[16] = {};
    ASSERT_EQ(qrfr_get_channel_label(h, 1, label, sizeof label), 0);
    // Labels carry the amplifier's channel number, not the position in the file, so a reader can
    // match a trace to its channel.
    EXPECT_STREQ(label, "ch 5");
    double scale = 0;
    ASSERT_EQ(qrfr_get_channel_scale(h, 1, &scale), 0);
    // The scale is the one set on channel 5, which shows that scales are looked up by channel
    // number as well.
    EXPECT_DOUBLE_EQ(scale, 2e-12);
    short samples[20] = {};
    ASSERT_EQ(qrfr_read_i(h, 0, 0, 20, samples), 0);
    EXPECT_EQ(samples[0], 300);
    EXPECT_EQ(samples[19], 319);
    qrfr_close(h);
}

TEST_F(TraceDir, ACaptureIsNotWrittenThroughASymbolicLink) {
    AutoFakeHardware hw({.nchans = 1});
    program(hw, {{0.0, 8}});
    const auto victim = dir / "victim.txt";
    std::ofstream(victim) << "keep";
    // The link occupies the very name the capture would take: the stimulus prefix plus the capture
    // name. Opening it in the ordinary way would overwrite the file behind it.
    std::filesystem::create_symlink(victim, dir / "s0_auto_offset_A.qrf");
    std::vector<std::vector<double>> out(1, std::vector<double>(8));
    ProbeArgs a;
    a.window = 8;
    a.capture_name = "auto_offset_A.qrf";
    qdu::open_trace_file((dir / "trace.txt").string());
    autocomp::autoCompensateAcquire(hw, 0, a, ProbeTarget(out));  // the probe itself succeeds
    qdu::close_trace_file();
    std::ifstream in(victim);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    // The link itself must also survive, so the capture is skipped and does not replace it.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "s0_auto_offset_A.qrf"));
}

TEST(AutoFrame, RestoresHoldThenStimulusBeforeReleasingOnEveryExit) {
    for (bool fail : {false, true}) {
        AutoFakeHardware hw({.nchans = 2});
        // The hold differs from the -0.05 programmed below, so a missing restore would show in the
        // snapshot.
        hw.holds[0] = 0.25;
        program(hw, {{0.1, 30}});
        const AmplifierState before = snapshot(hw);
        const int code = thrownCode([&] {
            autocomp::ProcedureFrame frame(hw, 0, "autoOffset");
            EXPECT_TRUE(hw.vcmds[0].get_is_owned());
            frame.program(-0.05, {{-0.05, 0.01}});
            EXPECT_EQ(hw.holds[0], -0.05);
            // The throw leaves the block before finish is called, so the restore then depends on
            // the frame's destructor.
            if (fail) QDU_THROW(PELMORA_ERR_INTERNAL);
            frame.finish();
        });
        EXPECT_EQ(code, fail ? PELMORA_ERR_INTERNAL : 0);
        // The first hold and stimulus come from program, the second pair from the restore. The
        // same four entries are expected on both exits, so the destructor must not restore again
        // after finish has done it.
        EXPECT_EQ(hw.log, (std::vector<std::string>{"hold(0)", "vcmd(0)", "hold(0)", "vcmd(0)"})) << fail;
        // Ownership is recorded at each stimulus write. Releasing it before the restore would let
        // another user program the stimulus and then lose that to the late write.
        EXPECT_EQ(hw.owned_at_vcmd, (std::vector<bool>{true, true})) << "restored while still held";
        EXPECT_EQ(differences(snapshot(hw), before), "") << fail;
    }
}

TEST(AutoFrame, AnOwnedStimulusOrABadIndexIsRefusedBeforeAnythingChanges) {
    AutoFakeHardware hw({.nchans = 2});
    // Another holder owns the stimulus already. The frame must fail in its constructor, before it
    // writes a hold or a stimulus that it would have to restore.
    hw.vcmds[0].claim_ownership(2, true, "other(0)");
    EXPECT_EQ(thrownCode([&] { autocomp::ProcedureFrame frame(hw, 0, "autoOffset"); }), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(hw.log.empty());
    // With a single stimulus, index 1 is the first one past the end.
    for (int s : {-1, 1, 0x8000})
        EXPECT_EQ(thrownCode([&] { autocomp::ProcedureFrame frame(hw, s, "autoOffset"); }), PELMORA_ERR_INVALID_STIMULUS);
}

}  // namespace
}  // namespace DariduzUVO::autotest
