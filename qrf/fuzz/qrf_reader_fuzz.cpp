// Fuzz target: open an arbitrary byte string as a capture file and read every channel.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qrf_file.h"
#include "qrf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    qrf_reader reader(std::make_unique<qrf_span_file>(data, size), "fuzz");
    if (reader.status() != 0)
        return 0;
    const std::uint64_t total = reader.header().total_samples;
    std::vector<std::int16_t> out(4096);
    for (int c = 0; c < reader.header().channels && c < 64; ++c) {
        // Whole frames in chunks, bounded so that a huge stated total cannot stall the run.
        for (std::uint64_t at = 0; at < total && at < (1u << 20); at += out.size()) {
            const std::uint64_t n = total - at < out.size() ? total - at : out.size();
            if (reader.read(c, at, static_cast<std::uint32_t>(n), out.data()) != 0)
                break;
        }
        if (total > 0)
            reader.read(c, total - 1, 1, out.data());
    }
    return 0;
}
