// Live membrane statistics of an episodic acquisition: the acquisition thread
// hands each finished sweep over with processFrame; run() analyses the copy
// with the analysis library (total resistance, capacitance, tau, series and
// seal resistance, rms noise per channel) and emits updateStats().
//
// Threads: processFrame on the acquisition thread, run() on this thread, the
// setters and readers on the GUI thread. The copies and the result vectors
// are guarded by mutex(); the options are atomics read by the next pass.
#pragma once

#include <QThread>

#include "shell/hand_over_thread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/capture_data.h"
#include "pelmora_amp.h"

class AmpInterface;

// Membrane capacitance from a triangle wave: the first two ramps of the
// stimulus (as the library reports its segments) run in opposite directions
// over a common voltage range, where the resistive currents are equal and the
// capacitive ones opposite; C = (I_rising - I_falling) / (|dV/dt|1 + |dV/dt|2)
// over the middle half of that range. NaN when the stimulus has no such pair
// or the samples do not cover it.
double triangle_capacitance(const std::vector<float>& samples, const pelmora_stimulus_segment_ex* segments,
                            int segment_count, double sample_period);

// What the step measures can be taken from, by the units of the recorded
// channels and of the stimulus: a current under a voltage step gives every
// one; a potential under a current step its input resistance (ohms) only;
// anything else (a potential under a voltage step) none of them. The rms
// noise is taken from any recording, in its own unit.
enum class StepMeasures { All, ResistanceOnly, None };
StepMeasures step_measures(const std::string& recorded_units, const std::string& stimulus_units);

class StatsThread : public HandOverThread {
    Q_OBJECT
public:
    // Every per-channel result, as run() left them.
    struct Results {
        std::vector<double> rtotal, cm, cm_zero, rseries, rseal, rms, tau, tau_adjust, tau_adjusted;
        std::vector<double> hold;  // mean current at the holding level, A (NaN: no flat segment)
    };

    StatsThread();
    // Stops the thread if it still runs.
    ~StatsThread() override;

    // Binds the amplifier and sizes the results to its channel count
    // (existing entries kept, new ones 0).
    void setAmp(AmpInterface* amp);
    void setStatsEnabled(bool rtotal, bool cm, bool tau, bool rseries, bool rseal, bool rms);
    // Channels outside the results are ignored.
    void setTauAdjust(int channel, double seconds);
    // The present capacitances become the reference of the zeroed values.
    void zeroCmem();

    // Starts the analysis thread; the first frame afterwards is handed over.
    void start();
    // Ends run() after any pending hand-over and waits for it.
    void stop();

    // The hand-over: copies the sample vectors of the amplifier's channels
    // (channels points to at least that many) and the first two segments of
    // stimulus 0, every update_interval-th call.
    void processFrame(const SampleVector* channels);

    // A copy of every result taken under the lock; or take mutex() and read
    // the members directly.
    Results results() const;
    std::mutex& mutex() const { return lock; }

    int updateInterval() const { return update_interval; }

    std::atomic<double> sample_period{0.0};

public slots:
    void setUpdateInterval(int interval) { update_interval = interval; }
    void setRmsWindow(int window) { rms_window = window; }

signals:
    void updateStats();

protected:
    void run() override;

private:
    void resizeResults(int channels);
    int channelCount() const;
    void analyse();

    AmpInterface* amp = nullptr;
    bool stop_requested = false;
    std::atomic<int> update_interval{1};
    int frame_counter = 0;
    bool data_ready = false;
    std::array<std::vector<float>, capture_max_channels> channel_samples;
    mutable std::mutex lock;
    std::condition_variable condition;
    int segment_count = 0;
    pelmora_stimulus_segment_ex segments[4]{};

public:
    // Results, read under mutex().
    std::vector<double> rtotal, cm, cm_zero, rseries, rseal, rms, tau, tau_adjust, tau_adjusted, hold;

private:
    std::atomic<bool> rtotal_enabled{false}, cm_enabled{false}, tau_enabled{false}, rseries_enabled{false},
        rseal_enabled{false}, rms_enabled{false};
    std::atomic<int> rms_window{8};
    int channels_in_pass = 0;
    StepMeasures measures_in_pass = StepMeasures::All;
};
