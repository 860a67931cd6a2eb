// The 21 C functions on real files: handles, argument checks, file sharing and errors.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "qrf_api_internal.h"
#include "qrf_test_support.h"

namespace {

using namespace qrf_test;

class QrfApi : public temp_dir_test {};

// At 32800 samples per frame, 70000 samples make two full frames and a last one of 4400, so the
// round trip covers both full and short sets.
TEST_F(QrfApi, RecordingRoundTripThroughTheCInterface)
{
    const std::vector<short> ch0 = random_samples(70000, 1), ch1 = random_samples(70000, 2, -300, 300);
    int h = -1;
    ASSERT_EQ(qrfw_initialize(&h, "rec.qrf", 2, 1, 0.0001, 16, 32800), QRF_OK);
    ASSERT_GE(h, 0);
    EXPECT_EQ(qrfw_set_channel_scale(h, 1, 0.5), QRF_OK);
    // The label is four bytes, V, m, zero and x. The length read back is 4, while the text
    // compares as "Vm" because a C string ends at the zero.
    EXPECT_EQ(qrfw_set_channel_label(h, 0, "Vm\0x", 4), QRF_OK);
    EXPECT_EQ(qrfw_header_metadata_add(h, 4096, "protocol text", 13), QRF_OK);
    // The call reports success but stores nothing, which the metadata count of 1 below confirms.
    EXPECT_EQ(qrfw_header_metadata_add(h, 65535, "refused", 7), QRF_OK);
    EXPECT_EQ(qrfw_start_writing_frames(h), QRF_OK);
    // Pieces of 4096 do not divide the frame length, so frames are completed in the middle of a
    // call. The last piece holds 70000 - 17 * 4096 = 368 samples.
    for (std::size_t at = 0; at < ch0.size(); at += 4096) {
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(4096, ch0.size() - at));
        ASSERT_EQ(qrfw_write_samples(h, 0, ch0.data() + at, n), QRF_OK);
        ASSERT_EQ(qrfw_write_samples(h, 1, ch1.data() + at, n), QRF_OK);
    }
    ASSERT_EQ(qrfw_finalize(h), QRF_OK);
    // The first finalize gave the handle back, so the second finds no writer behind it.
    EXPECT_EQ(qrfw_finalize(h), QRF_ERR_INVALID_HANDLE);

