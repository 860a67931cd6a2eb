/*
 * Turns a frame's samples into one bit stream and back: the first sample at full width, then runs
 * of differences that share a width. The frame's encode() holds pending differences as counts per
 * width, and emit_plan() turns those counts into sub-frames, each writing its own header and bits.
 * Its decode() reads the first sample and the type fields, and the sub-frames append to the same
 * sample vector, each run continuing from the last value there. stored_count_range() hops from run
 * header to run header to total the samples without rebuilding them.
 */
#include "qrf_v0_frame.h"

#include <cassert>

#include "qrf_file.h"
#include "qrf_format.h"

namespace v0 = qrf_format::v0;

namespace {

// Reduces the difference modulo 2^bits, so a jump across the whole range stays narrow: at 16 bits,
// -32768 after 32767 is -65535, which becomes 1. The left shift drops the high bits and the
// arithmetic right shift restores the sign.
inline std::int32_t wrapped_difference(std::int32_t now, std::int32_t before, unsigned bits)
{
    const std::uint32_t d = static_cast<std::uint32_t>(now - before);
    const unsigned shift = 32 - bits;
    return static_cast<std::int32_t>(d << shift) >> shift;
}

// Picks the first class whose limit holds m, so short runs get the count field of the earliest
// class that fits.
unsigned count_class_for(std::uint32_t m)
{
    for (unsigned k = 0; k < 4; ++k)
        if (m <= v0::count_limit[k])
            return k;
    return 3;
}

// Widens a narrow run into the nearest wider run before it when that costs at most
// merge_limit bits per difference-width step.
void merge_pass(std::uint32_t plan[16])
{
    for (unsigned k = 1; k <= 14; ++k) {
        if (plan[k - 1] == 0)
            continue;
        // Only the nearest non-empty wider entry is tried, because pending runs lie in the stream
        // from wide to narrow and that one is the direct neighbour. The search ends at index 14,
        // so a run of width 16 takes nothing in. Example: 3 differences of width 3 before an entry
        // of width 5 cost (4 - 3 + 1) * 3 = 6 bits.
        for (unsigned l = k; l <= 14; ++l) {
            if (plan[l] > 0) {
                if ((l - k + 1) * plan[k - 1] <= v0::merge_limit) {
                    // Moving the count keeps the plan's total, which emit_plan() relies on to
                    // advance through the samples. The enlarged entry may itself be widened when k
                    // reaches it.
                    plan[l] += plan[k - 1];
                    plan[k - 1] = 0;
                }
                break;
            }
        }
    }
}

} // namespace

qrf_v0_frame::qrf_v0_frame(const qrf_file_header *header, std::mutex *owner_lock,
                           std::condition_variable *owner_condition)
    : qrf_frame(header, owner_lock, owner_condition)
{
}

// Without a header the samples count as 16 bits wide.
unsigned qrf_v0_frame::bits() const { return header ? header->bits_per_sample : 16; }

void qrf_v0_sub_frame_t1::encode(const std::int16_t *values, std::uint32_t m, qrf_bit_writer &writer)
{
    const unsigned b = owner->bits();
    if (bits_per_diff <= 0) {
        std::int32_t widest = 1;
        for (std::uint32_t i = 0; i < m; ++i) {
            // The index is widened to 64 bits before subtracting: with i = 0 an unsigned i - 1
            // would be 4294967295 rather than the -1 that reaches the sample before the run.
            const auto w = static_cast<std::int32_t>(signed_bit_width(wrapped_difference(values[i], values[std::int64_t(i) - 1], b)));
            widest = w > widest ? w : widest;
        }
        bits_per_diff = widest;
    }
    assert(bits_per_diff <= 16 && "bits_per_diff <= 16");
    const unsigned w = static_cast<unsigned>(bits_per_diff);
    const unsigned cls = count_class_for(m);
    // Width is stored minus one, so 1 to 16 becomes 0 to 15. The class must precede the count,
    // since it tells the reader how many bits the count has.
    writer.write(w - 1, v0::width_bits);
    writer.write(cls, v0::count_class_bits);
    writer.write(m, v0::count_bits[cls]);
    // Keeps the low w bits of the two's complement value: -3 at width 4 is written as 1101, and
    // read_signed() gets the sign back from the top bit.
    const std::uint32_t mask = (1u << w) - 1u;
    for (std::uint32_t i = 0; i < m; ++i) {
        const std::int32_t d = wrapped_difference(values[i], values[std::int64_t(i) - 1], b);
        writer.write(static_cast<std::uint32_t>(d) & mask, w);
    }
}

