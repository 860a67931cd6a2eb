#include "tools/iv_data.h"

#include <QMutexLocker>

#include <algorithm>
#include <limits>
#include <tuple>

#include "acquisition/amp_interface.h"
#include "protocols/protocol.h"
#include "tools/step_scan_math.h"

IVData::IVData(ProgramSettings* settings_in, AmpInterface* amp_in) : amp(amp_in), settings(settings_in) {}

IVData::~IVData() = default;

void IVData::setAmp(AmpInterface* amp_new)
{
    amp = amp_new;
    has_write_positions = false;
}

int IVData::channelCount() const
{
    if (!amp)
        return 0;
    return std::clamp(amp->hw_props.nchans, 0, capture_max_channels);
}

void IVData::setWindow(double start, double end)
{
    marker_start_sample = step_scan::sampleIndex(start, sample_period);
    marker_end_sample = step_scan::sampleIndex(end, sample_period);
    restartWindow();
}

void IVData::restartWindow()
{
    const std::size_t n = static_cast<std::size_t>(channelCount());
    window_sum.assign(n, 0.0L);
    window_next.assign(n, static_cast<std::uint64_t>(std::max(marker_start_sample, 0)));
    window_lost.assign(n, 0);
}

void IVData::setProtocol(Protocol* protocol_new)
{
    protocol = protocol_new;
    if (!protocol)
        return;
    sweeps_per_run = protocol->sweeps_per_run;
    const int n = channelCount();
    results.setChannelCount(n);
    results_x.setChannelCount(n);
    results_line.setChannelCount(n);
    has_write_positions = amp != nullptr;
    holding = protocol->holding_voltage.empty() ? 0.0 : protocol->holding_voltage.front();

    std::vector<pelmora_stimulus_segment_ex> segments;
    std::vector<double> markers;
    if (!protocol->stimuli.empty()) {
        protocol->stimuli.front().appendSegments(segments);
        markers = protocol->stimuli.front().markers;
    }
    step_scan::SweepShape shape = step_scan::sweepShape(segments);
    window_length = shape.window_length;
    step_sizes = shape.delta_steps;
    delta_initials = std::move(shape.delta_initials);
    delta_steps = std::move(shape.delta_steps);

    // Without a marker pair the window sits where the delta segment settled.
    auto [start, end] = step_scan::markerWindow(markers);
    if (markers.size() != 2) {
        const auto settled = step_scan::settledWindow(segments);
        if (settled.second > settled.first)
            std::tie(start, end) = settled;
    }
    setWindow(start, end);
}

void IVData::resetData()
{
    if (!amp || !amp->valid || !protocol)
        return;
    const int n = channelCount();
    for (CaptureData* store : {&results, &results_x, &results_line}) {
        store->setChannelCount(n);
        store->clear(-1);
    }
    sweep_index = 0;
    if (protocol->sampling_rate > 0)
        sample_period = 1.0 / protocol->sampling_rate;
    restartWindow();
    run_known = false;
}

void IVData::updateMarkerInfo(std::vector<double> marker_info)
{
    if (marker_info.size() < 2)
        return;
    setWindow(std::min(marker_info[0], marker_info[1]), std::max(marker_info[0], marker_info[1]));
}

