/*
 * Turns a qrf_file_header into the bytes at the start of a capture file and back again. Writing
 * appends each field to one vector in file order; parsing walks the same order through a
 * bounds-checked cursor and hands the header over once all of it has been read. The fields carry
 * no tags, so the two functions must stay in step: a field added, moved or resized in one has to
 * change in the other and in the offsets of qrf_format.
 */
#include "qrf_header.h"

#include <algorithm>
#include <cstring>

#include "qrf_bytes.h"
#include "qrf_file.h"
#include "qrf_format.h"

using namespace qrf_bytes;
namespace fmt = qrf_format;

std::vector<std::uint8_t> qrf_serialize_header(const qrf_file_header &h)
{
    // The order of the puts is the layout itself: 6 + 1 + 2 + 1 + 8 + 1 + 8 + 4 + 8 = 39 bytes,
    // equal to fixed_header_size. Moving one shifts the offsets after it.
    std::vector<std::uint8_t> out(fmt::magic, fmt::magic + fmt::magic_size);
    put_u8(out, h.version);
    put_u16le(out, h.channels);
    put_u8(out, h.rate_flag);
    put_f64le(out, h.period_or_rate);
    put_u8(out, h.bits_per_sample);
    put_u64le(out, h.total_samples);
    put_u32le(out, h.samples_per_frame);
    put_u64le(out, h.index_offset);

    if (h.version == fmt::frame_version_0) {
        if (h.metadata.empty()) {
            put_u32le(out, 0);
        } else {
            // Version 0 holds one item without its id, so further entries are left out. An empty
            // first item writes length 0, which reads back as no metadata.
            const auto &first = h.metadata.front().data;
            put_u32le(out, static_cast<std::uint32_t>(first.size()));
            out.insert(out.end(), first.begin(), first.end());
        }
    } else if (h.metadata.empty()) {
        put_u32le(out, 0);
    } else {
        // The total covers the count field but not itself: items of 5 and 3 bytes give 4 + 13 + 11
        // = 28.
        std::uint32_t total = fmt::metadata_count_bytes;
        for (const auto &item : h.metadata)
            total += fmt::metadata_item_header_bytes + static_cast<std::uint32_t>(item.data.size());
        put_u32le(out, total);
        put_u32le(out, static_cast<std::uint32_t>(h.metadata.size()));
        for (const auto &item : h.metadata) {
            put_u32le(out, item.id);
            put_u32le(out, static_cast<std::uint32_t>(item.data.size()));
            out.insert(out.end(), item.data.begin(), item.data.end());
        }
    }

    for (std::uint16_t c = 0; c < h.channels; ++c) {
        // A channel without a scale gets 1.0 and one without a label an empty label, so the table
        // has one entry per channel even when the vectors are shorter.
        put_f64le(out, c < h.scales.size() ? h.scales[c] : 1.0);
        const std::string label = c < h.labels.size() ? h.labels[c] : std::string();
        // The length takes one byte, so the cut must come before the cast: a 300-byte label would
        // otherwise store 44.
        const std::size_t len = std::min(label.size(), fmt::label_max_bytes);
        put_u8(out, static_cast<std::uint8_t>(len));
        out.insert(out.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(len));
    }
    return out;
}

namespace {

// Sequential checked reads from a file.
class file_cursor {
public:
    file_cursor(qrf_file &f, std::uint64_t size) : file_(f), size_(size) {}
    bool read(void *dst, std::uint64_t n)
    {
        // pos_ stays at or below size_, so the subtraction cannot wrap and a huge n is refused.
        // Failure is sticky, which lets callers read several fields and check ok() once.
        if (!ok_ || n > size_ - pos_ || !file_.read_at(pos_, dst, static_cast<std::size_t>(n)))
            return ok_ = false;
        pos_ += n;
        return true;
    }
    // A failed read gives 0, the same as a stored 0; ok() tells them apart.
    std::uint64_t le(unsigned bytes)
    {
        std::uint8_t buf[8] = {};
        if (!read(buf, bytes))
            return 0;
        return get_le(buf, bytes);
    }
    double f64()
    {
        std::uint8_t buf[8] = {};
        if (!read(buf, 8))
            return 0.0;
        return get_f64le(buf);
    }
    std::uint64_t remaining() const { return size_ - pos_; }
    std::uint64_t position() const { return pos_; }
    bool ok() const { return ok_; }

private:
    qrf_file &file_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    bool ok_ = true;
};

bool read_bytes(file_cursor &cur, std::uint64_t n, std::vector<std::uint8_t> &out)
{
    // Checked before the resize, so a damaged length cannot ask for more memory than the file has
    // bytes.
    if (n > cur.remaining())
        return false;
    out.resize(static_cast<std::size_t>(n));
    return cur.read(out.data(), n);
}

} // namespace

