// The ABF writer: the record's defaults, the file's layout byte by byte, the
// order of calls the export uses and the errors of every call.
#include <unistd.h>

#include <cmath>
#include <limits>

#include "abf_test_support.h"

using namespace abftest;

namespace {

// NaN compares false with every number, so a check such as "interval <= 0" would let it through;
// the cases below need a test that catches it.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

class AbfFile : public TempDir {};

TEST(AbfRecord, InitializeSetsDocumentedDefaults) {
    ABFFileHeader h;
    // The junk fill makes any field that is left unset differ from its default.
    std::memset(h.bytes, 0xAB, sizeof h.bytes);
    ASSERT_EQ(ABFH_Initialize(&h), 1);
    const auto b = bytes(h);
    EXPECT_EQ(getF32(b, ABFH_FILE_VERSION), 2.0f);
    EXPECT_EQ(getF32(b, ABFH_HEADER_VERSION), 2.0f);
    EXPECT_EQ(getI16(b, ABFH_OPERATION_MODE), ABF_GAPFREEFILE);
    EXPECT_EQ(getI16(b, ABFH_FILE_TYPE), ABF_ABFFILE);
    EXPECT_EQ(getI16(b, ABFH_DATA_FORMAT), ABF_INTEGERDATA);
    EXPECT_EQ(getI16(b, ABFH_NUM_CHANNELS), 1);
    EXPECT_EQ(getF32(b, ABFH_SEQUENCE_INTERVAL), 100.0f);
    EXPECT_EQ(getF32(b, ABFH_ADC_RANGE), 10.0f);
    EXPECT_EQ(getI32(b, ABFH_ADC_RESOLUTION), 32768);
    for (std::size_t i = 0; i < 16; ++i) {
        // Only position 0 of the sampling sequence names a channel; -1 marks the unused positions.
        EXPECT_EQ(getI16(b, ABFH_SAMPLING_SEQ + 2 * i), i == 0 ? 0 : -1);
        EXPECT_EQ(getI16(b, ABFH_PTOL_MAP + 2 * i), static_cast<std::int16_t>(i));
        for (std::size_t at : {ABFH_ADDIT_GAIN, ABFH_PROGRAMMABLE_GAIN, ABFH_INSTRUMENT_SCALE, ABFH_SIGNAL_GAIN,
                               ABFH_DISPLAY_AMPLIFICATION})
            EXPECT_EQ(getF32(b, at + 4 * i), 1.0f) << at;
        EXPECT_EQ(getF32(b, ABFH_INSTRUMENT_OFFSET + 4 * i), 0.0f);
        EXPECT_EQ(h.bytes[ABFH_CHANNEL_NAME + 10 * i], 0);
    }
    // The last byte of the 6153-byte record lies past the named fields, so a zero here shows that
    // the clearing reaches the end of the record.
    EXPECT_EQ(h.bytes[ABF_HEADER_RECORD_SIZE - 1], 0);
    EXPECT_EQ(ABFH_Initialize(nullptr), 0);
}

TEST(AbfRecord, ScopeFromHeader) {
    ABFFileHeader h = record(3);
    // Four bytes on is the entry of channel 1. The record samples channels in the order 0, 1, 2,
    // so this value belongs to trace 1 as well.
    putF32(bytes(h), ABFH_DISPLAY_AMPLIFICATION + 4, 4.0f);
    ABFScopeConfig s{};
    EXPECT_EQ(ABFH_InitializeScopeConfig(&h, &s), 0) << "a record without its size mark is refused";
    // The count is still zero, so the refusal came before anything was filled in.
    EXPECT_EQ(getI16(s.bytes, ABFS_TRACE_COUNT), 0);
    putI16(std::span<std::uint8_t>(s.bytes), ABFS_SIZE_MARK, ABF_SCOPE_SIZE_MARK);
    ASSERT_EQ(ABFH_InitializeScopeConfig(&h, &s), 1);
    EXPECT_EQ(getI16(s.bytes, ABFS_TRACE_COUNT), 3);
    // Trace 1 starts at 116 + 34 = 150 and its display gain lies 14 bytes in, at 164. The next
    // check reads the vertical proportion of trace 2, at 116 + 68 + 10 = 194.
    EXPECT_EQ(getF32(s.bytes, ABFS_TRACE + 34 + 14), 4.0f);
    EXPECT_EQ(getF32(s.bytes, ABFS_TRACE + 2 * 34 + 10), 1.0f);
    EXPECT_EQ(getI16(s.bytes, ABFS_SIZE_MARK), ABF_SCOPE_SIZE_MARK);
    EXPECT_EQ(ABFH_InitializeScopeConfig(nullptr, &s), 0);
    EXPECT_EQ(ABFH_InitializeScopeConfig(&h, nullptr), 0);
}

// Two channels sampled in the order 1, 0; three rows; one scope record and two annotations.
TEST_F(AbfFile, LayoutOfAWrittenFile) {
    // The helper sets range and resolution to 1, so a count is worth 1 / programmable gain in pA:
    // gain 1 gives 1 pA, and 0.5 gives 2 pA.
    ABFFileHeader h = record(2, 1e-12, 50.0f);
    putI16(bytes(h), ABFH_SAMPLING_SEQ, 1);
    putI16(bytes(h), ABFH_SAMPLING_SEQ + 2, 0);
    putF32(bytes(h), ABFH_PROGRAMMABLE_GAIN + 4, 0.5f);  // channel 1: 2 pA per count
    putF32(bytes(h), ABFH_INSTRUMENT_OFFSET + 4, 3.0f);
    // All ten bytes are used, and the next byte already belongs to channel 2's name. A reader that
    // looked for a terminator would run on into it.
    std::memcpy(h.bytes + ABFH_CHANNEL_NAME + 10, "TenLetters", 10);  // no terminator
    ABFScopeConfig scope{};
    putI16(std::span<std::uint8_t>(scope.bytes), ABFS_SIZE_MARK, ABF_SCOPE_SIZE_MARK);
    // This byte lies outside the trace fields, the count and the size mark. Finding it again in
    // the file shows that the record is stored as given, not rebuilt from the known fields.
    scope.bytes[700] = 0x5A;

    // Starting from -1 shows that success also stores a code, rather than leaving the variable
    // alone.
    int file = 0, err = -1;
    ASSERT_EQ(ABF_WriteOpen(path("a.abf").c_str(), &file, 0, &h, &err), 1);
    EXPECT_EQ(err, ABF_SUCCESS);
    EXPECT_GT(file, 0);
    EXPECT_GT(getI32(bytes(h), ABFH_FILE_START_DATE), 20000101);
    // The scope record and annotations are handed over before the samples but belong behind them
    // in the file, so their place is known only when the header is written.
    ASSERT_EQ(ABF_WriteScopeConfig(file, &h, 2, &scope, &err), 1);
    ASSERT_EQ(ABF_WriteStringAnnotation(file, &h, "Note", "a, b", &err), 1);
    ASSERT_EQ(ABF_WriteStringAnnotation(file, &h, "Amplifier Type", "", &err), 1);
    // The values cover both ends of the 16-bit range, and 258 (0x0102) has two different bytes,
    // which makes the byte order visible.
    const std::int16_t rows[] = {1, -1, 32767, -32768, 258, -259};
    ASSERT_EQ(ABF_MultiplexWrite(file, &h, ABF_APPEND, rows, 0, 6, &err), 1);
    EXPECT_EQ(getI32(bytes(h), ABFH_ACTUAL_ACQ_LENGTH), 6);
    ASSERT_EQ(ABF_UpdateHeader(file, &h, &err), 1);
    ASSERT_EQ(ABF_Close(file, &err), 1);

    const auto f = readFile(path("a.abf"));
    // The 12 sample bytes take block 12, the 769 scope bytes take blocks 13 and 14, and the 4 + 9
    // + 4 + 15 = 32 annotation bytes take block 15. Blocks 0 to 15 make 16.
    ASSERT_EQ(f.size(), 16u * 512) << "header 12 blocks, samples 1, scope 2, annotations 1";
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "ABF ");
    EXPECT_FLOAT_EQ(getF32(f, 4), 1.83f);
    EXPECT_EQ(getI16(f, 8), 3);       // gap-free
    EXPECT_EQ(getI32(f, 10), 6);      // samples
    EXPECT_EQ(getI32(f, 16), 1);      // episodes
    // The start date is compared with the caller's record, into which the open call wrote it.
    EXPECT_EQ(getI32(f, 20), getI32(bytes(h), ABFH_FILE_START_DATE));
    EXPECT_EQ(getI16(f, 36), 1);      // ABF file
    EXPECT_EQ(getI32(f, 40), 12);     // data block
    EXPECT_EQ(getI32(f, 48), 0);      // no tags
    EXPECT_EQ(getI32(f, 52), 13);     // scope block
    EXPECT_EQ(getI32(f, 56), 1);
    EXPECT_EQ(getI32(f, 96), 0);      // no synch array
    EXPECT_EQ(getI16(f, 100), 0);     // 16-bit samples
    EXPECT_EQ(getI32(f, 108), 15);    // annotation block
    EXPECT_EQ(getI32(f, 112), 2);
    EXPECT_EQ(getI16(f, 120), 2);
    // The record gives 50 us between samples of one channel, while the file gives the step between
    // neighbouring samples of a row: 50 / 2 channels = 25 us.
    EXPECT_FLOAT_EQ(getF32(f, 122), 25.0f);  // per multiplexed sample
    EXPECT_FLOAT_EQ(getF32(f, 244), 10.0f);
    EXPECT_EQ(getI32(f, 252), 32768);
    // The sequence is stored by row position, so channel 1 comes first. Names, units and scales
    // below are stored by physical channel number and keep the order 0, 1.
    EXPECT_EQ(getI16(f, 410), 1);
    EXPECT_EQ(getI16(f, 412), 0);
    EXPECT_EQ(getI16(f, 414), -1);
    // Each name fills ten bytes, padded with spaces, so the full-length name of channel 1 follows
    // the padding of "C0" directly.
    EXPECT_EQ(std::string(f.begin() + 442, f.begin() + 462), "C0        TenLetters");
    EXPECT_EQ(std::string(f.begin() + 462, f.begin() + 472), "          ");
    EXPECT_EQ(std::string(f.begin() + 602, f.begin() + 618), "pA      pA      ");
    // Per count: 10 V / (32768 * instrument scale) with every other gain 1.
    for (std::size_t p = 0; p < 2; ++p) {
        // Channel 1 needs 2 pA per count, so with the other gains at 1 its stored instrument scale
        // is 10 / (32768 * 2), about 0.0001526. Multiplying all three factors keeps the check
        // valid however the writer splits the gain between them.
        const double perCount = 10.0 / (32768.0 * getF32(f, 922 + 4 * p) * getF32(f, 730 + 4 * p) *
                                         getF32(f, 1050 + 4 * p));
        EXPECT_NEAR(perCount, p == 0 ? 1.0 : 2.0, 1e-6) << p;
        EXPECT_EQ(getI16(f, 4512 + 2 * p), 0);
    }
    EXPECT_EQ(getF32(f, 986 + 4), 3.0f);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(sampleAt(f, i), rows[i]) << i;
    // Sample 4 starts at byte 8 of the data: 258 is 0x0102, low byte first.
    EXPECT_EQ(f[6144 + 8], 0x02);  // 258 little-endian
    EXPECT_EQ(f[6144 + 9], 0x01);
    EXPECT_EQ(getI16(f, 13 * 512 + ABFS_SIZE_MARK), ABF_SCOPE_SIZE_MARK);
    EXPECT_EQ(f[13 * 512 + 700], 0x5A);
    // The length counts the text "Note,a, b" without its own four bytes. The value may hold commas
    // because the name may not, so the first comma ends the name.
    EXPECT_EQ(getU32(f, 15 * 512), 9u);
    EXPECT_EQ(std::string(f.begin() + 15 * 512 + 4, f.begin() + 15 * 512 + 13), "Note,a, b");
    // Annotations follow each other without padding: the first ends at 4 + 9 = 13. An empty value
    // still keeps the comma, so the 14-letter name gives 15 bytes.
    EXPECT_EQ(getU32(f, 15 * 512 + 13), 15u);
    EXPECT_EQ(std::string(f.begin() + 15 * 512 + 17, f.begin() + 15 * 512 + 32), "Amplifier Type,");
}

