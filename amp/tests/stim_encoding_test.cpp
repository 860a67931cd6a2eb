// Device encodings of a stimulus: tables A and B, the compact table and the
// USB word stream, byte for byte.
#include <cstdint>
#include <vector>

#include "stim_fixture.h"

using DariduzUVO::SEGMENT_RAMP_DOWN;
using DariduzUVO::SEGMENT_RAMP_UP;
using DariduzUVO::SEGMENT_SET;
using DariduzUVO::Vcmd;
using DariduzUVO::VcmdSegment;
using stim_test::StimHardware;

namespace {

using Bytes = std::vector<unsigned char>;

// Returns the four bytes of one segment. A page is 256 bytes, or 64 entries of 4, so page 2, index
// 1 starts at 2 * 256 + 4 = 516. Nothing checks the range; the table must already have its full
// 1024 bytes.
Bytes entry(const Bytes& table, int page, int index) {
    const auto at = table.begin() + page * 256 + index * 4;
    return Bytes(at, at + 4);
}

// Covers from up to but not including to, so neighbouring ranges can share a bound. An empty range
// counts as zero.
bool all_zero(const Bytes& table, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (table[i] != 0) return false;
    return true;
}

// Adds a plain segment and hands it back so that a test can set codes and ticks directly, without
// a conversion from volts and seconds. The tests finish with the reference before they add the
// next segment; keep to that, as adding may move the stored segments.
VcmdSegment& add_raw(Vcmd& v) {
    v.addSegment(SEGMENT_SET, 0.0, 1e-5, 0, 0);
    return *v.getSegment(v.getSegmentCount() - 1);
}

// For a ramp, duration_ticks is the length of one step and value_delta_code the size of one step.
// The step size is given as a positive number; the direction comes from the kind.
VcmdSegment& add_ramp(Vcmd& v, DariduzUVO::VcmdSegmentKind kind, int code, int steps, int step_ticks,
                      int step_code) {
    VcmdSegment& s = add_raw(v);
    s.kind = kind;
    s.value_code = code;
    s.ramp_steps = steps;
    s.duration_ticks = step_ticks;
    s.value_delta_code = step_code;
    return s;
}

// Joins byte pairs with the low byte first, so 0xDC, 0x0E becomes 0x0EDC. A last unpaired byte is
// dropped without notice.
std::vector<std::uint16_t> words(const Bytes& bytes) {
    std::vector<std::uint16_t> w;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        w.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
    return w;
}

std::vector<std::uint16_t> stream_of(const Vcmd& v, bool repeats = true, bool deltas = true, double offset = 0.0) {
    Bytes out{0xAA};  // the encoder empties its vector first
    v.encodeForStream(out, repeats, deltas, offset);
    // Has to be checked here, because words() would hide an odd byte at the end.
    EXPECT_EQ(out.size() % 2, 0u);
    return words(out);
}

}  // namespace

