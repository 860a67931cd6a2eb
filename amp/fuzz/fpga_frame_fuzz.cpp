// Fuzz target: an FPGA amplifier's sample stream through the parse thread's
// frame decoding, in the frame geometry of each FPGA model (slots per frame =
// channels, frame headers on the models that send them, 128 or 3072 samples
// per slot). The first byte picks the model and the start options, the
// second the size of the pieces the stream arrives in; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CircularBuffer.h"
#include "fuzz_models.h"
#include "src/acquisition/acquire_parse_thread.h"
#include "src/acquisition/acquisition_channel.h"

using namespace DariduzUVO;

namespace {

bool headerModel(int model) {
    return model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_GORLANDE || model == PELMORA_HW_MODEL_MERIDO ||
           model == PELMORA_HW_MODEL_BELNOR || model == PELMORA_HW_MODEL_OBRIVAN;
}

// An amplifier of the geometry whose channels take samples and whose stimuli
// hold at 0 V, as a driver's do.
class StreamingAmplifier final : public testing::FakeHardware {
public:
    explicit StreamingAmplifier(const pelmora_fuzz::Geometry& g)
        : FakeHardware({.model = g.model, .nchans = g.nchans, .nstimuli = g.nstimuli, .nsources = g.nsources,
                        .ngains = g.ngains}) {
        for (int c = 0; c < g.nchans; ++c) channels[static_cast<std::size_t>(c)].channel = c;
        for (AcquisitionChannel& ch : channels) ch.updateDownsample();
    }
    double getStimulusHold(int) override { return 0.0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kModels = std::size(pelmora_fuzz::kGeometries);
    static std::vector<std::unique_ptr<StreamingAmplifier>> amplifiers = [] {
        std::vector<std::unique_ptr<StreamingAmplifier>> all;
        for (const auto& g : pelmora_fuzz::kGeometries) all.push_back(std::make_unique<StreamingAmplifier>(g));
        return all;
    }();
    if (size < 2) return 0;
    const std::uint8_t options = data[0];
    const std::size_t piece = 1 + data[1];
    data += 2;
    size -= 2;

    const pelmora_fuzz::Geometry& g = pelmora_fuzz::kGeometries[options % kModels];
    StreamingAmplifier& hw = *amplifiers[options % kModels];
    for (AcquisitionChannel& ch : hw.channels) {
        ch.reset();
        ch.configureAcquire(false, true, false, 1);
        ch.setRunning(true);
    }
    const bool header = headerModel(g.model);
    const unsigned samplesPerSlot = g.model == PELMORA_HW_MODEL_ZUK && (options & 0x80) ? 3072 : 128;

    std::mutex ringMutex;
    std::condition_variable ringCondition;
    CircularBuffer ring(1);
    AcquireParseThread parser(hw, ringMutex, ringCondition, ring, [] { return 1u; });
    parser.start(g.nchans, header, header ? 6 : 2, samplesPerSlot, (options & 0x40) != 0, (options & 0x20) != 0);
    for (std::size_t at = 0; at < size && !parser.hwOverflowDetected(); at += piece)
        parser.parse(data + at, std::min(piece, size - at));
    parser.channelDecoupler().flush();
    for (AcquisitionChannel& ch : hw.channels) ch.finish();
    parser.push_sample_notifications(true);
    return 0;
}
