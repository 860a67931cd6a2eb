// Fuzz target: the playback page's scan of the protocol text a capture file
// stores (metadata item 4096). The scan takes any text; its delta_y values
// and steps come in pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "file_conversion/playback_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const PlaybackProtocol p = scan_playback_protocol(std::string(reinterpret_cast<const char*>(data), size));
    if (p.deltaValues.size() != p.deltaSteps.size()) std::abort();
    return 0;
}