// Writing on after a header update moves the sections behind the new samples.
TEST_F(AbfFile, SectionsFollowTheSamplesAcrossUpdates) {
    ABFFileHeader h = record(1);
    int file = 0, err = 0;
    ASSERT_EQ(ABF_WriteOpen(path("b.abf").c_str(), &file, 0, &h, &err), 1);
    ASSERT_EQ(ABF_WriteStringAnnotation(file, &h, "Note", "kept", &err), 1);
    // A round adds 600 bytes. After round 0 the samples end at 6744 and the annotation goes to
    // block 14, at byte 7168. Round 1's samples reach 7344 and overwrite that place, so the
    // annotation has to move to block 15, and to block 16 after round 2.
    std::vector<std::int16_t> block(300);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::int16_t>(round * 1000 + static_cast<int>(i));
        ASSERT_EQ(ABF_MultiplexWrite(file, &h, ABF_APPEND, block.data(), 0, 300, &err), 1);
        ASSERT_EQ(ABF_UpdateHeader(file, &h, &err), 1);
        // The file is read while still open, so an update must leave a complete file on disk, not
        // just a buffered one.
        const auto f = readFile(path("b.abf"));
        const std::size_t n = 300 * static_cast<std::size_t>(round + 1);
        ASSERT_EQ(getI32(f, 10), static_cast<std::int32_t>(n));
        const std::int32_t notes = getI32(f, 108);
        // A section may start exactly at the end of the samples but never before it, or it would
        // cover some of them.
        EXPECT_GE(static_cast<std::size_t>(notes) * 512, 6144 + 2 * n);
        EXPECT_EQ(std::string(f.begin() + notes * 512 + 4, f.begin() + notes * 512 + 13), "Note,kept");
        // The 13 annotation bytes fit one block, which is padded to 512 bytes and ends the file.
        EXPECT_EQ(f.size(), static_cast<std::size_t>(notes + 1) * 512);
    }
    ASSERT_EQ(ABF_Close(file, &err), 1);
    const auto f = readFile(path("b.abf"));
    // The first and last sample of each block are where a misplaced section or a wrong append
    // position would show. The last one read is 2 * 1000 + 299 = 2299.
    for (int round = 0; round < 3; ++round)
        for (int i : {0, 299})
            EXPECT_EQ(sampleAt(f, static_cast<std::size_t>(round * 300 + i)), round * 1000 + i);
}

