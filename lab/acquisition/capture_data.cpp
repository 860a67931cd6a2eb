/*
 * Stores each channel's samples together with a pyramid of minima and maxima, in which every level
 * halves the one below, so that wide ranges are summarized without reading each sample. A ring
 * clock per channel translates sample numbers of the run into storage slots, either for a ring
 * that overwrites its oldest samples or for a store that keeps the start of every sweep. Sizing
 * comes first, then restartRingClock for a run; updateMinMax carries new samples up the levels,
 * and envelope reads them back through rangeMinMax. Clearing, sizing with levels and clock changes
 * lock the channel themselves, while the lookups and level updates take no lock.
 */
#include "acquisition/capture_data.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>

#if __has_include(<sys/mman.h>) && !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
// Left undefined under AddressSanitizer, which watches heap blocks but puts no guard zones around
// raw mappings. Allocation and release both depend on this one switch and so stay matched.
#define PELMORA_SAMPLE_MAPPINGS 1
#endif

#include "pelmora_qrf.h"

namespace {

#ifdef PELMORA_SAMPLE_MAPPINGS
// Blocks from this size on are mappings of their own.
constexpr std::size_t mapped_block_bytes = std::size_t{1} << 20;
#endif

// Of two equal or unordered values the earlier one wins.
inline float min_of(float a, float b) { return b < a ? b : a; }
// A NaN in first place therefore stays, and a later one is passed over: max_of(NaN, 3) is NaN,
// max_of(3, NaN) is 3.
inline float max_of(float a, float b) { return b > a ? b : a; }

// An open capture-file reader, closed on every path.
class Reader {
public:
    // A null path or a failed open leaves ok() false. When only the information cannot be read,
    // ok() stays true with zero channels and zero samples.
    explicit Reader(const char* path) {
        if (path && qrfr_open(&handle, path) == QRF_OK && handle >= 0 && qrfr_get_info(handle, &info) != QRF_OK)
            info = {};
    }
    ~Reader() {
        if (handle >= 0) qrfr_close(handle);
    }
    // A copy would close the same handle a second time.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    bool ok() const { return handle >= 0; }
    // Reads count samples of a file channel; a failed read leaves zeros.
    void read(int channel, std::uint64_t first, unsigned count, float* out) const {
        if (qrfr_read_f(handle, channel, first, count, out) != QRF_OK) std::fill(out, out + count, 0.0f);
    }
    int handle = -1;
    qrf_file_info info{};
};

}  // namespace

// Both branches return zeroed memory. Fresh anonymous pages are zero without being written, so a
// large block takes up physical memory only as it is touched; 1 MiB, the limit, is 262144 floats.
void* sample_block_allocate(std::size_t bytes) {
#ifdef PELMORA_SAMPLE_MAPPINGS
    if (bytes >= mapped_block_bytes) {
        void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return block;
    }
#endif
    // calloc may return null for a size of zero, which would look like a failure, so at least one
    // byte is requested.
    void* block = std::calloc(bytes > 0 ? bytes : 1, 1);
    if (!block) throw std::bad_alloc();
    return block;
}

// bytes must be the size given at allocation: it alone decides between munmap and free.
void sample_block_free(void* block, std::size_t bytes) noexcept {
    if (!block) return;
#ifdef PELMORA_SAMPLE_MAPPINGS
    if (bytes >= mapped_block_bytes) {
        munmap(block, bytes);
        return;
    }
#else
    (void)bytes;
#endif
    std::free(block);
}

CaptureData::CaptureData(int count) { setChannelCount(count); }

// Only the count changes. Channels beyond it keep their storage, and later calls for all channels
// pass them by.
void CaptureData::setChannelCount(int count) { channel_count = std::clamp(count, 0, capture_max_channels); }

// A negative channel means all of them, stopping at the first for which f returns false. A channel
// that does not exist is skipped silently, so a caller cannot tell it from success.
template <typename F>
void CaptureData::forChannels(int channel, F f) {
    if (channel < 0) {
        for (int c = 0; c < channel_count; ++c)
            if (!f(c)) return;
    } else if (exists(channel)) {
        f(channel);
    }
}

// Swapping with empty temporaries gives the memory back at once, where vector::clear would keep
// the capacity. Window taps and their sums stay.
void CaptureData::clear(int channel) {
    forChannels(channel, [this](int c) {
        QMutexLocker lock(&channel_mutex[c]);
        SampleVector().swap(samples[c]);
        std::vector<std::vector<float>>().swap(min_levels[c]);
        std::vector<std::vector<float>>().swap(max_levels[c]);
        // No ring now; a later run still counts as later.
        ring_clock[c] = RingClock{false, ring_clock[c].run, 0, 0, 0, 0};
        return true;
    });
}

