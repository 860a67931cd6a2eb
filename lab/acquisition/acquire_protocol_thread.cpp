/*
 * Runs acquisitions on a worker thread, either sweep by sweep or as one continuous stream. A run
 * copies the pending protocol once, so set amplifier and protocol before start. It then reads the
 * channels in blocks and passes each block to the optional capture file and, with its scale, to
 * the display ring. Stop and pause requests go through the shared control object, which the loop
 * consults between sweeps and between read rounds.
 */
#include "acquisition/acquire_protocol_thread.h"


#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "acquisition/amp_interface.h"
#include "acquisition/ring_writer.h"
#include "pelmora_qrf.h"

AcquireProtocolThread::AcquireProtocolThread() : HandOverThread(nullptr) {
    qRegisterMetaType<std::vector<int>>("std::vector<int>&");
    for (auto& m : record_marker) m = -1;
}

// The stop request has to precede the wait, since a run that repeats forever would otherwise never
// let it return.
AcquireProtocolThread::~AcquireProtocolThread() {
    if (isRunning()) setStop(true);
    wait();  // also once ended: what the thread did becomes visible here
    stats.stop();
}

void AcquireProtocolThread::setAmp(AmpInterface* a) {
    amp = a;
    if (!a) return;
    handle = a->handle;
    stats.setAmp(a);
    capture_data.setChannelCount(a->hw_props.nchans);
}

void AcquireProtocolThread::setProtocol(const Protocol* p) {
    // Copied aside, because a running acquisition keeps using its own copy until the next run.
    if (p) pending_protocol = *p;
}

void AcquireProtocolThread::programStimuli() {
    const int stimuli = std::min<int>(static_cast<int>(protocol.stimuli.size()), hw_props.nstimuli);
    for (int i = 0; i < stimuli; ++i) {
        std::vector<pelmora_stimulus_segment_ex> segments;
        protocol.stimuli[i].appendSegments(segments, 0);
        pelmora_stimulus_set_ex(handle, segments.data(), static_cast<int>(segments.size()),
                                protocol.stimuli[i].delta_count, protocol.stimuli[i].repeat_count, i);
    }
}

void AcquireProtocolThread::start(QThread::Priority priority) {
    if (isRunning()) return;
    control.prepareStart();
    HandOverThread::start(priority);
}

void AcquireProtocolThread::setStop(bool stop) {
    control.setStop(stop, isRunning(), amp);
}

void AcquireProtocolThread::wakeUp() {
    control.wakeUp();
}

void AcquireProtocolThread::interruptAcquisition(bool wait) {
    // Pausing takes effect at the park point between sweeps, which a single sweep or a continuous
    // stream does not come back to.
    if (control.stopRequested() || !run_forever || continuous) return;
    control.requestPause(true, wait);
}

void AcquireProtocolThread::resumeAcquisition(bool wait) {
    if (control.stopRequested() || !run_forever || continuous) return;
    control.requestPause(false, wait);
}

bool AcquireProtocolThread::isParked() {
    return control.isParked();
}

void AcquireProtocolThread::emitStarted() {
    emit acquireStarted();
    emit acquiringSignal(true);
}

void AcquireProtocolThread::emitStopped() {
    emit acquireStopped();
    emit acquiringSignal(false);
}

void AcquireProtocolThread::run() {
    protocol = pending_protocol;
    emitStarted();
    try {
        acquireBody();
    } catch (...) {
        // Ends as after a stop.
    }
    // Reached after early returns and exceptions too, so the capture file is finalized before
    // listeners hear that the run has stopped.
    stats.stop();
    if (writer >= 0) {
        qrfw_finalize(writer);
        writer = -1;
    }
    control.endRun();
    emitStopped();
}

