/*
 * Builds the short command packets for the device and parses the packets that come back through a
 * ring buffer. The parser reads a two-byte header, waits until the whole payload is in the ring,
 * logs it if the log is open, and passes it to the handler for its type. Read responses find their
 * caller by requester id: the caller reserves an id and waits in waitForResponse, which copies the
 * data and frees the id. A handler must consume exactly its payload, or the next header is read
 * from the wrong place.
 */
#include "src/pelmora_packet/pelmora_packet.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "qdu_util.h"
#include "src/pelmora_packet/usb_debug_logs.h"

namespace DariduzUVO {

CommandPacket makeCommandPacket(HostPacketType type, std::uint16_t field0, std::uint16_t field1) {
    CommandPacket p{};
    p[0] = 2;
    p[1] = type;
    putLe16(&p[2], field0);
    putLe16(&p[4], field1);
    return p;
}

// Each argument is cut to its low byte: 256 becomes 0 and -1 becomes 0xFF.
CommandPacket makeByteCommandPacket(HostPacketType type, int address, int channel, int value, int last) {
    return CommandPacket{2,
                         type,
                         std::uint8_t(address & 0xFF),
                         std::uint8_t(channel & 0xFF),
                         std::uint8_t(value & 0xFF),
                         std::uint8_t(last & 0xFF)};
}

// The type code is the index, so the labels must stay in code order. The nine entries cover 0 to
// 8; 9 and above are unknown.
const char* devicePacketLabel(std::uint8_t type) {
    static const char* const labels[] = {"NOP: ",           "Reset Ack: ",    "Error: ",
                                         "Buffer Credit: ", "Read Response: ", "Stimulus Notify: ",
                                         "Sample Data: ",   "Acquire Stop Ack: ", "Debug Info: "};
    return type < std::size(labels) ? labels[type] : "Unknown: ";
}

std::string packetLogLine(PacketHeader header, std::span<const std::uint8_t> payload) {
    std::string line = "\nD->H Packet ";
    line += devicePacketLabel(header.type);
    line += "[" + std::to_string(payload.size()) + "] : ";
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x ", header.length, header.type);
    line += hex;
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
        std::snprintf(hex, sizeof hex, "%02x%02x ", payload[i], payload[i + 1]);
        line += hex;
    }
    return line;
}

PelmoraPacketParser::PelmoraPacketParser(CircularBuffer& ring, BufferCreditReceiver& receiver, bool startThread)
    : receiveRing(ring), creditReceiver(receiver) {
    for (int id = 0; id < kRequesterIds; ++id) freeRequesterIds.push_back(id);
    if (startThread) start();
}

PelmoraPacketParser::~PelmoraPacketParser() { stop(); }

void PelmoraPacketParser::start() {
    if (thread.joinable()) return;
    // Cleared before the thread exists; left set by an earlier stop(), it would end the new loop
    // at once.
    stopRequested = false;
    thread = std::thread([this] { (*this)(); });
}

void PelmoraPacketParser::stop() {
    stopRequested = true;
    if (thread.joinable()) thread.join();
}

void PelmoraPacketParser::operator()() {
    while (!stopRequested.load()) {
        try {
            if (parseAvailable() == 0) sleep_ms(10);
        } catch (const std::exception& e) {
            // No caller to report to: the packet in hand is lost, parsing goes on.
            qdu::write_throw_site(__FILE__, __LINE__, e.what());
        } catch (...) {
            // Nothing else may leave the thread either.
        }
    }
}

// Handles complete packets until the ring runs short or a stop is requested, and returns their
// number. A header whose payload is incomplete stays in pendingHeader across calls: with 6 bytes
// announced and 4 present the loop ends, and a later call resumes at the payload without reading a
// new header.
int PelmoraPacketParser::parseAvailable() {
    int handled = 0;
    while (!stopRequested.load()) {
        if (!headerPending) {
            if (receiveRing.fill() < 2) break;
            std::uint8_t bytes[2];
            receiveRing.read(bytes, 2, true);
            pendingHeader = PacketHeader{bytes[0], bytes[1]};
            headerPending = true;
        }
        const int length = pendingHeader.payloadBytes();
        bytesNeeded = std::size_t(length);
        if (receiveRing.fill() < std::size_t(length)) break;
        // Cleared before dispatch, so a handler that throws does not make the next call use this
        // header again.
        headerPending = false;
        bytesNeeded = 2;
        writeLogLine(pendingHeader, length);
        bytesParsed.fetch_add(2 + std::uint64_t(length));
        dispatch(pendingHeader);
        ++handled;
    }
    return handled;
}

void PelmoraPacketParser::writeLogLine(PacketHeader header, int length) {
    // Lines are made only while the log is open (tracing on).
    std::lock_guard<std::mutex> lock(usb_pkt_log_mutex);
    if (!usb_pkt_log.is_open()) return;
    std::uint8_t payload[kMaxPayloadBytes];
    // Passing false leaves the payload in the ring for the handler, which is why logging comes
    // before dispatch.
    const std::size_t n = receiveRing.read(payload, std::size_t(length), false);
    usb_pkt_log << packetLogLine(header, std::span<const std::uint8_t>(payload, n)) << std::flush;
}

