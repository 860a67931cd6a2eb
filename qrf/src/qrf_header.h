// The in-memory header of a capture file, its byte form, and the bit-width
// functions both frame codecs use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct qrf_metadata_entry {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
};

struct qrf_file_header {
    std::uint8_t version = 1;
    std::uint16_t channels = 0;
    std::uint8_t rate_flag = 0;
    double period_or_rate = 0.0;
    std::uint8_t bits_per_sample = 16;
    std::uint64_t total_samples = 0;
    std::uint32_t samples_per_frame = 0;
    std::uint64_t index_offset = 0;
    std::vector<qrf_metadata_entry> metadata;
    std::vector<double> scales;
    std::vector<std::string> labels; // full length; only the file copy is cut to 255 bytes
};

// Bits that hold x in two's complement, sign bit included (0 -> 1, -1 -> 1, 1 -> 2).
inline unsigned signed_bit_width(std::int32_t x)
{
    const std::uint32_t v = static_cast<std::uint32_t>(x ^ (x >> 31));
    return v == 0 ? 1u : 1u + (32u - static_cast<unsigned>(__builtin_clz(v)));
}
// As signed_bit_width, but 0 takes no bits.
inline unsigned compact_signed_bit_width(std::int32_t x) { return x == 0 ? 0u : signed_bit_width(x); }

// The header bytes a writer puts at offset 0: fixed fields, metadata block in the
// form of the header's version, channel table.
std::vector<std::uint8_t> qrf_serialize_header(const qrf_file_header &header);

enum class qrf_header_status {
    ok,
    bad_magic,
    bad_version,
    truncated,     // the file ends inside the header
    inconsistent,  // a field contradicts the others (no frame size with samples, ...)
};

struct qrf_header_parse {
    qrf_header_status status = qrf_header_status::truncated;
    std::uint64_t data_start = 0;     // offset of frame 0 when status is ok
    bool metadata_size_mismatch = false;
};

class qrf_file;
// Reads the header from offset 0 of the file; every length is checked against the file size.
qrf_header_parse qrf_parse_header(qrf_file &file, qrf_file_header &header);