    int r = -1;
    ASSERT_EQ(qrfr_open(&r, "rec.qrf"), QRF_OK);
    qrf_file_info info{};
    ASSERT_EQ(qrfr_get_info(r, &info), QRF_OK);
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.holds_period, 1);
    EXPECT_EQ(info.holds_rate, 0);
    EXPECT_DOUBLE_EQ(info.sample_period, 0.0001);
    // The rate is derived from the stored period, hence a tolerance instead of an exact
    // comparison.
    EXPECT_NEAR(info.sample_rate, 10000.0, 1e-6);
    EXPECT_EQ(info.bits, 16);
    EXPECT_EQ(info.total_samples, 70000u);
    EXPECT_EQ(info.samples_per_frame, 32800u);
    EXPECT_NE(info.index_offset, 0u);

    int count = 0, id = 0, size = 0;
    ASSERT_EQ(qrfr_header_metadata_get_count(r, &count), QRF_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(qrfr_header_metadata_get_info(r, 0, &id, &size), QRF_OK);
    EXPECT_EQ(id, 4096);
    EXPECT_EQ(size, 13);
    char text[32];
    // The filler shows which bytes a call wrote. The raw getter copies 8 of the 13 bytes and adds
    // no terminator, so the ninth byte is still '#'.
    std::memset(text, '#', sizeof text);
    ASSERT_EQ(qrfr_header_metadata_get(r, 0, text, 8), QRF_OK);
    EXPECT_EQ(std::string(text, 9), "protocol#");
    // A buffer of one byte has room for the terminator alone; the 'r' left by the previous call
    // must survive behind it.
    ASSERT_EQ(qrfr_header_metadata_get_cstr(r, 0, text, 1), QRF_OK);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'r');
    ASSERT_EQ(qrfr_header_metadata_get_cstr(r, 0, text, sizeof text), QRF_OK);
    EXPECT_STREQ(text, "protocol text");

    int length = 0;
    ASSERT_EQ(qrfr_get_channel_label_length(r, 0, &length), QRF_OK);
    EXPECT_EQ(length, 4);
    ASSERT_EQ(qrfr_get_channel_label(r, 0, text, sizeof text), QRF_OK);
    EXPECT_STREQ(text, "Vm");
    // Three bytes hold two characters of the default label "Ch2" and the terminator.
    ASSERT_EQ(qrfr_get_channel_label(r, 1, text, 3), QRF_OK);
    EXPECT_STREQ(text, "Ch");
    double scale = 0;
    ASSERT_EQ(qrfr_get_channel_scale(r, 1, &scale), QRF_OK);
    EXPECT_EQ(scale, 0.5);

    std::vector<short> back(ch0.size());
    ASSERT_EQ(qrfr_read_i(r, 0, 0, 70000, back.data()), QRF_OK);
    EXPECT_EQ(back, ch0);
    std::vector<double> d(100);
    std::vector<float> f(100);
    // The range 32750 to 32849 straddles the frame boundary at 32800, taking 50 samples from each
    // side.
    ASSERT_EQ(qrfr_read_d(r, 1, 32750, 100, d.data()), QRF_OK);
    ASSERT_EQ(qrfr_read_f(r, 1, 32750, 100, f.data()), QRF_OK);
    for (int i = 0; i < 100; ++i) {
        // Half of a 16-bit integer is exact in both double and float, so exact comparison is right
        // here.
        EXPECT_EQ(d[i], 0.5 * ch1[32750 + i]);
        EXPECT_EQ(f[i], static_cast<float>(0.5 * ch1[32750 + i]));
    }
    EXPECT_EQ(qrfr_close(r), QRF_OK);
    EXPECT_EQ(qrfr_close(r), QRF_ERR_INVALID_HANDLE);
}

// The value is passed as a rate, so holds_rate is set and the period is derived as 1 / 20000 =
// 5e-5. The 250 samples make frames of 100, 100 and 50.
TEST_F(QrfApi, VersionZeroWriterAndRateFlag)
{
    int h = -1;
    ASSERT_EQ(qrfw_initialize_old(&h, 0, "old.qrf", 1, 0, 20000.0, 16, 100), QRF_OK);
    const std::vector<short> s = random_samples(250, 9);
    ASSERT_EQ(qrfw_start_writing_frames(h), QRF_OK);
    ASSERT_EQ(qrfw_write_samples(h, 0, s.data(), 250), QRF_OK);
    ASSERT_EQ(qrfw_finalize(h), QRF_OK);
    int r = -1;
    ASSERT_EQ(qrfr_open(&r, "old.qrf"), QRF_OK);
    qrf_file_info info{};
    ASSERT_EQ(qrfr_get_info(r, &info), QRF_OK);
    EXPECT_EQ(info.version, 0);
    EXPECT_EQ(info.holds_rate, 1);
    EXPECT_EQ(info.sample_rate, 20000.0);
    EXPECT_DOUBLE_EQ(info.sample_period, 5e-5);
    std::vector<short> back(250);
    ASSERT_EQ(qrfr_read_i(r, 0, 0, 250, back.data()), QRF_OK);
    EXPECT_EQ(back, s);
    qrfr_close(r);
}

