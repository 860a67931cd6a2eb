#include "src/acquisition/acquisition_channel.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>

#include "hardware.h"
#include "hardware_call_stop.h"
#include "pelmora_amp.h"
#include "qdu_trace.h"
#include "src/stimulus/stimulus.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace DariduzUVO {

namespace {

constexpr const char* kSource = "src/acquisition/acquisition_channel";
// int16 lanes of one AVX2 vector.
constexpr int kVector = 16;

[[noreturn]] void throwAt(int line, const char* function, PELMORA_ERRNUM code) {
    qdu::throw_traced(kSource, line, function, code);
}

// Truncation toward zero, saturated to the int range (NaN gives 0).
int truncToInt(double value) {
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

int16_t saturate16(int64_t v, bool& clamped) {
    if (v > 32767) {
        clamped = true;
        return 32767;
    }
    if (v < -32768) {
        clamped = true;
        return -32768;
    }
    return static_cast<int16_t>(v);
}

// What the channel reads of its amplifier.
bool asyncStimulus(const Hardware* hw) { return hw && hw->hw_props.supports_async_stimulus; }
double samplePeriodMin(const Hardware* hw) { return hw ? hw->hw_props.sample_period_min : 0.0; }
int oversampling(const Hardware* hw) { return hw ? std::max(1, hw->sample_rate_factor) : 1; }
int periodMultiplier(const Hardware* hw) { return hw ? std::max(1, hw->sample_period_multiplier) : 1; }

// The hold value of a stimulus; an amplifier without one, or an index that
// names no stimulus (a disabled channel's), holds at 0 V.
double holdValue(Hardware* hw, int index) {
    if (!hw || index < 0 || index >= hw->hw_props.nstimuli) return 0.0;
    try {
        return hw->getStimulusHold(index);
    } catch (PELMORA_ERRNUM) {
        return 0.0;
    }
}

void updateOffsets(Hardware* hw, int channel) {
    if (hw) hw->updateChannelOffsets(channel);
}

int acquireError(Hardware* hw, int channel) { return hw ? hw->getAcquireError(channel) : 0; }

// Dot products of the filter over the int16 history; the 32-bit ones only
// where no partial sum can overflow. Each has an AVX2 build, chosen at
// start-up when the processor has it; the int16 x int16 one maps onto the
// multiply-add-pairs instruction (SSE2 in the baseline build).
template <typename Sum, typename Tap>
inline Sum dotProduct(const Tap* a, const int16_t* b, int n) {
    Sum sum = 0;
    for (int j = 0; j < n; ++j) sum += Sum(a[j]) * Sum(b[j]);
    return sum;
}

#if defined(__x86_64__) || defined(__i386__)
// n a multiple of 16.
[[gnu::target("avx2")]] int32_t dotShortAvx2(const int16_t* a, const int16_t* b, int n) {
    __m256i sum = _mm256_setzero_si256();
    for (int j = 0; j < n; j += 16)
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)),
                                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j))));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}
[[gnu::target("avx2")]] int32_t dot32Avx2(const int* a, const int16_t* b, int n) { return dotProduct<int32_t>(a, b, n); }
[[gnu::target("avx2")]] int64_t dot64Avx2(const int* a, const int16_t* b, int n) { return dotProduct<int64_t>(a, b, n); }
bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
bool haveAvx2 = cpuHasAvx2();
#else
bool cpuHasAvx2() { return false; }
bool haveAvx2 = false;
int32_t dotShortAvx2(const int16_t* a, const int16_t* b, int n) { return dotProduct<int32_t>(a, b, n); }
int32_t dot32Avx2(const int* a, const int16_t* b, int n) { return dotProduct<int32_t>(a, b, n); }
int64_t dot64Avx2(const int* a, const int16_t* b, int n) { return dotProduct<int64_t>(a, b, n); }
#endif

// Four dot products of the same taps over windows stride apart.
inline void dotShort4(const int16_t* t, const int16_t* a, int stride, int n, int32_t* out) {
    const int16_t* a1 = a + stride;
    const int16_t* a2 = a1 + stride;
    const int16_t* a3 = a2 + stride;
    int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int j = 0; j < n; ++j) {
        const int32_t tj = t[j];
        s0 += tj * a[j];
        s1 += tj * a1[j];
        s2 += tj * a2[j];
        s3 += tj * a3[j];
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

#if defined(__x86_64__) || defined(__i386__)
// n a multiple of 16; the four sums reduced together by horizontal adds.
[[gnu::target("avx2")]] void dotShort4Avx2(const int16_t* t, const int16_t* a, int stride, int n, int32_t* out) {
    const int16_t* a1 = a + stride;
    const int16_t* a2 = a1 + stride;
    const int16_t* a3 = a2 + stride;
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (int j = 0; j < n; j += 16) {
        const __m256i tj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + j));
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(tj, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j))));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(tj, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + j))));
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(tj, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a2 + j))));
        s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(tj, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a3 + j))));
    }
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(s0, s1), _mm256_hadd_epi32(s2, s3));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sums);
}
#else
void dotShort4Avx2(const int16_t* t, const int16_t* a, int stride, int n, int32_t* out) {
    dotShort4(t, a, stride, n, out);
}
#endif

// The block filter at decimation 1 computes many consecutive outputs per pass
// over the taps: the samples as overlapping pairs (x[m], x[m+1]) in int32
// lanes, so that one multiply-add-pairs of the pairs at m against a tap pair
// (t[2q], t[2q+1]) adds two products to each of several outputs at once.

// pairs[m] = x[m] | x[m + 1] << 16 for m < count (x holds count + 1 values).
void buildPairs(const int16_t* x, size_t count, int32_t* pairs) {
    size_t m = 0;
#if defined(__x86_64__) || defined(__i386__)
    for (; m + 8 <= count; m += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + m));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + m + 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + m), _mm_unpacklo_epi16(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + m + 4), _mm_unpackhi_epi16(a, b));
    }
#endif
    for (; m < count; ++m)
        pairs[m] = static_cast<int32_t>(uint32_t(uint16_t(x[m])) | (uint32_t(uint16_t(x[m + 1])) << 16));
}

// The sums of outputs 0.. over npairs tap pairs, whole vectors of outputs only;
// returns how many were computed. Output k reads pairs[k .. k + 2 npairs - 2].
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] size_t firPairsAvx2(const int32_t* pairs, const int32_t* tapPairs, int npairs, size_t outputs,
                                            int32_t* y) {
    size_t k = 0;
#define QDU_AT(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
    for (; k + 32 <= outputs; k += 32) {
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
        const int32_t* p = pairs + k;
        for (int q = 0; q < npairs; ++q, p += 2) {
            const __m256i t = _mm256_set1_epi32(tapPairs[q]);
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(QDU_AT(p), t));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(QDU_AT(p + 8), t));
            s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(QDU_AT(p + 16), t));
            s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(QDU_AT(p + 24), t));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + k), s0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + k + 8), s1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + k + 16), s2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + k + 24), s3);
    }
    for (; k + 8 <= outputs; k += 8) {
        __m256i s0 = _mm256_setzero_si256();
        const int32_t* p = pairs + k;
        for (int q = 0; q < npairs; ++q, p += 2)
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(QDU_AT(p), _mm256_set1_epi32(tapPairs[q])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + k), s0);
    }
#undef QDU_AT
    return k;
}

// out[k] = y[k] / divisor truncated toward zero and saturated to int16, for
// whole vectors of 16 (|y| < 2^31, magic and shift as divideNarrow's); returns
// how many were done and sets clamped when one saturated.
[[gnu::target("avx2")]] size_t divideSaturateAvx2(const int32_t* y, size_t n, uint64_t magic, int shift,
                                                  bool negativeDivisor, int16_t* out, bool& clamped) {
    const __m256i m = _mm256_set1_epi64x(static_cast<long long>(magic));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    const __m256i flip = negativeDivisor ? _mm256_set1_epi32(-1) : _mm256_setzero_si256();
    const __m256i hi = _mm256_set1_epi32(32767), lo = _mm256_set1_epi32(-32768);
    __m256i over = _mm256_setzero_si256();
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        __m256i q[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + k + 8 * h));
            const __m256i a = _mm256_abs_epi32(v);
            const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(a, m), sh);
            const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), m), sh);
            __m256i r = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
            const __m256i sign = _mm256_xor_si256(_mm256_srai_epi32(v, 31), flip);
            r = _mm256_sub_epi32(_mm256_xor_si256(r, sign), sign);
            over = _mm256_or_si256(over, _mm256_or_si256(_mm256_cmpgt_epi32(r, hi), _mm256_cmpgt_epi32(lo, r)));
            q[h] = r;
        }
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[0], q[1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), packed);
    }
    if (!_mm256_testz_si256(over, over)) clamped = true;
    return k;
}

