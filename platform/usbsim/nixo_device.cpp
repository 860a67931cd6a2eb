// The simulated Nixo: decodes the host's packet stream, answers with credit,
// read responses and the stop acknowledgement, plays the stimulus word stream
// and streams Sample Data of its model cell on a virtual clock (offset-binary
// ADC words, 0x8000 for zero current).
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "usbsim.h"

namespace pelmora::usbsim {

namespace {

constexpr int kVendor = 0x1FEB;
// The device has said nothing for this long: a read gives up early (so the
// host's single transfer thread gets to write), unless the device is silent.
constexpr int kIdleReadMs = 5;
constexpr double kCommandLsb = 0.000125;  // VClamp +-255 mV
constexpr int kMaxSamplesPerRead = 8192;

enum : std::uint8_t {
    kNop = 0x00, kReset = 0x80, kStimulusData = 0x81, kAmpRegister = 0x82, kBoardRegister = 0x83,
    kI2cRegister = 0x84, kReadRequest = 0x86, kStimulusReset = 0x87,
};

// Head-stage registers: board (FPGA) addresses and I2C addresses.
enum : int {
    kBoardInput = 0, kBoardVcmdGain = 2, kBoardGain = 3, kBoardIclampRange = 4, kBoardJpEnable = 24,
    kBoardVcmdEnable = 25, kBoardHpf = 28
};
// Amplifier registers.
enum : int { kAmpHold = 32, kAmpDacReference = 64 };
// The voltage command's gain: codes 2 and 4 widen the DAC's steps 8 and 16
// times (the +-2.048 V and +-4.096 V ranges); any other code keeps them.
double vcmdScale(int code) { return code == 2 ? 8.0 : code == 4 ? 16.0 : 1.0; }
// Current clamp: the command's current per DAC code at iclamp_range 0; each
// range above is ten times larger.
constexpr double kIclampAmpsPerCode = 1.25e-13;
// The loopback drives the voltage command through this resistor instead.
constexpr double kLoopbackOhm = 20e6;

// The head-select codes of current clamp: the input the ADC reads and what
// drives it.
struct ClampInput {
    int code;
    int source;  // 0 open, 1 head, 2 model resistor
    NixoSettings::Drive drive;
};
constexpr ClampInput kClampInputs[] = {
    {16, 0, NixoSettings::Drive::Current},   {28, 1, NixoSettings::Drive::Current},
    {24, 2, NixoSettings::Drive::Current},   {6, 1, NixoSettings::Drive::Loopback},
    {22, 2, NixoSettings::Drive::Loopback},  {20, 1, NixoSettings::Drive::None},  // I=0
    {12, 1, NixoSettings::Drive::None},      // voltage follower
};

// The current-clamp gain stage: the resistor codes gain_s1d, gain_s1n,
// gain_s2d, gain_s2n (I2C 16, 18, 17, 19) of each of its gains, and the
// nominal gain. The boards with one stage (products 9 and 10) match the
// first two codes only.
struct ClampGain {
    std::array<int, 4> codes;
    double gain;
};

std::vector<ClampGain> clampGainsOf(int product) {
    if (product == 9 || product == 10)
        return {{{255, 1, 0, 0}, 1}, {{28, 252, 0, 0}, 10}, {{13, 247, 0, 0}, 20}, {{6, 234, 0, 0}, 40},
                {{3, 255, 0, 0}, 80}};
    std::vector<ClampGain> gains = {{{255, 1, 1, 1}, 1}, {{28, 252, 1, 1}, 10}, {{13, 247, 1, 1}, 20},
                                    {{6, 234, 234, 234}, 40}};
    if (product == 3 || product == 4) {
        gains.push_back({{6, 1, 255, 255}, 80});
    } else {
        gains.push_back({{6, 6, 6, 6}, 80});
        gains.push_back({{6, 1, 85, 255}, 160});
    }
    return gains;
}
// Voltage noise of the current-clamp input with nothing connected, V RMS.
constexpr double kOpenInputVolts = 20e-6;
enum : int {
    kI2cJp = 0, kI2cBesselA = 1, kI2cJpFine = 32, kI2cCslowA = 33, kI2cCslowB = 34, kI2cCslowC = 35,
    kI2cLeak = 48, kI2cLeakFine = 49, kI2cCfast = 50, kI2cGainS1d = 16, kI2cGainS2d = 17, kI2cGainS1n = 18,
    kI2cGainS2n = 19,
};

// A byte register spans [min, max] in 255 steps; a reversed one counts down.
double byteValue(int raw, double min, double max, bool reversed = false) {
    const int code = reversed ? 255 - raw : raw;
    return min + (max - min) * code / 255.0;
}

// Gain codes of the board's first stage and their nominal feedback resistances.
struct GainList {
    std::vector<int> codes;
    std::vector<double> ohms;
};

GainList gainListOf(int product) {
    if (product == 10)
        return {{15, 13, 1, 6, 2, 12, 10, 8, 0}, {500e6, 700e6, 900e6, 1.25e9, 1.7e9, 2.5e9, 3.333e9, 5e9, 10e9}};
    if (product == 5) return {{1, 2, 4, 8, 128}, {10e6, 100e6, 1e9, 5e9, 10e9}};
    return {{1, 2, 4, 8, 0}, {10e6, 99e6, 909e6, 3.3333e9, 10e9}};
}

// A deterministic value in [-1, 1) from a text and two integers.
double hashUnit(const std::string& text, int a, int b) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    auto mix = [&h](std::uint64_t v) {
        h ^= v;
        h *= 0x100000001B3ULL;
    };
    for (unsigned char c : text) mix(c);
    mix(std::uint64_t(a) + 0x9E37);
    mix(std::uint64_t(b) + 0x79B9);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return double(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

enum : std::uint8_t {
    kResetAck = 1, kError = 2, kCredit = 3, kReadResponse = 4, kStimulusNotify = 5, kSampleData = 6, kStopAck = 7
};

void putLe16(std::vector<std::uint8_t>& out, int v) {
    out.push_back(std::uint8_t(v & 0xFF));
    out.push_back(std::uint8_t((v >> 8) & 0xFF));
}

int le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

}  // namespace

NixoDevice::NixoDevice(int product, std::string serial, const sim::CellParams& cell, std::uint64_t seed)
    : SimUsbDevice(kVendor, std::uint16_t(product), std::move(serial)),
      inputs_(cell, seed) {
    const GainList gains = gainListOf(product);
    for (std::size_t g = 0; g < gains.ohms.size(); ++g) {
        const double spread = gains.ohms[g] > 1e9 ? 0.03 : 0.002;
        feedback_.push_back(gains.ohms[g] * (1.0 + spread * hashUnit(this->serial(), product, int(g))));
    }
    for (const ClampGain& g : clampGainsOf(product)) {
        const int index = 100 + int(clampGains_.size());
        clampGains_.push_back(g.gain * (1.0 + 0.002 * hashUnit(this->serial(), product, index)));
    }
    // Power-up codes: JP and JP Fine mid-scale, everything else 0.
    i2cRegs_[kI2cJp] = 128;
    i2cRegs_[kI2cJpFine] = 128;
    icmdOffsetCodes_ = 4.0 + 2.0 * hashUnit(this->serial(), product, kAmpDacReference);
    voltageNoise_.seed(seed ^ 0x5DEECE66DULL);
    dither_ ^= seed * 0xBF58476D1CE4E5B9ULL;
    if (dither_ == 0) dither_ = 0x9E3779B97F4A7C15ULL;
    inputs_.setSamplePeriod(kSamplePeriod);
    applySettings();
}

double NixoDevice::feedbackOhm(int gain_index) const {
    if (gain_index < 0 || gain_index >= int(feedback_.size())) return 0;
    return feedback_[std::size_t(gain_index)];
}

int NixoDevice::gainCount() const { return int(feedback_.size()); }

double NixoDevice::clampGain(int gain_index) const {
    if (gain_index < 0 || gain_index >= int(clampGains_.size())) return 0;
    return clampGains_[std::size_t(gain_index)];
}

int NixoDevice::clampGainCount() const { return int(clampGains_.size()); }

double NixoDevice::noiseAmps(int source, int gain_index) const {
    return inputs_.noise(source, feedbackOhm(gain_index));
}

NixoSettings NixoDevice::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

double NixoDevice::offsetCounts(int source, int gain_index, int hpf) const {
    const double r = feedbackOhm(gain_index);
    return sim::inputOffset(0, source == 1 ? 0 : source, gain_index, hpf, r) * r / kVoltsPerCount;
}

void NixoDevice::boardRegister(int address, int value) {
    boardRegs_[address] = value;
    applySettings();
}

void NixoDevice::i2cRegister(int address, int value) {
    i2cRegs_[address] = value;
    applySettings();
}

// Turns the register bytes into the head stage's physical settings.
void NixoDevice::applySettings() {
    auto board = [this](int a) {
        const auto it = boardRegs_.find(a);
        return it == boardRegs_.end() ? 0 : it->second;
    };
    auto i2c = [this](int a) {
        const auto it = i2cRegs_.find(a);
        return it == i2cRegs_.end() ? 0 : it->second;
    };
    NixoSettings s = settings_;
    const GainList gains = gainListOf(product());
    if (boardRegs_.count(kBoardGain)) {
        const auto it = std::find(gains.codes.begin(), gains.codes.end(), board(kBoardGain));
        if (it != gains.codes.end()) s.gainIndex = int(it - gains.codes.begin());
    }
    // With the voltage command switched off the head stage clamps current.
    s.currentClamp = boardRegs_.count(kBoardVcmdEnable) && board(kBoardVcmdEnable) == 0;
    s.commandScale = boardRegs_.count(kBoardVcmdGain) ? vcmdScale(board(kBoardVcmdGain)) : 1.0;
    s.ampsPerCode = kIclampAmpsPerCode * std::pow(10.0, std::clamp(board(kBoardIclampRange), 0, 2));
    // Source codes: 0 open, 2 head, 1 model resistor in the low bits of the
    // voltage-clamp selections; any other selection reads the head. The
    // current-clamp selections as listed; any other reads the head.
    s.drive = NixoSettings::Drive::Current;
    if (boardRegs_.count(kBoardInput)) {
        const int code = board(kBoardInput);
        const auto clamp = std::find_if(std::begin(kClampInputs), std::end(kClampInputs),
                                        [code](const ClampInput& c) { return c.code == code; });
        if (s.currentClamp && clamp != std::end(kClampInputs)) {
            s.source = clamp->source;
            s.drive = clamp->drive;
        } else if (!s.currentClamp && (code & 0x0C) == 0 && (code & 3) != 3) {
            s.source = (code & 3) == 0 ? 0 : (code & 3) == 2 ? 1 : 2;
        } else {
            s.source = 1;
        }
    }
    if (s.drive == NixoSettings::Drive::Loopback) s.ampsPerCode = kCommandLsb / kLoopbackOhm;
    const std::vector<ClampGain> clampGains = clampGainsOf(product());
    const int stages = product() == 9 || product() == 10 ? 2 : 4;
    const std::array<int, 4> stageCodes = {i2c(kI2cGainS1d), i2c(kI2cGainS1n), i2c(kI2cGainS2d), i2c(kI2cGainS2n)};
    for (std::size_t g = 0; g < clampGains.size(); ++g)
        if (std::equal(stageCodes.begin(), stageCodes.begin() + stages, clampGains[g].codes.begin()))
            s.clampGainIndex = int(g);
    s.hpf = board(kBoardHpf) & 1;
    sim::HeadstageSettings& h = s.headstage;
    h.feedback_ohm = feedbackOhm(s.gainIndex);
    h.jp_volt = (board(kBoardJpEnable) & 1)
                    ? 1e-3 * (byteValue(i2c(kI2cJp), -128, 127) + byteValue(i2c(kI2cJpFine), -5.08, 5.12))
                    : 0.0;
    h.leak_siemens =
        1e-6 * (byteValue(i2c(kI2cLeak), 0, 0.1) + byteValue(i2c(kI2cLeakFine), -0.00078125, 0, true));
    h.cfast_farad = 1e-12 * byteValue(i2c(kI2cCfast), 0, 300);
    // The Bessel corner follows its resistor code: 1 kOhm + code x 200 kOhm / 255 with 1.1 nF.
    if (i2cRegs_.count(kI2cBesselA))
        h.bessel_hz = 1.0 / (2 * std::numbers::pi * 1.1e-9 * (1000.0 + i2c(kI2cBesselA) * 200000.0 / 255.0));
    const int cslow[] = {kI2cCslowA, kI2cCslowB, kI2cCslowC};
    for (int k = 0; k < 3; ++k) h.cslow_bank_farad[std::size_t(k)] = 1e-12 * byteValue(i2c(cslow[k]), 0, 47);
    h.offset_amp = sim::inputOffset(0, s.source == 1 ? 0 : s.source, s.gainIndex, s.hpf, h.feedback_ohm);
    settings_ = s;
    inputs_.setHeadstage(h);
    inputs_.select(s.source);
}

// Between acquisitions the head stage goes on clamping the inputs at the hold
// level: they catch up on that time before the next sample.
void NixoDevice::settleIdle() {
    const double idle = std::chrono::duration<double>(Clock::now() - idleSince_).count() * speed_;
    inputs_.settle(idle, codeVolts(holdCode_));
}

void NixoDevice::setSpeed(double speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    speed_ = speed > 0 ? speed : 1.0;
}

void NixoDevice::setInitialCredit(int command_words, int stimulus_words) {
    std::lock_guard<std::mutex> lock(mutex_);
    commandCredit_ = command_words;
    stimulusCredit_ = stimulus_words;
}

void NixoDevice::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
    changed_.notify_all();  // a read waiting out its time-out looks again
}

void NixoDevice::setStopAck(bool send) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopAck_ = send;
}

