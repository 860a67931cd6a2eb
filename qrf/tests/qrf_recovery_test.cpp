// Files that were never finalized, cut short or damaged: the reader rebuilds what is
// complete, reports the rest as errors, and never crashes or makes samples up.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "qrf_api_internal.h"
#include "qrf_test_support.h"

namespace {

using namespace qrf_test;
using bytes_t = std::vector<std::uint8_t>;

// A finalized capture together with the samples that went into it, so tests can cut or damage the
// bytes and still compare what is read with the truth.
struct recording {
    channels_t data;
    bytes_t bytes;
    std::vector<std::uint64_t> offsets; // frame starts from the index
    // Position of the index in bytes, which is also the end of the last frame.
    std::uint64_t index = 0;
};

recording make_recording(unsigned version, std::size_t samples, std::uint32_t per_frame)
{
    recording rec;
    // The second channel stays within -50 to 50, so its differences are narrower than those of the
    // full-range first channel and both kinds of frame get exercised.
    rec.data = {random_samples(samples, 11), random_samples(samples, 12, -50, 50)};
    rec.bytes = write_capture(version, rec.data, per_frame, 5).bytes();
    // Header byte 31 holds the index position; the index itself is a 4-byte count followed by one
    // 8-byte start per frame.
    rec.index = le_at(rec.bytes, 31, 8);
    const auto n = le_at(rec.bytes, rec.index, 4);
    for (std::uint64_t k = 0; k < n; ++k)
        rec.offsets.push_back(le_at(rec.bytes, rec.index + 4 + 8 * k, 8));
    return rec;
}

// Imitates a file whose writer never finalized it: the bytes end at cut, and the total at bytes 19
// to 26 and the index position at 31 to 38 become zero. The cut must be at least 39 and at most
// the size of b, otherwise the copy or the fills would run outside the data.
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
        // With two channels a frame's table is 8 bytes. Keeping offsets[5] + 8 + 3 bytes therefore
        // leaves a whole table but just 3 bytes of data, and start + 3 ends inside a table. A
        // frame counts only when the bytes of both channels are there, so a partial sixth frame
        // leaves 5.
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
            // Even a file without one complete frame opens normally; it simply has a total of 0.
            ASSERT_EQ(r->status(), QRF_OK);
            EXPECT_TRUE(r->index_rebuilt());
            EXPECT_EQ(r->frame_offsets().size(), c.frames);
            // With the stored count zeroed, the total follows from the rebuilt index: five frames
            // of 8 give 40.
            EXPECT_EQ(r->header().total_samples, c.frames * 8);
            for (int ch = 0; ch < 2; ++ch) {
                int status = -1;
                const auto back = read_all(*r, ch, &status);
                EXPECT_EQ(status, QRF_OK);
                EXPECT_TRUE(std::equal(back.begin(), back.end(), rec.data[static_cast<std::size_t>(ch)].begin()));
            }
            std::int16_t one;
            // The first sample behind the last kept frame must be a range error, not data from the
            // partial frame.
            EXPECT_EQ(r->read(0, c.frames * 8, 1, &one), QRF_ERR_RANGE);
        }
    }
}

