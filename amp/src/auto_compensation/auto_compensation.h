// Shared machinery of the automatic procedures: channel groups, the probe
// sample period, the stimulus frame with its restore guard, the channel
// settings guard, the probe acquisition and its debug capture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hardware.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace autocomp {

// The channels that stimulus s drives, ascending; refuses an index outside
// the amplifier's stimuli (PELMORA_ERR_INVALID_STIMULUS).
std::vector<int> channelGroup(Hardware& hw, int s);
void checkStimulus(const Hardware& hw, int s);

// sample_period_min divided by the sample-rate divisor; 0 when undefined.
double probeSamplePeriod(const Hardware& hw);
// (int)(t / period + 0.5); PELMORA_ERR_INTERNAL for a zero period or a
// duration that gives no sample count.
int samplesOf(double t, double period);

// Nominal scale of gain g in amperes per count; 0 (uncalibrated) for a gain
// without a positive resistance.
double nominalScale(const Hardware& hw, int g);

// The stimulus DAC reference of the Nixo: its 12-bit code at no offset; a
// stimulus offset calibration moves it within the DAC's codes.
constexpr int DAC_REFERENCE_NOMINAL = 2048;
constexpr int DAC_REFERENCE_CODES = 4096;

// What a calibration could not do, where and why: "Could not calibrate the
// <what> of configuration index <n> (<name>) at gain index <g> (<label>):
// <why>". Every number is an index from 0, named as one.
std::wstring calibrationFailure(const Hardware& hw, const wchar_t* what, int g, const std::wstring& why);

// The scales per count that a calibration of gain g in configuration config
// stores, {lowest, highest}, as the model's own procedure gives them; {0, 0}
// when they are not known (the gains of a configuration other than the
// current one). The Obrivan's alternate calibration fails rather than store
// a scale outside them.
std::pair<double, double> calibratedScaleRange(const Hardware& hw, int config, int g);

// The message of the exception being handled (call only inside a catch block).
std::wstring currentFailureText();

// Runs the step of a calibration at gain g; when it fails, the amplifier is
// left the cause, with the failure's message as the reason unless a more
// precise cause was left already.
template <typename Step>
void calibrationStep(Hardware& hw, const wchar_t* what, int g, Step&& step) {
    stopIfClosing();
    try {
        step();
    } catch (...) {
        hw.noteFailureCause(calibrationFailure(hw, what, g, currentFailureText()));
        throw;
    }
}

// Mean of the first count values; PELMORA_ERR_INTERNAL for count < 1.
double windowed_average(const double* values, int count);
// The same over values[first ..], refused (13) when it would read past the end.
double windowed_average(const std::vector<double>& values, int count, std::size_t first = 0);

// Baseline of n samples summing to sum: floor(sum / n).
std::int64_t baselineOf(std::int64_t sum, std::int64_t n);

// A stimulus of level segments (volts, seconds) for the amplifier.
Vcmd levelStimulus(Hardware& hw, const std::vector<std::pair<double, double>>& segments);
// A quarter of the realized first segment of stimulus s, in samples.
int quarterFirstHold(Hardware& hw, int s, double period);

// Guards the active offset table and the offset-adjust factors, which the
// sample path reads when a channel's stimulus starts while callers change them.
std::mutex& activeOffsetsMutex();
void setOffsetFactor(Hardware& hw, int channel, double factor);
double offsetFactor(Hardware& hw, int channel);

// Whether a register reaches a device.
bool present(IRegister* reg);
// A junction-potential setting beyond what the JP registers (coarse and fine)
// reach is a failed procedure: PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
void checkJPInRange(Hardware& hw, double value);

// Where a probe writes each channel's averaged window: the channel's vector,
// or the vector of one step of the channel.
class ProbeTarget {
public:
    explicit ProbeTarget(std::vector<std::vector<double>>& per_channel) : per_channel_(&per_channel) {}
    ProbeTarget(std::vector<std::vector<std::vector<double>>>& per_step, int step)
        : per_step_(&per_step), step_(step) {}
    // The vector of a channel; PELMORA_ERR_INTERNAL when the caller did not size it.
    std::vector<double>& at(int channel);

private:
    std::vector<std::vector<double>>* per_channel_ = nullptr;
    std::vector<std::vector<std::vector<double>>>* per_step_ = nullptr;
    int step_ = 0;
};