// Empties the store without ending the run: the count of written samples survives, so numbering
// goes on. After 5000 samples heldRun gives the empty range 5000 to 5000. clear takes the channel
// lock itself and therefore runs before it is taken here.
void CaptureData::clearRing(int channel) {
    forChannels(channel, [this](int c) {
        const RingClock clock = ring_clock[c];
        clear(c);
        QMutexLocker lock(&channel_mutex[c]);
        ring_clock[c] = RingClock{clock.active, clock.run, clock.written, 0, 0, 0};
        return true;
    });
}

// Begins a new run at sample 0 and keeps the sweep layout, so sizeSweeps has to come before it.
// Old samples stay in their slots, but in a ring nothing counts as held until new ones are
// written.
void CaptureData::restartRingClock(int channel) {
    forChannels(channel, [this](int c) {
        QMutexLocker lock(&channel_mutex[c]);
        RingClock& clock = ring_clock[c];
        clock = RingClock{true, clock.run + 1, 0, 0, 0, samples[c].size(), clock.sweep_period, clock.sweep_kept};
        if (window_tap[c].windows > 0) {
            auto& runs = tap_runs[c];
            // Each run gets its own zeroed sums, one per window; the oldest runs drop out beyond
            // tap_runs_kept.
            runs.push_back(TapRun{clock.run, 0, 0, std::vector<long double>(static_cast<std::size_t>(window_tap[c].windows))});
            while (runs.size() > tap_runs_kept) runs.pop_front();
        }
        return true;
    });
}

// Returns a half-open range of run sample numbers. Without an active run these are simply the
// slots. A ring with 2500 written and 1000 held gives 1500 to 2500.
HeldRun CaptureData::heldRun(int channel) const {
    if (!exists(channel)) return {};
    const RingClock& clock = ring_clock[channel];
    const std::size_t size = samples[channel].size();
    if (!clock.active) return {0, size};
    if (clock.sweep_period > 0) {
        // Every sweep the store has room for, from the run's start.
        const std::uint64_t sweeps = clock.sweep_kept > 0 ? size / clock.sweep_kept : 0;
        // The range counts whole periods, including samples that were not kept: 3000 slots at 1000
        // kept per sweep of 5000 reach up to sample 15000, or to what has been written so far.
        return {0, std::min(clock.written, sweeps * clock.sweep_period)};
    }
    std::uint64_t held = clock.held;
    // A resize since the last block keeps only the slots below the new length.
    if (size != clock.length) held = clock.next <= size ? std::min<std::uint64_t>(held, clock.next) : 0;
    return {clock.written - held, clock.written};
}

// Does not check that the sample is held: in a ring an older number lands on the slot of a newer
// sample, so take the number from heldRun.
std::size_t CaptureData::ringSlot(int channel, std::uint64_t run_sample) const {
    if (!exists(channel)) return 0;
    const RingClock& clock = ring_clock[channel];
    if (clock.sweep_period > 0 && clock.sweep_kept > 0) {
        // Samples past the kept part share the sweep's last slot. With period 5000 and 1000 kept,
        // sample 5300 goes to slot 1300 and sample 7200 to slot 1999.
        const std::uint64_t offset = std::min(run_sample % clock.sweep_period, clock.sweep_kept - 1);
        return static_cast<std::size_t>(run_sample / clock.sweep_period * clock.sweep_kept + offset);
    }
    if (!clock.active) return static_cast<std::size_t>(run_sample);
    const std::size_t size = samples[channel].size();
    if (size == 0) return 0;
    // Counts back from the newest end: with size 1000, 2500 written and next at 500, sample 2400
    // is 100 back, in slot 400. The size is added before subtracting because the values are
    // unsigned.
    const std::uint64_t back = (clock.written - run_sample) % size;
    return static_cast<std::size_t>((clock.next % size + size - back) % size);
}

