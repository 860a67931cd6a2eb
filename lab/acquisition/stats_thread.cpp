/*
 * Derives resistance, capacitance, time constant, noise and holding current from recorded frames
 * and the stimulus that produced them, on a thread of its own. processFrame counts frames and,
 * when one is due, copies its samples and the stimulus segments under the lock and sets
 * data_ready; run then wakes, calls analyse with the lock still held and emits updateStats, after
 * which readers fetch copies through results(). Set the amplifier before starting: run reads
 * channel count and units once at its beginning, so later changes of these count from the next
 * start.
 */
#include "acquisition/stats_thread.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "acquisition/amp_interface.h"
#include "pelmora_analysis.h"

StepMeasures step_measures(const std::string& recorded_units, const std::string& stimulus_units) {
    // The units are compared as exact text, so a prefixed one such as mV falls through to None.
    if (recorded_units == "A" && stimulus_units == "V") return StepMeasures::All;
    if (recorded_units == "V" && stimulus_units == "A") return StepMeasures::ResistanceOnly;
    return StepMeasures::None;
}

StatsThread::StatsThread() : HandOverThread(nullptr) {}

StatsThread::~StatsThread() { stop(); }

int StatsThread::channelCount() const {
    if (!amp) return 0;
    pelmora_hw_props props{};
    // A failed query counts as no channels, which leaves the loops over channels with nothing to
    // do.
    if (pelmora_get_hw_props(amp->handle, &props) != 0) return 0;
    return std::clamp(props.nchans, 0, capture_max_channels);
}

void StatsThread::resizeResults(int channels) {
    // Existing values survive and new channels start at 0. analyse indexes these vectors without
    // bounds checks, so a new per-channel result must join this list. Call it with the lock held.
    for (auto* v : {&rtotal, &cm, &cm_zero, &rseries, &rseal, &rms, &tau, &tau_adjust, &tau_adjusted, &hold})
        v->resize(channels, 0.0);
}

void StatsThread::setAmp(AmpInterface* a) {
    amp = a;
    const int n = channelCount();
    std::lock_guard guard(lock);
    resizeResults(n);
}

void StatsThread::setStatsEnabled(bool rt, bool c, bool t, bool rs, bool rl, bool r) {
    rtotal_enabled = rt;
    cm_enabled = c;
    tau_enabled = t;
    rseries_enabled = rs;
    rseal_enabled = rl;
    rms_enabled = r;
}

void StatsThread::setTauAdjust(int channel, double seconds) {
    std::lock_guard guard(lock);
    if (channel >= 0 && channel < static_cast<int>(tau_adjust.size())) tau_adjust[channel] = seconds;
}

void StatsThread::zeroCmem() {
    std::lock_guard guard(lock);
    // Moves only the reference; cm itself stays as measured.
    cm_zero = cm;
}

void StatsThread::start() {
    {
        std::lock_guard guard(lock);
        stop_requested = false;
    }
    // Makes the first frame count as due: with an interval of 10 the counter goes from 10 to 11
    // and passes. After that it restarts at 0, and every tenth frame is taken.
    frame_counter = update_interval;
    HandOverThread::start(QThread::InheritPriority);
}

void StatsThread::stop() {
    {
        std::lock_guard guard(lock);
        stop_requested = true;
        condition.notify_all();
    }
    // The lock must be released before this wait, since run needs it to wake up and finish.
    wait();
}

void StatsThread::processFrame(const SampleVector* channels) {
    // Read once, so the off test and the comparison below use the same value even if the interval
    // is changed in between.
    const int interval = update_interval;
    if (interval <= 0 || !channels || !amp) return;
    if (++frame_counter < interval) return;
    const int n = channelCount();
    {
        // Samples and segments change under one lock, so analyse sees them as a pair. A frame
        // handed over before the worker has taken the last one replaces it; while a pass runs, the
        // caller waits here.
        std::lock_guard guard(lock);
        for (int i = 0; i < n; ++i) channel_samples[i].assign(channels[i].begin(), channels[i].end());
        int delta_count = 0, repeat_count = 0;
        pelmora_stimulus_get_ex(amp->handle, segments, 4, &segment_count, &delta_count, &repeat_count, 0);
        data_ready = true;
        condition.notify_all();
    }
    frame_counter = 0;
}

StatsThread::Results StatsThread::results() const {
    std::lock_guard guard(lock);
    // The values are matched by position, so their order must follow the fields of Results.
    return {rtotal, cm, cm_zero, rseries, rseal, rms, tau, tau_adjust, tau_adjusted, hold};
}

