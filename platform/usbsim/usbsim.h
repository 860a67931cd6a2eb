// Simulated USB devices behind the libusb 0.1 seam: Nixo amplifiers and the
// STM32-based Veska, each with its identity, the open and reset answers,
// buffer credit, a journal of what the host sent, and a model cell behind
// its channels. Tests build devices and install a Backend; the product gets
// the devices that PELMORA_SIM_CONFIG lists.
//
// Threads: every device serialises its own state under one mutex; the
// host's transfer thread calls bulkRead and bulkWrite, tests call the
// journal and fault setters from their own threads.
//
// fork(): a child gets every device as it stood, whole and with no thread
// inside: the fork handlers hold the device file's lock and every device's
// lock across the fork, and the child's copy of each device's condition has
// no waiters. A device whose interface the parent has claimed is busy in the
// child, as a real device owned by another process is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "input_sources.h"
#include "model_cell.h"
#include "sim_config.h"
#include "src/usb/usb_seam.h"

namespace pelmora::usbsim {

using Clock = std::chrono::steady_clock;

// Enters a device's lock and condition in the fork handlers' list for the
// device's lifetime: a member declared after both.
class ForkEnrolment {
public:
    ForkEnrolment(std::mutex& mutex, std::condition_variable& changed);
    ~ForkEnrolment();
    ForkEnrolment(const ForkEnrolment&) = delete;
    ForkEnrolment& operator=(const ForkEnrolment&) = delete;

private:
    std::mutex& mutex_;
};

class SimUsbDevice {
public:
    SimUsbDevice(std::uint16_t vendor, std::uint16_t product, std::string serial);
    virtual ~SimUsbDevice() = default;

    std::uint16_t vendor() const { return vendor_; }
    std::uint16_t product() const { return product_; }
    // The serial string descriptor; empty: the device has none.
    const std::string& serial() const { return serial_; }

    virtual int bulkRead(char* bytes, int size, int timeout_ms) = 0;
    virtual int bulkWrite(const char* bytes, int size, int timeout_ms) = 0;

    // Faults.
    std::atomic<bool> failOpen{false};
    std::atomic<bool> failConfiguration{false};
    std::atomic<bool> failClaim{false};
    std::atomic<bool> failSerialRead{false};
    std::atomic<bool> failReads{false};         // bulk reads return -EIO
    std::atomic<int> shortWriteBy{0};           // the next bulk write moves that many bytes fewer

    std::atomic<int> opens{0};
    std::atomic<int> openHandles{0};
    // Claimed by one handle at a time: another handle's claim (in this
    // process, or in a child forked meanwhile) is refused as busy.
    std::atomic<bool> interfaceClaimed{false};

private:
    std::uint16_t vendor_;
    std::uint16_t product_;
    std::string serial_;
};

struct HostPacket {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const HostPacket&) const = default;
};

struct AmpRegisterWrite {
    int address = 0;
    int value = 0;
    bool operator==(const AmpRegisterWrite&) const = default;
};

// What the Nixo's register writes set up in front of its model cell.
struct NixoSettings {
    int gainIndex = 1;    // position of the gain code in the board's gain list
    int source = 1;       // 0: input open, 1: head (the cell), 2: model resistor
    int hpf = 0;          // high-pass enable
    // Current clamp (the command DAC drives a current; the ADC reads the
    // voltage it develops across the selected input) and its current per
    // DAC code.
    bool currentClamp = false;
    double ampsPerCode = 0;
    // What drives the input in current clamp: the command current, the
    // voltage command through the loopback resistor, or nothing (I=0, follower).
    enum class Drive { Current, Loopback, None };
    Drive drive = Drive::Current;
    int clampGainIndex = 0;   // the current-clamp gain stage's gain
    double commandScale = 1;  // the voltage command's steps, in steps of the +-255 mV range
    sim::HeadstageSettings headstage;
};

class NixoDevice : public SimUsbDevice {
public:
    static constexpr double kSamplePeriod = 25e-6;
    static constexpr int kSamplesPerPacket = 64;
    static constexpr int kStimulusBufferWords = 8192;
    // ADC: +-5 V over 16 bits at the feedback resistance.
    static constexpr double kVoltsPerCount = 5.0 / 32768.0;
    // The model resistor that source 2 connects instead of the head.
    static constexpr double kModelOhm = sim::kModelResistorOhm;
    // Samples the ADC's pipeline delivers at the start of a stream before the
    // first one taken under the stimulus.
    static constexpr int kAdcLatency = 2;
    // The sample buffer between the converter and the USB pipe: samples that
    // the host leaves unread for longer than it holds are lost, and the
    // device reports the overflow with an Error packet of this code.
    static constexpr std::uint64_t kFifoSamples = 1 << 20;
    static constexpr std::uint16_t kOverflowError = 1;

