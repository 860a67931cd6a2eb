/*
 * Builds a current-voltage curve while a step protocol runs, one point per channel and sweep.
 * setProtocol derives the step levels, sweep length and averaging window from the first stimulus,
 * and armTap hands that window to the acquisition store, which sums it per run. Each frameReady
 * call collects the finished sums through gatherWindow, turns them into means in storePoint and
 * signals the plots. sweep_index, the marker samples and the window_ vectors describe the same
 * current sweep and have to move together. No point is stored until setProtocol has run with an
 * amplifier set.
 */
#include "tools/iv_data.h"

#include <QMutexLocker>

#include <algorithm>
#include <limits>
#include <tuple>

#include "acquisition/amp_interface.h"
#include "protocols/protocol.h"
#include "tools/step_scan_math.h"

// Both pointers are borrowed; the defaulted destructor deletes neither.
IVData::IVData(ProgramSettings* settings_in, AmpInterface* amp_in) : amp(amp_in), settings(settings_in) {}

IVData::~IVData() = default;

void IVData::setAmp(AmpInterface* amp_new)
{
    amp = amp_new;
    // Holds frameReady back until setProtocol has sized the result stores for the new amplifier's
    // channel count.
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
    armTap();
}

void IVData::restartWindow()
{
    const std::size_t n = static_cast<std::size_t>(channelCount());
    window_sum.assign(n, 0.0L);
    window_taken.assign(n, 0);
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
    // Copied here because the move below takes the contents of shape.delta_steps.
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
    // Comes last because armTap, called from setWindow, reads sweeps_per_run and window_length.
    setWindow(start, end);
}

void IVData::resetData()
{
    reset({});
}

void IVData::resetDataAfterRun(std::uint64_t programmed_after)
{
    reset(programmed_after);
}

void IVData::reset(std::optional<std::uint64_t> programmed_after)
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
    if (programmed_after) {
        last_run = *programmed_after;
    } else {
        // A run that has samples already is not this data's; one that has
        // just begun and the runs after it are.
        CaptureData& store = amp->getAcquireThread()->capture_data;
        QMutexLocker lock(&store.channel_mutex[0]);
        const RingClock& clock = store.ring_clock[0];
        // With run 5 begun but no sample written, last_run becomes 4 and run 5 is used; once run 5
        // has samples, last_run is 5 and reading starts with run 6.
        last_run = clock.active && clock.written == 0 && clock.run > 0 ? clock.run - 1 : clock.run;
    }
    armTap();
}

void IVData::updateMarkerInfo(std::vector<double> marker_info)
{
    if (marker_info.size() < 2)
        return;
    setWindow(std::min(marker_info[0], marker_info[1]), std::max(marker_info[0], marker_info[1]));
}

// The markers move on with each sweep, so they are taken back to sweep 0 here: at sweep 3 with a
// shift of 2000, a start of 7400 arms first = 1400. Negative positions become 0 before the
// unsigned cast, which would turn them into huge ones.
void IVData::armTap()
{
    if (!amp)
        return;
    // Window k of a run is the window of sweep k.
    const long long shift = step_scan::sampleIndex(window_length, sample_period);
    const long long back = static_cast<long long>(sweep_index) * shift;
    WindowTap tap;
    tap.first = static_cast<std::uint64_t>(std::max(marker_start_sample - back, 0LL));
    tap.end = static_cast<std::uint64_t>(std::max(marker_end_sample - back, 0LL));
    tap.period = static_cast<std::uint64_t>(std::max(shift, 0LL));
    tap.windows = std::max(sweeps_per_run, 0);
    amp->getAcquireThread()->capture_data.setWindowTap(tap);
}

// Can be called again for the same sweep: a channel once taken is skipped, so later frames look
// only at those still pending. A lost window also counts as taken, otherwise one short channel
// would hold up the curve for good.
bool IVData::gatherWindow(CaptureData& store, int n)
{
    if (window_taken.size() != static_cast<std::size_t>(n))
        restartWindow();
    const auto k = static_cast<std::size_t>(sweep_index);
    bool complete = true;
    for (int c = 0; c < n; ++c) {
        const std::size_t i = static_cast<std::size_t>(c);
        if (window_taken[i])
            continue;
        if (c >= store.channel_count) {
            window_lost[i] = 1;
            window_taken[i] = 1;
            continue;
        }
        QMutexLocker lock(&store.channel_mutex[c]);
        const WindowTap& tap = store.window_tap[c];
        // With first 700, end 950 and period 1000, sweep 2 covers samples 2700 to 2949 of the run.
        const std::uint64_t end = tap.end + k * tap.period;
        const std::uint64_t first = tap.first + k * tap.period;
        const std::uint64_t now = store.ring_clock[c].run;
        const auto& runs = store.tap_runs[c];
        // The first channel to find a newer run fixes it for the other channels and the later
        // sweeps, until frameReady clears run_known, so one curve does not mix runs. Stopping at
        // the first hit relies on tap_runs being in ascending order.
        if (!run_known) {
            // The oldest run after the last one read.
            for (const TapRun& r : runs)
                if (r.run > last_run) {
                    run = r.run;
                    run_known = true;
                    break;
                }
            if (!run_known) {
                complete = false;
                continue;
            }
        }
        const TapRun* r = nullptr;
        for (const TapRun& t : runs)
            if (t.run == run)
                r = &t;
        // There is no sum for this sweep: wait if the channel has yet to reach the run, else give
        // the window up.
        if (!r || k >= r->sums.size()) {
            if (now < run) {  // this channel's run has not begun yet
                complete = false;
                continue;
            }
            window_lost[i] = 1;
            window_taken[i] = 1;
            continue;
        }
        if (r->written >= end) {
            // Whole, unless the tap was armed after the window began.
            window_lost[i] = first < r->from ? 1 : 0;
            window_sum[i] = r->sums[k];
            window_taken[i] = 1;
        } else if (now > run) {
            // The run ended before the window did (a stop, a new run).
            window_lost[i] = 1;
            window_taken[i] = 1;
        } else {
            complete = false;
        }
    }
    return complete;
}

// Needs a non-empty delta_initials, which frameReady checks. s.steps stays 0, so each sweep counts
// as a step of its own.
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
    for (int c = 0; c < n; ++c) {
        const std::size_t i = static_cast<std::size_t>(c);
        // As a window mean: 0 / 0 for an empty window, and no number for a
        // window that could not be read whole.
        const float mean = count <= 0 || window_lost[i] ? std::numeric_limits<float>::quiet_NaN()
                                                        : static_cast<float>(window_sum[i] / count);
        step_scan::storePoint(results, results_x, results_line, c, s, mean);
    }
}

void IVData::frameReady()
{
    // The call after the last sweep only closes the run: last_run moves up to it, so the next
    // search finds a newer one.
    if (sweep_index >= sweeps_per_run) {
        sweep_index = 0;
        if (run_known)
            last_run = run;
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

        // Markers, index and flags advance together. Without restartWindow the next gatherWindow
        // would find the channels already taken and the old sums would be stored again.
        marker_start_sample += shift;
        marker_end_sample += shift;
        ++sweep_index;
        restartWindow();
    }
}
