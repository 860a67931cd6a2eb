// Nixo stimulus (the word stream in the transport's stimulus ring, the
// stimulus registers, holding levels, zap) and acquisition start and stop.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "qdu_util.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_nixo/hardware_nixo.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace {

constexpr std::uint16_t kEndWord = 0x8000;
constexpr std::uint16_t kStopWord = 0x8001;
constexpr double kMaxZapTicks = 0xFFFF;

unsigned stimulusBit(int index) { return 1u << (unsigned(index) % 32u); }

}  // namespace

// ---- Stimulus -----------------------------------------------------------------

void HardwareNixo::appendStimulus(const void* bytes, std::size_t n) {
    stopIfGoing();
    usb.appendStimulus(bytes, n);
}

void HardwareNixo::setVcmd(const Vcmd& vcmd, int index) {
    if (index < 0 || index >= hw_props.nstimuli) QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    stopIfGoing();
    vcmd.verify();
    vcmds[std::size_t(index)] = vcmd;
    stopStimulus(index, true);
}

void HardwareNixo::loadStimulusStream() {
    std::vector<unsigned char> bytes;
    if (!vcmds.empty()) vcmds[0].encodeForStream(bytes, true, true, 0.0);
    appendStimulus(bytes.data(), bytes.size());
    streamSpent = false;
}

void HardwareNixo::stopStimulus(int index, bool continuous) {
    std::uint8_t words[4];
    putLe16(words, kEndWord);
    putLe16(words + 2, kStopWord);
    usb.appendStimulus(words, sizeof words);
    streamLoaded = false;
    streamSpent = true;
    parser.forgetStarts(stimulusBit(index));
    sendStop(3, int(stimulusBit(index)));
    if (index < 0 || std::size_t(index) >= vcmds.size()) return;
    std::set<int> driven;
    {
        std::lock_guard<std::mutex> lock(channel_map_mutex);
        if (std::size_t(index) < stimulus2chan_map.size()) driven = stimulus2chan_map[std::size_t(index)];
    }
    // The device stops where the stop reaches it, beyond the rows received
    // so far by what is still on its way: the channels end the stimulus at
    // those rows, as close as the host can know it.
    parser.followStimulusStop(index, driven, !continuous, usb.sampleWordsReceived.load());
    if (!continuous) vcmds[std::size_t(index)].clear_ownership(false);
}

void HardwareNixo::startStimulus(const int* indices, int count, bool start, bool continuous, int multiplier,
                                 bool internal_acquire) {
    if (!start && !continuous) return;
    if (count < 0 || (count > 0 && !indices)) QDU_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
    for (int i = 0; i < count; ++i)
        if (indices[i] < 0 || indices[i] >= hw_props.nstimuli) QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    auto drivenBy = [this](int index) {
        std::lock_guard<std::mutex> lock(channel_map_mutex);
        return std::size_t(index) < stimulus2chan_map.size() ? stimulus2chan_map[std::size_t(index)] : std::set<int>{};
    };
    // Inside a running stream the device starts at once and tells where with
    // a Stimulus Notify in its sample stream, from which the channels follow
    // it (the packet parser); what it plays is loaded first when the ring
    // holds nothing new.
    const bool insideStream = start && !internal_acquire && streaming.load();
    unsigned mask = 0;
    if (start) {
        for (int i = 0; i < count; ++i) {
            const int index = indices[i];
            try {
                vcmds[std::size_t(index)].claim_ownership(int(drivenBy(index).size()), false,
                                                          "startStimulus(" + std::to_string(index) + ")");
            } catch (...) {
                for (int j = i - 1; j >= 0; --j) vcmds[std::size_t(indices[j])].clear_ownership(false);
                QDU_RETHROW();
            }
            mask |= stimulusBit(index);
        }
    }
    // The channels are set up before the device is told to start: inside a
    // stream it starts at once, and its Stimulus Notify must find them ready.
    for (int i = 0; i < count; ++i) {
        const int index = indices[i];
        vcmds[std::size_t(index)].setContinuous(internal_acquire);
        for (int c : drivenBy(index))
            if (c >= 0 && std::size_t(c) < channels.size())
                channels[std::size_t(c)].configureAcquire(start, continuous, internal_acquire, multiplier);
    }
    if (!start) return;
    try {
        if (insideStream && streamSpent.load()) loadStimulusStream();
        streamSpent = true;
        if (insideStream) {
            parser.forgetStarts(mask);
            parser.noteStartSent(mask);
        }
        sendAmpReg(2, int(mask), L"Stimulus start mask");
    } catch (...) {
        // Not started: the claims and the channels set up for it go back.
        for (int i = 0; i < count; ++i) {
            for (int c : drivenBy(indices[i]))
                if (c >= 0 && std::size_t(c) < channels.size()) channels[std::size_t(c)].finish();
            vcmds[std::size_t(indices[i])].clear_ownership(false);
        }
        QDU_RETHROW();
    }
    if (testHook) testHook(Step::StimulusStartSent);
}