qrf_header_parse qrf_parse_header(qrf_file &file, qrf_file_header &h)
{
    // The status starts as truncated, so the plain returns below report that; h keeps its old
    // contents unless the whole parse succeeds.
    qrf_header_parse result;
    const std::uint64_t size = file.size();
    file_cursor cur(file, size);

    char magic[fmt::magic_size];
    if (!cur.read(magic, sizeof magic)) {
        result.status = qrf_header_status::bad_magic;
        return result;
    }
    if (std::memcmp(magic, fmt::magic, fmt::magic_size) != 0) {
        result.status = qrf_header_status::bad_magic;
        return result;
    }
    qrf_file_header parsed;
    parsed.version = static_cast<std::uint8_t>(cur.le(1));
    if (!cur.ok())
        return result;
    if (parsed.version > fmt::frame_version_1) {
        result.status = qrf_header_status::bad_version;
        return result;
    }
    parsed.channels = static_cast<std::uint16_t>(cur.le(2));
    parsed.rate_flag = static_cast<std::uint8_t>(cur.le(1));
    parsed.period_or_rate = cur.f64();
    parsed.bits_per_sample = static_cast<std::uint8_t>(cur.le(1));
    parsed.total_samples = cur.le(8);
    parsed.samples_per_frame = static_cast<std::uint32_t>(cur.le(4));
    parsed.index_offset = cur.le(8);
    if (!cur.ok())
        return result;

    // Metadata block.
    const std::uint32_t total = static_cast<std::uint32_t>(cur.le(4));
    if (!cur.ok())
        return result;
    if (parsed.version == fmt::frame_version_0) {
        if (total != 0) {
            qrf_metadata_entry item;
            item.id = fmt::metadata_id_reserved;
            if (!read_bytes(cur, total, item.data))
                return result;
            parsed.metadata.push_back(std::move(item));
        }
    } else if (total != 0) {
        const std::uint32_t count = static_cast<std::uint32_t>(cur.le(4));
        if (!cur.ok())
            return result;
        // Each item needs at least its 8-byte head: a count beyond that is a truncated file.
        if (count > cur.remaining() / fmt::metadata_item_header_bytes)
            return result;
        std::uint64_t consumed = fmt::metadata_count_bytes;
        parsed.metadata.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            qrf_metadata_entry item;
            item.id = static_cast<std::uint32_t>(cur.le(4));
            const std::uint32_t length = static_cast<std::uint32_t>(cur.le(4));
            if (!cur.ok() || !read_bytes(cur, length, item.data))
                return result;
            consumed += fmt::metadata_item_header_bytes + length;
            parsed.metadata.push_back(std::move(item));
        }
        // Items are read by their own lengths, so a wrong total does not stop the parse and is
        // merely flagged.
        result.metadata_size_mismatch = consumed != total;
    }

    // Channel table.
    if (parsed.channels > cur.remaining() / fmt::channel_entry_fixed_bytes)
        return result;
    parsed.scales.resize(parsed.channels);
    parsed.labels.resize(parsed.channels);
    for (std::uint16_t c = 0; c < parsed.channels; ++c) {
        parsed.scales[c] = cur.f64();
        const std::uint8_t len = static_cast<std::uint8_t>(cur.le(1));
        if (!cur.ok())
            return result;
        std::vector<std::uint8_t> label;
        if (!read_bytes(cur, len, label))
            return result;
        parsed.labels[c].assign(label.begin(), label.end());
    }

    // The reader divides by the frame size to place a sample, so samples with a frame size of zero
    // are refused.
    if (parsed.total_samples != 0 && parsed.samples_per_frame == 0) {
        result.status = qrf_header_status::inconsistent;
        return result;
    }
    result.status = qrf_header_status::ok;
    result.data_start = cur.position();
    h = std::move(parsed);
    return result;
}
