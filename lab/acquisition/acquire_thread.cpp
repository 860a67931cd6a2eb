#include "acquisition/acquire_thread.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <locale>
#include <sstream>
#include <utility>

#include "acquisition/amp_interface.h"
#include "acquisition/ring_writer.h"
#include "pelmora_qrf.h"
#include "shell/helpers.h"
#include "shell/library_errors.h"
#include "shell/program_settings.h"
#include "shell/program_version.h"

namespace {

constexpr unsigned short capture_bits = 16;

std::string field_text(const wchar_t (&field)[PELMORA_TEXT_SIZE]) {
    return wstring_to_string(std::wstring(field, wcsnlen(field, PELMORA_TEXT_SIZE)));
}

std::string label_text(const wchar_t* label) { return label ? wstring_to_string(label) : std::string(); }

// Registers in the order the channel note lists them.
constexpr PELMORA_REGISTER note_registers[] = {
    PELMORA_REG_RSERIES,    PELMORA_REG_JP,      PELMORA_REG_JP_FINE,    PELMORA_REG_LEAK,       PELMORA_REG_LEAK_FINE,
    PELMORA_REG_ICMD_OFFSET, PELMORA_REG_CFAST,  PELMORA_REG_CSLOW_A,    PELMORA_REG_CSLOW_B,    PELMORA_REG_CSLOW_C,
    PELMORA_REG_CSLOW_D,    PELMORA_REG_BOOST_FREQ, PELMORA_REG_BOOST_GAIN,
};

// Number of the last "_"-separated part of a file name without its
// extension: exactly four characters (a part that is not a number counts 0),
// or a longer run of digits so that numbering goes on past 9999; -1 when the
// name does not qualify.
long long sequence_number(const QString& name) {
    if (name.size() < 4) return -1;
    const QString part = name.left(name.size() - 4).split('_').last();
    bool digits = !part.isEmpty();
    for (QChar ch : part) digits = digits && ch.isDigit() && ch.unicode() < 128;
    if (part.size() == 4) return digits ? part.toLongLong() : 0;
    if (part.size() > 4 && part.size() < 18 && digits) return part.toLongLong();
    return -1;
}

}  // namespace

AcquireThread::AcquireThread(ProgramSettings* s) : HandOverThread(nullptr), settings(s) {
    qRegisterMetaType<LogMessageType>("LogMessageType");
    qRegisterMetaType<Protocol>("Protocol");
    // The channel list travels by reference in its signature; queued
    // deliveries copy it under that name.
    qRegisterMetaType<std::vector<int>>("std::vector<int>&");
    for (auto& m : record_marker) m = -1;
    for (auto& c : clip_counters) c = 0;
}

AcquireThread::~AcquireThread() {
    if (isRunning()) setStop(true);
    wait();  // also once ended: what the thread did becomes visible here
    stats.stop();
}

void AcquireThread::setAmp(AmpInterface* a) {
    amp = a;
    if (!a) return;
    handle = a->handle;
    stats.setAmp(a);
    const int n = std::clamp(a->hw_props.nchans, 0, capture_max_channels);
    capture_data.setChannelCount(n);
    for (int c = clip_channels; c < n; ++c) clip_counters[c] = 0;
    clip_channels = n;
}

void AcquireThread::setProtocol(const Protocol* p) {
    if (!p) return;
    protocol_pending = true;
    pending_protocol = *p;
}

void AcquireThread::start(QThread::Priority priority) {
    if (isRunning()) return;
    control.prepareStart();
    HandOverThread::start(priority);
}

void AcquireThread::setStop(bool stop) {
    control.setStop(stop, isRunning(), amp);
}

void AcquireThread::wakeUp() {
    control.wakeUp();
}

bool AcquireThread::interruptAcquisition(bool wait) { return requestPause(true, wait); }

bool AcquireThread::resumeAcquisition(bool wait) { return requestPause(false, wait); }

// Stopped counts as done; only repeating episodic runs pause.
bool AcquireThread::requestPause(bool pause, bool wait) {
    if (control.stopRequested()) return true;
    if (!run_forever) return false;
    if (continuous) return false;
    control.requestPause(pause, wait);
    return true;
}

