// The thread that acquires from one amplifier: programs a handed-over
// protocol, runs its runs (continuous until stopped or until the planned
// sample count, episodic until the library flags the end of the sweep),
// records each run to a capture file and keeps the scaled samples as one
// ring per channel in capture_data, with optional averaging over runs.
//
// Threads: run() and everything it calls on this thread; setStop, wakeUp,
// interrupt/resume and getClippingChannels on the GUI thread. Options are
// written by the starter while the thread is stopped; the few that may change
// while it runs (run_forever, continuous, run_interval_ms, averaging_*,
// display_window) are atomics. Stop, pause and park go through control.
#pragma once

#include <QThread>

#include "shell/hand_over_thread.h"

#include <array>
#include <deque>
#include <mutex>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/acquire_run_control.h"
#include "acquisition/capture_data.h"
#include "acquisition/log_message_type.h"
#include "acquisition/stats_thread.h"
#include "pelmora_amp.h"
#include "protocols/protocol.h"

class AmpInterface;
class ProgramSettings;

class AcquireThread : public HandOverThread {
    Q_OBJECT
public:
    explicit AcquireThread(ProgramSettings* settings);
    // Stops and waits for a running acquisition.
    ~AcquireThread() override;

    void setAmp(AmpInterface* amp);
    // A full copy of the protocol drives the next starts.
    void setProtocol(const Protocol* protocol);
    // Starts the thread unless it is still running; hides QThread::start so
    // that a stop kept from the previous run does not end this one at once.
    void start(QThread::Priority priority = QThread::InheritPriority);
    // stop true also stops the amplifier's acquisition; wakes every wait.
    void setStop(bool stop);
    // Makes a start-to-start wait re-read run_interval_ms.
    void wakeUp();
    bool interruptAcquisition(bool wait);
    bool resumeAcquisition(bool wait);
    // Channels whose clipping indication is on, ascending.
    void getClippingChannels(std::vector<int>& channels) const;

    bool isStopRequested() const { return control.stopRequested(); }
    bool isParked();

    ProgramSettings* settings;
    int handle = 0;
    bool protocol_pending = false;
    Protocol protocol;
    Protocol pending_protocol;

    // The copy of the protocol as programmed that a protocolChanged() stands
    // for, oldest first, one per signal (for one receiver); handed over under a
    // lock of the program's own, since Qt's queued hand-over of signal
    // arguments is invisible to ThreadSanitizer. Without a pending copy, the
    // last one taken. after_run (if given) receives the ring run of
    // capture_data before it was programmed: the protocol's runs are the
    // later ones.
    Protocol takeProgrammedProtocol(std::uint64_t* after_run = nullptr);

    // Options.
    std::atomic<bool> repeat{false};
    std::atomic<bool> run_forever{false};
    int run_count = 1;
    std::atomic<bool> continuous{false};
    bool first_run = false;
    bool acquire_forever = false;
    std::uint64_t planned_samples = 0;
    bool start_on_trigger = false;
    bool trigger_active_high = true;
    std::vector<int> acquire_channels;
    std::vector<bool> record_channels;
    int capture_handle = -1;
    bool capture_holds_samples = false;  // recordingHoldsSamples sent for the open file
    bool start_stimuli = true;
    std::atomic<double> display_window{2.0};
    int sample_period_multiplier = 1;
    bool record = false;
    std::string capture_filename;
    std::atomic<bool> averaging_enabled{false};
    std::atomic<double> averaging_limit{100.0};
    std::atomic<int> run_interval_ms{0};
    // The starter has made capture_data a sweep store for the next run
    // (CaptureData::sizeSweeps): the thread keeps it as it is, leaves it out
    // of the statistics and does not resize it. Written while stopped.
    bool sweep_store = false;

    // State of the current acquisition.
    bool recording = false;
    int multiplier_in_use = 1;
    double sample_period = 0.0;
    double period_us = 0.0;
    int ring_length = 0;
    int read_size = 0;
    // Samples per channel of a whole episodic protocol run when it is longer
    // than the display window (0 otherwise): the rings then hold the run, so
    // that every sweep stays at its offset from the run's start. Capped so
    // that all channels together hold at most run_ring_cap samples.
    int run_ring_length = 0;
    static constexpr std::uint64_t run_ring_cap = std::uint64_t{1} << 24;

