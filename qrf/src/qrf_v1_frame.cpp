/*
 * Codes a frame as a table of big-endian block lengths followed by the blocks, each decodable
 * alone from its own first sample. A block holds that sample, a list of runs (group count and
 * width) and then groups of eight packed differences. Encoding measures all groups of a block
 * before writing, because the run list precedes the packed data. Decoding checks that the table
 * adds up to the frame's size, then passes each block through qrf_v1_sub_frame to decode_runs(),
 * with the AVX2 or SSE2 kernel chosen by the shared flag use_avx2. stored_count_range() bounds the
 * sample count from the bytes alone.
 */
#include "qrf_v1_frame.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "qrf_bytes.h"
#include "qrf_file.h"
#include "qrf_format.h"

namespace fmt = qrf_format;
namespace v1 = qrf_format::v1;
using qrf_bytes::load_u16be;
using qrf_bytes::store_u16be;

namespace {

// Rounds up, in 64 bits so that adding block_samples - 1 cannot overflow for a large n. Zero
// samples give zero blocks.
std::uint32_t block_count(std::uint32_t n)
{
    return static_cast<std::uint32_t>((std::uint64_t(n) + v1::block_samples - 1) / v1::block_samples);
}

// Needs k below block_count(n); past that the unsigned subtraction would wrap and report a full
// block.
std::uint32_t block_length(std::uint32_t n, std::uint32_t k)
{
    const std::uint32_t rest = n - k * v1::block_samples;
    return rest < v1::block_samples ? rest : v1::block_samples;
}

// Difference reduced to `bits` bits and read back as a signed number.
inline std::int32_t wrapped_difference(std::int32_t now, std::int32_t before, unsigned bits)
{
    // At 12 bits a difference of 4095 becomes -1: the left shift by 20 drops everything above bit
    // 11 and the arithmetic right shift copies bit 11 upwards.
    const std::uint32_t d = static_cast<std::uint32_t>(now - before);
    const unsigned shift = 32 - bits;
    return static_cast<std::int32_t>(d << shift) >> shift;
}

// Width of a group from the OR of its folded magnitudes and whether any value is nonzero.
inline unsigned group_width(std::uint32_t folded, bool any)
{
    // Folding turns a negative v into ~v, so 5 and -3 give 5 | 2 = 7, three bits plus a sign bit:
    // width 4. A group of only 0 and -1 folds to 0 yet needs one bit, hence the separate flag; it
    // also keeps zero away from __builtin_clz, which is undefined there.
    return !any ? 0u : (folded == 0 ? 1u : 1u + (32u - static_cast<unsigned>(__builtin_clz(folded))));
}

// memcpy allows any alignment; the swap relies on a little-endian host.
inline std::uint64_t load_be64(const std::uint8_t *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be64(std::uint8_t *p, std::uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Bytes that a group kernel may read or write past its w-byte slot.
constexpr std::size_t kernel_slack = 16;

// Packs 8 values at width w (1..16) into w bytes, most significant bit first, as a
// tree of shifts; writes 8 (w <= 8) or 16 bytes, the ones past the slot garbage.
inline void pack8(std::uint8_t *out, unsigned w, const std::int16_t *d)
{
    // The mask strips the sign extension, which would otherwise spill over the neighbouring values
    // when they are ORed together.
    const std::uint64_t mask = (std::uint64_t(1) << w) - 1;
    auto v = [&](int i) { return std::uint64_t(static_cast<std::uint16_t>(d[i])) & mask; };
    const std::uint64_t p0 = v(0) << w | v(1), p1 = v(2) << w | v(3), p2 = v(4) << w | v(5), p3 = v(6) << w | v(7);
    const std::uint64_t q0 = p0 << (2 * w) | p1, q1 = p2 << (2 * w) | p3;
    if (w <= 8) {
        // The eight values fill 8 * w bits, moved to the top so that they come out first: at w =
        // 3, 24 bits shift left by 40 and land in the first three bytes. Width 0 must not get
        // here, as it would shift by 64.
        store_be64(out, (q0 << (4 * w) | q1) << (64 - 8 * w));
    } else {
        // From width 9 on the group has 72 to 128 bits and no longer fits one 64-bit word.
        const unsigned __int128 r = ((static_cast<unsigned __int128>(q0) << (4 * w)) | q1) << (128 - 8 * w);
        store_be64(out, static_cast<std::uint64_t>(r >> 64));
        store_be64(out + 8, static_cast<std::uint64_t>(r));
    }
}

// The 8 differences of a w-byte slot (w 1..16), sign-extended; reads 8 or 16 bytes.
inline void unpack8_scalar(const std::uint8_t *p, unsigned w, std::int16_t *d)
{
    if (w <= 8) {
        const std::uint64_t x = load_be64(p);
        for (unsigned i = 0; i < 8; ++i)
            d[i] = static_cast<std::int16_t>(static_cast<std::int64_t>(x << (i * w)) >> (64 - w));
    } else {
        const unsigned __int128 x = (static_cast<unsigned __int128>(load_be64(p)) << 64) | load_be64(p + 8);
        for (unsigned i = 0; i < 8; ++i)
            d[i] = static_cast<std::int16_t>(static_cast<__int128>(x << (i * w)) >> (128 - w));
    }
}

#if defined(__x86_64__)
// Running sums of 8 differences onto the previous sample (broadcast in prev).
inline __m128i prefix8(__m128i d, __m128i prev)
{
    // Three doubling steps: each lane first holds the sum of up to two differences, then four,
    // then eight. The 16-bit lanes wrap just as the scalar code does.
    d = _mm_add_epi16(d, _mm_slli_si128(d, 2));
    d = _mm_add_epi16(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi16(d, _mm_slli_si128(d, 8));
    return _mm_add_epi16(d, prev);
}

// The shuffle copies lane 7 over the upper four lanes, and the unpack copies that upper half into
// both halves.
inline __m128i broadcast_last(__m128i x) { return _mm_unpackhi_epi64(_mm_shufflehi_epi16(x, 0xFF), _mm_shufflehi_epi16(x, 0xFF)); }

// Per width: the byte shuffle that puts the four bytes from value i's first byte
// into lane i, big-endian, and the left shift that brings its first bit to the top.
struct unpack_tables {
    // Row 0 is left unfilled, since decode_runs() handles width 0 without calling a kernel.
    alignas(32) std::uint8_t shuffle[17][32];
    alignas(32) std::uint32_t shift[17][8];
    unpack_tables()
    {
        for (unsigned w = 1; w <= 16; ++w) {
            for (unsigned i = 0; i < 8; ++i) {
                // At w = 5, value 3 starts at bit 15: byte 1, shift 7. A value needs at most 7 +
                // 16 = 23 bits of its lane, so four bytes always hold it.
                const unsigned bit = i * w, byte = bit / 8;
                shift[w][i] = bit % 8;
                for (unsigned k = 0; k < 4; ++k) {
                    const unsigned from = byte + 3 - k;
                    // Index 0x80 makes the shuffle write a zero byte. It is needed near the end of
                    // the 16 loaded bytes: at w = 16, value 7 lies in bytes 14 and 15, and the two
                    // bytes after them do not exist.
                    shuffle[w][(i / 4) * 16 + (i % 4) * 4 + k] = from < 16 ? static_cast<std::uint8_t>(from) : 0x80;
                }
            }
        }
    }
};
const unpack_tables tables;

[[gnu::target("avx2")]] inline __m128i unpack8_avx2(const std::uint8_t *p, unsigned w)
{
    // Loads 16 bytes whatever the width, so the caller must make them readable. Both halves get
    // the same bytes because the shuffle cannot cross from one half to the other.
    const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    __m256i lanes = _mm256_shuffle_epi8(bytes, _mm256_load_si256(reinterpret_cast<const __m256i *>(tables.shuffle[w])));
    lanes = _mm256_sllv_epi32(lanes, _mm256_load_si256(reinterpret_cast<const __m256i *>(tables.shift[w])));
    lanes = _mm256_sra_epi32(lanes, _mm_cvtsi32_si128(static_cast<int>(32 - w)));
    // The lanes already fit 16 bits, so the saturating pack leaves them unchanged; packing the low
    // half with the high half keeps values 0 to 7 in order.
    return _mm_packs_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
}

// Unpacks through the scalar routine; just the prefix sums around it are vector code.
inline __m128i unpack8_sse2(const std::uint8_t *p, unsigned w)
{
    alignas(16) std::int16_t d[8];
    unpack8_scalar(p, w, d);
    return _mm_load_si128(reinterpret_cast<const __m128i *>(d));
}

// Kernels are types rather than function pointers, so that decode_runs() can inline the unpacking
// into its loop.
struct kernel_avx2 {
    [[gnu::target("avx2")]] static __m128i unpack8(const std::uint8_t *p, unsigned w) { return unpack8_avx2(p, w); }
};
struct kernel_sse2 {
    static __m128i unpack8(const std::uint8_t *p, unsigned w) { return unpack8_sse2(p, w); }
};

// Decodes the runs of one block onto out[0] (already set): c samples in all.
// end: the last byte that may be read (the frame's end); slots that lie closer to it
// than a kernel reads are copied out first.
template <class Kernel>
[[gnu::always_inline]] inline bool decode_runs(const std::uint8_t *block, std::size_t length, const std::uint8_t *end,
                                               std::int16_t *out, std::uint32_t c)
{
    const std::uint32_t runs = static_cast<std::uint32_t>(block[2]) + 1;
    // Offset of the first packed group. It is compared with length before the run list is read,
    // because the run count comes from the data.
    std::size_t start = 3 + 2 * static_cast<std::size_t>(runs);
    if (start > length)
        return false;
    // Samples written so far, counting out[0].
    std::uint32_t done = 1;
    __m128i prev = _mm_set1_epi16(out[0]);
    for (std::uint32_t r = 0; r < runs; ++r) {
        const std::uint32_t groups = static_cast<std::uint32_t>(block[3 + 2 * r]) + 1;
        const unsigned w = block[4 + 2 * r];
        if (w > v1::max_width)
            return false;
        // start never exceeds length here, so the subtraction below cannot wrap.
        if (start + std::size_t(groups) * w > length) {
            // The run ends outside the block: decode the groups that are inside.
            const std::size_t inside = w == 0 ? groups : (length - start) / w;
            // Delivers the samples before the damage although the block still fails: with 20 bytes
            // left and w = 6, three groups are decoded. unpack_group() reads exactly w bytes, so
            // it needs no room behind the slot.
            for (std::size_t g = 0; g < inside && done < c; ++g, start += w)
                done += qrf_v1_frame::unpack_group(block + start, w, out + done, out[done - 1], c - done);
            return false;
        }
        for (std::uint32_t g = 0; g < groups; ++g, start += w) {
            if (done >= c)
                continue; // surplus groups decode nothing
            __m128i x;
            if (w == 0) {
                // Width 0 means eight zero differences: the last sample is repeated and no bytes
                // are consumed.
                x = prev;
            } else {
                const std::uint8_t *slot = block + start;
                alignas(16) std::uint8_t copy[kernel_slack] = {};
                // The distance is measured to the end of the frame, not of the block, so a group
                // may be loaded together with bytes of the next block and only the last few slots
                // need the copy.
                if (static_cast<std::size_t>(end - slot) < kernel_slack) {
                    std::memcpy(copy, slot, w);
                    slot = copy;
                }
                x = prefix8(Kernel::unpack8(slot, w), prev);
            }
            if (c - done >= 8) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), x);
                done += 8;
            } else {
                // A final group may hold fewer than eight wanted samples. Storing it whole would
                // overwrite the next block's first samples or run past the output.
                alignas(16) std::int16_t last[8];
                _mm_store_si128(reinterpret_cast<__m128i *>(last), x);
                std::memcpy(out + done, last, (c - done) * sizeof(std::int16_t));
                done = c;
            }
            // Carries the eighth sum into the next group. After a partial group it is not used
            // again, since done has reached c.
            prev = broadcast_last(x);
        }
    }
    // False when the runs hold too few groups for c samples.
    return done == c;
}

// The target attribute covers the loop inlined from decode_runs(), which lets the AVX2 kernel be
// inlined too. Call it only where the CPU has AVX2.
[[gnu::target("avx2")]] bool decode_runs_avx2(const std::uint8_t *block, std::size_t length, const std::uint8_t *end,
                                              std::int16_t *out, std::uint32_t c)
{
    return decode_runs<kernel_avx2>(block, length, end, out, c);
}

bool decode_runs_sse2(const std::uint8_t *block, std::size_t length, const std::uint8_t *end, std::int16_t *out,
                      std::uint32_t c)
{
    return decode_runs<kernel_sse2>(block, length, end, out, c);
}

// Differences of 8 samples (s[-1] the one before), reduced to bits, and the group width.
inline __m128i group_differences(const std::int16_t *s, unsigned bits, unsigned &w)
{
    const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    // The second load starts one sample earlier, so s[-1] must exist and all of s[0] to s[7] must
    // be readable.
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s - 1));
    __m128i d = _mm_sub_epi16(now, before);
    if (bits < 16) {
        // Shifting up and back down by 16 - bits reduces each lane just as wrapped_difference()
        // does; at 16 bits the lanes wrap by themselves.
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(16 - bits));
        d = _mm_sra_epi16(_mm_sll_epi16(d, shift), shift);
    }
    __m128i m = _mm_xor_si128(d, _mm_srai_epi16(d, 15));
    // Each step ORs the register with a shifted copy of itself, until lane 0 holds the OR of all
    // eight folded values.
    m = _mm_or_si128(m, _mm_srli_si128(m, 8));
    m = _mm_or_si128(m, _mm_srli_si128(m, 4));
    m = _mm_or_si128(m, _mm_srli_si128(m, 2));
    const bool any = _mm_movemask_epi8(_mm_cmpeq_epi16(d, _mm_setzero_si128())) != 0xFFFF;
    w = group_width(static_cast<std::uint32_t>(_mm_cvtsi128_si32(m)) & 0xFFFFu, any);
    return d;
}

