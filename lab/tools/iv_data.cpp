#include "tools/iv_data.h"

#include <algorithm>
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
}

void IVData::updateMarkerInfo(std::vector<double> marker_info)
{
    if (marker_info.size() < 2)
        return;
    setWindow(std::min(marker_info[0], marker_info[1]), std::max(marker_info[0], marker_info[1]));
}

void IVData::frameReady()
{
    if (sweep_index >= sweeps_per_run) {
        sweep_index = 0;
        return;
    }
    const int n = channelCount();
    if (!amp || !has_write_positions || n == 0 || delta_initials.empty())
        return;
    AcquireThread* thread = amp->getAcquireThread();
    // Every sweep whose window is complete: a frame may hold several short sweeps.
    const int shift = step_scan::sampleIndex(window_length, sample_period);
    while (sweep_index < sweeps_per_run && marker_end_sample < thread->record_marker[n - 1].load()) {
        step_scan::IVSweep sweep;
        sweep.sweep = sweep_index;
        sweep.sweeps = sweeps_per_run;
        sweep.first = marker_start_sample;
        sweep.end = marker_end_sample;
        // The delta segment plays its own level; the holding level is not added.
        sweep.x0 = delta_initials[0];
        sweep.dx = delta_steps[0];
        step_scan::processSweep(thread->capture_data, results, results_x, results_line, n, sweep);

        emit update_graphs();
        emit autoScale();

        marker_start_sample += shift;
        marker_end_sample += shift;
        ++sweep_index;
    }
}
