// The vectorised version-1 kernels against a plain bit-by-bit model of the format:
// the same bytes from the encoder and the same samples from the decoder, with the
// AVX2 and the SSE2 kernels, over widths, lengths and sample widths.
#include <mutex>

#include "qrf_test_support.h"
#include "qrf_v1_frame.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;
using samples_t = std::vector<std::int16_t>;

// The format written out plainly: one bit at a time.
struct model_bits {
    bytes_t bytes;
    std::size_t bit = 0;
    void put(std::uint32_t value, unsigned w)
    {
        for (unsigned i = w; i-- > 0; ++bit) {
            if (bit % 8 == 0)
                bytes.push_back(0);
            if ((value >> i) & 1u)
                bytes.back() |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        }
    }
};

bytes_t model_encode(const samples_t &s, unsigned bits)
{
    const std::size_t n = s.size(), blocks = (n + 1023) / 1024;
    bytes_t table, body;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t first = 1024 * k, c = std::min<std::size_t>(1024, n - first);
        bytes_t block = {static_cast<std::uint8_t>(static_cast<std::uint16_t>(s[first]) >> 8),
                         static_cast<std::uint8_t>(s[first])};
        if (c > 1) {
            std::vector<std::vector<std::int32_t>> groups;
            for (std::size_t i = 1; i < c; ++i) {
                if ((i - 1) % 8 == 0)
                    groups.emplace_back();
                const std::int32_t raw = s[first + i] - s[first + i - 1];
                const std::int32_t low = raw & ((1 << bits) - 1);
                groups.back().push_back(low >= (1 << (bits - 1)) ? low - (1 << bits) : low);
            }
            std::vector<unsigned> widths;
            model_bits packed;
            for (const auto &g : groups) {
                unsigned w = 0;
                for (std::int32_t d : g)
                    for (unsigned b = 0; d != 0 && b <= 16; ++b)
                        if (d >= -(1 << b) && d < (1 << b))
                            w = std::max(w, b + 1), b = 17;
                widths.push_back(w);
                for (std::size_t i = 0; i < 8; ++i)
                    packed.put(i < g.size() ? static_cast<std::uint32_t>(g[i]) & ((1u << w) - 1) : 0, w);
            }
            std::vector<std::pair<unsigned, unsigned>> runs; // groups, width
            for (unsigned w : widths)
                if (!runs.empty() && runs.back().second == w)
                    ++runs.back().first;
                else
                    runs.push_back({1, w});
            block.push_back(static_cast<std::uint8_t>(runs.size() - 1));
            for (auto [count, w] : runs) {
                block.push_back(static_cast<std::uint8_t>(count - 1));
                block.push_back(static_cast<std::uint8_t>(w));
            }
            block.insert(block.end(), packed.bytes.begin(), packed.bytes.end());
        }
        table.push_back(static_cast<std::uint8_t>(block.size() >> 8));
        table.push_back(static_cast<std::uint8_t>(block.size()));
        body.insert(body.end(), block.begin(), block.end());
    }
    table.insert(table.end(), body.begin(), body.end());
    return table;
}

struct isa_choice {
    const char *name;
    bool avx2;
};

class V1Kernels : public ::testing::TestWithParam<isa_choice> {
protected:
    void SetUp() override { previous_ = qrf_v1_use_avx2(GetParam().avx2); }
    void TearDown() override { qrf_v1_use_avx2(previous_); }
    bool previous_ = false;
};

TEST_P(V1Kernels, EncoderBytesAndDecodedSamplesMatchThePlainModel)
{
    struct signal {
        const char *name;
        int lo, hi;
    } signals[] = {{"narrow", -3, 3}, {"sigma 64", -200, 200}, {"full scale", -32768, 32767}, {"mixed", 0, 0}};
    const std::size_t lengths[] = {1, 2, 8, 9, 10, 17, 1023, 1024, 1025, 1033, 3000, 32800};
    unsigned seed = 1;
    for (unsigned bits : {16u, 12u, 5u, 1u}) {
        for (const auto &sig : signals) {
            for (std::size_t n : lengths) {
                SCOPED_TRACE(testing::Message() << "bits " << bits << " " << sig.name << " n " << n);
                samples_t s;
                if (sig.lo == 0 && sig.hi == 0) {
                    // Every width in turn, runs of zero groups between them.
                    s.resize(n);
                    for (std::size_t i = 0; i < n; ++i)
                        s[i] = static_cast<std::int16_t>(((i / 8) % 3 == 0) ? 7 : (i % 2 ? 1 : -1) * (1 << ((i / 24) % 16)));
                } else {
                    s = qrf_test::random_samples(n, ++seed, sig.lo, sig.hi);
                }
                qrf_file_header header;
                header.version = 1;
                header.channels = 1;
                header.bits_per_sample = static_cast<std::uint8_t>(bits);
                header.samples_per_frame = static_cast<std::uint32_t>(n);
                std::mutex lock;
                std::condition_variable condition;
                qrf_v1_frame frame(&header, &lock, &condition);
                frame.append(s.data(), n);
                {
                    std::lock_guard<std::mutex> guard(lock);
                    frame.encode();
                }
                const bytes_t expected = model_encode(s, bits);
                ASSERT_EQ(frame.bytes(), expected);

                // Decoding restores the samples modulo 2^bits, block by block from each first sample.
                qrf_v1_frame back(&header, &lock, &condition);
                ASSERT_TRUE(back.decode(expected.data(), expected.size(), static_cast<std::uint32_t>(n)));
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint32_t mask = (1u << bits) - 1;
                    if (i % 1024 == 0)
                        ASSERT_EQ(back.get(static_cast<std::uint32_t>(i)), s[i]) << i;
                    else
                        ASSERT_EQ(static_cast<std::uint32_t>(back.get(static_cast<std::uint32_t>(i)) -
                                                             back.get(static_cast<std::uint32_t>(i - 1))) & mask,
                                  static_cast<std::uint32_t>(s[i] - s[i - 1]) & mask)
                        << i;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, V1Kernels, ::testing::Values(isa_choice{"avx2", true}, isa_choice{"sse2", false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