TEST_F(QrfApi, InvalidHandlesAreRefusedAndTouchNothing)
{
    int h = -1;
    ASSERT_EQ(qrfw_initialize(&h, "a.qrf", 1, 1, 1e-4, 16, 10), QRF_OK);
    ASSERT_EQ(qrfw_finalize(h), QRF_OK); // slot h is empty again
    short s[2] = {1, 2};
    // The values are one below the table, one past its last slot (131071), a slot that was just
    // freed, and a slot inside the table that holds nothing.
    for (int bad : {-1, 131072, h, 99999}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qrfw_set_channel_scale(bad, 0, 2.0), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfw_set_channel_label(bad, 0, "x", 1), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfw_header_metadata_add(bad, 1, "x", 1), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfw_start_writing_frames(bad), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfw_write_samples(bad, 0, s, 2), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfw_finalize(bad), QRF_ERR_INVALID_HANDLE);

        // Each output starts with a recognisable value, and the checks at the end of the loop
        // prove that a refused call leaves it alone.
        int value = 1234;
        double scale = 5.5;
        char text[4] = {'z', 'z', 'z', 'z'};
        short out[2] = {7, 7};
        double dout = 3.0;
        float fout = 3.0f;
        qrf_file_info info{};
        info.channels = 77;
        EXPECT_EQ(qrfr_close(bad), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_get_info(bad, &info), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_header_metadata_get_count(bad, &value), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_header_metadata_get_info(bad, 0, &value, &value), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_header_metadata_get(bad, 0, text, 4), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_header_metadata_get_cstr(bad, 0, text, 4), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_get_channel_scale(bad, 0, &scale), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_get_channel_label_length(bad, 0, &value), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_get_channel_label(bad, 0, text, 4), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_read_i(bad, 0, 0, 2, out), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_read_d(bad, 0, 0, 1, &dout), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(qrfr_read_f(bad, 0, 0, 1, &fout), QRF_ERR_INVALID_HANDLE);
        EXPECT_EQ(value, 1234);
        EXPECT_EQ(scale, 5.5);
        EXPECT_EQ(std::string(text, 4), "zzzz");
        EXPECT_EQ(out[0], 7);
        EXPECT_EQ(dout, 3.0);
        EXPECT_EQ(fout, 3.0f);
        EXPECT_EQ(info.channels, 77);
    }
}