TEST_F(AbfFile, CloseWritesTheFinalHeaderWithoutAnUpdate) {
    ABFFileHeader h = record(2);
    int file = 0, err = 0;
    ASSERT_EQ(ABF_WriteOpen(path("c.abf").c_str(), &file, 0, &h, &err), 1);
    // The 6144-byte header is on disk as soon as the open call returns, before any sample.
    EXPECT_EQ(readFile(path("c.abf")).size(), 6144u) << "an open file is already a valid empty file";
    const std::int16_t rows[] = {5, 6, 7, 8};
    ASSERT_EQ(ABF_MultiplexWrite(file, &h, ABF_APPEND, rows, 0, 4, &err), 1);
    ASSERT_EQ(ABF_MultiplexWrite(file, &h, ABF_APPEND, rows, 0, 0, &err), 1) << "nothing to write";
    // A null error pointer is allowed and does not change the result.
    ASSERT_EQ(ABF_Close(file, nullptr), 1);
    const auto f = readFile(path("c.abf"));
    EXPECT_EQ(getI32(f, 10), 4);
    // Without scope record or annotations nothing follows the samples, so the file ends right
    // after 4 * 2 = 8 bytes and is not padded to a block.
    EXPECT_EQ(f.size(), 6144u + 8);
    EXPECT_EQ(sampleAt(f, 3), 8);
}

