// The capture-file codecs against libFLAC (level 0, its MD5 switched off in the
// encoder and unchecked in the decoder; the default with MD5 beside it), lz4 and
// zstd, on the same 16-bit frames, one thread each. The codecs take turns within
// every repetition (at least five); each figure is the median over the repetitions
// with its spread, every decode is checked against the input, and each ratio is
// printed next to its goal.
//   qrf_codec_bench [repetitions]

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

// Exported by libFLAC but not declared in its headers: switches the MD5 of the stream off.
extern "C" FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder *encoder, FLAC__bool value);
#include <lz4.h>
#include <zstd.h>

#include <unistd.h>

#include <algorithm>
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

// One frame is 65600 bytes of samples, and this count is the unit of work throughout: the qrf,
// zstd and lz4 codecs compress each frame on its own, while libFLAC gets its one stream in pieces
// of this length.
constexpr std::uint32_t frame_samples = 32800; // what the program records with
constexpr std::uint32_t frames_per_set = 8;
// 8 x 32800 = 262400 samples, or 524800 bytes. Every data set has exactly this length, which the
// codecs rely on when they step through frames_per_set frames without looking at the size of the
// input.
constexpr std::size_t set_samples = std::size_t(frame_samples) * frames_per_set;

using samples_t = std::vector<std::int16_t>;

// The value is limited before it is rounded, so the cast cannot wrap: 40000.0 becomes 32767 and
// not a negative sample.
std::int16_t clamp16(double v)
{
    return static_cast<std::int16_t>(std::lround(std::min(32767.0, std::max(-32768.0, v))));
}

// The seed is fixed by the caller, so every repetition and every codec sees the same samples.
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
    // The level only ever alternates between two values: the step at sample 0 takes it from 100 to
    // 600, the one at sample 2000 back to 100, and so on.
    double level = 100.0;
    double spike = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i % 2000 == 0) {
            const double step = (i / 2000) % 2 ? -500.0 : 500.0;
            level += step;
            // The spike replaces what is left of the previous one. At sample 0 it is 500 x 16 =
            // 8000 on a level of 600, so the trace starts near 8600; at sample 2000 it is -8000 on
            // a level of 100, near -7900. Both are well inside 16 bits.
            spike = step * 16.0;
        }
        s[i] = clamp16(level + spike + noise(gen));
        // The spike decays with a time constant of 20 samples: 8000 is down to about 2943 after 20
        // samples and has vanished long before the next step, 2000 samples on.
        spike *= std::exp(-1.0 / 20.0);
    }
    return s;
}

// Uniform over the whole 16-bit range, so neighbouring samples say nothing about each other and
// there is nothing for a codec to gain: the worst case for size.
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
    // Built once, on the first call, and kept until the program ends, so main can hold references
    // into it. Main makes that call before it times anything, which keeps the generators out of
    // the figures.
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