void NixoDevice::inject(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    toHost_.insert(toHost_.end(), bytes.begin(), bytes.end());
    changed_.notify_all();
}

void NixoDevice::injectError(std::uint16_t code) {
    std::vector<std::uint8_t> payload;
    putLe16(payload, code);
    std::lock_guard<std::mutex> lock(mutex_);
    queuePacket(kError, payload);
}

void NixoDevice::trigger() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (armed_ && waitTrigger_ && !streaming_) {
        settleIdle();
        pipeline_ = kAdcLatency;
        streaming_ = true;
        t0_ = Clock::now();
        samples_ = 0;
    }
    changed_.notify_all();
}

int NixoDevice::startupNops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startupNops_;
}

bool NixoDevice::resetReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reset_;
}

std::vector<HostPacket> NixoDevice::journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

std::vector<AmpRegisterWrite> NixoDevice::ampRegisterWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ampWrites_;
}

std::vector<std::uint16_t> NixoDevice::stimulusWords() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stimulusReceived_;
}

bool NixoDevice::streaming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
}

std::uint64_t NixoDevice::samplesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
}

void NixoDevice::recordCommands(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordCommands_ = on;
}

std::vector<double> NixoDevice::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void NixoDevice::queuePacket(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    if (silent_) return;
    toHost_.push_back(std::uint8_t(payload.size() / 2));
    toHost_.push_back(type);
    toHost_.insert(toHost_.end(), payload.begin(), payload.end());
    changed_.notify_all();
}

