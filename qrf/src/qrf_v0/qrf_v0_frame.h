// Version-0 frame codec: one most-significant-bit-first bit stream per frame, the
// first sample followed by sub-frames, each a run of differences at one width.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qrf_bytes.h"
#include "qrf_frame.h"

class qrf_v0_frame;

class qrf_v0_sub_frame {
public:
    virtual int kind() const = 0;
    virtual bool decode(qrf_bit_reader &reader, std::vector<std::int16_t> &out) = 0;
    virtual void encode(const std::int16_t *values, std::uint32_t m, qrf_bit_writer &writer) = 0;
    virtual ~qrf_v0_sub_frame() = default;
};

// A run of m differences at bits_per_diff bits (<= 0: the widest difference decides).
class qrf_v0_sub_frame_t1 final : public qrf_v0_sub_frame {
public:
    qrf_v0_sub_frame_t1(qrf_v0_frame *owner, std::int32_t bits_per_diff) : owner(owner), bits_per_diff(bits_per_diff) {}
    int kind() const override { return 1; }
    // Reads width, count class, count and the differences (the type field is read by
    // the frame) and appends the decoded samples; false when the stream ends first.
    bool decode(qrf_bit_reader &reader, std::vector<std::int16_t> &out) override;
    // Writes width, count class, count and values[i] - values[i-1] for i in 0..m-1;
    // values[-1] is the sample before the run.
    void encode(const std::int16_t *values, std::uint32_t m, qrf_bit_writer &writer) override;

private:
    qrf_v0_frame *owner;
    std::int32_t bits_per_diff;
};

class qrf_v0_frame final : public qrf_frame {
public:
    qrf_v0_frame(const qrf_file_header *header, std::mutex *owner_lock, std::condition_variable *owner_condition);

    bool decode(const std::uint8_t *bytes, std::size_t size, std::uint32_t count) override;
    void encode() override;
    std::uint32_t size() const override { return static_cast<std::uint32_t>(encoded_bytes.size()); }
    bool write(qrf_file &file) const override;
    // Exact: the sub-frame counts add up to the frame's samples.
    bool stored_count_range(const std::uint8_t *bytes, std::size_t size, std::uint32_t &lo,
                            std::uint32_t &hi) const override;
    const std::vector<std::uint8_t> &bytes() const { return encoded_bytes; }
    unsigned bits() const;

private:
    void emit_plan(std::uint32_t plan[16], std::uint32_t &e, qrf_bit_writer &writer);

    std::vector<std::uint8_t> encoded_bytes;
    std::vector<std::unique_ptr<qrf_v0_sub_frame>> sub_frames;
};