size_t firPairsSse2(const int32_t* pairs, const int32_t* tapPairs, int npairs, size_t outputs, int32_t* y) {
    size_t k = 0;
    auto at = [](const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    for (; k + 16 <= outputs; k += 16) {
        __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
        const int32_t* p = pairs + k;
        for (int q = 0; q < npairs; ++q, p += 2) {
            const __m128i t = _mm_set1_epi32(tapPairs[q]);
            s0 = _mm_add_epi32(s0, _mm_madd_epi16(at(p), t));
            s1 = _mm_add_epi32(s1, _mm_madd_epi16(at(p + 4), t));
            s2 = _mm_add_epi32(s2, _mm_madd_epi16(at(p + 8), t));
            s3 = _mm_add_epi32(s3, _mm_madd_epi16(at(p + 12), t));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + k), s0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + k + 4), s1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + k + 8), s2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + k + 12), s3);
    }
    return k;
}
#else
size_t firPairsAvx2(const int32_t*, const int32_t*, int, size_t, int32_t*) { return 0; }
size_t divideSaturateAvx2(const int32_t*, size_t, uint64_t, int, bool, int16_t*, bool&) { return 0; }
size_t firPairsSse2(const int32_t*, const int32_t*, int, size_t, int32_t*) { return 0; }
#endif

// n a multiple of 16.
int32_t dotShort(const int16_t* a, const int16_t* b, int n) {
    return haveAvx2 ? dotShortAvx2(a, b, n) : dotProduct<int32_t>(a, b, n);
}

int32_t dot32(const int* a, const int16_t* b, int n) {
    return haveAvx2 ? dot32Avx2(a, b, n) : dotProduct<int32_t>(a, b, n);
}

int64_t dot64(const int* a, const int16_t* b, int n) {
    return haveAvx2 ? dot64Avx2(a, b, n) : dotProduct<int64_t>(a, b, n);
}

}  // namespace

bool acquisitionFilterUseAvx2(bool enable) {
    const bool before = haveAvx2;
    haveAvx2 = enable && cpuHasAvx2();
    return before;
}

// ---------------------------------------------------------------------------
// Sample queue

void SampleQueue::makeRoom(size_t n) {
    int16_t* const base = data_.get();
    const size_t live = size();
    const size_t total = size_t(cap_ - base);
    if (head_ != base && size_t(head_ - base) >= live && total - live >= n) {
        // More dead than live at the front: close the gap instead of growing.
        std::copy(head_, tail_, base);
        head_ = base;
        tail_ = base + live;
        return;
    }
    if (size_t(cap_ - tail_) >= n) return;
    const size_t grown = std::max({size_t(256), 2 * total, live + n});
    std::unique_ptr<int16_t[]> block(new int16_t[grown]);
    std::copy(head_, tail_, block.get());
    data_ = std::move(block);
    head_ = data_.get();
    tail_ = head_ + live;
    cap_ = head_ + grown;
}

void SampleQueue::append(const int16_t* values, size_t n) {
    if (size_t(cap_ - tail_) < n) makeRoom(n);
    std::copy_n(values, n, tail_);
    tail_ += n;
}

void SampleQueue::assign(size_t n, int16_t v) {
    head_ = tail_ = data_.get();
    if (size_t(cap_ - tail_) < n) makeRoom(n);
    std::fill_n(tail_, n, v);
    tail_ += n;
}

// ---------------------------------------------------------------------------
// Construction and copying

AcquisitionChannel::AcquisitionChannel(Hardware* hw)
    : hardware(hw),
      mutex(std::make_unique<std::mutex>()),
      dataReady(std::make_unique<std::condition_variable>()),
      stimulus(std::make_unique<Vcmd>(nullptr)),
      filterMutex(std::make_unique<std::mutex>()) {
    if (!hw)
        adcZero = 0x8000;
    else if (hw->model == PELMORA_HW_MODEL_VESKA)
        adcZero = 0;
    else
        adcZero = hw->hw_props.bits_per_sample > 0 ? 1 << (hw->hw_props.bits_per_sample - 1) : 0;
}

AcquisitionChannel::AcquisitionChannel(const AcquisitionChannel& other)
    : hardware(other.hardware),
      mutex(std::make_unique<std::mutex>()),
      dataReady(std::make_unique<std::condition_variable>()),
      stimulus(std::make_unique<Vcmd>(nullptr)),
      filterMutex(std::make_unique<std::mutex>()) {
    copyConfiguration(other);
}

AcquisitionChannel& AcquisitionChannel::operator=(const AcquisitionChannel& other) {
    if (this != &other) {
        hardware = other.hardware;
        sampleQueue.clear();
        rawQueue.clear();
        timestamps.clear();
        copyConfiguration(other);
    }
    return *this;
}

AcquisitionChannel::~AcquisitionChannel() = default;

// Every field but the queues, the records and the locks. Channels are copied
// only while no thread uses them.
void AcquisitionChannel::copyConfiguration(const AcquisitionChannel& o) {
    constexpr auto r = std::memory_order_relaxed;
    overflow.store(o.overflow.load(r), r);
    running.store(o.running.load(r), r);
    enabled.store(o.enabled.load(r), r);
    rawMode = o.rawMode;
    inputCount = o.inputCount;
    channel = o.channel;
    offset.store(o.offset.load(r), r);
    invertSamples.store(o.invertSamples.load(r), r);
    lastRawSample.store(o.lastRawSample.load(r), r);
    adcZero = o.adcZero;
    autoZeroEnabled.store(o.autoZeroEnabled.load(r), r);
    autoZeroWindow.store(o.autoZeroWindow.load(r), r);
    autoZeroPending = o.autoZeroPending;
    autoZeroSamples = o.autoZeroSamples;
    *stimulus = *o.stimulus;
    waitForStimulus.store(o.waitForStimulus.load(r), r);
    continuous.store(o.continuous.load(r), r);
    freeRunning.store(o.freeRunning.load(r), r);
    stimulusIndex.store(o.stimulusIndex.load(r), r);
    deltaIndex = o.deltaIndex;
    repeatIndex = o.repeatIndex;
    segmentIndex = o.segmentIndex;
    segmentSample = o.segmentSample;
    configurations = o.configurations;
    copyStartedUnder = o.copyStartedUnder;
    segmentLength = o.segmentLength;
    commandDelta = o.commandDelta;
    samplePeriod = o.samplePeriod;
    autoDownsample.store(o.autoDownsample.load(r), r);
    decimation.store(o.decimation.load(r), r);
    stimulusMultiplier = o.stimulusMultiplier;
    decimationCountdown = o.decimationCountdown;
    newSampleCount.store(o.newSampleCount.load(r), r);
    artifactEnable.store(o.artifactEnable.load(r), r);
    artifactTemplate = o.artifactTemplate;
    capacity.store(o.capacity.load(r), r);
    digitalLeakEnable.store(o.digitalLeakEnable.load(r), r);
    digitalLeak.store(o.digitalLeak.load(r), r);
    leakCorrection.store(o.leakCorrection.load(r), r);
    digitalLeakAdc.store(o.digitalLeakAdc.load(r), r);
    leakCorrectionAdc.store(o.leakCorrectionAdc.load(r), r);
    i2dScale.store(o.i2dScale.load(r), r);
    command = o.command;
    clipped.store(o.clipped.load(r), r);
    filterPending = o.filterPending;
    filterActive = o.filterActive;
    filterConfigured = o.filterConfigured;
    filterEnabled = o.filterEnabled;
    taps = o.taps;
    pendingTaps = o.pendingTaps;
    kernel = o.kernel;
    divisor = o.divisor;
    inverseDivisor = o.inverseDivisor;
    narrowSums = o.narrowSums;
    shortTaps = o.shortTaps;
    tapPairs = o.tapPairs;
    divMagic = o.divMagic;
    divShift = o.divShift;
    identityTaps = o.identityTaps;
    pendingDivisor = o.pendingDivisor;
    filterDelay = o.filterDelay;
    warmUp = o.warmUp;
    history = o.history;
    historyPos = o.historyPos;
    discardRemaining = o.discardRemaining;
    discardCount.store(o.discardCount.load(r), r);
    playing.store(o.playing.load(r), r);
    playingIndex = o.playingIndex;
}

