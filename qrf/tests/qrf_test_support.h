// Helpers shared by the capture-file tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora_qrf.h"
#include "qrf_file.h"
#include "qrf_reader.h"
#include "qrf_writer.h"
#include "temp_paths.h"

namespace qrf_test {

// Runs the test inside a fresh temporary directory so files can be named bare.
class temp_dir_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = pelmora_test::makeTempDir("qrf_test_");
        ASSERT_FALSE(dir_.empty());
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_, previous_;
};

// Per-channel sample streams.
using channels_t = std::vector<std::vector<std::int16_t>>;

inline std::vector<std::int16_t> random_samples(std::size_t n, std::uint32_t seed, int lo = -32768, int hi = 32767)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<std::int16_t> out(n);
    for (auto &v : out)
        v = static_cast<std::int16_t>(dist(gen));
    return out;
}

struct memory_capture {
    std::shared_ptr<qrf_memory_file::storage> storage;
    std::vector<std::uint8_t> bytes() const { return storage->snapshot(); }
};

// Writes a whole capture into memory: every channel in blocks of `block` samples, round-robin.
inline memory_capture write_capture(unsigned version, const channels_t &data, std::uint32_t per_frame,
                                    std::size_t block = 1000, bool finalize = true,
                                    const std::vector<std::pair<std::uint32_t, std::string>> &metadata = {})
{
    auto file = std::make_unique<qrf_memory_file>();
    memory_capture capture{file->shared_storage()};
    qrf_writer writer(std::move(file), version, static_cast<std::uint16_t>(data.size()), 1, 1e-4, 16, per_frame);
    for (const auto &[id, text] : metadata)
        writer.add_metadata(static_cast<int>(id), text.data(), static_cast<int>(text.size()));
    writer.start_writing_frames();
    std::size_t longest = 0;
    for (const auto &ch : data)
        longest = std::max(longest, ch.size());
    for (std::size_t at = 0; at < longest; at += block)
        for (std::size_t c = 0; c < data.size(); ++c)
            if (at < data[c].size())
                writer.write_samples(static_cast<int>(c), data[c].data() + at,
                                     static_cast<std::uint32_t>(std::min(block, data[c].size() - at)));
    if (finalize) {
        EXPECT_EQ(writer.finalize(), QRF_OK);
    }
    return capture;
}

inline std::unique_ptr<qrf_reader> open_bytes(std::vector<std::uint8_t> bytes)
{
    return std::make_unique<qrf_reader>(std::make_unique<qrf_memory_file>(std::move(bytes)), "memory");
}

inline std::vector<std::int16_t> read_all(qrf_reader &reader, int channel, int *status = nullptr)
{
    std::vector<std::int16_t> out(static_cast<std::size_t>(reader.header().total_samples));
    const int s = reader.read(channel, 0, static_cast<std::uint32_t>(out.size()), out.data());
    if (status)
        *status = s;
    return out;
}

inline std::uint64_t le_at(const std::vector<std::uint8_t> &b, std::size_t at, unsigned bytes)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i)
        v |= std::uint64_t(b.at(at + i)) << (8 * i);
    return v;
}

} // namespace qrf_test