void NixoDevice::queueCredit(int buffer, int words) {
    while (words > 0) {
        const int n = std::min(words, 0xFFFF);
        std::vector<std::uint8_t> payload;
        putLe16(payload, buffer);
        putLe16(payload, n);
        queuePacket(kCredit, payload);
        words -= n;
    }
}

int NixoDevice::bulkWrite(const char* bytes, int size, int) {
    if (size < 0) return -22;
    std::lock_guard<std::mutex> lock(mutex_);
    const int shortBy = shortWriteBy.exchange(0);
    const int accepted = std::clamp(size - shortBy, 0, size);
    handleHostBytes(reinterpret_cast<const std::uint8_t*>(bytes), std::size_t(accepted));
    queueCredit(0, creditOwedCommands_);
    creditOwedCommands_ = 0;
    changed_.notify_all();
    return accepted;
}

void NixoDevice::handleHostBytes(const std::uint8_t* bytes, std::size_t n) {
    partial_.insert(partial_.end(), bytes, bytes + n);
    std::size_t at = 0;
    while (partial_.size() - at >= 2) {
        const std::size_t size = 2 + 2 * std::size_t(partial_[at]);
        if (partial_.size() - at < size) break;
        const std::uint8_t type = partial_[at + 1];
        handlePacket(type, std::vector<std::uint8_t>(partial_.begin() + long(at) + 2, partial_.begin() + long(at + size)));
        at += size;
    }
    partial_.erase(partial_.begin(), partial_.begin() + long(at));
}

