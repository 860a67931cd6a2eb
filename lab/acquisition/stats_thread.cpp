#include "acquisition/stats_thread.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "acquisition/amp_interface.h"
#include "pelmora_analysis.h"

StatsThread::StatsThread() : HandOverThread(nullptr) {}

StatsThread::~StatsThread() { stop(); }

int StatsThread::channelCount() const {
    if (!amp) return 0;
    pelmora_hw_props props{};
    if (pelmora_get_hw_props(amp->handle, &props) != 0) return 0;
    return std::clamp(props.nchans, 0, capture_max_channels);
}

void StatsThread::resizeResults(int channels) {
    for (auto* v : {&rtotal, &cm, &cm_zero, &rseries, &rseal, &rms, &tau, &tau_adjust, &tau_adjusted})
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
    cm_zero = cm;
}

void StatsThread::start() {
    {
        std::lock_guard guard(lock);
        stop_requested = false;
    }
    frame_counter = update_interval;
    QThread::start(QThread::InheritPriority);
}

void StatsThread::stop() {
    {
        std::lock_guard guard(lock);
        stop_requested = true;
        condition.notify_all();
    }
    wait();
}

void StatsThread::processFrame(const std::vector<float>* channels) {
    const int interval = update_interval;
    if (interval <= 0 || !channels || !amp) return;
    if (++frame_counter < interval) return;
    const int n = channelCount();
    {
        std::lock_guard guard(lock);
        for (int i = 0; i < n; ++i) channel_samples[i] = channels[i];
        int delta_count = 0, repeat_count = 0;
        pelmora_stimulus_get_ex(amp->handle, segments, 2, &segment_count, &delta_count, &repeat_count, 0);
        data_ready = true;
        condition.notify_all();
    }
    frame_counter = 0;
}

StatsThread::Results StatsThread::results() const {
    std::lock_guard guard(lock);
    return {rtotal, cm, cm_zero, rseries, rseal, rms, tau, tau_adjust, tau_adjusted};
}

void StatsThread::run() {
    const int n = channelCount();
    std::unique_lock guard(lock);
    channels_in_pass = n;
    resizeResults(n);
    while (!stop_requested || data_ready) {
        condition.wait(guard, [this] { return stop_requested || data_ready; });
        if (data_ready) {
            analyse();
            emit updateStats();
            data_ready = false;
        }
    }
}

// Called with the lock held.
void StatsThread::analyse() {
    if (segment_count <= 1) return;
    const double period = sample_period;
    if (!(period > 0.0) || !std::isfinite(period)) return;
    const auto& s0 = segments[0];
    const auto& s1 = segments[1];
    // Truncated toward zero; durations that give no sensible sample range are skipped.
    const double n_real = (s0.duration + s1.duration) / period;
    const double step_real = s0.duration / period;
    if (!(n_real >= 1.0) || n_real > INT_MAX || !(step_real >= 0.0) || step_real > n_real) return;
    const int n = static_cast<int>(n_real);
    const int step_index = static_cast<int>(step_real);
    const double amplitude = s1.value - s0.value;
    const bool need_tau = tau_enabled || rseries_enabled || rseal_enabled;
    const bool need_rs = rseries_enabled || rseal_enabled;
    for (int i = 0; i < channels_in_pass; ++i) {
        const auto& copy = channel_samples[i];
        if (static_cast<std::size_t>(n) > copy.size()) continue;
        const float* samples = copy.data();
        if (rtotal_enabled) rtotal[i] = pelmora_analysis_Rtotal_f(samples, n, step_index, amplitude, period);
        if (cm_enabled) cm[i] = pelmora_analysis_Cmembrane_f(samples, n, step_index, amplitude, period);
        if (need_tau) {
            tau[i] = pelmora_analysis_tau_f(samples, n, step_index, amplitude, period);
            tau_adjusted[i] = tau[i] - tau_adjust[i];
            if (need_rs) pelmora_analysis_Rseries_Rseal(rtotal[i], cm[i], tau_adjusted[i], &rseries[i], &rseal[i]);
        }
        if (rms_enabled) rms[i] = pelmora_analysis_rms_noise_f(samples, step_index, rms_window);
    }
}