// ---------------------------------------------------------------------------
// Queueing of filter outputs (inlined into the sample loops)

[[gnu::always_inline]] inline void AcquisitionChannel::queueSample(int16_t v) {
    sampleQueue.push_back(v);
    if (timestamps.empty()) [[unlikely]]
        timestamps.push_back(TimestampRecord{inputCount > 0 ? inputCount - 1 : 0, 0, 1});
    ++timestamps.back().sampleCount;
    newSampleCount.store(newSampleCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

[[gnu::always_inline]] inline void AcquisitionChannel::queueOutput(int value) {
    bool clamped = false;
    int16_t v = saturate16(value, clamped);
    if (clamped) clipped.store(true, std::memory_order_relaxed);
    queueSample(v);
}

[[gnu::always_inline]] inline void AcquisitionChannel::filterAndQueueInline(int16_t value) {
    const int n = static_cast<int>(taps.size());
    if (filterActive) {
        if (history.empty()) [[unlikely]] {
            history.assign(2 * taps.size(), value);
            warmUp = filterDelay;
        }
        history[historyPos] = value;
        history[historyPos + n] = value;
        if (++historyPos >= n) historyPos = 0;
        if (warmUp > 0) --warmUp;
    }
    if (decimationCountdown != 0) {
        --decimationCountdown;
        return;
    }
    const int dec = decimation.load(std::memory_order_relaxed);
    decimationCountdown = dec - 1;
    if (!filterActive) {
        queueSample(value);
    } else if (warmUp == 0) {
        if (identityTaps)
            queueSample(value);
        else
            queueOutput(filterOutput());
    }
}

// ---------------------------------------------------------------------------
// Per-sample conversion

// The artifact and leak terms of the sample being converted (rarely in use,
// so kept out of the per-sample path).
[[gnu::noinline]] int64_t AcquisitionChannel::artifactAndLeak() const {
    constexpr auto r = std::memory_order_relaxed;
    int artifact = 0;
    if (artifactEnable.load(r) && segmentSample < artifactTemplate.size())
        artifact = truncToInt(commandDelta * artifactTemplate[segmentSample]);
    const double leakAdc = (digitalLeakEnable.load(r) ? digitalLeakAdc.load(r) : 0.0) + leakCorrectionAdc.load(r);
    const int leak = leakAdc != 0.0 ? truncToInt(leakAdc * command) : 0;
    return int64_t(artifact) + leak;
}

// Raw mode and the auto-zero window: where a converted sample goes instead of
// the filter.
[[gnu::noinline]] void AcquisitionChannel::queueSpecial(int16_t v) {
    if (rawMode) {
        autoZeroPending = false;
        autoZeroSamples.clear();
        rawQueue.push_back(v);
        return;
    }
    if (!autoZeroPending) {
        filterAndQueueInline(v);
        return;
    }
    autoZeroSamples.push_back(v);
    if (autoZeroSamples.size() < static_cast<size_t>(std::max(1, autoZeroWindow.load(std::memory_order_relaxed))))
        return;
    completeAutoZero();
}

// The filter output of the sample just put into the history, queued.
[[gnu::noinline]] void AcquisitionChannel::queueFilterOutput() { queueOutput(filterOutput()); }

// The common case of pushSampleGeneral, taken when none of discard, gap,
// overflow, stimulus, artifact, leak, raw mode or auto-zero is in play, the
// filter history exists and the queue has room: the same steps without calls
// (the filter output and everything else by tail calls).
void AcquisitionChannel::pushSample(int16_t raw) {
    constexpr auto r = std::memory_order_relaxed;
    const bool plain = discardRemaining <= 0 && enabled.load(r) && sampleQueue.size() <= capacity.load(r) &&
                       sampleQueue.hasRoom() && !timestamps.empty() && !playing.load(r) &&
                       !asyncStimulus(hardware) && !artifactEnable.load(r) && !digitalLeakEnable.load(r) &&
                       (std::bit_cast<uint64_t>(leakCorrectionAdc.load(r)) << 1) == 0 && !rawMode &&
                       !autoZeroPending && !(filterActive && history.empty()) && !invertSamples.load(r) &&
                       !startScheduled && scheduledStops.empty();
    if (!plain) [[unlikely]]
        return pushSampleGeneral(raw);

    ++inputCount;
    lastRawSample.store(static_cast<uint16_t>(raw), r);
    const int x = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(raw) - adcZero));
    bool clamped = false;
    const int16_t v = saturate16(int64_t(x) - offset.load(r), clamped);
    if (clamped || v == -32768 || v == 32767 || x == -32768 || x == 32767) clipped.store(true, r);
    ++segmentSample;

    if (filterActive) {
        const int n = static_cast<int>(taps.size());
        history[size_t(historyPos)] = v;
        history[size_t(historyPos + n)] = v;
        if (++historyPos >= n) historyPos = 0;
        if (warmUp > 0) --warmUp;
    }
    if (decimationCountdown != 0) {
        --decimationCountdown;
        return;
    }
    decimationCountdown = decimation.load(r) - 1;
    if (filterActive) {
        if (warmUp > 0) return;
        if (!identityTaps) return queueFilterOutput();
    }
    sampleQueue.pushUnchecked(v);
    ++timestamps.back().sampleCount;
    newSampleCount.store(newSampleCount.load(r) + 1, r);
}

void AcquisitionChannel::pushSampleGeneral(int16_t raw) {
    constexpr auto r = std::memory_order_relaxed;
    if (discardRemaining > 0) [[unlikely]] {
        --discardRemaining;
        return;
    }
    if (!scheduledStops.empty() && inputCount >= scheduledStops.front().at) [[unlikely]]
        applyDueStops(false);
    if (startScheduled && inputCount >= scheduledAt) [[unlikely]] {
        startScheduled = false;
        stimulusStarted(scheduledMask);
    }
    ++inputCount;
    lastRawSample.store(static_cast<uint16_t>(raw), r);
    if (!enabled.load(r)) [[unlikely]] {
        startTimestampRecord();
        return;
    }
    if (sampleQueue.size() > capacity.load(r)) [[unlikely]] {
        overflow.store(true, r);
        return;
    }
    if ((playing.load(r) || asyncStimulus(hardware) || rawMode) && !timelineStep()) return;

    // The terms subtracted from the sample; artifact and leak only when in use.
    // (A double is nonzero, or NaN, when a bit other than the sign is set.)
    int64_t correction = 0;
    if (artifactEnable.load(r) || digitalLeakEnable.load(r) ||
        (std::bit_cast<uint64_t>(leakCorrectionAdc.load(r)) << 1) != 0) [[unlikely]]
        correction += artifactAndLeak();

    int x = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(raw) - adcZero));
    int64_t y = int64_t(x) - offset.load(r);
    if (invertSamples.load(r)) [[unlikely]]
        y = -y;
    bool clamped = false;
    int16_t v = saturate16(y - correction, clamped);
    if (clamped || v == -32768 || v == 32767 || x == -32768 || x == 32767) clipped.store(true, r);
    ++segmentSample;

    if (rawMode || autoZeroPending) [[unlikely]] {
        queueSpecial(v);
        return;
    }
    filterAndQueueInline(v);
}