void NixoDevice::handlePacket(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    if (!reset_) {
        if (type == kNop && payload.empty()) ++startupNops_;
        if (type != kReset) return;
    }
    if (type == kReset) {
        reset_ = true;
        journal_.clear();
        ampWrites_.clear();
        stimulusReceived_.clear();
        stimulus_.clear();
        playing_ = armed_ = streaming_ = false;
        toHost_.clear();
        queuePacket(kResetAck, {});
        queueCredit(0, commandCredit_);
        queueCredit(1, stimulusCredit_);
        return;
    }
    journal_.push_back({type, payload});
    const int words = int(payload.size() / 2);
    switch (type) {
        case kStimulusData:
            for (int i = 0; i < words; ++i) {
                const auto w = std::uint16_t(le16(&payload[2 * std::size_t(i)]));
                stimulusReceived_.push_back(w);
                stimulus_.push_back(w);
            }
            dropStaleStimulus();
            return;  // stimulus credit returns as the words are played
        case kAmpRegister:
            if (words >= 2) ampRegister(le16(&payload[0]), le16(&payload[2]));
            break;
        case kBoardRegister:  // address, channel, value, last
            if (words >= 2) boardRegister(payload[0], payload[2]);
            break;
        case kI2cRegister:  // address, channel, value, bank
            if (words >= 2) i2cRegister(payload[0], payload[2]);
            break;
        case kReadRequest:
            if (words >= 2) {
                std::vector<std::uint8_t> answer;
                putLe16(answer, le16(&payload[2]));
                putLe16(answer, ampRegisters_[le16(&payload[0])]);
                putLe16(answer, 0);
                queuePacket(kReadResponse, answer);
            }
            break;
        case kStimulusReset:
            creditOwedStimulus_ += int(stimulus_.size());
            stimulus_.clear();
            playing_ = false;
            break;
        default:
            break;
    }
    creditOwedCommands_ += 1 + words;
}