struct ProbeArgs {
    int step_start = 0;
    int window = 0;
    int baseline_length = 0;
    int cycles = 1;
    int period = 0;
    std::vector<double>* baselines = nullptr;
    std::vector<double>* levels = nullptr;
    std::string capture_name;
};

// One probe of stimulus s: starts the stimulus (into a continuous acquisition)
// or an acquisition of its own, reads every channel of the group from its raw
// queue, reduces each to a baseline (the exact mean before the step), an
// integer level and an averaged window less the baseline, and stops
// what it started on every exit. While tracing, the captures go to a debug
// capture file. Refuses with PELMORA_ERR_DEVICE_CONTENTION while a
// non-continuous acquisition runs.
void autoCompensateAcquire(Hardware& hw, int s, const ProbeArgs& args, ProbeTarget result);

// Throws PELMORA_ERR_DEVICE_CONTENTION when a probe cannot run beside the
// acquisition in its state: one that is not continuous, or on a model whose
// stream cannot mark a probe's stimulus start.
void refuseProbeDuringAcquisition(const Hardware& hw, bool acquiring, bool continuous);

// Saves a stimulus and its hold; restore() puts back the hold, then the
// stimulus. Destroyed without restore() it restores as well, reporting nothing.
class RestoreStimulusOnDestruction {
public:
    RestoreStimulusOnDestruction(Hardware& hw, int s);
    ~RestoreStimulusOnDestruction();
    RestoreStimulusOnDestruction(const RestoreStimulusOnDestruction&) = delete;
    RestoreStimulusOnDestruction& operator=(const RestoreStimulusOnDestruction&) = delete;
    void restore();
    // Leaves the stimulus and its hold as they stand.
    void dismiss() { hold_restored = stimulus_restored = true; }
    // The stimulus or its hold differs from what was saved.
    bool changed() const;

private:
    Hardware* hardware;
    int stimulus;
    Vcmd saved;
    double saved_hold;
    bool hold_restored = false;
    bool stimulus_restored = false;
};

// The frame of a procedure on stimulus s: the claim under "<name>(<s>)", the
// stimulus guard, the probe stimulus, and on every exit restore, then release.
class ProcedureFrame {
public:
    ProcedureFrame(Hardware& hw, int s, const char* name);
    ~ProcedureFrame();
    ProcedureFrame(const ProcedureFrame&) = delete;
    ProcedureFrame& operator=(const ProcedureFrame&) = delete;

    // Sets the hold and programs a stimulus of level segments (volts, seconds).
    void program(double hold, const std::vector<std::pair<double, double>>& segments);
    // Normal end: restore (errors propagate), then release; then the error of
    // the caller's acquisition when it ran at the start and ended failing.
    void finish();

    Hardware& hw;
    const int stimulus;
    const std::vector<int> group;
    const double period;  // probe sample period

private:
    void leaveAcquisition();

    bool claimed = false;
    bool beside = false;  // began while the amplifier's acquisition ran
    std::unique_ptr<RestoreStimulusOnDestruction> guard;
};

// Per-channel settings that procedures change, saved for a channel group.
// restore(what) writes back those that differ; the destructor, unless
// dismissed, restores everything (best effort, reporting nothing).
class ChannelSettingsGuard {
public:
    enum : unsigned {
        GAIN = 1u << 0,
        SOURCE = 1u << 1,
        HPF = 1u << 2,
        LEAK_ENABLE = 1u << 3,
        LEAK = 1u << 4,          // Leak and Leak Fine
        DIGITAL_LEAK = 1u << 5,  // value and enable
        CAPACITANCE = 1u << 6,   // CFast, CSlowA..D and their enables
        JP = 1u << 7,            // JP, JP Fine, jp_en
        ICMD = 1u << 8,
        ARTIFACT = 1u << 9,  // flag and template
        KERNEL = 1u << 10,   // software filter kernel
        FACTOR = 1u << 11,   // offset-adjust factor
        TABLES = 1u << 12,   // calibration tables of the configuration, active tables, flags
        // The rest of what a caller sets per channel, which a change of user
        // configuration resets: Bessel, gain stages, stimulus routing, current
        // clamp, command and boost switches, series resistance, boost
        // registers, JP fine enable, offset-adjust mode.
        OTHER = 1u << 13,
        ALL = ~0u,
    };

