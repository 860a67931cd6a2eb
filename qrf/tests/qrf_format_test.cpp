// The container's byte layout as the writer produces it and the reader reads it back.
#include "qrf_format.h"
#include "qrf_test_support.h"

namespace {

using namespace qrf_test;
using bytes_t = std::vector<std::uint8_t>;

TEST(BitWidth, TableOfValues)
{
    // The width is the smallest two's complement size that holds x: 127 fits in 8 bits, 128 needs
    // 9, while -128 still fits in 8. Zero takes 1 bit here, but 0 in the compact variant, which is
    // the single value where the two functions differ.
    struct row {
        std::int32_t x;
        unsigned width;
    } rows[] = {{0, 1},   {1, 2},    {-1, 1},   {2, 3},       {-2, 2},      {3, 3},         {-3, 3},
                {-4, 3},  {127, 8},  {-128, 8}, {128, 9},     {-129, 9},    {32767, 16},    {-32768, 16},
                {65535, 17}, {2147483647, 32}, {-2147483647 - 1, 32}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.x);
        EXPECT_EQ(signed_bit_width(r.x), r.width);
        EXPECT_EQ(compact_signed_bit_width(r.x), r.x == 0 ? 0u : r.width);
    }
}

TEST(HeaderLayout, FixedFieldsAndChannelTableWithoutMetadata)
{
    for (unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        const bytes_t b = write_capture(version, {{}, {}}, 10).bytes();
        ASSERT_GE(b.size(), 43u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "QRFave");
        EXPECT_EQ(b[6], version);
        EXPECT_EQ(le_at(b, 7, 2), 2u);             // channels
        EXPECT_EQ(b[9], 0);                        // written as a period, so the rate flag is 0
        EXPECT_EQ(b[18], 16);                      // bits per sample
        EXPECT_EQ(le_at(b, 27, 4), 10u);           // samples per frame
        EXPECT_EQ(le_at(b, 39, 4), 0u);            // empty metadata block
        // These eight bytes are 1.0 as a little-endian IEEE double, so the check covers byte order
        // as well as value.
        EXPECT_EQ(le_at(b, 43, 8), le_at(bytes_t{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0, 8)); // scale 1.0
        EXPECT_EQ(b[51], 3);                       // "Ch1"
        EXPECT_EQ(std::string(b.begin() + 52, b.begin() + 55), "Ch1");
        // Finalize without samples: index of count 0 right behind the channel table, then the trailer.
        const std::uint64_t index = le_at(b, 31, 8);
        // One channel entry is an 8-byte scale, a length byte and the label. "Ch1" makes that 8 +
        // 1 + 3 = 12 bytes, so with two channels the index starts at 43 + 24 = 67.
        EXPECT_EQ(index, 43u + 2 * 12);
        EXPECT_EQ(le_at(b, index, 4), 0u);
        EXPECT_EQ(std::string(b.end() - 6, b.end()), "QRFave");
        // With a count of 0 no offsets follow, which leaves the 4-byte count and the 6-byte
        // trailer.
        EXPECT_EQ(b.size(), index + 4 + 6);
        EXPECT_EQ(le_at(b, 19, 8), 0u);
    }
}

TEST(HeaderLayout, LabelsAreCutTo255BytesInTheFileOnly)
{
    auto file = std::make_unique<qrf_memory_file>();
    // The writer takes ownership of the file object, so the handle on its storage must be fetched
    // before the move to inspect the bytes afterwards.
    auto storage = file->shared_storage();
    qrf_writer w(std::move(file), 1, 3, 0, 20000.0, 16, 8);
    const std::string long_label(300, 'x');
    w.set_channel_label(0, long_label.data(), 300);
    w.set_channel_label(1, "", 0);
    w.set_channel_label(2, "a\0b", 3);
    // The writer has channels 0 to 2, so a label for channel 7 must have no effect on the file.
    w.set_channel_label(7, "ignored", 7);
    w.set_channel_scale(2, 0.25);
    // The writer's own header keeps all 300 bytes; the cut to 255 happens when the label is
    // stored, since its length field is a single byte.
    EXPECT_EQ(w.header().labels[0].size(), 300u);
    w.start_writing_frames();
    w.set_channel_label(1, "late", 4); // after the header: no effect
    w.set_channel_scale(0, 9.0);
    ASSERT_EQ(w.finalize(), QRF_OK);
    const bytes_t b = storage->snapshot();
    EXPECT_EQ(b[9], 1); // rate
    EXPECT_EQ(b[43 + 8], 255);
    // Entry 0 takes 8 + 1 + 255 = 264 bytes, so entry 1 starts at 307 and its length byte, behind
    // the scale, is at 315.
    EXPECT_EQ(b[43 + 9 + 255 + 8], 0); // empty label: one length byte

    auto r = open_bytes(b);
    ASSERT_EQ(r->status(), QRF_OK);
    EXPECT_EQ(r->header().labels[0], std::string(255, 'x'));
    EXPECT_EQ(r->header().labels[1], "");
    // The length prefix lets a label hold a zero byte; treating it as a C string would shorten it
    // to "a".
    EXPECT_EQ(r->header().labels[2], std::string("a\0b", 3));
    EXPECT_EQ(r->header().scales, (std::vector<double>{1.0, 1.0, 0.25}));
}

TEST(HeaderLayout, MetadataBlocksOfBothVersions)
{
    const std::vector<std::pair<std::uint32_t, std::string>> items = {{1, "2026-12-14"}, {4096, "protocol"}, {5, ""}};
    // Version 1: total = 4 + sum(8 + length), then count and the items.
    bytes_t b = write_capture(1, {{1, 2, 3}}, 4, 1000, true, items).bytes();
    // The total counts the item count field but not itself: 4 + 18 + 16 + 8 = 46. An empty item
    // still costs its 8 bytes of id and length.
    EXPECT_EQ(le_at(b, 39, 4), 4u + (8 + 10) + (8 + 8) + (8 + 0));
    EXPECT_EQ(le_at(b, 43, 4), 3u);
    auto r = open_bytes(b);
    ASSERT_EQ(r->status(), QRF_OK);
    ASSERT_EQ(r->header().metadata.size(), 3u);
    EXPECT_EQ(r->header().metadata[1].id, 4096u);
    EXPECT_EQ(std::string(r->header().metadata[1].data.begin(), r->header().metadata[1].data.end()), "protocol");

    // Version 0: only the first item's bytes; read back as one item with id 65535.
    b = write_capture(0, {{1, 2, 3}}, 4, 1000, true, items).bytes();
    // Version 0 has room for neither ids nor a count, so the total is just the 10 bytes of the
    // first item.
    EXPECT_EQ(le_at(b, 39, 4), 10u);
    EXPECT_EQ(std::string(b.begin() + 43, b.begin() + 53), "2026-12-14");
    r = open_bytes(b);
    ASSERT_EQ(r->status(), QRF_OK);
    ASSERT_EQ(r->header().metadata.size(), 1u);
    EXPECT_EQ(r->header().metadata[0].id, 65535u);
    EXPECT_EQ(read_all(*r, 0), (std::vector<std::int16_t>{1, 2, 3}));
}

TEST(HeaderLayout, ReservedMetadataIdIsRefused)
{
    qrf_writer w(std::make_unique<qrf_memory_file>(), 1, 1, 1, 1e-4, 16, 8);
    // The id 65535 is what the reader gives to a version 0 block. Adding an item under it reports
    // QRF_OK but stores nothing, so a caller cannot tell from the return value.
    EXPECT_EQ(w.add_metadata(65535, "x", 1), QRF_OK);
    EXPECT_TRUE(w.header().metadata.empty());
    EXPECT_EQ(w.add_metadata(3, nullptr, 2), QRF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(w.add_metadata(3, "x", -1), QRF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(w.set_channel_label(0, "x", -1), QRF_ERR_INVALID_ARGUMENT);
}

TEST(HeaderLayout, MetadataTotalMismatchWarnsOnceAndKeepsItems)
{
    bytes_t b = write_capture(1, {{5, 6}}, 4, 1000, true, {{2, "amp"}}).bytes();
    // The true total is 4 + 8 + 3 = 15. Raising it to 19 contradicts the item's own lengths
    // without touching the item, so reading it gives the warning while item and samples stay
    // intact.
    b[39] = static_cast<std::uint8_t>(b[39] + 4);
    testing::internal::CaptureStdout();
    auto r = open_bytes(b);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "WARN: bytes_read != total_metadata_size\n");
    ASSERT_EQ(r->status(), QRF_OK);
    ASSERT_EQ(r->header().metadata.size(), 1u);
    EXPECT_EQ(read_all(*r, 0), (std::vector<std::int16_t>{5, 6}));
}

// Frames of a finalized file: per-frame sample counts, total and index.
struct frame_case {
    const char *name;
    std::uint32_t per_frame;
    std::vector<std::size_t> lengths; // samples written per channel
    std::vector<std::uint32_t> frames; // samples per channel in each stored frame
    std::uint64_t total;
};

// In the uneven case the channels hold 8 and 6 samples at 4 per frame. The second set would have 4
// in one channel and 2 in the other, so just the first set is stored and the total is 4. A channel
// without samples likewise leaves no complete set at all.
TEST(FrameArithmetic, FinalizedRecordings)
{
    const frame_case cases[] = {
        {"2 x 25 samples, 10 per frame", 10, {25, 25}, {10, 10, 5}, 25},
        {"2 x 10 samples, 4 per frame", 4, {10, 10}, {4, 4, 2}, 10},
        {"uneven channels keep complete sets only", 4, {8, 6}, {4}, 4},
        {"exact multiple leaves empty frames unwritten", 4, {8, 8}, {4, 4}, 8},
        {"one channel never written", 4, {12, 0}, {}, 0},
    };
    for (unsigned version : {0u, 1u}) {
        for (const auto &fc : cases) {
            SCOPED_TRACE(testing::Message() << fc.name << " v" << version);
            channels_t data;
            for (std::size_t c = 0; c < fc.lengths.size(); ++c)
                data.push_back(random_samples(fc.lengths[c], 7 + static_cast<std::uint32_t>(c)));
            const bytes_t b = write_capture(version, data, fc.per_frame, 3).bytes();
            EXPECT_EQ(le_at(b, 19, 8), fc.total);
            const std::uint64_t index = le_at(b, 31, 8);
            ASSERT_EQ(le_at(b, index, 4), fc.frames.size());
            auto r = open_bytes(b);
            ASSERT_EQ(r->status(), QRF_OK);
            EXPECT_FALSE(r->index_rebuilt());
            EXPECT_EQ(r->header().total_samples, fc.total);
            // Each frame's last end offset is its length: frames lie back to back up to the index.
            for (std::size_t k = 0; k < fc.frames.size(); ++k) {
                // The index is a 4-byte count followed by 8-byte frame offsets, so entry k is
                // found at index + 4 + 8k.
                const std::uint64_t at = le_at(b, index + 4 + 8 * k, 8);
                const std::uint64_t next = k + 1 < fc.frames.size() ? le_at(b, index + 4 + 8 * (k + 1), 8) : index;
                // A frame opens with a table of 4-byte end offsets, one per channel and measured
                // from the frame's start. With two channels the last end is at byte 4 of the
                // frame, and adding it to the start must give the next frame, or the index after
                // the last one.
                EXPECT_EQ(at + le_at(b, at + 4 * (data.size() - 1), 4), next);
            }
            for (std::size_t c = 0; c < data.size(); ++c) {
                const auto back = read_all(*r, static_cast<int>(c));
                // The comparison runs over the samples read back, because a channel may have been
                // given more samples than the file keeps.
                EXPECT_TRUE(std::equal(back.begin(), back.end(), data[c].begin()));
            }
        }
    }
}

TEST(FrameArithmetic, UnfinalizedFileHasZeroPatchFieldsAndNoTrailer)
{
    const channels_t data = {random_samples(25, 1), random_samples(25, 2)};
    auto file = std::make_unique<qrf_memory_file>();
    auto storage = file->shared_storage();
    auto w = std::make_unique<qrf_writer>(std::move(file), 1, 2, 1, 1e-4, 16, 10);
    w->start_writing_frames();
    for (int c = 0; c < 2; ++c)
        w->write_samples(c, data[static_cast<std::size_t>(c)].data(), 25);
    // Wait until the writer thread has stored both complete frame sets.
    while (w->queued_frames(0) != 1 || w->queued_frames(1) != 1)
        std::this_thread::yield();
    // 25 samples at 10 per frame fill two sets and leave 5 in an open frame. That open frame is
    // the one still queued per channel, so the wait above ends once both full sets are stored.
    const bytes_t b = storage->snapshot();
    EXPECT_EQ(le_at(b, 19, 8), 0u);
    EXPECT_EQ(le_at(b, 31, 8), 0u);
    EXPECT_NE(std::string(b.end() - 6, b.end()), "QRFave");
    w->finalize();
}

TEST(ReaderCache, SequentialAndInterleavedReadsDecodeEachFrameOnce)
{
    const channels_t data = {random_samples(10, 3), random_samples(10, 4)};
    auto r = open_bytes(write_capture(1, data, 4).bytes());
    std::vector<std::int16_t> out(10);
    ASSERT_EQ(r->read(0, 0, 10, out.data()), QRF_OK);
    EXPECT_EQ(out, data[0]);
    // Ten samples at 4 per frame span frames 0, 1 and 2, so three decodes are the least possible.
    EXPECT_EQ(r->frames_decoded(), 3u);
    ASSERT_EQ(r->read(0, 8, 2, out.data()), QRF_OK); // frame 2 still cached
    EXPECT_EQ(r->frames_decoded(), 3u);
    ASSERT_EQ(r->read(1, 4, 4, out.data()), QRF_OK);
    // Samples 4 to 7 of channel 1 lie in its frame 1 alone, which adds a single decode.
    EXPECT_EQ(r->frames_decoded(), 4u);
    ASSERT_EQ(r->read(0, 9, 1, out.data()), QRF_OK); // channel 1 did not evict channel 0
    EXPECT_EQ(r->frames_decoded(), 4u);
    EXPECT_EQ(out[0], data[0][9]);
}

TEST(ReaderRange, ReadsBeyondTheRecordingAreRefused)
{
    auto r = open_bytes(write_capture(1, {random_samples(10, 3)}, 4).bytes());
    std::vector<std::int16_t> out(16, 77);
    // An empty read is allowed at the very end (first 10, count 0) but not past it (first 11). For
    // first ~0ull and count 2 the sum wraps to 1, so a plain first + count test against the total
    // would let it through.
    struct row {
        int channel;
        std::uint64_t first;
        std::uint32_t count;
        int expected;
    } rows[] = {
        {0, 0, 10, QRF_OK},   {0, 10, 0, QRF_OK},          {0, 9, 2, QRF_ERR_RANGE},
        {0, 11, 0, QRF_ERR_RANGE}, {0, ~0ull, 2, QRF_ERR_RANGE}, {1, 0, 1, QRF_ERR_RANGE},
        {-1, 0, 1, QRF_ERR_RANGE},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.channel << " " << row.first << " " << row.count);
        EXPECT_EQ(r->read(row.channel, row.first, row.count, out.data()), row.expected);
    }
    EXPECT_EQ(r->read(0, 0, 1, nullptr), QRF_ERR_INVALID_ARGUMENT);
}

} // namespace
