#include "qrf_v1_frame.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "qrf_bytes.h"
#include "qrf_file.h"
#include "qrf_format.h"

namespace fmt = qrf_format;
namespace v1 = qrf_format::v1;
using qrf_bytes::load_u16be;
using qrf_bytes::store_u16be;

namespace {

std::uint32_t block_count(std::uint32_t n)
{
    return static_cast<std::uint32_t>((std::uint64_t(n) + v1::block_samples - 1) / v1::block_samples);
}

std::uint32_t block_length(std::uint32_t n, std::uint32_t k)
{
    const std::uint32_t rest = n - k * v1::block_samples;
    return rest < v1::block_samples ? rest : v1::block_samples;
}

// Difference reduced to `bits` bits and read back as a signed number.
inline std::int32_t wrapped_difference(std::int32_t now, std::int32_t before, unsigned bits)
{
    const std::uint32_t d = static_cast<std::uint32_t>(now - before);
    const unsigned shift = 32 - bits;
    return static_cast<std::int32_t>(d << shift) >> shift;
}

// Blocks per decode worker below which the thread start costs more than it saves.
constexpr std::uint32_t min_blocks_per_worker = 64;

} // namespace

qrf_v1_frame::qrf_v1_frame(const qrf_file_header *header, std::mutex *owner_lock,
                           std::condition_variable *owner_condition)
    : qrf_frame(header, owner_lock, owner_condition)
{
}

void qrf_v1_frame::pack_group(std::uint8_t *out, unsigned w, const std::int32_t *values, unsigned count)
{
    if (w == 0)
        return;
    const std::uint32_t mask = (w >= 32) ? 0xffffffffu : ((1u << w) - 1u);
    unsigned __int128 acc = 0;
    for (unsigned i = 0; i < v1::group_values; ++i) {
        const std::uint32_t v = i < count ? static_cast<std::uint32_t>(values[i]) & mask : 0u;
        acc = (acc << w) | v;
    }
    for (unsigned j = 0; j < w; ++j)
        out[j] = static_cast<std::uint8_t>(acc >> (8 * (w - 1 - j)));
}

unsigned qrf_v1_frame::unpack_group(const std::uint8_t *bytes, unsigned w, std::int16_t *out, std::int16_t prev,
                                    std::uint32_t remaining)
{
    const unsigned count = remaining < v1::group_values ? remaining : v1::group_values;
    if (w == 0) {
        for (unsigned i = 0; i < count; ++i)
            out[i] = prev;
        return count;
    }
    unsigned __int128 acc = 0;
    for (unsigned j = 0; j < w; ++j)
        acc = (acc << 8) | bytes[j];
    const unsigned total = 8 * w;
    const std::uint32_t mask = (1u << w) - 1u;
    const unsigned shift = 32 - w;
    std::uint16_t value = static_cast<std::uint16_t>(prev);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t raw = static_cast<std::uint32_t>(acc >> (total - w * (i + 1))) & mask;
        const std::int32_t d = static_cast<std::int32_t>(raw << shift) >> shift;
        value = static_cast<std::uint16_t>(value + static_cast<std::uint32_t>(d));
        out[i] = static_cast<std::int16_t>(value);
    }
    return count;
}

std::uint32_t qrf_v1_frame::encode_block(unsigned bits, const std::int16_t *s, std::uint32_t c,
                                         std::uint8_t *header_out, std::uint32_t &header_length,
                                         std::uint8_t *packed_out, std::uint32_t &packed_length)
{
    store_u16be(header_out, static_cast<std::uint16_t>(s[0]));
    if (c == 1) {
        header_length = v1::first_sample_bytes;
        packed_length = 0;
        return header_length;
    }
    const std::uint32_t groups = (c - 1 + v1::group_values - 1) / v1::group_values;
    std::int32_t prev = s[0];
    std::uint32_t pos = 0;
    std::uint32_t p = 2;
    unsigned run_width = 0;
    std::uint32_t run_groups = 0;
    std::uint32_t finished_runs = 0;
    std::uint32_t next = 1;
    for (std::uint32_t g = 0; g < groups; ++g) {
        const unsigned k = std::min<std::uint32_t>(v1::group_values, c - next);
        std::int32_t d[v1::group_values];
        std::uint32_t folded = 0; // OR of the magnitudes: its length is the largest width
        bool any = false;
        for (unsigned i = 0; i < k; ++i) {
            const std::int32_t now = s[next + i];
            d[i] = wrapped_difference(now, prev, bits);
            prev = now;
            folded |= static_cast<std::uint32_t>(d[i] ^ (d[i] >> 31));
            any |= d[i] != 0;
        }
        next += k;
        const unsigned w = !any ? 0u : (folded == 0 ? 1u : 1u + (32u - static_cast<unsigned>(__builtin_clz(folded))));
        pack_group(packed_out + pos, w, d, k);
        pos += w;

        if (run_groups == 0 || (w == run_width && run_groups < v1::max_groups_per_run)) {
            ++run_groups;
        } else {
            header_out[p + 1] = static_cast<std::uint8_t>(run_groups - 1);
            header_out[p + 2] = static_cast<std::uint8_t>(run_width);
            p += 2;
            ++finished_runs;
            run_groups = 1;
        }
        run_width = w;
    }
    header_out[p + 1] = static_cast<std::uint8_t>(run_groups - 1);
    header_out[p + 2] = static_cast<std::uint8_t>(run_width);
    header_out[2] = static_cast<std::uint8_t>(finished_runs);
    header_length = p + 3;
    packed_length = pos;
    return header_length + packed_length;
}

