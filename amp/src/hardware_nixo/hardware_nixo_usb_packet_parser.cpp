#include "src/hardware_nixo/hardware_nixo_usb_packet_parser.h"

#include <algorithm>

#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_nixo/hardware_nixo.h"

namespace DariduzUVO {

namespace {

std::uint16_t reverseBits(std::uint16_t v) {
    std::uint16_t r = 0;
    for (int i = 0; i < 16; ++i)
        if (v & (1u << i)) r = std::uint16_t(r | (1u << (15 - i)));
    return r;
}

}  // namespace

PacketParserNixo::PacketParserNixo(HardwareNixo& hw, CircularBuffer& ring, BufferCreditReceiver& receiver,
                                   bool startThread)
    : PelmoraPacketParser(ring, receiver, false), hardware(hw) {
    if (startThread) start();
}

PacketParserNixo::~PacketParserNixo() { stop(); }

void PacketParserNixo::clearStarts() {
    std::lock_guard<std::mutex> channels(channelsMutex);
    streamRows = 0;
    unmarkedStarts = 0;
    for (DeferredStop& d : deferredStops) d = DeferredStop{};
}

void PacketParserNixo::startAcquire(bool isContinuous, bool isInternal) {
    clearStarts();
    acquiring = true;
    continuous = isContinuous;
    internalAcquire = isInternal;
    hwOverflow = false;
    swOverflow = false;
    streamUnbounded = false;
    for (int c = 0; c < hardware.getChannelCount(); ++c) {
        AcquisitionChannel& channel = hardware.getQueue(c);
        channel.reset();
        channel.finish();
        channel.setRunning(true);
    }
}

// Takes no lock the parser thread holds: a stop never waits for the parser.
// What clearStarts resets counts only while acquiring.
void PacketParserNixo::stopAcquire() {
    acquiring = false;
    continuous = false;
    internalAcquire = false;
    hwOverflow = false;
    swOverflow = false;
    streamUnbounded = false;
    for (int c = 0; c < hardware.getChannelCount(); ++c) {
        AcquisitionChannel& channel = hardware.getQueue(c);
        channel.finish();
        channel.setRunning(false);
    }
}

void PacketParserNixo::markStreamStart(std::uint32_t mask) {
    markedStarts = mask;
    for (int c = 0; c < hardware.getChannelCount(); ++c) hardware.getQueue(c).notifyStimulusStarted(mask);
}

void PacketParserNixo::noteStartSent(std::uint32_t mask) {
    std::lock_guard<std::mutex> channels(channelsMutex);
    unmarkedStarts |= mask;
    for (unsigned i = 0; i < 32; ++i)
        if (mask & (1u << i)) deferredStops[i] = DeferredStop{};
}

std::uint64_t PacketParserNixo::rowsKnown(std::uint64_t wordsReceived) const {
    // What waits in the receive ring belongs to this stream once the stops
    // before it are settled.
    const std::uint64_t parsed = sampleWordsParsed.load();
    const std::uint64_t waiting = stopsAcknowledged() && wordsReceived > parsed ? wordsReceived - parsed : 0;
    return streamRows.load() + waiting;
}

void PacketParserNixo::followStimulusStop(int index, const std::set<int>& driven, bool finishToo,
                                          std::uint64_t wordsReceived) {
    auto follow = [&](std::uint64_t at) {
        for (int c : driven)
            if (c >= 0 && std::size_t(c) < hardware.channels.size())
                hardware.channels[std::size_t(c)].stopStimulusAt(index, at, finishToo);
    };
    // No stream: the channels follow at once, whatever the parser does.
    if (!acquiring.load()) {
        follow(0);
        return;
    }
    std::lock_guard<std::mutex> channels(channelsMutex);
    const unsigned bit = unsigned(index) % 32u;
    const std::uint64_t at = rowsKnown(wordsReceived);
    if (unmarkedStarts & (1u << bit)) {
        DeferredStop& d = deferredStops[bit];
        d.due = true;
        d.at = at;
        d.finishToo = finishToo;
        d.channels = driven;
        return;
    }
    follow(at);
}

void PacketParserNixo::settleStops() { settleStopsTo(stopsSent.load()); }

void PacketParserNixo::settleStopsTo(std::uint64_t count) {
    std::uint64_t acked = stopsAcked.load();
    while (acked < count && !stopsAcked.compare_exchange_weak(acked, count)) {
    }
    if (stopsAcknowledged()) {
        streamUnbounded = false;
        stopAcknowledged = true;
    }
}

std::uint16_t PacketParserNixo::fenceStops() {
    std::lock_guard<std::mutex> lock(fenceMutex);
    fenceSequence = (fenceSequence + 1) % (0x10000u - unsigned(kRequesterIds));
    fenceId = std::uint16_t(unsigned(kRequesterIds) + fenceSequence);
    fenceCovers = stopsSent.load();
    return fenceId;
}

void PacketParserNixo::processResponseWithoutSlot(int id) {
    std::uint64_t covers = 0;
    {
        std::lock_guard<std::mutex> lock(fenceMutex);
        if (id != fenceId) return;  // an earlier fence: a later one covers its stops
        covers = fenceCovers;
    }
    settleStopsTo(covers);
}

// An acknowledgement beyond the stops sent (one of a stop settled without it,
// arriving after all) counts for no later stop.
void PacketParserNixo::processAcquireStopAck(int length) {
    PelmoraPacketParser::processAcquireStopAck(length);
    std::uint64_t acked = stopsAcked.load();
    while (acked < stopsSent.load() && !stopsAcked.compare_exchange_weak(acked, acked + 1)) {
    }
    if (stopsAcknowledged()) streamUnbounded = false;
}

void PacketParserNixo::processError(int length) {
    if (length != 2) {
        // Malformed: reported, consumed whole so the framing holds.
        qdu::write_throw_site(__FILE__, __LINE__, "processError: Error size!=2.");
        skipPayload(length);
        return;
    }
    std::uint8_t code[2];
    readPayload(code, 2);
    if (getLe16(code) <= 7) hwOverflow = true;
}

// The payload is the start mask the device took (bit i: stimulus i).
void PacketParserNixo::processStimulusNotify(int length) {
    if (length < 2) {
        skipPayload(length);
        return;
    }
    std::uint8_t payload[2];
    readPayload(payload, 2);
    skipPayload(length - 2);
    std::lock_guard<std::mutex> channels(channelsMutex);
    if (!acquiring.load() || !stopsAcknowledged() || channelIndex >= hardware.getChannelCount() ||
        std::size_t(channelIndex) >= hardware.channels.size())
        return;
    const std::uint32_t fresh = getLe16(payload) & ~markedStarts.fetch_or(getLe16(payload));
    if (fresh != 0) hardware.channels[std::size_t(channelIndex)].notifyStimulusStarted(fresh);
    unmarkedStarts &= ~std::uint32_t(getLe16(payload));
    // A stop sent before this notify was parsed: the device stopped at this
    // row or after it.
    for (unsigned i = 0; i < 32; ++i) {
        DeferredStop& d = deferredStops[i];
        if (!(fresh & (1u << i)) || !d.due) continue;
        const std::uint64_t at = std::max(d.at, streamRows.load());
        for (int c : d.channels)
            if (c >= 0 && std::size_t(c) < hardware.channels.size())
                hardware.channels[std::size_t(c)].stopStimulusAt(int(i), at, d.finishToo);
        d = DeferredStop{};
    }
}

void PacketParserNixo::processSampleData(int length) {
    std::uint8_t payload[kMaxPayloadBytes];
    readPayload(payload, length);
    std::lock_guard<std::mutex> channels(channelsMutex);
    sampleWordsParsed.fetch_add(std::uint64_t(length / 2));
    if (acquiring.load() && !stopsAcknowledged() && !packetWaiting()) streamUnbounded = true;
    if (!acquiring.load() || !stopsAcknowledged() || channelIndex >= hardware.getChannelCount() ||
        std::size_t(channelIndex) >= hardware.channels.size())
        return;
    streamRows.fetch_add(std::uint64_t(length / 2));
    AcquisitionChannel& channel = hardware.channels[std::size_t(channelIndex)];
    const bool reverse = bitReverse.load();
    {
        std::lock_guard<std::mutex> lock(*channel.mutex);
        const int count = length / 2;
        std::int16_t words[kMaxPayloadBytes / 2];
        for (int k = 0; k < count; ++k) {
            const std::uint16_t word = getLe16(payload + 2 * k);
            words[k] = static_cast<std::int16_t>(reverse ? reverseBits(word) : word);
        }
        // Each sample queues at most one value: a packet that fits the queue
        // whole cannot overflow it and goes in as one batch. Otherwise the
        // samples go one by one up to the one that overflows.
        if (!channel.overflow.load() && channel.sampleQueue.size() + std::size_t(count) <= channel.capacity.load()) {
            channel.pushSamples(words, std::size_t(count));
        } else {
            for (int k = 0; k < count && !channel.overflow.load(); ++k) channel.pushSample(words[k]);
        }
    }
    channel.notifyReaders();
}

}  // namespace DariduzUVO
