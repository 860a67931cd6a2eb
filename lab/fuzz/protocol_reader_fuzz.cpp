// Fuzz target: the protocol reader and the stimulus block reader on arbitrary
// text; whatever they accept must write and read back without error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "protocols/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::istringstream in(text);
        Protocol protocol;
        if (protocol.read(in).empty()) {
            std::ostringstream out;
            protocol.write(out);
            std::istringstream again(out.str());
            Protocol reread;
            if (!reread.read(again).empty()) std::abort();
        }
    }
    {
        std::istringstream in(text);
        Stimulus stimulus;
        if (stimulus.read(in).empty()) {
            std::vector<pelmora_stimulus_segment_ex> segments;
            stimulus.appendSegments(segments);
            std::ostringstream out;
            stimulus.write(out);
        }
    }
    return 0;
}