void qrf_v1_frame::encode()
{
    const std::uint32_t n = sample_count();
    const std::uint32_t blocks = block_count(n);
    const unsigned bits = header ? header->bits_per_sample : 16;
    encoded_bytes.clear();
    encoded_bytes.resize(static_cast<std::size_t>(v1::block_size_bytes) * blocks);
    encoded_bytes.reserve(encoded_bytes.size() + static_cast<std::size_t>(n) * 2 + blocks * v1::max_block_header_bytes);
    std::uint8_t head[v1::max_block_header_bytes];
    std::uint8_t packed[v1::max_block_packed_bytes];
    for (std::uint32_t k = 0; k < blocks; ++k) {
        std::uint32_t header_length = 0, packed_length = 0;
        const std::uint32_t total = encode_block(bits, samples.data() + static_cast<std::size_t>(k) * v1::block_samples,
                                                 block_length(n, k), head, header_length, packed, packed_length);
        store_u16be(encoded_bytes.data() + 2 * k, static_cast<std::uint16_t>(total));
        encoded_bytes.insert(encoded_bytes.end(), head, head + header_length);
        encoded_bytes.insert(encoded_bytes.end(), packed, packed + packed_length);
    }
    notify_encoded_locked();
}

bool qrf_v1_frame::write(qrf_file &file) const
{
    return encoded_bytes.empty() || file.write(encoded_bytes.data(), encoded_bytes.size());
}

bool qrf_v1_sub_frame::decode(const std::uint8_t *block, std::size_t length, std::int16_t *out,
                              std::uint32_t c) const
{
    (void)header;
    if (c == 0)
        return length == 0;
    if (length < v1::first_sample_bytes)
        return false;
    out[0] = static_cast<std::int16_t>(load_u16be(block));
    if (c == 1)
        return true;
    if (length <= 4)
        return false;
    const std::uint32_t runs = static_cast<std::uint32_t>(block[2]) + 1;
    std::size_t start = 3 + 2 * static_cast<std::size_t>(runs);
    if (start > length)
        return false;
    std::uint32_t done = 1;
    for (std::uint32_t r = 0; r < runs; ++r) {
        const std::uint32_t groups = static_cast<std::uint32_t>(block[3 + 2 * r]) + 1;
        const unsigned w = block[4 + 2 * r];
        if (w > v1::max_width)
            return false;
        for (std::uint32_t g = 0; g < groups; ++g) {
            if (start + w > length)
                return false;
            if (done < c)
                done += qrf_v1_frame::unpack_group(block + start, w, out + done, out[done - 1], c - done);
            start += w;
        }
    }
    return done == c;
}