    NixoDevice(int product, std::string serial, const sim::CellParams& cell = sim::defaultCellParams(0),
               std::uint64_t seed = 1);

    int bulkRead(char* bytes, int size, int timeout_ms) override;
    int bulkWrite(const char* bytes, int size, int timeout_ms) override;

    // Virtual-clock speed: sample time advances speed times faster than wall time.
    void setSpeed(double speed);
    // Credit granted after the Reset (16-bit words per buffer).
    void setInitialCredit(int command_words, int stimulus_words);
    // Nothing at all is sent; reads wait their whole time-out.
    void setSilent(bool silent);
    // false: every Acquire Stop Ack is lost on its way to the host, as a
    // lost USB packet would be (the device stops all the same).
    void setStopAck(bool send);
    // Bytes sent to the host as they are (error packets, malformed packets).
    void inject(const std::vector<std::uint8_t>& bytes);
    void injectError(std::uint16_t code);
    // Starts an acquisition armed to wait for the trigger input.
    void trigger();
    // The host reads nothing for that many samples' time, from the next
    // sample of a stream on (armed until a stream produces one): beyond the
    // buffer, samples are lost.
    void fallBehind(std::uint64_t samples);
    // Samples lost to buffer overflows since the device was built.
    std::uint64_t lostSamples() const;
    // Paced to the host (for tests of the data): while the buffer is full the
    // sample clock holds instead of losing samples.
    void setPaced(bool paced);
    // Tests: the sample clock stands still once the stream has made that many
    // samples (a stream started later included) and runs on from there when
    // released (nullopt), as a paced device whose host stops reading does.
    // Commands still reach the device meanwhile.
    void holdAt(std::optional<std::uint64_t> samples);
    // Tests: what the device sends waits in its queue, in order, until
    // released, as on a bus that is slow to poll the device.
    void holdReplies(bool hold);

    // Journal.
    int startupNops() const;
    bool resetReceived() const;
    std::vector<HostPacket> journal() const;             // every packet after the Reset, in order
    std::vector<AmpRegisterWrite> ampRegisterWrites() const;
    std::vector<std::uint16_t> stimulusWords() const;    // every stimulus word received
    bool streaming() const;
    std::uint64_t samplesSent() const;
    // The command level (volts) of every sample sent, when recording is on.
    void recordCommands(bool on);
    std::vector<double> commands() const;

    // The board's truth. Feedback resistance of gain index g as built: its
    // nominal value within 0.2 % up to 1 GOhm, within 3 % above (per device).
    double feedbackOhm(int gain_index) const;
    int gainCount() const;
    // Gain of the current-clamp stage's gain index g as built: its nominal
    // value within 0.2 % (per device).
    double clampGain(int gain_index) const;
    int clampGainCount() const;
    // Current noise at the input, A RMS per sample: the cell's at the head,
    // the resistors' thermal noise otherwise.
    double noiseAmps(int source, int gain_index) const;
    NixoSettings settings() const;
    // The input offset of a setting in ADC counts (head and open input share it).
    double offsetCounts(int source, int gain_index, int hpf) const;
    const sim::CellParams& cell() const { return inputs_.head(); }
    // The current command's own offset, in DAC codes (between 2 and 6): what
    // moving the stimulus DAC reference (amplifier register 64) nulls.
    double icmdOffsetCodes() const { return icmdOffsetCodes_; }
    // Resistance a current-clamp command drives into at a source (0: open).
    double clampedInputOhm(int source) const;

    // Waits until pred holds under the device lock (or timeout); true when it held.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(*this); });
    }
    // The same predicates read these without the lock (called under it by waitFor).
    std::size_t journalSizeLocked() const { return journal_.size(); }
    bool streamingLocked() const { return streaming_; }
    std::uint64_t samplesSentLocked() const { return samples_; }

