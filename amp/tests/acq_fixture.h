// A bare amplifier for the acquisition tests: channels, stimuli and hold
// values, a calibration offset and an injectable acquisition error.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "hardware.h"
#include "pelmora_amp.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"

namespace acq_test {

using DariduzUVO::AcquisitionChannel;
using DariduzUVO::Vcmd;

// Device control and telegraph overrides do nothing, so samples come from the tests, which push
// them into the channels. The base class gets 7, the handle that callback tests expect to see.
class AcqHardware : public DariduzUVO::Hardware {
public:
    explicit AcqHardware(int nchans = 1, bool asyncStimulus = false, double samplePeriod = 25e-6)
        : Hardware(7) {
        model = PELMORA_HW_MODEL_KORVAL;
        hw_props.nchans = nchans;
        // Must agree with the four holds and four vcmds filled in below, since stimulus indexes
        // run over all three.
        hw_props.nstimuli = 4;
        hw_props.bits_per_sample = 16;
        hw_props.sample_period_min = samplePeriod;
        hw_props.supports_async_stimulus = asyncStimulus;
        hw_props.supports_vcmd = true;
        hw_props.max_stimulus_segments = 64;
        hw_props.stimulus_value_min = -1.0;
        hw_props.stimulus_value_max = 1.0;
        hw_props.stimulus_value_lsb = 0.000125;
        hw_props.stimulus_segment_duration_max = 10.0;
        hw_props.stimulus_segment_duration_lsb = 1e-5;
        hw_props.stimulus_delta_count_max = 100;
        hw_props.stimulus_repeat_count_max = 100;
        holds.assign(4, 0.0);
        vcmds.clear();
        for (int i = 0; i < 4; ++i) vcmds.emplace_back(this);
        // assign copies one prototype into each element, so the loop after it has to give each
        // copy its own channel number.
        channels.assign(static_cast<size_t>(nchans), AcquisitionChannel(this));
        for (int c = 0; c < nchans; ++c) channels[c].channel = c;
    }

    AcquisitionChannel& ch(int c = 0) { return channels[static_cast<size_t>(c)]; }

    // An injected error wins over an overflow and applies to every channel; an overflow fails just
    // the channel that has it.
    int getAcquireError(int channel) override {
        if (int e = error.load()) return e;
        return channels[static_cast<size_t>(channel)].overflow.load() ? PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW : 0;
    }
    double getStimulusHold(int index) override { return holds.at(static_cast<size_t>(index)); }
    // Stands in for the calibration tables: the channel takes calibrationOffset, and the counter
    // lets a test see how often it was asked.
    void updateChannelOffsets(int channel) override {
        ++offsetUpdates;
        channels[static_cast<size_t>(channel)].offset.store(calibrationOffset);
    }
    void startAcquire(int, bool, bool, bool, bool, bool) override {}
    void stopAcquire() override {}
    bool isAcquiring() override { return false; }
    bool isAcquireContinuous() override { return false; }
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}

    // Stimulus index of level segments {volts, seconds}.
    void setStimulus(int index, const std::vector<std::pair<double, double>>& levels, int deltas = 1,
                     int repeats = 1) {
        Vcmd& v = vcmds[static_cast<size_t>(index)];
        // Starts from a fresh Vcmd, so segments from an earlier call for the same index don't
        // remain in front of the new ones.
        v = Vcmd(this);
        for (auto [volts, seconds] : levels) v.addSegment(1, volts, seconds, 0, 0);
        v.delta_count = deltas;
        v.repeat_count = repeats;
    }

    std::vector<double> holds;
    int calibrationOffset = 0;
    std::atomic<int> offsetUpdates{0};
    std::atomic<int> error{0};
};

// Pushes raw samples under the channel lock, as a producer does.
inline void push(AcquisitionChannel& ch, std::initializer_list<int> raws) {
    std::lock_guard<std::mutex> lock(*ch.mutex);
    // The double cast keeps the low 16 bits, so raws can be written as unsigned codes: 0x8000
    // becomes -32768 and 0xFFFF becomes -1.
    for (int r : raws) ch.pushSample(static_cast<int16_t>(static_cast<uint16_t>(r)));
}

// The default 0x8000 is the code of a sample of zero when the offset is 0; the pipeline test
// builds its raws as 0x8000 plus the value.
inline void pushN(AcquisitionChannel& ch, int count, int raw = 0x8000) {
    std::lock_guard<std::mutex> lock(*ch.mutex);
    for (int i = 0; i < count; ++i) ch.pushSample(static_cast<int16_t>(static_cast<uint16_t>(raw)));
}

inline void stimulusStarted(AcquisitionChannel& ch, uint32_t mask) {
    std::lock_guard<std::mutex> lock(*ch.mutex);
    ch.stimulusStarted(mask);
}

// Everything queued for readers, without waiting (the channel is not running).
inline std::vector<short> drain(AcquisitionChannel& ch, bool raw = false) {
    // The spare element keeps the last request at one sample or more, so the loop ends on a read
    // that finds nothing rather than on a request for none.
    std::vector<short> out(ch.queuedSamples(raw) + 1);
    uint64_t ts = 0;
    bool last = false;
    int n = 0, got = 0;
    // One read stops at the end of a block, so it takes repeated reads to empty a queue that holds
    // several.
    do {
        got = ch.read_i(out.data() + n, static_cast<int>(out.size()) - n, &ts, &last, raw);
        n += got;
    } while (got > 0);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Reads up to n samples; returns them with the reported time stamp and flag.
struct ReadResult {
    std::vector<short> samples;
    uint64_t ts = 0;
    bool last = false;
};
inline ReadResult readN(AcquisitionChannel& ch, int n) {
    ReadResult r;
    // Keeps the buffer pointer valid for n of 0 or less, while read_i still receives n as given.
    r.samples.resize(static_cast<size_t>(n > 0 ? n : 1));
    int got = ch.read_i(r.samples.data(), n, &r.ts, &r.last, false);
    r.samples.resize(static_cast<size_t>(got));
    return r;
}

// The code a call throws, or 0.
template <typename F>
int thrownCode(F&& f) {
    try {
        f();
    } catch (PELMORA_ERRNUM e) {
        return e;
    }
    return 0;
}

}  // namespace acq_test