    ChannelSettingsGuard(Hardware& hw, std::vector<int> channels);
    ~ChannelSettingsGuard();
    ChannelSettingsGuard(const ChannelSettingsGuard&) = delete;
    ChannelSettingsGuard& operator=(const ChannelSettingsGuard&) = delete;

    void restore(unsigned what);
    void dismiss() { dismissed = true; }

private:
    struct Saved {
        int gain = 0, source = 0, hpf = 0;
        std::vector<double> pct;  // double roles, in doubleRoles() order
        std::vector<int> ints;    // int roles, in intRoles() order
        double digital_leak = 0.0;
        bool digital_leak_enable = false;
        bool artifact = false;
        std::vector<double> artifact_template;
        std::vector<double> kernel;
        double factor = 0.0;
        // OTHER, through the channel functions: empty where the model has no such setting.
        std::optional<int> bessel, gain1, gain2, stimulus, offset_mode;
        std::optional<bool> iclamp, vcmd, boost;
    };
    void saveOther(int channel, Saved& s);
    void restoreOther(int channel, const Saved& s, const std::function<void(const std::function<void()>&)>& attempt);
    std::vector<IRegisterDouble*> doubleRoles(unsigned what) const;
    std::vector<IRegisterInt*> intRoles(unsigned what) const;

    Hardware& hw;
    std::vector<int> channels;
    std::vector<Saved> saved;
    // Tables of the current configuration.
    decltype(Hardware::calibration_offsets)::value_type offsets;
    decltype(Hardware::calibration_scales)::value_type scales, leaks;
    decltype(Hardware::calibration_stimulus_offsets)::value_type stimulus_offsets;
    decltype(Hardware::active_offsets) active_offsets;
    decltype(Hardware::active_scales) active_scales, active_leaks;
    decltype(Hardware::active_stimulus_offsets) active_stimulus_offsets;
    bool calibrate_flag, scale_flag, icmd_flag;
    bool dismissed = false;
};

// The clip flags of a procedure's channels, set aside while its probes run:
// the probes' flags are not the caller's, a flag pending from before is.
// restore() (or the destructor) puts the pending flags back.
class ClipFlagsAside {
public:
    ClipFlagsAside(Hardware& hw, std::vector<int> channels);
    ~ClipFlagsAside() { restore(); }
    ClipFlagsAside(const ClipFlagsAside&) = delete;
    ClipFlagsAside& operator=(const ClipFlagsAside&) = delete;

    void restore();

private:
    Hardware& hw;
    std::vector<int> channels;
    std::vector<char> pending;
    bool restored = false;
};

// Replaces a channel's artifact template under the channel lock.
void setArtifactTemplate(AcquisitionChannel& channel, std::vector<double> values);
std::vector<double> artifactTemplate(AcquisitionChannel& channel);
std::vector<double> filterKernel(AcquisitionChannel& channel);

// Sleeps the calling thread; the procedures' settling times. Tests may
// replace it to run without waiting.
void settle(int milliseconds);
using SleepFunction = void (*)(int);
void setSleepForTesting(SleepFunction sleep);

}  // namespace autocomp

// Uniform non-negative integers for the capacitance search.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual unsigned next() = 0;
};

// A generator of its own, seeded per amplifier.
class SeededRandom : public RandomSource {
public:
    explicit SeededRandom(std::uint32_t seed) : state(seed) {}
    unsigned next() override;

private:
    std::uint64_t state;
};

// The capacitance calculation of one channel (results through the last
// three arguments); two draws per search step.
void pelmora_auto_calibrate_c_calc(double v_step, double scale, std::vector<double>& base,
                                   std::vector<double>& leak_response, double leak_fraction,
                                   double max_leak_fraction, bool digital_leak,
                                   std::vector<std::vector<double>>& responses, double probe_fraction, double bias,
                                   double& leak_result, double& digital_leak_result,
                                   std::vector<double>& register_results, RandomSource& random);

// The frequency-boost kernel that turns step response r0 into r1: 100 taps,
// empty when no finite kernel exists (r0[0] = 0).
std::vector<double> boostKernel(const std::vector<double>& r0, const std::vector<double>& r1);

// Builds the artifact templates of a group from averaged step responses.
void autoArtifactUpdateHelper(Hardware& hw, std::vector<std::vector<double>>& responses, int step_samples,
                              double amplitude, int stimulus);

}  // namespace DariduzUVO