bool IVData::gatherWindow(CaptureData& store, int n)
{
    if (window_next.size() != static_cast<std::size_t>(n))
        restartWindow();
    const std::uint64_t first = static_cast<std::uint64_t>(std::max(marker_start_sample, 0));
    const std::uint64_t end = static_cast<std::uint64_t>(std::max(marker_end_sample, 0));
    if (end <= first) {
        // An empty window is done once the acquisition has passed it.
        for (int c = 0; c < std::min(n, store.channel_count); ++c) {
            QMutexLocker lock(&store.channel_mutex[c]);
            if (store.heldRun(c).end < end)
                return false;
        }
        return true;
    }
    bool complete = true;
    for (int c = 0; c < n; ++c) {
        std::uint64_t& next = window_next[static_cast<std::size_t>(c)];
        if (next >= end)
            continue;
        if (c >= store.channel_count) {
            window_lost[static_cast<std::size_t>(c)] = 1;
            next = end;
            continue;
        }
        QMutexLocker lock(&store.channel_mutex[c]);
        const RingClock& clock = store.ring_clock[c];
        if (clock.active && run_known && clock.run != run) {
            if (clock.run < run) {  // this channel's run has not begun yet
                complete = false;
                continue;
            }
            // A later run has begun: what was left of this window is gone.
            window_lost[static_cast<std::size_t>(c)] = 1;
            next = end;
            continue;
        }
        const HeldRun held = store.heldRun(c);
        if (next < held.first) {
            // Overwritten before it was read.
            window_lost[static_cast<std::size_t>(c)] = 1;
            next = end;
            continue;
        }
        const std::uint64_t stop = std::min(end, held.end);
        if (next < stop) {
            if (clock.active && !run_known) {
                run_known = true;
                run = clock.run;
            }
            const auto& samples = store.samples[c];
            long double& sum = window_sum[static_cast<std::size_t>(c)];
            for (; next < stop; ++next)
                sum += samples[store.ringSlot(c, next)];
        }
        complete = complete && next >= end;
    }
    return complete;
}

void IVData::storePoint(int n)
{
    const long long first = std::max(marker_start_sample, 0);
    const long long count = static_cast<long long>(marker_end_sample) - first;
    step_scan::IVSweep s;
    s.sweep = sweep_index;
    s.sweeps = sweeps_per_run;
    // The delta segment plays its own level; the holding level is not added.
    s.x0 = delta_initials[0];
    s.dx = delta_steps[0];
    auto x = [&](int k) { return static_cast<float>(s.x0 + k * s.dx); };
    n = std::min({n, results.channel_count, results_x.channel_count, results_line.channel_count});
    for (int c = 0; c < n; ++c) {
        const std::size_t i = static_cast<std::size_t>(c);
        // As a window mean: 0 / 0 for an empty window, and no number for a
        // window that could not be read whole.
        const float mean = count <= 0 || window_lost[i] ? std::numeric_limits<float>::quiet_NaN()
                                                        : static_cast<float>(window_sum[i] / count);
        QMutexLocker l1(&results.channel_mutex[c]);
        QMutexLocker l2(&results_x.channel_mutex[c]);
        QMutexLocker l3(&results_line.channel_mutex[c]);
        results.samples[c].resize(static_cast<std::size_t>(s.sweep) + 1);
        results.samples[c][static_cast<std::size_t>(s.sweep)] = mean;
        auto& xs = results_x.samples[c];
        auto& line = results_line.samples[c];
        if (s.sweep == 0) {
            xs.assign(1, x(0));
            line.assign(1, mean);
        } else if (s.sweep == 1 && s.sweeps >= 2) {
            xs.resize(static_cast<std::size_t>(s.sweeps));
            line.resize(static_cast<std::size_t>(s.sweeps));
            xs[1] = x(1);
            line[1] = mean;
            for (std::size_t k = 2; k < xs.size(); ++k) {
                xs[k] = x(static_cast<int>(k));
                line[k] = 2 * line[k - 1] - line[k - 2];
            }
        }
    }
}

void IVData::frameReady()
{
    if (sweep_index >= sweeps_per_run) {
        sweep_index = 0;
        run_known = false;
        return;
    }
    const int n = channelCount();
    if (!amp || !has_write_positions || n == 0 || delta_initials.empty())
        return;
    CaptureData& store = amp->getAcquireThread()->capture_data;
    // Every sweep whose window is complete: a frame may hold several short sweeps.
    const int shift = step_scan::sampleIndex(window_length, sample_period);
    while (sweep_index < sweeps_per_run && gatherWindow(store, n)) {
        storePoint(n);
        emit update_graphs();
        emit autoScale();

        marker_start_sample += shift;
        marker_end_sample += shift;
        ++sweep_index;
        restartWindow();
    }
}