// The file holds 5 samples in one short frame and a single metadata item, so index 1 and sample 5
// are the first positions outside it.
TEST_F(QrfApi, ReaderArgumentsOutsideTheFileAreRefused)
{
    int h = -1;
    ASSERT_EQ(qrfw_initialize(&h, "b.qrf", 1, 1, 1e-4, 16, 10), QRF_OK);
    qrfw_header_metadata_add(h, 2, "amp", 3);
    const short s[5] = {1, 2, 3, 4, 5};
    qrfw_start_writing_frames(h);
    qrfw_write_samples(h, 0, s, 5);
    ASSERT_EQ(qrfw_finalize(h), QRF_OK);
    int r = -1;
    ASSERT_EQ(qrfr_open(&r, "b.qrf"), QRF_OK);
    char text[8];
    int v;
    double d;
    short out[8] = {};
    double dout[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(qrfr_header_metadata_get_info(r, 1, &v, &v), QRF_ERR_RANGE);
    EXPECT_EQ(qrfr_header_metadata_get_info(r, -1, &v, &v), QRF_ERR_RANGE);
    // A buffer size of zero or less is an argument error, unlike an index outside the file, which
    // is a range error.
    EXPECT_EQ(qrfr_header_metadata_get(r, 0, text, 0), QRF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qrfr_header_metadata_get(r, 0, text, -5), QRF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qrfr_header_metadata_get_cstr(r, 0, text, 0), QRF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qrfr_get_channel_label(r, 0, text, 0), QRF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qrfr_get_channel_label(r, 1, text, 8), QRF_ERR_RANGE);
    EXPECT_EQ(qrfr_get_channel_scale(r, 1, &d), QRF_ERR_RANGE);
    EXPECT_EQ(qrfr_get_channel_scale(r, 0, nullptr), QRF_ERR_INVALID_ARGUMENT);
    // Start plus count decides: 0 + 6 passes the end at 5 and is refused, while an empty read
    // exactly at the end is allowed.
    EXPECT_EQ(qrfr_read_i(r, 0, 0, 6, out), QRF_ERR_RANGE);
    EXPECT_EQ(qrfr_read_i(r, 0, 5, 0, out), QRF_OK);
    EXPECT_EQ(qrfr_read_d(r, 0, 4, 2, dout), QRF_ERR_RANGE);
    EXPECT_EQ(qrfr_read_d(r, 0, 0, 0xFFFFFFFFu, dout), QRF_ERR_RANGE); // refused before any buffer is made
    EXPECT_EQ(dout[0], 9);
    // 3 + 2 = 5 ends exactly at the last sample, so this read succeeds and its second value is 5.
    EXPECT_EQ(qrfr_read_i(r, 0, 3, 2, out), QRF_OK);
    EXPECT_EQ(out[1], 5);
    qrfr_close(r);
}

TEST_F(QrfApi, FilesThatCannotBeCreatedOrOpenedYieldNoHandle)
{
    // The handle is set to 5 before the calls so that the -1 afterwards must come from the failing
    // call itself.
    int h = 5;
    EXPECT_EQ(qrfw_initialize(&h, "missing_dir/x.qrf", 1, 1, 1e-4, 16, 10), QRF_ERR_FILE);
    EXPECT_EQ(h, -1);
    EXPECT_FALSE(std::filesystem::exists("missing_dir"));
    h = 5;
    // Only versions 0 and 1 pass the argument check, and it has to come before the file is
    // created, as the next check on disk shows.
    EXPECT_EQ(qrfw_initialize_old(&h, 2, "v2.qrf", 1, 1, 1e-4, 16, 10), QRF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h, -1);
    EXPECT_FALSE(std::filesystem::exists("v2.qrf"));
    // In turn: no channels, too few bits, too many bits, empty frames, and a frame set too large.
    // In the last, each channel alone may need more than 3 * 2^30 bytes, so 65535 of them exceed a
    // 32-bit end offset.
    for (auto [channels, bits, per_frame] : {std::tuple{0, 16, 10u}, {1, 0, 10u}, {1, 17, 10u}, {1, 16, 0u},
                                             {65535, 16, 0x40000000u}}) {
        h = 5;
        EXPECT_EQ(qrfw_initialize(&h, "bad.qrf", static_cast<unsigned short>(channels),
                                  1, 1e-4, static_cast<unsigned char>(bits), per_frame),
                  QRF_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(h, -1);
    }
    EXPECT_EQ(qrfw_initialize(nullptr, "x.qrf", 1, 1, 1e-4, 16, 10), QRF_ERR_INVALID_ARGUMENT);

    h = 5;
    EXPECT_EQ(qrfr_open(&h, "missing.qrf"), QRF_ERR_FILE);
    EXPECT_EQ(h, -1);
    // The stream is a temporary, destroyed at the end of the statement, so the text is on disk
    // before the open below.
    std::ofstream("text.qrf") << "not a capture file";
    h = 5;
    EXPECT_EQ(qrfr_open(&h, "text.qrf"), QRF_ERR_FORMAT);
    EXPECT_EQ(h, -1);
    h = 5;
    // A directory is reported as a file error, not as a format error.
    EXPECT_EQ(qrfr_open(&h, "."), QRF_ERR_FILE);
    EXPECT_EQ(h, -1);
}

// A writer excludes everyone else until finalize closes the file, whereas readers exclude only
// writers. The refused calls also have to set the handle to -1.
TEST_F(QrfApi, AFileHeldByAWriterIsRefusedToReadersAndWriters)
{
    int w = -1;
    ASSERT_EQ(qrfw_initialize(&w, "busy.qrf", 1, 1, 1e-4, 16, 10), QRF_OK);
    qrfw_start_writing_frames(w);
    int r = 5;
    EXPECT_EQ(qrfr_open(&r, "busy.qrf"), QRF_ERR_FILE);
    EXPECT_EQ(r, -1);
    int w2 = 5;
    EXPECT_EQ(qrfw_initialize(&w2, "busy.qrf", 1, 1, 1e-4, 16, 10), QRF_ERR_FILE);
    EXPECT_EQ(w2, -1);
    ASSERT_EQ(qrfw_finalize(w), QRF_OK);

    // Readers share the file with each other; a writer cannot replace it meanwhile.
    int r1 = -1, r2 = -1;
    ASSERT_EQ(qrfr_open(&r1, "busy.qrf"), QRF_OK);
    ASSERT_EQ(qrfr_open(&r2, "busy.qrf"), QRF_OK);
    EXPECT_NE(r1, r2);
    EXPECT_EQ(qrfw_initialize(&w2, "busy.qrf", 1, 1, 1e-4, 16, 10), QRF_ERR_FILE);
    qrfr_close(r1);
    qrfr_close(r2);
    // The same call that failed above succeeds once both readers are closed, so it was their hold
    // on the file that refused it.
    ASSERT_EQ(qrfw_initialize(&w2, "busy.qrf", 1, 1, 1e-4, 16, 10), QRF_OK);
    ASSERT_EQ(qrfw_finalize(w2), QRF_OK);
}

// A file layer whose writes start failing after a budget of bytes.
class failing_file final : public qrf_memory_file {
public:
    explicit failing_file(std::size_t budget) : budget_(budget) {}
    // A write that exceeds the remaining budget is refused whole and costs nothing, so a smaller
    // one could still pass afterwards. The writer's sticky failure flag is what stops it from
    // trying. Only write is limited here; the other operations keep the behaviour of the base
    // class.
    bool write(const void *data, std::size_t n) override
    {
        if (n > budget_)
            return false;
        budget_ -= n;
        return qrf_memory_file::write(data, n);
    }

private:
    std::size_t budget_;
};

// With a budget of 0 the header itself is refused; larger budgets let some bytes through first.
// Each call fills exactly one frame of 10 samples, and the writing happens on another thread, so
// the call that first sees the failure can vary.
TEST(QrfWriterErrors, FailedWritesAreReported)
{
    const std::vector<short> s = random_samples(100, 3);
    for (std::size_t budget : {std::size_t(0), std::size_t(50), std::size_t(200)}) {
        SCOPED_TRACE(budget);
        auto writer = std::make_unique<qrf_writer>(std::make_unique<failing_file>(budget), 1, 1, 1, 1e-4, 16, 10);
        const int h = qrf_register_writer(std::move(writer));
        ASSERT_GE(h, 0);
        qrfw_start_writing_frames(h);
        int last = QRF_OK;
        for (int i = 0; i < 10; ++i)
            last = qrfw_write_samples(h, 0, s.data() + 10 * i, 10);
        (void)last; // the failure may surface here or at finalize
        EXPECT_EQ(qrfw_finalize(h), QRF_ERR_FILE);
        // The handle is released even though finalize reported an error.
        EXPECT_EQ(qrfw_finalize(h), QRF_ERR_INVALID_HANDLE);
    }
}

// Handles are expected to count up from 0, so writers of earlier tests in the same process must
// all be finalized. Writers without a file that were never started have no threads, which makes
// 131072 of them affordable.
TEST(QrfHandles, TableFillsAtItsSizeAndReusesFreedSlots)
{
    std::vector<int> handles;
    for (int i = 0; i < 131072; ++i) {
        const int h = qrf_register_writer(std::make_unique<qrf_writer>(nullptr, 1, 1, 1, 1e-4, 16, 10));
        ASSERT_EQ(h, i);
    }
    EXPECT_EQ(qrf_register_writer(std::make_unique<qrf_writer>(nullptr, 1, 1, 1, 1e-4, 16, 10)), -1);
    int h = 5;
    const std::filesystem::path never = pelmora_test::tempPath("never_created_by_qrf_", ".qrf");
    // The full table has to be noticed without leaving a file behind, which the check on disk
    // below confirms.
    EXPECT_EQ(qrfw_initialize(&h, never.c_str(), 1, 1, 1e-4, 16, 10), QRF_ERR_TABLE_FULL);
    EXPECT_EQ(h, -1);
    EXPECT_FALSE(std::filesystem::exists(never));
    // Finalizing a writer that has neither file nor threads succeeds and frees its slot. It is the
    // only free one, so the next registration must get 70000.
    ASSERT_EQ(qrfw_finalize(70000), QRF_OK);
    EXPECT_EQ(qrf_register_writer(std::make_unique<qrf_writer>(nullptr, 1, 1, 1, 1e-4, 16, 10)), 70000);
    // The reader table is separate.
    EXPECT_EQ(qrf_register_reader(std::make_unique<qrf_reader>(nullptr, "none")), 0);
}

} // namespace
