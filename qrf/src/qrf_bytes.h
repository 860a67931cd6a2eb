// Byte and bit level reading and writing: explicit little- and big-endian fields
// over byte spans, and the most-significant-bit-first bit writer and reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace qrf_bytes {

inline void put_u8(std::vector<std::uint8_t> &out, std::uint8_t v) { out.push_back(v); }

inline void put_le(std::vector<std::uint8_t> &out, std::uint64_t v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u16le(std::vector<std::uint8_t> &out, std::uint16_t v) { put_le(out, v, 2); }
inline void put_u32le(std::vector<std::uint8_t> &out, std::uint32_t v) { put_le(out, v, 4); }
inline void put_u64le(std::vector<std::uint8_t> &out, std::uint64_t v) { put_le(out, v, 8); }
inline void put_f64le(std::vector<std::uint8_t> &out, double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_le(out, bits, 8);
}

inline std::uint64_t get_le(const std::uint8_t *p, unsigned bytes)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i)
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}
inline std::uint16_t get_u16le(const std::uint8_t *p) { return static_cast<std::uint16_t>(get_le(p, 2)); }
inline std::uint32_t get_u32le(const std::uint8_t *p) { return static_cast<std::uint32_t>(get_le(p, 4)); }
inline std::uint64_t get_u64le(const std::uint8_t *p) { return get_le(p, 8); }
inline double get_f64le(const std::uint8_t *p)
{
    const std::uint64_t bits = get_le(p, 8);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline void store_u16be(std::uint8_t *p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t load_u16be(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Bounded little-endian reader over a byte span: every read checks the bytes left.
class span_reader {
public:
    span_reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
    std::uint64_t le(unsigned bytes)
    {
        if (!take(bytes))
            return 0;
        return get_le(data_ + pos_ - bytes, bytes);
    }
    double f64()
    {
        if (!take(8))
            return 0.0;
        return get_f64le(data_ + pos_ - 8);
    }
    const std::uint8_t *bytes(std::size_t n)
    {
        if (!take(n))
            return nullptr;
        return data_ + pos_ - n;
    }

private:
    bool take(std::size_t n)
    {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

} // namespace qrf_bytes

// Appends bit fields most significant bit first; the last byte is padded with zero bits.
class qrf_bit_writer {
public:
    explicit qrf_bit_writer(std::vector<std::uint8_t> &target) : target_(&target) {}
    // Appends the low n bits of value (n <= 32).
    void write(std::uint32_t value, unsigned n)
    {
        while (n > 0) {
            if (free_bits_ == 0) {
                target_->push_back(0);
                free_bits_ = 8;
            }
            const unsigned take = n < free_bits_ ? n : free_bits_;
            const std::uint32_t chunk = (value >> (n - take)) & ((1u << take) - 1u);
            target_->back() = static_cast<std::uint8_t>(target_->back() | (chunk << (free_bits_ - take)));
            free_bits_ -= take;
            n -= take;
        }
    }

private:
    unsigned free_bits_ = 0;
    std::vector<std::uint8_t> *target_;
};

// Reads bit fields most significant bit first from a byte span, buffering up to 64 bits.
class qrf_bit_reader {
public:
    qrf_bit_reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    // Reads n <= 32 bits; false (out untouched) when the bytes run out first.
    bool read(std::uint32_t &out, unsigned n, bool consume = true)
    {
        if (n > 32)
            return false;
        while (buffered_ < n) {
            if (next_ >= size_)
                return false;
            buffer_ |= static_cast<std::uint64_t>(data_[next_++]) << (56 - buffered_);
            buffered_ += 8;
        }
        if (n == 0) {
            out = 0;
            return true;
        }
        out = static_cast<std::uint32_t>(buffer_ >> (64 - n));
        if (consume) {
            buffer_ = n == 64 ? 0 : buffer_ << n;
            buffered_ -= n;
        }
        return true;
    }
    // As read, sign-extended from bit n - 1; out is 0 when the read fails.
    bool read_signed(std::int32_t &out, unsigned n, bool consume = true)
    {
        std::uint32_t raw;
        if (!read(raw, n, consume)) {
            out = 0;
            return false;
        }
        if (n == 0) {
            out = 0;
        } else if (n < 32 && (raw & (1u << (n - 1)))) {
            out = static_cast<std::int32_t>(raw | ~((1u << n) - 1u));
        } else {
            out = static_cast<std::int32_t>(raw);
        }
        return true;
    }

private:
    std::uint64_t buffer_ = 0;
    unsigned buffered_ = 0;
    std::size_t next_ = 0;
    const std::uint8_t *data_;
    std::size_t size_;
};
