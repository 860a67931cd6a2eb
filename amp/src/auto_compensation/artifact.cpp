// Hardware: learning, switching, reading and writing the capacitive-artifact
// templates of the channels.
#include <climits>
#include <cmath>

#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

using autocomp::ChannelSettingsGuard;
using autocomp::ProbeArgs;
using autocomp::ProbeTarget;

// Only the field changes here: templates already learned keep their shape, and
// autoArtifactUpdateHelper uses the new fraction the next time it builds one. Finite values below
// 0 or above 1 are accepted, since the helper copes with both.
int Hardware::autoArtifactDecayStart(double time_fraction) {
    if (!std::isfinite(time_fraction)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    artifact_decay_start = time_fraction;
    return PELMORA_ERR_OK;
}

// Turns each group channel's averaged step response into its template, stores it and switches the
// subtraction on. responses is indexed by channel number, not by position in the group. The size
// checks cover the whole group before the first template is replaced.
void autoArtifactUpdateHelper(Hardware& hw, std::vector<std::vector<double>>& responses, int step_samples,
                              double amplitude, int stimulus) {
    const std::vector<int> group = autocomp::channelGroup(hw, stimulus);
    const int N = step_samples;
    // N of 1 to 3 would make the tail N / 4 zero and divide by it. N of 0 is allowed and stores an
    // empty template.
    if (N < 0 || (N > 0 && N < 4)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);  // no tail to subtract
    if (N > 0 && amplitude == 0.0) QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    for (int c : group)
        if (static_cast<std::size_t>(c) >= responses.size() || responses[std::size_t(c)].size() < std::size_t(N))
            QDU_THROW(PELMORA_ERR_INTERNAL);

    // The clamp is done in double because casting an out-of-range double to int is undefined, and
    // NaN is caught first because clamp cannot order it. With N = 1000 and a fraction of 0.5, e is
    // 500.
    const double product = std::trunc(N * hw.artifact_decay_start);
    const int e = std::isnan(product) ? 0 : static_cast<int>(std::clamp(product, double(INT_MIN), double(INT_MAX)));
    // Computed in double, so an e near INT_MIN cannot overflow the subtraction.
    const double D = static_cast<double>(N) - e;
    for (int c : group) {
        const std::vector<double>& x = responses[std::size_t(c)];
        std::vector<double> values(std::size_t(N), 0.0);
        if (N > 0) {
            // The last quarter of the window gives the settled level g: for N = 1000, the mean of
            // samples 750 to 999.
            const int tail = N / 4;
            double g = 0.0;
            for (int k = N - tail; k < N; ++k) g += x[std::size_t(k)];
            g /= tail;
            for (int k = 0; k < N; ++k) {
                // The level is phased in over the first samples: 0, 0.2, 0.4, 0.6 and 0.8 of g,
                // then all of it from sample 5.
                const double ramp = k < 5 ? k / 5.0 : 1.0;
                // The weight is 1 up to sample e, then falls in a line towards 0 at N. With N =
                // 1000 and e = 500 it is 0.5 at sample 750. When e lies at or past the end, D is
                // not positive and nothing is tapered.
                const double taper = D <= 0.0 ? 1.0 : std::min(1.0, 1.0 - (k - e) / D);
                // Dividing by the step amplitude makes the template a response per unit of step,
                // sign included.
                values[std::size_t(k)] = taper * (x[std::size_t(k)] - g * ramp) / amplitude;
            }
        }
        AcquisitionChannel& q = hw.getQueue(c);
        autocomp::setArtifactTemplate(q, std::move(values));
        q.artifactEnable.store(true);
    }
}

// Runs the given number of probes of ten hold and step cycles each, averages them per channel and
// leaves the template to autoArtifactUpdateHelper. Failures are thrown; the return value is the
// success code alone.
int Hardware::autoArtifactUpdate(double v_hold, double t_hold, double v_step, double t_step, int iterations,
                                 int stimulus_index) {
    autocomp::checkStimulus(*this, stimulus_index);
    if (iterations < 1) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    if (v_step == 0.0 || !std::isfinite(v_step) || !std::isfinite(v_hold)) QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    const double period = autocomp::probeSamplePeriod(*this);
    const int H = autocomp::samplesOf(t_hold, period);
    const int S = autocomp::samplesOf(t_step, period);
    // The same limit as the helper's, tested here before any setting changes.
    if (S < 4) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

    try {
        autocomp::ProcedureFrame frame(*this, stimulus_index, "autoArtifactUpdate");
        // Declared after the frame and so destroyed before it: on failure the channel settings go
        // back while the stimulus is still claimed.
        ChannelSettingsGuard guard(*this, frame.group);
        std::vector<std::pair<double, double>> segments;
        // The ten cycles must agree with args.cycles below.
        for (int i = 0; i < 10; ++i) {
            segments.emplace_back(v_hold, t_hold);
            segments.emplace_back(v_hold + v_step, t_step);
        }
        frame.program(v_hold, segments);
        // Reads the first segment of the stimulus just programmed, so it has to follow program.
        const int baseline = autocomp::quarterFirstHold(*this, stimulus_index, frame.period);

        const auto nchans = static_cast<std::size_t>(std::max(hw_props.nchans, 0));
        std::vector<std::vector<double>> sum(nchans), result(nchans);
        for (int c : frame.group) {
            sum[std::size_t(c)].assign(std::size_t(S), 0.0);
            result[std::size_t(c)].assign(std::size_t(S), 0.0);
            getQueue(c).artifactEnable.store(false);
        }
        for (int i = 0; i < iterations; ++i) {
            ProbeArgs args;
            args.step_start = H;
            args.window = S;
            args.baseline_length = baseline;
            args.cycles = 10;
            args.period = H + S;
            args.capture_name = "auto_artifact_update_" + std::to_string(i) + ".qrf";
            autocomp::autoCompensateAcquire(*this, stimulus_index, args, ProbeTarget(result));
            for (int c : frame.group)
                for (int k = 0; k < S; ++k) sum[std::size_t(c)][std::size_t(k)] += result[std::size_t(c)][std::size_t(k)];
        }
        for (int c : frame.group)
            for (double& v : sum[std::size_t(c)]) v /= iterations;
        autoArtifactUpdateHelper(*this, sum, S, v_step, stimulus_index);

        // finish can throw, so the guard is dismissed after it; until then a failure still brings
        // the old templates back.
        frame.finish();
        guard.dismiss();
    } catch (...) {
        QDU_RETHROW();
    }
    return PELMORA_ERR_OK;
}

// Switches the flag alone; the stored template is left as it is.
void Hardware::autoArtifactEnable(bool enable, int stimulus_index) {
    for (int c : autocomp::channelGroup(*this, stimulus_index)) getQueue(c).artifactEnable.store(enable);
}

double Hardware::autoArtifactGetCapacitance(int channel) { return getQueue(channel).autoArtifactGetCapacitance(); }

int Hardware::autoArtifactGetSize(int channel) { return getQueue(channel).autoArtifactGetSize(); }

void Hardware::autoArtifactGet(int channel, double* artifact, int max_size, int* actual_size) {
    getQueue(channel).autoArtifactGet(artifact, max_size, actual_size);
}

void Hardware::autoArtifactSet(int channel, const double* artifact, int size) {
    getQueue(channel).autoArtifactSet(artifact, size);
}

}  // namespace DariduzUVO