bool have_avx2()
{
    // Needed because this runs from a static initializer, possibly before the CPU data has been
    // set up.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#else
bool have_avx2() { return false; }
#endif

// Chosen once at start-up; tests and benchmarks may switch it.
bool use_avx2 = have_avx2();

} // namespace

// Returns the former setting so that a caller can restore it. Enabling has no effect on a CPU
// without AVX2. The flag is a plain bool, so change it only while no other thread is decoding.
bool qrf_v1_use_avx2(bool enable)
{
    const bool before = use_avx2;
    use_avx2 = enable && have_avx2();
    return before;
}

qrf_v1_frame::qrf_v1_frame(const qrf_file_header *header, std::mutex *owner_lock,
                           std::condition_variable *owner_condition)
    : qrf_frame(header, owner_lock, owner_condition)
{
}

void qrf_v1_frame::pack_group(std::uint8_t *out, unsigned w, const std::int32_t *values, unsigned count)
{
    if (w == 0)
        return;
    std::int16_t d[8] = {};
    for (unsigned i = 0; i < count && i < 8; ++i)
        d[i] = static_cast<std::int16_t>(values[i]);
    // pack8() writes 8 or 16 bytes, so it works on a local slot and out needs room for just w.
    // Values beyond count are packed as zeros.
    std::uint8_t slot[kernel_slack];
    pack8(slot, w, d);
    std::memcpy(out, slot, w);
}

