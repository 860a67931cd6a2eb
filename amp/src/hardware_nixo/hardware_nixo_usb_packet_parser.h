// The packet parser of a Nixo amplifier: Sample Data feeds channel 0 while an
// acquisition runs, Error packets with codes 0..7 mark a hardware overflow.
// The flags are written by the acquisition calls and read by the parser
// thread and the queries, so they are atomics.
//
// The device acknowledges each stop behind every sample it sent before it and
// sends no sample after it until the next start. Until every stop sent is
// settled, what the parser reads belongs to a stream that has ended: its
// Sample Data and Stimulus Notify are dropped, so that a start never takes
// them for its own. A stop is settled by an acknowledgement, or, where that
// was lost on its way, by the device's answer to the read queued behind it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "src/pelmora_packet/pelmora_packet.h"

namespace DariduzUVO {

class HardwareNixo;

class PacketParserNixo : public PelmoraPacketParser {
public:
    // start false: no thread (tests drive parseAvailable themselves).
    PacketParserNixo(HardwareNixo& hardware, CircularBuffer& receiveRing, BufferCreditReceiver& creditReceiver,
                     bool start = true);
    ~PacketParserNixo() override;

    void startAcquire(bool continuous, bool internalAcquire);
    void stopAcquire();

    // Called once a stop has been queued for the device, before the next start.
    void noteStopSent() { stopsSent.fetch_add(1); }
    // A read request to queue behind the stops sent so far: the requester id
    // it carries (outside the ids of the callers' reads). The device answers
    // requests in order, behind everything it sent before: once its answer
    // is parsed, so is what the device sent before those stops took effect,
    // and they are settled though their acknowledgements were lost.
    std::uint16_t fenceStops();
    // Every stop sent so far is settled: whatever the device sent before them
    // has been read, and their acknowledgements were lost.
    void settleStops();
    // Every stop sent is settled: the stream read now is current.
    bool stopsAcknowledged() const { return stopsAcked.load() >= stopsSent.load(); }
    // Sample Data of the running acquisition was dropped with nothing left in
    // the ring that could settle the stops: the device streams while the
    // parser still waits for the end of the stream before it, and the
    // acquisition's samples are being lost. Cleared when the stops settle
    // (what was dropped then belonged to the stream before) and by every
    // start and stop.
    std::atomic<bool> streamUnbounded{false};

    // The stream starts with the stimuli of mask playing (0: none): every
    // channel follows them from the first sample, and a Stimulus Notify for
    // one of them marks no second start.
    void markStreamStart(std::uint32_t mask);
    // The stimuli of mask stop, or start anew inside the stream: the next
    // Stimulus Notify that names one of them marks its start.
    void forgetStarts(std::uint32_t mask) { markedStarts.fetch_and(~mask); }
    void setBitReverse(bool value) { bitReverse = value; }

    // A start inside the running stream was sent for the stimuli of mask:
    // their Stimulus Notify is still to come.
    void noteStartSent(std::uint32_t mask);
    // Stimulus `index` was stopped on the device: the channels of `driven`
    // follow it from the stream row that the host had received when the stop
    // was sent (the rows taken and those still in the receive ring, given
    // wordsReceived, the transport's count of sample words received), and
    // are then finished with finishToo. A stop of a start whose Stimulus
    // Notify has not been parsed yet acts when it is: the start plays from
    // its notify up to that row, at the latest there.
    void followStimulusStop(int index, const std::set<int>& driven, bool finishToo, std::uint64_t wordsReceived);

    HardwareNixo& hardware;
    int channelIndex = 0;
    std::atomic<bool> acquiring{false};
    std::atomic<bool> continuous{false};
    std::atomic<bool> internalAcquire{false};
    std::atomic<bool> hwOverflow{false};
    std::atomic<bool> swOverflow{false};
    std::atomic<bool> bitReverse{false};
    // Held while a Sample Data packet is pushed into a channel; whoever
    // rebuilds the channel list takes it too. Taken before a channel lock.
    std::mutex channelsMutex;

protected:
    void processAcquireStopAck(int length) override;
    // The answer to a fence settles the stops sent before it.
    void processResponseWithoutSlot(int id) override;
    void processError(int length) override;
    void processSampleData(int length) override;
    // A stimulus started inside the stream: the channel follows it from the next sample.
    void processStimulusNotify(int length) override;

private:
    // The stream row that the device has reached as far as the host knows
    // (under channelsMutex).
    std::uint64_t rowsKnown(std::uint64_t wordsReceived) const;
    void clearStarts();

    void settleStopsTo(std::uint64_t count);

    std::atomic<std::uint64_t> stopsSent{0};
    // The fence last queued: its requester id and the stops sent before it.
    std::mutex fenceMutex;
    std::uint16_t fenceId = 0;
    std::uint64_t fenceCovers = 0;
    unsigned fenceSequence = 0;
    std::atomic<std::uint64_t> stopsAcked{0};
    // Stimuli (bit i: stimulus i) whose start in this stream is marked.
    std::atomic<std::uint32_t> markedStarts{0};
    // Sample words of every Sample Data packet parsed since the parser was built.
    std::atomic<std::uint64_t> sampleWordsParsed{0};
    // Rows of the running stream taken so far (written under channelsMutex).
    std::atomic<std::uint64_t> streamRows{0};
    // Under channelsMutex: starts sent inside the stream whose notify is to
    // come, and the stops that wait for it (bit i: stimulus i).
    std::uint32_t unmarkedStarts = 0;
    struct DeferredStop {
        bool due = false;
        std::uint64_t at = 0;
        bool finishToo = false;
        std::set<int> channels;
    };
    std::array<DeferredStop, 32> deferredStops;
};

}  // namespace DariduzUVO