bool qrf_v1_frame::decode(const std::uint8_t *bytes, std::size_t size, std::uint32_t count)
{
    const std::uint32_t blocks = block_count(count);
    const std::size_t table = static_cast<std::size_t>(v1::block_size_bytes) * blocks;
    // Every block takes at least its table entry and its first sample: a count that
    // the bytes cannot hold is refused before anything is allocated for it.
    if (table + static_cast<std::size_t>(v1::first_sample_bytes) * blocks > size) {
        samples.clear();
        notify_decoded();
        return false;
    }
    samples.assign(count, 0);
    bool ok = true;
    std::vector<std::size_t> offsets;
    if (ok) {
        offsets.resize(static_cast<std::size_t>(blocks) + 1);
        offsets[0] = table;
        for (std::uint32_t k = 0; k < blocks; ++k)
            offsets[k + 1] = offsets[k] + load_u16be(bytes + 2 * k);
        ok = offsets[blocks] == size;
    }
    if (ok && blocks > 0) {
        std::atomic<bool> all_ok{true};
        const qrf_file_header *h = header;
        auto decode_blocks = [&, h](std::uint32_t first, std::uint32_t last) {
            for (std::uint32_t k = first; k < last; ++k) {
                qrf_v1_sub_frame block(h);
                if (!block.decode(bytes + offsets[k], offsets[k + 1] - offsets[k],
                                  samples.data() + static_cast<std::size_t>(k) * v1::block_samples,
                                  block_length(count, k)))
                    all_ok.store(false, std::memory_order_relaxed);
            }
        };
        const std::uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
        const std::uint32_t workers = std::max(1u, std::min(hw, blocks / min_blocks_per_worker));
        if (workers == 1) {
            decode_blocks(0, blocks);
        } else {
            std::vector<std::thread> threads;
            threads.reserve(workers - 1);
            // Worker 0 runs on this thread; the others each take an equal share.
            for (std::uint32_t j = 1; j < workers; ++j) {
                const std::uint32_t first = static_cast<std::uint32_t>(std::uint64_t(j) * blocks / workers);
                const std::uint32_t last = static_cast<std::uint32_t>(std::uint64_t(j + 1) * blocks / workers);
                try {
                    threads.emplace_back(decode_blocks, first, last);
                } catch (const std::system_error &) {
                    decode_blocks(first, last);
                }
            }
            decode_blocks(0, static_cast<std::uint32_t>(blocks / workers));
            for (auto &t : threads)
                t.join();
        }
        ok = all_ok.load();
    }
    notify_decoded();
    return ok;
}

bool qrf_v1_frame::stored_count_range(const std::uint8_t *bytes, std::size_t size, std::uint32_t &lo,
                                      std::uint32_t &hi) const
{
    lo = hi = 0;
    if (size == 0)
        return true;
    // The block count B is the one whose table and blocks fill the bytes exactly; the
    // sum grows with B, so at most one fits.
    std::size_t blocks = 0, sum = 0, last_offset = 0;
    for (std::size_t b = 1; 2 * b <= size; ++b) {
        last_offset = sum;
        sum += load_u16be(bytes + 2 * (b - 1));
        if (2 * b + sum == size) {
            blocks = b;
            break;
        }
        if (2 * b + sum > size)
            return false;
    }
    if (blocks == 0)
        return false;
    const std::uint8_t *block = bytes + 2 * blocks + last_offset;
    const std::size_t length = size - 2 * blocks - last_offset;
    const std::uint64_t before = std::uint64_t(blocks - 1) * v1::block_samples;
    std::uint64_t low, high;
    if (length == v1::first_sample_bytes) {
        low = high = 1;
    } else {
        if (length < 5)
            return false;
        const std::size_t runs = std::size_t(block[2]) + 1;
        std::size_t packed = 3 + 2 * runs, groups = 0;
        if (packed > length)
            return false;
        unsigned last_width = 0;
        for (std::size_t r = 0; r < runs; ++r) {
            const std::size_t g = std::size_t(block[3 + 2 * r]) + 1;
            last_width = block[4 + 2 * r];
            if (last_width > v1::max_width)
                return false;
            groups += g;
            packed += g * last_width;
        }
        if (packed != length || groups > v1::groups_per_block)
            return false;
        // The last group's values after its last nonzero one may be padding.
        std::int16_t values[v1::group_values];
        unpack_group(block + length - last_width, last_width, values, 0, v1::group_values);
        unsigned nonzero = 1;
        for (unsigned i = 0; i < v1::group_values; ++i)
            if (values[i] != (i == 0 ? 0 : values[i - 1]))
                nonzero = i + 1;
        low = 1 + 8 * (groups - 1) + nonzero;
        high = 1 + 8 * groups;
        if (high > v1::block_samples)
            high = v1::block_samples;
        if (low > high)
            return false;
    }
    if (before + high > 0xffffffffu)
        return false;
    lo = static_cast<std::uint32_t>(before + low);
    hi = static_cast<std::uint32_t>(before + high);
    return true;
}
