#include "CircularBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

}  // namespace

// A producer mixing in-place transfers and whole copying writes, a consumer
// mixing in-place parsing and copying reads: every byte arrives once, in order.
TEST(AcqCircularBufferMt, TwoThreadsLoseAndReorderNothing) {
    CircularBuffer rb(1 << 20);  // 1 MiB: many early wraps and splits
    std::mutex ownerMutex;
    std::condition_variable ownerCondition;
    std::atomic<bool> producerDone{false};

    std::thread producer([&] {
        uint64_t next = 0;
        uint8_t staging[4096];
        unsigned step = 0;
        while (next < kTotalBytes) {
            ++step;
            const size_t block = std::min<uint64_t>(kTotalBytes - next, 1 + (step * 7919u) % 65536u);
            bool done = false;
            if (step % 4 == 0) {
                size_t n = std::min<size_t>(block, sizeof staging);
                for (size_t i = 0; i < n; ++i) staging[i] = patternAt(next + i);
                if (rb.write(staging, n)) {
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
    uint8_t copy[3000];
    unsigned pass = 0;
    while (received < kTotalBytes) {
        size_t got = 0;
        if (++pass % 3 == 0) {
            got = rb.read(copy, sizeof copy, true);
            for (size_t i = 0; i < got; ++i) mismatches += copy[i] != patternAt(received + i);
        } else {
            CircularBuffer::Run run = rb.readable();
            got = std::min<size_t>(run.size(), 50'000);
            for (size_t i = 0; i < got; ++i) mismatches += run.begin[i] != patternAt(received + i);
            if (got > 0 || run.size() == 0) rb.consume(run.begin + got);
        }
        received += got;
        if (mismatches) break;
        if (got == 0) {
            std::unique_lock<std::mutex> lock(ownerMutex);
            ownerCondition.wait_for(lock, std::chrono::milliseconds(1),
                                    [&] { return rb.fill() > 0 || producerDone.load(); });
        }
    }
    producer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(received, kTotalBytes);
    EXPECT_EQ(rb.fill(), 0u);
}
