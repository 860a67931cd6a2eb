// Capture-file codecs against FLAC, zstd, lz4 and memcpy on the same 16-bit frames,
// and the writer against real time at 384 channels x 20 kHz. Prints a summary table.
#include <benchmark/benchmark.h>

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <lz4.h>
#include <zstd.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pelmora_qrf.h"
#include "qrf_frame.h"
#include "qrf_header.h"
#include "qrf_v0/qrf_v0_frame.h"
#include "qrf_v1_frame.h"

namespace {

constexpr std::uint32_t frame_samples = 32800; // what the program records with
constexpr std::uint32_t frames_per_set = 8;
constexpr std::size_t set_samples = std::size_t(frame_samples) * frames_per_set;

using samples_t = std::vector<std::int16_t>;

std::int16_t clamp16(double v)
{
    return static_cast<std::int16_t>(std::lround(std::min(32767.0, std::max(-32768.0, v))));
}

samples_t gaussian(double sigma, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    samples_t s(set_samples);
    for (auto &v : s)
        v = clamp16(noise(gen));
    return s;
}

// Voltage steps through a patch: each step gives a capacitive spike that decays to
// a new holding current, with a little noise on top.
samples_t step_response()
{
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 4.0);
    samples_t s(set_samples);
    double level = 100.0;
    double spike = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i % 2000 == 0) {
            const double step = (i / 2000) % 2 ? -500.0 : 500.0;
            level += step;
            spike = step * 16.0;
        }
        s[i] = clamp16(level + spike + noise(gen));
        spike *= std::exp(-1.0 / 20.0);
    }
    return s;
}

samples_t full_scale_noise()
{
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> d(-32768, 32767);
    samples_t s(set_samples);
    for (auto &v : s)
        v = static_cast<std::int16_t>(d(gen));
    return s;
}

const std::vector<std::pair<std::string, samples_t>> &data_sets()
{
    static const std::vector<std::pair<std::string, samples_t>> sets = {
        {"gauss_s2", gaussian(2, 1)},
        {"gauss_s8", gaussian(8, 2)},
        {"gauss_s64", gaussian(64, 3)},
        {"step_transients", step_response()},
        {"full_scale_noise", full_scale_noise()},
        {"constant", samples_t(set_samples, -1234)},
    };
    return sets;
}

struct figure {
    double encode_mbps = 0, decode_mbps = 0, ratio = 0;
};
std::map<std::string, std::map<std::string, figure>> table; // codec -> data set -> figure
std::vector<std::string> codec_order;

void record(const std::string &codec, const std::string &set, bool encode, double mbps, double ratio)
{
    if (std::find(codec_order.begin(), codec_order.end(), codec) == codec_order.end())
        codec_order.push_back(codec);
    figure &f = table[codec][set];
    (encode ? f.encode_mbps : f.decode_mbps) = mbps;
    if (ratio > 0)
        f.ratio = ratio;
}

// A codec over whole data sets: encode returns the compressed size; decode restores into out.
struct codec {
    virtual ~codec() = default;
    virtual std::size_t encode(const samples_t &in) = 0;
    virtual void decode(samples_t &out) = 0;
};

struct memcpy_codec final : codec {
    std::vector<std::uint8_t> stored;
    std::size_t encode(const samples_t &in) override
    {
        stored.resize(in.size() * 2);
        std::memcpy(stored.data(), in.data(), stored.size());
        return stored.size();
    }
    void decode(samples_t &out) override { std::memcpy(out.data(), stored.data(), stored.size()); }
};

