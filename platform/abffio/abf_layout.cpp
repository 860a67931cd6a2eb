/*
 * Turns a caller's header record into checked settings, and those settings into the bytes of an
 * ABF file: a fixed header, samples from byte 6144, then optional scope and annotation sections
 * that start on 512-byte blocks. parseSettings folds the gains and offsets of a channel into one
 * factor and one offset, which encodeFileHeader writes back as an instrument scale and offset
 * against a fixed range and resolution. placeSections has to run before encodeFileHeader, because
 * the header stores the block numbers it yields. The functions keep no state between calls and
 * leave file access to the caller.
 */
#include "abf_layout.h"

#include <cmath>
#include <ctime>
#include <chrono>

#include "abf_bytes.h"

namespace pelmora::abf {

namespace {

// Offsets of the ABF 1.83 file header.
enum : std::size_t {
    kSignature = 0,
    kVersion = 4,
    kOperationMode = 8,
    kActualAcqLength = 10,
    kNumPointsIgnored = 14,
    kActualEpisodes = 16,
    kStartDate = 20,
    kStartTime = 24,
    kHeaderVersion = 32,
    kFileType = 36,
    kDataSectionPtr = 40,
    kTagSectionPtr = 44,
    kNumTagEntries = 48,
    kScopeConfigPtr = 52,
    kNumScopes = 56,
    kSynchArrayPtr = 92,
    kSynchArraySize = 96,
    kDataFormat = 100,
    kAnnotationSectionPtr = 108,
    kNumAnnotations = 112,
    kChannelCountAcquired = 118,
    kAdcNumChannels = 120,
    kAdcSampleInterval = 122,
    kSecondsPerRun = 134,
    kNumSamplesPerEpisode = 138,
    kEpisodesPerRun = 146,
    kAdcRange = 244,
    kDacRange = 248,
    kAdcResolution = 252,
    kDacResolution = 256,
    kStartMillisecs = 366,
    // The offsets from here on start arrays with one element per channel, so a stride of 2, 4 or
    // the text width is added for each index.
    kPtoLMap = 378,
    kSamplingSeq = 410,
    kChannelName = 442,
    kUnits = 602,
    kProgrammableGain = 730,
    kDisplayAmplification = 794,
    kDisplayOffset = 858,
    kInstrumentScale = 922,
    kInstrumentOffset = 986,
    kSignalGain = 1050,
    kSignalOffset = 1114,
    kLowpass = 1178,
    kHighpass = 1242,
    kTelegraphEnable = 4512,
    kTelegraphAdditGain = 4576,
};

// Refuses NaN and infinity as well as zero, since the values tested with it end up as divisors or
// as scales.
bool finiteNonZero(double v) { return std::isfinite(v) && v != 0; }

}  // namespace

// The defaults form a record that parseSettings accepts as it stands: physical channel 0 alone,
// sampled every 100 us. Zero-filling would not be enough, because a gain of zero on a sampled
// channel is refused.
void initializeRecord(RecordBytes r) {
    std::fill(r.begin(), r.end(), std::uint8_t{0});
    putF32(r, ABFH_FILE_VERSION, ABF_RECORD_VERSION);
    putF32(r, ABFH_HEADER_VERSION, ABF_RECORD_VERSION);
    putI16(r, ABFH_OPERATION_MODE, ABF_GAPFREEFILE);
    putI16(r, ABFH_FILE_TYPE, ABF_ABFFILE);
    putI16(r, ABFH_DATA_FORMAT, ABF_INTEGERDATA);
    putI16(r, ABFH_NUM_CHANNELS, 1);
    putF32(r, ABFH_SEQUENCE_INTERVAL, 100.0f);
    putI32(r, ABFH_SAMPLES_PER_EPISODE, kDefaultEpisodeSamples);
    putF32(r, ABFH_ADC_RANGE, kDiskAdcRange);
    putF32(r, ABFH_DAC_RANGE, kDiskAdcRange);
    putI32(r, ABFH_ADC_RESOLUTION, kDiskAdcResolution);
    putI32(r, ABFH_DAC_RESOLUTION, kDiskAdcResolution);
    for (std::size_t i = 0; i < ABF_ADC_COUNT; ++i) {
        putF32(r, ABFH_ADDIT_GAIN + 4 * i, 1.0f);
        putI16(r, ABFH_PTOL_MAP + 2 * i, static_cast<std::int16_t>(i));
        // Slots after the first hold -1, so raising the channel count without also filling in the
        // sequence makes parseSettings fail.
        putI16(r, ABFH_SAMPLING_SEQ + 2 * i, static_cast<std::int16_t>(i == 0 ? 0 : -1));
        putF32(r, ABFH_PROGRAMMABLE_GAIN + 4 * i, 1.0f);
        putF32(r, ABFH_DISPLAY_AMPLIFICATION + 4 * i, 1.0f);
        putF32(r, ABFH_INSTRUMENT_SCALE + 4 * i, 1.0f);
        putF32(r, ABFH_SIGNAL_GAIN + 4 * i, 1.0f);
        putF32(r, ABFH_LOWPASS_FILTER + 4 * i, 100000.0f);
    }
}

int parseSettings(ConstRecordBytes r, Settings& out) {
    Settings s;
    if (getF32(r, ABFH_FILE_VERSION) != ABF_RECORD_VERSION || getF32(r, ABFH_HEADER_VERSION) != ABF_RECORD_VERSION)
        return ABF_EBADHEADER;
    if (getI16(r, ABFH_OPERATION_MODE) != ABF_GAPFREEFILE || getI16(r, ABFH_FILE_TYPE) != ABF_ABFFILE ||
        getI16(r, ABFH_DATA_FORMAT) != ABF_INTEGERDATA)
        return ABF_EBADHEADER;
    s.channels = getI16(r, ABFH_NUM_CHANNELS);
    if (s.channels < 1 || s.channels > ABF_ADC_COUNT)
        return ABF_EBADHEADER;
    std::array<bool, ABF_ADC_COUNT> used{};
    for (int i = 0; i < s.channels; ++i) {
        const int p = getI16(r, ABFH_SAMPLING_SEQ + 2 * static_cast<std::size_t>(i));
        // Each row position needs a physical channel of its own. Entries beyond the channel count
        // are not looked at.
        if (p < 0 || p >= ABF_ADC_COUNT || used[static_cast<std::size_t>(p)])
            return ABF_EBADHEADER;
        used[static_cast<std::size_t>(p)] = true;
        s.sequence[static_cast<std::size_t>(i)] = p;
    }
    s.intervalUs = getF32(r, ABFH_SEQUENCE_INTERVAL);
    // Written as a negated greater-than so that NaN fails as well.
    if (!(s.intervalUs > 0) || !std::isfinite(s.intervalUs) || !(s.intervalUs / s.channels > 0))
        return ABF_EBADHEADER;
    const std::int32_t chunk = getI32(r, ABFH_SAMPLES_PER_EPISODE);
    const std::int32_t per = chunk > 0 ? chunk : kDefaultEpisodeSamples;
    // Rounds down to whole rows but keeps at least one: 8192 samples with 3 channels become 8190,
    // and 2 samples with 3 channels become 3.
    s.episodeSamples = std::max(per - per % s.channels, static_cast<std::int32_t>(s.channels));

    const double range = getF32(r, ABFH_ADC_RANGE);
    const double resolution = getI32(r, ABFH_ADC_RESOLUTION);
    // A negative range passes and merely flips the sign of the factors; the resolution is a
    // divisor and must be positive.
    if (!finiteNonZero(range) || !(resolution > 0))
        return ABF_EBADHEADER;
    // Every physical channel is read, but the checks at the end of the loop apply to sampled ones,
    // so a zero gain on an unused channel does not fail the parse.
    for (std::size_t p = 0; p < ABF_ADC_COUNT; ++p) {
        ChannelSettings& c = s.adc[p];
        c.name = getText(r, ABFH_CHANNEL_NAME + ABF_CHANNEL_NAME_LEN * p, ABF_CHANNEL_NAME_LEN);
        c.units = getText(r, ABFH_UNITS + ABF_UNITS_LEN * p, ABF_UNITS_LEN);
        c.logical = getI16(r, ABFH_PTOL_MAP + 2 * p);
        c.displayAmplification = getF32(r, ABFH_DISPLAY_AMPLIFICATION + 4 * p);
        c.displayOffset = getF32(r, ABFH_DISPLAY_OFFSET + 4 * p);
        c.lowpass = getF32(r, ABFH_LOWPASS_FILTER + 4 * p);
        c.highpass = getF32(r, ABFH_HIGHPASS_FILTER + 4 * p);
        const double gain = static_cast<double>(getF32(r, ABFH_PROGRAMMABLE_GAIN + 4 * p)) *
                            getF32(r, ABFH_INSTRUMENT_SCALE + 4 * p) * getF32(r, ABFH_SIGNAL_GAIN + 4 * p) *
                            getF32(r, ABFH_ADDIT_GAIN + 4 * p);
        // With range 10, resolution 32768 and a total gain of 2 this is 10 / 65536, about 0.00015
        // units per count.
        c.factor = range / (resolution * gain);
        c.offset = static_cast<double>(getF32(r, ABFH_INSTRUMENT_OFFSET + 4 * p)) - getF32(r, ABFH_SIGNAL_OFFSET + 4 * p);
        if (!used[p])
            continue;
        // The factor must survive as the file's single-precision instrument scale.
        const float diskScale = static_cast<float>(kDiskAdcRange / (kDiskAdcResolution * c.factor));
        // A value can be finite as a double and still overflow, or shrink to zero, as a float, so
        // the scale and the offset are tested after conversion.
        if (!finiteNonZero(gain) || !finiteNonZero(c.factor) || !finiteNonZero(diskScale) ||
            !std::isfinite(static_cast<float>(c.offset)))
            return ABF_EBADHEADER;
    }
    // Reached only after all the checks, so a failed parse leaves the caller's settings as they
    // were.
    out = s;
    return ABF_SUCCESS;
}

// Samples already written are interleaved by this count and order, so neither may change for an
// open file. Interval, names and gains are not compared.
bool sameLayout(const Settings& a, const Settings& b) {
    if (a.channels != b.channels)
        return false;
    for (int i = 0; i < a.channels; ++i)
        if (a.sequence[static_cast<std::size_t>(i)] != b.sequence[static_cast<std::size_t>(i)])
            return false;
    return true;
}

// Traces follow row order while display values come from the physical channel: with sequence {2,
// 0}, trace 0 takes its values from adc[2]. Bytes not set here keep what the caller had in them.
void initializeScope(const Settings& s, std::span<std::uint8_t, ABF_SCOPE_RECORD_SIZE> scope) {
    for (int t = 0; t < s.channels; ++t) {
        const ChannelSettings& c = s.adc[static_cast<std::size_t>(s.sequence[static_cast<std::size_t>(t)])];
        const std::size_t at = ABFS_TRACE + ABFS_TRACE_SIZE * static_cast<std::size_t>(t);
        putI16(scope, at, 0);
        putF32(scope, at + 10, 1.0f);
        putF32(scope, at + 14, c.displayAmplification);
        putF32(scope, at + 18, c.displayOffset);
    }
    putI16(scope, ABFS_TRACE_COUNT, static_cast<std::int16_t>(s.channels));
}

// The clock is read once, so that the date, the seconds and the milliseconds belong to the same
// instant.
FileStamp localStampNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    FileStamp st;
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted before they are packed as
    // decimal digits.
    st.date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    st.time = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // A clock set before the epoch gives a negative remainder; adding 1000 brings it back into 0
    // to 999.
    st.ms = static_cast<std::int16_t>(ms < 0 ? ms + 1000 : ms);
    return st;
}

