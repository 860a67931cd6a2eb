// Files that were never finalized, cut short or damaged: the reader rebuilds what is
// complete, reports the rest as errors, and never crashes or makes samples up.
#include <sys/wait.h>

#include "qrf_api_internal.h"
#include "qrf_test_support.h"

namespace {

using namespace qrf_test;
using bytes_t = std::vector<std::uint8_t>;

struct recording {
    channels_t data;
    bytes_t bytes;
    std::vector<std::uint64_t> offsets; // frame starts from the index
    std::uint64_t index = 0;
};

recording make_recording(unsigned version, std::size_t samples, std::uint32_t per_frame)
{
    recording rec;
    rec.data = {random_samples(samples, 11), random_samples(samples, 12, -50, 50)};
    rec.bytes = write_capture(version, rec.data, per_frame, 5).bytes();
    rec.index = le_at(rec.bytes, 31, 8);
    const auto n = le_at(rec.bytes, rec.index, 4);
    for (std::uint64_t k = 0; k < n; ++k)
        rec.offsets.push_back(le_at(rec.bytes, rec.index + 4 + 8 * k, 8));
    return rec;
}

bytes_t unfinalized(const bytes_t &b, std::size_t cut)
{
    bytes_t out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
    std::fill(out.begin() + 19, out.begin() + 27, 0);
    std::fill(out.begin() + 31, out.begin() + 39, 0);
    return out;
}

TEST(Rebuild, KeepsEveryFrameWhoseBytesAreAllPresent)
{
    for (unsigned version : {0u, 1u}) {
        const recording rec = make_recording(version, 48, 8); // 6 frames
        ASSERT_EQ(rec.offsets.size(), 6u);
        const std::uint64_t start = rec.offsets[0];
        struct cut_case {
            const char *name;
            std::size_t cut;
            std::size_t frames;
        } cuts[] = {
            {"table and part of the 6th frame", static_cast<std::size_t>(rec.offsets[5] + 8 + 3), 5},
            {"cleanly after the 5th frame", static_cast<std::size_t>(rec.offsets[5]), 5},
            {"cleanly after the 6th frame", static_cast<std::size_t>(rec.index), 6},
            {"after the first frame", static_cast<std::size_t>(rec.offsets[1]), 1},
            {"inside the first frame", static_cast<std::size_t>(start + 9), 0},
            {"inside the first table", static_cast<std::size_t>(start + 3), 0},
            {"at the first frame", static_cast<std::size_t>(start), 0},
        };
        for (const auto &c : cuts) {
            SCOPED_TRACE(testing::Message() << c.name << " v" << version);
            testing::internal::CaptureStdout();
            auto r = open_bytes(unfinalized(rec.bytes, c.cut));
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "QRF file memory not finalized properly.  Rebuilding index.\n");
            ASSERT_EQ(r->status(), QRF_OK);
            EXPECT_TRUE(r->index_rebuilt());
            EXPECT_EQ(r->frame_offsets().size(), c.frames);
            EXPECT_EQ(r->header().total_samples, c.frames * 8);
            for (int ch = 0; ch < 2; ++ch) {
                int status = -1;
                const auto back = read_all(*r, ch, &status);
                EXPECT_EQ(status, QRF_OK);
                EXPECT_TRUE(std::equal(back.begin(), back.end(), rec.data[static_cast<std::size_t>(ch)].begin()));
            }
            std::int16_t one;
            EXPECT_EQ(r->read(0, c.frames * 8, 1, &one), QRF_ERR_RANGE);
        }
    }
}

TEST(Rebuild, FinalizedFileWithoutItsIndexKeepsItsShortLastFrame)
{
    const recording rec = make_recording(1, 45, 8); // frames of 8 x 5 and 5
    // Index and trailer cut away; the header still holds the count (the writer stores it
    // before the short last frame), with or without the index offset.
    for (std::size_t cut : {static_cast<std::size_t>(rec.index), static_cast<std::size_t>(rec.index + 7)})
    for (bool keep_index_offset : {true, false}) {
        SCOPED_TRACE(testing::Message() << cut << " " << keep_index_offset);
        bytes_t b(rec.bytes.begin(), rec.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        if (!keep_index_offset)
            std::fill(b.begin() + 31, b.begin() + 39, 0);
        testing::internal::CaptureStdout();
        auto r = open_bytes(b);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(r->status(), QRF_OK);
        EXPECT_TRUE(r->index_rebuilt());
        EXPECT_EQ(r->header().total_samples, 45u);
        EXPECT_EQ(read_all(*r, 0), rec.data[0]);
        EXPECT_EQ(read_all(*r, 1), rec.data[1]);
    }
}

class KilledWriter : public temp_dir_test {};

TEST_F(KilledWriter, RecordingOfAProcessThatDiedOpensWithItsCompleteFrames)
{
    const channels_t data = {random_samples(1000, 21), random_samples(1000, 22)};
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int h = -1;
        if (qrfw_initialize(&h, "killed.qrf", 2, 1, 1e-4, 16, 100) != QRF_OK)
            _exit(2);
        qrfw_header_metadata_add(h, 1, "today", 5);
        qrfw_start_writing_frames(h);
        for (int c = 0; c < 2; ++c)
            qrfw_write_samples(h, c, data[static_cast<std::size_t>(c)].data(), 1000);
        // Let the writer thread store the ten complete frame sets, then die without finalizing.
        qrf_writer *w = qrf_find_writer(h);
        while (w->queued_frames(0) != 1 || w->queued_frames(1) != 1)
            std::this_thread::yield();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    testing::internal::CaptureStdout();
    int h = -1;
    ASSERT_EQ(qrfr_open(&h, "killed.qrf"), QRF_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QRF file killed.qrf not finalized properly.  Rebuilding index.\n");
    qrf_file_info info{};
    ASSERT_EQ(qrfr_get_info(h, &info), QRF_OK);
    EXPECT_EQ(info.total_samples, 1000u);
    EXPECT_EQ(info.index_offset, 0u);
    for (int c = 0; c < 2; ++c) {
        std::vector<short> back(1000);
        ASSERT_EQ(qrfr_read_i(h, c, 0, 1000, back.data()), QRF_OK);
        EXPECT_EQ(back, data[static_cast<std::size_t>(c)]);
    }
    char text[16];
    ASSERT_EQ(qrfr_header_metadata_get_cstr(h, 0, text, sizeof text), QRF_OK);
    EXPECT_STREQ(text, "today");
    EXPECT_EQ(qrfr_close(h), QRF_OK);
}

// Reads everything a damaged file offers: no crash, no hang, and a truncated file
// never yields samples that differ from what was written. Returns what went wrong.
// The file's notices on standard output are swallowed.
std::string read_everything(const bytes_t &bytes, const channels_t *original)
{
    testing::internal::CaptureStdout();
    auto r = open_bytes(bytes);
    testing::internal::GetCapturedStdout();
    if (r->status() != QRF_OK)
        return {};
    const std::uint64_t total = r->header().total_samples;
    const std::uint32_t chunk = 7;
    std::vector<std::int16_t> out(chunk);
    for (int c = 0; c < r->header().channels; ++c) {
        for (std::uint64_t at = 0; at < total && at < 4096; at += chunk) {
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, total - at));
            const int status = r->read(c, at, n, out.data());
            if (status == QRF_OK && original) {
                const auto &ch = (*original)[static_cast<std::size_t>(c)];
                if (at + n > ch.size() ||
                    !std::equal(out.begin(), out.begin() + n, ch.begin() + static_cast<std::ptrdiff_t>(at)))
                    return "channel " + std::to_string(c) + " samples from " + std::to_string(at) + " differ";
            }
        }
    }
    return {};
}