void AcquireProtocolThread::acquireBody() {
    using clock = std::chrono::steady_clock;
    if (!amp || !amp->valid) return;
    handle = amp->handle;
    pelmora_get_hw_props(handle, &hw_props);
    const int multiplier = std::max(1, sample_period_multiplier);
    const double period = multiplier * hw_props.sample_period_min;
    const double period_us = period * 1e6;
    int ring_length = 0;
    int read_size = 1024;
    if (period_us > 0.0 && std::isfinite(period_us)) {
        // A window of 1 s at 5 microseconds gives 200000 samples. The cap comes before the cast
        // because converting a double beyond INT_MAX is undefined.
        const double ring = display_window / (1e-6 * period_us);
        ring_length = ring > 0.0 ? static_cast<int>(std::min(ring, double{INT_MAX})) : 0;
        // Shorter periods get larger blocks: 5 microseconds gives 10240 samples, 50 gives 1024.
        // The bounds keep at least one sample and at most 1048576.
        read_size = static_cast<int>(std::clamp(50.0 / period_us * 1024, 1.0, double{1 << 20}));
    }

    std::vector<int> enabled;
    for (std::size_t c = 0; c < amp->channel_enabled.size(); ++c)
        if (amp->channel_enabled[c]) enabled.push_back(static_cast<int>(c));
    // A copy, so that channels switched during the run cannot shift the channel numbers in the
    // file.
    const std::vector<bool> record_bits = amp->channel_enabled;
    emit channelsToAcquireChanged(enabled);

    const bool recording = record;
    if (recording) {
        writer = -1;
        if (qrfw_initialize(&writer, capture_filename.c_str(), static_cast<unsigned short>(enabled.size()), 1, period,
                            16, 32800) != QRF_OK)
            writer = -1;
        if (writer >= 0) {
            for (std::size_t i = 0; i < enabled.size(); ++i) {
                double scale = 0.0;
                pelmora_acquire_i2d_scale(handle, enabled[i], &scale);
                qrfw_set_channel_scale(writer, static_cast<int>(i), scale);
                const std::string label = std::to_string(enabled[i]);
                // File channels are numbered without gaps and the label keeps the amplifier's
                // number: enabled channels 2 and 5 become file channels 0 and 1, labelled "2" and
                // "5".
                qrfw_set_channel_label(writer, static_cast<int>(i), label.c_str(), static_cast<int>(label.size()));
            }
            qrfw_start_writing_frames(writer);
        }
    }
    const bool cont = continuous;
    if (!cont) {
        stats.sample_period = period;
        stats.start();
    }
    emit samplePeriodChanged(period);
    if (!control.beginRun()) return;
    capture_data.clear(-1);
    if (cont && !capture_data.resize(static_cast<unsigned>(ring_length), true, -1)) {
        setStop(true);
        return;
    }

    std::vector<short> buffer(static_cast<std::size_t>(read_size));
    const int nch = std::clamp(hw_props.nchans, 0, capture_max_channels);
    for (bool first = true;; first = false) {
        // The first pass has no earlier sweep to average with. Later, a weight of 0.1 yields the
        // pair 0.9 and 0.1.
        const RingBlend blend{averaging_enabled && !first, 1.0 - averaging_weight, averaging_weight};
        // Taken before the park point, so time spent parked counts towards the interval.
        const auto pass_start = clock::now();
        if (!control.parkPoint()) break;
        for (auto& m : record_marker) m = -1;
        pelmora_acquire_start(handle, multiplier, cont, start_stimuli, cont || !start_stimuli, start_on_trigger);

        std::array<unsigned, capture_max_channels> position{};
        capture_data.restartRingClock(-1);
        bool end_of_sweep = false, read_error = false;
        while (!end_of_sweep && !read_error && !control.stopRequested()) {
            int file_channel = 0;
            for (int ch = 0; ch < nch; ++ch) {
                unsigned count = 0;
                unsigned long long timestamp = 0;
                bool last = false;
                if (pelmora_acquire_read_i(handle, ch, read_size, buffer.data(), &count, &timestamp, &last) != 0) {
                    setStop(true);
                    read_error = true;
                    break;
                }
                count = std::min(count, static_cast<unsigned>(read_size));
                if (recording && ch < static_cast<int>(record_bits.size()) && record_bits[ch]) {
                    if (count > 0 && writer >= 0) qrfw_write_samples(writer, file_channel, buffer.data(), count);
                    // Advances even without data or an open writer; otherwise the next channel's
                    // samples would land under the wrong number.
                    ++file_channel;
                }
                double scale = 0.0;
                pelmora_acquire_i2d_scale(handle, ch, &scale);
                position[ch] = write_ring_block(capture_data, ch, position[ch], buffer.data(), count, scale, blend,
                                                ring_length);
                record_marker[ch] = static_cast<int>(position[ch]);
                // The flag alone is not enough: the block that carries it may still hold samples.
                if (!cont && count == 0 && last) end_of_sweep = true;
            }
            emit frameReady();
        }
        control.stopAmplifier(handle);
        if (!cont) stats.processFrame(capture_data.samples.data());

        // run_forever is read again while waiting, so clearing it can end the run without another
        // sweep.
        if (run_forever && run_interval_ms != 0)
            control.waitInterval(pass_start, run_interval_ms, [this] { return run_forever.load(); });
        if (!run_forever || control.stopRequested()) break;
    }
}
