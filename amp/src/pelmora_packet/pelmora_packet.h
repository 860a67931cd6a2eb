// The packet protocol of the Nixo family and the parser of the packets a
// device sends.
//
// Framing, both directions: a two-byte header (payload length in 16-bit words,
// type), then exactly 2 x length payload bytes; 16-bit fields little-endian.
// Nothing marks packet boundaries, so every reader consumes exactly what a
// header announces.
//
// Threads: the parser thread is the only consumer of the receive ring and runs
// every handler; library-call threads reserve requester ids and wait for read
// responses. Lock order: a response slot's mutex, then idMutex.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "CircularBuffer.h"

namespace DariduzUVO {

struct PacketHeader {
    std::uint8_t length = 0;  // payload length in 16-bit words
    std::uint8_t type = 0;
    int payloadBytes() const { return 2 * length; }
};

enum DevicePacketType : std::uint8_t {
    DEVICE_NOP = 0,
    DEVICE_RESET_ACK = 1,
    DEVICE_ERROR = 2,
    DEVICE_BUFFER_CREDIT = 3,
    DEVICE_READ_RESPONSE = 4,
    DEVICE_STIMULUS_NOTIFY = 5,
    DEVICE_SAMPLE_DATA = 6,
    DEVICE_ACQUIRE_STOP_ACK = 7,
    DEVICE_DEBUG_INFO = 8,
};

enum HostPacketType : std::uint8_t {
    HOST_NOP = 0x00,
    HOST_RESET = 0x80,
    HOST_STIMULUS_DATA = 0x81,
    HOST_AMP_REGISTER_WRITE = 0x82,
    HOST_REGISTER_WRITE = 0x83,
    HOST_I2C_REGISTER_WRITE = 0x84,
    HOST_I2C_IO_REGISTER_WRITE = 0x85,
    HOST_READ_REQUEST = 0x86,
    HOST_STIMULUS_STREAM_RESET = 0x87,
};

// Receive buffers of the device that credit is granted for.
enum CreditBuffer : int { CREDIT_COMMANDS = 0, CREDIT_STIMULUS = 1 };

constexpr int kMaxPayloadBytes = 510;
constexpr int kRequesterIds = 1024;

inline std::uint16_t getLe16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline void putLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v & 0xFF);
    p[1] = std::uint8_t(v >> 8);
}

// A six-byte command packet: header (length 2, type), then two 16-bit fields.
using CommandPacket = std::array<std::uint8_t, 6>;
CommandPacket makeCommandPacket(HostPacketType type, std::uint16_t field0, std::uint16_t field1);
// The same with four single-byte fields (register, channel, value, last byte).
CommandPacket makeByteCommandPacket(HostPacketType type, int address, int channel, int value, int last);

// Label of a received packet type in the packet log ("Unknown: " for 9 and up).
const char* devicePacketLabel(std::uint8_t type);
// The packet log line of a received packet, without its flush: "\nD->H Packet ",
// the label, "[<payload bytes, decimal>] : ", then the header and each payload
// byte pair as four lower-case hex digits and a blank.
std::string packetLogLine(PacketHeader header, std::span<const std::uint8_t> payload);

class BufferCreditReceiver {
public:
    virtual ~BufferCreditReceiver() = default;
    virtual void receiveCredit(int buffer, int words) = 0;
};

class PelmoraPacketParser {
public:
    // Starts the parser thread unless start is false (a subclass then calls
    // start() at the end of its own constructor, so no handler runs on a
    // half-built object).
    PelmoraPacketParser(CircularBuffer& receiveRing, BufferCreditReceiver& creditReceiver, bool start = true);
    virtual ~PelmoraPacketParser();
    PelmoraPacketParser(const PelmoraPacketParser&) = delete;
    PelmoraPacketParser& operator=(const PelmoraPacketParser&) = delete;

    void start();
    // Ends and joins the thread; a subclass calls it first in its destructor.
    void stop();

    // The oldest free requester id, now reserved. Throws std::logic_error when
    // none is free or the front id is still reserved.
    int reserveRequesterID();
    // Waits for the Read Response of id, copies at most max of its bytes and
    // frees the id; returns the bytes copied.
    int waitForResponse(int id, char* destination, int max);
    // The same, giving up after timeout_ms: the id is freed and -1 returned.
    int waitForResponse(int id, char* destination, int max, int timeout_ms);

    // One pass over whatever whole packets the ring holds (the thread's loop
    // without its sleeps); returns the packets handled. For the thread and
    // for tests that drive a parser built without its thread.
    int parseAvailable();

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> stopAcknowledged{true};
    // Bytes of the packets handled so far (headers included).
    std::atomic<std::uint64_t> bytesParsed{0};
    // Whether the ring holds what the parser needs to handle its next packet
    // (a header, or the payload of the header in hand): the parser can go on
    // at once. False behind a packet cut short. Any thread.
    bool packetWaiting() const { return receiveRing.fill() >= bytesNeeded.load(); }

protected:
    void skipPayload(int length);
    // Reads exactly n bytes of the current payload (n <= what the header announced).
    void readPayload(void* destination, int n);

    virtual void processResetAck(int length) { skipPayload(length); }
    virtual void processError(int length) { skipPayload(length); }
    virtual void processBufferCredit(int length);
    virtual void processReadResponse(int length);
    virtual void processStimulusNotify(int length) { skipPayload(length); }
    virtual void processSampleData(int length) { skipPayload(length); }
    virtual void processAcquireStopAck(int length);
    // A Read Response whose requester id has no slot, consumed whole.
    virtual void processResponseWithoutSlot(int) {}

    CircularBuffer& receiveRing;
    BufferCreditReceiver& creditReceiver;

private:
    struct ResponseSlot {
        std::atomic<bool> reserved{false};  // set under idMutex, cleared under mutex
        std::mutex mutex;
        std::condition_variable condition;
        bool arrived = false;
        std::vector<std::uint8_t> data;
    };
    // Largest amount of response data a slot keeps; a device cannot grow it further.
    static constexpr std::size_t kMaxSlotData = 4096;

    void operator()();
    void dispatch(PacketHeader header);
    void writeLogLine(PacketHeader header, int length);
    void releaseId(int id, ResponseSlot& slot);  // caller holds slot.mutex

    std::mutex idMutex;
    std::deque<int> freeRequesterIds;
    std::array<ResponseSlot, kRequesterIds> responses;
    std::thread thread;
    // The header read whose payload is still to arrive (thread only).
    bool headerPending = false;
    PacketHeader pendingHeader;
    // What the ring must hold for the parser to handle its next packet.
    std::atomic<std::size_t> bytesNeeded{2};
};

}  // namespace DariduzUVO