void NixoDevice::ampRegister(int address, int value) {
    ampWrites_.push_back({address, value});
    ampRegisters_[address] = value;
    switch (address) {
        case 0:  // Acquire Start: armed; Start/Stop Sync or the trigger releases it
            armed_ = value != 0;
            waitTrigger_ = (ampRegisters_[7] & 1) != 0;
            break;
        case 4:
            if (value == 1 && armed_ && !streaming_) {
                settleIdle();
                pipeline_ = kAdcLatency;
                streaming_ = true;
                t0_ = Clock::now();
                samples_ = 0;
            }
            break;
        case 1:  // Acquire stop
            if (streaming_) idleSince_ = Clock::now();
            armed_ = streaming_ = false;
            playing_ = false;
            if (stopAck_) queuePacket(kStopAck, {});
            break;
        case 2:  // stimulus start mask
            if ((value & 1) && streaming_ && !playing_) {
                // Inside the stream: the samples converted so far keep the hold,
                // and a Stimulus Notify between them and the next marks the start.
                produceSamples(Clock::now());
                queuePacket(kStimulusNotify, {std::uint8_t(value & 0xFF), std::uint8_t((value >> 8) & 0xFF)});
            }
            if (value & 1) playing_ = true;
            break;
        case 3:  // stimulus stop
            if (value & 1) {
                // The samples converted so far played the stimulus.
                produceSamples(Clock::now());
                playing_ = false;
                playTicks_ = 0;
                dropStaleStimulus();
            }
            break;
        case kAmpHold:
            holdCode_ = value & 0x0FFF;
            break;
        case kAmpDacReference:  // the DAC's zero moves with its reference
            dacReference_ = std::clamp(value, 0, 4095);
            break;
        default:
            break;
    }
}

// While nothing plays, a stop word discards what was queued before it.
void NixoDevice::dropStaleStimulus() {
    if (playing_) return;
    auto last = std::find(stimulus_.rbegin(), stimulus_.rend(), std::uint16_t(0x8001));
    if (last == stimulus_.rend()) return;
    const auto count = std::size_t(std::distance(last, stimulus_.rend()));
    creditOwedStimulus_ += int(count);
    stimulus_.erase(stimulus_.begin(), stimulus_.begin() + long(count));
}

double NixoDevice::codeVolts(int code) const { return -(code - dacReference_) * kCommandLsb * settings_.commandScale; }