TEST(Rebuild, FinalizedFileWithoutItsIndexKeepsItsShortLastFrame)
{
    // 45 samples at 8 per frame give five full frames and a last one of 5, which is why the total,
    // and not the frame count alone, decides how much is readable.
    const recording rec = make_recording(1, 45, 8); // frames of 8 x 5 and 5
    // Index and trailer cut away; the header still holds the count (the writer stores it
    // before the short last frame), with or without the index offset.
    for (std::size_t cut : {static_cast<std::size_t>(rec.index), static_cast<std::size_t>(rec.index + 7)})
    for (bool keep_index_offset : {true, false}) {
        SCOPED_TRACE(testing::Message() << cut << " " << keep_index_offset);
        // The cut at index + 7 leaves the 4-byte count and 3 bytes of the first offset. That index
        // claims entries it does not have, so the reader must fall back to rebuilding just as when
        // the index is gone.
        bytes_t b(rec.bytes.begin(), rec.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        if (!keep_index_offset)
            std::fill(b.begin() + 31, b.begin() + 39, 0);
        testing::internal::CaptureStdout();
        auto r = open_bytes(b);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(r->status(), QRF_OK);
        EXPECT_TRUE(r->index_rebuilt());
        // Counting full frames would give 48; the header's total survives here and limits the last
        // frame to its 5 real samples.
        EXPECT_EQ(r->header().total_samples, 45u);
        EXPECT_EQ(read_all(*r, 0), rec.data[0]);
        EXPECT_EQ(read_all(*r, 1), rec.data[1]);
    }
}

TEST(Rebuild, ShortLastFrameOfAFileWithoutCountKeepsItsSamples)
{
    // The header's count is 0, as in a file whose writer never stored it: the last
    // frame's length comes from its own bytes.
    struct short_case {
        unsigned version;
        std::size_t samples;
        std::uint32_t per_frame;
    } cases[] = {
        {0, 45, 8}, {1, 45, 8}, {0, 3 * 3000 + 1500, 3000}, {1, 3 * 3000 + 1500, 3000},
        {1, 2 * 3000 + 1025, 3000}, // last block of one sample
        {1, 2 * 3000 + 1, 3000},    // last frame of one sample
        {1, 2 * 3000 + 1030, 3000},
    };
    // Version 1 splits a frame into blocks of 1024 samples. A last frame of 1025 therefore ends in
    // a block that is nothing but a 2-byte first sample, and a last frame of one sample has no
    // differences at all from which a length could be read.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "v" << c.version << " " << c.samples << "/" << c.per_frame);
        channels_t data = {random_samples(c.samples, 31), random_samples(c.samples, 32, -50, 50)};
        // The last sample of channel 1 differs from its predecessor.
        data[1].back() = static_cast<std::int16_t>(data[1][c.samples - 2] + 7);
        // The step of 7 at the end of channel 1 matters for version 1, where a closing zero
        // difference looks like padding. Values between -50 and 50 repeat easily, and a repeat at
        // the end would shorten the recovered length.
        const bytes_t b = write_capture(c.version, data, c.per_frame, 700).bytes();
        const std::size_t index = static_cast<std::size_t>(le_at(b, 31, 8));
        testing::internal::CaptureStdout();
        // The cut is exactly at the index, so the file ends with the last byte of the short frame.
        auto r = open_bytes(unfinalized(b, index));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(r->status(), QRF_OK);
        EXPECT_EQ(r->header().total_samples, c.samples);
        for (int ch = 0; ch < 2; ++ch) {
            int status = -1;
            EXPECT_EQ(read_all(*r, ch, &status), data[static_cast<std::size_t>(ch)]);
            EXPECT_EQ(status, QRF_OK);
        }
    }
}

TEST(Rebuild, ShortLastFrameEndingInRepeatsIsReadUpToItsLastChange)
{
    // Zero differences at the end of a version-1 frame cannot be told from the
    // padding of its last group: the samples up to the last change are given, none made up.
    channels_t data = {random_samples(45, 41), random_samples(45, 42)};
    // The last frame holds samples 40 to 44. Samples 42 to 44 repeat sample 41 in both channels,
    // so its last possible change is at 41 and 42 samples remain.
    for (auto &ch : data)
        ch[42] = ch[43] = ch[44] = ch[41];
    const bytes_t b = write_capture(1, data, 8, 700).bytes();
    testing::internal::CaptureStdout();
    auto r = open_bytes(unfinalized(b, static_cast<std::size_t>(le_at(b, 31, 8))));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(r->status(), QRF_OK);
    // The result is 42, not 45: recovery may drop real repeats, but it must not report padding as
    // samples.
    EXPECT_EQ(r->header().total_samples, 42u);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(read_all(*r, ch), std::vector<std::int16_t>(data[static_cast<std::size_t>(ch)].begin(),
                                                             data[static_cast<std::size_t>(ch)].begin() + 42));
}

class KilledWriter : public temp_dir_test {};