// A codec over whole data sets: encode returns the compressed size; decode restores into out.
struct codec {
    // Codecs are owned through unique_ptr<codec>, so the destructor has to be virtual for a
    // derived one, such as the one that frees the zstd contexts, to run.
    virtual ~codec() = default;
    // The compressed data stays in the object for the next decode. The same object is called many
    // times and with different sets, so each encode has to replace what the previous one left.
    virtual std::size_t encode(const samples_t &in) = 0;
    // The caller sizes out to the full data set beforehand; the implementations write into it and
    // do not resize it.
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

// The capture-file codecs, one frame object per frame, reused as the writer reuses them.
struct qrf_codec final : codec {
    explicit qrf_codec(std::uint8_t version)
    {
        header.version = version;
        header.channels = 1;
        header.bits_per_sample = 16;
        header.samples_per_frame = frame_samples;
        for (std::uint32_t k = 0; k < frames_per_set; ++k) {
            // Each frame gets pointers to the header, mutex and condition of this object, so the
            // header fields are filled in first and the codec object must not move while its
            // frames live.
            frames.push_back(qrf_make_frame(&header, &lock, &condition));
            frames.back()->reserve(frame_samples);
        }
        // Decoding goes through a frame of its own, so the encoded frames stay intact and decode
        // can be repeated without a new encode.
        reader = qrf_make_frame(&header, &lock, &condition);
    }
    std::size_t encode(const samples_t &in) override
    {
        std::size_t total = 0;
        for (std::uint32_t k = 0; k < frames_per_set; ++k) {
            qrf_frame &frame = *frames[k];
            // The frame still holds the samples of the previous run; without this the append would
            // come on top of them.
            frame.clear_for_reuse();
            frame.append(in.data() + std::size_t(k) * frame_samples, frame_samples);
            // This is the mutex the frame was made with. It is held over encode and size, is taken
            // only after the samples are appended, and is released at the end of each pass.
            std::lock_guard<std::mutex> guard(lock);
            frame.encode();
            total += frame.size();
        }
        // Drops the byte copies of the previous encode. If they stayed, decode would find stored
        // filled and restore the samples of the earlier data set.
        stored.clear();
        return total;
    }
    void decode(samples_t &out) override
    {
        // Filled by the first decode after an encode; the repeats within the same timing run find
        // the copies ready and time decoding alone.
        if (stored.empty()) // the encoded bytes as a reader gets them from the file (once)
            for (const auto &frame : frames)
                stored.push_back(bytes_of(*frame));
        for (std::uint32_t k = 0; k < frames_per_set; ++k) {
            reader->decode(stored[k].data(), stored[k].size(), frame_samples);
            std::memcpy(out.data() + std::size_t(k) * frame_samples, reader->data(), frame_samples * 2);
        }
    }
    static std::vector<std::uint8_t> bytes_of(const qrf_frame &f)
    {
        // bytes() is called on the concrete classes, so the type is found here. Whatever is not a
        // v1 frame is taken to be v0 without a check; a further frame version needs its own branch
        // before the static_cast.
        if (auto *v1 = dynamic_cast<const qrf_v1_frame *>(&f))
            return v1->bytes();
        return static_cast<const qrf_v0_frame &>(f).bytes();
    }
    // The header, lock and condition are declared before the frames and the reader that point to
    // them: members are destroyed in reverse order, so the frames go first.
    qrf_file_header header;
    std::mutex lock;
    std::condition_variable condition;
    std::vector<std::unique_ptr<qrf_frame>> frames;
    std::vector<std::vector<std::uint8_t>> stored;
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
            // The buffer is grown to the worst-case size first, so that even incompressible noise
            // fits, then cut to the size really written. Decode passes f.size() on as the
            // compressed length, so the cut is needed for more than the total.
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
    // The contexts are made once with the codec and reused by every call, so their creation is not
    // part of the timed work.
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
            // Sized as in the zstd codec: worst case first, then the real length, which
            // LZ4_decompress_safe must be given exactly.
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
        // The return values are not looked at; a frame that fails to decode shows up when main
        // compares the output with the input.
        for (std::uint32_t k = 0; k < frames_per_set; ++k)
            LZ4_decompress_safe(frames[k].data(), reinterpret_cast<char *>(out.data() + std::size_t(k) * frame_samples),
                                static_cast<int>(frames[k].size()), frame_samples * 2);
    }
    std::vector<std::vector<char>> frames;
};

