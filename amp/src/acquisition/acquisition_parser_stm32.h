// The packet stream of the STM32-based Veska, variant 1: little-endian header
// words, each a block marker (high byte 0xFF, low byte the stream position)
// or the opening of a data packet of packetSize payload bytes for the stream
// position the header names. The payload is big-endian words: a 4-bit tag
// and a 12-bit sample; the tag of word 1 is the packet's sequence number.
// A block (the data packets between two markers) is decoded into samples of
// its channel when the next marker arrives.
//
// The parse thread (AcquireParseThread) owns one and feeds it under the raw-ring
// lock; it takes each block's channel lock itself and wakes that channel's
// readers after releasing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace DariduzUVO {

class Hardware;

class Stm32StreamDecoder {
public:
    static constexpr std::uint32_t kPacketSize = 32;
    static constexpr std::uint32_t kSamplesPerPosition = 1;
    static constexpr std::uint32_t kQueueLimit = 0x40000;

    explicit Stm32StreamDecoder(Hardware& hardware);

    // Consumes every byte (a header split between calls is kept); returns count.
    std::size_t parse_stm32_v1(const std::uint8_t* bytes, std::size_t count);
    // Decodes the block of the latest block marker.
    void flush_stm32_block();
    // A new acquisition: no packet in progress; unfinished blocks survive.
    void start();

    std::uint32_t stm32QueueLimit = kQueueLimit;
    std::uint32_t stm32PacketSize = kPacketSize;
    std::uint32_t stm32SamplesPerPosition = kSamplesPerPosition;
    std::uint32_t stm32BytesLeft = 0;
    std::uint32_t stm32Header = 0;
    std::vector<std::vector<std::uint8_t>> packets;
    int stm32BlockPosition = -1;
    // Blocks decoded so far, those of no channel included.
    std::uint64_t blocksDecoded = 0;

private:
    bool validChannel(int channel) const;
    int sequenceOf(const std::vector<std::uint8_t>& packet) const { return packet.size() > 2 ? packet[2] >> 4 : 0; }

    Hardware& hardware;
    std::uint8_t headerByte = 0;
    bool headerHalf = false;
};

}  // namespace DariduzUVO