// The capture-file codecs, one frame object per frame as the writer makes them.
struct qrf_codec final : codec {
    explicit qrf_codec(std::uint8_t version)
    {
        header.version = version;
        header.channels = 1;
        header.bits_per_sample = 16;
        header.samples_per_frame = frame_samples;
    }
    std::size_t encode(const samples_t &in) override
    {
        frames.clear();
        std::size_t total = 0;
        for (std::uint32_t k = 0; k < frames_per_set; ++k) {
            auto frame = qrf_make_frame(&header, &lock, &condition);
            frame->reserve(frame_samples);
            frame->append(in.data() + std::size_t(k) * frame_samples, frame_samples);
            std::lock_guard<std::mutex> guard(lock);
            frame->encode();
            total += frame->size();
            frames.push_back(bytes_of(*frame));
        }
        return total;
    }
    void decode(samples_t &out) override
    {
        if (!reader)
            reader = qrf_make_frame(&header, &lock, &condition);
        for (std::uint32_t k = 0; k < frames_per_set; ++k) {
            reader->decode(frames[k].data(), frames[k].size(), frame_samples);
            std::memcpy(out.data() + std::size_t(k) * frame_samples, reader->data(), frame_samples * 2);
        }
    }
    static std::vector<std::uint8_t> bytes_of(const qrf_frame &f)
    {
        if (auto *v1 = dynamic_cast<const qrf_v1_frame *>(&f))
            return v1->bytes();
        return static_cast<const qrf_v0_frame &>(f).bytes();
    }
    qrf_file_header header;
    std::mutex lock;
    std::condition_variable condition;
    std::vector<std::vector<std::uint8_t>> frames;
    std::unique_ptr<qrf_frame> reader;
};

struct zstd_codec final : codec {
    explicit zstd_codec(int level) : level(level) {}
    ~zstd_codec() override
    {
        ZSTD_freeCCtx(cctx);
        ZSTD_freeDCtx(dctx);
    }
    std::size_t encode(const samples_t &in) override
    {
        frames.assign(frames_per_set, {});
        std::size_t total = 0;
        for (std::uint32_t k = 0; k < frames_per_set; ++k) {
            auto &f = frames[k];
            f.resize(ZSTD_compressBound(frame_samples * 2));
            f.resize(ZSTD_compressCCtx(cctx, f.data(), f.size(), in.data() + std::size_t(k) * frame_samples,
                                       frame_samples * 2, level));
            total += f.size();
        }
        return total;
    }
    void decode(samples_t &out) override
    {
        for (std::uint32_t k = 0; k < frames_per_set; ++k)
            ZSTD_decompressDCtx(dctx, out.data() + std::size_t(k) * frame_samples, frame_samples * 2,
                                frames[k].data(), frames[k].size());
    }
    int level;
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    std::vector<std::vector<char>> frames;
};

struct lz4_codec final : codec {
    std::size_t encode(const samples_t &in) override
    {
        frames.assign(frames_per_set, {});
        std::size_t total = 0;
        for (std::uint32_t k = 0; k < frames_per_set; ++k) {
            auto &f = frames[k];
            f.resize(static_cast<std::size_t>(LZ4_compressBound(frame_samples * 2)));
            f.resize(static_cast<std::size_t>(
                LZ4_compress_default(reinterpret_cast<const char *>(in.data() + std::size_t(k) * frame_samples),
                                     f.data(), frame_samples * 2, static_cast<int>(f.size()))));
            total += f.size();
        }
        return total;
    }
    void decode(samples_t &out) override
    {
        for (std::uint32_t k = 0; k < frames_per_set; ++k)
            LZ4_decompress_safe(frames[k].data(), reinterpret_cast<char *>(out.data() + std::size_t(k) * frame_samples),
                                static_cast<int>(frames[k].size()), frame_samples * 2);
    }
    std::vector<std::vector<char>> frames;
};