// Ends the auto-zero window with the values collected so far.
void AcquisitionChannel::completeAutoZero() {
    constexpr auto r = std::memory_order_relaxed;
    if (!autoZeroSamples.empty()) {
        // The collected values are already corrected by the offset in force, so
        // the mean residual moves that offset: the baseline after the window is 0.
        int64_t sum = 0;
        for (int16_t s : autoZeroSamples) sum += s;
        int64_t residual = sum / static_cast<int64_t>(autoZeroSamples.size());
        if (invertSamples.load(r)) residual = -residual;  // the values were negated after the offset
        offset.store(static_cast<int>(std::clamp<int64_t>(offset.load(r) + residual, -65536, 65536)), r);
        for (int16_t s : autoZeroSamples) filterAndQueue(s);
    }
    autoZeroSamples.clear();
    autoZeroPending = false;
}

uint64_t AcquisitionChannel::nextScheduled() const {
    uint64_t next = UINT64_MAX;
    if (!scheduledStops.empty()) next = scheduledStops.front().at;
    if (startScheduled) next = std::min(next, scheduledAt);
    return next;
}

size_t AcquisitionChannel::dropRun(const int16_t* raw, size_t n, bool full) {
    constexpr auto r = std::memory_order_relaxed;
    // pushSampleGeneral handles a scheduled stop or start at its sample.
    const uint64_t next = nextScheduled();
    if (next <= inputCount) return 0;
    const size_t count = size_t(std::min<uint64_t>(n, next - inputCount));
    if (!full) {
        // Each sample's startTimestampRecord only moves the empty record on:
        // nothing to drain and no window to end.
        if (timestamps.empty() || timestamps.back().sampleCount != 0 || !autoZeroSamples.empty() ||
            (filterActive && !history.empty()))
            return 0;
        inputCount += count;
        timestamps.back().firstSample = inputCount;
    } else {
        inputCount += count;
        overflow.store(true, r);
    }
    lastRawSample.store(static_cast<uint16_t>(raw[count - 1]), r);
    return count;
}

void AcquisitionChannel::pushSamples(const int16_t* raw, size_t n) {
    constexpr auto r = std::memory_order_relaxed;
    size_t i = 0;
    while (i < n) {
        const size_t queued = sampleQueue.size();
        const size_t cap = capacity.load(r);
        // A disabled channel, a full queue or a gate closed until a stimulus
        // keeps nothing: a run up to the next scheduled event is counted at once.
        const bool disabled = !enabled.load(r);
        const bool isPlaying = playing.load(r);
        if (discardRemaining <= 0 && (disabled || queued > cap || (!isPlaying && gatedWithoutStimulus()))) {
            if (const size_t dropped = dropRun(raw + i, n - i, !disabled && queued > cap)) {
                i += dropped;
                continue;
            }
        }
        // Runs without discard, gap, gating, stimulus, raw mode or auto-zero
        // take the direct loop; everything else, and a scheduled stop or
        // start at its sample, goes sample by sample.
        const uint64_t next = nextScheduled();
        if (discardRemaining > 0 || disabled || rawMode || autoZeroPending || queued > cap ||
            invertSamples.load(r) || next <= inputCount ||
            ((isPlaying || asyncStimulus(hardware)) && !timelinePasses(isPlaying))) {
            pushSample(raw[i++]);
            continue;
        }
        // Each input queues at most one output, so this many cannot overflow;
        // a playing stimulus's segment ends the run (its next sample changes
        // the command), and so does the next scheduled stop or start.
        size_t end = std::min(n, i + (cap - queued + 1));
        if (isPlaying) end = size_t(std::min<uint64_t>(end, i + (segmentLength - segmentSample)));
        end = size_t(std::min<uint64_t>(end, i + std::min<uint64_t>(n, next - inputCount)));
        const double leakAdc = (digitalLeakEnable.load(r) ? digitalLeakAdc.load(r) : 0.0) + leakCorrectionAdc.load(r);
        const int64_t fixedTerm = int64_t(offset.load(r)) + (leakAdc != 0.0 ? truncToInt(leakAdc * command) : 0);
        const double* const artifact = artifactEnable.load(r) ? artifactTemplate.data() : nullptr;
        const uint64_t artifactSize = artifact ? artifactTemplate.size() : 0;
        const double delta = commandDelta;
        const int zero = adcZero;
        bool clip = false;
        // The converted sample at segment position seg.
        auto convert = [&](int16_t in, uint64_t seg) {
            const int x = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(in) - zero));
            int64_t term = fixedTerm;
            if (seg < artifactSize) term += truncToInt(delta * artifact[seg]);
            bool clamped = false;
            const int16_t v = saturate16(int64_t(x) - term, clamped);
            clip |= clamped || v == -32768 || v == 32767 || x == -32768 || x == 32767;
            return v;
        };
        const bool identity = filterActive && identityTaps;
        const bool direct = (!filterActive || (identity && !history.empty() && warmUp == 0)) &&
                            decimation.load(r) == 1 && decimationCountdown == 0;
        // A running FIR takes the run as one block (filterBlock).
        const bool block = !direct && filterActive && !identityTaps && !history.empty() && !timestamps.empty();
        const size_t count = end - i;
        if (direct || block) {
            // The counters advance in locals and are stored once.
            int16_t* out;
            if (direct) {
                out = sampleQueue.grow(count);
            } else {
                blockScratch.resize(taps.size() - 1 + count + 2 * kVector);
                out = blockScratch.data() + (taps.size() - 1);
            }
            const uint64_t seg = segmentSample;
            for (size_t k = 0; k < count; ++k) out[k] = convert(raw[i + k], seg + k);
            segmentSample = seg + count;
            inputCount += count;
            if (block) {
                filterBlock(count);
            } else {
                if (identity) history[0] = history[1] = out[count - 1];
                if (timestamps.empty()) timestamps.push_back(TimestampRecord{inputCount - count, 0, 1});
                timestamps.back().sampleCount += static_cast<uint32_t>(count);
                newSampleCount.store(newSampleCount.load(r) + static_cast<uint32_t>(count), r);
            }
        } else {
            for (size_t k = i; k < end; ++k) {
                const int16_t v = convert(raw[k], segmentSample);
                ++segmentSample;
                ++inputCount;
                filterAndQueueInline(v);
            }
        }
        if (clip) clipped.store(true, r);
        lastRawSample.store(static_cast<uint16_t>(raw[end - 1]), r);
        i = end;
    }
}

void AcquisitionChannel::startTimestampRecord() {
    // A window cut short by the gap ends here, its values before the gap.
    if (autoZeroPending && !autoZeroSamples.empty()) completeAutoZero();
    drainFilter();
    if (!timestamps.empty() && timestamps.back().sampleCount == 0)
        timestamps.back().firstSample = inputCount;
    else
        timestamps.push_back(TimestampRecord{inputCount, 0, 1});
}

// ---------------------------------------------------------------------------
// Configuration

void AcquisitionChannel::setDigitalLeak(double g) {
    digitalLeak.store(g);
    digitalLeakAdc.store(g / i2dScale.load());
}

double AcquisitionChannel::getDigitalLeak() const { return digitalLeak.load(); }

void AcquisitionChannel::setLeakCorrection(double g) {
    leakCorrection.store(g);
    leakCorrectionAdc.store(g / i2dScale.load());
}

double AcquisitionChannel::getLeakCorrection() const { return leakCorrection.load(); }

void AcquisitionChannel::setDigitalLeakEnable(bool enable) { digitalLeakEnable.store(enable); }

bool AcquisitionChannel::getDigitalLeakEnable() const { return digitalLeakEnable.load(); }

void AcquisitionChannel::setDiscardCount(int n) { discardCount.store(n); }