void HardwareNixo::setStimulusHold(double level, int index) {
    if (index < 0 || index >= hw_props.nstimuli || std::size_t(index) >= holdValues.size())
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    VcmdSegment segment;
    segment.assignSet(this, level, 0.1, 0, 0);
    holdValues[std::size_t(index)] = segment.getValue(0);
    sendAmpReg(32 + index, segment.getValueCode(), L"Stimulus Hold");
}

double HardwareNixo::getStimulusHold(int index) {
    if (index < 0 || index >= hw_props.nstimuli || std::size_t(index) >= holdValues.size())
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
    return holdValues[std::size_t(index)];
}

void HardwareNixo::checkStreamArguments(const short* data, int size, int) const {
    if (size < 0 || size % streamBlockSize != 0) QDU_THROW(PELMORA_ERR_STIMULUS_INVALID_SIZE);
    if (size > 0 && !data) QDU_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
}

void HardwareNixo::stimulusStreamInitialize(short* data, int size) {
    checkStreamArguments(data, size, __LINE__);
    stopStimulus(0, false);
    stimulusStreamWrite(data, size);
    streamLoaded = true;
    streamSpent = false;
}

void HardwareNixo::stimulusStreamWrite(short* data, int size) {
    checkStreamArguments(data, size, __LINE__);
    std::vector<std::uint8_t> bytes(std::size_t(size / 4) * 6);
    for (int e = 0; e < size / 4; ++e) {
        const auto* in = reinterpret_cast<const std::uint16_t*>(data) + 4 * e;
        std::uint8_t* out = bytes.data() + 6 * e;
        putLe16(out, std::uint16_t(in[1] & 0x0FFF));
        putLe16(out + 2, std::uint16_t(((in[0] & 0xF0) << 8) | (in[2] & 0x03FF)));
        putLe16(out + 4, std::uint16_t(((in[0] & 0x0F) << 12) | (in[3] & 0x03FF)));
    }
    appendStimulus(bytes.data(), bytes.size());
}

void HardwareNixo::stimulusStreamEnd() {
    std::uint8_t word[2];
    putLe16(word, kEndWord);
    appendStimulus(word, sizeof word);
}

