// Both frame codecs: worked byte examples, bit-exact round trips over lengths and
// signal shapes, and damaged frames.
#include <algorithm>
#include <mutex>
#include <thread>

#include "qrf_test_support.h"
#include "qrf_v0/qrf_v0_frame.h"
#include "qrf_v1_frame.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;
using samples_t = std::vector<std::int16_t>;

struct codec_fixture {
    explicit codec_fixture(std::uint8_t version, std::uint32_t per_frame = 32800)
    {
        header.version = version;
        header.channels = 1;
        header.bits_per_sample = 16;
        header.samples_per_frame = per_frame;
    }
    std::unique_ptr<qrf_frame> make() { return qrf_make_frame(&header, &lock, &condition); }
    bytes_t encode(const samples_t &s)
    {
        auto frame = make();
        frame->append(s.data(), s.size());
        std::lock_guard<std::mutex> guard(lock);
        frame->encode();
        EXPECT_TRUE(frame->is_encoded());
        const bytes_t out = version_bytes(*frame);
        EXPECT_EQ(frame->size(), out.size());
        return out;
    }
    static bytes_t version_bytes(const qrf_frame &f)
    {
        if (auto *v1 = dynamic_cast<const qrf_v1_frame *>(&f))
            return v1->bytes();
        return dynamic_cast<const qrf_v0_frame &>(f).bytes();
    }
    // Decodes and returns the samples when decode reports success.
    bool decode(const bytes_t &b, std::uint32_t count, samples_t &out)
    {
        auto frame = make();
        const bool ok = frame->decode(b.data(), b.size(), count);
        out.assign(frame->data(), frame->data() + frame->sample_count());
        return ok;
    }
    qrf_file_header header;
    std::mutex lock;
    std::condition_variable condition;
};

samples_t shape(const std::string &name, std::size_t n)
{
    samples_t s(n);
    if (name == "random")
        return qrf_test::random_samples(n, 12345);
    for (std::size_t i = 0; i < n; ++i) {
        if (name == "alternating_full_scale")
            s[i] = (i % 2) ? 32767 : -32768;
        else if (name == "constant")
            s[i] = -1234;
        else // -32768 against neighbours of every size
            s[i] = (i % 3 == 0) ? -32768 : static_cast<std::int16_t>((i % 3 == 1) ? 32767 : (i * 977) % 65536 - 32768);
    }
    return s;
}

TEST(CodecRoundTrip, BothVersionsRestoreEverySampleExactly)
{
    const std::size_t lengths[] = {0, 1, 2, 9, 1024, 1025, 32800};
    const char *shapes[] = {"random", "alternating_full_scale", "constant", "edges"};
    for (std::uint8_t version : {0, 1}) {
        for (std::size_t n : lengths) {
            for (const char *name : shapes) {
                SCOPED_TRACE(testing::Message() << "version " << int(version) << " n " << n << " " << name);
                codec_fixture fx(version);
                const samples_t original = shape(name, n);
                const bytes_t encoded = fx.encode(original);
                if (n == 0) {
                    EXPECT_TRUE(encoded.empty());
                }
                samples_t decoded;
                ASSERT_TRUE(fx.decode(encoded, static_cast<std::uint32_t>(n), decoded));
                EXPECT_EQ(decoded, original);
            }
        }
    }
}

TEST(CodecV1, WorkedByteExamples)
{
    struct example {
        const char *name;
        samples_t samples;
        bytes_t expected;
    } examples[] = {
        {"four samples", {100, 101, 99, 99}, {0x00, 0x07, 0x00, 0x64, 0x00, 0x00, 0x02, 0x60, 0x00}},
        {"1024 equal samples", samples_t(1024, 5), {0x00, 0x05, 0x00, 0x05, 0x00, 0x7F, 0x00}},
        {"single sample", {-2}, {0x00, 0x02, 0xFF, 0xFE}},
    };
    for (const auto &ex : examples) {
        SCOPED_TRACE(ex.name);
        codec_fixture fx(1);
        EXPECT_EQ(fx.encode(ex.samples), ex.expected);
        samples_t back;
        ASSERT_TRUE(fx.decode(ex.expected, static_cast<std::uint32_t>(ex.samples.size()), back));
        EXPECT_EQ(back, ex.samples);
    }
}