namespace {
// Rounds up: 512 bytes need 1 block, 513 need 2, and 0 need none.
std::uint64_t blocksFor(std::uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }
}  // namespace

// For 1000 samples the data ends at 6144 + 2000 = 8144 bytes, so the first section goes to block
// 16, at byte 8192. The header alone fills 12 blocks, so no section can get block 0 and zero is
// free to mean absent.
SectionPlacement placeSections(std::uint64_t samples, bool hasScope, std::size_t annotationBytes) {
    SectionPlacement p;
    std::uint64_t block = blocksFor(kDataStart + 2 * samples);
    if (hasScope) {
        p.scopeBlock = static_cast<std::int32_t>(block);
        block += blocksFor(ABF_SCOPE_RECORD_SIZE);
    }
    if (annotationBytes > 0) {
        p.annotationBlock = static_cast<std::int32_t>(block);
        block += blocksFor(annotationBytes);
    }
    // Once a section exists the file is padded to a whole block; without one it ends right after
    // the last sample.
    p.end = hasScope || annotationBytes > 0 ? block * kBlockSize : kDataStart + 2 * samples;
    return p;
}

// Packs the texts back to back, each behind a 4-byte length and without a terminator, so "a,b"
// takes 7 bytes. An empty list gives an empty result, which placeSections takes as no section.
std::vector<std::uint8_t> encodeAnnotations(const std::vector<std::string>& texts) {
    std::vector<std::uint8_t> out;
    for (const std::string& t : texts) {
        const std::size_t at = out.size();
        out.resize(at + 4 + t.size());
        putU32(out, at, static_cast<std::uint32_t>(t.size()));
        std::memcpy(out.data() + at + 4, t.data(), t.size());
    }
    return out;
}