unsigned qrf_v1_frame::unpack_group(const std::uint8_t *bytes, unsigned w, std::int16_t *out, std::int16_t prev,
                                    std::uint32_t remaining)
{
    // Caps the output at the samples still wanted, so a partial last group does not write past
    // them.
    const unsigned count = remaining < v1::group_values ? remaining : v1::group_values;
    std::int16_t d[8] = {};
    if (w > 0) {
        std::uint8_t slot[kernel_slack] = {};
        // Copies just the slot's w bytes; the zeroed rest satisfies the wider load in
        // unpack8_scalar().
        std::memcpy(slot, bytes, w);
        unpack8_scalar(slot, w, d);
    }
    std::uint16_t value = static_cast<std::uint16_t>(prev);
    for (unsigned i = 0; i < count; ++i) {
        value = static_cast<std::uint16_t>(value + static_cast<std::uint16_t>(d[i]));
        out[i] = static_cast<std::int16_t>(value);
    }
    return count;
}

std::uint32_t qrf_v1_frame::encode_block(unsigned bits, const std::int16_t *s, std::uint32_t c,
                                         std::uint8_t *header_out, std::uint32_t &header_length,
                                         std::uint8_t *packed_out, std::uint32_t &packed_length)
{
    // The slack takes the bytes that pack8() writes past the last group.
    std::uint8_t block[v1::max_block_header_bytes + v1::max_block_packed_bytes + kernel_slack];
    const std::uint32_t length = encode_block_into(bits, s, c, block);
    header_length = block_header_length(block, c);
    packed_length = length - header_length;
    std::memcpy(header_out, block, header_length);
    std::memcpy(packed_out, block + header_length, packed_length);
    return length;
}