TEST(CodecV1, BlockAndGroupLayout)
{
    codec_fixture fx(1);
    // 1025 samples: two blocks, the second a bare 2-byte first sample.
    samples_t s(1025, 7);
    s[1024] = -300;
    bytes_t b = fx.encode(s);
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ((b[2] << 8) | b[3], 2);
    EXPECT_EQ(bytes_t(b.end() - 2, b.end()), (bytes_t{0xFE, 0xD4}));

    // Alternating extremes: differences -1 and 1 at width 2 in one run of 128 groups.
    b = fx.encode(shape("alternating_full_scale", 1024));
    ASSERT_EQ(b.size(), 2u + 5u + 128u * 2u);
    EXPECT_EQ(b[4], 0x00); // one run
    EXPECT_EQ(b[5], 0x7F); // 128 groups
    EXPECT_EQ(b[6], 0x02); // width 2

    // 0 then -32768 needs width 16: one 16-byte slot.
    b = fx.encode({0, -32768});
    EXPECT_EQ(b, (bytes_t{0x00, 0x15, 0x00, 0x00, 0x00, 0x00, 0x10, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Group widths alternating 0 and 2 give 128 runs and a 259-byte block header.
    samples_t alt(1024, 0);
    for (std::size_t i = 1; i < 1024; ++i)
        if (((i - 1) / 8) % 2 == 1)
            alt[i] = static_cast<std::int16_t>((i - 1) % 2 == 0 ? 1 : 0);
    b = fx.encode(alt);
    EXPECT_EQ(b[4], 127);               // runs - 1
    EXPECT_EQ((b[0] << 8) | b[1], 259 + 64 * 2);
    samples_t back;
    ASSERT_TRUE(fx.decode(b, 1024, back));
    EXPECT_EQ(back, alt);
}

TEST(CodecV1, ManyBlocksDecodeOnSeveralWorkers)
{
    // Enough blocks that decoding is spread over threads, and a ragged last block.
    const std::uint32_t n = 1024 * 64 * std::max(2u, std::thread::hardware_concurrency()) + 333;
    codec_fixture fx(1, n);
    const samples_t s = qrf_test::random_samples(n, 99, -200, 200);
    samples_t back;
    ASSERT_TRUE(fx.decode(fx.encode(s), n, back));
    EXPECT_EQ(back, s);
}

TEST(CodecV1, DamagedFramesReportFailure)
{
    codec_fixture fx(1);
    const samples_t s = qrf_test::random_samples(3000, 5, -1000, 1000);
    const bytes_t good = fx.encode(s);
    const std::size_t block1 = 6 + ((good[0] << 8) | good[1]);

    // A width above 16 in block 1: blocks 0 and 2 still decode, the frame reports failure.
    bytes_t bad = good;
    bad[block1 + 4] = 17;
    samples_t back;
    EXPECT_FALSE(fx.decode(bad, 3000, back));
    ASSERT_EQ(back.size(), 3000u);
    EXPECT_TRUE(std::equal(s.begin(), s.begin() + 1024, back.begin()));
    EXPECT_TRUE(std::equal(s.begin() + 2048, s.end(), back.begin() + 2048));

    // A block whose runs stop short of its samples.
    bad = good;
    bad[block1 + 3] = 0; // first run: one group instead of many
    EXPECT_FALSE(fx.decode(bad, 3000, back));

    // Truncated anywhere, or asked for more samples than stored.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(6), good.size() / 2, good.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(fx.decode(bytes_t(good.begin(), good.begin() + cut), 3000, back));
    }
    EXPECT_FALSE(fx.decode(good, 3100, back));
    EXPECT_FALSE(fx.decode(good, 2000, back));
    // A count no stored frame could hold is refused without allocating for it.
    EXPECT_FALSE(fx.decode(good, 0xFFFFFFFFu, back));
}

TEST(CodecV0, WorkedByteExamples)
{
    struct example {
        const char *name;
        samples_t samples;
        bytes_t expected;
    } examples[] = {
        {"four samples", {100, 101, 99, 99}, {0x00, 0x64, 0x01, 0x0D, 0x80}},
        {"single sample", {-3}, {0xFF, 0xFD}},
        {"full-width difference", {0, -32768}, {0x00, 0x00, 0x0F, 0x06, 0x00, 0x00}},
    };
    for (const auto &ex : examples) {
        SCOPED_TRACE(ex.name);
        codec_fixture fx(0);
        EXPECT_EQ(fx.encode(ex.samples), ex.expected);
        samples_t back;
        ASSERT_TRUE(fx.decode(ex.expected, static_cast<std::uint32_t>(ex.samples.size()), back));
        EXPECT_EQ(back, ex.samples);
    }
}

TEST(CodecV0, RunChoice)
{
    codec_fixture fx(0, 100000);
    // 17 pending zero differences before a width-11 jump get a sub-frame of their own:
    // 16 + (4+4+2+8+17) + (4+4+2+4+11) = 76 bits.
    samples_t s(18, 20);
    s.push_back(1020);
    bytes_t b = fx.encode(s);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(b[2], 0x00);       // type 0, width field 0 (width 1)
    EXPECT_EQ(b[3] >> 6, 1);     // count class 1
    samples_t back;
    ASSERT_TRUE(fx.decode(b, 19, back));
    EXPECT_EQ(back, s);

    // 99999 zero differences: sub-frames of 65535 and 34464 at width 1.
    s.assign(100000, 9);
    b = fx.encode(s);
    const std::size_t bits = 16 + (4 + 4 + 2 + 16 + 65535) + (4 + 4 + 2 + 16 + 34464);
    EXPECT_EQ(b.size(), (bits + 7) / 8);
    ASSERT_TRUE(fx.decode(b, 100000, back));
    EXPECT_EQ(back, s);
}

TEST(CodecV0, TruncatedStreamsReportFailure)
{
    codec_fixture fx(0);
    const samples_t s = {100, 101, 99, 99};
    const bytes_t good = fx.encode(s);
    samples_t back;
    // Cut inside the differences: the missing samples are not made up.
    EXPECT_FALSE(fx.decode(bytes_t(good.begin(), good.begin() + 3), 4, back));
    // Cut before the first type field: fewer samples than asked.
    EXPECT_FALSE(fx.decode(bytes_t(good.begin(), good.begin() + 2), 4, back));
    EXPECT_EQ(back.size(), 1u);
    EXPECT_FALSE(fx.decode({}, 4, back));
    // A first sub-frame of another type has nothing to continue.
    EXPECT_FALSE(fx.decode({0x00, 0x64, 0x11, 0x0D, 0x80}, 4, back));
    // A sub-frame that overshoots the count.
    EXPECT_FALSE(fx.decode(good, 3, back));
    EXPECT_FALSE(fx.decode(good, 0xFFFFFFFFu, back));
}

TEST(BitWriterReader, FieldsCrossByteBoundaries)
{
    bytes_t out;
    qrf_bit_writer w(out);
    w.write(0x5, 3);
    w.write(0x1FF, 9);
    w.write(0, 0);
    w.write(0xABCDE, 20);
    EXPECT_EQ(out, (bytes_t{0xBF, 0xFA, 0xBC, 0xDE}));
    qrf_bit_reader r(out.data(), out.size());
    std::uint32_t v = 0;
    std::int32_t sv = 0;
    ASSERT_TRUE(r.read(v, 3));
    EXPECT_EQ(v, 5u);
    ASSERT_TRUE(r.read_signed(sv, 9, false));
    EXPECT_EQ(sv, -1);
    ASSERT_TRUE(r.read(v, 9));
    EXPECT_EQ(v, 0x1FFu);
    EXPECT_FALSE(r.read(v, 33));
    EXPECT_FALSE(r.read(v, 21));
    ASSERT_TRUE(r.read(v, 20));
    EXPECT_EQ(v, 0xABCDEu);
    EXPECT_FALSE(r.read_signed(sv, 1));
    EXPECT_EQ(sv, 0);
}

} // namespace
