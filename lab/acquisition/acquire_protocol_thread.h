// A simpler acquisition thread: acquires every channel of one amplifier into
// its own store, optionally records the enabled channels into one capture
// file per start (capture_filename as given), feeds its statistics thread,
// and repeats its pass until stopped when run_forever is set. Mode, timing,
// averaging and recording are its own members; it reads no program settings
// and programs nothing while it runs (programStimuli is for a caller).
//
// Threads as AcquireThread: run() on this thread; setStop, wakeUp,
// interrupt/resume on the caller's. Options are written while stopped, except
// run_forever and run_interval_ms, which are atomics.
#pragma once

#include <QThread>

#include "shell/hand_over_thread.h"

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "acquisition/acquire_run_control.h"
#include "acquisition/capture_data.h"
#include "acquisition/stats_thread.h"
#include "pelmora_amp.h"
#include "protocols/protocol.h"

class AmpInterface;

class AcquireProtocolThread : public HandOverThread {
    Q_OBJECT
public:
    AcquireProtocolThread();
    // Stops and waits for a running acquisition.
    ~AcquireProtocolThread() override;

    void setAmp(AmpInterface* amp);
    void setProtocol(const Protocol* protocol);
    // Programs the stimuli of the active protocol (no holding levels).
    void programStimuli();
    // Starts the thread unless it is still running; hides QThread::start so
    // that a stop kept from the previous run does not end this one at once.
    void start(QThread::Priority priority = QThread::InheritPriority);
    void setStop(bool stop);
    void wakeUp();
    void interruptAcquisition(bool wait);
    void resumeAcquisition(bool wait);
    void emitStarted();
    void emitStopped();
    bool isParked();

    int handle = 0;
    Protocol protocol;
    Protocol pending_protocol;
    std::atomic<bool> run_forever{false};
    bool continuous = false;
    bool start_on_trigger = false;
    bool start_stimuli = true;
    double display_window = 10.0;
    int sample_period_multiplier = 1;
    bool record = false;
    std::string capture_filename;
    bool averaging_enabled = false;
    double averaging_weight = 0.1;
    std::atomic<int> run_interval_ms{0};
    CaptureData capture_data;
    std::array<std::atomic<int>, capture_max_channels> record_marker;
    AmpInterface* amp = nullptr;
    pelmora_hw_props hw_props{};
    StatsThread stats;

signals:
    void frameReady();
    void acquireStarted();
    void acquireStopped();
    void acquiringSignal(bool acquiring);
    void samplePeriodChanged(double period);
    void channelsToAcquireChanged(std::vector<int>& channels);

protected:
    void run() override;

private:
    void acquireBody();

    AcquireRunControl control;
    int writer = -1;
};
