// Single-producer, single-consumer byte ring between a thread that receives
// device bytes and the thread that parses them.
//
// Threads:
//   - reset: neither thread uses the ring (before the producer and the
//     consumer start).
//   - producer thread only: reserve + commit (a device transfer writes one
//     block into one contiguous run; when the top is too short the block
//     starts at the bottom and back_ptr marks the early wrap) and write
//     (a whole copying write that may split at the wrap point; several
//     producers serialise their writes with their owner's lock).
//   - consumer thread only: readable + consume, read.
//   - fill, empty, the position accessors: either thread (a snapshot).
// The ring takes no lock. The read position, the write position and the full
// mark live in one atomic word, so commit and consume hand the full mark over
// without a window in which a full ring reads as empty. Waiting belongs to the
// owner: the consumer waits on its owner's condition, the producer notifies
// it after every commit.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qdu_trace.h"

namespace DariduzUVO {

class CircularBuffer {
public:
    // Largest capacity the state word can address.
    static constexpr size_t maxCapacity = (size_t(1) << 31) - 1;

    struct Run {
        const uint8_t* begin;
        const uint8_t* end;
        size_t size() const { return size_t(end - begin); }
    };

    CircularBuffer() { reset(0); }
    explicit CircularBuffer(size_t capacity) { reset(capacity); }
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Sizes the storage and empties the ring. New storage is left
    // uninitialised (only committed bytes are ever read): filling a ring of
    // many megabytes at every start cost more than the stream's first reads.
    void reset(size_t capacity) {
        if (capacity > maxCapacity) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        if (capacity != size) {
            storage.reset();
            storage.reset(capacity > 0 ? new uint8_t[capacity] : nullptr);
            size = capacity;
        }
        back.store(capacity, std::memory_order_relaxed);
        state.store(pack(0, 0, false), std::memory_order_release);
    }

    size_t capacity() const { return size; }

    // Bytes held.
    size_t fill() const {
        uint64_t s = state.load(std::memory_order_acquire);
        size_t r = readOf(s), w = writeOf(s);
        if (isWrapped(s)) return (back.load(std::memory_order_acquire) - r) + w;
        return w - r;
    }
    bool empty() const { return fill() == 0; }

    // Producer: a free contiguous run of n bytes, or nullptr when there is no
    // room. All or nothing.
    uint8_t* reserve(size_t n) {
        uint64_t s = state.load(std::memory_order_acquire);
        size_t r = readOf(s), w = writeOf(s);
        if (isWrapped(s)) {
            if (r - w < n) return nullptr;
            return base() + w;
        }
        if (capacity() - w >= n) {
            back.store(capacity(), std::memory_order_relaxed);
            return base() + w;
        }
        if (r < n) return nullptr;
        back.store(w, std::memory_order_relaxed);  // early wrap
        return base();
    }