double NixoDevice::clampedInputOhm(int source) const {
    if (source == 0) return 0;
    if (source == 2) return kModelOhm;
    const sim::CellParams& c = inputs_.head();
    if (c.kind == sim::CellKind::Open) return c.rs;
    if (c.kind == sim::CellKind::Sealed) return c.seal;
    const double cell = c.rs + c.rm;
    return c.seal * cell / (c.seal + cell);
}

// Current clamp: the steady voltage the command current develops across the
// selected input, with the input's thermal noise, through the current-clamp
// gain; the loopback instead feeds the current to the voltage-clamp input,
// whose feedback resistance reads it. Both paths share the converter's offset.
double NixoDevice::currentClampVolts(double command_volts) {
    const double codes = command_volts / (kCommandLsb * settings_.commandScale);
    const double amps =
        settings_.drive == NixoSettings::Drive::None ? 0.0 : (codes + icmdOffsetCodes_) * settings_.ampsPerCode;
    const double offset = sim::inputOffset(0, 0, 0, settings_.hpf, 1.0);
    const double normal = std::normal_distribution<double>()(voltageNoise_);
    if (settings_.drive == NixoSettings::Drive::Loopback) {
        const double noise = sim::thermalNoise(1 / kLoopbackOhm, kSamplePeriod) * normal;
        return (amps + noise) * settings_.headstage.feedback_ohm + offset;
    }
    const double ohm = clampedInputOhm(settings_.source);
    const double noise = ohm > 0 ? sim::thermalNoise(1 / ohm, kSamplePeriod) * ohm : kOpenInputVolts;
    return clampGain(settings_.clampGainIndex) * (amps * ohm + noise * normal) + offset;
}

// The command of the next sample: the playing stimulus's level, else the hold level.
double NixoDevice::nextCommand() {
    if (!playing_) return codeVolts(holdCode_);
    while (playTicks_ == 0) {
        if (stimulus_.empty()) return codeVolts(playCode_);  // underrun: level held
        const std::uint16_t w = stimulus_.front();
        if (w == 0x8000 || w == 0x8001) {
            stimulus_.pop_front();
            ++creditOwedStimulus_;
            if (w == 0x8000) {
                playing_ = false;
                return codeVolts(holdCode_);
            }
            continue;
        }
        if ((w >> 14) == 1) {  // repeat record: prolongs the level
            if (stimulus_.size() < 2) return codeVolts(playCode_);
            const std::uint64_t run = (std::uint64_t(w & 0x3FFF) << 16) | stimulus_[1];
            stimulus_.erase(stimulus_.begin(), stimulus_.begin() + 2);
            creditOwedStimulus_ += 2;
            playTicks_ = run + 1;
            continue;
        }
        if (stimulus_.size() < 3) return codeVolts(playCode_);
        playCode_ = w & 0x0FFF;
        stimulus_.erase(stimulus_.begin(), stimulus_.begin() + 3);
        creditOwedStimulus_ += 3;
        playTicks_ = 1;
    }
    --playTicks_;
    return codeVolts(playCode_);
}

void NixoDevice::fallBehind(std::uint64_t samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallBehind_ = samples;
}

std::uint64_t NixoDevice::lostSamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

void NixoDevice::setPaced(bool paced) {
    std::lock_guard<std::mutex> lock(mutex_);
    paced_ = paced;
}

void NixoDevice::holdAt(std::optional<std::uint64_t> samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Released, the clock runs on from the sample where it stood.
    if (!samples && holdAt_ && streaming_ && samples_ >= *holdAt_)
        t0_ = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(double(samples_) * kSamplePeriod / speed_));
    holdAt_ = samples;
    changed_.notify_all();
}

void NixoDevice::holdReplies(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    repliesHeld_ = hold;
    changed_.notify_all();
}

bool NixoDevice::clockHeld() const { return holdAt_ && samples_ >= *holdAt_; }

double NixoDevice::adcNoise() {
    if (!(inputs_.head().noise_rms > 0)) return 0.0;
    // xorshift64*; the two halves of a draw make a triangular value in (-1, 1).
    dither_ ^= dither_ >> 12;
    dither_ ^= dither_ << 25;
    dither_ ^= dither_ >> 27;
    const std::uint64_t r = dither_ * 0x2545F4914F6CDD1DULL;
    return (double(std::uint32_t(r)) + double(std::uint32_t(r >> 32))) * (1.0 / 4294967296.0) - 1.0;
}

