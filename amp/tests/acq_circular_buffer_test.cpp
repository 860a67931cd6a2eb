#include "CircularBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using DariduzUVO::CircularBuffer;

namespace {

size_t off(const CircularBuffer& rb, const uint8_t* p) { return size_t(p - rb.buffer_begin()); }

// Puts an empty ring of the capacity into the unwrapped state read..write,
// holding the bytes 'a', 'b', ... at offsets read..write-1.
void placeUnwrapped(CircularBuffer& rb, size_t capacity, size_t read, size_t write) {
    rb.reset(capacity);
    if (write > 0) {
        uint8_t* run = rb.reserve(write);
        ASSERT_NE(run, nullptr);
        for (size_t i = 0; i < write; ++i) run[i] = uint8_t('a' + i - read);
        rb.commit(run + write);
    }
    if (read > 0) rb.consume(rb.buffer_begin() + read);
    ASSERT_EQ(off(rb, rb.read_ptr()), read);
    ASSERT_EQ(off(rb, rb.write_ptr()), write);
    ASSERT_FALSE(rb.full());
}

std::string drain(CircularBuffer& rb) {
    std::string out(rb.fill(), '\0');
    size_t got = rb.read(out.data(), out.size(), true);
    out.resize(got);
    return out;
}

}  // namespace

