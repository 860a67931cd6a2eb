// The simulated STM32 device: 81 00 starts streaming, 80 00 stops it.
// Product 0 streams frames of 8 samples (offset binary, 0x8000 is zero) at
// 12 kHz, each channel a model cell at the rest potential.
#include <algorithm>
#include <cmath>

#include "usbsim.h"

namespace pelmora::usbsim {

namespace {

constexpr int kVendor = 0x1FEB;
constexpr int kChannels = 8;
constexpr double kFramePeriod = 1.0 / 12000.0;
constexpr double kFeedbackOhm = 500e6;
constexpr double kVoltsPerCount = 10.0 / 32768.0;
constexpr int kIdleReadMs = 5;

}  // namespace

Stm32Device::Stm32Device(int product, std::string serial, const sim::CellParams& cell)
    : SimUsbDevice(kVendor, std::uint16_t(product), std::move(serial)) {
    for (int c = 0; c < kChannels; ++c) {
        cells_.emplace_back(cell, std::uint64_t(100 + c));
        cells_.back().setSamplePeriod(kFramePeriod);
    }
}

void Stm32Device::setSpeed(double speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    speed_ = speed > 0 ? speed : 1.0;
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
            frames_ = 0;
        } else if (word == 0x0080) {
            streaming_ = false;
        }
    }
    changed_.notify_all();
    return accepted;
}

int Stm32Device::bulkRead(char* bytes, int size, int timeout_ms) {
    if (size <= 0) return -22;
    if (failReads.load()) return -5;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kIdleReadMs));
    const int frameBytes = 2 * kChannels;
    for (;;) {
        if (streaming_ && product() == 0) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - t0_).count() * speed_;
            const auto due = std::uint64_t(elapsed / kFramePeriod);
            const auto n = std::min<std::uint64_t>(due > frames_ ? due - frames_ : 0, std::uint64_t(size / frameBytes));
            if (n > 0) {
                for (std::uint64_t f = 0; f < n; ++f) {
                    for (int c = 0; c < kChannels; ++c) {
                        const double current = cells_[std::size_t(c)].step(0.0);
                        const auto v = std::uint16_t(sim::toCounts(current * kFeedbackOhm, kVoltsPerCount) + 0x8000);
                        bytes[f * frameBytes + 2 * std::uint64_t(c)] = char(v & 0xFF);
                        bytes[f * frameBytes + 2 * std::uint64_t(c) + 1] = char(v >> 8);
                    }
                }
                frames_ += n;
                return int(n) * frameBytes;
            }
        }
        if (Clock::now() >= deadline) return DariduzUVO::usb::kTimedOut;
        changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(1)));
    }
}

}  // namespace pelmora::usbsim