bool AcquireThread::isParked() {
    return control.isParked();
}

void AcquireThread::getClippingChannels(std::vector<int>& channels) const {
    channels.clear();
    const int n = clip_channels;
    for (int c = 0; c < n; ++c)
        if (clip_counters[c] > 0) channels.push_back(c);
}

void AcquireThread::requestStopFromThread() {
    setStop(true);
}

void AcquireThread::deriveTiming() {
    sample_period = multiplier_in_use * hw_props.sample_period_min;
    period_us = sample_period * 1e6;
    if (!(period_us > 0.0) || !std::isfinite(period_us)) {
        ring_length = 0;
        read_size = 1024;
        return;
    }
    const double ring = display_window / (1e-6 * period_us);
    ring_length = ring > 0.0 ? static_cast<int>(std::min(ring, double{INT_MAX})) : 0;
    if (!continuous) ring_length = std::max(ring_length, run_ring_length);
    const double block = 50.0 / period_us * 1024;
    read_size = static_cast<int>(std::clamp(block, 1.0, double{1 << 20}));
}

void AcquireThread::run() {
    setPriority(QThread::TimeCriticalPriority);
    protocol = pending_protocol;
    emit acquireStarted();
    emit acquiringSignal(true);
    try {
        acquireBody();
    } catch (...) {
        // The run ends as after a stop; the signals below still go out.
    }
    stats.stop();
    setTriggerWait(false);
    closeCaptureFile(capture_holds_samples);
    control.endRun();
    emit acquireStopped();
    emit acquiringSignal(false);
}

void AcquireThread::acquireBody() {
    if (!amp || !amp->valid) return;
    if (protocol_pending && takesNoSamples(protocol)) return;
    handle = amp->handle;
    pelmora_get_hw_props(handle, &hw_props);
    recording = record;
    multiplier_in_use = std::max(1, sample_period_multiplier);
    run_ring_length = 0;
    deriveTiming();

    acquire_channels.clear();
    for (std::size_t c = 0; c < amp->channel_enabled.size(); ++c)
        if (amp->channel_enabled[c]) acquire_channels.push_back(static_cast<int>(c));
    record_channels = amp->channel_enabled;

    programming_errors.clear();
    if (protocol_pending) {
        LibraryErrorCapture capture;
        programProtocol();
        programming_errors = capture.all();
    } else if (continuous)
        acquire_forever = true;

    emit channelsToAcquireChanged(acquire_channels);
    emit samplePeriodChanged(sample_period);

    for (auto& c : clip_counters) c = 0;

    if (!continuous) {
        stats.sample_period = sample_period;
        stats.start();
    }

    if (!control.beginRun()) return;

    for (;;) {
        if (!sweep_store) capture_data.clear(-1);
        if (continuous && !sweep_store && !capture_data.resize(static_cast<unsigned>(ring_length), true, -1)) {
            if (settings) settings->setDisplayWindow(2.0);
            requestStopFromThread();
            return;
        }
        runProtocol();
        if (control.stopRequested() || !repeat) return;
    }
}