// Window k covers samples first + k * period up to, but not including, end + k * period. A changed
// tap drops the sums of earlier runs, which belong to the old windows; windows of zero or less
// turns tapping off.
void CaptureData::setWindowTap(const WindowTap& tap) {
    forChannels(-1, [&](int c) {
        QMutexLocker lock(&channel_mutex[c]);
        const WindowTap& old = window_tap[c];
        // The same windows again (a refresh for the run under way) keep
        // what was taken.
        if (old.first == tap.first && old.end == tap.end && old.period == tap.period && old.windows == tap.windows)
            return true;
        window_tap[c] = tap;
        tap_runs[c].clear();
        const RingClock& clock = ring_clock[c];
        if (tap.windows <= 0 || !clock.active) return true;
        // A run under way is tapped from the first of its samples the
        // store still holds: what it holds of each window is summed now,
        // the rest as it arrives.
        const HeldRun held = clock.sweep_period > 0 ? HeldRun{clock.written, clock.written} : heldRun(c);
        TapRun run{clock.run, clock.written, held.first, std::vector<long double>(static_cast<std::size_t>(tap.windows))};
        const std::uint64_t period = std::max<std::uint64_t>(tap.period, 1);
        for (std::size_t k = 0; k < run.sums.size() && tap.end > tap.first; ++k) {
            const std::uint64_t w0 = tap.first + k * period, w1 = tap.end + k * period;
            // Later windows start later still. With window 100 to 200, period 1000 and samples
            // 1150 to 2500 held, window 0 gets nothing, window 1 gets 50 samples, window 2 all
            // 100, and window 3 ends the loop.
            if (w0 >= held.end) break;
            for (std::uint64_t a = std::max(w0, held.first); a < std::min(w1, held.end); ++a)
                run.sums[k] += double{samples[c][ringSlot(c, a)]};
        }
        tap_runs[c].push_back(std::move(run));
        return true;
    });
}

// The largest value stands for no limit, so the result can be compared with a sample offset
// directly.
std::uint64_t CaptureData::keptPerSweep(int channel) const {
    if (!exists(channel) || ring_clock[channel].sweep_period == 0) return UINT64_MAX;
    return ring_clock[channel].sweep_kept;
}

// All or nothing: the old contents go first, and a refused or failed size leaves every channel
// empty. 200 sweeps of period 20000 with 5000 kept take 1000000 slots per channel instead of
// 4000000. The levels are not sized, so range queries read the samples one by one.
bool CaptureData::sizeSweeps(std::uint64_t sweeps, std::uint64_t period, std::uint64_t kept) {
    clear(-1);
    // The division keeps sweeps * kept below from overflowing.
    if (period == 0 || kept == 0 || kept > period || sweeps > SIZE_MAX / kept) return false;
    bool ok = true;
    forChannels(-1, [&](int c) {
        QMutexLocker lock(&channel_mutex[c]);
        try {
            // The fresh block's zero pages are the store's samples: nothing
            // is written until the acquisition writes its sweeps.
            samples[c] = SampleVector(static_cast<std::size_t>(sweeps * kept), SampleAllocator<float>(true));
        } catch (const std::bad_alloc&) {
            ok = false;
        } catch (const std::length_error&) {
            ok = false;
        }
        RingClock& clock = ring_clock[c];
        // Inactive until restartRingClock, but ringSlot already follows the sweep layout.
        clock = RingClock{false, clock.run, 0, 0, 0, samples[c].size(), ok ? period : 0, ok ? kept : 0};
        return ok;
    });
    if (!ok) clear(-1);
    return ok;
}

// Unlike resize it takes no lock, leaves the levels alone and lets an allocation failure reach the
// caller.
void CaptureData::resizeSamples(unsigned count, int channel) {
    forChannels(channel, [this, count](int c) {
        samples[c].resize(count);
        return true;
    });
}

