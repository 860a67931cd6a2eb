#include "CircularBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

using DariduzUVO::CircularBuffer;

namespace {

#if defined(__SANITIZE_THREAD__)
#define PELMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELMORA_TSAN 1
#endif
#endif

// 10^9 bytes; under ThreadSanitizer, which slows every byte check down, 2 * 10^8.
#ifdef PELMORA_TSAN
constexpr uint64_t kTotalBytes = 200'000'000;
#else
constexpr uint64_t kTotalBytes = 1'000'000'000;
#endif

// A byte pattern that differs between neighbours and between repetitions of
// any block size up to 2^24, so loss, duplication and reordering all show.
inline uint8_t patternAt(uint64_t i) { return uint8_t(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)); }

struct Mix {
    const char* name;
    size_t capacity;
    uint64_t totalBytes;
    size_t maxBlock;      // in-place blocks of 1..maxBlock bytes
    size_t maxCopy;       // whole copying writes of up to maxCopy bytes
    size_t maxRead;       // consumer runs and copies of up to maxRead bytes
    bool upToWritePtr;    // when the top is short, sometimes reserve exactly the write offset
};

// A producer mixing in-place transfers and whole copying writes, a consumer
// mixing in-place parsing and copying reads: every byte arrives once, in order.
void runMix(const Mix& m) {
    CircularBuffer rb(m.capacity);
    std::mutex ownerMutex;
    std::condition_variable ownerCondition;
    std::atomic<bool> producerDone{false};
    std::atomic<bool> consumerGone{false};  // a failed consumer stops early

    std::thread producer([&] {
        uint64_t next = 0;
        std::vector<uint8_t> staging(m.maxCopy);
        unsigned step = 0;
        while (next < m.totalBytes && !consumerGone.load()) {
            ++step;
            size_t block = 1 + (step * 7919u) % m.maxBlock;
            const size_t w = size_t(rb.write_ptr() - rb.buffer_begin());
            // An early-wrapped run that ends exactly at back_ptr.
            if (m.upToWritePtr && step % 3 == 0 && w > 0 && m.capacity - w < w) block = w;
            block = std::min<uint64_t>(m.totalBytes - next, block);
            bool done = false;
            if (step % 4 == 0) {
                size_t n = std::min<size_t>(block, m.maxCopy);
                for (size_t i = 0; i < n; ++i) staging[i] = patternAt(next + i);
                if (rb.write(staging.data(), n)) {
                    next += n;
                    done = true;
                }
            } else if (uint8_t* run = rb.reserve(block)) {
                for (size_t i = 0; i < block; ++i) run[i] = patternAt(next + i);
                rb.commit(run + block);
                next += block;
                done = true;
            }
            if (done)
                ownerCondition.notify_all();
            else
                std::this_thread::yield();
        }
        producerDone.store(true);
        ownerCondition.notify_all();
    });

    uint64_t received = 0;
    uint64_t mismatches = 0;
    std::vector<uint8_t> copy(m.maxRead);
    unsigned pass = 0;
    while (received < m.totalBytes) {
        size_t got = 0;
        if (++pass % 3 == 0) {
            got = rb.read(copy.data(), copy.size(), true);
            for (size_t i = 0; i < got; ++i) mismatches += copy[i] != patternAt(received + i);
        } else {
            CircularBuffer::Run run = rb.readable();
            got = std::min<size_t>(run.size(), m.maxRead + pass % 5);
            for (size_t i = 0; i < got; ++i) mismatches += run.begin[i] != patternAt(received + i);
            if (got > 0 || run.size() == 0) rb.consume(run.begin + got);
        }
        received += got;
        if (mismatches) break;
        if (got == 0) {
            std::unique_lock<std::mutex> lock(ownerMutex);
            if (producerDone.load() && rb.fill() == 0) break;  // bytes were lost
            ownerCondition.wait_for(lock, std::chrono::milliseconds(1),
                                    [&] { return rb.fill() > 0 || producerDone.load(); });
        }
    }
    consumerGone.store(true);
    producer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(received, m.totalBytes);
    EXPECT_EQ(rb.fill(), 0u);
}

}  // namespace

TEST(AcqCircularBufferMt, TwoThreadsLoseAndReorderNothing) {
    const Mix mixes[] = {
        // 1 MiB: many early wraps and splits of large blocks.
        {"large blocks", 1 << 20, kTotalBytes, 65536, 4096, 3000, false},
        // 61 bytes: short, odd-sized commits, runs ending at back_ptr.
        {"short odd blocks", 61, kTotalBytes / 50, 23, 7, 11, true},
    };
    for (const Mix& m : mixes) {
        SCOPED_TRACE(m.name);
        runMix(m);
    }
}
