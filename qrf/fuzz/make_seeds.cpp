// Writes the fuzz target's seed corpus: a few small valid capture files of both
// frame versions, finalized and not, into the folder given as the only argument.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <cmath>

#include "qrf_file.h"
#include "qrf_writer.h"

namespace {

void write_seed(const std::filesystem::path &folder, const std::string &name, unsigned version,
                std::uint16_t channels, std::uint32_t per_frame, std::uint32_t samples, bool finalize, int shape)
{
    auto file = std::make_unique<qrf_memory_file>();
    // The storage pointer is taken before the file moves into the writer, because the local
    // pointer is empty afterwards and the bytes are still needed below.
    auto storage = file->shared_storage();
    std::vector<std::uint8_t> bytes;
    {
        qrf_writer writer(std::move(file), version, channels, 1, 1e-4, 16, per_frame);
        writer.add_metadata(1, "2026-01-01 00:00", 16);
        writer.add_metadata(4096, "protocol", 8);
        writer.set_channel_label(0, "Vm", 2);
        writer.start_writing_frames();
        // The seed depends only on shape and channels, so a rerun repeats the same draws: shape 1
        // with one channel seeds 132.
        std::mt19937 gen(static_cast<unsigned>(shape * 131 + channels));
        std::normal_distribution<double> noise(0.0, shape == 0 ? 8.0 : 2000.0);
        for (std::uint16_t c = 0; c < channels; ++c) {
            std::vector<std::int16_t> s(samples);
            // Shape 2 ignores the noise and alternates -32768 at even indexes with 32767 at odd
            // ones, so neighbours differ by 65535, more than a signed 16-bit value can hold.
            for (std::uint32_t i = 0; i < samples; ++i)
                s[i] = shape == 2 ? static_cast<std::int16_t>((i % 2) ? 32767 : -32768)
                                  : static_cast<std::int16_t>(std::lround(noise(gen)));
            writer.write_samples(c, s.data(), samples);
        }
        if (finalize)
            writer.finalize();
        else
            while (writer.queued_frames(0) > 1)
                std::this_thread::yield(); // the writer thread stores the complete frames
        // The snapshot copies the bytes under the storage lock, which the memory file's own writes
        // also take, so it cannot catch a write halfway.
        bytes = storage->snapshot(); // an unfinalized seed is taken before the writer closes
    }
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    // No sample count is a multiple of its frame size, so every seed has samples left over: 150 at
    // 64 per frame leaves 22, 2500 at 2100 leaves 400, 40 at 16 leaves 8.
    write_seed(folder, "v1_two_channels.qrf", 1, 2, 64, 150, true, 0);
    write_seed(folder, "v1_blocks.qrf", 1, 1, 2100, 2500, true, 1);
    write_seed(folder, "v1_extremes.qrf", 1, 3, 16, 40, true, 2);
    write_seed(folder, "v0_two_channels.qrf", 0, 2, 64, 150, true, 0);
    write_seed(folder, "v0_noise.qrf", 0, 1, 300, 700, true, 1);
    write_seed(folder, "v1_unfinalized.qrf", 1, 2, 32, 100, false, 0);
    return 0;
}