// Level i gets count >> (i + 1) entries: 10 samples give levels of 5, 2 and 1. On a failure false
// comes back and channels already resized stay so.
bool CaptureData::resize(unsigned count, bool samples_too, int channel) {
    bool ok = true;
    forChannels(channel, [&](int c) {
        QMutexLocker lock(&channel_mutex[c]);
        try {
            if (samples_too) samples[c].resize(count);
            auto& mins = min_levels[c];
            auto& maxs = max_levels[c];
            // Shrinking leaves deeper levels behind, but one of their entries spans more samples
            // than remain, so rangeMinMax does not use them.
            for (unsigned i = 0; i < 32 && (count >> (i + 1)) >= 1; ++i) {
                const unsigned size = count >> (i + 1);
                if (mins.size() < i + 1) mins.emplace_back();
                if (maxs.size() < i + 1) maxs.emplace_back();
                mins[i].resize(size);
                maxs[i].resize(size);
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        } catch (const std::length_error&) {
            ok = false;
        }
        return ok;
    });
    return ok;
}

bool CaptureData::allocate(unsigned count) { return resize(count, true, -1); }

// Takes samples first to last, last excluded, as newly written in ascending order. A ring block
// that wraps needs one call for each piece.
void CaptureData::updateMinMax(int channel, unsigned first, unsigned last) {
    if (!exists(channel)) return;
    const auto& s = samples[channel];
    auto& mins = min_levels[channel];
    auto& maxs = max_levels[channel];
    if (mins.empty() || maxs.empty()) return;
    const std::uint64_t end = std::min<std::uint64_t>(last, s.size());
    // An odd index completes a pair, so starting at sample 4 or 5 both begin with the pair 4, 5. A
    // single sample at the end gets no entry until its partner arrives.
    for (std::uint64_t a = first | 1u; a < end; a += 2) {
        std::uint64_t d = a >> 1;
        if (d >= mins[0].size() || d >= maxs[0].size()) break;
        mins[0][d] = min_of(s[a - 1], s[a]);
        maxs[0][d] = max_of(s[a - 1], s[a]);
        // Climbs only from the second entry of a pair, when both halves are ready. With 8 samples,
        // index 7 updates entry 3, then entry 1 of the next level, then entry 0 above it.
        for (std::size_t i = 0; (d & 1) && i + 1 < mins.size() && i + 1 < maxs.size(); ++i) {
            const std::uint64_t up = d >> 1;
            if (up >= mins[i + 1].size() || up >= maxs[i + 1].size()) break;
            mins[i + 1][up] = min_of(mins[i][d - 1], mins[i][d]);
            maxs[i + 1][up] = max_of(maxs[i][d - 1], maxs[i][d]);
            d = up;
        }
    }
}

// For one changed sample anywhere: unlike updateMinMax it recomputes every level above, whichever
// half of a pair changed. Index 5 renews entry 2, then entry 1 from entries 2 and 3, then entry 0.
// It stops where a parent lacks one of its halves.
void CaptureData::refreshMinMax(int channel, unsigned index) {
    if (!exists(channel)) return;
    const auto& s = samples[channel];
    auto& mins = min_levels[channel];
    auto& maxs = max_levels[channel];
    std::uint64_t d = index >> 1;
    if (mins.empty() || maxs.empty() || 2 * d + 1 >= s.size() || d >= mins[0].size() || d >= maxs[0].size()) return;
    mins[0][d] = min_of(s[2 * d], s[2 * d + 1]);
    maxs[0][d] = max_of(s[2 * d], s[2 * d + 1]);
    for (std::size_t i = 0; i + 1 < mins.size() && i + 1 < maxs.size(); ++i) {
        const std::uint64_t up = d >> 1;
        const std::uint64_t first = up * 2;
        if (up >= mins[i + 1].size() || up >= maxs[i + 1].size() || first + 1 >= mins[i].size() ||
            first + 1 >= maxs[i].size())
            break;
        mins[i + 1][up] = min_of(mins[i][first], mins[i][first + 1]);
        maxs[i + 1][up] = max_of(maxs[i][first], maxs[i][first + 1]);
        d = up;
    }
}

// Walks the range in the largest aligned steps available: 3 to 16 takes sample 3, one entry for 4
// to 7 and one for 8 to 15. An empty range or unknown channel gives zeros, which look the same as
// real zero samples.
MinMax CaptureData::rangeMinMax(int channel, std::uint64_t first, std::uint64_t last) const {
    if (!exists(channel)) return {0.0f, 0.0f};
    const auto& s = samples[channel];
    const auto& mins = min_levels[channel];
    const auto& maxs = max_levels[channel];
    last = std::min<std::uint64_t>(last, s.size());
    if (first >= last) return {0.0f, 0.0f};
    MinMax r{s[first], s[first]};
    const std::size_t depth = std::min(mins.size(), maxs.size());
    std::uint64_t a = first;
    while (a < last) {
        // The coarsest level entry that starts at a and ends within the range.
        bool used = false;
        for (std::size_t i = depth; i-- > 0;) {
            // An entry of level i covers 2 << i samples, so level 0 covers pairs.
            const std::uint64_t span = std::uint64_t{2} << i;
            const std::uint64_t k = a >> (i + 1);
            if (a % span == 0 && a + span <= last && k < mins[i].size() && k < maxs[i].size()) {
                r.min = min_of(r.min, mins[i][k]);
                r.max = max_of(r.max, maxs[i][k]);
                a += span;
                used = true;
                break;
            }
        }
        if (!used) {
            r.min = min_of(r.min, s[a]);
            r.max = max_of(r.max, s[a]);
            ++a;
        }
    }
    return r;
}

// A sweep store answers from the extremes noted in its clock, without reading the large block.
// Otherwise every slot is scanned, leaving out NaN and infinities; when no finite value exists the
// result is false and out is unchanged.
bool CaptureData::heldExtent(int channel, MinMax& out) const {
    if (!exists(channel)) return false;
    const RingClock& clock = ring_clock[channel];
    if (clock.sweep_period > 0) {
        if (!clock.active || !clock.kept_any) return false;
        out = {clock.kept_min, clock.kept_max};
        return true;
    }
    bool any = false;
    for (float v : samples[channel]) {
        if (!std::isfinite(v)) continue;
        if (!any) out = {v, v};
        out.min = min_of(out.min, v);
        out.max = max_of(out.max, v);
        any = true;
    }
    return any;
}

// Gives exactly one entry per column, or none when nothing lies in the range. Ten samples in 4
// columns split at 0, 2, 5, 7 and 10.
std::vector<MinMax> CaptureData::envelope(int channel, std::uint64_t first, std::uint64_t count, int columns) const {
    std::vector<MinMax> out;
    if (!exists(channel) || columns <= 0) return out;
    const std::uint64_t size = samples[channel].size();
    if (first >= size) return out;
    count = std::min(count, size - first);
    if (count == 0) return out;
    out.reserve(columns);
    for (int c = 0; c < columns; ++c) {
        // Spans computed in long double to stay exact for long ranges.
        const std::uint64_t a = first + static_cast<std::uint64_t>(static_cast<long double>(count) * c / columns);
        std::uint64_t b = first + static_cast<std::uint64_t>(static_cast<long double>(count) * (c + 1) / columns);
        // With more columns than samples a span can be empty; it is widened to one sample, so
        // neighbouring columns repeat it instead of showing a false zero.
        if (b <= a) b = a + 1;
        out.push_back(rangeMinMax(channel, a, std::min(b, first + count)));
    }
    return out;
}

// A file that does not open leaves the present data alone; a later failure finds the store already
// cleared. Channels beyond capture_max_channels are not read.
bool CaptureData::loadFile(const char* path) {
    Reader r(path);
    if (!r.ok()) return false;
    setChannelCount(r.info.channels);
    clear(-1);
    // Sizes and read counts are unsigned int, so a longer file is refused instead of being cut by
    // the cast.
    if (r.info.total_samples > UINT_MAX) return false;
    const auto total = static_cast<unsigned>(r.info.total_samples);
    if (!allocate(total)) return false;
    for (int i = 0; i < channel_count; ++i) {
        r.read(i, 0, total, samples[i].data());
        buildMinMax(i, total);
    }
    return true;
}

// Replaces one row and keeps the channel count. The arguments are checked before anything is
// cleared.
bool CaptureData::loadFileChannel(const char* path, int file_channel, int row) {
    Reader r(path);
    if (!r.ok()) return false;
    if (file_channel < 0 || file_channel >= r.info.channels || row < 0 || row >= channel_count) return false;
    if (r.info.total_samples > UINT_MAX) return false;
    const auto total = static_cast<unsigned>(r.info.total_samples);
    clear(row);
    // Gives all rows this file's length, so longer ones are cut. It must precede data(), because
    // resizing can move the samples.
    if (!allocate(total)) return false;
    r.read(file_channel, 0, total, samples[row].data());
    buildMinMax(row, total);
    return true;
}

// Cuts one file channel into consecutive rows: 10500 samples at a row length of 1000 fill 10 rows
// and the last 500 are left out. A file shorter than one row gives no channels and still returns
// true.
bool CaptureData::loadFileChannelRows(const char* path, int file_channel, unsigned row_length) {
    Reader r(path);
    if (!r.ok()) return false;
    if (file_channel < 0 || file_channel >= r.info.channels || row_length == 0) return false;
    const std::uint64_t rows = r.info.total_samples / row_length;
    setChannelCount(static_cast<int>(std::min<std::uint64_t>(rows, capture_max_channels)));
    clear(-1);
    if (!allocate(row_length)) return false;
    for (int i = 0; i < channel_count; ++i) {
        // Widened before multiplying, since the offset in a long file can exceed 32 bits.
        r.read(file_channel, static_cast<std::uint64_t>(i) * row_length, row_length, samples[i].data());
        buildMinMax(i, row_length);
    }
    return true;
}
