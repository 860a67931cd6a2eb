// HardwareOpalKelly: stimulus tables, start and stop, holding levels,
// steering, zap; acquisition start and stop, errors and the stream map.
#include <algorithm>
#include <chrono>
#include <string>

#include "qdu_util.h"
#include "registers.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace {

bool isModel(int model, std::initializer_list<int> models) {
    return std::find(models.begin(), models.end(), model) != models.end();
}

}  // namespace

int HardwareOpalKelly::deviceStimulus(int index) const {
    return isModel(model, {3, 6, 8}) ? index + 7 : index;
}

unsigned char HardwareOpalKelly::stimulusWordTag() const { return isModel(model, {3, 4, 5}) ? 0x28 : 0xA0; }

// ---- Stimulus -----------------------------------------------------------------------------

void HardwareOpalKelly::setVcmd(const Vcmd& v, int index) {
    if (index < 0 || index >= hw_props.nstimuli || static_cast<size_t>(index) >= vcmds.size())
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    v.verify();
    sleep_ms(100);
    stopStimulus(index, true);
    vcmds[static_cast<size_t>(index)] = v;
    if (!device) return;
    const Vcmd& stored = vcmds[static_cast<size_t>(index)];
    if (model == PELMORA_HW_MODEL_KORVAL) {
        std::vector<unsigned char> table;
        stored.encodeCompactTable(table);
        std::lock_guard<std::mutex> lock(device->transferMutex());
        device->SetWireInValue(0x0B, static_cast<unsigned>(table.size() / 4), 0xFFFF);
        device->UpdateWireIns();
        device->ActivateTriggerIn(0x40, 3);
        device->WriteToBlockPipeIn(0x80, static_cast<int>(table.size()), static_cast<long>(table.size()),
                                   table.data(), true);
        return;
    }
    std::vector<unsigned char> a, b;
    stored.encodeTableA(a);
    stored.encodeTableB(b);
    const int n = deviceStimulus(index);
    const bool plus = model == PELMORA_HW_MODEL_KORVAL_PLUS;
    const int deltas = plus ? stored.delta_count : stored.delta_count - 1;
    const int r = plus ? stored.repeat_count : stored.repeat_count - 1;
    const unsigned char tag = isModel(model, {2, 3, 4, 5}) ? 0x30 : 0xC0;
    std::lock_guard<std::mutex> lock(device->transferMutex());
    writeCommand(static_cast<unsigned char>(deltas & 0xFF), static_cast<unsigned char>(stored.getSegmentCount() & 0xFF),
                 static_cast<unsigned char>(((r & 0x0F) << 4) | (n & 0x0F)),
                 static_cast<unsigned char>(((r >> 4) & 0x07) | tag));
    device->WriteToBlockPipeIn(0x80 + n, static_cast<int>(a.size()), static_cast<long>(a.size()), a.data(), true);
    device->WriteToBlockPipeIn(0x91 + n, static_cast<int>(b.size()), static_cast<long>(b.size()), b.data(), true);
}

