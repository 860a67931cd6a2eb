// The header record's settings and the ABF 1.83 file layout they are written in.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "abffio.h"

namespace pelmora::abf {

inline constexpr std::size_t kFileHeaderSize = 6144;  // ABF 1.8x header
inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kDataStart = kFileHeaderSize;
inline constexpr float kFileVersion = 1.83f;
inline constexpr float kDiskAdcRange = 10.0f;
inline constexpr std::int32_t kDiskAdcResolution = 32768;
inline constexpr std::int32_t kDefaultEpisodeSamples = 8192;

struct ChannelSettings {
    std::string name, units;
    double factor = 1;  // user units per count
    double offset = 0;  // user units
    float displayAmplification = 1, displayOffset = 0;
    float lowpass = 100000, highpass = 0;
    std::int16_t logical = 0;  // from the record's map, informative
};

struct Settings {
    int channels = 1;
    std::array<int, ABF_ADC_COUNT> sequence{};  // physical channel at each row position
    double intervalUs = 100;                    // between two samples of one channel
    std::int32_t episodeSamples = kDefaultEpisodeSamples;
    std::array<ChannelSettings, ABF_ADC_COUNT> adc{};  // by physical channel
};

using RecordBytes = std::span<std::uint8_t, ABF_HEADER_RECORD_SIZE>;
using ConstRecordBytes = std::span<const std::uint8_t, ABF_HEADER_RECORD_SIZE>;

void initializeRecord(RecordBytes record);
// ABF_SUCCESS, or ABF_EBADHEADER when the record describes no file this library writes.
int parseSettings(ConstRecordBytes record, Settings& out);
// True when two settings sample the same channels in the same order.
bool sameLayout(const Settings& a, const Settings& b);

void initializeScope(const Settings& s, std::span<std::uint8_t, ABF_SCOPE_RECORD_SIZE> scope);

struct FileStamp {
    std::int32_t date = 0;  // yyyymmdd
    std::int32_t time = 0;  // seconds since midnight
    std::int16_t ms = 0;
};
FileStamp localStampNow();

// Where the sections after the samples lie, in 512-byte blocks.
struct SectionPlacement {
    std::int32_t scopeBlock = 0, annotationBlock = 0;
    std::uint64_t end = 0;  // bytes of the whole file
};
SectionPlacement placeSections(std::uint64_t samples, bool hasScope, std::size_t annotationBytes);

std::vector<std::uint8_t> encodeAnnotations(const std::vector<std::string>& texts);

struct FileContent {
    const Settings* settings = nullptr;
    FileStamp stamp;
    std::uint64_t samples = 0;
    SectionPlacement placement;
    bool hasScope = false;
    std::size_t annotations = 0;
};
std::array<std::uint8_t, kFileHeaderSize> encodeFileHeader(const FileContent& c);

}  // namespace pelmora::abf