TEST(Damaged, EveryTruncationReadsBackOnlyTrueSamples)
{
    for (unsigned version : {0u, 1u}) {
        // A killed writer leaves only full frames; a finalized file may end in a short one.
        const recording rec = make_recording(version, 45, 16);
        const recording full = make_recording(version, 48, 16);
        for (std::size_t cut = 0; cut < rec.bytes.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "v" << version << " cut " << cut);
            EXPECT_EQ(read_everything(bytes_t(rec.bytes.begin(), rec.bytes.begin() + static_cast<std::ptrdiff_t>(cut)),
                                      &rec.data),
                      "");
            EXPECT_EQ(read_everything(unfinalized(full.bytes, std::min(full.bytes.size(), std::max<std::size_t>(cut, 39))),
                                      &full.data),
                      "");
        }
    }
}

TEST(Damaged, EveryByteFlipIsSurvived)
{
    for (unsigned version : {0u, 1u}) {
        const recording rec = make_recording(version, 45, 16);
        for (std::size_t at = 0; at < rec.bytes.size(); ++at) {
            for (std::uint8_t pattern : {0xFF, 0x80, 0x01}) {
                SCOPED_TRACE(testing::Message() << "v" << version << " byte " << at);
                bytes_t b = rec.bytes;
                b[at] ^= pattern;
                EXPECT_EQ(read_everything(b, nullptr), "");
            }
        }
    }
}

TEST(Damaged, CraftedHeadersAreRefusedOrBounded)
{
    const recording rec = make_recording(1, 45, 16);
    auto patched = [&](std::size_t at, std::uint64_t value, unsigned bytes) {
        bytes_t b = rec.bytes;
        for (unsigned i = 0; i < bytes; ++i)
            b.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
        return b;
    };
    struct row {
        const char *name;
        bytes_t bytes;
        int status; // -1: either refused or opened
    } rows[] = {
        {"not a capture file", bytes_t{'Q', 'R', 'F', 'a', 'v', 'x', 1}, QRF_ERR_FORMAT},
        {"version 2", patched(6, 2, 1), QRF_ERR_FORMAT},
        {"empty", bytes_t{}, QRF_ERR_FORMAT},
        {"magic only", bytes_t{'Q', 'R', 'F', 'a', 'v', 'e'}, QRF_ERR_FORMAT},
        {"65535 channels", patched(7, 65535, 2), QRF_ERR_FORMAT},
        {"huge metadata total", patched(39, 0xFFFFFFFF, 4), -1},
        {"no frame size", patched(27, 0, 4), QRF_ERR_FORMAT},
        {"index beyond the end", patched(31, 1ull << 40, 8), QRF_OK},
        {"huge index count", patched(rec.index, 0xFFFFFFFF, 4), QRF_OK},
        {"huge total", patched(19, 1ull << 60, 8), QRF_OK},
        {"frame size 1", patched(27, 1, 4), QRF_OK},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStdout();
        auto r = open_bytes(row.bytes);
        testing::internal::GetCapturedStdout();
        if (row.status >= 0) {
            EXPECT_EQ(r->status(), row.status);
        }
        if (r->status() != QRF_OK) {
            EXPECT_EQ(r->header().channels, 0);
            EXPECT_TRUE(r->header().metadata.empty());
            continue;
        }
        EXPECT_EQ(read_everything(row.bytes, nullptr), "");
        std::int16_t v;
        const std::uint64_t total = r->header().total_samples;
        if (total > 0)
            r->read(0, total - 1, 1, &v); // the far end: an error or a sample, nothing else
    }
}

} // namespace