    CaptureData capture_data;
    // Per channel the ring position of the next sample, -1 before the first
    // block of a run; written by this thread, read by the graphs.
    std::array<std::atomic<int>, capture_max_channels> record_marker;
    AmpInterface* amp = nullptr;
    pelmora_hw_props hw_props{};
    StatsThread stats;

    static constexpr int clip_hold = 10;
    static constexpr unsigned samples_per_frame = 32800;

    // Samples per channel of a continuous run of protocol that is not
    // acquired until stopped: its whole seconds at its sampling rate.
    static std::uint64_t plannedSamples(const Protocol& protocol);
    // A start with protocol would take no samples: a continuous run, not
    // until stopped, shorter than one sample. Such a start acquires nothing.
    static bool takesNoSamples(const Protocol& protocol);

    // The capture file name the settings ask for next, in directory (naming
    // by date and time, date and number, or prefix and number).
    static std::string nextCaptureName(const std::string& directory, int mode, const std::string& custom);
    // The metadata note of one channel (numbered from 1): source, gain,
    // filter corners and register values, in the "C" locale.
    static std::string channelNote(int handle, int channel, const pelmora_hw_props& props,
                                   const pelmora_hw_props_ex_01& props_ex);

signals:
    void frameReady();
    void acquireStarted();
    void acquireStopped();
    void acquiringSignal(bool acquiring);
    void samplePeriodChanged(double period);
    void channelsToAcquireChanged(std::vector<int>& channels);
    void first_run_ended();
    // A protocol was programmed; its receiver takes the copy with
    // takeProgrammedProtocol().
    void protocolChanged();
    void logMessage(QString message, LogMessageType type);
    // The capture file a run records into (UTF-8), or empty when it records
    // none. Texts cross to the GUI thread as QString, for the reason given in
    // log_message_type.h.
    void lastRecordFilenameChanged(QString filename);
    // The first samples went into this capture file; once per file, after its
    // lastRecordFilenameChanged. A run that reads nothing never sends it.
    void recordingHoldsSamples(QString filename);
    // A run that had started ended without a sample: its capture file (named
    // by lastRecordFilenameChanged) was removed.
    void recordingRemoved(QString filename);
    // A run waits for its external trigger (on its rising or falling edge),
    // or no longer does: its first samples came or it ended.
    void triggerWaitChanged(bool waiting, bool rising);
    // The library refused to start a run (code and its message): the pass
    // ended there, without its lab-book lines, and no other run starts.
    // Without a receiver the message goes to the library error queue.
    void runRefused(int code, QString message);

protected:
    void run() override;

private:
    std::mutex programmed_mutex;
    struct Programmed {
        Protocol protocol;
        std::uint64_t after_run = 0;
    };
    std::deque<Programmed> programmed;
    Programmed programmed_taken;

    void acquireBody();
    void programProtocol();
    void runProtocol();
    // Starts the amplifier's acquisition of the next run; on a refusal,
    // reports it once and stops the thread (leaving the amplifier to whoever
    // holds it).
    bool startRun();
    // One run: names and opens its file, starts it, acquires and finishes the
    // file; false, with no file left, when the run could not start. The first
    // run of a pass (pass_started clear) writes the pass's first line.
    bool recordRun(bool pass_started);
    void acquire();
    void openCaptureFile();
    // Finalizes the open capture file; without keep it is removed, and when
    // the run's lab-book lines were written, a line says so.
    void closeCaptureFile(bool keep);
    // Sets the trigger wait and tells of a change.
    void setTriggerWait(bool waiting);
    // The lab book names the open capture file (its run began).
    bool capture_announced = false;
    bool trigger_wait = false;
    void requestStopFromThread();
    bool requestPause(bool pause, bool wait);
    void deriveTiming();
    void sizeRunRing(int stimuli);
    void adoptDisplayWindow();

    // Averaging state of the current run.
    bool averaging_active = false;
    int averaging_limit_int = 100;
    double averaging_count = 0.0;
    double old_weight = 0.0;
    double new_weight = 1.0;

    AcquireRunControl control;
    // The library's messages while the protocol was programmed: shown once a
    // run has started, dropped with a refused start (which says it all).
    std::vector<QString> programming_errors;

    // Per channel, cycles left in the clipping indication; clip_channels in use.
    std::array<std::atomic<int>, capture_max_channels> clip_counters;
    std::atomic<int> clip_channels{0};
};