void AcquisitionChannel::enableAutoZero(bool enable, int window) {
    if (enable) {
        if (window <= 0) throwAt(356, "enableAutoZero", PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        autoZeroWindow.store(window);
        autoZeroEnabled.store(true);
        return;
    }
    autoZeroWindow.store(window);
    autoZeroEnabled.store(false);
    updateOffsets(hardware, channel);
}

bool AcquisitionChannel::readClipDetect() { return clipped.exchange(false); }

void AcquisitionChannel::autoArtifactSet(const double* values, int n) {
    if (!values) throwAt(308, "autoArtifactSet", PELMORA_ERR_ARGUMENT_POINTER_NULL);
    if (n < 0) throwAt(308, "autoArtifactSet", PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    double scale = i2dScale.load();
    std::lock_guard<std::mutex> lock(*mutex);
    artifactTemplate.resize(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) artifactTemplate[i] = values[i] / scale;
}

void AcquisitionChannel::autoArtifactGet(double* values, int n, int* count) const {
    if (!values || !count) throwAt(296, "autoArtifactGet", PELMORA_ERR_RETURN_POINTER_NULL);
    double scale = i2dScale.load();
    std::lock_guard<std::mutex> lock(*mutex);
    int written = n <= 0 ? 0 : static_cast<int>(std::min<size_t>(size_t(n), artifactTemplate.size()));
    for (int i = 0; i < written; ++i) values[i] = artifactTemplate[i] * scale;
    *count = written;
}

int AcquisitionChannel::autoArtifactGetSize() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return static_cast<int>(artifactTemplate.size());
}

double AcquisitionChannel::autoArtifactGetCapacitance() const {
    if (!artifactEnable.load()) return 0.0;
    double sum = 0.0;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        for (double v : artifactTemplate) sum += v;
    }
    return sum * i2dScale.load() * samplePeriodMin(hardware);
}

size_t AcquisitionChannel::queuedSamples(bool raw) const {
    std::lock_guard<std::mutex> lock(*mutex);
    return raw ? rawQueue.size() : sampleQueue.size();
}

// ---------------------------------------------------------------------------
// Stimulus timeline

bool AcquisitionChannel::stimulusPlaying() const {
    return stimulus->getHardware() != nullptr && stimulus->getSegmentCount() > 0;
}

bool AcquisitionChannel::isStimulusBusyLocked() const {
    if (!enabled.load()) return false;
    // A stimulus the device has stopped plays here only up to its stop's row.
    if (!scheduledStops.empty()) return false;
    if (stimulusPlaying()) return true;
    return continuous.load() && !(asyncStimulus(hardware) && waitForStimulus.load());
}

bool AcquisitionChannel::isStimulusBusy() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return isStimulusBusyLocked();
}

void AcquisitionChannel::commandChange(double value) {
    commandDelta = value - command;
    command = value;
    segmentSample = 0;
}

void AcquisitionChannel::set_stimulus_index(int index) {
    std::lock_guard<std::mutex> lock(*mutex);
    if (isStimulusBusyLocked()) throwAt(163, "set_stimulus_index", PELMORA_ERR_DEVICE_CONTENTION);
    stimulusIndex.store(index);
    // A stimulus stopped on the device and still playing here up to its stop's
    // row gives way to this holding level there.
    if (!stimulusPlaying() || scheduledStops.empty()) commandChange(holdValue(hardware, index));
}

uint64_t AcquisitionChannel::segmentLengthOf(int segment, int delta) const {
    const VcmdSegment* s = stimulus->getSegment(segment);
    if (!s) return 0;
    double period = samplePeriod / oversampling(hardware);
    if (!(period > 0.0)) return 0;
    double samples = s->getDuration(delta) / period + 0.5;
    if (!(samples > 0.0)) return 0;
    if (samples >= 1.8e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(samples);
}

void AcquisitionChannel::releaseStimulus(bool giveBack) {
    if (!stimulusPlaying()) return;
    // The claim goes back to the stimulus the copy came from, also when a
    // disabled channel was given another index meanwhile.
    if (hardware && giveBack) hardware->getStimulus(playingIndex).decrement_channel_ownership();
    stimulus->clear();
    playing.store(false);
}

bool AcquisitionChannel::copyGivesBack() const {
    // A start configured since the copy began has a claim of its own.
    if (copyStartedUnder != configurations) return false;
    for (const ScheduledStop& s : scheduledStops)
        if (s.claimCleared && (s.index < 0 || s.index == playingIndex)) return false;
    return true;
}

void AcquisitionChannel::applyDueStops(bool beforeStart) {
    while (!scheduledStops.empty()) {
        const ScheduledStop s = scheduledStops.front();
        if (s.at > inputCount || (beforeStart && s.at == inputCount && s.endsStartAtRow)) break;
        endStimulus(s.index, !s.claimCleared);
        scheduledStops.pop_front();
        if (s.finishes && s.configuration == configurations) finishLocked(false);
    }
}

void AcquisitionChannel::endStimulus(int index, bool giveBack) {
    if (!stimulusPlaying() || (index >= 0 && index != playingIndex)) return;
    releaseStimulus(giveBack && copyGivesBack());
    commandChange(holdValue(hardware, stimulusIndex.load()));
}

void AcquisitionChannel::stimulusStarted(uint32_t mask) {
    // Stops up to this sample come before a start at it.
    if (!scheduledStops.empty()) applyDueStops(true);
    if (!enabled.load()) return;
    int index = stimulusIndex.load();
    const bool started = ((mask >> (static_cast<unsigned>(index) & 31u)) & 1u) != 0;
    // A window still collecting ends here: its values come before the start.
    if (started && autoZeroPending && !autoZeroSamples.empty()) completeAutoZero();
    applyPendingFilter();
    if (!started) return;
    if (!hardware || index < 0 || index >= hardware->hw_props.nstimuli) return;

    // The artifact of the edge before, which a start at that level leaves running.
    const uint64_t edgeSample = segmentSample;
    const double edgeDelta = commandDelta;
    *stimulus = hardware->getStimulus(index);
    playingIndex = index;
    copyStartedUnder = configurations;
    waitForStimulus.store(false);
    deltaIndex = repeatIndex = segmentIndex = 0;
    segmentSample = 0;
    commandDelta = 0.0;
    updateOffsets(hardware, channel);
    if (autoZeroEnabled.load()) autoZeroPending = true;

    if (stimulus->getSegmentCount() > 0) {
        segmentLength = segmentLengthOf(0, 0);
        if (segmentLength != 0 && !streamGoesOn()) {
            // Samples from here on count from the stimulus start; unread
            // samples of the open record keep their own indices. A free
            // stream goes on in its record: a start ends no block of it.
            if (!timestamps.empty() && timestamps.back().sampleCount == 0)
                timestamps.back().firstSample = inputCount;
            else
                timestamps.push_back(TimestampRecord{inputCount, 0, 1});
        }
        const double first = stimulus->getSegment(0)->getValue(0);
        if (first == command && edgeDelta != 0.0 && edgeSample < artifactTemplate.size() && segmentLength != 0) {
            // No edge here: the cell still answers the one before (a stop
            // just before this start), so its artifact goes on; the first
            // segment keeps its length.
            commandDelta = edgeDelta;
            segmentSample = edgeSample;
            segmentLength += edgeSample;
        } else {
            commandChange(first);
        }
    } else {
        segmentLength = 0;
    }
    playing.store(stimulusPlaying());
}

void AcquisitionChannel::notifyStimulusStarted(uint32_t mask) {
    {
        std::lock_guard<std::mutex> lock(*mutex);
        stimulusStarted(mask);
    }
    dataReady->notify_all();
}

void AcquisitionChannel::stopStimulusAt(int index, uint64_t at, bool finishToo, bool endsStartAtRow,
                                        uint64_t askedAt) {
    {
        std::lock_guard<std::mutex> lock(*mutex);
        // A start configured the channel after the stop was asked: the
        // stop ends the copy it meant, the new configuration stays.
        const bool finishes = finishToo && (askedAt == kNow || askedAt == configurations);
        // The rows the stream's first samples drop have no input index.
        const uint64_t input = at > discardedAtReset ? at - discardedAtReset : 0;
        if (input < inputCount || (input == inputCount && !endsStartAtRow)) {
            endStimulus(index, !finishToo);
            if (finishes) finishLocked(scheduledStops.empty());
        } else {
            scheduledStops.push_back(
                ScheduledStop{index, input, endsStartAtRow, finishToo, finishes, configurations});
        }
    }
    dataReady->notify_all();
}

uint64_t AcquisitionChannel::configuration() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return configurations;
}

void AcquisitionChannel::scheduleStimulusStart(uint32_t mask, uint64_t at) {
    {
        std::lock_guard<std::mutex> lock(*mutex);
        if (at <= inputCount) {
            startScheduled = false;
            stimulusStarted(mask);
        } else {
            startScheduled = true;
            scheduledMask = mask;
            scheduledAt = at;
        }
    }
    dataReady->notify_all();
}

