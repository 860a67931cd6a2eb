// The simulated STM32 device: 81 00 starts streaming, 80 00 stops it.
// Product 0 streams 8 channels of 16-bit offset-binary samples (0x8000 is
// zero) at 12 kHz, sample-interleaved, stream positions 4 to 7 carrying
// channels 7 to 4. Product 2 streams 6 channels of 12-bit samples (0x800 is
// zero) at 16 kHz, sample-interleaved. Product 1 streams the same 6 channels
// as blocks: for every position a block marker and one data packet of 16
// big-endian words (4-bit tag, 12-bit sample), 16 samples of that channel.
// Each channel is a model cell at the rest potential, or, with the pattern,
// zero + 256 x channel + (sample index mod 256).
#include <algorithm>
#include <cmath>

#include "usbsim.h"

namespace pelmora::usbsim {

namespace {

constexpr int kVendor = 0x1FEB;
constexpr double kFeedbackOhm = 500e6;
constexpr int kIdleReadMs = 5;
constexpr int kPacketWords = 16;

struct Geometry {
    int channels;
    double period;
    int zero;
    int maxCount;
    double voltsPerCount;
    bool blocks;  // product 1's block stream; otherwise interleaved words
};

Geometry geometryOf(int product) {
    if (product == 0) return {8, 1.0 / 12000.0, 0x8000, 0xFFFF, 10.0 / 32768.0, false};
    return {6, 0.0000625, 0x800, 0xFFF, 10.0 / 2048.0, product == 1};
}

// The channel that a stream position carries.
int channelAt(int product, int position) { return product == 0 && position > 3 ? 11 - position : position; }

}  // namespace

Stm32Device::Stm32Device(int product, std::string serial, const sim::CellParams& cell)
    : SimUsbDevice(kVendor, std::uint16_t(product), std::move(serial)) {
    const Geometry g = geometryOf(product);
    for (int c = 0; c < g.channels; ++c) {
        cells_.emplace_back(cell, std::uint64_t(100 + c));
        cells_.back().setSamplePeriod(g.period);
    }
}

void Stm32Device::setSpeed(double speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    speed_ = speed > 0 ? speed : 1.0;
}

void Stm32Device::setPattern(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    pattern_ = on;
}

std::vector<std::uint8_t> Stm32Device::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool Stm32Device::streaming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
}

int Stm32Device::bulkWrite(const char* bytes, int size, int) {
    if (size < 0) return -22;
    std::lock_guard<std::mutex> lock(mutex_);
    const int shortBy = shortWriteBy.exchange(0);
    const int accepted = std::clamp(size - shortBy, 0, size);
    received_.insert(received_.end(), bytes, bytes + accepted);
    for (int i = 0; i + 1 < accepted; i += 2) {
        const int word = std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8);
        if (word == 0x0081 && !streaming_) {
            streaming_ = true;
            t0_ = Clock::now();
            samples_ = 0;
        } else if (word == 0x0080) {
            streaming_ = false;
        }
    }
    changed_.notify_all();
    return accepted;
}

int Stm32Device::nextSample(int channel) {
    const Geometry g = geometryOf(product());
    if (pattern_) return (g.zero + 256 * channel + int(samples_ & 0xFF)) & g.maxCount;
    const double current = cells_[std::size_t(channel)].step(0.0);
    return std::clamp(sim::toCounts(current * kFeedbackOhm, g.voltsPerCount) + g.zero, 0, g.maxCount);
}

int Stm32Device::bulkRead(char* bytes, int size, int timeout_ms) {
    if (size <= 0) return -22;
    if (failReads.load()) return -5;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kIdleReadMs));
    const Geometry g = geometryOf(product());
    // One unit: a sample of every channel, or for blocks 16 samples of every channel.
    const int unitSamples = g.blocks ? kPacketWords : 1;
    const int unitBytes = g.blocks ? g.channels * (4 + 2 * kPacketWords) : 2 * g.channels;
    for (;;) {
        if (streaming_) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - t0_).count() * speed_;
            const auto due = std::uint64_t(elapsed / g.period) / std::uint64_t(unitSamples);
            const std::uint64_t done = samples_ / std::uint64_t(unitSamples);
            const auto n = std::min<std::uint64_t>(due > done ? due - done : 0, std::uint64_t(size / unitBytes));
            if (n > 0) {
                auto* out = reinterpret_cast<std::uint8_t*>(bytes);
                for (std::uint64_t u = 0; u < n; ++u) {
                    if (g.blocks) {
                        std::vector<std::vector<int>> values(std::size_t(g.channels));
                        for (int w = 0; w < kPacketWords; ++w, ++samples_)
                            for (int c = 0; c < g.channels; ++c) values[std::size_t(c)].push_back(nextSample(c));
                        for (int p = 0; p < g.channels; ++p) {
                            *out++ = std::uint8_t(p);  // block marker: high byte 0xFF
                            *out++ = 0xFF;
                            *out++ = std::uint8_t(p);  // data packet of position p
                            *out++ = 0x00;
                            for (int v : values[std::size_t(channelAt(product(), p))]) {
                                *out++ = std::uint8_t(v >> 8);  // tag 0: sequence 0
                                *out++ = std::uint8_t(v & 0xFF);
                            }
                        }
                    } else {
                        std::vector<int> row(std::size_t(g.channels));
                        for (int c = 0; c < g.channels; ++c) row[std::size_t(c)] = nextSample(c);
                        ++samples_;
                        for (int p = 0; p < g.channels; ++p) {
                            const int v = row[std::size_t(channelAt(product(), p))];
                            *out++ = std::uint8_t(v & 0xFF);
                            *out++ = std::uint8_t(v >> 8);
                        }
                    }
                }
                return int(n) * unitBytes;
            }
        }
        if (Clock::now() >= deadline) return DariduzUVO::usb::kTimedOut;
        changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(1)));
    }
}

}  // namespace pelmora::usbsim