// c.settings must not be null. The buffer starts zeroed, so header fields that are not set below
// read as zero.
std::array<std::uint8_t, kFileHeaderSize> encodeFileHeader(const FileContent& c) {
    const Settings& s = *c.settings;
    std::array<std::uint8_t, kFileHeaderSize> h{};
    const std::span<std::uint8_t> b(h);
    putText(b, kSignature, 4, "ABF ", ' ');
    putF32(b, kVersion, kFileVersion);
    putI16(b, kOperationMode, ABF_GAPFREEFILE);
    putI32(b, kActualAcqLength, static_cast<std::int32_t>(c.samples));
    putI16(b, kNumPointsIgnored, 0);
    // A partly filled last episode counts: 8193 samples at 8192 per episode give 2.
    const auto episodes = (c.samples + static_cast<std::uint64_t>(s.episodeSamples) - 1) /
                          static_cast<std::uint64_t>(s.episodeSamples);
    putI32(b, kActualEpisodes, static_cast<std::int32_t>(episodes));
    putI32(b, kStartDate, c.stamp.date);
    putI32(b, kStartTime, c.stamp.time);
    putF32(b, kHeaderVersion, kFileVersion);
    putI16(b, kFileType, ABF_ABFFILE);
    putI32(b, kDataSectionPtr, static_cast<std::int32_t>(kDataStart / kBlockSize));
    putI32(b, kTagSectionPtr, 0);
    putI32(b, kNumTagEntries, 0);
    putI32(b, kScopeConfigPtr, c.hasScope ? c.placement.scopeBlock : 0);
    putI32(b, kNumScopes, c.hasScope ? 1 : 0);
    putI32(b, kSynchArrayPtr, 0);
    putI32(b, kSynchArraySize, 0);
    putI16(b, kDataFormat, ABF_INTEGERDATA);
    putI32(b, kAnnotationSectionPtr, c.annotations > 0 ? c.placement.annotationBlock : 0);
    putI32(b, kNumAnnotations, static_cast<std::int32_t>(c.annotations));
    putI16(b, kChannelCountAcquired, static_cast<std::int16_t>(s.channels));
    putI16(b, kAdcNumChannels, static_cast<std::int16_t>(s.channels));
    // The header wants the time between successive samples of any channel: 100 us per channel over
    // 4 channels is 25 us.
    putF32(b, kAdcSampleInterval, static_cast<float>(s.intervalUs / s.channels));
    // One row holds a sample of each channel, so 1000 samples of 4 channels are 250 rows, which
    // last 0.025 s at 100 us.
    const double rows = static_cast<double>(c.samples / static_cast<std::uint64_t>(s.channels));
    putF32(b, kSecondsPerRun, static_cast<float>(rows * s.intervalUs * 1e-6));
    putI32(b, kNumSamplesPerEpisode, s.episodeSamples);
    putI32(b, kEpisodesPerRun, 1);
    putF32(b, kAdcRange, kDiskAdcRange);
    putF32(b, kDacRange, kDiskAdcRange);
    putI32(b, kAdcResolution, kDiskAdcResolution);
    putI32(b, kDacResolution, kDiskAdcResolution);
    putI16(b, kStartMillisecs, c.stamp.ms);

    std::array<bool, ABF_ADC_COUNT> used{};
    for (int i = 0; i < s.channels; ++i)
        used[static_cast<std::size_t>(s.sequence[static_cast<std::size_t>(i)])] = true;
    for (std::size_t i = 0; i < ABF_ADC_COUNT; ++i)
        putI16(b, kSamplingSeq + 2 * i,
               static_cast<std::int16_t>(static_cast<int>(i) < s.channels ? s.sequence[i] : -1));
    for (std::size_t p = 0; p < ABF_ADC_COUNT; ++p) {
        const ChannelSettings& a = s.adc[p];
        putI16(b, kPtoLMap + 2 * p, a.logical);
        // Channels that are not sampled get blank names and units, whatever the record said.
        putText(b, kChannelName + ABF_CHANNEL_NAME_LEN * p, ABF_CHANNEL_NAME_LEN, used[p] ? a.name : "", ' ');
        putText(b, kUnits + ABF_UNITS_LEN * p, ABF_UNITS_LEN, used[p] ? a.units : "", ' ');
        putF32(b, kProgrammableGain + 4 * p, 1.0f);
        putF32(b, kDisplayAmplification + 4 * p, a.displayAmplification);
        putF32(b, kDisplayOffset + 4 * p, a.displayOffset);
        // Solves the factor formula of parseSettings for the scale, with the other gains written
        // as 1: a factor of 10 / 65536 gives a scale of 2. Channels that are not sampled get
        // neutral values, because their factor was not checked.
        const float scale = used[p] ? static_cast<float>(kDiskAdcRange / (kDiskAdcResolution * a.factor)) : 1.0f;
        putF32(b, kInstrumentScale + 4 * p, scale);
        putF32(b, kInstrumentOffset + 4 * p, used[p] ? static_cast<float>(a.offset) : 0.0f);
        putF32(b, kSignalGain + 4 * p, 1.0f);
        putF32(b, kSignalOffset + 4 * p, 0.0f);
        putF32(b, kLowpass + 4 * p, a.lowpass);
        putF32(b, kHighpass + 4 * p, a.highpass);
        putI16(b, kTelegraphEnable + 2 * p, 0);
        putF32(b, kTelegraphAdditGain + 4 * p, 1.0f);
    }
    return h;
}

}  // namespace pelmora::abf