void HardwareNixo::doZap(double amplitude, double duration, const int* channel_list, int channel_count) {
    if (!(amplitude >= hw_props.zap_value_min && amplitude <= hw_props.zap_value_max))
        QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    const double ticks = std::trunc(duration / hw_props.stimulus_segment_duration_lsb + 0.5);
    if (!(ticks >= 0 && ticks <= kMaxZapTicks)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    if (channel_count < 0 || (channel_count > 0 && !channel_list)) QDU_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
    for (int i = 0; i < channel_count; ++i) checkChannel(channel_list[i], false);
    for (int i = 0; i < channel_count; ++i)
        if (registers.zap_en) registers.zap_en->setValue(channel_list[i], 1);
    const int code = int(std::trunc((hw_props.zap_value_max - amplitude) / hw_props.zap_value_lsb + 0.5));
    sendAmpReg(5, code, L"Zap Value");
    sendAmpReg(6, int(ticks), L"Zap Duration");
}

// ---- Acquisition --------------------------------------------------------------

void HardwareNixo::setTriggerInMode(bool active_high, double debounce_delay) {
    if (!(debounce_delay >= 0.0) || !std::isfinite(debounce_delay)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    Hardware::setTriggerInMode(active_high, debounce_delay);
}

std::uint16_t HardwareNixo::triggerInModeWord(bool start_on_trigger) const {
    const double lsb = hw_props_ex.trigger_debounce_lsb;
    const double steps = lsb > 0 ? std::trunc(trigger_in_debounce_delay / lsb) : 0.0;
    // The word keeps the low 8 bits of the step count.
    const int debounce = steps >= 0 && std::isfinite(steps) ? int(std::fmod(steps, 256.0)) : 0;
    return std::uint16_t((debounce << 8) | (trigger_in_active_high ? 4 : 0) | 2 | (start_on_trigger ? 1 : 0));
}

void HardwareNixo::startAcquire(int multiplier, bool continuous, bool start_stimuli, bool continuous_stimuli,
                                bool start_on_trigger, bool internal_acquire) {
    if (multiplier < 1) QDU_THROW(PELMORA_ERR_INVALID_SAMPLE_PERIOD);
    if (parser.internalAcquire.load()) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
    if (const int failed = usb.failure()) QDU_THROW(static_cast<PELMORA_ERRNUM>(failed));
    if (parser.acquiring.load()) stopAcquire();
    if (!parser.stopAcknowledged.load()) stopAcquire();
    if (!streamLoaded.load()) loadStimulusStream();
    parser.stopAcknowledged = false;
    sample_period_multiplier = multiplier;
    for (AcquisitionChannel& channel : channels) channel.updateDownsample();
    parser.startAcquire(continuous, internal_acquire);
    bool claimed = false;
    try {
        std::vector<int> all(std::size_t(std::max(0, hw_props.nstimuli)));
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = int(i);
        startStimulus(all.data(), int(all.size()), start_stimuli, continuous_stimuli, 1, internal_acquire);
        claimed = start_stimuli;
        // A continuous acquisition streams until it is stopped, whatever
        // stimuli start and end inside it.
        const bool freeRun = continuous && !internal_acquire;
        for (AcquisitionChannel& channel : channels) channel.setFreeRunning(freeRun);
        // The stream starts with the stimulus when this start, or an earlier
        // one since the last stop, started it; otherwise the device holds.
        std::uint32_t started = 0;
        for (std::size_t i = 0; i < vcmds.size(); ++i)
            if (start_stimuli || vcmds[i].get_is_owned()) started |= stimulusBit(int(i));
        parser.markStreamStart(started);
        sendAmpReg(7, triggerInModeWord(start_on_trigger), L"TriggerIn Mode");
        sendAmpReg(0, 1, L"Acquire Start");
        if (!start_on_trigger) {
            sendNops(1000);
            sendAmpReg(4, 1, L"Start/Stop Sync");
        }
        streaming = true;
        // Started, the device streams until it is stopped; armed, it waits
        // for the trigger as long as it takes.
        usb.expectStream(!start_on_trigger);
    } catch (...) {
        // A refused start leaves nothing running: the parser idle, no claims.
        parser.stopAcquire();
        if (claimed)
            for (Vcmd& v : vcmds) v.clear_ownership(false);
        for (AcquisitionChannel& channel : channels) channel.finish();
        QDU_RETHROW();
    }
}

void HardwareNixo::stopAcquire() {
    streaming = false;
    usb.expectStream(false);
    // The stream ends: the channels flush what their filters hold back.
    for (AcquisitionChannel& channel : channels) channel.setFreeRunning(false);
    parser.stopAcquire();
    parser.stopAcknowledged = false;
    try {
        sendStop(4, 0);   // Start/Stop Sync
        sendStop(1, 1);   // Acquire stop
        parser.noteStopSent();
        sendStop(10, 1);  // Flush ADC buffer
        for (int i = 0; i < hw_props.nstimuli; ++i) stopStimulus(i, false);
        // Answered behind everything the device sent before the stop, this
        // settles the stop should its acknowledgement be lost.
        enqueue(makeCommandPacket(HOST_READ_REQUEST, 0, parser.fenceStops()));
    } catch (PELMORA_ERRNUM) {
        // A device that is gone has stopped: the host side is stopped all the same.
        if (usb.failure() == 0) throw;
        for (Vcmd& v : vcmds) v.clear_ownership(false);
        return;
    }
    // The acknowledgement, or the answer to the read behind the stop, comes
    // behind every sample sent before the stop; on a busy host the parser may
    // still be working through them (it drops them until then). The wait
    // lasts while the parser gets on or has a whole packet to get on with,
    // and ends after kStopAckWaitMs without either. A stop left unsettled so
    // (the device answered neither) keeps the parser dropping what the
    // device sends until it is, and the next start stops once more.
    const auto t0 = std::chrono::steady_clock::now();
    auto progress = t0;
    std::uint64_t parsed = parser.bytesParsed.load();
    while (!parser.stopsAcknowledged()) {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t parsedNow = parser.bytesParsed.load();
        if (parsedNow != parsed || parser.packetWaiting()) progress = now;
        parsed = parsedNow;
        if (now - progress >= std::chrono::milliseconds(kStopAckWaitMs)) return;
        if (now - t0 >= std::chrono::milliseconds(kStopAckDrainMs) || usb.failure() != 0) return;
        sleep_ms(1);
    }
}

int HardwareNixo::getAcquireError(int channel) {
    if (parser.hwOverflow.load()) return PELMORA_ERR_HW_BUFFER_OVERFLOW;
    if (parser.swOverflow.load()) return PELMORA_ERR_SW_BUFFER_OVERFLOW;
    if (const int failed = usb.failure()) return failed;
    if (parser.streamUnbounded.load()) return PELMORA_ERR_ACQ_CRC_FAILED;
    if (getQueue(channel).overflow.load()) return PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
    return PELMORA_ERR_OK;
}

}  // namespace DariduzUVO
