// The packet parser of a Nixo amplifier: Sample Data feeds channel 0 while an
// acquisition runs, Error packets with codes 0..7 mark a hardware overflow.
// The flags are written by the acquisition calls and read by the parser
// thread and the queries, so they are atomics.
#pragma once

#include <atomic>
#include <mutex>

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
    void setBitReverse(bool value) { bitReverse = value; }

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
    void processError(int length) override;
    void processSampleData(int length) override;
    // A stimulus started inside the stream: the channel follows it from the next sample.
    void processStimulusNotify(int length) override;
};

}  // namespace DariduzUVO