void HardwareOpalKelly::startStimulus(const int* indices, int count, bool start, bool continuous, int multiplier,
                                      bool internal) {
    if (!start && !continuous) return;
    if (count > 0 && !indices) QDU_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
    for (int k = 0; k < count; ++k)
        if (indices[k] < 0 || indices[k] >= hw_props.nstimuli || static_cast<size_t>(indices[k]) >= vcmds.size())
            QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    if (start) {
        int claimed = 0;
        try {
            for (; claimed < count; ++claimed) {
                const int i = indices[claimed];
                size_t channelsOf = 0;
                {
                    std::lock_guard<std::mutex> lock(channel_map_mutex);
                    if (static_cast<size_t>(i) < stimulus2chan_map.size()) channelsOf = stimulus2chan_map[size_t(i)].size();
                }
                vcmds[static_cast<size_t>(i)].claim_ownership(static_cast<int>(channelsOf), false,
                                                              "startStimulus(" + std::to_string(i) + ")");
            }
        } catch (...) {
            while (claimed-- > 0) vcmds[static_cast<size_t>(indices[claimed])].clear_ownership(false);
            QDU_RETHROW();
        }
        if (useStimulusStartWorkaround() && !acquireThreadObject.acquiring.load() && count > 0)
            for (int k = 0; k < count; ++k) pendingStimulusMask |= 1u << (indices[k] % 32);
    }
    QDU_TRACE_MESSAGE("vsi=" + std::to_string(pendingStimulusMask.load()));
    acquireThreadObject.stimuliStarted = start;
    for (int k = 0; k < count; ++k) {
        const int i = indices[k];
        vcmds[static_cast<size_t>(i)].setContinuous(internal);
        std::vector<int> driven;
        {
            std::lock_guard<std::mutex> lock(channel_map_mutex);
            if (static_cast<size_t>(i) < stimulus2chan_map.size())
                driven.assign(stimulus2chan_map[size_t(i)].begin(), stimulus2chan_map[size_t(i)].end());
        }
        for (int c : driven)
            if (c >= 0 && static_cast<size_t>(c) < channels.size())
                getQueue(c).configureAcquire(start, continuous, internal || acquireThreadObject.internal.load(),
                                             multiplier);
    }
    if (!start) return;
    // The device starts once the channels are set up.
    unsigned mask = 0, indexMask = 0;
    for (int k = 0; k < count; ++k) {
        mask |= 1u << deviceStimulus(indices[k]);
        indexMask |= 1u << (indices[k] % 32);
    }
    AcquireThread_OpalKelly& t = acquireThreadObject;
    std::lock_guard<std::mutex> lock(t.inStreamMutex);
    if (model == PELMORA_HW_MODEL_SALVINE) {
        // Its stream has no frame headers. Before the stream begins, the
        // stream's first sample starts the stimulus. Inside it (its trigger
        // wait included) the device starts the stimulus as the word arrives:
        // the channels start it at the rows read by then, as a stop is placed
        // (the device, converting ahead of the reads, starts it within the
        // rows its FIFO holds at that moment).
        if (t.streamBegun) {
            if (device && t.reading) {
                t.held.push_back({false, -1, false, mask, {}});
            } else {
                writeStimulusWord(mask, false);
                t.parser.startStimuliAtRow(static_cast<uint16_t>(indexMask), t.rowsRead);
            }
            return;
        }
        t.unmarkedStarts |= indexMask;
    } else if (frameHeaders) {
        sentStarts |= indexMask;
    } else {
        return;
    }
    // After a stop held during a read, not before it.
    if (t.held.empty())
        writeStimulusWord(mask, false);
    else
        t.held.push_back({false, -1, false, mask, {}});
}

void HardwareOpalKelly::stopStimulus(int index, bool continuous) {
    if (index < 0 || index >= hw_props.nstimuli || static_cast<size_t>(index) >= vcmds.size())
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    {
        // A start not yet played is stopped as well.
        AcquireThread_OpalKelly& t = acquireThreadObject;
        std::lock_guard<std::mutex> lock(t.inStreamMutex);
        const std::uint32_t bit = 1u << (index % 32);
        t.unmarkedStarts &= ~bit;
        if (device && t.reading) {
            t.held.push_back({true, index, continuous, 0, channelConfigurations()});
        } else {
            sendStimulusStop(index);
            followStimulusStop(index, continuous, t.rowsRead);
        }
    }
    if (!continuous) vcmds[static_cast<size_t>(index)].clear_ownership(false);
}

void HardwareOpalKelly::writeStimulusWord(unsigned mask, bool stop) {
    writeCommand(static_cast<unsigned char>(mask & 0xFF), static_cast<unsigned char>((mask >> 8) & 0xFF),
                 stop ? 0x01 : 0x00, stimulusWordTag());
}

std::vector<std::uint64_t> HardwareOpalKelly::channelConfigurations() {
    std::vector<std::uint64_t> configurations;
    configurations.reserve(channels.size());
    for (int c = 0; c < static_cast<int>(channels.size()); ++c) configurations.push_back(getQueue(c).configuration());
    return configurations;
}

void HardwareOpalKelly::sendStimulusStop(int index) {
    if (!device) return;
    if (stimulusWords)
        writeStimulusWord(1u << deviceStimulus(index), true);
    else
        device->ActivateTriggerIn(0x40, 2);
}