void AcquireThread::programProtocol() {
    if (protocol.acquire_mode == 4) {
        continuous = false;
        start_stimuli = true;
    } else {
        continuous = true;
        start_stimuli = false;
        acquire_forever = protocol.acquire_forever;
        planned_samples = plannedSamples(protocol);
    }

    const int n = std::clamp(hw_props.nchans, 0, capture_max_channels);
    acquire_channels.clear();
    if (protocol.acquire_from_all_channels) {
        record_channels.assign(n, true);
        for (int c = 0; c < n; ++c) acquire_channels.push_back(c);
    } else {
        record_channels.assign(n, false);
        auto& wanted = protocol.channels_to_acquire;
        std::sort(wanted.begin(), wanted.end());
        for (int c : wanted) {
            // A channel listed twice is declared and recorded once.
            if (c < 0 || c >= n || record_channels[c]) continue;
            acquire_channels.push_back(c);
            record_channels[c] = true;
        }
    }

    const double ratio = 1.0 / protocol.sampling_rate / hw_props.sample_period_min + 0.1;
    multiplier_in_use = ratio >= 1.0 && std::isfinite(ratio) ? static_cast<int>(std::min(ratio, 1e6)) : 1;
    if (settings) display_window = settings->getDisplayWindow();
    deriveTiming();

    const double interval = 1000.0 * protocol.run_s2s_interval;
    run_interval_ms = interval > 0.0 && std::isfinite(interval) ? static_cast<int>(std::min(interval, double{INT_MAX})) : 0;
    run_count = protocol.runs_per_trial;
    run_forever = false;

    start_on_trigger = protocol.trigger_source == 1 || protocol.trigger_source == 2;
    trigger_active_high = protocol.trigger_source == 1;

    const int stimuli = std::min<int>(hw_props.nstimuli, static_cast<int>(protocol.stimuli.size()));
    for (int i = 0; i < stimuli; ++i) {
        // A stimulus without its own holding level holds at 0 V.
        const double hold = i < static_cast<int>(protocol.holding_voltage.size()) ? protocol.holding_voltage[i] : 0.0;
        std::vector<pelmora_stimulus_segment_ex> segments;
        protocol.stimuli[i].appendSegments(segments, 0);
        if (segments.empty()) {
            pelmora_stimulus_segment_ex s{};
            s.type = 0;
            s.value = hold;
            s.duration = 0.1;
            s.digital_out = static_cast<int>(protocol.digital_out);
            segments.push_back(s);
        }
        pelmora_stimulus_set_hold(handle, hold, i);
        pelmora_stimulus_set_ex(handle, segments.data(), static_cast<int>(segments.size()), protocol.sweeps_per_run,
                                protocol.stimuli[i].repeat_count, i);
    }
    sizeRunRing(stimuli);
    std::uint64_t after_run = 0;
    {
        QMutexLocker lock(&capture_data.channel_mutex[0]);
        after_run = capture_data.ring_clock[0].run;
    }
    {
        std::lock_guard lock(programmed_mutex);
        programmed.push_back({protocol, after_run});
    }
    emit protocolChanged();
}

// An episodic run lasts as long as its longest programmed stimulus (all
// sweeps and repeats). One read block of headroom keeps a run that delivers a
// few samples more from wrapping onto its start; the rings only grow as far
// as the data goes, so the headroom costs nothing.
void AcquireThread::sizeRunRing(int stimuli) {
    run_ring_length = 0;
    if (!continuous && sample_period > 0.0) {
        std::uint64_t run = 0;
        for (int i = 0; i < stimuli; ++i)
            run = std::max<std::uint64_t>(run, pelmora_stimulus_index_sample_count(handle, i, sample_period));
        const int n = std::clamp(hw_props.nchans, 1, capture_max_channels);
        const std::uint64_t wanted = run > 0 ? run + static_cast<std::uint64_t>(std::max(read_size, 0)) : 0;
        run_ring_length = static_cast<int>(std::min<std::uint64_t>({wanted, run_ring_cap / n, INT_MAX}));
    }
    deriveTiming();
}

std::uint64_t AcquireThread::plannedSamples(const Protocol& p) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(p.acquire_duration).count();
    const double planned = static_cast<double>(seconds) * p.sampling_rate;
    return planned > 0.0 && std::isfinite(planned) ? static_cast<std::uint64_t>(std::min(planned, 1.8e19)) : 0;
}

bool AcquireThread::takesNoSamples(const Protocol& p) {
    return p.acquire_mode != 4 && !p.acquire_forever && plannedSamples(p) == 0;
}

Protocol AcquireThread::takeProgrammedProtocol(std::uint64_t* after_run) {
    std::lock_guard lock(programmed_mutex);
    if (!programmed.empty()) {
        programmed_taken = std::move(programmed.front());
        programmed.pop_front();
    }
    if (after_run) *after_run = programmed_taken.after_run;
    return programmed_taken.protocol;
}

