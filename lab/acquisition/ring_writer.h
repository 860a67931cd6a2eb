// Writing one block of raw samples into a channel's ring of a CaptureData.
#pragma once

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "acquisition/capture_data.h"

struct RingBlend {
    bool on = false;
    double old_weight = 0.0;
    double new_weight = 1.0;
};

// Grows the ring of channel ch (up to ring_length) to hold the block, writes
// raw × scale from position on (blended when asked), keeps the levels and the
// ring clock up to date, and returns the position after the block (modulo
// ring_length). The block is written under the channel's lock, so readers
// that hold it see whole blocks and a clock that matches them. A ring of
// length 0 takes nothing (the clock still counts the samples).
// A sweep store (CaptureData::sizeSweeps) takes the block by run sample:
// what each sweep keeps goes to its slot, the rest and whatever lies beyond
// the last sweep are dropped; it never grows and keeps no levels. The caller
// holds the channel's lock and has seen the clock's sweep period non-zero.
inline void write_sweep_block(CaptureData& data, int ch, const short* raw, unsigned count, double scale,
                              const RingBlend& blend) {
    RingClock& clock = data.ring_clock[ch];
    auto& store = data.samples[ch];
    const std::uint64_t period = clock.sweep_period, kept = clock.sweep_kept;
    std::uint64_t a = clock.written;
    std::uint64_t sweep = a / period, offset = a % period;
    for (unsigned i = 0; i < count; ++i, ++a) {
        if (offset < kept) {
            const std::uint64_t slot = sweep * kept + offset;
            if (slot < store.size()) {
                const double value = raw[i] * scale;
                const float v = blend.on ? static_cast<float>(store[slot] * blend.old_weight + value * blend.new_weight)
                                         : static_cast<float>(value);
                store[slot] = v;
                if (std::isfinite(v)) {
                    clock.kept_min = clock.kept_any ? std::min(clock.kept_min, v) : v;
                    clock.kept_max = clock.kept_any ? std::max(clock.kept_max, v) : v;
                    clock.kept_any = true;
                }
            }
        }
        if (++offset == period) {
            offset = 0;
            ++sweep;
        }
    }
    clock.active = true;
    const std::uint64_t a0 = clock.written;
    clock.written = a;
    data.tapBlock(ch, a0, count, [&](unsigned i) { return raw[i] * scale; });
}

inline unsigned write_ring_block(CaptureData& data, int ch, unsigned position, const short* raw, unsigned count,
                                 double scale, const RingBlend& blend, int ring_length) {
    {
        // The sweep period is read once, under the lock the block is written
        // under: a clear between the two cannot leave a period of 0.
        QMutexLocker lock(&data.channel_mutex[ch]);
        if (data.ring_clock[ch].sweep_period > 0) {
            write_sweep_block(data, ch, raw, count, scale, blend);
            if (ring_length <= 0) return position;
            return static_cast<unsigned>((std::uint64_t{position} + count) % static_cast<unsigned>(ring_length));
        }
    }
    auto& ring = data.samples[ch];
    const std::uint64_t wanted = std::uint64_t{position} + count;
    if (ring.size() < wanted) {
        const std::uint64_t target = std::min<std::uint64_t>(std::max(ring_length, 0), wanted);
        if (target > ring.size()) data.resize(static_cast<unsigned>(target), true, ch);
    }
    {
        QMutexLocker lock(&data.channel_mutex[ch]);
        const std::size_t len = ring.size();
        std::uint64_t tap_from = 0;
        if (count > 0) {
            // The run samples held go on only when this block follows them.
            RingClock& clock = data.ring_clock[ch];
            const HeldRun held = data.heldRun(ch);
            tap_from = clock.active ? clock.written : 0;
            const std::size_t start = len > 0 ? position % len : 0;
            const bool follows = len > 0 ? start == clock.next % len : true;
            const std::uint64_t kept = clock.active && follows ? held.end - held.first : 0;
            clock.active = true;
            clock.written += count;
            clock.held = std::min<std::uint64_t>(kept + count, len);
            // 1 .. len: a ring that grows goes on after its last slot.
            clock.next = len > 0 ? static_cast<std::size_t>((std::uint64_t{start} + count - 1) % len + 1) : 0;
            clock.length = len;
        }
        if (len > 0 && count > 0) {
            for (unsigned i = 0; i < count; ++i) {
                const std::size_t idx = (std::size_t{position} + i) % len;
                const double value = raw[i] * scale;
                ring[idx] = blend.on ? static_cast<float>(ring[idx] * blend.old_weight + value * blend.new_weight)
                                     : static_cast<float>(value);
                if (idx & 1) data.updateMinMax(ch, static_cast<unsigned>(idx - 1), static_cast<unsigned>(idx + 1));
            }
            data.refreshMinMax(ch, static_cast<unsigned>((std::size_t{position} + count - 1) % len));
        }
        if (count > 0)
            data.tapBlock(ch, tap_from, count, [&](unsigned i) {
                return len > 0 ? double{ring[(std::size_t{position} + i) % len]} : raw[i] * scale;
            });
    }
    if (ring_length <= 0) return position;
    return static_cast<unsigned>((std::uint64_t{position} + count) % static_cast<unsigned>(ring_length));
}