void HardwareOpalKelly::followStimulusStop(int index, bool continuous, std::uint64_t at,
                                           const std::vector<std::uint64_t>* asked) {
    // A start placed at this row or later (the Salvine's, inside its stream)
    // was sent before this stop: it never plays.
    acquireThreadObject.parser.dropRowStarts(static_cast<uint16_t>(1u << (index % 16)), at);
    // A stop that reaches the device before the stream's first row is read
    // keeps the first frame from starting the stimulus; after it, the first
    // frame starts it and the channels stop it at `at`.
    const bool inStream = acquireThreadObject.streamBegun;
    if (at == 0 || !inStream) {
        const std::uint32_t bit = 1u << (index % 32);
        sentStarts &= ~bit;
        pendingStimulusMask &= ~bit;
    }
    std::vector<int> driven;
    {
        std::lock_guard<std::mutex> lock(channel_map_mutex);
        if (static_cast<size_t>(index) < stimulus2chan_map.size())
            driven.assign(stimulus2chan_map[size_t(index)].begin(), stimulus2chan_map[size_t(index)].end());
    }
    const int count = static_cast<int>(channels.size());
    if (!device || !inStream) {
        if (continuous) return;
        for (int c : driven)
            if (c >= 0 && c < count) getQueue(c).finish();
        return;
    }
    // In every stream (free, episodic, a probe's) the channels follow the
    // device's stop from its row; the trigger of the models without stimulus
    // words stops whatever stimulus plays. Before the first row, the stimuli
    // that a stream without frame headers starts with it have started: the
    // stop ends them at once.
    const bool stopsAll = !stimulusWords;
    const bool endsFirstStarts = at == 0 && !frameHeaders;
    for (int c = 0; c < count; ++c) {
        const bool ofIndex = std::binary_search(driven.begin(), driven.end(), c);
        if (!ofIndex && !stopsAll) continue;
        const std::uint64_t askedAt =
            asked && static_cast<size_t>(c) < asked->size() ? (*asked)[size_t(c)] : AcquisitionChannel::kNow;
        getQueue(c).stopStimulusAt(stopsAll ? -1 : index, at, ofIndex && !continuous, endsFirstStarts, askedAt);
    }
}

void HardwareOpalKelly::sendHeldStimulusWords(std::uint64_t at) {
    for (const AcquireThread_OpalKelly::HeldStimulusWord& w : acquireThreadObject.held) {
        if (w.stop) {
            sendStimulusStop(w.index);
            followStimulusStop(w.index, w.continuous, at, &w.asked);
        } else {
            writeStimulusWord(w.mask, false);
            // The Salvine's device numbers are its stimulus indices.
            if (model == PELMORA_HW_MODEL_SALVINE)
                acquireThreadObject.parser.startStimuliAtRow(static_cast<uint16_t>(w.mask), at);
        }
    }
    acquireThreadObject.held.clear();
}

int HardwareOpalKelly::startStimulusWorkaround() {
    const std::uint32_t r = pendingStimulusMask.exchange(0);
    QDU_TRACE_MESSAGE("vsi2=" + std::to_string(r));
    return static_cast<int>(r);
}

void HardwareOpalKelly::setStimulusHold(double volts, int index) {
    if (index < 0 || index >= hw_props.nstimuli || static_cast<size_t>(index) >= holdValues.size())
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    VcmdSegment segment;
    segment.assignSet(this, volts, 0.1, 0, 0);
    holdValues[static_cast<size_t>(index)] = segment.getValue(0);
    const unsigned code = static_cast<unsigned>(segment.getValueCode());
    const unsigned n = static_cast<unsigned>(deviceStimulus(index));
    writeDacWord(2 * n, code);
    writeDacWord(2 * n + 1, isModel(model, {1, 2, 9}) ? 0x800 : 0x200);
    if (!device) return;
    device->SetWireInValue(0x16, code & 0xFFFF, 0xFFFF);
    device->UpdateWireIns();
    device->ActivateTriggerIn(0x44, static_cast<int>(n));
}

double HardwareOpalKelly::getStimulusHold(int index) {
    if (index < 0 || index >= hw_props.nstimuli || static_cast<size_t>(index) >= holdValues.size())
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    return holdValues[static_cast<size_t>(index)];
}

void HardwareOpalKelly::steerStimulus(int index, int destination, bool enable) {
    if (!hw_props_ex.supports_stimulus_steer) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    if (index < 0 || index >= hw_props.nstimuli) QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    if (model != PELMORA_HW_MODEL_OBRIVAN) return;
    if (destination < 0 || destination > hw_props.nchans) QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    if (steeringWords.size() < 2) QDU_THROW(PELMORA_ERR_INTERNAL);
    steeringWords[static_cast<size_t>(index)] = static_cast<std::uint32_t>(destination * 2 + (enable ? 1 : 0));
    const std::uint32_t f = steeringWords[0], q = steeringWords[1];
    auto bit = [](std::uint32_t v, int b) { return (v >> b) & 1u; };
    const unsigned a = bit(f, 0) | bit(f, 2) << 1 | bit(f, 4) << 2 | bit(f, 6) << 3 | bit(q, 1) << 4 | bit(q, 3) << 5 |
                       bit(q, 5) << 6;
    const unsigned b = bit(f, 1) | bit(f, 3) << 1 | bit(f, 5) << 2 | bit(q, 0) << 3 | bit(q, 2) << 4 | bit(q, 4) << 5 |
                       bit(q, 6) << 6;
    sendReg(0, 2, static_cast<int>(a), L"Vcmd Steering A");
    sendReg(0, 3, static_cast<int>(b), L"Vcmd Steering B");
}