void StatsThread::run() {
    const int n = channelCount();
    const StepMeasures measures =
        amp ? step_measures(amp->acquisitionUnits(), amp->stimulusUnits()) : StepMeasures::All;
    std::unique_lock guard(lock);
    channels_in_pass = n;
    measures_in_pass = measures;
    resizeResults(n);
    // A frame already handed over when stop is called is still analysed before the loop ends.
    while (!stop_requested || data_ready) {
        condition.wait(guard, [this] { return stop_requested || data_ready; });
        if (data_ready) {
            analyse();
            // Emitted with the lock held: a slot running directly in this thread must not call
            // results(), which takes the same lock. Receivers living in another thread get it
            // queued.
            emit updateStats();
            // The lock is held from the wake-up to here, so clearing the flag last cannot lose a
            // newer frame.
            data_ready = false;
        }
    }
}

namespace {

double windowMean(const std::vector<float>& samples, double first_s, double end_s, double period) {
    // Both ends round inward and the end is exclusive: 1.25 ms to 4.5 ms at 1 ms per sample
    // averages samples 2 and 3. The negated comparisons below also catch NaN, and a window
    // reaching past the samples gives NaN instead of a partial mean.
    const double first = std::ceil(first_s / period), end = std::floor(end_s / period);
    if (!(first >= 0) || !(end > first) || end > static_cast<double>(samples.size())) return std::nan("");
    double sum = 0;
    for (auto i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(end); ++i) sum += samples[i];
    return sum / (end - first);
}

}  // namespace

// Compares the current on two opposite ramps at the same voltages: the leak is equal on both and
// cancels, while the capacitive part changes sign. With 20 pF, slopes of 10 V/s either way and a
// 50 pA leak, the means are 250 pA and -150 pA; their difference of 400 pA over 20 V/s gives 20 pF
// back. A wave without two usable neighbouring ramps gives NaN.
double triangle_capacitance(const std::vector<float>& samples, const pelmora_stimulus_segment_ex* segments,
                            int segment_count, double sample_period) {
    const double nan = std::nan("");
    if (!segments || !(sample_period > 0)) return nan;
    segment_count = std::min(segment_count, 4);
    double t = 0;
    int first = -1;
    for (int k = 0; k < segment_count && first < 0; ++k) {
        if (segments[k].type == 2) first = k;
        else t += segments[k].duration;
    }
    if (first < 0 || first + 1 >= segment_count || segments[first + 1].type != 2) return nan;
    const auto& a = segments[first];
    const auto& b = segments[first + 1];
    if (a.ramp_steps < 1 || b.ramp_steps < 1 || !(a.duration > 0) || !(b.duration > 0)) return nan;
    // The reported step size carries no direction: the second ramp starting
    // above the first one's start makes the first one rise.
    const double dir = b.value > a.value ? 1.0 : -1.0;
    // 100 steps of 1 mV in 10 ms make 10 V/s. The second slope is given the opposite sign whatever
    // sign its reported step has.
    const double slope_a = dir * std::fabs(a.value_delta) * a.ramp_steps / a.duration;
    const double slope_b = -dir * std::fabs(b.value_delta) * b.ramp_steps / b.duration;
    if (slope_a == 0 || slope_b == 0) return nan;
    // A staircase's level averages half a step behind its start value.
    const double a_value = a.value - std::copysign(std::fabs(a.value_delta) / 2, slope_a);
    const double b_value = b.value - std::copysign(std::fabs(b.value_delta) / 2, slope_b);
    const double a_end = a_value + slope_a * a.duration, b_end = b_value + slope_b * b.duration;
    // The ramps may cover different ranges, so only the voltages both pass through are compared.
    const double lo = std::max(std::min(a_value, a_end), std::min(b_value, b_end));
    const double hi = std::min(std::max(a_value, a_end), std::max(b_value, b_end));
    if (!(hi > lo)) return nan;
    // The middle half of the shared range stays clear of the turning points, where the current is
    // still settling: 0 to 100 mV becomes 25 to 75 mV.
    const double v0 = lo + 0.25 * (hi - lo), v1 = lo + 0.75 * (hi - lo);
    const double ta = t, tb = t + a.duration;
    auto window = [&](double start, double value, double slope, double v_from, double v_to) {
        // Solves each ramp's line for the time at which it reaches a voltage. A falling ramp meets
        // the upper voltage first, hence the min and max in the call below.
        const double t0 = start + (v_from - value) / slope, t1 = start + (v_to - value) / slope;
        return windowMean(samples, std::min(t0, t1), std::max(t0, t1), sample_period);
    };
    const double i_a = window(ta, a_value, slope_a, v0, v1);
    const double i_b = window(tb, b_value, slope_b, v0, v1);
    // Always rising minus falling, so a triangle that starts downward gives the same sign.
    const double rising = dir > 0 ? i_a - i_b : i_b - i_a;
    return rising / (std::fabs(slope_a) + std::fabs(slope_b));
}

