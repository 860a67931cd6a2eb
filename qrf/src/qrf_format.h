// Every field width, offset and constant of the capture-file format, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrf_format {

// Container (little-endian, packed).
inline constexpr char magic[6] = {'Q', 'R', 'F', 'a', 'v', 'e'};
inline constexpr std::size_t magic_size = 6;

inline constexpr std::uint64_t offset_magic = 0;            // 6 bytes
inline constexpr std::uint64_t offset_version = 6;          // uint8
inline constexpr std::uint64_t offset_channels = 7;         // uint16
inline constexpr std::uint64_t offset_rate_flag = 9;        // uint8
inline constexpr std::uint64_t offset_period_or_rate = 10;  // float64
inline constexpr std::uint64_t offset_bits_per_sample = 18; // uint8
inline constexpr std::uint64_t offset_total_samples = 19;   // uint64, patched at finalize
inline constexpr std::uint64_t offset_samples_per_frame = 27; // uint32
inline constexpr std::uint64_t offset_index_offset = 31;    // uint64, patched at finalize
inline constexpr std::uint64_t offset_metadata = 39;        // metadata block
inline constexpr std::uint64_t fixed_header_size = 39;

// Metadata block.
inline constexpr std::uint32_t metadata_total_size_bytes = 4;  // uint32 total (v1) or length (v0)
inline constexpr std::uint32_t metadata_count_bytes = 4;       // uint32 count (v1)
inline constexpr std::uint32_t metadata_item_header_bytes = 8; // uint32 id + uint32 length (v1)
inline constexpr std::uint32_t metadata_id_reserved = 65535;   // refused on add; id of a v0 item

// Channel table entry: float64 scale, uint8 label length, label bytes.
inline constexpr std::uint32_t channel_entry_fixed_bytes = 9;
inline constexpr std::size_t label_max_bytes = 255;

// Frame: one uint32 end offset per channel, then the channel data.
inline constexpr std::uint32_t frame_table_entry_bytes = 4;

// Frame index: uint32 count, then uint64 offsets.
inline constexpr std::uint32_t index_count_bytes = 4;
inline constexpr std::uint32_t index_entry_bytes = 8;

inline constexpr std::size_t trailer_size = 6; // the magic again

// Frame versions.
inline constexpr std::uint8_t frame_version_0 = 0;
inline constexpr std::uint8_t frame_version_1 = 1;

// Sample widths that the codecs handle.
inline constexpr unsigned min_bits_per_sample = 1;
inline constexpr unsigned max_bits_per_sample = 16;

// Version-1 codec (payload big-endian).
namespace v1 {
inline constexpr std::uint32_t block_samples = 1024;
inline constexpr std::uint32_t group_values = 8;
inline constexpr std::uint32_t block_size_bytes = 2;   // u16 per block in the block-size table
inline constexpr std::uint32_t first_sample_bytes = 2; // u16
inline constexpr std::uint32_t run_count_bytes = 1;    // runs - 1
inline constexpr std::uint32_t run_entry_bytes = 2;    // groups - 1, width
inline constexpr std::uint32_t max_groups_per_run = 256;
inline constexpr unsigned max_width = 16;
inline constexpr std::uint32_t groups_per_block = (block_samples - 1 + group_values - 1) / group_values; // 128
inline constexpr std::uint32_t max_block_header_bytes =
    first_sample_bytes + run_count_bytes + run_entry_bytes * groups_per_block; // 259
inline constexpr std::uint32_t max_block_packed_bytes = groups_per_block * max_width; // 2048
} // namespace v1

// Version-0 codec (bit stream, most significant bit first).
namespace v0 {
inline constexpr unsigned type_bits = 4;
inline constexpr unsigned width_bits = 4;
inline constexpr unsigned count_class_bits = 2;
inline constexpr unsigned count_bits[4] = {4, 8, 12, 16};
inline constexpr std::uint32_t count_limit[4] = {15, 255, 4095, 65535};
inline constexpr std::uint32_t max_sub_frame_count = 65535;
inline constexpr unsigned sub_frame_type_t1 = 0;
inline constexpr unsigned widths = 16;
inline constexpr std::uint32_t merge_allowance_bits = 16; // header cost a run may save
inline constexpr std::uint32_t merge_limit = 15;
inline constexpr std::uint32_t flush_pending_limit = 16;
} // namespace v0

// Writer.
inline constexpr std::size_t writer_queue_limit = 3; // producers wait while every queue holds more

// Handle tables.
inline constexpr int handle_slots = 131072;

} // namespace qrf_format