bool qrf_v0_sub_frame_t1::decode(qrf_bit_reader &reader, std::vector<std::int16_t> &out)
{
    std::uint32_t width_field = 0, cls = 0, m = 0;
    if (!reader.read(width_field, v0::width_bits) || !reader.read(cls, v0::count_class_bits) ||
        !reader.read(m, v0::count_bits[cls]))
        return false;
    bits_per_diff = static_cast<std::int32_t>(width_field) + 1;
    const unsigned w = width_field + 1;
    // Needs a non-empty out, which the frame ensures by pushing the first sample before any
    // sub-frame. The sum is kept in 16 unsigned bits so that it wraps instead of overflowing.
    std::uint16_t value = static_cast<std::uint16_t>(out.back());
    for (std::uint32_t i = 0; i < m; ++i) {
        std::int32_t d;
        if (!reader.read_signed(d, w))
            return false; // the stream ends inside the run
        value = static_cast<std::uint16_t>(value + static_cast<std::uint32_t>(d));
        out.push_back(static_cast<std::int16_t>(value));
    }
    return true;
}

void qrf_v0_frame::emit_plan(std::uint32_t plan[16], std::uint32_t &e, qrf_bit_writer &writer)
{
    // Goes from the widest entry down because that is the order of the samples: a pending narrower
    // difference always came after the wider ones. Reversing it would pair widths with the wrong
    // samples.
    for (int g = 15; g >= 0; --g) {
        while (plan[g] > 0) {
            writer.write(v0::sub_frame_type_t1, v0::type_bits);
            sub_frames.push_back(std::make_unique<qrf_v0_sub_frame_t1>(this, g + 1));
            // A count above max_sub_frame_count is split into several sub-frames of equal width.
            // On return the plan is all zero and e has grown by its former total.
            const std::uint32_t m = plan[g] < v0::max_sub_frame_count ? plan[g] : v0::max_sub_frame_count;
            sub_frames.back()->encode(samples.data() + e, m, writer);
            plan[g] -= m;
            e += m;
        }
    }
}

void qrf_v0_frame::encode()
{
    encoded_bytes.clear();
    sub_frames.clear();
    const std::uint32_t n = sample_count();
    if (n > 0) {
        const unsigned b = bits();
        qrf_bit_writer writer(encoded_bytes);
        writer.write(static_cast<std::uint16_t>(samples[0]) & ((1u << b) - 1u), b);
        std::uint32_t counts[16] = {};
        // Index of the first sample not yet written. At the top of each pass, e plus the sum of
        // counts equals i.
        std::uint32_t e = 1;
        for (std::uint32_t i = 1; i < n; ++i) {
            const unsigned w = signed_bit_width(wrapped_difference(samples[i], samples[i - 1], b));
            assert(w >= 1 && "bpd>=1");
            assert(w <= 16 && "bpd<=16");
            if (w >= 2) {
                // Differences pending at widths below w; taking this one in would widen them all
                // to w.
                std::uint32_t narrower = 0;
                for (unsigned j = 0; j + 2 <= w; ++j)
                    narrower += counts[j];
                if (narrower > v0::flush_pending_limit) {
                    // Works on a copy, since merge_pass() changes the plan and counts must stay
                    // intact if nothing is flushed.
                    std::uint32_t plan[16];
                    for (unsigned j = 0; j < 16; ++j)
                        plan[j] = counts[j];
                    merge_pass(plan);
                    std::int64_t cost = 0;
                    for (unsigned j = 0; j + 2 <= w; ++j)
                        if (plan[j] != 0)
                            cost += std::int64_t(plan[j]) * (w - 1 - j) - v0::merge_allowance_bits;
                    if (cost != 0) {
                        emit_plan(plan, e, writer);
                        for (auto &c : counts)
                            c = 0;
                    }
                }
            }
            // Folds every narrower count into this width, which keeps the pending widths falling
            // in stream order. Widths 5, 3, 3, 4 with no flush end as one difference at 5 and
            // three at 4.
            std::uint32_t absorbed = 1;
            for (unsigned j = 0; j + 2 <= w; ++j) {
                absorbed += counts[j];
                counts[j] = 0;
            }
            counts[w - 1] += absorbed;
        }
        std::uint32_t plan[16];
        for (unsigned j = 0; j < 16; ++j)
            plan[j] = counts[j];
        merge_pass(plan);
        emit_plan(plan, e, writer);
    }
    notify_encoded_locked();
}