bool AcquireThread::startRun() {
    pelmora_acquire_set_trigger_in_mode(handle, trigger_active_high, 0.0);
    int code = 0;
    QString cause;
    {
        LibraryErrorCapture capture;
        code = pelmora_acquire_start(handle, multiplier_in_use, continuous, start_stimuli, continuous || !start_stimuli,
                                     start_on_trigger);
        cause = capture.last();
    }
    if (code == 0) {
        for (const QString& text : programming_errors) queue_library_error(handle, 0, text.toStdWString().c_str());
        programming_errors.clear();
        return true;
    }
    programming_errors.clear();
    // The amplifier's acquisition is someone else's: stop this thread only.
    control.setStop(true, true, nullptr);
    if (cause.isEmpty()) {
        const wchar_t* text = pelmora_error_message(static_cast<PELMORA_ERRNUM>(code));
        cause = text ? QString::fromWCharArray(text) : QString();
    }
    // A starter that does not take the refusal has it shown as the library's message.
    if (isSignalConnected(QMetaMethod::fromSignal(&AcquireThread::runRefused)))
        emit runRefused(code, cause);
    else
        queue_library_error(handle, code, cause.toStdWString().c_str());
    return false;
}

void AcquireThread::runProtocol() {
    using clock = std::chrono::steady_clock;
    bool started = false;
    first_run = true;
    averaging_count = 0.0;
    int i = 0;
    for (;;) {
        averaging_active = averaging_enabled;
        const double limit = averaging_limit;
        averaging_limit_int = limit >= 1.0 && std::isfinite(limit) ? static_cast<int>(std::min(limit, 1e9)) : 1;
        const auto run_start = clock::now();

        if (!control.parkPoint()) break;
        for (auto& m : record_marker) m = -1;

        averaging_count = std::min(averaging_count + 1.0, static_cast<double>(averaging_limit_int));
        new_weight = 1.0 / averaging_count;
        old_weight = 1.0 - new_weight;

        if (!recordRun(started)) break;
        started = true;

        if (first_run) emit first_run_ended();
        first_run = false;
        if (control.stopRequested()) break;
        ++i;
        if (!run_forever && i >= run_count) break;

        if (run_interval_ms > 0) control.waitInterval(run_start, run_interval_ms, [] { return true; });
        if (control.stopRequested()) break;
    }
    if (started) emit logMessage(labBookText("Protocol ended: " + protocol.file_name), LMT_VITAL);
}

std::string AcquireThread::nextCaptureName(const std::string& directory, int mode, const std::string& custom) {
    const QDateTime now = QDateTime::currentDateTime();
    if (mode != 1 && mode != 2) return now.toString("yyyyMMdd_hhmmss_zzz").toStdString() + ".qrf";
    QString prefix = mode == 1 ? now.toString("yyyyMMdd") : QString::fromStdString(custom);
    // The prefix names a file inside the directory, never another folder.
    prefix.replace('/', '_').replace('\\', '_');
    const QDir dir(QString::fromStdString(directory));
    long long last = -1;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name))
        if (name.startsWith(prefix + "_")) last = std::max(last, sequence_number(name));
    for (long long number = last + 1;; ++number) {
        const QString name = QString("%1_%2.qrf").arg(prefix).arg(number, 4, 10, QChar('0'));
        if (!dir.exists(name)) return name.toStdString();
    }
}

std::string AcquireThread::channelNote(int h, int c, const pelmora_hw_props& props,
                                       const pelmora_hw_props_ex_01& props_ex) {
    // The same text whatever the program's C++ locale.
    std::ostringstream note;
    note.imbue(std::locale::classic());
    note << "Ch" << c << ": ";
    int source = 0, gain = 0;
    const wchar_t* label = nullptr;
    pelmora_chan_get_source(h, c, &source);
    pelmora_get_source_label(h, source, &label);
    note << "Source=" << label_text(label) << "; ";
    label = nullptr;
    pelmora_chan_get_gain(h, c, &gain);
    pelmora_get_gain_label(h, gain, &label);
    note << "Gain=" << label_text(label) << "; ";
    if (props.supports_bessel) {
        int value = 0;
        double khz = 0.0;
        pelmora_chan_get_bessel(h, c, &value);
        pelmora_bessel_value2freq(h, value, &khz);
        note << "LPF=" << khz << "kHz; ";
    }
    if (props_ex.supports_hpf) {
        int value = 0;
        double hz = 0.0;
        pelmora_chan_get_hpf(h, c, &value);
        pelmora_hpf_value2freq(h, value, &hz);
        note << "HPF=" << hz << "Hz; ";
    }
    for (PELMORA_REGISTER r : note_registers) {
        pelmora_reg_props reg{};
        if (pelmora_get_reg_props(h, r, &reg) != 0 || !reg.supported) continue;
        double value = 0.0;
        pelmora_chan_get(h, r, c, &value);
        note << field_text(reg.label) << "=" << value << field_text(reg.units) << "; ";
    }
    return note.str();
}

