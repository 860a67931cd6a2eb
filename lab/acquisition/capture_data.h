// Multi-channel sample store: per channel a vector of scaled samples and two
// pyramids of decimation levels (minima and maxima of every 2, 4, 8 ...
// samples) so that a view can draw any range from about one min/max pair per
// pixel column. Plain data without widgets; each channel has its own lock,
// which guards changes of that channel's storage (clear, resize) and is held
// by readers while they read. Writers write elements in place without it.
#pragma once

#include <QMutex>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

constexpr int capture_max_channels = 384;

// Zeroed blocks for sample vectors. Large ones are mapped from the system
// afresh: their pages cost nothing until written and go back to the system
// as soon as they are freed.
void* sample_block_allocate(std::size_t bytes);
void sample_block_free(void* block, std::size_t bytes) noexcept;

// Allocator of sample vectors. A vector built with a `zero_pages` allocator
// takes its samples as its fresh block holds them (zero) instead of writing
// each, so a store of gigabytes is taken without touching its pages; the flag
// stays with that construction (it does not propagate), so every later
// resize zero-fills as usual.
template <typename T>
struct SampleAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    bool zero_pages = false;

    SampleAllocator() = default;
    explicit SampleAllocator(bool zero) : zero_pages(zero) {}
    template <typename U>
    SampleAllocator(const SampleAllocator<U>& other) noexcept : zero_pages(other.zero_pages) {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(sample_block_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { sample_block_free(p, n * sizeof(T)); }
    template <typename U>
    void construct(U* p) {
        if (zero_pages)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U();
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    SampleAllocator select_on_container_copy_construction() const { return {}; }
    template <typename U>
    bool operator==(const SampleAllocator<U>&) const noexcept { return true; }
};

using SampleVector = std::vector<float, SampleAllocator<float>>;

// Where the samples of one run lie in a channel's ring (see write_ring_block):
// `written` samples of the run so far, the last `held` of them in the slots
// just before `next` (1 .. length after a block), modulo `length` (the ring's
// length when they were written). `run` counts restartRingClock calls, so a
// later run has a larger number. Inactive: the store is no ring, sample a of
// the run is samples[a].
//
// A sweep store (sweep_period > 0, see sizeSweeps) is no ring: it keeps the
// first sweep_kept samples of every sweep of sweep_period run samples, sweep
// k's at slots k * sweep_kept on, for as many sweeps as it was sized for.
// It keeps the extent of the values it wrote in the run (kept_min/kept_max,
// none while kept_any is false), so that a view scales without reading the
// store's untouched pages.
struct RingClock {
    bool active = false;
    std::uint64_t run = 0;
    std::uint64_t written = 0;
    std::uint64_t held = 0;
    std::size_t next = 0;
    std::size_t length = 0;
    std::uint64_t sweep_period = 0;
    std::uint64_t sweep_kept = 0;
    bool kept_any = false;
    float kept_min = 0;
    float kept_max = 0;
};

// Run samples [first, end) that a channel still holds.
struct HeldRun {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// Windows whose sums the writer of a ring takes as their samples arrive, so
// that a reader late for a run still gets them after the next run began:
// window k covers run samples [first + k * period, end + k * period), k below
// windows.
struct WindowTap {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t period = 0;
    int windows = 0;
};

// The tapped windows of one run of a channel: the sum of each window's
// samples, the run samples written so far, and the first run sample taken
// (a tap armed during a run has no whole window before it).
struct TapRun {
    std::uint64_t run = 0;
    std::uint64_t written = 0;
    std::uint64_t from = 0;
    std::vector<long double> sums;
};

// Minimum and maximum of one pixel column of an envelope.
struct MinMax {
    float min;
    float max;
};

class CaptureData {
public:
    explicit CaptureData(int channel_count = 0);
    CaptureData(const CaptureData&) = delete;
    CaptureData& operator=(const CaptureData&) = delete;

    // Channels in use, clamped to 0 .. capture_max_channels. Storage is untouched.
    void setChannelCount(int count);

    // channel < 0 addresses every channel in use; channels outside the store
    // are ignored by every operation below.

    // Releases the samples and both level lists of the channel(s), under the
    // lock; the channel is no ring until its clock restarts.
    void clear(int channel);
    // Resizes the sample vector(s) only (zero-filled), without the lock and
    // without touching the levels.
    void resizeSamples(unsigned count, int channel);
    // Under each channel's lock: optionally resizes the samples, then sizes
    // the levels for count samples (level i: count >> (i + 1) entries, down to
    // the level of one entry; deeper levels are kept). False when memory runs
    // out; channels done before keep their new size.
    bool resize(unsigned count, bool samples_too, int channel);
    // resize(count, true, -1).
    bool allocate(unsigned count);

    // Brings the levels up to date for every odd sample index a with
    // first <= a < last, carrying completed pairs upwards. Indexes beyond the
    // channel's samples or levels are skipped.
    void updateMinMax(int channel, unsigned first, unsigned last);
    void buildMinMax(int channel, unsigned count) { updateMinMax(channel, 0, count); }
    // Recomputes the level-0 entry of sample index and every entry above it.
    // A ring writer calls it for the last sample of each block: the carries
    // of updateMinMax reach an entry only when its second half is written,
    // so the ancestors of the write head would otherwise lag behind.
    void refreshMinMax(int channel, unsigned index);

    // Envelope of samples [first, first + count) of a channel split into
    // columns equal spans: one min/max pair per column, taken from the
    // coarsest levels that fit and from the samples at the span edges.
    // Columns whose span is empty repeat their nearest sample. The caller
    // holds channel_mutex[channel]; the range is clipped to the samples.
    std::vector<MinMax> envelope(int channel, std::uint64_t first, std::uint64_t count, int columns) const;
    // Min/max over samples [first, last) using the levels; {0,0} for an empty range.
    MinMax rangeMinMax(int channel, std::uint64_t first, std::uint64_t last) const;
    // Min/max of the finite values the channel holds: for a sweep store of
    // what its run has written (its clock's extent), never reading a sample;
    // for any other store of every sample. False when there is none. The
    // caller holds channel_mutex[channel].
    bool heldExtent(int channel, MinMax& out) const;

    // clear for a ring whose run goes on: the clock keeps counting the run's
    // samples but holds none of them.
    void clearRing(int channel);
    // A run begins: under each channel's lock its ring clock counts from 0
    // and holds nothing of the run yet; its next block is written from slot 0.
    void restartRingClock(int channel);
    // Run samples the channel's ring holds and the slot of one of them; the
    // caller holds channel_mutex[channel]. A store that is no ring holds run
    // samples 0 .. its sample count, each at its own index.
    HeldRun heldRun(int channel) const;
    std::size_t ringSlot(int channel, std::uint64_t run_sample) const;
    // Samples of each sweep a sweep store keeps (from the sweep's start);
    // UINT64_MAX for a ring or a plain store. The caller holds the lock.
    std::uint64_t keptPerSweep(int channel) const;

    // Makes every channel in use a sweep store for one run of `sweeps` sweeps
    // of `period` samples keeping the first `kept` of each: exactly
    // sweeps * kept samples, no levels, written in place by write_ring_block
    // (it never grows). False, with every channel cleared, when the size does
    // not fit or memory runs out. clear() makes a channel a plain store again.
    bool sizeSweeps(std::uint64_t sweeps, std::uint64_t period, std::uint64_t kept);

    // Arms the window tap of every channel in use (windows 0: none): the runs
    // of each channel kept so far are dropped; a run in progress is tapped
    // from the first of its samples the store still holds (a sweep store:
    // from its next sample on). The tap already armed leaves everything as
    // it is. The last tap_runs_kept runs are kept.
    void setWindowTap(const WindowTap& tap);
    static constexpr std::size_t tap_runs_kept = 64;
    // The writer of a ring adds value(i), the block's sample of run sample
    // a0 + i, for run samples [a0, a0 + count) to the windows of the
    // channel's current tapped run; the caller holds the lock.
    template <typename Value>
    void tapBlock(int channel, std::uint64_t a0, unsigned count, Value value) {
        auto& runs = tap_runs[channel];
        const WindowTap& tap = window_tap[channel];
        if (runs.empty() || runs.back().run != ring_clock[channel].run) return;
        TapRun& r = runs.back();
        const std::uint64_t a1 = a0 + count;
        r.written = a1;
        const std::uint64_t length = tap.end > tap.first ? tap.end - tap.first : 0;
        if (length == 0 || tap.windows <= 0) return;
        const std::uint64_t period = std::max<std::uint64_t>(tap.period, 1);
        // The windows this block reaches.
        std::uint64_t k = a0 >= tap.end ? (a0 - tap.end) / period : 0;
        for (; k < static_cast<std::uint64_t>(tap.windows); ++k) {
            const std::uint64_t w0 = tap.first + k * period, w1 = tap.end + k * period;
            if (w0 >= a1) break;
            const std::uint64_t lo = std::max({a0, w0, r.from}), hi = std::min(a1, w1);
            long double& sum = r.sums[static_cast<std::size_t>(k)];
            for (std::uint64_t a = lo; a < hi; ++a) sum += value(static_cast<unsigned>(a - a0));
        }
    }

    // Loaders from a capture file (path in the file system's 8-bit encoding).
    // loadFile: every file channel into channels 0 ... loadFileChannel: one
    // file channel into row. loadFileChannelRows: one file channel cut into
    // rows of row_length samples (the remainder is dropped). Each returns
    // false when the file cannot be opened, the arguments do not fit, or
    // memory runs out.
    bool loadFile(const char* path);
    bool loadFileChannel(const char* path, int file_channel, int row);
    bool loadFileChannelRows(const char* path, int file_channel, unsigned row_length);

    int channel_count = 0;
    std::array<QMutex, capture_max_channels> channel_mutex;
    std::array<SampleVector, capture_max_channels> samples;
    std::array<std::vector<std::vector<float>>, capture_max_channels> min_levels;
    std::array<std::vector<std::vector<float>>, capture_max_channels> max_levels;
    // Guarded by channel_mutex; written by write_ring_block and the calls above.
    std::array<RingClock, capture_max_channels> ring_clock;
    // Guarded by channel_mutex: the tap and each channel's tapped runs, oldest first.
    std::array<WindowTap, capture_max_channels> window_tap;
    std::array<std::deque<TapRun>, capture_max_channels> tap_runs;

private:
    bool exists(int channel) const { return channel >= 0 && channel < capture_max_channels; }
    template <typename F>
    void forChannels(int channel, F f);
};