TEST_F(KilledWriter, RecordingOfAProcessThatDiedOpensWithItsCompleteFrames)
{
    const channels_t data = {random_samples(1000, 21), random_samples(1000, 22)};
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child leaves only through _exit, which runs neither destructors nor exit handlers. No
    // finalize can sneak in that way, and the child does not carry on with the parent's remaining
    // tests.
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
        // 1000 samples at 100 per frame fill exactly ten sets. One frame per channel stays queued
        // even then, the empty one opened for samples to come, so the wait is for a queue of 1 and
        // not 0.
        while (w->queued_frames(0) != 1 || w->queued_frames(1) != 1)
            std::this_thread::yield();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // This separates a child that stopped at _exit from one that crashed; a failed initialize
    // shows up as exit status 2 in the next check.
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
    // The index position is still 0 because finalize never filled it in, while the total above
    // comes from the rebuild.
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

// A disk file whose sync never returns (a disk slow to make data durable), counting
// the writes that reached the file.
class unsyncable_file final : public qrf_file {
public:
    // Takes ownership of the wrapped file but only borrows the counter, which must outlive this
    // object.
    unsyncable_file(std::unique_ptr<qrf_file> file, std::atomic<std::uint64_t> *writes)
        : file_(std::move(file)), writes_(writes)
    {
    }
    bool write(const void *data, std::size_t n) override
    {
        const bool ok = file_->write(data, n);
        // The count goes up after the inner write has returned, so at a kill it can lag behind the
        // file but not run ahead of it. That makes it a lower bound for what must be recoverable.
        writes_->fetch_add(1);
        return ok;
    }
    bool write_at(std::uint64_t position, const void *data, std::size_t n) override
    {
        // Positional writes are passed on uncounted; counting them would upset the arithmetic that
        // turns the number of writes into frame sets.
        return file_->write_at(position, data, n);
    }
    bool read_at(std::uint64_t position, void *data, std::size_t n) override { return file_->read_at(position, data, n); }
    std::uint64_t position() const override { return file_->position(); }
    std::uint64_t size() override { return file_->size(); }
    bool flush() override
    {
        // pause returns once a signal handler has run, so it has to be repeated for this call to
        // block until the process is killed.
        for (;;)
            ::pause();
    }

private:
    std::unique_ptr<qrf_file> file_;
    std::atomic<std::uint64_t> *writes_;
};

// Sample i of channel c: a walk that never repeats its pattern.
std::int16_t kill_sample(std::uint64_t c, std::uint64_t i)
{
    // The channel sits above bit 40 and the sample index below it, so pairs do not collide while i
    // stays under 2^40. The value depends on c and i alone, which lets the parent check the
    // samples without getting any data from the child.
    std::uint64_t z = (c << 40) + i + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // A ramp of 0 to 999 on a base of 50 per channel, plus noise of -200 to 200. For channel 383
    // the largest value is 19150 + 999 + 200 = 20349, so the cast to 16 bits loses nothing.
    return static_cast<std::int16_t>(static_cast<std::int64_t>(c * 50 + i % 1000) + static_cast<std::int64_t>(z % 401) - 200);
}

TEST_F(KilledWriter, AKillAtAnyMomentLosesAtMostTheFrameSetInFlight)
{
    constexpr int channels = 384;
    // A call of 1000 samples does not divide the frame of 2048, so frames fill up in the middle of
    // calls: the first one is completed by the third call, 48 samples in.
    constexpr std::uint32_t per_frame = 2048, call = 1000;
    // The file's writes: a header, then per frame set a table and one frame per channel.
    constexpr std::uint64_t writes_per_set = channels + 1;
    // Each run draws a fresh seed and the trace prints it; putting that number in place of
    // entropy() repeats the same targets and delays, though not the same thread timing.
    std::random_device entropy;
    const unsigned seed = entropy();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 pick(seed);
    for (int trial = 0; trial < 6; ++trial) {
        // A kill at a random write, most often in the middle of a set, a random time after it.
        const std::uint64_t target = std::uniform_int_distribution<std::uint64_t>(0, 12 * writes_per_set)(pick);
        // A further delay of up to 2 ms lets the kill fall inside a write, instead of right after
        // one that was just counted.
        const unsigned spin_us = std::uniform_int_distribution<unsigned>(0, 2000)(pick);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", kill " << spin_us << " us after write " << target);
        const std::string path = "kill" + std::to_string(trial) + ".qrf";
        // Shared with this process: the file writes that returned, and the samples per
        // channel the producer had handed over.
        struct progress_t {
            std::atomic<std::uint64_t> writes{0};
            std::atomic<std::uint64_t> produced{0};
        };
        // The mapping is shared and made before the fork, so both processes see the same counters.
        // Ordinary memory would be copied at the fork and the parent would wait on zeros.
        void *shared = ::mmap(nullptr, sizeof(progress_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        auto *progress = new (shared) progress_t;
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            auto file = qrf_posix_file::create(path);
            if (!file)
                _exit(2);
            // Its sync never returns: what was written must be readable all the same.
            qrf_writer writer(std::make_unique<unsyncable_file>(std::move(file), &progress->writes), 1, channels, 1,
                              5e-5, 16, per_frame);
            writer.start_writing_frames();
            std::vector<std::int16_t> block(call);
            // The loop has no exit: the child produces until SIGKILL ends it, so control never
            // reaches the parent's code below.
            for (std::uint64_t at = 0;; at += call) {
                for (int c = 0; c < channels; ++c) {
                    for (std::uint32_t i = 0; i < call; ++i)
                        block[i] = kill_sample(static_cast<std::uint64_t>(c), at + i);
                    writer.write_samples(c, block.data(), call);
                }
                // Raised only after a whole round over the channels, so at a kill up to one
                // further call per channel may have been handed over without being counted.
                progress->produced.store(at + call);
            }
        }
        // Writing goes on while the sync hangs: the target is reached.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A timeout is only noted here and asserted later, after the child has been killed and
        // reaped. An assertion inside the loop would leave the test with the child still running.
        bool reached = true;
        while (progress->writes.load() < target) {
            if (std::chrono::steady_clock::now() > deadline) {
                reached = false;
                break;
            }
            std::this_thread::yield();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
        // Spinning on the clock keeps the delay close to the chosen microseconds; a sleep could
        // overshoot it by far more.
        while (std::chrono::steady_clock::now() < until) {
        }
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped nothing changes the counters any more, so they are read after
        // this point and before the mapping is released.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the producer stopped with " << WEXITSTATUS(status);
        ASSERT_TRUE(reached) << "the writer stalled at " << progress->writes.load() << " writes while the sync waited";
        const std::uint64_t writes = progress->writes.load();
        const std::uint64_t produced = progress->produced.load();
        ::munmap(shared, sizeof(progress_t));
        // Sets whose every write had returned before the kill.
        const std::uint64_t written = writes == 0 ? 0 : (writes - 1) / writes_per_set;
        SCOPED_TRACE(testing::Message() << writes << " writes returned, " << written << " sets");

        testing::internal::CaptureStdout();
        int h = -1;
        const int opened = qrfr_open(&h, path.c_str());
        testing::internal::GetCapturedStdout();
        // With no write counted the header may be missing, so a refusal is accepted. If the file
        // opens after all, the header landed just before it was counted and the checks below still
        // apply.
        if (writes == 0 && opened != QRF_OK)
            continue;  // killed before its header was written
        ASSERT_EQ(opened, QRF_OK);
        qrf_file_info info{};
        ASSERT_EQ(qrfr_get_info(h, &info), QRF_OK);
        // A short frame is stored only at finalize, which the child never reaches, so whole frames
        // are all that may appear.
        EXPECT_EQ(info.total_samples % per_frame, 0u);
        // More sets than counted are fine, since the last write of a set can reach the file just
        // before the counter is raised; fewer would mean that written data was lost.
        EXPECT_GE(info.total_samples / per_frame, written) << "written frame sets lost";
        // The allowance of one call covers the round in progress, whose samples may already be in
        // the file although produced does not include them yet.
        EXPECT_LE(info.total_samples, produced + call) << "more samples than the producer handed over";
        std::vector<short> back(static_cast<std::size_t>(info.total_samples));
        for (int c = 0; c < channels; ++c) {
            ASSERT_EQ(qrfr_read_i(h, c, 0, static_cast<unsigned>(back.size()), back.data()), QRF_OK);
            for (std::size_t i = 0; i < back.size(); ++i)
                ASSERT_EQ(back[i], kill_sample(static_cast<std::uint64_t>(c), i)) << "channel " << c << " sample " << i;
        }
        qrfr_close(h);
    }
}

// Reads everything a damaged file offers: no crash, no hang, and a truncated file
// never yields samples that differ from what was written. Returns what went wrong.
// The file's notices on standard output are swallowed.
std::string read_everything(const bytes_t &bytes, const channels_t *original)
{
    testing::internal::CaptureStdout();
    auto r = open_bytes(bytes);
    testing::internal::GetCapturedStdout();
    // Refusing a damaged file is a valid outcome, so it is reported like a clean read: with an
    // empty string.
    if (r->status() != QRF_OK)
        return {};
    const std::uint64_t total = r->header().total_samples;
    // Seven does not divide the frame size of 16 used by the tests, so some reads cross a frame
    // border: the one at 14 takes samples 14 to 20 from two frames.
    const std::uint32_t chunk = 7;
    std::vector<std::int16_t> out(chunk);
    for (int c = 0; c < r->header().channels; ++c) {
        // Damage can leave an enormous total in the header. The limit of 4096 samples per channel
        // keeps the run time bounded in that case.
        for (std::uint64_t at = 0; at < total && at < 4096; at += chunk) {
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, total - at));
            const int status = r->read(c, at, n, out.data());
            // A read that fails is passed over, because an error is an honest answer for damaged
            // data; only samples handed out as good are compared.
            if (status == QRF_OK && original) {
                const auto &ch = (*original)[static_cast<std::size_t>(c)];
                // The length is tested first: it keeps std::equal inside the original, and samples
                // beyond the original's end are made up by definition.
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
        // The finalized capture is cut at every length from 0 to one byte short of whole, so the
        // cuts fall in the header, the tables, the frame data, the index and the trailer in turn.
        for (std::size_t cut = 0; cut < rec.bytes.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "v" << version << " cut " << cut);
            EXPECT_EQ(read_everything(bytes_t(rec.bytes.begin(), rec.bytes.begin() + static_cast<std::ptrdiff_t>(cut)),
                                      &rec.data),
                      "");
            // unfinalized() needs the 39 bytes up to the end of the index position, so smaller
            // cuts are raised to 39. The 48 samples make three full frames of 16, the shape a
            // killed writer leaves.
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
            // The patterns invert the whole byte, its top bit and its lowest bit. In a length or
            // an offset that covers large jumps as well as errors of one.
            for (std::uint8_t pattern : {0xFF, 0x80, 0x01}) {
                SCOPED_TRACE(testing::Message() << "v" << version << " byte " << at);
                bytes_t b = rec.bytes;
                b[at] ^= pattern;
                // No original is passed, because a flipped bit in the sample data can decode
                // without error to another value. The test asks only that opening and reading come
                // to an end without a crash.
                EXPECT_EQ(read_everything(b, nullptr), "");
            }
        }
    }
}

TEST(Damaged, CraftedHeadersAreRefusedOrBounded)
{
    const recording rec = make_recording(1, 45, 16);
    // Overwrites a field in little-endian order, lowest byte first, in a fresh copy of the
    // capture, so the rows do not affect each other. Access through at() throws if a position lies
    // outside the file.
    auto patched = [&](std::size_t at, std::uint64_t value, unsigned bytes) {
        bytes_t b = rec.bytes;
        for (unsigned i = 0; i < bytes; ++i)
            b.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
        return b;
    };
    // Rows expecting QRF_ERR_FORMAT carry a header that cannot be used at all. Where QRF_OK is
    // expected, the damage sits in the index, the total or the frame size, and the file must still
    // open with its reads kept within bounds.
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
            // A refused file must leave an empty header, not the fields parsed before the error,
            // so a loop over its channels does nothing.
            EXPECT_EQ(r->header().channels, 0);
            EXPECT_TRUE(r->header().metadata.empty());
            continue;
        }
        EXPECT_EQ(read_everything(row.bytes, nullptr), "");
        std::int16_t v;
        const std::uint64_t total = r->header().total_samples;
        // The test for a total above zero keeps total - 1 from wrapping to the largest 64-bit
        // value. The last claimed sample lies beyond the 4096 that read_everything() covers when
        // the total is huge.
        if (total > 0)
            r->read(0, total - 1, 1, &v); // the far end: an error or a sample, nothing else
    }
}

} // namespace