// A block of one sample has no run list. Otherwise the stored byte is the run count minus one: a
// value of 1 means two runs and 3 + 2 * 2 = 7 bytes.
std::uint32_t qrf_v1_frame::block_header_length(const std::uint8_t *block, std::uint32_t c)
{
    return c <= 1 ? v1::first_sample_bytes : 3 + 2 * (std::uint32_t(block[2]) + 1);
}

// Needs c of at least 1, and room in out for the worst-case block plus kernel_slack. Returns the
// bytes that belong to the block, without the slack.
std::uint32_t qrf_v1_frame::encode_block_into(unsigned bits, const std::int16_t *s, std::uint32_t c, std::uint8_t *out)
{
    store_u16be(out, static_cast<std::uint16_t>(s[0]));
    if (c == 1)
        return v1::first_sample_bytes;
    // Pass 1: every group's differences (zero past the last sample) and width.
    alignas(16) std::int16_t d[v1::groups_per_block * v1::group_values];
    std::uint8_t widths[v1::groups_per_block];
    const std::uint32_t diffs = c - 1;
    const std::uint32_t groups = (diffs + v1::group_values - 1) / v1::group_values;
    // Groups with eight real differences, the only ones the vector code may load without reading
    // past the last sample. With c = 21 there are 20 differences: 3 groups, 2 of them full, and
    // the last has 4 differences and 4 zeros.
    const std::uint32_t full = diffs / v1::group_values;
    std::uint32_t g = 0;
#if defined(__x86_64__)
    for (; g < full; ++g) {
        unsigned w;
        _mm_store_si128(reinterpret_cast<__m128i *>(d + 8 * g), group_differences(s + 1 + 8 * g, bits, w));
        widths[g] = static_cast<std::uint8_t>(w);
    }
#endif
    for (; g < groups; ++g) {
        std::uint32_t folded = 0;
        bool any = false;
        for (std::uint32_t i = 0; i < 8; ++i) {
            const std::uint32_t at = 1 + 8 * g + i;
            const std::int32_t v = at <= diffs ? wrapped_difference(s[at], s[at - 1], bits) : 0;
            d[8 * g + i] = static_cast<std::int16_t>(v);
            folded |= static_cast<std::uint32_t>(v ^ (v >> 31));
            any |= v != 0;
        }
        widths[g] = static_cast<std::uint8_t>(group_width(folded, any));
    }
    // Runs of equal width.
    std::uint32_t p = 2, run_groups = 0, finished = 0;
    // p stands one byte before the open run's pair, and finished counts the closed runs. Widths 4,
    // 4, 0, 7 give the pairs (1,4), (0,0), (0,7) with finished = 2 and p = 6, so packing starts at
    // byte 9.
    unsigned run_width = 0;
    for (g = 0; g < groups; ++g) {
        const unsigned w = widths[g];
        // A run also ends at max_groups_per_run, since its group count minus one has to fit the
        // byte written for it.
        if (run_groups == 0 || (w == run_width && run_groups < v1::max_groups_per_run)) {
            ++run_groups;
        } else {
            out[p + 1] = static_cast<std::uint8_t>(run_groups - 1);
            out[p + 2] = static_cast<std::uint8_t>(run_width);
            p += 2;
            ++finished;
            run_groups = 1;
        }
        run_width = w;
    }
    out[p + 1] = static_cast<std::uint8_t>(run_groups - 1);
    out[p + 2] = static_cast<std::uint8_t>(run_width);
    // The last run is not in finished, which makes this the run count minus one, as decode_runs()
    // expects.
    out[2] = static_cast<std::uint8_t>(finished);
    // Pass 2: the packed groups, straight after the header.
    std::uint32_t pos = p + 3;
    for (g = 0; g < groups; ++g) {
        const unsigned w = widths[g];
        if (w != 0) {
            // Groups must be packed in ascending order: each one overwrites the surplus bytes left
            // by the one before.
            pack8(out + pos, w, d + 8 * g);
            pos += w;
        }
    }
    return pos;
}