    // Producer: publishes the bytes written up to end. Only a run at the top
    // of an unwrapped ring (it starts at the write position) that ends at
    // back_ptr moves the write position to the bottom. A run at the bottom
    // after an early wrap, or in the gap of a wrapped ring, ends where it
    // ends, even when that is back_ptr.
    void commit(uint8_t* end) {
        const size_t e = size_t(end - base());
        const size_t b = back.load(std::memory_order_relaxed);
        uint64_t s = state.load(std::memory_order_acquire);
        for (;;) {
            size_t w = writeOf(s), r = readOf(s);
            size_t nw = (e == b && e > w && !isWrapped(s)) ? 0 : e;
            if (state.compare_exchange_weak(s, pack(nw, r, nw == r), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return;
        }
    }

    // Producer: copies all n bytes or none. Needs strictly more than n free
    // bytes, so it never fills the ring and never wraps early.
    bool write(const void* source, size_t n) {
        const uint8_t* src = static_cast<const uint8_t*>(source);
        uint64_t s = state.load(std::memory_order_acquire);
        if (fullOf(s)) return false;
        size_t r = readOf(s), w = writeOf(s);
        if (w < r) {
            if (r - w <= n) return false;
            std::memcpy(base() + w, src, n);
            commit(base() + w + n);
            return true;
        }
        size_t top = capacity() - w;
        if (top > n) {
            std::memcpy(base() + w, src, n);
            back.store(capacity(), std::memory_order_relaxed);
            publishWrite(w + n);
            return true;
        }
        if (top + r > n) {
            std::memcpy(base() + w, src, top);
            std::memcpy(base(), src + top, n - top);
            back.store(capacity(), std::memory_order_relaxed);
            publishWrite(n - top);
            return true;
        }
        return false;
    }

    // Consumer: the contiguous run that starts at read_ptr.
    Run readable() const {
        uint64_t s = state.load(std::memory_order_acquire);
        size_t r = readOf(s);
        size_t e = isWrapped(s) ? back.load(std::memory_order_acquire) : writeOf(s);
        return Run{base() + r, base() + e};
    }

    // Consumer: releases the bytes before position. Reaching back_ptr moves
    // the reader to the bottom when bytes wait there (the write position is
    // below back_ptr, or the ring is full); otherwise it stays at back_ptr.
    void consume(const uint8_t* position) { release(position, true, false); }

    // Consumer: copies up to length bytes in the order written; with
    // consume set, releases them.
    size_t read(void* destination, size_t length, bool consume) {
        uint8_t* dst = static_cast<uint8_t*>(destination);
        uint64_t s = state.load(std::memory_order_acquire);
        size_t r = readOf(s), w = writeOf(s);
        if (isWrapped(s)) {
            size_t top = back.load(std::memory_order_acquire) - r;
            if (top <= length) {
                size_t bottom = std::min(length - top, w);
                std::memcpy(dst, base() + r, top);
                std::memcpy(dst + top, base(), bottom);
                if (consume) release(base() + bottom, false, top + bottom > 0);
                return top + bottom;
            }
            w = r + length;  // read length bytes of the upper segment
        }
        size_t count = std::min(length, w - r);
        std::memcpy(dst, base() + r, count);
        if (consume && count > 0) this->consume(base() + r + count);
        return count;
    }

    // Snapshots of the positions (for owners' checks and tests).
    const uint8_t* buffer_begin() const { return base(); }
    const uint8_t* buffer_end() const { return base() + capacity(); }
    const uint8_t* back_ptr() const { return base() + back.load(std::memory_order_acquire); }
    const uint8_t* read_ptr() const { return base() + readOf(state.load(std::memory_order_acquire)); }
    const uint8_t* write_ptr() const { return base() + writeOf(state.load(std::memory_order_acquire)); }
    bool full() const { return fullOf(state.load(std::memory_order_acquire)); }

private:
    // State word: bit 0 full, bits 1..31 read offset, bits 32..63 write offset.
    static uint64_t pack(size_t w, size_t r, bool f) {
        return (uint64_t(w) << 32) | (uint64_t(r) << 1) | uint64_t(f);
    }
    static size_t writeOf(uint64_t s) { return size_t(s >> 32); }
    static size_t readOf(uint64_t s) { return size_t((s >> 1) & 0x7FFFFFFFu); }
    static bool fullOf(uint64_t s) { return (s & 1u) != 0; }
    static bool isWrapped(uint64_t s) { return writeOf(s) < readOf(s) || fullOf(s); }

    // Moves the write offset; full when it lands on the current read offset.
    void publishWrite(size_t w) {
        uint64_t s = state.load(std::memory_order_acquire);
        while (!state.compare_exchange_weak(s, pack(w, readOf(s), w == readOf(s)),
                                            std::memory_order_acq_rel, std::memory_order_acquire)) {
        }
    }

    // Sets the read position; atBack lets a position equal to back_ptr mean
    // the end of the upper segment (false: a position in the lower segment).
    // took: the caller took bytes, so a position equal to the read position
    // is a whole lap of a full ring, not nothing. A position other than the
    // read position took bytes too, also when it wraps back onto the read
    // position (a full ring read from the bottom up to back_ptr).
    void release(const uint8_t* position, bool atBack, bool took) {
        assert(position >= base() && "element>=buffer_begin");
        size_t p = size_t(position - base());
        uint64_t s = state.load(std::memory_order_acquire);
        for (;;) {
            size_t b = back.load(std::memory_order_acquire);
            assert(p <= b && "element<=back_ptr");
            size_t w = writeOf(s);
            size_t np = (atBack && p == b && (w != b || fullOf(s))) ? 0 : p;
            // Releasing nothing keeps the full mark: a consumer acting on an
            // empty run seen before the ring filled must not empty it.
            if (np == readOf(s) && !took && p == readOf(s)) return;
            if (state.compare_exchange_weak(s, pack(w, np, false), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return;
        }
    }

    uint8_t* base() { return storage.get(); }
    const uint8_t* base() const { return storage.get(); }

    std::unique_ptr<uint8_t[]> storage;
    size_t size = 0;
    std::atomic<size_t> back{0};      // offset of back_ptr; written by the producer
    std::atomic<uint64_t> state{0};   // read offset, write offset, full
};

}  // namespace DariduzUVO
