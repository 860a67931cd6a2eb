/*
 * Cuts a byte stream into headers and packets and turns each block of packets into 12-bit samples
 * for one channel. Parsing only collects packets; the next marker triggers the decoding, so a
 * block reaches its readers one marker late. Framing state is kept in members, which lets the
 * input be split at any byte. Both steps lock the channel's mutex themselves, so a caller must not
 * hold it.
 */
#include "src/acquisition/acquisition_parser_stm32.h"

#include <mutex>

#include "hardware.h"
#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO {

Stm32StreamDecoder::Stm32StreamDecoder(Hardware& hw) : hardware(hw) {}

void Stm32StreamDecoder::start() {
    // With no payload owed and no half header, the next byte is read as the low byte of a header.
    stm32BytesLeft = 0;
    stm32Header = 0;
    headerHalf = false;
}

bool Stm32StreamDecoder::validChannel(int channel) const {
    return channel >= 0 && channel < hardware.getChannelCount() && std::size_t(channel) < hardware.channels.size();
}

std::size_t Stm32StreamDecoder::parse_stm32_v1(const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        while (i < count && stm32BytesLeft == 0) {
            if (!headerHalf) {
                headerByte = bytes[i++];
                headerHalf = true;
                continue;
            }
            headerHalf = false;
            stm32Header = std::uint32_t(headerByte | (bytes[i++] << 8));
            if ((stm32Header >> 8) == 0xFF) {
                const int position = int(stm32Header & 0xFF);
                const int c = hardware.getStreamChannel(position);
                if (validChannel(c)) {
                    AcquisitionChannel& channel = hardware.channels[std::size_t(c)];
                    std::lock_guard<std::mutex> lock(*channel.mutex);
                    channel.stimulusStarted(0);
                }
                // Decodes the previous block, so it must run before stm32BlockPosition takes the
                // new marker's position.
                flush_stm32_block();
                stm32BlockPosition = position;
            } else {
                stm32BytesLeft = stm32PacketSize;
            }
        }
        const std::size_t take = std::min<std::size_t>(count - i, stm32BytesLeft);
        if (take == 0) continue;
        // Payload that is not kept, such as any before the first marker, is still consumed below
        // so that the next header is found.
        const bool keep = validChannel(hardware.getStreamChannel(int(stm32Header))) && !packets.empty();
        for (std::size_t k = 0; k < take && keep; ++k) {
            packets.back().push_back(bytes[i + k]);
            if (packets.back().size() == stm32PacketSize) {
                // A repeated packet of one sequence number replaces the earlier one.
                if (packets.size() >= 2 && sequenceOf(packets[packets.size() - 2]) == sequenceOf(packets.back())) {
                    packets[packets.size() - 2] = std::move(packets.back());
                    packets.back().clear();
                } else {
                    packets.emplace_back();
                }
            }
        }
        i += take;
        stm32BytesLeft -= std::uint32_t(take);
    }
    return count;
}

void Stm32StreamDecoder::flush_stm32_block() {
    ++blocksDecoded;
    if (!packets.empty()) packets.pop_back();  // the unfinished one
    const int c = hardware.getStreamChannel(stm32BlockPosition);
    if (validChannel(c)) {
        AcquisitionChannel& channel = hardware.channels[std::size_t(c)];
        {
            std::lock_guard<std::mutex> lock(*channel.mutex);
            for (std::uint32_t o = 0; o + 1 < stm32PacketSize; o += 2) {
                // p stops at the last packet not numbered after s, so a gap repeats the packet
                // before it. With four samples per position and packets 0 and 2, samples 0 and 1
                // use packet 0, samples 2 and 3 packet 2.
                std::size_t p = 0;
                for (std::uint32_t s = 0; s < stm32SamplesPerPosition; ++s) {
                    if (channel.overflow.load() || channel.sampleQueue.size() > stm32QueueLimit) {
                        channel.overflow = true;
                        break;
                    }
                    while (p + 1 < packets.size() && std::uint32_t(sequenceOf(packets[p + 1])) <= s) ++p;
                    // The mask drops the tag: bytes 0x3A and 0xBC give 0xABC, or 2748. A block
                    // without a finished packet repeats the last raw sample.
                    int sample;
                    if (packets.empty())
                        sample = channel.lastRawSample.load() & 0x0FFF;
                    else
                        sample = ((packets[p][o] << 8) | packets[p][o + 1]) & 0x0FFF;
                    channel.pushSample(std::int16_t(sample));
                }
            }
        }
        channel.notifyReaders();
    }
    packets.clear();
    packets.emplace_back();
}

}  // namespace DariduzUVO