// libFLAC: one mono 16-bit stream over the whole data set, to and from memory.
// md5: the encoder computes the stream's MD5 (its default) and the decoder checks it.
struct flac_codec final : codec {
    flac_codec(unsigned level, bool md5) : level(level), md5(md5) {}
    std::size_t encode(const samples_t &in) override
    {
        // on_write only appends, so the stream has to be emptied before each run.
        stream.clear();
        // An encoder is made and deleted for every run, so its setup counts in the encode time.
        // The settings have to come before init_stream, as a running encoder refuses them.
        FLAC__StreamEncoder *enc = FLAC__stream_encoder_new();
        FLAC__stream_encoder_set_channels(enc, 1);
        FLAC__stream_encoder_set_bits_per_sample(enc, 16);
        FLAC__stream_encoder_set_sample_rate(enc, 20000);
        FLAC__stream_encoder_set_compression_level(enc, level);
        // With verify on, the encoder would decode its own output as it goes, and that work would
        // be timed as encoding.
        FLAC__stream_encoder_set_verify(enc, false);
        FLAC__stream_encoder_set_do_md5(enc, md5);
        FLAC__stream_encoder_init_stream(enc, &flac_codec::on_write, nullptr, nullptr, nullptr, this);
        // libFLAC takes 32-bit samples, so each piece is widened first; this copy is part of the
        // timed encode. With one channel, interleaved data is simply the samples in order.
        std::vector<FLAC__int32> wide(frame_samples);
        for (std::uint32_t k = 0; k < frames_per_set; ++k) {
            for (std::uint32_t i = 0; i < frame_samples; ++i)
                wide[i] = in[std::size_t(k) * frame_samples + i];
            FLAC__stream_encoder_process_interleaved(enc, wide.data(), frame_samples);
        }
        // Finish sends the last, partly filled block through on_write, so the stream size is
        // complete only after this call.
        FLAC__stream_encoder_finish(enc);
        FLAC__stream_encoder_delete(enc);
        return stream.size();
    }
    void decode(samples_t &out) override
    {
        // The callbacks work on these fields, so they are set before the decoder starts: reading
        // from the first byte, writing to the first sample.
        target = &out;
        written = 0;
        read_at = 0;
        FLAC__StreamDecoder *dec = FLAC__stream_decoder_new();
        FLAC__stream_decoder_set_md5_checking(dec, md5);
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
        // Hands out at most what is left. With 10000 bytes and requests of 8192, the calls give
        // 8192, then 1808, then 0, and the 0 is reported as the end of the stream.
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
        // The block length is the encoder's choice and need not match frame_samples, so written
        // carries the position from one call to the next. The second condition keeps a longer
        // stream from running past the end of the target.
        for (std::uint32_t i = 0; i < frame->header.blocksize && c->written < c->target->size(); ++i)
            (*c->target)[c->written++] = static_cast<std::int16_t>(buffer[0][i]);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    // Errors are not recorded here: samples that were lost or damaged make the comparison in main
    // fail.
    static void on_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

    unsigned level;
    bool md5;
    std::vector<std::uint8_t> stream;
    // Borrowed from the caller of decode and used only while that call runs.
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
        return std::make_unique<flac_codec>(0, false);
    if (name == "flac_0_md5")
        return std::make_unique<flac_codec>(0, true);
    if (name == "zstd_1")
        return std::make_unique<zstd_codec>(1);
    // Every name without a branch above ends up here, so a new codec needs its branch before its
    // name goes into main's list; otherwise lz4 would be measured under that name.
    return std::make_unique<lz4_codec>();
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs op at least once and for at least min_seconds; returns MB/s of raw samples.
template <class Op> double throughput(std::size_t samples, Op op)
{
    // Short operations are repeated until this time has passed, so that clock resolution and call
    // overhead weigh little.
    constexpr double min_seconds = 0.05;
    std::size_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed;
    do {
        op();
        ++runs;
        elapsed = seconds_since(start);
    } while (elapsed < min_seconds);
    // Two bytes per sample, and MB means 10^6 bytes: 100 runs over 262400 samples in 0.05 s are
    // 52.48 MB, or 1049.6 MB/s.
    return double(samples * 2) * double(runs) / elapsed / 1e6;
}

struct series {
    std::vector<double> values;
    double median() const
    {
        // Sorts a copy, so values stay in the order of the repetitions. With six values the median
        // is the mean of the third and fourth; with none it is 0.
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
    }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

struct cell {
    series encode, decode;
    double ratio = 0;
};

} // namespace

int main(int argc, char **argv)
{
    // Five is the floor: an argument of 3, or one that is not a number (atoi gives 0), still runs
    // five times.
    const int repetitions = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
    const std::vector<std::string> codecs = {"qrf_v1", "flac_0", "flac_0_md5", "qrf_v0", "lz4", "zstd_1"};
    const auto &sets = data_sets();
    std::map<std::string, std::map<std::string, cell>> cells; // codec -> set -> figures
    std::map<std::string, series> decode_ratio, encode_ratio;  // set -> qrf_v1 / flac_0 per repetition
    bool all_exact = true;

    std::map<std::string, std::unique_ptr<codec>> instances;
    for (const auto &name : codecs)
        instances[name] = make_codec(name);
    // Repetitions are the outer loop, so a slow change in the machine's speed spreads over all
    // codecs and sets instead of hitting one of them.
    for (int rep = 0; rep < repetitions; ++rep) {
        for (const auto &[set_name, data] : sets) {
            std::map<std::string, std::pair<double, double>> this_rep;
            for (const auto &name : codecs) {
                codec &c = *instances[name];
                std::size_t compressed = 0;
                // Encode has to be timed first, since decode works on what the last encode left in
                // the codec.
                const double enc = throughput(data.size(), [&] { compressed = c.encode(data); });
                samples_t out(data.size(), 0);
                const double dec = throughput(data.size(), [&] { c.decode(out); });
                // Compared outside the timed part, against the output of the last decode. A
                // mismatch does not stop the run, but all_exact makes the final verdict and the
                // exit status fail.
                if (out != data) {
                    std::printf("ERROR: %s decoded %s wrongly\n", name.c_str(), set_name.c_str());
                    all_exact = false;
                }
                cell &f = cells[name][set_name];
                f.encode.values.push_back(enc);
                f.decode.values.push_back(dec);
                f.ratio = double(data.size() * 2) / double(compressed);
                this_rep[name] = {enc, dec};
            }
            // Both speeds come from the same repetition, so a slowdown common to both cancels out:
            // 900 against 300 MB/s and 600 against 200 both give 3.
            encode_ratio[set_name].values.push_back(this_rep["qrf_v1"].first / this_rep["flac_0"].first);
            decode_ratio[set_name].values.push_back(this_rep["qrf_v1"].second / this_rep["flac_0"].second);
        }
    }

    std::printf("%d repetitions, codecs interleaved; MB/s of 16-bit samples, median [min-max]; one thread each\n",
                repetitions);
    std::printf("%-17s %-11s %26s %26s %7s\n", "data", "codec", "encode MB/s", "decode MB/s", "ratio");
    for (const auto &[set_name, data] : sets) {
        for (const auto &name : codecs) {
            const cell &f = cells[name][set_name];
            std::printf("%-17s %-11s %8.0f [%6.0f-%6.0f] %8.0f [%6.0f-%6.0f] %7.2f\n", set_name.c_str(), name.c_str(),
                        f.encode.median(), f.encode.min(), f.encode.max(), f.decode.median(), f.decode.min(),
                        f.decode.max(), f.ratio);
        }
    }
    std::printf("\nqrf_v1 against flac_0 (MD5 off), ratio of the same repetition, median [min-max]\n");
    std::printf("%-17s %24s %24s\n", "data", "decode (goal >= 2x)", "encode (goal >= 1.5x)");
    // Starts from the decode check, so a single wrong decode fails the run even when every speed
    // goal is reached.
    bool met = all_exact;
    for (const auto &[set_name, data] : sets) {
        const series &d = decode_ratio[set_name], &e = encode_ratio[set_name];
        // Each data set has to reach both goals by its medians; a good result on one set cannot
        // make up for another.
        const bool ok = d.median() >= 2.0 && e.median() >= 1.5;
        met = met && ok;
        std::printf("%-17s %6.2fx [%5.2f-%5.2f] %s %6.2fx [%5.2f-%5.2f] %s\n", set_name.c_str(), d.median(), d.min(),
                    d.max(), d.median() >= 2.0 ? "met" : "NOT MET", e.median(), e.min(), e.max(),
                    e.median() >= 1.5 ? "met" : "NOT MET");
    }
    std::printf("%s\n", met ? "every codec goal met, every decode exact" : "SOME GOAL NOT MET OR A DECODE WRONG");
    return met ? 0 : 1;
}