// Whether timelineStep() keeps the next samples and changes nothing for them:
// inside a playing segment, or no stimulus and no gate (rawMode aside).
bool AcquisitionChannel::timelinePasses(bool isPlaying) const {
    constexpr auto r = std::memory_order_relaxed;
    if (isPlaying) return segmentSample < segmentLength;
    const bool freeRun = freeRunning.load(r);
    return !(asyncStimulus(hardware) && !freeRun && (waitForStimulus.load(r) || !continuous.load(r)));
}

bool AcquisitionChannel::gatedWithoutStimulus() const {
    constexpr auto r = std::memory_order_relaxed;
    // A probe's capture begins with its stimulus, also where the stream runs
    // before it (amplifiers without asynchronous stimulus, or a probe
    // inserted into a running acquisition). A free-running stream keeps every
    // sample, as on amplifiers without asynchronous stimulus.
    const bool freeRun = freeRunning.load(r) && !rawMode;
    const bool waiting = waitForStimulus.load(r);
    return (asyncStimulus(hardware) && !freeRun && (waiting || !continuous.load(r))) || (rawMode && waiting);
}

// Gating and advance for the sample being converted; false drops it.
bool AcquisitionChannel::timelineStep() {
    bool isPlaying = playing.load(std::memory_order_relaxed);
    // A free-running stream keeps every sample, as on amplifiers without
    // asynchronous stimulus; a probe inserted into it still gates its own.
    const bool freeRun = freeRunning.load(std::memory_order_relaxed) && !rawMode;
    if (!isPlaying) {
        if (gatedWithoutStimulus()) {
            startTimestampRecord();
            return false;
        }
        return true;
    }
    if (segmentSample < segmentLength) return true;

    const int segments = stimulus->getSegmentCount();
    const int deltas = stimulus->delta_count;
    const int repeats = stimulus->repeat_count;
    // A stimulus whose segments are all empty must not spin forever.
    const uint64_t cycle = uint64_t(segments) * uint64_t(std::max(1, deltas)) + 1;
    uint64_t skipped = 0;
    while (segmentSample >= segmentLength) {
        bool playedOut = false;
        if (++segmentIndex >= segments) {
            segmentIndex = 0;
            if (++deltaIndex >= deltas) {
                deltaIndex = 0;
                ++repeatIndex;
                if (repeats != 0 && repeatIndex >= repeats) playedOut = true;
            }
        }
        if (!playedOut && ++skipped > cycle) playedOut = true;
        if (playedOut) {
            releaseStimulus(copyGivesBack());
            commandChange(holdValue(hardware, stimulusIndex.load()));
            if (!continuous.load(std::memory_order_relaxed) && !freeRun) {
                startTimestampRecord();
                return false;
            }
            return true;
        }
        segmentLength = segmentLengthOf(segmentIndex, deltaIndex);
        commandChange(stimulus->getSegment(segmentIndex)->getValue(deltaIndex));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Software filter and down-sampling

bool AcquisitionChannel::prepareKernel(const std::vector<double>& k, bool store) {
    const int w = autoDownsample.load() ? std::max(1, decimation.load()) : 1;
    {
        std::lock_guard<std::recursive_mutex> trace(qdu::trace_mutex_ref());
        if (std::ostream* ts = qdu::current_trace_stream()) {
            *ts << "\nKernel = \t";
            for (double c : k) *ts << c << ",";
            *ts << "\n";
        }
    }
    std::vector<int> prepared(k.empty() ? size_t(w - 1) : k.size() + size_t(w) - 1, 0);
    for (size_t i = 0; i < k.size(); ++i)
        for (int g = 0; g < w; ++g) prepared[i + g] = truncToInt(double(prepared[i + g]) + 1000.0 * k[i]);
    int64_t sum = 0;
    for (int& t : prepared) {
        t /= w;
        sum += t;
    }
    if (sum == 0 || sum > std::numeric_limits<int>::max() || sum < std::numeric_limits<int>::min())
        return false;

    std::lock_guard<std::mutex> lock(*filterMutex);
    if (store) kernel = k;
    pendingTaps = std::move(prepared);
    pendingDivisor = static_cast<int>(sum);
    filterPending = true;
    std::lock_guard<std::recursive_mutex> trace(qdu::trace_mutex_ref());
    if (std::ostream* ts = qdu::current_trace_stream()) {
        *ts << "\nKernelN = \t";
        for (int t : pendingTaps) *ts << t << ",";
        *ts << "\n";
    }
    return true;
}

void AcquisitionChannel::swFilterSet(const std::vector<double>& k) {
    if (k.empty() || !prepareKernel(k, true)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

void AcquisitionChannel::installKernel(const std::vector<double>& k) {
    if (prepareKernel(k, false)) return;
    // The taps sum to 0 at this decimation: average over the window instead.
    const int w = autoDownsample.load() ? std::max(1, decimation.load()) : 1;
    QDU_TRACE_MESSAGE("kernel sums to 0, box of", w, "taps installed");
    std::lock_guard<std::mutex> lock(*filterMutex);
    pendingTaps.assign(size_t(w), 1);
    pendingDivisor = w;
    filterPending = true;
}

void AcquisitionChannel::swFilterEnable(bool enable) {
    std::vector<double> k{1.0};
    {
        std::lock_guard<std::mutex> lock(*filterMutex);
        filterConfigured = true;
        filterEnabled = enable;
        if (enable) k = kernel;
    }
    installKernel(k);
}

void AcquisitionChannel::setAutoDownsample(bool enable) { autoDownsample.store(enable); }

void AcquisitionChannel::updateDownsample() {
    bool enable;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        decimation.store(std::max(1, periodMultiplier(hardware) * stimulusMultiplier * oversampling(hardware)));
        std::lock_guard<std::mutex> filterLock(*filterMutex);
        enable = filterEnabled;
    }
    swFilterEnable(enable);
}

void AcquisitionChannel::applyPendingFilter() {
    std::lock_guard<std::mutex> lock(*filterMutex);
    if (!filterPending) return;
    drainFilter();
    taps = pendingTaps;
    filterActive = filterConfigured && !taps.empty();
    filterPending = false;
    divisor = pendingDivisor;
    inverseDivisor = 1.0 / divisor;
    int64_t magnitude = 0;
    for (int t : taps) magnitude += t < 0 ? -int64_t(t) : int64_t(t);
    narrowSums = magnitude * 32768 <= std::numeric_limits<int32_t>::max();
    // Taps that fit 16 bits take the int16 dot product (pair sums below 2^31).
    shortTaps.clear();
    if (narrowSums && std::all_of(taps.begin(), taps.end(), [](int t) { return t >= -32767 && t <= 32767; }))
        shortTaps.assign(taps.begin(), taps.end());
    // Zero taps up to whole vectors, for the block filter's windows.
    shortTaps.resize((shortTaps.size() + kVector - 1) / kVector * kVector, 0);
    tapPairs.resize(shortTaps.size() / 2);
    for (size_t q = 0; q < tapPairs.size(); ++q)
        tapPairs[q] = static_cast<int32_t>(uint32_t(uint16_t(shortTaps[2 * q])) |
                                           (uint32_t(uint16_t(shortTaps[2 * q + 1])) << 16));
    // Division of sums below 2^31 in magnitude by |divisor|: multiply by
    // ceil(2^(31+l) / |divisor|), l = ceil(log2 |divisor|), and shift; exact
    // because the rounding error times the sum stays below 2^(31+l).
    const uint64_t absDivisor = divisor < 0 ? uint64_t(-int64_t(divisor)) : uint64_t(divisor);
    int l = 0;
    while (absDivisor > 0 && (uint64_t(1) << l) < absDivisor) ++l;
    divShift = 31 + l;
    divMagic = absDivisor > 0 ? ((uint64_t(1) << divShift) + absDivisor - 1) / absDivisor : 0;
    identityTaps = taps.size() == 1 && taps[0] == divisor;
    filterDelay = static_cast<int>((taps.size() + 1) / 2);
}

void AcquisitionChannel::filterAndQueue(int16_t value) { filterAndQueueInline(value); }

int AcquisitionChannel::filterOutput() const {
    const int n = static_cast<int>(taps.size());
    if (n == 0 || divisor == 0) return history.empty() ? 0 : history[historyPos];
    if (n == 1 && taps[0] == divisor) return history[0];  // identity
    // The first tap weighs the oldest sample, at historyPos; the mirrored
    // copy makes the window contiguous.
    return filterAt(history.data() + historyPos);
}

// The filter output over n contiguous samples, oldest first.
int AcquisitionChannel::filterAt(const int16_t* window) const {
    const int n = static_cast<int>(taps.size());
    const int* t = taps.data();
    if (narrowSums) {
        int32_t y;
        if (n <= 16) {  // short kernels (averaging boxes): not worth a call
            y = dotProduct<int32_t>(t, window, n);
        } else if (!shortTaps.empty()) {
            // Whole vectors over the older samples; the newest two, stored
            // moments ago, by scalar loads (a vector load over a pending
            // store stalls).
            const int m = (n - 2) / kVector * kVector;
            y = dotShort(shortTaps.data(), window, m);
            for (int j = m; j < n; ++j) y += int32_t(shortTaps[size_t(j)]) * window[j];
        } else {
            y = dot32(t, window, n);
        }
        return divideNarrow(y);
    }
    const int64_t y = n <= 16 ? dotProduct<int64_t>(t, window, n) : dot64(t, window, n);
    int64_t q = divideByDivisor(y);
    if (q > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (q < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(q);
}

// y / divisor truncated toward zero for |y| < 2^31: by multiplication, exact.
int AcquisitionChannel::divideNarrow(int32_t y) const {
    const uint64_t a = y < 0 ? uint64_t(-int64_t(y)) : uint64_t(y);
    const int64_t q = int64_t((a * divMagic) >> divShift);
    return ((y < 0) != (divisor < 0)) ? int(-q) : int(q);
}

// filterAndQueue for the count values at blockScratch[n - 1...] (n taps, the
// history not empty): the same outputs, from a linear copy of the window
// instead of the ring, and the ring left as one sample at a time leaves it.
void AcquisitionChannel::filterBlock(size_t count) {
    const int n = static_cast<int>(taps.size());
    int16_t* samples = blockScratch.data();
    // Before the first new value: the n - 1 newest samples of the ring.
    std::copy_n(history.data() + historyPos + 1, n - 1, samples);
    const int dec = decimation.load(std::memory_order_relaxed);
    // The outputs fall dec inputs apart (warm-up only delays the first), so
    // they are found first and then computed four at a time.
    size_t first = count, outputs = 0, k = 0;
    for (; k < count && warmUp > 0; ++k) {  // the warm-up, sample by sample
        --warmUp;
        if (decimationCountdown != 0) {
            --decimationCountdown;
            continue;
        }
        if (warmUp == 0) {
            first = k;
            outputs = 1;
        }
        decimationCountdown = dec - 1;
    }
    if (k < count) {  // warmed up: an output whenever the countdown is 0
        const size_t next = k + size_t(decimationCountdown);
        if (next < count) {
            const size_t more = (count - 1 - next) / size_t(dec) + 1;
            if (outputs == 0) first = next;
            outputs += more;
            const size_t last = next + (more - 1) * size_t(dec);
            decimationCountdown = dec - 1 - static_cast<int>(count - 1 - last);
        } else {
            decimationCountdown -= static_cast<int>(count - k);
        }
    }
    // Computed into blockOutput, then queued at once as queueOutput would.
    blockOutput.resize(outputs);
    int16_t* out = blockOutput.data();
    bool clamped = false;
    size_t done = 0;
    if (!shortTaps.empty() && n > 16 && dec == 1 && outputs >= 16) {
        // Consecutive outputs: many per pass over the taps (the zero taps past n
        // read into the scratch's spare tail).
        const int npairs = static_cast<int>(tapPairs.size());
        const size_t pairs = outputs + 2 * size_t(npairs);
        pairScratch.resize(pairs);
        sumScratch.resize(outputs);
        buildPairs(samples + first, pairs, pairScratch.data());
        done = haveAvx2 ? firPairsAvx2(pairScratch.data(), tapPairs.data(), npairs, outputs, sumScratch.data())
                        : firPairsSse2(pairScratch.data(), tapPairs.data(), npairs, outputs, sumScratch.data());
        size_t k = haveAvx2 ? divideSaturateAvx2(sumScratch.data(), done, divMagic, divShift, divisor < 0, out, clamped)
                            : 0;
        for (; k < done; ++k) out[k] = saturate16(divideNarrow(sumScratch[k]), clamped);
    }
    if (!shortTaps.empty() && n > 16) {
        // The zero taps past n read into the scratch's spare tail.
        const int padded = static_cast<int>(shortTaps.size());
        for (; done + 4 <= outputs; done += 4) {
            int32_t y[4];
            const int16_t* window = samples + first + done * size_t(dec);
            if (haveAvx2)
                dotShort4Avx2(shortTaps.data(), window, dec, padded, y);
            else
                dotShort4(shortTaps.data(), window, dec, padded, y);
            for (int g = 0; g < 4; ++g) out[done + size_t(g)] = saturate16(divideNarrow(y[g]), clamped);
        }
    }
    for (; done < outputs; ++done) out[done] = saturate16(filterAt(samples + first + done * size_t(dec)), clamped);
    if (outputs > 0) {
        sampleQueue.append(out, outputs);
        timestamps.back().sampleCount += static_cast<uint32_t>(outputs);
        newSampleCount.store(newSampleCount.load(std::memory_order_relaxed) + static_cast<uint32_t>(outputs),
                             std::memory_order_relaxed);
        if (clamped) clipped.store(true, std::memory_order_relaxed);
    }
    // The ring as one sample at a time leaves it: the last n samples.
    const int pos = static_cast<int>((size_t(historyPos) + count) % size_t(n));
    for (int j = 0, at = pos; j < n; ++j, at = at + 1 == n ? 0 : at + 1)
        history[at] = history[at + n] = samples[count - 1 + size_t(j)];
    historyPos = pos;
}

// y / divisor truncated toward zero, through the reciprocal: the estimate is
// off by at most one, which the remainder corrects.
int64_t AcquisitionChannel::divideByDivisor(int64_t y) const {
    constexpr int64_t kExact = int64_t(1) << 52;
    if (y >= kExact || y <= -kExact) return y / divisor;
    int64_t q = static_cast<int64_t>(static_cast<double>(y) * inverseDivisor);
    const int64_t d = divisor;
    const int64_t r = y - q * d;
    const int64_t ad = d < 0 ? -d : d;
    const int64_t step = (d < 0) ? -1 : 1;  // q + step moves y - q*d by -|d|
    if (y >= 0) {
        if (r < 0) q -= step;
        else if (r >= ad) q += step;
    } else {
        if (r > 0) q += step;
        else if (r <= -ad) q -= step;
    }
    return q;
}

void AcquisitionChannel::drainFilter() {
    if (!filterActive || history.empty()) return;
    const int n = static_cast<int>(taps.size());
    for (int i = 0; i < filterDelay; ++i) {
        const int16_t newest = history[historyPos == 0 ? n - 1 : historyPos - 1];
        history[historyPos] = newest;
        history[historyPos + n] = newest;
        if (++historyPos >= n) historyPos = 0;
        if (warmUp > 0) --warmUp;
        if (decimationCountdown != 0) {
            --decimationCountdown;
            continue;
        }
        const int dec = decimation.load(std::memory_order_relaxed);
        if (warmUp > 0) {
            decimationCountdown = dec - 1;
            continue;
        }
        queueOutput(filterOutput());
        decimationCountdown = dec - 1;
    }
    history.clear();
    historyPos = 0;
}

// ---------------------------------------------------------------------------
// Reading and lifecycle

unsigned AcquisitionChannel::read(short* i, double* d, float* f, unsigned n, uint64_t* ts, bool* last,
                                  bool raw) {
    if (!i && !d && !f) throwAt(872, "read", PELMORA_ERR_RETURN_POINTER_NULL);
    if (!ts || !last) throwAt(875, "read", PELMORA_ERR_RETURN_POINTER_NULL);
    if (int e = acquireError(hardware, channel)) {
        *last = true;
        throwAt(880, "read", static_cast<PELMORA_ERRNUM>(e));
    }
    *last = false;

    std::unique_lock<std::mutex> lock(*mutex);
    SampleQueue& queue = raw ? rawQueue : sampleQueue;
    if (!timestamps.empty()) *ts = timestamps.front().firstSample;
    const uint64_t generation = resetGeneration;
    const double scaleD = i2dScale.load();
    const float scaleF = static_cast<float>(scaleD);

    unsigned count = 0;
    for (;;) {
        // Never cross into the next record, also when it appeared while waiting.
        unsigned want = n - count;
        bool capped = false;
        if (!raw && timestamps.size() > 1) {
            unsigned left = timestamps.front().sampleCount - count;
            if (left <= want) {
                want = left;
                capped = true;
            }
        }
        unsigned take = static_cast<unsigned>(std::min<size_t>(want, queue.size()));
        if (take > 0) {
            auto first = queue.begin();
            auto end = first + take;
            if (i) std::copy(first, end, i + count);
            if (d) std::transform(first, end, d + count, [scaleD](int16_t v) { return v * scaleD; });
            if (f)
                std::transform(first, end, f + count,
                               [scaleF](int16_t v) { return static_cast<float>(v) * scaleF; });
            queue.popFront(take);
            count += take;
        }
        if (int e = acquireError(hardware, channel)) {
            *last = true;
            // Samples already taken are delivered; the next read reports the error.
            if (count > 0) break;
            lock.unlock();
            throwAt(931, "read", static_cast<PELMORA_ERRNUM>(e));
        }
        if (count == n) break;
        if (capped && take == want) break;  // record boundary
        if (!running.load()) {
            *last = true;
            break;
        }
        if (playing.load() || continuous.load() || waitForStimulus.load() || (freeRunning.load() && !rawMode)) {
            waiting.fetch_add(1);
            dataReady->wait_for(lock, std::chrono::milliseconds(100));
            waiting.fetch_sub(1);
            if (resetGeneration != generation) {
                // A reset emptied the queues and records under the wait.
                *last = true;
                return count;
            }
            // The amplifier of the call is being closed: what was taken is
            // delivered, and the next call fails.
            if (callStopRequested()) {
                *last = true;
                if (count > 0) break;
                lock.unlock();
                stopIfClosing();
                lock.lock();
            }
            continue;
        }
        *last = true;
        break;
    }

    if (!timestamps.empty()) {
        TimestampRecord& oldest = timestamps.front();
        // The delivered samples start here; a gap while nothing was taken yet
        // may have moved it since the first look.
        *ts = oldest.firstSample;
        // The records count the processed queue: a probe's raw reads during
        // the caller's acquisition leave them to the caller's reads.
        if (!raw) {
            oldest.firstSample += uint64_t(count) * oldest.step;
            oldest.sampleCount -= count;
            if (timestamps.size() > 1 && oldest.sampleCount == 0) {
                timestamps.pop_front();
                *last = true;
            }
        }
    }
    return count;
}

int AcquisitionChannel::read_i(short* data, int n, uint64_t* ts, bool* last, bool raw) {
    return static_cast<int>(read(data, nullptr, nullptr, static_cast<unsigned>(std::max(0, n)), ts, last, raw));
}

int AcquisitionChannel::read_d(double* data, int n, uint64_t* ts, bool* last, bool raw) {
    return static_cast<int>(read(nullptr, data, nullptr, static_cast<unsigned>(std::max(0, n)), ts, last, raw));
}

int AcquisitionChannel::read_f(float* data, int n, uint64_t* ts, bool* last, bool raw) {
    return static_cast<int>(read(nullptr, nullptr, data, static_cast<unsigned>(std::max(0, n)), ts, last, raw));
}

void AcquisitionChannel::reset() {
    {
        std::lock_guard<std::mutex> lock(*mutex);
        ++resetGeneration;
        autoZeroSamples.clear();  // nothing of an earlier run reaches this one
        samplePeriod = samplePeriodMin(hardware);
        history.clear();
        historyPos = 0;
        timestamps.clear();
        inputCount = 0;
        startTimestampRecord();
        sampleQueue.clear();
        rawQueue.clear();
        overflow.store(false);
        releaseStimulus(copyGivesBack());
        updateOffsets(hardware, channel);
        if (autoZeroEnabled.load()) autoZeroPending = true;
        command = holdValue(hardware, stimulusIndex.load());
        commandDelta = 0.0;
        discardRemaining = discardCount.load();
        segmentSample = segmentLength = 0;
        segmentIndex = deltaIndex = repeatIndex = 0;
        startScheduled = false;
        scheduledStops.clear();
        discardedAtReset = uint64_t(std::max(0, discardRemaining));
    }
    dataReady->notify_all();
}

bool AcquisitionChannel::configureLocked(bool start, bool cont, bool raw, int multiplier) {
    ++configurations;
    waitForStimulus.store(start && !cont);
    continuous.store(cont);
    stimulusMultiplier = multiplier;
    decimation.store(std::max(1, oversampling(hardware) * periodMultiplier(hardware) * multiplier));
    decimationCountdown = 0;
    rawMode = raw;
    std::lock_guard<std::mutex> filterLock(*filterMutex);
    return filterEnabled;
}

void AcquisitionChannel::configureAcquire(bool start, bool cont, bool raw, int multiplier) {
    bool enable, keep;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        const int before = decimation.load();
        enable = configureLocked(start, cont, raw, multiplier);
        // Inside a running free stream the filter goes on through a stimulus
        // start of the same factor: a swap would flush it into the stream.
        keep = streamGoesOn() && decimation.load() == before;
    }
    // Prepares the kernel for the new factor; the swap happens on the producer.
    if (!keep) swFilterEnable(enable);
}

bool AcquisitionChannel::streamGoesOn() const {
    return freeRunning.load() && running.load() && !rawMode;
}

AcquisitionChannel::AcquireMode AcquisitionChannel::acquireMode() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return AcquireMode{waitForStimulus.load(), continuous.load(), rawMode, stimulusMultiplier};
}

void AcquisitionChannel::resumeAcquire(const AcquireMode& mode) {
    bool enable;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        rawQueue.clear();
        enable = configureLocked(mode.waitForStimulus, mode.continuous, mode.rawMode, mode.multiplier);
        startTimestampRecord();
    }
    swFilterEnable(enable);
    dataReady->notify_all();
}

void AcquisitionChannel::setRunning(bool value) {
    {
        std::lock_guard<std::mutex> lock(*mutex);
        running.store(value);
    }
    dataReady->notify_all();
}

void AcquisitionChannel::setFreeRunning(bool value) {
    {
        std::lock_guard<std::mutex> lock(*mutex);
        freeRunning.store(value);
    }
    dataReady->notify_all();
}

void AcquisitionChannel::finish() {
    {
        std::lock_guard<std::mutex> lock(*mutex);
        finishLocked(true);
    }
    dataReady->notify_all();
}

void AcquisitionChannel::finishLocked(bool release) {
    if (autoZeroPending && !autoZeroSamples.empty()) completeAutoZero();
    // A stimulus that ends inside a free stream leaves the filter running.
    if (!streamGoesOn()) drainFilter();
    if (release) {
        releaseStimulus(copyGivesBack());
        scheduledStops.clear();
    }
    startScheduled = false;
    waitForStimulus.store(false);
    continuous.store(false);
    rawMode = false;
}

unsigned AcquisitionChannel::takeNewSampleCount(bool force) {
    const unsigned interval = hardware ? static_cast<unsigned>(hardware->getAcquireCallbackInterval()) : 1024u;
    const unsigned pending = newSampleCount.load();
    if (pending >= interval) {
        newSampleCount.store(pending - interval);
        return interval;
    }
    if (force || (!playing.load() && !freeRunning.load() && (waitForStimulus.load() || !continuous.load()))) {
        newSampleCount.store(0);
        return pending;
    }
    return 0;
}

}  // namespace DariduzUVO