bool qrf_v0_frame::decode(const std::uint8_t *bytes, std::size_t size, std::uint32_t count)
{
    samples.clear();
    sub_frames.clear();
    if (count == 0) {
        notify_decoded();
        return true;
    }
    const unsigned b = bits();
    if (b < qrf_format::min_bits_per_sample || b > qrf_format::max_bits_per_sample)
        return false;
    // Every sample after the first takes at least one bit.
    if (count - 1 > std::uint64_t(size) * 8)
        return false;
    qrf_bit_reader reader(bytes, size);
    std::int32_t first;
    if (!reader.read_signed(first, b))
        return false;
    samples.push_back(static_cast<std::int16_t>(first));
    while (samples.size() < count) {
        std::uint32_t type;
        if (!reader.read(type, v0::type_bits))
            return false;
        if (type == v0::sub_frame_type_t1)
            sub_frames.push_back(std::make_unique<qrf_v0_sub_frame_t1>(this, -1));
        else if (sub_frames.empty())
            return false; // nothing to continue
        // Width and count are read anew even when an earlier sub-frame object is continued.
        if (!sub_frames.back()->decode(reader, samples))
            return false;
    }
    notify_decoded();
    // A last run may overshoot count, which fails here.
    return samples.size() == count;
}

bool qrf_v0_frame::write(qrf_file &file) const
{
    return encoded_bytes.empty() || file.write(encoded_bytes.data(), encoded_bytes.size());
}

bool qrf_v0_frame::stored_count_range(const std::uint8_t *bytes, std::size_t size, std::uint32_t &lo,
                                      std::uint32_t &hi) const
{
    lo = hi = 0;
    if (size == 0)
        return true;
    const unsigned b = bits();
    if (b < qrf_format::min_bits_per_sample || b > qrf_format::max_bits_per_sample)
        return false;
    const std::uint64_t total_bits = std::uint64_t(size) * 8;
    if (total_bits < b)
        return false;
    // The count starts at 1 for the first sample, and at mirrors the reader's bit position.
    std::uint64_t at = b, count = 1;
    qrf_bit_reader reader(bytes, size);
    std::uint32_t skip;
    reader.read(skip, b);
    // The encoder pads the last byte only: eight bits or more left start a sub-frame.
    while (total_bits - at >= 8) {
        std::uint32_t type, width, count_class, m;
        if (!reader.read(type, v0::type_bits) || !reader.read(width, v0::width_bits) ||
            !reader.read(count_class, v0::count_class_bits) || !reader.read(m, v0::count_bits[count_class]))
            return false;
        if (type != v0::sub_frame_type_t1 && count == 1)
            return false;
        at += v0::type_bits + v0::width_bits + v0::count_class_bits + v0::count_bits[count_class];
        // A run of 100 with width field 3 occupies 400 bits. The product is formed in 64 bits and
        // compared with what is left before at moves, so at stays within total_bits.
        const std::uint64_t run_bits = std::uint64_t(m) * (width + 1);
        if (run_bits > total_bits - at)
            return false;
        at += run_bits;
        count += m;
        if (count > 0xffffffffu)
            return false;
        // Skip the run's differences.
        for (std::uint64_t left = run_bits; left > 0;) {
            // Skips in steps of at most 32 bits, the size of the variable that receives them.
            const unsigned n = left > 32 ? 32u : static_cast<unsigned>(left);
            reader.read(skip, n);
            left -= n;
        }
    }
    lo = hi = static_cast<std::uint32_t>(count);
    return true;
}