void PelmoraPacketParser::dispatch(PacketHeader header) {
    const int length = header.payloadBytes();
    switch (header.type) {
        case DEVICE_RESET_ACK: processResetAck(length); break;
        case DEVICE_ERROR: processError(length); break;
        case DEVICE_BUFFER_CREDIT: processBufferCredit(length); break;
        case DEVICE_READ_RESPONSE: processReadResponse(length); break;
        case DEVICE_STIMULUS_NOTIFY: processStimulusNotify(length); break;
        case DEVICE_SAMPLE_DATA: processSampleData(length); break;
        case DEVICE_ACQUIRE_STOP_ACK: processAcquireStopAck(length); break;
        default: skipPayload(length); break;
    }
}

void PelmoraPacketParser::skipPayload(int length) {
    std::uint8_t scratch[kMaxPayloadBytes];
    if (length > 0) receiveRing.read(scratch, std::size_t(length), true);
}

void PelmoraPacketParser::readPayload(void* destination, int n) {
    if (n > 0) receiveRing.read(destination, std::size_t(n), true);
}

void PelmoraPacketParser::processBufferCredit(int length) {
    // A payload under 4 bytes is dropped whole. Of a longer one the first 4 bytes are used and the
    // rest skipped, for example 2 bytes of 6.
    if (length < 4) {
        skipPayload(length);
        return;
    }
    std::uint8_t fields[4];
    readPayload(fields, 4);
    creditReceiver.receiveCredit(getLe16(fields), getLe16(fields + 2));
    skipPayload(length - 4);
}

void PelmoraPacketParser::processReadResponse(int length) {
    if (length < 2) {
        skipPayload(length);
        return;
    }
    std::uint8_t idBytes[2];
    readPayload(idBytes, 2);
    const int id = getLe16(idBytes);
    std::uint8_t data[kMaxPayloadBytes];
    // Taken from the ring before the id is checked, so a dropped response still leaves the ring at
    // the next header.
    readPayload(data, length - 2);
    if (id >= kRequesterIds) {  // no slot for it: dropped
        processResponseWithoutSlot(id);
        return;
    }
    ResponseSlot& slot = responses[std::size_t(id)];
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        // Responses to one id are appended until the waiter takes them. The min keeps the unsigned
        // subtraction from wrapping, and bytes beyond kMaxSlotData are cut off.
        const std::size_t room = kMaxSlotData - std::min(kMaxSlotData, slot.data.size());
        slot.data.insert(slot.data.end(), data, data + std::min<std::size_t>(room, std::size_t(length - 2)));
        slot.arrived = true;
    }
    slot.condition.notify_all();
}

void PelmoraPacketParser::processAcquireStopAck(int length) {
    skipPayload(length);
    stopAcknowledged = true;
}

// Ids leave at the front and return at the back, so a freed id is reused last. Pass the id to
// waitForResponse, which releases it on an answer and on a time-out.
int PelmoraPacketParser::reserveRequesterID() {
    std::lock_guard<std::mutex> lock(idMutex);
    if (freeRequesterIds.empty())
        QDU_THROW(std::logic_error("Packet parser ran out of requester ids."));
    const int id = freeRequesterIds.front();
    ResponseSlot& slot = responses[std::size_t(id)];
    if (slot.reserved.load())
        QDU_THROW(std::logic_error("Packet parser attempted to double reserve an id."));
    slot.reserved = true;
    freeRequesterIds.pop_front();
    return id;
}

// waitForResponse calls this with slot.mutex held and idMutex is taken inside it, so the two must
// not be locked in the other order. The slot is cleared before the id is queued again, as a new
// owner may take it at once.
void PelmoraPacketParser::releaseId(int id, ResponseSlot& slot) {
    slot.reserved = false;
    slot.arrived = false;
    slot.data.clear();
    std::lock_guard<std::mutex> lock(idMutex);
    freeRequesterIds.push_back(id);
}

int PelmoraPacketParser::waitForResponse(int id, char* destination, int max) {
    return waitForResponse(id, destination, max, -1);
}

// Returns a byte count, or -1 for a time-out or an id out of range; a negative timeout_ms waits
// without limit. Data beyond max is discarded with the slot: 10 bytes with max 4 return 4. A
// negative max counts as 0, and a null destination gets no copy but the count is still returned.
int PelmoraPacketParser::waitForResponse(int id, char* destination, int max, int timeout_ms) {
    if (id < 0 || id >= kRequesterIds) return -1;
    ResponseSlot& slot = responses[std::size_t(id)];
    std::unique_lock<std::mutex> lock(slot.mutex);
    if (timeout_ms < 0) {
        slot.condition.wait(lock, [&] { return slot.arrived; });
    } else if (!slot.condition.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return slot.arrived; })) {
        releaseId(id, slot);
        return -1;
    }
    const int n = int(std::min<std::size_t>(slot.data.size(), std::size_t(std::max(max, 0))));
    if (n > 0 && destination) std::copy(slot.data.begin(), slot.data.begin() + n, destination);
    releaseId(id, slot);
    return n;
}

}  // namespace DariduzUVO
