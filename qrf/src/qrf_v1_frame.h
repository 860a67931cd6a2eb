// Version-1 frame codec: blocks of 1024 samples, each its first sample and the
// differences packed in groups of eight at the group's width, in runs of equal
// width; a block-size table in front makes every block addressable, so the blocks
// of a frame decode in parallel. Payload fields are big-endian.
#pragma once

#include <cstdint>
#include <vector>

#include "qrf_frame.h"

class qrf_v1_frame final : public qrf_frame {
public:
    qrf_v1_frame(const qrf_file_header *header, std::mutex *owner_lock, std::condition_variable *owner_condition);

    bool decode(const std::uint8_t *bytes, std::size_t size, std::uint32_t count) override;
    void encode() override;
    std::uint32_t size() const override { return static_cast<std::uint32_t>(encoded_bytes.size()); }
    bool write(qrf_file &file) const override;
    // The blocks fix the count up to the last group, whose padding cannot be told from
    // zero differences: lo counts up to its last nonzero difference, hi fills it.
    bool stored_count_range(const std::uint8_t *bytes, std::size_t size, std::uint32_t &lo,
                            std::uint32_t &hi) const override;
    const std::vector<std::uint8_t> &bytes() const { return encoded_bytes; }

    // One block of c samples: header bytes (first sample, runs) and packed groups.
    // Returns the block's byte length (header + packed).
    static std::uint32_t encode_block(unsigned bits, const std::int16_t *block, std::uint32_t c,
                                      std::uint8_t *header_out, std::uint32_t &header_length,
                                      std::uint8_t *packed_out, std::uint32_t &packed_length);
    // Packs count (1..8) values at width w into a w-byte slot, most significant bit first.
    static void pack_group(std::uint8_t *out, unsigned w, const std::int32_t *values, unsigned count);
    // Decodes min(remaining, 8) differences of width w from a w-byte slot onto prev.
    static unsigned unpack_group(const std::uint8_t *bytes, unsigned w, std::int16_t *out, std::int16_t prev,
                                 std::uint32_t remaining);

private:
    std::vector<std::uint8_t> encoded_bytes;
};

// Decoder of one block.
class qrf_v1_sub_frame {
public:
    explicit qrf_v1_sub_frame(const qrf_file_header *header) : header(header) {}
    virtual ~qrf_v1_sub_frame() = default;
    // Decodes the block's c samples into out; false when the block does not hold them all.
    bool decode(const std::uint8_t *block, std::size_t length, std::int16_t *out, std::uint32_t c) const;

private:
    const qrf_file_header *header;
};
