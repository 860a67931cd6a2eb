// Fuzz target: an arbitrary device byte stream through the packet parser
// (in pieces, as transfers bring it), the transport's credit scanner and the
// STM32 block decoder. Nothing may read past a payload or a slot.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "hardware.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/acquisition/acquisition_parser_stm32.h"
#include "src/hardware_nixo/hardware_nixo_usb.h"
#include "src/pelmora_packet/pelmora_packet.h"

using namespace DariduzUVO;

namespace {

struct Credits : BufferCreditReceiver {
    long total = 0;
    void receiveCredit(int buffer, int words) override { total += buffer + words; }
};

// Eight channels that take samples, for the block decoder.
class Channels final : public Hardware {
public:
    // The channel count and the records are filled together and must agree, since getQueue checks
    // an index against both.
    Channels() : Hardware(0) {
        hw_props.nchans = 8;
        for (int c = 0; c < 8; ++c) {
            channels.emplace_back(this);
            channels.back().channel = c;
            channels.back().reset();
            channels.back().configureAcquire(false, true, true, 1);
        }
    }
    int getAcquireError(int) override { return 0; }
    void startAcquire(int, bool, bool, bool, bool, bool) override {}
    void stopAcquire() override {}
    bool isAcquiring() override { return true; }
    bool isAcquireContinuous() override { return true; }
    void setTelegraphEnable(bool) override {}
    void applyTelegraph(int) override {}
    double getStimulusHold(int) override { return 0.0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks a size from 1 to 64: 0 gives 1, and 200 gives 200 % 64 + 1 = 9. It
    // cannot be 0, which would keep the loops below from advancing. The byte is then dropped, so a
    // one-byte input runs them with no data.
    const std::size_t piece = 1 + data[0] % 64;  // transfer size
    ++data;
    --size;

    CircularBuffer ring(8192);
    Credits credits;
    PelmoraPacketParser parser(ring, credits, false);
    std::vector<int> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(parser.reserveRequesterID());
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        // Parsing after each piece lets a packet end in a later piece than it began in. A refused
        // write ends only this feed; the two below still get the whole input.
        if (!ring.write(data + at, n)) break;
        parser.parseAvailable();
    }
    char answer[4];
    for (int id : ids) parser.waitForResponse(id, answer, 4, 0);

    // Built once and kept between inputs, so its credit state is reset first; otherwise a scan
    // would start from what the input before it left.
    static NixoUsb transport(true);
    transport.resetCreditState();
    for (std::size_t at = 0; at < size; at += piece) transport.scanCredits(data + at, std::min(piece, size - at));

    static Channels hw;
    Stm32StreamDecoder decoder(hw);
    for (std::size_t at = 0; at < size; at += piece) decoder.parse_stm32_v1(data + at, std::min(piece, size - at));
    decoder.flush_stm32_block();
    // hw outlives the input too, so queued samples and the overflow mark are removed here, after
    // the flush, to keep them from the next input.
    for (AcquisitionChannel& c : hw.channels) {
        std::lock_guard<std::mutex> lock(*c.mutex);
        c.rawQueue.clear();
        c.sampleQueue.clear();
        c.overflow = false;
    }
    return 0;
}