void AcquireThread::openCaptureFile() {
    ProgramSettings::CaptureNaming naming{".", 0, {}};
    if (settings) naming = settings->getCaptureNaming();
    const std::string& directory = naming.directory;
    const std::string name = nextCaptureName(directory, naming.mode, naming.custom);
    capture_filename = directory + "/" + name;
    std::cout << "capture filename: " << capture_filename << "\n"
              << "temp filename   : " << name << "\n";

    capture_handle = -1;
    capture_holds_samples = false;
    const bool created =
        qrfw_initialize(&capture_handle, capture_filename.c_str(), static_cast<unsigned short>(acquire_channels.size()),
                        1, sample_period, capture_bits, samples_per_frame) == QRF_OK &&
        capture_handle >= 0;
    // Named once it exists: a receiver may look for the file at once.
    emit lastRecordFilenameChanged(QString::fromStdString(capture_filename));
    if (!created) {
        capture_handle = -1;
        emit logMessage(labBookText("Unable to create capture file: " + capture_filename), LMT_VITAL);
        return;
    }
    pelmora_hw_props_ex_01 props_ex{};
    pelmora_get_hw_props_ex_01(handle, &props_ex);
    const std::string units = field_text(props_ex.acquisition_units);
    for (std::size_t i = 0; i < acquire_channels.size(); ++i) {
        const int c = acquire_channels[i];
        double scale = 0.0;
        pelmora_acquire_i2d_scale(handle, c, &scale);
        qrfw_set_channel_scale(capture_handle, static_cast<int>(i), scale);
        const std::string label = std::to_string(c) + "(" + units + ")";
        qrfw_set_channel_label(capture_handle, static_cast<int>(i), label.c_str(), static_cast<int>(label.size()));
    }
    auto add = [this](int id, const std::string& text) {
        qrfw_header_metadata_add(capture_handle, id, text.data(), static_cast<int>(text.size()));
    };
    std::ostringstream protocol_text;
    protocol.write(protocol_text);
    add(4096, protocol_text.str());
    add(1, QDateTime::currentDateTime().toString("yyyy/MM/dd @ hh:mm:ss::zzz").toStdString());
    add(2, field_text(hw_props.device_name));
    add(4, field_text(hw_props.serial_number));
    add(5, "PelmoraLab v" + program_version_text());
    for (int c : acquire_channels) add(0, channelNote(handle, c, hw_props, props_ex));
    qrfw_start_writing_frames(capture_handle);
}

bool AcquireThread::recordRun(bool pass_started) {
    if (recording)
        openCaptureFile();
    else
        emit lastRecordFilenameChanged(QString());
    auto announce = [&] {
        if (!pass_started) emit logMessage(labBookText("Protocol started: " + protocol.file_name), LMT_VITAL);
        if (recording && capture_handle >= 0) {
            emit logMessage(labBookText("Recording run to: " + capture_filename), LMT_VITAL);
            capture_announced = true;
        }
    };
    // A start on a trigger may return only once the trigger came (the FPGA
    // boards wait inside it): the run is begun, and said so, before it waits.
    if (start_on_trigger) {
        announce();
        setTriggerWait(true);
    }
    if (!startRun()) {
        setTriggerWait(false);
        if (start_on_trigger && !pass_started)
            emit logMessage(labBookText("Protocol not started: " + protocol.file_name), LMT_VITAL);
        // A run that did not start leaves no file, and without a trigger no
        // line in the lab book.
        closeCaptureFile(false);
        return false;
    }
    if (!start_on_trigger) announce();
    acquire();
    setTriggerWait(false);
    // A run that ended before its first sample (a trigger that never came, a
    // stop) leaves no file either.
    closeCaptureFile(capture_holds_samples);
    return true;
}