void HardwareOpalKelly::doZap(double amplitude, double duration, const int* list, int count) {
    if (model == PELMORA_HW_MODEL_OBRIVAN) return;
    // The device takes the duration in 16-bit milliseconds and the amplitude
    // as a signed byte step: refuse what does not fit rather than wrap.
    if (!(duration >= 0.0 && duration * 1000 + 0.5 < 65536.0)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    if (!(amplitude >= hw_props.zap_value_min && amplitude <= hw_props.zap_value_max) || hw_props.zap_value_lsb <= 0)
        QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    if (count > 0 && !list) QDU_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
    for (int k = 0; k < count; ++k)
        if (list[k] < 0 || list[k] >= hw_props.nchans) QDU_THROW(PELMORA_ERR_INVALID_CHANNEL);
    if (device) device->logMessage("Zap Start");
    const unsigned ms = static_cast<unsigned>(duration * 1000 + 0.5);
    // Nearest step, halves up (truncating would play a negative amplitude one step
    // short). The register command carries 128 - code in a byte: -128 would wrap to
    // the top of the range there, so its lowest code is -127.
    int code = round_half_up_int(amplitude / hw_props.zap_value_lsb);
    if (model != PELMORA_HW_MODEL_KORVAL) code = std::max(code, -127);
    if (registers.zap_en) {
        registers.zap_en->setValue(ALL_CHANNELS, 0);
        for (int k = 0; k < count; ++k) registers.zap_en->setValue(list[k], 1);
    }
    if (device) {
        std::lock_guard<std::mutex> lock(device->transferMutex());
        if (model == PELMORA_HW_MODEL_KORVAL) {
            device->SetWireInValue(0x02, 0, 0xFFFF);
            device->SetWireInValue(0x03, static_cast<unsigned>(code) & 0xFF, 0xFFFF);
            device->SetWireInValue(0x04, ms, 0xFFFF);
            device->UpdateWireIns();
            device->ActivateTriggerIn(0x41, 1);
        } else {
            device->SetWireInValue(0x04, ms == 0 ? 1 : ms, 0xFFFF);
            device->UpdateWireIns();
            const auto b0 = static_cast<unsigned char>((0x80 - code) & 0xFF);
            const unsigned char b1 = ms != 0 ? 0x80 : b0;
            const unsigned char b2 = isModel(model, {3, 4, 6, 8}) ? 0x02 : 0x00;
            const unsigned char b3 = isModel(model, {6, 8}) ? 0x40 : 0x10;
            writeCommand(b0, b1, b2, b3);
        }
    }
    if (device) device->logMessage("Zap End");
}

// ---- Acquisition --------------------------------------------------------------------------

void HardwareOpalKelly::startAcquire(int multiplier, bool continuous, bool startStimuli, bool continuousStimuli,
                                     bool startOnTrigger, bool internal) {
    AcquireThread_OpalKelly& t = acquireThreadObject;
    if (multiplier < 1) QDU_THROW(PELMORA_ERR_INVALID_SAMPLE_PERIOD);
    if (t.internal.load()) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
    if (!device) QDU_THROW(PELMORA_ERR_DEVICE_OPEN_FAILED);
    std::unique_lock<std::mutex> control(threadControl);
    // A start that still waits for its thread (or for the trigger) has the
    // board: a second one would join a thread that has not begun to acquire.
    if (startWaiting) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
    if (t.acquiring.load()) stopAcquireLocked();
    if (acquisitionThread.joinable()) acquisitionThread.join();

    std::unique_lock<std::mutex> lock(t.mutex);
    t.stopRequested = false;
    t.internal = internal;
    sample_period_multiplier = multiplier;
    t.samplePeriod = hw_props.sample_period_min;
    for (AcquisitionChannel& c : channels) c.updateDownsample();
    t.startOnTrigger = startOnTrigger;
    t.stimuliStarted = t.stimuliStarted.load() || startStimuli;
    t.continuous = continuous;
    t.error = 0;
    std::vector<int> all(static_cast<size_t>(std::max(0, hw_props.nstimuli)));
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    try {
        startStimulus(all.data(), static_cast<int>(all.size()), startStimuli, continuousStimuli, 1, internal);
        // A continuous acquisition streams until it is stopped, whatever
        // stimuli start and end inside it, also where the stream's samples
        // are otherwise kept only while a stimulus plays.
        const bool freeRun = continuous && !internal;
        for (AcquisitionChannel& c : channels) c.setFreeRunning(freeRun);
    } catch (...) {
        t.internal = false;
        QDU_RETHROW();
    }
    device->logMessage("acquire start");
    t.started = false;
    acquisitionThread = std::thread([&t] { t(); });
    // A stop may come in while the thread starts (it may wait for its trigger).
    startWaiting = true;
    control.unlock();
    // The closing of the amplifier the call came through ends the wait as a
    // stop does: the thread leaves its trigger wait and ends at once.
    while (!t.started && t.error == 0) {
        if (callStopRequested()) t.stopRequested = true;
        t.condition.wait_for(lock, std::chrono::milliseconds(10));
    }
    const int error = t.error;
    lock.unlock();  // threadControl is taken before the thread object's mutex, never after
    {
        std::lock_guard<std::mutex> relock(threadControl);
        startWaiting = false;
        if (error != 0 && acquisitionThread.joinable()) acquisitionThread.join();
    }
    if (error != 0) {
        // Undo the stimulus starts of this call before reporting.
        for (int i : all) stopStimulus(i, false);
        QDU_THROW(static_cast<PELMORA_ERRNUM>(error));
    }
    // A start given up by a closing leaves no acquisition behind.
    if (callStopRequested()) {
        stopAcquire();
        stopIfClosing();
    }
}

void HardwareOpalKelly::stopAcquire() {
    std::lock_guard<std::mutex> control(threadControl);
    stopAcquireLocked();
}

void HardwareOpalKelly::stopAcquireLocked() {
    AcquireThread_OpalKelly& t = acquireThreadObject;
    // The board's reads end at once, before anything here waits for the parse
    // thread: it holds the thread's lock while it works through the raw ring
    // and each channel's lock in turn, and on a busy host the board would
    // stream on meanwhile (into an overflow of the ring). The thread then
    // ends the channels' free run. Also ends a start that still waits for
    // its trigger.
    if (acquisitionThread.joinable()) t.stopRequested = true;
    {
        std::unique_lock<std::mutex> lock(t.mutex);
        while (t.acquiring.load()) {
            t.stopRequested = true;
            t.condition.wait(lock);
        }
    }
    if (acquisitionThread.joinable()) acquisitionThread.join();
    for (AcquisitionChannel& c : channels) c.setFreeRunning(false);
    for (int i = 0; i < hw_props.nstimuli && static_cast<size_t>(i) < vcmds.size(); ++i) stopStimulus(i, false);
}

int HardwareOpalKelly::getAcquireError(int channel) {
    if (acquireThreadObject.hardwareOverflow()) return PELMORA_ERR_HW_BUFFER_OVERFLOW;
    if (acquireThreadObject.softwareOverflow()) return PELMORA_ERR_SW_BUFFER_OVERFLOW;
    // A failed block read lost device data as an overflow would.
    if (acquireThreadObject.transferFailed()) return PELMORA_ERR_HW_BUFFER_OVERFLOW;
    if (const int failed = acquireThreadObject.failureCode()) return failed;
    if (getQueue(channel).overflow.load()) return PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
    return PELMORA_ERR_OK;
}

int HardwareOpalKelly::getStreamChannel(int stream) {
    switch (model) {
    case PELMORA_HW_MODEL_KORVAL: return hw_props.nchans - 1 - stream;
    case PELMORA_HW_MODEL_ZUK:
    case PELMORA_HW_MODEL_GORLANDE:
    case PELMORA_HW_MODEL_MERIDO:
    case PELMORA_HW_MODEL_BELNOR: {
        const unsigned b = static_cast<unsigned>(boardSlots.size());
        if (b == 0 || stream < 0) return -1;  // no boards: no channel
        const unsigned s = static_cast<unsigned>(stream);
        return static_cast<int>((s % b) * static_cast<unsigned>(channelsPerBoard) + s / b);
    }
    case PELMORA_HW_MODEL_OBRIVAN: return stream < 64 ? (stream % 2) * 32 + stream / 2 : stream;
    default: return stream;
    }
}

}  // namespace DariduzUVO