void NixoDevice::produceSamples(Clock::time_point now) {
    if (!streaming_ || silent_) return;
    if (fallBehind_ > 0) {
        // The clock runs on while the host is away.
        t0_ -= std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(double(fallBehind_) * kSamplePeriod / speed_));
        fallBehind_ = 0;
    }
    const double elapsed = std::chrono::duration<double>(now - t0_).count() * speed_;
    const auto due = std::uint64_t(elapsed / kSamplePeriod);
    std::uint64_t n = due > samples_ ? due - samples_ : 0;
    if (holdAt_) {
        const std::uint64_t room = *holdAt_ > samples_ ? *holdAt_ - samples_ : 0;
        if (n > room) {
            // Held: the clock stands at the hold.
            t0_ = now - std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(double(samples_ + room) * kSamplePeriod / speed_));
            n = room;
        }
    }
    if (n > kFifoSamples && paced_) {
        // Paced: the clock held while the buffer was full.
        t0_ = now - std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(double(samples_ + kFifoSamples) * kSamplePeriod / speed_));
        n = kFifoSamples;
    }
    if (n > kFifoSamples) {
        // The buffer filled while the host was away: what came after is lost.
        // The stimulus plays on meanwhile.
        const std::uint64_t lost = n - kFifoSamples;
        for (std::uint64_t i = 0; i < lost; ++i) {
            if (pipeline_ > 0)
                --pipeline_;
            else
                nextCommand();
        }
        std::vector<std::uint8_t> payload;
        putLe16(payload, kOverflowError);
        queuePacket(kError, payload);
        samples_ += lost;
        lost_ += lost;
        n = kFifoSamples;
    }
    n = std::min<std::uint64_t>(n, kMaxSamplesPerRead);
    while (n > 0) {
        const int count = int(std::min<std::uint64_t>(n, kSamplesPerPacket));
        std::vector<std::uint8_t> payload;
        payload.reserve(2 * std::size_t(count));
        for (int i = 0; i < count; ++i) {
            // The ADC's pipeline: the first samples of a stream were converted
            // before the stimulus started (the host discards them).
            double command = 0;
            if (pipeline_ > 0) {
                --pipeline_;
                command = codeVolts(holdCode_);
            } else {
                command = nextCommand();
            }
            if (recordCommands_) commands_.push_back(command);
            const double volts = (settings_.currentClamp ? currentClampVolts(command)
                                                         : inputs_.step(command) * settings_.headstage.feedback_ohm) +
                                 kVoltsPerCount * adcNoise();
            // Offset binary: 0x8000 is zero.
            putLe16(payload, std::uint16_t(sim::toCounts(volts, kVoltsPerCount) + 0x8000));
        }
        queuePacket(kSampleData, payload);
        samples_ += std::uint64_t(count);
        n -= std::uint64_t(count);
    }
    queueCredit(1, creditOwedStimulus_);
    creditOwedStimulus_ = 0;
}

int NixoDevice::bulkRead(char* bytes, int size, int timeout_ms) {
    if (size <= 0) return -22;
    if (failReads.load()) return -5;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(silent_ ? timeout_ms : std::min(timeout_ms, kIdleReadMs));
    for (;;) {
        const auto now = Clock::now();
        produceSamples(now);
        if (!toHost_.empty() && !repliesHeld_) {
            const int n = int(std::min<std::size_t>(toHost_.size(), std::size_t(size)));
            std::copy(toHost_.begin(), toHost_.begin() + n, bytes);
            toHost_.erase(toHost_.begin(), toHost_.begin() + n);
            changed_.notify_all();
            return n;
        }
        if (now >= deadline) return DariduzUVO::usb::kTimedOut;
        auto wake = deadline;
        if (streaming_ && !silent_ && !clockHeld()) {
            const double ahead = double(samples_ + kSamplesPerPacket) * kSamplePeriod / speed_;
            wake = std::min(wake, t0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ahead)));
        }
        changed_.wait_until(lock, wake);
        if (failReads.load()) return -5;
    }
}

}  // namespace pelmora::usbsim