// Rebuilds the whole buffer from samples; with no samples size_ becomes 0 and write() succeeds
// without touching the file.
void qrf_v1_frame::encode()
{
    const std::uint32_t n = sample_count();
    const std::uint32_t blocks = block_count(n);
    const unsigned bits = header ? header->bits_per_sample : 16;
    // Samples read one before each group: the first group of a block reads s[0].
    const std::size_t worst = std::size_t(v1::block_size_bytes) * blocks +
                              std::size_t(blocks) * (v1::max_block_header_bytes + v1::max_block_packed_bytes) + kernel_slack;
    // The buffer only grows and is reused by later calls, so size_, not capacity_, tells how much
    // of it is valid.
    if (capacity_ < worst) {
        buffer_.reset(new std::uint8_t[worst]);
        capacity_ = worst;
    }
    std::uint8_t *out = buffer_.get();
    // Blocks start behind the table, whose size is known beforehand; each entry is filled in once
    // its block's length is known.
    std::size_t pos = std::size_t(v1::block_size_bytes) * blocks;
    for (std::uint32_t k = 0; k < blocks; ++k) {
        const std::uint32_t length =
            encode_block_into(bits, samples.data() + static_cast<std::size_t>(k) * v1::block_samples, block_length(n, k),
                              out + pos);
        store_u16be(out + 2 * k, static_cast<std::uint16_t>(length));
        pos += length;
    }
    size_ = static_cast<std::uint32_t>(pos);
    notify_encoded_locked();
}

