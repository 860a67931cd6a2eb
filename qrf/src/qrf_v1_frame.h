// Version-1 frame codec: blocks of 1024 samples, each its first sample and the
// differences packed in groups of eight at the group's width, in runs of equal
// width; a block-size table in front makes every block addressable. Payload fields
// are big-endian. The group kernels are vectorised (SSE2, and AVX2 where the
// processor has it, chosen once at start-up).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qrf_frame.h"

class qrf_v1_frame final : public qrf_frame {
public:
    qrf_v1_frame(const qrf_file_header *header, std::mutex *owner_lock, std::condition_variable *owner_condition);

    bool decode(const std::uint8_t *bytes, std::size_t size, std::uint32_t count) override;
    void encode() override;
    std::uint32_t size() const override { return size_; }
    bool write(qrf_file &file) const override;
    // The blocks fix the count up to the last group, whose padding cannot be told from
    // zero differences: lo counts up to its last nonzero difference, hi fills it.
    bool stored_count_range(const std::uint8_t *bytes, std::size_t size, std::uint32_t &lo,
                            std::uint32_t &hi) const override;
    std::vector<std::uint8_t> bytes() const;

    // One block of c samples: header bytes (first sample, runs) and packed groups.
    // Returns the block's byte length (header + packed).
    static std::uint32_t encode_block(unsigned bits, const std::int16_t *block, std::uint32_t c,
                                      std::uint8_t *header_out, std::uint32_t &header_length,
                                      std::uint8_t *packed_out, std::uint32_t &packed_length);
    // The same, header and packed groups back to back at out, which has room for the
    // largest block and 16 bytes more.
    static std::uint32_t encode_block_into(unsigned bits, const std::int16_t *block, std::uint32_t c,
                                           std::uint8_t *out);
    static std::uint32_t block_header_length(const std::uint8_t *block, std::uint32_t c);
    // Packs count (1..8) values at width w into a w-byte slot, most significant bit first.
    static void pack_group(std::uint8_t *out, unsigned w, const std::int32_t *values, unsigned count);
    // Decodes min(remaining, 8) differences of width w from a w-byte slot onto prev.
    static unsigned unpack_group(const std::uint8_t *bytes, unsigned w, std::int16_t *out, std::int16_t prev,
                                 std::uint32_t remaining);

private:
    std::unique_ptr<std::uint8_t[]> buffer_; // the encoded frame, with room for the largest
    std::size_t capacity_ = 0;
    std::uint32_t size_ = 0;
};

// Decoder of one block.
class qrf_v1_sub_frame {
public:
    explicit qrf_v1_sub_frame(const qrf_file_header *header) : header(header) {}
    virtual ~qrf_v1_sub_frame() = default;
    // Decodes the block's c samples into out; false when the block does not hold them all.
    bool decode(const std::uint8_t *block, std::size_t length, std::int16_t *out, std::uint32_t c) const;
    // The same; the bytes up to end (the frame's end) may be read.
    bool decode(const std::uint8_t *block, std::size_t length, const std::uint8_t *end, std::int16_t *out,
                std::uint32_t c) const;

private:
    const qrf_file_header *header;
};

// Selects the AVX2 kernels (when the processor has them) or the SSE2 ones; returns
// the previous choice. For tests and benchmarks.
bool qrf_v1_use_avx2(bool enable);