// libFLAC: one mono 16-bit stream over the whole data set, to and from memory.
struct flac_codec final : codec {
    explicit flac_codec(unsigned level) : level(level) {}
    std::size_t encode(const samples_t &in) override
    {
        stream.clear();
        FLAC__StreamEncoder *enc = FLAC__stream_encoder_new();
        FLAC__stream_encoder_set_channels(enc, 1);
        FLAC__stream_encoder_set_bits_per_sample(enc, 16);
        FLAC__stream_encoder_set_sample_rate(enc, 20000);
        FLAC__stream_encoder_set_compression_level(enc, level);
        FLAC__stream_encoder_set_verify(enc, false);
        FLAC__stream_encoder_init_stream(enc, &flac_codec::on_write, nullptr, nullptr, nullptr, this);
        std::vector<FLAC__int32> wide(frame_samples);
        for (std::uint32_t k = 0; k < frames_per_set; ++k) {
            for (std::uint32_t i = 0; i < frame_samples; ++i)
                wide[i] = in[std::size_t(k) * frame_samples + i];
            FLAC__stream_encoder_process_interleaved(enc, wide.data(), frame_samples);
        }
        FLAC__stream_encoder_finish(enc);
        FLAC__stream_encoder_delete(enc);
        return stream.size();
    }
    void decode(samples_t &out) override
    {
        target = &out;
        written = 0;
        read_at = 0;
        FLAC__StreamDecoder *dec = FLAC__stream_decoder_new();
        FLAC__stream_decoder_init_stream(dec, &flac_codec::on_read, nullptr, nullptr, nullptr, nullptr,
                                         &flac_codec::on_decoded, nullptr, &flac_codec::on_error, this);
        FLAC__stream_decoder_process_until_end_of_stream(dec);
        FLAC__stream_decoder_finish(dec);
        FLAC__stream_decoder_delete(dec);
    }
    static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t bytes,
                                                   uint32_t, uint32_t, void *self)
    {
        auto *c = static_cast<flac_codec *>(self);
        c->stream.insert(c->stream.end(), buffer, buffer + bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *bytes,
                                                 void *self)
    {
        auto *c = static_cast<flac_codec *>(self);
        const std::size_t n = std::min(*bytes, c->stream.size() - c->read_at);
        std::memcpy(buffer, c->stream.data() + c->read_at, n);
        c->read_at += n;
        *bytes = n;
        return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    static FLAC__StreamDecoderWriteStatus on_decoded(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                                     const FLAC__int32 *const buffer[], void *self)
    {
        auto *c = static_cast<flac_codec *>(self);
        for (std::uint32_t i = 0; i < frame->header.blocksize && c->written < c->target->size(); ++i)
            (*c->target)[c->written++] = static_cast<std::int16_t>(buffer[0][i]);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void on_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

    unsigned level;
    std::vector<std::uint8_t> stream;
    samples_t *target = nullptr;
    std::size_t written = 0, read_at = 0;
};

std::unique_ptr<codec> make_codec(const std::string &name)
{
    if (name == "memcpy")
        return std::make_unique<memcpy_codec>();
    if (name == "qrf_v1")
        return std::make_unique<qrf_codec>(1);
    if (name == "qrf_v0")
        return std::make_unique<qrf_codec>(0);
    if (name == "flac_0")
        return std::make_unique<flac_codec>(0);
    if (name == "flac_5")
        return std::make_unique<flac_codec>(5);
    if (name == "zstd_1")
        return std::make_unique<zstd_codec>(1);
    if (name == "zstd_3")
        return std::make_unique<zstd_codec>(3);
    return std::make_unique<lz4_codec>();
}

void bm_encode(benchmark::State &state, const std::string &codec_name, std::size_t set)
{
    const auto &[set_name, data] = data_sets()[set];
    auto c = make_codec(codec_name);
    std::size_t compressed = 0;
    std::int64_t iterations = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        compressed = c->encode(data);
        benchmark::ClobberMemory();
        ++iterations;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = double(data.size() * 2) * double(iterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double ratio = double(data.size() * 2) / double(compressed);
    state.counters["ratio"] = ratio;
    record(codec_name, set_name, true, bytes / seconds / 1e6, ratio);
}

void bm_decode(benchmark::State &state, const std::string &codec_name, std::size_t set)
{
    const auto &[set_name, data] = data_sets()[set];
    auto c = make_codec(codec_name);
    c->encode(data);
    samples_t out(data.size());
    std::int64_t iterations = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        c->decode(out);
        benchmark::ClobberMemory();
        ++iterations;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out != data)
        state.SkipWithError("decoded samples differ");
    const double bytes = double(data.size() * 2) * double(iterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    record(codec_name, set_name, false, bytes / seconds / 1e6, 0);
}

// 384 channels at 20 kHz for 60 s of simulated time through the C writer, in
// 50 ms blocks per channel; reports simulated over real time.
void bm_writer_realtime(benchmark::State &state)
{
    constexpr int channels = 384;
    constexpr int rate = 20000;
    constexpr int seconds = 60;
    constexpr int block = rate / 20;
    std::vector<samples_t> source(channels);
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0.0, 8.0);
    for (int c = 0; c < channels; ++c) {
        source[c].resize(rate);
        for (auto &v : source[c])
            v = clamp16(100.0 * (c % 7) + noise(gen));
    }
    const char *dir = std::getenv("QRF_BENCH_DIR");
    const std::string path =
        (std::filesystem::path(dir ? dir : "/tmp") / ("qrf_writer_bench_" + std::to_string(::getpid()) + ".qrf")).string();
    double ratio = 0, file_mb = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int h = -1;
        if (qrfw_initialize(&h, path.c_str(), channels, 1, 1.0 / rate, 16, frame_samples) != QRF_OK) {
            state.SkipWithError("cannot create the capture file");
            return;
        }
        qrfw_start_writing_frames(h);
        for (int at = 0; at < rate * seconds; at += block)
            for (int c = 0; c < channels; ++c)
                qrfw_write_samples(h, c, source[c].data() + at % rate, block);
        if (qrfw_finalize(h) != QRF_OK)
            state.SkipWithError("writing failed");
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ratio = seconds / elapsed;
        file_mb = double(std::filesystem::file_size(path)) / 1e6;
        state.SetIterationTime(elapsed);
    }
    std::filesystem::remove(path);
    state.counters["x_realtime"] = ratio;
    state.counters["file_MB"] = file_mb;
    state.SetBytesProcessed(state.iterations() * std::int64_t(channels) * rate * seconds * 2);
    std::printf("writer: %d channels x %d Hz x %d s: %.1f x real time, file %.0f MB (raw %.0f MB)\n", channels, rate,
                seconds, ratio, file_mb, double(channels) * rate * seconds * 2 / 1e6);
}

void print_table()
{
    const auto &sets = data_sets();
    std::printf("\n%-10s", "codec");
    for (const auto &[name, data] : sets)
        std::printf(" | %-24s", name.c_str());
    std::printf("\n%-10s", "");
    for (std::size_t i = 0; i < sets.size(); ++i)
        std::printf(" | %7s %7s %8s", "enc MB/s", "dec", "ratio");
    std::printf("\n");
    for (const auto &name : codec_order) {
        std::printf("%-10s", name.c_str());
        for (const auto &[set, data] : sets) {
            const figure &f = table[name][set];
            std::printf(" | %8.0f %7.0f %7.2f", f.encode_mbps, f.decode_mbps, f.ratio);
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *codecs[] = {"memcpy", "qrf_v1", "qrf_v0", "flac_0", "flac_5", "zstd_1", "zstd_3", "lz4"};
    for (const char *name : codecs) {
        for (std::size_t set = 0; set < data_sets().size(); ++set) {
            const std::string label = std::string(name) + "/" + data_sets()[set].first;
            benchmark::RegisterBenchmark(("encode/" + label).c_str(), bm_encode, std::string(name), set)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("decode/" + label).c_str(), bm_decode, std::string(name), set)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("writer/384ch_20kHz_60s", bm_writer_realtime)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