bool qrf_v1_frame::write(qrf_file &file) const { return size_ == 0 || file.write(buffer_.get(), size_); }

std::vector<std::uint8_t> qrf_v1_frame::bytes() const
{
    return std::vector<std::uint8_t>(buffer_.get(), buffer_.get() + size_);
}

// For a block on its own: the block's end is also the read limit, so no kernel loads bytes behind
// it.
bool qrf_v1_sub_frame::decode(const std::uint8_t *block, std::size_t length, std::int16_t *out,
                              std::uint32_t c) const
{
    return decode(block, length, block + length, out, c);
}

// end may lie beyond block + length but not before it, as decode_runs() measures its load room
// from there.
bool qrf_v1_sub_frame::decode(const std::uint8_t *block, std::size_t length, const std::uint8_t *end,
                              std::int16_t *out, std::uint32_t c) const
{
    (void)header;
    if (c == 0)
        return length == 0;
    if (length < v1::first_sample_bytes)
        return false;
    out[0] = static_cast<std::int16_t>(load_u16be(block));
    if (c == 1)
        return true;
    // Two or more samples take at least five bytes: the first sample, the run count and one pair.
    // This also makes block[2] readable.
    if (length <= 4)
        return false;
#if defined(__x86_64__)
    return use_avx2 ? decode_runs_avx2(block, length, end, out, c) : decode_runs_sse2(block, length, end, out, c);
#else
#error "the version-1 codec needs x86-64"
#endif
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
    samples.resize(count);
    std::size_t offset = table;
    // Adds up all the lengths before a block is touched. An exact match with size guarantees that
    // each block below lies inside the bytes.
    for (std::uint32_t k = 0; k < blocks; ++k)
        offset += load_u16be(bytes + 2 * k);
    bool ok = offset == size;
    if (ok) {
        // The blocks are decoded in order on this thread.
        const qrf_v1_sub_frame decoder(header);
        offset = table;
        for (std::uint32_t k = 0; k < blocks; ++k) {
            const std::size_t length = load_u16be(bytes + 2 * k);
            // A damaged block does not stop the loop: later blocks have their own first sample and
            // are still decoded, while the result stays false.
            if (!decoder.decode(bytes + offset, length, bytes + size,
                                samples.data() + static_cast<std::size_t>(k) * v1::block_samples,
                                block_length(count, k)))
                ok = false;
            offset += length;
        }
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
    // Tries block counts in turn: with 11 bytes and table entries 5 and 2, b = 1 gives 2 + 5 = 7
    // and b = 2 gives 4 + 7 = 11, a match. last_offset is then 5, the last block's offset behind
    // the table.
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
    // Blocks before the last are full, so the last one alone decides the count.
    const std::uint64_t before = std::uint64_t(blocks - 1) * v1::block_samples;
    std::uint64_t low, high;
    if (length == v1::first_sample_bytes) {
        low = high = 1;
    } else {
        if (length < 5)
            return false;
        const std::size_t runs = std::size_t(block[2]) + 1;
        // Adds up what the run list claims. The total must equal the block's length exactly, or
        // the last group could not be found by counting back from the end.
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
        // Starting from 0 turns the values into running sums, so a difference is nonzero where
        // neighbouring sums differ.
        unpack_group(block + length - last_width, last_width, values, 0, v1::group_values);
        // Starts at 1 because the last group holds at least one real difference, even when all of
        // them are zero.
        unsigned nonzero = 1;
        for (unsigned i = 0; i < v1::group_values; ++i)
            if (values[i] != (i == 0 ? 0 : values[i - 1]))
                nonzero = i + 1;
        // With 3 groups and last differences 4, 0, -1 and then zeros, nonzero is 3: low = 1 + 16 +
        // 3 = 20 and high = 25.
        low = 1 + 8 * (groups - 1) + nonzero;
        high = 1 + 8 * groups;
        if (high > v1::block_samples)
            high = v1::block_samples;
        // Happens when the cap lowered high: a nonzero difference then lies past the largest
        // possible block.
        if (low > high)
            return false;
    }
    if (before + high > 0xffffffffu)
        return false;
    lo = static_cast<std::uint32_t>(before + low);
    hi = static_cast<std::uint32_t>(before + high);
    return true;
}
