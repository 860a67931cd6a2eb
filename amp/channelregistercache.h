// Per-channel raw codes of one register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "pelmora_amp.h"
#include "qdu_trace.h"

namespace DariduzUVO {

class Hardware;

// Little-endian byte helpers of the state file's register block. Reads report
// a short read instead of leaving the target half filled.
namespace le {
inline void write_u16(std::ostream& out, std::uint16_t v) {
    const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    out.write(b, 2);
}
inline void write_i32(std::ostream& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    const char b[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                       static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
    out.write(b, 4);
}
inline bool read_u16(std::istream& in, std::uint16_t& v) {
    unsigned char b[2];
    if (!in.read(reinterpret_cast<char*>(b), 2)) return false;
    v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return true;
}
inline bool read_i32(std::istream& in, std::int32_t& v) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                  (static_cast<std::uint32_t>(b[2]) << 16) |
                                  (static_cast<std::uint32_t>(b[3]) << 24));
    return true;
}
}  // namespace le

template <typename T>
class ChannelRegisterCache;

// Entries: the amplifier's channels, then 128 spare entries (codes written at
// channel numbers past the channels, such as utility outputs).
template <>
class ChannelRegisterCache<int> {
public:
    static constexpr int SPARE_ENTRIES = 128;

    ChannelRegisterCache(Hardware* hw, int nchans)
        : values(static_cast<std::size_t>(nchans < 0 ? 0 : nchans) + SPARE_ENTRIES, 0), hardware(hw) {}

    int& operator[](std::size_t i) { return values[i]; }
    int operator[](std::size_t i) const { return values[i]; }
    std::size_t size() const { return values.size(); }

    // One record of the register block: a 16-bit count, then count signed
    // 32-bit codes, entry 0 first.
    void saveStateToFile(std::ostream& out) const {
        le::write_u16(out, static_cast<std::uint16_t>(values.size()));
        for (int v : values) le::write_i32(out, v);
    }

    // Reads one record without applying it: false on a short read, a count
    // other than this cache's size or a truncated code list.
    bool readState(std::istream& in, std::vector<int>& codes) const {
        std::uint16_t count = 0;
        if (!le::read_u16(in, count) || count != values.size()) return false;
        codes.assign(count, 0);
        for (auto& c : codes) {
            std::int32_t v = 0;
            if (!le::read_i32(in, v)) return false;
            c = v;
        }
        return true;
    }

    // Reads one record into the cache; a bad record changes nothing.
    void loadStateFromFile(std::istream& in) {
        std::vector<int> codes;
        if (!readState(in, codes)) QDU_THROW(PELMORA_ERR_BAD_FILE_FORMAT);
        values = std::move(codes);
    }

    std::vector<int> values;
    Hardware* hardware;
};

}  // namespace DariduzUVO
