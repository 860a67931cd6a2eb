// Little-endian fields at byte offsets of a span: the header record, the scope
// record and the file's header are all read and written through these.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace pelmora::abf {

inline void putU16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putU32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putI16(std::span<std::uint8_t> b, std::size_t at, std::int16_t v) {
    putU16(b, at, static_cast<std::uint16_t>(v));
}
inline void putI32(std::span<std::uint8_t> b, std::size_t at, std::int32_t v) {
    putU32(b, at, static_cast<std::uint32_t>(v));
}
inline void putF32(std::span<std::uint8_t> b, std::size_t at, float v) { putU32(b, at, std::bit_cast<std::uint32_t>(v)); }

inline std::uint16_t getU16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t getU32(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | b[at + i];
    return v;
}
inline std::int16_t getI16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::int16_t>(getU16(b, at));
}
inline std::int32_t getI32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::int32_t>(getU32(b, at));
}
inline float getF32(std::span<const std::uint8_t> b, std::size_t at) { return std::bit_cast<float>(getU32(b, at)); }

// Text of a fixed field: up to `width` bytes, ending at the first zero.
inline std::string getText(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
    std::string s;
    for (std::size_t i = 0; i < width && b[at + i] != 0; ++i)
        s.push_back(static_cast<char>(b[at + i]));
    return s;
}
// Writes up to `width` bytes of text into a fixed field, the rest filled with `pad`.
inline void putText(std::span<std::uint8_t> b, std::size_t at, std::size_t width, const std::string& s, char pad) {
    for (std::size_t i = 0; i < width; ++i)
        b[at + i] = static_cast<std::uint8_t>(i < s.size() ? s[i] : pad);
}

}  // namespace pelmora::abf