// At 0 V the code is 0x800, stored low byte first, and 0.1 s is 10000 ticks, or 0x2710. Page 0
// holds the segments, page 1 their deltas, page 2 repeats page 0 and page 3 stays empty. Table B
// is all zero because these segments have no digital output, no slew and no tick bits above the
// low 16.
TEST(StimTables, ThreeZeroVoltSegmentsOnObrivan) {
    StimHardware hw(9);
    Vcmd v(&hw);
    for (int i = 0; i < 3; ++i) v.addSegment(SEGMENT_SET, 0.0, 0.1, 0, 0);
    Bytes a{1, 2, 3};
    v.encodeTableA(a);
    ASSERT_EQ(a.size(), 1024u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(entry(a, 0, i), (Bytes{0x00, 0x08, 0x10, 0x27})) << i;  // 10000 ticks
    EXPECT_TRUE(all_zero(a, 12, 256));
    EXPECT_TRUE(all_zero(a, 256, 512));  // no deltas
    EXPECT_EQ(Bytes(a.begin() + 512, a.begin() + 768), Bytes(a.begin(), a.begin() + 256));
    EXPECT_TRUE(all_zero(a, 768, 1024));

    Bytes b;
    v.encodeTableB(b);
    ASSERT_EQ(b.size(), 1024u);
    EXPECT_TRUE(all_zero(b, 0, 1024));
}

// Shows how a segment is split over both tables. Table A takes the 12-bit code and the low half of
// the ticks, table B the low 8 bits of the digital output and the high half. For 70000 =
// 0x00011170 that is 0x1170 in A and 0x0001 in B.
TEST(StimTables, SetSegmentFieldsAndDeltas) {
    StimHardware hw(9);
    Vcmd v(&hw);
    VcmdSegment& s = add_raw(v);
    s.value_code = 0xABC;
    s.duration_ticks = 70000;  // 0x00011170
    s.value_delta_code = -79;  // 0xFB1 in 12 bits
    s.duration_delta_ticks = 0x01234567;
    s.digital_out = 0x1A5;
    Bytes a, b;
    v.encodeTableA(a);
    v.encodeTableB(b);
    EXPECT_EQ(entry(a, 0, 0), (Bytes{0xBC, 0x0A, 0x70, 0x11}));
    EXPECT_EQ(entry(a, 1, 0), (Bytes{0xB1, 0x0F, 0x67, 0x45}));
    EXPECT_EQ(entry(a, 2, 0), entry(a, 0, 0));
    EXPECT_EQ(entry(b, 0, 0), (Bytes{0xA5, 0x00, 0x01, 0x00}));
    // The delta page repeats the digital output byte next to the high half of the duration delta,
    // 0x0123.
    EXPECT_EQ(entry(b, 1, 0), (Bytes{0xA5, 0x00, 0x23, 0x01}));
    EXPECT_EQ(entry(b, 2, 0), entry(b, 0, 0));
}

TEST(StimTables, RampEntries) {
    StimHardware hw(9);
    const struct {
        DariduzUVO::VcmdSegmentKind kind;
        int steps;
        int step_ticks;
        int step_code;
        Bytes a;
        Bytes b;
    } cases[] = {
        // 300 steps (0x12C) of 5 ticks, step code 4
        {SEGMENT_RAMP_UP, 300, 5, 4, {0x00, 0x38, 0x4B, 0x01}, {0x00, 0x00, 0x14, 0x00}},
        {SEGMENT_RAMP_DOWN, 300, 5, 4, {0x00, 0x28, 0x4B, 0x01}, {0x00, 0x00, 0x14, 0x00}},
        // 0x3FFF steps of 0xFFFF ticks, step code 15: every field at its width
        {SEGMENT_RAMP_UP, 0x3FFF, 0xFFFF, 15, {0x00, 0xF8, 0xFF, 0xFF}, {0x00, 0x00, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        Vcmd v(&hw);
        add_raw(v);
        // The ramp comes second, after a plain segment, so its bytes are read at index 1. The
        // start code 0x800 stays in the low 12 bits of the first word, and up and down differ in a
        // single bit above it, 0x38 against 0x28 in the second byte.
        add_ramp(v, c.kind, 0x800, c.steps, c.step_ticks, c.step_code);
        Bytes a, b;
        v.encodeTableA(a);
        v.encodeTableB(b);
        EXPECT_EQ(entry(a, 0, 1), c.a) << c.steps;
        EXPECT_EQ(entry(b, 0, 1), c.b) << c.steps;
        EXPECT_EQ(entry(a, 1, 1), (Bytes{0, 0, 0, 0}));  // ramps carry no deltas
        EXPECT_EQ(entry(b, 1, 1), (Bytes{0, 0, 0, 0}));
    }
}

// The delta byte is twice the slew, with the lowest bit set when the slew is positive, cut to 8
// bits: 200 gives 401 = 0x191, stored as 0x91, and -1 gives 0xFE. Model 2 differs in the segment
// byte only: it keeps the low two bits of the slew and swaps them first, so 5 becomes 1, then 2,
// then 2 * 2 + 1 = 5, while its delta byte is 11.
TEST(StimTables, SlewBytes) {
    const struct {
        int model;
        int slew;
        unsigned char segment_byte;
        unsigned char delta_byte;
    } cases[] = {
        {2, 0, 0, 0}, {2, 1, 5, 3}, {2, 2, 3, 5}, {2, 3, 7, 7}, {2, 5, 5, 11},
        {9, 0, 0, 0}, {9, 1, 3, 3}, {9, 2, 5, 5}, {4, 200, 0x91, 0x91}, {4, -1, 0xFE, 0xFE},
    };
    for (const auto& c : cases) {
        StimHardware hw(c.model);
        Vcmd v(&hw);
        add_raw(v).slew = c.slew;
        Bytes b;
        v.encodeTableB(b);
        EXPECT_EQ(b[1], c.segment_byte) << "model " << c.model << " slew " << c.slew;
        EXPECT_EQ(b[256 + 1], c.delta_byte) << "model " << c.model << " slew " << c.slew;
    }
}

TEST(StimTables, OnlyTheFirst64SegmentsAreEncoded) {
    StimHardware hw(9);
    Vcmd v(&hw);
    // Every segment gets its own code, one above its index, so the low byte tells which segment
    // landed in an entry.
    for (int i = 0; i < 70; ++i) add_raw(v).value_code = i + 1;
    Bytes a;
    v.encodeTableA(a);
    ASSERT_EQ(a.size(), 1024u);
    EXPECT_EQ(entry(a, 0, 63)[0], 64);
    EXPECT_EQ(entry(a, 2, 0)[0], 1);  // page 2 restarts at segment 0, not segment 64
    EXPECT_TRUE(all_zero(a, 768, 1024));
}

// Each entry is the code and then the low 16 bits of the ticks, both low byte first. Three
// segments give only 8 bytes, since the second is skipped. The ramp contributes its start code and
// the ticks of one step; its step count and digital output do not appear.
TEST(StimCompactTable, FourBytesPerSegmentWithTicks) {
    StimHardware hw(1);
    Vcmd v(&hw);
    VcmdSegment& s0 = add_raw(v);
    s0.value_code = 0x9AB;
    s0.duration_ticks = 10000;
    add_raw(v).duration_ticks = 65536;  // low 16 bits zero: left out
    add_ramp(v, SEGMENT_RAMP_UP, 0x123, 10, 7, 4).digital_out = 0xFF;  // written like a set segment
    // Filled with other bytes beforehand, so that old content left in the vector would make the
    // comparison fail.
    Bytes out(100, 0xEE);
    v.encodeCompactTable(out);
    EXPECT_EQ(out, (Bytes{0xAB, 0x09, 0x10, 0x27, 0x23, 0x01, 0x07, 0x00}));

    Vcmd empty(&hw);
    empty.encodeCompactTable(out);
    EXPECT_TRUE(out.empty());
}

// A segment opens with three words, which cover up to two ticks, so the hold carries the ticks
// minus 2. A hold is 30 bits in two words, the first marked with 0x4000: 69998 = 0x1116E becomes
// 0x4001, 0x116E. What exceeds 30 bits goes into a second hold: 0x40000004 leaves 0x40000002, one
// full record of 0x3FFFFFFF and a rest of 3.
TEST(StimStream, HoldRecordsByLength) {
    StimHardware hw(10);
    const struct {
        std::int32_t ticks;
        std::vector<std::uint16_t> holds;
    } cases[] = {
        {1, {}},
        {2, {}},
        {3, {0x4000, 0x0001}},
        {1000, {0x4000, 998}},
        {70000, {0x4001, 0x116E}},  // k = 69998
        {0x40000000, {0x7FFF, 0xFFFF}},
        {0x40000001, {0x7FFF, 0xFFFF}},
        {0x3FFFFFFF, {0x7FFF, 0xFFFD}},
        {0x40000002, {0x7FFF, 0xFFFF, 0x4000, 0x0001}},
        {0x40000004, {0x7FFF, 0xFFFF, 0x4000, 0x0003}},
    };
    for (const auto& c : cases) {
        Vcmd v(&hw);
        VcmdSegment& s = add_raw(v);
        s.value_code = 0xFEDC;  // only 12 bits are sent
        s.duration_ticks = c.ticks;
        std::vector<std::uint16_t> expected{0x0EDC, 0x0000, 0x0000};
        expected.insert(expected.end(), c.holds.begin(), c.holds.end());
        expected.push_back(0x8000);
        EXPECT_EQ(stream_of(v), expected) << c.ticks;
    }
}

// The high four digital bits go unchanged into the top of the second word. The low four go into
// the top of the third word negated modulo 16: for 0x35 the 3 gives 0x3000 and the 5 gives 16 - 5
// = 11, or 0xB000.
TEST(StimStream, DigitalOutputWords) {
    StimHardware hw(10);
    const struct {
        unsigned digital;
        std::uint16_t w1;
        std::uint16_t w2;
    } cases[] = {{0x00, 0x0000, 0x0000}, {0x01, 0x0000, 0xF000}, {0x10, 0x1000, 0x0000},
                 {0x35, 0x3000, 0xB000}, {0xFF, 0xF000, 0x1000}};
    for (const auto& c : cases) {
        Vcmd v(&hw);
        VcmdSegment& s = add_raw(v);
        s.value_code = 5;
        s.duration_ticks = 1;
        s.digital_out = c.digital;
        EXPECT_EQ(stream_of(v), (std::vector<std::uint16_t>{5, c.w1, c.w2, 0x8000})) << c.digital;
    }
}

// Everything is written out in playing order: the delta iterations inside, the repeats around
// them. In the second iteration the set segment moves from 100 to 90, while the ramps stay as they
// were. All pieces last at most two ticks, so no hold words appear between them.
TEST(StimStream, ExpandsRepeatsDeltasAndRamps) {
    StimHardware hw(10);
    Vcmd v(&hw);
    VcmdSegment& set = add_raw(v);
    set.value_code = 100;
    set.duration_ticks = 2;
    set.value_delta_code = -10;
    set.duration_delta_ticks = -1;  // the second iteration lasts 1 tick
    add_ramp(v, SEGMENT_RAMP_UP, 200, 2, 1, 3);
    add_ramp(v, SEGMENT_RAMP_DOWN, 200, 2, 1, 3);
    v.delta_count = 2;
    v.repeat_count = 2;
    // This model's codes fall as the voltage rises, so the upward ramp goes from 200 to 197 and
    // the downward one from 200 to 203. The first step of each plays the start code itself.
    const std::vector<std::uint16_t> iteration0{100, 0, 0, 200, 0, 0, 197, 0, 0, 200, 0, 0, 203, 0, 0};
    const std::vector<std::uint16_t> iteration1{90, 0, 0, 200, 0, 0, 197, 0, 0, 200, 0, 0, 203, 0, 0};
    std::vector<std::uint16_t> one_pass = iteration0;
    one_pass.insert(one_pass.end(), iteration1.begin(), iteration1.end());

    std::vector<std::uint16_t> expected = one_pass;
    // A repeat starts again from iteration 0, so deltas do not build up across repeats. The end
    // mark follows once, after the last repeat.
    expected.insert(expected.end(), one_pass.begin(), one_pass.end());
    expected.push_back(0x8000);
    EXPECT_EQ(stream_of(v, true, true), expected);

    expected = one_pass;
    expected.push_back(0x8000);
    EXPECT_EQ(stream_of(v, false, true), expected);

    expected = iteration0;
    expected.push_back(0x8000);
    // Without deltas only iteration 0 is sent, whatever delta_count says.
    EXPECT_EQ(stream_of(v, false, false), expected);
}

// The offset is given in volts and applied while encoding: 0.001 turns code 2048 into 2048 - 8 =
// 2040. The second call, with no offset, gives 2048 again, so the stored segment was not changed
// by the first.
TEST(StimStream, OffsetShiftsEveryCode) {
    StimHardware hw(10);  // reversed convention: +1 mV is code -8 from 0 V
    Vcmd v(&hw);
    v.addSegment(SEGMENT_SET, 0.0, 1e-5, 0, 0);
    EXPECT_EQ(stream_of(v, true, true, 0.001), (std::vector<std::uint16_t>{2040, 0, 0, 0x8000}));
    EXPECT_EQ(stream_of(v, true, true, 0.0), (std::vector<std::uint16_t>{2048, 0, 0, 0x8000}));
}

// A stimulus without segments must also encode when it has no hardware at all. The stream and
// compact forms become empty, while tables A and B keep their fixed 1024 bytes, all zero.
TEST(StimEncodings, EmptyStimulus) {
    StimHardware hw(10);
    for (DariduzUVO::Hardware* owner : {static_cast<DariduzUVO::Hardware*>(&hw),
                                        static_cast<DariduzUVO::Hardware*>(nullptr)}) {
        Vcmd v(owner);
        Bytes out{1, 2, 3};
        v.encodeForStream(out, true, true, 0.0);
        EXPECT_TRUE(out.empty());  // not even an end mark
        // Refilled so that the next encoder has something to remove; the vector is already empty
        // at this point.
        out.assign(3, 1);
        v.encodeCompactTable(out);
        EXPECT_TRUE(out.empty());
        v.encodeTableA(out);
        EXPECT_EQ(out, Bytes(1024, 0));
        v.encodeTableB(out);
        EXPECT_EQ(out, Bytes(1024, 0));
    }
}
