// USB transport of one Nixo amplifier: finds and opens the device, then one
// transfer thread reads what the device sends into the receive ring and sends
// the queued command packets and stimulus words as far as the device's buffer
// credit allows.
//
// Threads: the transfer thread is the only producer of receiveRing, the only
// consumer of commandRing and stimulusRing, and the only user of outRing, the
// credit counters and the scanner. Library-call threads queue commands under
// commandLock and stimulus words under stimulusLock (queueCommand,
// appendStimulus); the packet parser consumes receiveRing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CircularBuffer.h"
#include "pelmora_amp.h"
#include "src/pelmora_packet/pelmora_packet.h"
#include "src/usb/usb_seam.h"

namespace DariduzUVO {

constexpr int kUsbVendorId = 0x1FEB;

class NixoUsb : public BufferCreditReceiver {
public:
    static constexpr std::size_t kRingBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kStimulusRingBytes = 16 * 1024 * 1024;
    static constexpr int kReadBytes = 32768;
    static constexpr int kWriteBytes = 65536;
    static constexpr int kNoCreditLimitWords = 0xFFFF;
    // How long a producer waits for room in a full ring before it gives up.
    static constexpr int kQueueWaitMs = 2000;
    // One bulk read's time-out. While a stream is expected, a device that has
    // sent nothing for this long has stopped answering.
    static constexpr int kReadTimeoutMs = 2000;

    explicit NixoUsb(bool creditFlowControl);
    ~NixoUsb() override;
    NixoUsb(const NixoUsb&) = delete;
    NixoUsb& operator=(const NixoUsb&) = delete;

    // Finds, opens, configures and resets the device whose serial text is
    // serial, then starts the transfer thread. Throws 257 or 258.
    void initialize(const std::wstring& serial, int inEndpoint, int outEndpoint);
    usb::DeviceHandle* findDevice(const std::wstring& serial);
    // Appends one record per Nixo device (vendor 0x1FEB, product 3..255).
    static void enumerate(std::vector<pelmora_hw_props>& list);
    // Lower-case hex of each byte, at most max_chars characters.
    static std::string formatSerial(const char* bytes, int count, std::size_t max_chars);
    static bool isNixoProduct(int vendor, int product) { return vendor == kUsbVendorId && product >= 3 && product <= 255; }

    // Already counted by scanCredits as the bytes arrived.
    void receiveCredit(int, int) override {}

    // Producers. Each enters its ring whole; a full ring is waited on for up
    // to kQueueWaitMs, then PELMORA_ERR_SW_BUFFER_OVERFLOW is thrown. A
    // stalled transport throws PELMORA_ERR_DEVICE_OPEN_FAILED.
    void queueCommand(const void* bytes, std::size_t n);
    void appendStimulus(const void* bytes, std::size_t n);

    // The transfer thread's steps (public for tests that drive them).
    void runCycle();
    void readFromUsb();
    void scanCredits(const std::uint8_t* bytes, std::size_t count);
    void writeToUsb();
    void arbitrate(std::size_t target);
    void queueCommandPacket();
    void queueStimulusPacket();

    // Whether the device is to stream (an acquisition runs that waits for no
    // trigger). While it is, silence for kReadTimeoutMs ends the transfer
    // thread as a failed read; an idle device may say nothing for any time.
    void expectStream(bool on);

    // Credit counters and scanner back to their state at opening.
    void resetCreditState();

    // 0, or the code with which the transfer thread ended.
    int failure() const { return failureCode.load(); }
    // The failure message of the transfer thread ("" while it runs).
    std::string failureMessage() const;

    int productId = 0;
    usb::DeviceHandle* deviceHandle = nullptr;
    std::wstring serialNumber;
    std::thread transferThread;
    std::atomic<bool> stopTransfer{false};
    int inEndpoint = 0;
    int outEndpoint = 0;
    CircularBuffer receiveRing;
    CircularBuffer outRing;
    CircularBuffer commandRing;
    CircularBuffer stimulusRing;
    std::mutex commandLock;
    std::mutex stimulusLock;
    const bool creditFlowControl;
    // Transfer thread only (tests read them when it does not run).
    int commandCreditReceived = 0;
    int commandWordsSent = 0;
    int stimulusCreditReceived = 0;
    int stimulusWordsSent = 0;
    int scanState = 0;
    int scanBuffer = 0;
    int scanSkip = 0;
    // Sample words of every Sample Data packet received since opening (counted
    // at its header, as it enters the receive ring); read by any thread.
    std::atomic<std::uint64_t> sampleWordsReceived{0};
    // The seam the device was opened through (set by initialize; tests may
    // attach one with a handle to drive the thread's steps themselves).
    usb::Backend* backend = nullptr;

private:
    void transferLoop();
    void fail(const char* text);
    int availableCommandWords() const;
    int availableStimulusWords() const;
    void waitToQueue(std::mutex& lock, CircularBuffer& ring, const void* bytes, std::size_t n);

    std::atomic<int> failureCode{0};
    std::atomic<bool> streamExpected{false};
    // steady_clock ticks of the last bytes received, or of expectStream(true).
    std::atomic<std::int64_t> lastHeard{0};
    mutable std::mutex failureMutex;
    std::string failureText;
    // Scanner bytes of a field split between two reads.
    std::uint8_t scanBytes[2] = {0, 0};
    int scanHeld = 0;
};

}  // namespace DariduzUVO