TEST_F(AbfFile, BadFileNumbers) {
    ABFFileHeader h = record(1);
    ABFScopeConfig s{};
    // The size mark is valid so that the file number is the only thing wrong with the scope call.
    putI16(std::span<std::uint8_t>(s.bytes), ABFS_SIZE_MARK, ABF_SCOPE_SIZE_MARK);
    const std::int16_t one = 1;
    int closed = 0, err = 0;
    ASSERT_EQ(ABF_WriteOpen(path("d.abf").c_str(), &closed, 0, &h, &err), 1);
    ASSERT_EQ(ABF_Close(closed, &err), 1);
    // Covers zero, a negative number, one already released, one not yet given out, and the largest
    // int, which would break a lookup that used the number as an index without checking it.
    for (int number : {0, -1, closed, closed + 1, std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(number);
        // The code is reset before each call, or the value left by the previous one would pass the
        // check.
        err = 0;
        EXPECT_EQ(ABF_WriteScopeConfig(number, &h, 1, &s, &err), 0);
        EXPECT_EQ(err, ABF_EBADFILEINDEX);
        err = 0;
        EXPECT_EQ(ABF_WriteStringAnnotation(number, &h, "Note", "x", &err), 0);
        EXPECT_EQ(err, ABF_EBADFILEINDEX);
        err = 0;
        EXPECT_EQ(ABF_MultiplexWrite(number, &h, ABF_APPEND, &one, 0, 1, &err), 0);
        EXPECT_EQ(err, ABF_EBADFILEINDEX);
        err = 0;
        EXPECT_EQ(ABF_UpdateHeader(number, &h, &err), 0);
        EXPECT_EQ(err, ABF_EBADFILEINDEX);
        err = 0;
        EXPECT_EQ(ABF_Close(number, &err), 0);
        EXPECT_EQ(err, ABF_EBADFILEINDEX);
        EXPECT_EQ(ABF_Close(number, nullptr), 0);
    }
    EXPECT_EQ(getI32(readFile(path("d.abf")), 10), 0) << "writes after close change nothing";
}

TEST_F(AbfFile, OpenRefusesWhatItCannotWrite) {
    ABFFileHeader good = record(2);
    std::filesystem::create_directories(dir_ / "sub");
    struct Case {
        const char* what;
        std::string name;
        bool withNumber = true;
        bool withHeader = true;
        unsigned flags = 0;
        int code;
    };
    const Case cases[] = {
        {"missing folder", path("no/such/x.abf"), true, true, 0, ABF_EOPENFILE},
        {"a folder", path("sub"), true, true, 0, ABF_EOPENFILE},
        {"empty name", "", true, true, 0, ABF_EBADPARAMETERS},
        {"no number", path("e.abf"), false, true, 0, ABF_EBADPARAMETERS},
        {"no header", path("e.abf"), true, false, 0, ABF_EBADPARAMETERS},
        {"unknown flags", path("e.abf"), true, true, 1, ABF_EBADPARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The marker -7 must survive: a failed open leaves the caller's file number untouched.
        int file = -7, err = 0;
        EXPECT_EQ(ABF_WriteOpen(c.name.c_str(), c.withNumber ? &file : nullptr, c.flags,
                                c.withHeader ? &good : nullptr, &err),
                  0);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(file, -7);
    }
    int err = 0, file = 0;
    // A null name stands outside the table because its names are std::string and give a non-null
    // pointer.
    EXPECT_EQ(ABF_WriteOpen(nullptr, &file, 0, &good, &err), 0);
    EXPECT_EQ(err, ABF_EBADPARAMETERS);
    // The bad-parameter cases that name this path must be refused before the file is created,
    // since opening truncates whatever is there.
    EXPECT_FALSE(std::filesystem::exists(path("e.abf")));
    EXPECT_TRUE(std::filesystem::is_directory(path("sub")));
}

TEST_F(AbfFile, OpenRefusesRecordsThatDescribeNoFile) {
    struct Case {
        const char* what;
        // The edits capture nothing, so they convert to plain function pointers.
        void (*edit)(ABFFileHeader&);
    };
    // Each edit breaks one thing in a valid two-channel record. An offset of +2 is row position 1
    // of the sequence, and +4 is the float of channel 1. The gain 1e-44 is not zero, but the scale
    // stored for it, about 1e-44 * 10 / 32768 = 3e-48, is too small for a float and would become
    // zero.
    const Case cases[] = {
        {"never initialised", [](ABFFileHeader& h) { std::memset(h.bytes, 0, sizeof h.bytes); }},
        {"other record version", [](ABFFileHeader& h) { putF32(bytes(h), ABFH_FILE_VERSION, 1.8f); }},
        {"episodic mode", [](ABFFileHeader& h) { putI16(bytes(h), ABFH_OPERATION_MODE, 5); }},
        {"float samples", [](ABFFileHeader& h) { putI16(bytes(h), ABFH_DATA_FORMAT, 1); }},
        {"no channels", [](ABFFileHeader& h) { putI16(bytes(h), ABFH_NUM_CHANNELS, 0); }},
        {"17 channels", [](ABFFileHeader& h) { putI16(bytes(h), ABFH_NUM_CHANNELS, 17); }},
        {"channel sampled twice", [](ABFFileHeader& h) { putI16(bytes(h), ABFH_SAMPLING_SEQ + 2, 0); }},
        {"channel beyond 15", [](ABFFileHeader& h) { putI16(bytes(h), ABFH_SAMPLING_SEQ + 2, 16); }},
        {"unsampled position", [](ABFFileHeader& h) { putI16(bytes(h), ABFH_SAMPLING_SEQ + 2, -1); }},
        {"zero interval", [](ABFFileHeader& h) { putF32(bytes(h), ABFH_SEQUENCE_INTERVAL, 0.0f); }},
        {"negative interval", [](ABFFileHeader& h) { putF32(bytes(h), ABFH_SEQUENCE_INTERVAL, -5.0f); }},
        {"NaN interval", [](ABFFileHeader& h) { putF32(bytes(h), ABFH_SEQUENCE_INTERVAL, nan); }},
        {"zero gain", [](ABFFileHeader& h) { putF32(bytes(h), ABFH_PROGRAMMABLE_GAIN + 4, 0.0f); }},
        {"NaN scale", [](ABFFileHeader& h) { putF32(bytes(h), ABFH_INSTRUMENT_SCALE, nan); }},
        {"scale beyond single precision", [](ABFFileHeader& h) { putF32(bytes(h), ABFH_PROGRAMMABLE_GAIN, 1e-44f); }},
        {"zero resolution", [](ABFFileHeader& h) { putI32(bytes(h), ABFH_ADC_RESOLUTION, 0); }},
        {"NaN offset", [](ABFFileHeader& h) { putF32(bytes(h), ABFH_INSTRUMENT_OFFSET, nan); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each case keeps the edits from adding up.
        ABFFileHeader h = record(2);
        c.edit(h);
        int file = 0, err = 0;
        EXPECT_EQ(ABF_WriteOpen(path("f.abf").c_str(), &file, 0, &h, &err), 0);
        EXPECT_EQ(err, ABF_EBADHEADER);
        EXPECT_FALSE(std::filesystem::exists(path("f.abf")));
    }
    // A bad gain of a channel that is not sampled does not matter.
    ABFFileHeader h = record(2);
    // Entry 9 is outside the sampling sequence 0, 1, so its zero gain never divides a sample.
    putF32(bytes(h), ABFH_PROGRAMMABLE_GAIN + 4 * 9, 0.0f);
    int file = 0, err = 0;
    EXPECT_EQ(ABF_WriteOpen(path("f.abf").c_str(), &file, 0, &h, &err), 1);
    EXPECT_EQ(ABF_Close(file, &err), 1);
}

TEST_F(AbfFile, CallErrorsLeaveTheFileAsItWas) {
    ABFFileHeader h = record(2);
    int file = 0, err = 0;
    ASSERT_EQ(ABF_WriteOpen(path("g.abf").c_str(), &file, 0, &h, &err), 1);
    const std::int16_t rows[] = {1, 2, 3, 4};
    ASSERT_EQ(ABF_MultiplexWrite(file, &h, ABF_APPEND, rows, 0, 4, &err), 1);

    struct Write {
        const char* what;
        unsigned flags;
        const void* buffer;
        unsigned start, count;
    };
    // Every row has a single fault; the last, for instance, asks for a whole row so that only its
    // start is wrong.
    const Write writes[] = {
        {"half a row", ABF_APPEND, rows, 0, 3},
        {"one sample of two channels", ABF_APPEND, rows, 0, 1},
        {"no buffer", ABF_APPEND, nullptr, 0, 2},
        {"other flags", 0, rows, 0, 2},
        {"start beyond 0", ABF_APPEND, rows, 1, 2},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(ABF_MultiplexWrite(file, &h, w.flags, w.buffer, w.start, w.count, &err), 0);
        EXPECT_EQ(err, ABF_EBADPARAMETERS);
    }
    // Beyond the format's 32-bit sample count: refused before the buffer is read.
    for (unsigned count : {2147483644u, 4294967294u}) {  // 4 samples are written already
        // Both counts are even, so they pass the whole-row test and reach the size limit. The
        // first plus 4 is 2147483648, one above the largest int32; the second plus 4 wraps to 2 in
        // 32 bits, so the sum needs a wider type. The buffer holds just four samples.
        EXPECT_EQ(ABF_MultiplexWrite(file, &h, ABF_APPEND, rows, 0, count, &err), 0) << count;
        EXPECT_EQ(err, ABF_ETOOLARGE);
    }
    ABFScopeConfig s{};
    EXPECT_EQ(ABF_WriteScopeConfig(file, &h, 2, &s, &err), 0) << "no size mark";
    EXPECT_EQ(err, ABF_EBADPARAMETERS);
    putI16(std::span<std::uint8_t>(s.bytes), ABFS_SIZE_MARK, ABF_SCOPE_SIZE_MARK);
    for (int traces : {0, -1, 17}) {
        EXPECT_EQ(ABF_WriteScopeConfig(file, &h, traces, &s, &err), 0) << traces;
        EXPECT_EQ(err, ABF_EBADPARAMETERS);
    }
    EXPECT_EQ(ABF_WriteScopeConfig(file, &h, 2, nullptr, &err), 0);
    // A null name, a null value, an empty name and a name with a comma. The comma is refused
    // because it would move the point where name and value are split.
    for (auto [name, value] : {std::pair<const char*, const char*>{nullptr, "v"}, {"Note", nullptr}, {"", "v"},
                               {"A,B", "v"}}) {
        EXPECT_EQ(ABF_WriteStringAnnotation(file, &h, name, value, &err), 0);
        EXPECT_EQ(err, ABF_EBADPARAMETERS);
    }
    // The samples already written are rows of two, so a record with three channels would make them
    // unreadable.
    ABFFileHeader other = record(3);
    EXPECT_EQ(ABF_UpdateHeader(file, &other, &err), 0) << "another channel layout";
    EXPECT_EQ(err, ABF_EBADHEADER);
    // The fault goes into a copy because h is used again below. Its channel layout still matches,
    // so the zero interval alone causes the refusal.
    ABFFileHeader broken = h;
    putF32(bytes(broken), ABFH_SEQUENCE_INTERVAL, 0.0f);
    EXPECT_EQ(ABF_UpdateHeader(file, &broken, &err), 0);
    EXPECT_EQ(err, ABF_EBADHEADER);

    // The file goes on: the refused calls left no trace.
    ASSERT_EQ(ABF_MultiplexWrite(file, &h, ABF_APPEND, rows + 2, 0, 2, &err), 1);
    ASSERT_EQ(ABF_Close(file, &err), 1);
    const auto f = readFile(path("g.abf"));
    // Four samples from before the refused calls and two from after them.
    EXPECT_EQ(getI32(f, 10), 6);
    EXPECT_EQ(getI32(f, 56), 0) << "no scope record was kept";
    EXPECT_EQ(getI32(f, 112), 0) << "no annotation was kept";
    // 100 us over 2 channels is 50 us, so the refused record with interval 0 did not replace the
    // one kept for closing.
    EXPECT_FLOAT_EQ(getF32(f, 122), 50.0f);
    EXPECT_EQ(f.size(), 6144u + 12);
    // The last append wrote the third and fourth values again, so the file reads 1, 2, 3, 4, 3, 4.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(sampleAt(f, i), i < 4 ? rows[i] : rows[i - 2]);
}

// More files open than descriptors are kept: every file still gets its own samples.
TEST_F(AbfFile, ManyFilesOpenAtOnce) {
    constexpr int kFiles = 100;
    std::vector<int> numbers(kFiles);
    std::vector<ABFFileHeader> headers(kFiles, record(1));
    int err = 0;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(ABF_WriteOpen(path("m" + std::to_string(i) + ".abf").c_str(), &numbers[static_cast<std::size_t>(i)],
                                0, &headers[static_cast<std::size_t>(i)], &err),
                  1)
            << i;
    // Going round all files puts 99 other files between two writes to the same one, so a file
    // whose descriptor was given up has to be reopened and continued at its end.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kFiles; ++i) {
            // With fewer than ten rounds each value belongs to one file and one round: file 42 in
            // round 2 writes 422.
            const std::int16_t v = static_cast<std::int16_t>(i * 10 + round);
            ASSERT_EQ(ABF_MultiplexWrite(numbers[static_cast<std::size_t>(i)], &headers[static_cast<std::size_t>(i)],
                                         ABF_APPEND, &v, 0, 1, &err),
                      1);
        }
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(ABF_Close(numbers[static_cast<std::size_t>(i)], &err), 1);
    for (int i = 0; i < kFiles; ++i) {
        const auto f = readFile(path("m" + std::to_string(i) + ".abf"));
        ASSERT_EQ(getI32(f, 10), 3);
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(sampleAt(f, static_cast<std::size_t>(round)), i * 10 + round);
    }
}

// A file replaced under its name while open is not written through the name.
TEST_F(AbfFile, ReplacedFileIsNotWritten) {
    std::vector<int> numbers(40);
    std::vector<ABFFileHeader> headers(40, record(1));
    int err = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(ABF_WriteOpen(path("r" + std::to_string(i) + ".abf").c_str(), &numbers[i], 0, &headers[i], &err), 1);
    // The first files' descriptors have been given up by now; replace the first file.
    { std::ofstream(path("other")) << "someone else's"; }
    // Renaming puts a different file under the name. Overwriting r0.abf in place would have kept
    // the same file and not tested this.
    std::filesystem::rename(path("other"), path("r0.abf"));
    const std::int16_t v = 1;
    // With its descriptor gone, the library can reach the file only through its name, and has to
    // notice that the name now leads elsewhere.
    EXPECT_EQ(ABF_MultiplexWrite(numbers[0], &headers[0], ABF_APPEND, &v, 0, 1, &err), 0);
    EXPECT_EQ(err, ABF_EWRITE);
    // Closing fails too, because the final header has nowhere to go; the number is released all
    // the same.
    EXPECT_EQ(ABF_Close(numbers[0], &err), 0);
    EXPECT_EQ(err, ABF_EWRITE);
    std::ifstream in(path("r0.abf"));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "someone else's");
    // Starts at 1 because number 0 is already released. The failure of one file must not affect
    // the others.
    for (std::size_t i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(ABF_Close(numbers[i], &err), 1);
}

}  // namespace