// Called with the lock held.
void StatsThread::analyse() {
    const double period = sample_period;
    // Without a usable sample period the results of the last pass stay as they are.
    if (!(period > 0.0) || !std::isfinite(period)) return;
    const double nan = std::nan("");
    // The holding current: the settled second half of the first flat segment
    // (the hold before a pulse, the rest after a triangle).
    {
        double start = 0.0;
        int flat = -1;
        for (int k = 0; k < segment_count && k < 4; ++k) {
            if (segments[k].type == 0) {
                flat = k;
                break;
            }
            start += segments[k].duration * std::max(1, segments[k].ramp_steps);
        }
        for (int i = 0; i < channels_in_pass; ++i)
            hold[i] = flat < 0 ? nan
                               : windowMean(channel_samples[i], start + segments[flat].duration / 2,
                                            start + segments[flat].duration, period);
    }
    // The step measures need a level followed by a level: any other wave
    // (a triangle, a ramp) gives its capacitance at most, never step values.
    if (segment_count >= 2 && (segments[0].type == 2 || segments[1].type == 2)) {
        for (int i = 0; i < channels_in_pass; ++i) {
            // NaN replaces the values of an earlier pulse, so the table shows no value instead of
            // outdated ones.
            rtotal[i] = tau[i] = tau_adjusted[i] = rseries[i] = rseal[i] = rms[i] = nan;
            cm[i] = cm_enabled && measures_in_pass == StepMeasures::All
                        ? triangle_capacitance(channel_samples[i], segments, segment_count, period) : nan;
        }
        return;
    }
    // A lone segment has no step: only hold was updated above, and the other results keep their
    // last values.
    if (segment_count <= 1) return;
    const auto& s0 = segments[0];
    const auto& s1 = segments[1];
    // Truncated toward zero; durations that give no sensible sample range are skipped.
    const double n_real = (s0.duration + s1.duration) / period;
    const double step_real = s0.duration / period;
    // Checked before the casts, because converting a double outside the range of int is undefined.
    // The negated comparisons reject NaN as well.
    if (!(n_real >= 1.0) || n_real > INT_MAX || !(step_real >= 0.0) || step_real > n_real) return;
    // Durations of 10.05 ms and 10.1 ms at 0.1 ms per sample give 201.5 and 100.5, hence 201
    // samples with the step at index 100.
    const int n = static_cast<int>(n_real);
    const int step_index = static_cast<int>(step_real);
    const double amplitude = s1.value - s0.value;
    // Series and seal resistance are computed from the adjusted tau, so tau is needed for them
    // even when its own column is off.
    const bool need_tau = tau_enabled || rseries_enabled || rseal_enabled;
    const bool need_rs = rseries_enabled || rseal_enabled;
    const StepMeasures measures = measures_in_pass;
    for (int i = 0; i < channels_in_pass; ++i) {
        const auto& copy = channel_samples[i];
        // A channel with fewer samples than the pulse needs keeps its previous step results.
        if (static_cast<std::size_t>(n) > copy.size()) continue;
        const float* samples = copy.data();
        if (measures != StepMeasures::All) {
            // The library takes a current under a voltage step. Of a potential
            // under a current step it gives the conductance, whose inverse is
            // the input resistance; nothing else has a meaning there.
            rtotal[i] = cm[i] = tau[i] = tau_adjusted[i] = rseries[i] = rseal[i] = nan;
            // A conductance of 2 nS becomes 500 MOhm; one of 0 becomes infinity, which the table
            // shows as no value.
            if (rtotal_enabled && measures == StepMeasures::ResistanceOnly)
                rtotal[i] = 1.0 / pelmora_analysis_Rtotal_f(samples, n, step_index, amplitude, period);
            if (rms_enabled) rms[i] = pelmora_analysis_rms_noise_f(samples, step_index, rms_window);
            continue;
        }
        if (rtotal_enabled) rtotal[i] = pelmora_analysis_Rtotal_f(samples, n, step_index, amplitude, period);
        if (cm_enabled) cm[i] = pelmora_analysis_Cmembrane_f(samples, n, step_index, amplitude, period);
        if (need_tau) {
            tau[i] = pelmora_analysis_tau_f(samples, n, step_index, amplitude, period);
            // The user's correction is subtracted: 150 µs measured with 20 µs set gives 130 µs.
            // The raw tau is kept beside it.
            tau_adjusted[i] = tau[i] - tau_adjust[i];
            if (need_rs) pelmora_analysis_Rseries_Rseal(rtotal[i], cm[i], tau_adjusted[i], &rseries[i], &rseal[i]);
        }
        if (rms_enabled) rms[i] = pelmora_analysis_rms_noise_f(samples, step_index, rms_window);
    }
}
