// HardwareSTM32: the STM32-based Veska (model code 7) on USB, with its own
// transport LibUSB (one transfer thread) and, per acquisition, a thread that
// runs the shared parse thread object over the transport's raw ring; that
// object starts the notification thread that calls the caller's callbacks.
//
// Threads: the caller's thread constructs, starts, stops and destroys; the
// transfer thread writes outRing's bytes and reads into rawRing while
// `reading`; the parse thread consumes rawRing under ringMutex, waiting on
// dataArrived. Flags shared with the transfer thread are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CircularBuffer.h"
#include "hardware.h"
#include "src/acquisition/acquire_parse_thread.h"
#include "src/usb/usb_seam.h"

namespace DariduzUVO {

class LibUSB {
public:
    static constexpr std::size_t kRingBytes = 4 * 1024 * 1024;
    static constexpr int kReadBytes = 16384;
    static constexpr int kWriteBytes = 64;

    LibUSB();
    ~LibUSB();
    LibUSB(const LibUSB&) = delete;
    LibUSB& operator=(const LibUSB&) = delete;

    // Opens the first device of vendor 0x1FEB, product 0..2 and starts the
    // transfer thread; throws 257 or 258.
    void initialize(int in_endpoint, int out_endpoint);
    usb::DeviceHandle* findDevice();
    void startReading() { readRequested = true; }
    void stopReading() { readRequested = false; }
    // Queues a command word (low byte first); false when the ring is full.
    bool writeWord(std::uint16_t word);
    // Waits (bounded) until the transfer thread has taken over the request.
    bool waitReading(bool value, int timeout_ms);
    int failure() const { return failureCode.load(); }
    bool running() const { return thread.joinable() && failureCode.load() == 0; }

    int productId = -1;  // -1: no device found
    std::atomic<bool> readRequested{false};
    std::atomic<bool> reading{false};
    std::mutex ringMutex;
    std::condition_variable dataArrived;
    usb::DeviceHandle* device = nullptr;
    std::thread thread;
    std::atomic<bool> stopRequested{false};
    int inEndpoint = 0;
    int outEndpoint = 0;
    CircularBuffer rawRing;
    CircularBuffer outRing;
    std::mutex outLock;  // producers of outRing (start and stop)

private:
    void operator()();

    usb::Backend* backend = nullptr;
    std::atomic<int> failureCode{0};
};

class HardwareSTM32 : public Hardware {
public:
    explicit HardwareSTM32(int handle);
    ~HardwareSTM32() override;

    void startAcquire(int sample_period_multiplier, bool continuous, bool start_stimuli, bool continuous_stimuli,
                      bool start_on_trigger, bool internal_acquire) override;
    void stopAcquire() override;
    bool isAcquiring() override { return acquiring.load(); }
    bool isAcquireContinuous() override { return continuous.load(); }
    int getAcquireError(int channel) override;
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}
    double getI2DScale(int channel) override;
    int getChannelCount() override { return hw_props.nchans; }
    int getStreamChannel(int position) override;
    // One user configuration: the properties the device opened with.
    int getUserConfig(int user_config, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) override;
    int setUserConfig(int user_config) override { return user_config == 0 ? 0 : PELMORA_ERR_INVALID_CHOICE; }
    int getUserConfigCurrent() override { return 0; }
    // No stimulus output: the holding level is 0.
    double getStimulusHold(int) override { return 0.0; }
    void openDevice();

    LibUSB usb;
    AcquireParseThread parser;
    std::thread parseThread;

private:
    void initializeProperties();
    void joinParser();

    std::atomic<bool> acquiring{false};
    std::atomic<bool> continuous{false};
    std::atomic<bool> overflowSeen{false};
};

}  // namespace DariduzUVO