TEST(AcqCircularBuffer, ReservationsFromUnwrappedStates) {
    struct Case {
        const char* name;
        size_t capacity, read, write, n;
        bool granted;
        size_t runAt, backAfter;
    };
    const Case cases[] = {
        {"fits at the top", 16, 4, 8, 8, true, 8, 16},
        {"early wrap to the bottom", 16, 8, 12, 6, true, 0, 12},
        {"top short, bottom short", 16, 2, 12, 6, false, 0, 16},
        {"bottom exactly n", 16, 6, 12, 6, true, 0, 12},
        {"empty ring, whole capacity", 16, 0, 0, 16, true, 0, 16},
        {"more than the capacity", 16, 0, 0, 17, false, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CircularBuffer rb;
        placeUnwrapped(rb, c.capacity, c.read, c.write);
        uint8_t* run = rb.reserve(c.n);
        EXPECT_EQ(run != nullptr, c.granted);
        if (run) {
            EXPECT_EQ(off(rb, run), c.runAt);
        }
        EXPECT_EQ(off(rb, rb.back_ptr()), c.backAfter);
        EXPECT_EQ(rb.fill(), c.write - c.read);  // a reservation alone publishes nothing
    }
}

TEST(AcqCircularBuffer, EarlyWrapCommitAndConsume) {
    CircularBuffer rb;
    placeUnwrapped(rb, 16, 8, 12);
    uint8_t* run = rb.reserve(6);
    ASSERT_EQ(off(rb, run), 0u);
    std::memcpy(run, "efghij", 6);
    rb.commit(run + 6);
    EXPECT_EQ(rb.fill(), 10u);
    EXPECT_FALSE(rb.full());
    CircularBuffer::Run r = rb.readable();
    EXPECT_EQ(off(rb, r.begin), 8u);
    EXPECT_EQ(off(rb, r.end), 12u);
    EXPECT_EQ(std::string(r.begin, r.end), "abcd");
    rb.consume(r.end);
    EXPECT_EQ(off(rb, rb.read_ptr()), 0u);
    r = rb.readable();
    EXPECT_EQ(off(rb, r.begin), 0u);
    EXPECT_EQ(off(rb, r.end), 6u);
    EXPECT_EQ(std::string(r.begin, r.end), "efghij");
}

TEST(AcqCircularBuffer, CommitOntoTheReaderMakesTheRingFull) {
    CircularBuffer rb(16);
    uint8_t* run = rb.reserve(16);
    rb.commit(run + 16);  // lands on back_ptr: wraps to the bottom, onto the reader
    EXPECT_TRUE(rb.full());
    rb.consume(rb.buffer_begin() + 4);
    EXPECT_FALSE(rb.full());
    EXPECT_EQ(rb.fill(), 12u);
    run = rb.reserve(4);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(off(rb, run), 0u);
    rb.commit(run + 4);
    EXPECT_TRUE(rb.full());
    EXPECT_EQ(rb.fill(), 16u);
    EXPECT_EQ(rb.reserve(1), nullptr);
    EXPECT_FALSE(rb.write("x", 1));
}

// An early-wrapped run that ends exactly where the upper segment ends
// (back_ptr) lies at the bottom: its bytes stay published, whichever way the
// consumer takes them.
TEST(AcqCircularBuffer, EarlyWrapRunEndingAtBackPointerKeepsItsBytes) {
    struct Case {
        const char* name;
        size_t read, write, n;
        bool inPlace;  // readable + consume, otherwise read
    };
    const Case cases[] = {
        {"empty at 10, reserve 10, read", 10, 10, 10, false},
        {"empty at 10, reserve 10, in place", 10, 10, 10, true},
        {"8 held, run ends at the reader", 10, 12, 10, false},
        {"8 held, in place", 10, 12, 10, true},
        {"empty at 9, shorter run", 9, 9, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CircularBuffer rb;
        placeUnwrapped(rb, 16, c.read, c.write);
        const size_t held = c.write - c.read;
        uint8_t* run = rb.reserve(c.n);
        ASSERT_EQ(off(rb, run), 0u);
        ASSERT_EQ(off(rb, rb.back_ptr()), c.write);
        for (size_t i = 0; i < c.n; ++i) run[i] = uint8_t('a' + held + i);
        rb.commit(run + c.n);
        EXPECT_EQ(off(rb, rb.write_ptr()), c.n);
        EXPECT_EQ(rb.fill(), held + c.n);
        EXPECT_EQ(rb.full(), c.n == c.read);
        EXPECT_EQ(rb.reserve(1) != nullptr, c.n < c.read);

        std::string expect(held + c.n, '\0');
        std::iota(expect.begin(), expect.end(), 'a');
        std::string got;
        if (c.inPlace) {
            for (int pass = 0; pass < 3; ++pass) {
                CircularBuffer::Run r = rb.readable();
                got.append(r.begin, r.end);
                rb.consume(r.end);
            }
        } else {
            got = drain(rb);
        }
        EXPECT_EQ(got, expect);
        EXPECT_EQ(rb.fill(), 0u);
        EXPECT_FALSE(rb.full());
        EXPECT_EQ(off(rb, rb.read_ptr()), c.n);
    }
}

// A wrapped ring whose reader waits at back_ptr: a run that fills the gap up
// to the reader ends at back_ptr and makes the ring full; the bytes stay.
TEST(AcqCircularBuffer, WrappedGapUpToTheReaderAtBackPointerFillsTheRing) {
    CircularBuffer rb;
    placeUnwrapped(rb, 16, 12, 12);
    uint8_t* run = rb.reserve(6);  // early wrap: back_ptr 12
    ASSERT_EQ(off(rb, run), 0u);
    std::memcpy(run, "abcdef", 6);
    rb.commit(run + 6);
    run = rb.reserve(6);  // the gap 6..12 ends at the reader and at back_ptr
    ASSERT_EQ(off(rb, run), 6u);
    std::memcpy(run, "ghijkl", 6);
    rb.commit(run + 6);
    EXPECT_TRUE(rb.full());
    EXPECT_EQ(rb.fill(), 12u);
    EXPECT_EQ(rb.reserve(1), nullptr);
    EXPECT_EQ(drain(rb), "abcdefghijkl");
}

// A consumer that saw an empty run before the ring filled and consumes
// nothing must not clear the full mark.
TEST(AcqCircularBuffer, ConsumeThatReleasesNothingKeepsTheRingFull) {
    CircularBuffer rb;
    placeUnwrapped(rb, 16, 5, 5);
    CircularBuffer::Run seen = rb.readable();  // empty, at 5
    ASSERT_EQ(seen.size(), 0u);
    uint8_t* run = rb.reserve(11);
    for (int i = 0; i < 11; ++i) run[i] = uint8_t('a' + i);
    rb.commit(run + 11);
    run = rb.reserve(5);
    ASSERT_EQ(off(rb, run), 0u);
    for (int i = 0; i < 5; ++i) run[i] = uint8_t('l' + i);
    rb.commit(run + 5);
    ASSERT_TRUE(rb.full());
    rb.consume(seen.begin);
    EXPECT_TRUE(rb.full());
    EXPECT_EQ(rb.fill(), 16u);
    EXPECT_EQ(drain(rb), "abcdefghijklmnop");
}

// The consumer takes a full ring in place, run by run (an empty run left at
// back_ptr included): what it consumed leaves the ring, also a whole lap from
// the bottom up to back_ptr with the reader at the bottom.
TEST(AcqCircularBuffer, InPlaceConsumeOfAFullRingEmptiesIt) {
    struct Case {
        const char* name;
        size_t read;   // where the reader waits when the producer starts
        size_t chunk;  // the producer's reservation
    };
    const Case cases[] = {
        {"reader at the bottom, one run to the top", 0, 16},
        {"reader at the bottom, filled byte by byte", 0, 1},
        {"reader inside", 6, 1},
        {"reader at back_ptr after an early wrap", 12, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CircularBuffer rb;
        placeUnwrapped(rb, 16, c.read, c.read);
        std::string written;
        while (uint8_t* run = rb.reserve(c.chunk)) {
            for (size_t i = 0; i < c.chunk; ++i) run[i] = uint8_t('a' + written.size() + i);
            written.append(reinterpret_cast<const char*>(run), c.chunk);
            rb.commit(run + c.chunk);
        }
        ASSERT_TRUE(rb.full());
        std::string got;
        for (int pass = 0; pass < 4 && !rb.empty(); ++pass) {
            const CircularBuffer::Run r = rb.readable();
            got.append(r.begin, r.end);
            rb.consume(r.end);
        }
        EXPECT_EQ(got, written);
        EXPECT_FALSE(rb.full());
        EXPECT_EQ(rb.fill(), 0u);
    }
}

TEST(AcqCircularBuffer, WholeWrites) {
    struct Case {
        const char* name;
        size_t read, write, n;
        bool written;
        size_t writeAfter;
    };
    const Case cases[] = {
        {"splits at the wrap point", 8, 12, 6, true, 2},
        {"exactly the free bytes is refused", 2, 12, 6, false, 12},
        {"one byte less fits", 2, 12, 5, true, 1},
        {"fits below the top", 4, 8, 7, true, 15},
        {"top exactly n goes to the bottom", 4, 8, 8, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CircularBuffer rb;
        placeUnwrapped(rb, 16, c.read, c.write);
        std::string block(c.n, '\0');
        for (size_t i = 0; i < c.n; ++i) block[i] = char('A' + i);
        EXPECT_EQ(rb.write(block.data(), c.n), c.written);
        EXPECT_EQ(off(rb, rb.write_ptr()), c.writeAfter);
        EXPECT_FALSE(rb.full());
        EXPECT_EQ(off(rb, rb.back_ptr()), 16u);
        std::string expect(c.write - c.read, '\0');
        std::iota(expect.begin(), expect.end(), 'a');
        if (c.written) expect += block;
        EXPECT_EQ(drain(rb), expect);
    }
}

TEST(AcqCircularBuffer, WrappedRingGrantsReservationButNotWholeWriteOfTheFreeBytes) {
    CircularBuffer rb;
    placeUnwrapped(rb, 16, 8, 12);
    rb.commit(rb.reserve(6) + 6);  // wrapped: write 6, read 8, 2 bytes free
    EXPECT_FALSE(rb.write("xy", 2));
    EXPECT_TRUE(rb.write("x", 1));
    EXPECT_FALSE(rb.full());
    EXPECT_EQ(rb.reserve(2), nullptr);
    ASSERT_NE(rb.reserve(1), nullptr);
}

TEST(AcqCircularBuffer, ReadAcrossTheWrapPoint) {
    CircularBuffer rb;
    placeUnwrapped(rb, 16, 8, 12);
    uint8_t* run = rb.reserve(6);
    std::memcpy(run, "efghij", 6);
    rb.commit(run + 6);

    char out[16] = {};
    EXPECT_EQ(rb.read(out, 7, false), 7u);
    EXPECT_EQ(std::string(out, 7), "abcdefg");
    EXPECT_EQ(rb.fill(), 10u);
    EXPECT_EQ(rb.read(out, 7, false), 7u);  // unchanged without consume
    EXPECT_EQ(std::string(out, 7), "abcdefg");

    EXPECT_EQ(rb.read(out, 2, true), 2u);  // inside the upper segment
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(rb.read(out, 5, true), 5u);
    EXPECT_EQ(std::string(out, 5), "cdefg");
    EXPECT_EQ(off(rb, rb.read_ptr()), 3u);  // in the lower segment
    EXPECT_EQ(rb.read(out, 100, true), 3u);  // more than the fill gives the fill
    EXPECT_EQ(std::string(out, 3), "hij");
    EXPECT_EQ(rb.read(out, 4, true), 0u);
    EXPECT_EQ(off(rb, rb.read_ptr()), 6u);
    EXPECT_EQ(rb.fill(), 0u);
}

TEST(AcqCircularBuffer, UncommittedEarlyWrapLeavesReaderAtBackPointer) {
    CircularBuffer rb;
    placeUnwrapped(rb, 16, 8, 12);
    ASSERT_NE(rb.reserve(6), nullptr);  // early wrap, then the transfer brings nothing
    char out[8];
    EXPECT_EQ(rb.read(out, 8, true), 4u);
    EXPECT_EQ(off(rb, rb.read_ptr()), 12u);  // stays at back_ptr
    EXPECT_EQ(rb.fill(), 0u);
    EXPECT_EQ(rb.readable().size(), 0u);
    uint8_t* run = rb.reserve(6);  // the next transfer wraps again and commits
    ASSERT_EQ(off(rb, run), 0u);
    std::memcpy(run, "klmnop", 6);
    rb.commit(run + 6);
    EXPECT_EQ(rb.fill(), 6u);
    EXPECT_EQ(drain(rb), "klmnop");
}

TEST(AcqCircularBuffer, ResetEmptiesWhateverItHeld) {
    CircularBuffer rb(16);
    rb.commit(rb.reserve(16) + 16);
    ASSERT_TRUE(rb.full());
    rb.reset(32);
    EXPECT_EQ(rb.capacity(), 32u);
    EXPECT_EQ(rb.fill(), 0u);
    EXPECT_FALSE(rb.full());
    EXPECT_EQ(rb.read_ptr(), rb.buffer_begin());
    EXPECT_EQ(rb.write_ptr(), rb.buffer_begin());
    EXPECT_EQ(rb.back_ptr(), rb.buffer_end());
    char out[4];
    EXPECT_EQ(rb.read(out, 4, true), 0u);
}