void AcquireThread::setTriggerWait(bool waiting) {
    if (trigger_wait == waiting) return;
    trigger_wait = waiting;
    emit triggerWaitChanged(waiting, trigger_active_high);
}

void AcquireThread::closeCaptureFile(bool keep) {
    const bool announced = std::exchange(capture_announced, false);
    if (capture_handle < 0) return;
    qrfw_finalize(capture_handle);
    capture_handle = -1;
    if (keep) return;
    std::error_code ignored;
    std::filesystem::remove(capture_filename, ignored);
    if (!announced) return;
    emit logMessage(labBookText("The run recorded nothing: " + capture_filename + " was removed."), LMT_VITAL);
    emit recordingRemoved(QString::fromStdString(capture_filename));
}

void AcquireThread::adoptDisplayWindow() {
    if (sweep_store || !settings || display_window == settings->getDisplayWindow()) return;
    display_window = settings->getDisplayWindow();
    deriveTiming();
    while (!capture_data.resize(static_cast<unsigned>(ring_length), true, -1)) {
        capture_data.clearRing(-1);
        // The whole run goes first; then the display window is halved.
        if (run_ring_length > 0) {
            run_ring_length = 0;
        } else {
            settings->setDisplayWindow(settings->getDisplayWindow() / 2);
            display_window = settings->getDisplayWindow();
        }
        deriveTiming();
    }
}

void AcquireThread::acquire() {
    const bool cont = continuous;

    std::vector<short> buffer(static_cast<std::size_t>(read_size));
    const int nch = std::clamp(hw_props.nchans, 0, capture_max_channels);
    std::array<unsigned, capture_max_channels> position{};
    capture_data.restartRingClock(-1);
    std::uint64_t total0 = 0;
    bool end_of_sweep = false, plan_reached = false, read_error = false;
    const bool blend = averaging_active && !first_run;

    while (!end_of_sweep && !plan_reached && !read_error && !control.stopRequested()) {
        const int old_ring = ring_length;
        adoptDisplayWindow();
        if (ring_length != old_ring)
            for (int ch = 0; ch < nch; ++ch)
                if (position[ch] >= static_cast<unsigned>(std::max(ring_length, 0))) position[ch] = 0;

        int file_channel = 0;
        for (int ch = 0; ch < nch; ++ch) {
            unsigned count = 0;
            unsigned long long timestamp = 0;
            bool last = false;
            if (pelmora_acquire_read_i(handle, ch, read_size, buffer.data(), &count, &timestamp, &last) != 0) {
                requestStopFromThread();
                read_error = true;
                break;
            }
            count = std::min(count, static_cast<unsigned>(read_size));
            if (ch == 0) total0 += count;
            if (count > 0) setTriggerWait(false);
            if (cont && !acquire_forever && total0 > planned_samples) {
                const std::uint64_t excess = total0 - planned_samples;
                count = count > excess ? static_cast<unsigned>(count - excess) : 0;
                plan_reached = true;
            }

            bool clipped = false;
            pelmora_acquire_read_clip_detect(handle, ch, &clipped);
            if (clipped)
                clip_counters[ch] = clip_hold;
            else if (clip_counters[ch] > 0)
                --clip_counters[ch];

            if (recording && ch < static_cast<int>(record_channels.size()) && record_channels[ch]) {
                if (count > 0 && capture_handle >= 0 &&
                    qrfw_write_samples(capture_handle, file_channel, buffer.data(), count) == QRF_OK &&
                    !capture_holds_samples) {
                    capture_holds_samples = true;
                    emit recordingHoldsSamples(QString::fromStdString(capture_filename));
                }
                ++file_channel;
            }

            double scale = 0.0;
            pelmora_acquire_i2d_scale(handle, ch, &scale);

            const unsigned p = write_ring_block(capture_data, ch, position[ch], buffer.data(), count, scale,
                                                {blend, old_weight, new_weight}, ring_length);
            position[ch] = p;
            record_marker[ch] = static_cast<int>(p);

            if (!cont && count == 0 && last) end_of_sweep = true;
        }
        emit frameReady();
    }
    control.stopAmplifier(handle);
    // A sweep store holds a whole scan; the statistics read live sweeps only.
    if (!cont && !sweep_store) stats.processFrame(capture_data.samples.data());
}
