// Shared helpers of the ABFFIO tests: records as the export fills them, files
// read back as bytes, and a temporary folder per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "abf_bytes.h"
#include "abffio.h"
#include "temp_paths.h"

namespace abftest {

using pelmora::abf::getF32;
using pelmora::abf::getI16;
using pelmora::abf::getI32;
using pelmora::abf::getU32;
using pelmora::abf::putF32;
using pelmora::abf::putI16;
using pelmora::abf::putI32;

inline std::span<std::uint8_t> bytes(ABFFileHeader& h) { return std::span<std::uint8_t>(h.bytes); }

// An initialised record of n channels of scale `scale` A per count in pA,
// sampled every `intervalUs` per channel, named "C0", "C1", ...
inline ABFFileHeader record(int n, double scale = 1e-12, float intervalUs = 100.0f) {
    ABFFileHeader h{};
    ABFH_Initialize(&h);
    putI16(bytes(h), ABFH_NUM_CHANNELS, static_cast<std::int16_t>(n));
    putF32(bytes(h), ABFH_SEQUENCE_INTERVAL, intervalUs);
    putF32(bytes(h), ABFH_ADC_RANGE, 1.0f);
    putI32(bytes(h), ABFH_ADC_RESOLUTION, 1);
    for (int i = 0; i < n; ++i) {
        const auto u = static_cast<std::size_t>(i);
        putI16(bytes(h), ABFH_SAMPLING_SEQ + 2 * u, static_cast<std::int16_t>(i));
        putF32(bytes(h), ABFH_PROGRAMMABLE_GAIN + 4 * u, static_cast<float>(1 / (scale * 1e12)));
        const std::string name = "C" + std::to_string(i);
        std::memcpy(h.bytes + ABFH_CHANNEL_NAME + 10 * u, name.c_str(), name.size() + 1);
        std::memcpy(h.bytes + ABFH_UNITS + 8 * u, "pA", 3);
    }
    return h;
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::int16_t sampleAt(const std::vector<std::uint8_t>& file, std::size_t index) {
    return getI16(file, 6144 + 2 * index);
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = pelmora_test::tempPath(
            "abffio_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

}  // namespace abftest