private:
    void handleHostBytes(const std::uint8_t* bytes, std::size_t n);
    void handlePacket(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    void ampRegister(int address, int value);
    void boardRegister(int address, int value);
    void i2cRegister(int address, int value);
    void applySettings();
    void settleIdle();
    void queuePacket(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    void queueCredit(int buffer, int words);
    void produceSamples(Clock::time_point now);
    double nextCommand();
    void dropStaleStimulus();
    double codeVolts(int code) const;
    double currentClampVolts(double command_volts);
    // The converter's own noise in counts: triangular within +-1 count, none
    // on a rig whose cell has no noise.
    double adcNoise();
    bool clockHeld() const;  // under mutex_

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    ForkEnrolment enrolment_{mutex_, changed_};
    std::deque<std::uint8_t> toHost_;
    std::vector<std::uint8_t> partial_;
    bool reset_ = false;
    int startupNops_ = 0;
    std::vector<HostPacket> journal_;
    std::vector<AmpRegisterWrite> ampWrites_;
    std::vector<std::uint16_t> stimulusReceived_;
    std::map<int, int> ampRegisters_;
    int commandCredit_ = 256;
    int stimulusCredit_ = 4096;
    int creditOwedCommands_ = 0;
    int creditOwedStimulus_ = 0;
    bool silent_ = false;
    bool stopAck_ = true;
    double speed_ = 1.0;
    bool armed_ = false;
    bool waitTrigger_ = false;
    bool streaming_ = false;
    Clock::time_point t0_{};
    std::uint64_t samples_ = 0;  // of the stream, sent or lost
    std::uint64_t fallBehind_ = 0;
    std::uint64_t lost_ = 0;
    bool paced_ = false;
    std::optional<std::uint64_t> holdAt_;
    bool repliesHeld_ = false;
    std::uint64_t dither_ = 0x9E3779B97F4A7C15ULL;
    // Stimulus player.
    std::deque<std::uint16_t> stimulus_;
    bool playing_ = false;
    int playCode_ = 2048;
    std::uint64_t playTicks_ = 0;
    int holdCode_ = 2048;
    int dacReference_ = 2048;  // the code the stimulus DAC puts out as zero
    double icmdOffsetCodes_ = 0;
    std::mt19937_64 voltageNoise_;
    bool recordCommands_ = false;
    std::vector<double> commands_;
    // Head stage: the raw register bytes the host wrote, and what they set.
    std::map<int, int> boardRegs_;
    std::map<int, int> i2cRegs_;
    NixoSettings settings_;
    Clock::time_point idleSince_ = Clock::now();
    int pipeline_ = 0;
    std::vector<double> feedback_;
    std::vector<double> clampGains_;
    sim::InputSources inputs_;
};

// The STM32 device: start word 81 00 and stop word 80 00; product 0 streams
// 8 interleaved unsigned 16-bit samples at 12 kHz, product 2 6 interleaved
// 12-bit samples at 16 kHz, product 1 the same as blocks of 16 samples per
// channel (a block marker and a data packet per stream position).
class Stm32Device : public SimUsbDevice {
public:
    Stm32Device(int product, std::string serial, const sim::CellParams& cell = sim::defaultCellParams(0));
    int bulkRead(char* bytes, int size, int timeout_ms) override;
    int bulkWrite(const char* bytes, int size, int timeout_ms) override;
    void setSpeed(double speed);
    // Channel c's sample n becomes zero + 256 c + (n mod 256) instead of the cell's.
    void setPattern(bool on);
    std::vector<std::uint8_t> received() const;
    bool streaming() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ForkEnrolment enrolment_{mutex_, changed_};
    std::vector<std::uint8_t> received_;
    bool streaming_ = false;
    double speed_ = 1.0;
    bool pattern_ = false;
    Clock::time_point t0_{};
    std::uint64_t samples_ = 0;  // per channel, since the start word
    std::vector<sim::ModelCell> cells_;

    int nextSample(int channel);  // under mutex_, for the current sample index
};

class Backend : public DariduzUVO::usb::Backend {
public:
    void add(std::shared_ptr<SimUsbDevice> device);
    const std::vector<std::shared_ptr<SimUsbDevice>>& all() const { return devices_; }

    void init() override {}
    int findBusses() override { return 1; }
    int findDevices() override { return int(devices_.size()); }
    std::vector<DariduzUVO::usb::DeviceInfo> devices() override;
    DariduzUVO::usb::DeviceHandle* open(const DariduzUVO::usb::DeviceInfo& device) override;
    int getStringSimple(DariduzUVO::usb::DeviceHandle* h, int index, char* buffer, std::size_t length) override;
    int setConfiguration(DariduzUVO::usb::DeviceHandle* h, int configuration) override;
    int claimInterface(DariduzUVO::usb::DeviceHandle* h, int interface) override;
    int releaseInterface(DariduzUVO::usb::DeviceHandle* h, int interface) override;
    int close(DariduzUVO::usb::DeviceHandle* h) override;
    int bulkRead(DariduzUVO::usb::DeviceHandle* h, int endpoint, char* bytes, int size, int timeout_ms) override;
    int bulkWrite(DariduzUVO::usb::DeviceHandle* h, int endpoint, const char* bytes, int size,
                  int timeout_ms) override;

private:
    std::vector<std::shared_ptr<SimUsbDevice>> devices_;
};

// Builds the devices of a parsed device file (its nixo and stm32 lines);
// throws std::runtime_error "<file>:<line>: <what>" for a bad field.
std::unique_ptr<Backend> backendFromConfig(const sim::SimConfig& config, const std::string& file_name);

}  // namespace pelmora::usbsim
