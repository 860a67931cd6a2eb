/*
 * Turns stimulus segments given in volts and seconds into integer DAC codes and ticks, validates
 * them and encodes them for the device. Records are converted as they are appended, with the scale
 * and sign of the hardware set at that moment, so the hardware has to be set first. Limits, sample
 * counts and encoders then work from the stored codes and ticks. The encoders cut values to their
 * field widths and so rely on verify() having passed. Ownership is separate state under its own
 * mutex, and assigning or clearing a stimulus leaves it alone.
 */
#include "src/stimulus/stimulus.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "hardware.h"
#include "qdu_trace.h"

namespace DariduzUVO {

// ---------------------------------------------------------------------------
// Rounding

std::int64_t round_half_up(double value) {
    // Halves go towards plus infinity: 2.5 gives 3, and -2.5 gives floor(-2.0) = -2. NaN has to
    // leave here because it would slip past both range tests below into a conversion undefined for
    // it.
    if (std::isnan(value)) return 0;
    const double shifted = value + 0.5;
    // Saturate instead of overflowing the conversion.
    if (shifted >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (shifted <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // Down to the integer below: a negative level that lies on a code keeps it.
    return static_cast<std::int64_t>(std::floor(shifted));
}

std::int32_t round_half_up_int(double value) {
    const std::int64_t r = round_half_up(value);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

namespace {

constexpr int kInt32Max = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate32(std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), kInt32Max));
}

// ---------------------------------------------------------------------------
// Properties of the amplifier that the conversions and checks read.

const pelmora_hw_props& props_of(const Hardware* hw) {
    static const pelmora_hw_props none{};
    return hw ? hw->hw_props : none;
}

int model_of(const Hardware* hw) { return hw ? hw->model : 0; }

// x / unit, or 0 when the unit is missing (a stimulus without hardware).
double in_units(double x, double unit) { return (unit != 0.0 && std::isfinite(unit)) ? x / unit : 0.0; }

// DAC code convention: code = round_half_up(sign * V / lsb) + zero_code,
// V = sign * (code - zero_code) * lsb.
struct CodeConvention {
    int sign;
    int zero_code;
};

CodeConvention convention_of(const Hardware* hw) {
    constexpr CodeConvention plain{+1, 2048};
    constexpr CodeConvention reversed{-1, 2048};
    constexpr CodeConvention reversed_512{-1, 512};
    switch (model_of(hw)) {
        case PELMORA_HW_MODEL_ZUK:
        case PELMORA_HW_MODEL_GORLANDE:
        case PELMORA_HW_MODEL_SALVINE:
        case PELMORA_HW_MODEL_MERIDO:
        case PELMORA_HW_MODEL_BELNOR:
            return reversed_512;
        case PELMORA_HW_MODEL_NIXO:
            return reversed;
        case PELMORA_HW_MODEL_KORVAL_PLUS:
            return props_of(hw).supports_vcmd ? reversed : plain;
        default:  // Korval, Korval Plus without voltage command, Veska, Obrivan
            return plain;
    }
}

// With sign -1, zero code 512 and, say, an lsb of 0.01 V, 1 V is 100 steps and becomes 512 - 100 =
// 412.
std::int32_t volts_to_code(const Hardware* hw, double volts) {
    const CodeConvention c = convention_of(hw);
    // Saturated before the zero code is added, so that the sum cannot overflow.
    const std::int64_t steps = saturate32(round_half_up(c.sign * in_units(volts, props_of(hw).stimulus_value_lsb)));
    return saturate32(steps + c.zero_code);
}

double code_to_volts(const Hardware* hw, std::int64_t code) {
    const CodeConvention c = convention_of(hw);
    return c.sign * static_cast<double>(code - c.zero_code) * props_of(hw).stimulus_value_lsb;
}

std::int32_t seconds_to_ticks(const Hardware* hw, double seconds) {
    return round_half_up_int(in_units(seconds, props_of(hw).stimulus_segment_duration_lsb));
}

double ticks_to_seconds(const Hardware* hw, std::int64_t ticks) {
    return static_cast<double>(ticks) * props_of(hw).stimulus_segment_duration_lsb;
}

// A record's value_delta is the change of the output level in volts per
// delta iteration, on every model and in both record forms: it becomes a set
// segment's per-iteration code change with the sign of the model's code
// convention, as a level does, and reads back the same way.
std::int32_t volts_to_delta_code(const Hardware* hw, double volts) {
    // No zero code is added because this is a difference of two codes: on a reversed model a rise
    // of three lsb gives -3.
    return round_half_up_int(convention_of(hw).sign * in_units(volts, props_of(hw).stimulus_value_lsb));
}

double delta_code_to_volts(const Hardware* hw, std::int32_t code) {
    return convention_of(hw).sign * static_cast<double>(code) * props_of(hw).stimulus_value_lsb;
}

// ---------------------------------------------------------------------------
// Field widths of each model's device encoding. verify() rejects what an
// encoder would otherwise cut to its field.

struct EncodingLimits {
    std::int64_t level_code_max;       // level codes 0..max
    std::int64_t set_ticks_max;        // one set segment in one delta iteration
    std::int64_t step_ticks_max;       // one ramp step
    std::int64_t ramp_steps_max;       // steps of a ramp
    std::int64_t step_code_max;        // ramp step code 0..max
    std::int64_t delta_code_min;       // per-iteration code change of a set segment
    std::int64_t delta_code_max;
    bool ramp_codes_sent;              // every step's code is encoded, not only the start
};

// Doubles as the mark for no limit: when level_code_max holds it, check() skips the level code
// test altogether, negative codes included.
constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

// Fields in order: level code, set ticks, step ticks, steps, step code, delta
// code min and max, whether every ramp step's code is encoded.
constexpr EncodingLimits kCompactTable{0xFFF,      0xFFFF,      0xFFFF,     kUnbounded,
                                       kUnbounded, -kUnbounded, kUnbounded, false};
// These limits mirror the bit fields the table writers fill: 12 bits of level, 14 of ramp steps,
// 16 of step ticks, 4 of step code and a signed 12-bit delta. Widening one without its writer
// would let cut values through.
constexpr EncodingLimits kTablesAB{0xFFF, kInt32Max, 0xFFFF, 0x3FFF, 0xF, -2048, 2047, false};
constexpr EncodingLimits kWordStream{0xFFF,      kInt32Max,   kInt32Max,  kUnbounded,
                                     kUnbounded, -kUnbounded, kUnbounded, true};
constexpr EncodingLimits kNoEncoding{kUnbounded, kUnbounded, kUnbounded, kUnbounded,
                                     kUnbounded, -kUnbounded, kUnbounded, false};

const EncodingLimits& encoding_limits(const Hardware* hw) {
    switch (model_of(hw)) {
        case PELMORA_HW_MODEL_KORVAL:
            return kCompactTable;
        case PELMORA_HW_MODEL_KORVAL_PLUS:
        case PELMORA_HW_MODEL_ZUK:
        case PELMORA_HW_MODEL_GORLANDE:
        case PELMORA_HW_MODEL_SALVINE:
        case PELMORA_HW_MODEL_MERIDO:
        case PELMORA_HW_MODEL_BELNOR:
        case PELMORA_HW_MODEL_OBRIVAN:
            return kTablesAB;
        case PELMORA_HW_MODEL_NIXO:
            return kWordStream;
        default:
            return kNoEncoding;
    }
}

bool is_ramp(VcmdSegmentKind kind) { return kind == SEGMENT_RAMP_UP || kind == SEGMENT_RAMP_DOWN; }

// Set segment ticks in delta iteration i.
std::int64_t set_ticks(const VcmdSegment& s, int i) {
    return static_cast<std::int64_t>(s.duration_ticks) + static_cast<std::int64_t>(i) * s.duration_delta_ticks;
}

// ---------------------------------------------------------------------------
// Little-endian byte helpers

void put_u8(std::vector<unsigned char>& out, std::uint32_t v) { out.push_back(static_cast<unsigned char>(v & 0xFF)); }

void put_le16(std::vector<unsigned char>& out, std::uint32_t v) {
    put_u8(out, v);
    put_u8(out, v >> 8);
}

void put_entry(std::vector<unsigned char>& out, std::uint32_t b0, std::uint32_t b1, std::uint32_t b2,
               std::uint32_t b3) {
    put_u8(out, b0);
    put_u8(out, b1);
    put_u8(out, b2);
    put_u8(out, b3);
}

// Extracts count bits from bit first upwards: bits(0x9A7, 8, 4) is 9. Negative values appear in
// two's complement, so the low 12 bits of -3 come out as 0xFD and 0xF. count has to stay below 32
// for the mask shift.
std::uint32_t bits(std::int64_t value, int first, int count) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(value) >> first) & ((1u << count) - 1));
}

}  // namespace

// ---------------------------------------------------------------------------
// VcmdSegment

void VcmdSegment::setValue(double volts) { value_code = volts_to_code(hardware, volts); }

double VcmdSegment::getValue(int i) const {
    return code_to_volts(hardware,
                         static_cast<std::int64_t>(value_code) + static_cast<std::int64_t>(i) * value_delta_code);
}

double VcmdSegment::getDuration(int i) const {
    if (kind == SEGMENT_SET) return ticks_to_seconds(hardware, set_ticks(*this, i));
    if (is_ramp(kind)) return ticks_to_seconds(hardware, static_cast<std::int64_t>(ramp_steps) * duration_ticks);
    return 0.0;
}

void VcmdSegment::assignSet(Hardware* hw, double volts, double seconds, unsigned digital, int slew_index) {
    // Comes before setValue(), which takes the code convention and lsb from this field.
    hardware = hw;
    kind = SEGMENT_SET;
    setValue(volts);
    duration_ticks = seconds_to_ticks(hw, seconds);
    digital_out = digital;
    slew = slew_index;
}

namespace {

template <typename Record>
VcmdSegment convert_record(Hardware* hw, const Record& r, bool extended, unsigned digital, int slew) {
    VcmdSegment s;
    s.hardware = hw;
    s.kind = SEGMENT_SET;
    s.setValue(r.value);
    s.duration_ticks = seconds_to_ticks(hw, r.duration);
    s.value_delta_code = 0;
    s.duration_delta_ticks = 0;
    s.digital_out = digital;
    s.slew = slew;
    const double lsb = props_of(hw).stimulus_value_lsb;
    if (r.type == PELMORA_SEGMENT_DELTA) {
        s.value_delta_code = volts_to_delta_code(hw, r.value_delta);
        s.duration_delta_ticks = seconds_to_ticks(hw, r.duration_delta);
    } else if (r.type == PELMORA_SEGMENT_RAMP) {
        s.ramp_steps = r.ramp_steps;
        // The direction moves into kind and only the step's size is kept, so value_delta_code is a
        // signed change per iteration in a set segment but an unsigned step in a ramp.
        s.kind = r.value_delta >= 0 ? SEGMENT_RAMP_UP : SEGMENT_RAMP_DOWN;
        // The plain records always step by 4 codes; the extended ones by the record's step.
        s.value_delta_code = extended ? round_half_up_int(in_units(std::fabs(r.value_delta), lsb)) : 4;
    }
    return s;
}

template <typename Record>
void fill_record(const VcmdSegment& s, Record& r) {
    const double lsb = props_of(s.hardware).stimulus_value_lsb;
    r.value = s.getValue(0);
    if (is_ramp(s.kind)) {
        r.type = PELMORA_SEGMENT_RAMP;
        r.ramp_steps = s.ramp_steps;
        // The sign of a ramp's value_delta gives its direction.
        const double step = s.value_delta_code * lsb;
        r.value_delta = s.kind == SEGMENT_RAMP_DOWN ? -step : step;
        r.duration = ticks_to_seconds(s.hardware, static_cast<std::int64_t>(s.ramp_steps) * s.duration_ticks);
        r.duration_delta = 0.0;
    } else {
        r.value_delta = delta_code_to_volts(s.hardware, s.value_delta_code);
        r.duration = ticks_to_seconds(s.hardware, s.duration_ticks);
        r.duration_delta = ticks_to_seconds(s.hardware, s.duration_delta_ticks);
        r.ramp_steps = 0;
        r.type = (r.value_delta != 0.0 || r.duration_delta != 0.0) ? PELMORA_SEGMENT_DELTA : PELMORA_SEGMENT_SET;
    }
}

}  // namespace

VcmdSegment VcmdSegment::fromSegment(Hardware* hw, const pelmora_stimulus_segment& record) {
    return convert_record(hw, record, false, 0, 0);
}

VcmdSegment VcmdSegment::fromSegmentEx(Hardware* hw, const pelmora_stimulus_segment_ex& record) {
    return convert_record(hw, record, true, static_cast<unsigned>(record.digital_out), record.slew);
}

void VcmdSegment::toSegment(pelmora_stimulus_segment& record) const { fill_record(*this, record); }

void VcmdSegment::toSegmentEx(pelmora_stimulus_segment_ex& record) const {
    fill_record(*this, record);
    record.digital_out = static_cast<int>(digital_out);
    record.slew = slew;
}

// Tests the segment as it stands in delta iteration i and returns 0 or the first fault found. The
// order decides which error is seen: kind, missing ramp steps, duration, level, then the tests
// peculiar to sets or ramps. verify() translates some of these codes, so the two have to change
// together.
int VcmdSegment::check(int i) const {
    const pelmora_hw_props& p = props_of(hardware);
    const EncodingLimits& enc = encoding_limits(hardware);
    // Limits are inclusive; the comparisons allow for the rounding of
    // code * lsb and ticks * lsb.
    const double tolerance = std::fabs(p.stimulus_value_lsb) * 1e-6;
    const double duration_tolerance = std::fabs(p.stimulus_segment_duration_lsb) * 1e-6;

    if (kind != SEGMENT_SET && !is_ramp(kind)) return PELMORA_ERR_STIMULUS_INVALID_DURATION;
    // A ramp without steps has no duration either; the step count is the fault.
    if (is_ramp(kind) && ramp_steps <= 0) return PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT;

    // A ramp counts all its steps together here, so the property limit applies to the whole ramp
    // while the encoding limit applies to one step.
    const std::int64_t ticks =
        kind == SEGMENT_SET ? set_ticks(*this, i) : static_cast<std::int64_t>(duration_ticks) * ramp_steps;
    const double d = ticks_to_seconds(hardware, ticks);
    // A duration the device encoding cannot hold is a duration fault too.
    const bool too_long_to_encode =
        kind == SEGMENT_SET ? ticks > enc.set_ticks_max : duration_ticks > enc.step_ticks_max;
    // The negated comparison makes NaN fail along with zero and negative durations. A segment of
    // 100 ticks shrinking by 30 per iteration has -20 ticks at i = 4 and is refused here.
    if (!(d > 0.0) || d > p.stimulus_segment_duration_max + duration_tolerance || too_long_to_encode)
        return PELMORA_ERR_STIMULUS_INVALID_DURATION;

    const std::int64_t code = static_cast<std::int64_t>(value_code) + static_cast<std::int64_t>(i) * value_delta_code;
    const double v = getValue(i);
    if (v < p.stimulus_value_min - tolerance || v > p.stimulus_value_max + tolerance)
        return PELMORA_ERR_STIMULUS_INVALID_VALUE;
    // The voltage range does not imply an encodable code: with sign -1 and zero code 512, a level
    // 513 steps above 0 V has code -1.
    if (enc.level_code_max != kUnbounded && (code < 0 || code > enc.level_code_max))
        return PELMORA_ERR_STIMULUS_INVALID_VALUE;

    if (kind == SEGMENT_SET) {
        // The per-iteration change matters only once an iteration applies it.
        if (i > 0 && (value_delta_code < enc.delta_code_min || value_delta_code > enc.delta_code_max))
            return PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA;
        return 0;
    }

    if (ramp_steps <= 0 || ramp_steps > p.stimulus_ramp_steps_max || ramp_steps > enc.ramp_steps_max)
        return PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT;
    const double span = ramp_steps * p.stimulus_ramp_step_size;
    const double end = kind == SEGMENT_RAMP_UP ? v + span : v - span;
    if (end < p.stimulus_value_min - tolerance || end > p.stimulus_value_max + tolerance)
        return PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE;
    if (enc.ramp_codes_sent) {
        // The stream spells out every step from the unmoved start; its last
        // code must fit the code field as the first one does.
        const std::int64_t travel = static_cast<std::int64_t>(ramp_steps - 1) * value_delta_code;
        // The first level sent is the start itself, so n steps move the code n - 1 times: 11 steps
        // of 4 codes up from 2048 end at 2048 - 40 = 2008. Up subtracts because the one model
        // encoded this way has a reversed convention.
        const std::int64_t last = static_cast<std::int64_t>(value_code) + (kind == SEGMENT_RAMP_UP ? -travel : travel);
        if (last < 0 || last > enc.level_code_max) return PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE;
    }

    if (value_delta_code < 0 || value_delta_code > enc.step_code_max) return PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA;
    return 0;
}

// ---------------------------------------------------------------------------
// Vcmd: construction, copies, segments

Vcmd::Vcmd(Hardware* hw)
    : hardware(hw),
      segments(std::make_unique<std::unique_ptr<VcmdSegment>[]>(max_segments)) {}

Vcmd::Vcmd(const Vcmd& other)
    : delta_count(other.delta_count),
      repeat_count(other.repeat_count),
      hardware(other.hardware),
      segments(std::make_unique<std::unique_ptr<VcmdSegment>[]>(max_segments)),
      continuous(other.continuous.load()) {
    copySegmentsFrom(other);
    std::lock_guard<std::mutex> lock(other.ownership_mutex);
    owned.store(other.owned.load());
    claimed_exclusive = other.claimed_exclusive;
    owner_channel_count = other.owner_channel_count;
}

// Takes over segments and ownership without locking, so no other thread may be using the source.
// The source is left without a segment array, which is why freeSegments(), copySegmentsFrom() and
// appendConverted() cope with a null one.
Vcmd::Vcmd(Vcmd&& other) noexcept
    : delta_count(other.delta_count),
      repeat_count(other.repeat_count),
      hardware(other.hardware),
      segments(std::move(other.segments)),
      segment_count(std::exchange(other.segment_count, 0)),
      continuous(other.continuous.load()),
      owned(other.owned.load()),
      owner_thread(other.owner_thread),
      claimed_exclusive(other.claimed_exclusive),
      owner_channel_count(other.owner_channel_count),
      owner_name(std::move(other.owner_name)) {
    // Each object keeps its own mutex; the source is left empty and free.
    other.owned.store(false);
    other.owner_thread = std::thread::id();
    other.claimed_exclusive = false;
    other.owner_channel_count = 0;
    other.owner_name.clear();
}

// Copies the stimulus but not its ownership: a claim on the target survives. The self test is
// essential, since copySegmentsFrom() frees the target's segments before it reads the source's.
Vcmd& Vcmd::operator=(const Vcmd& other) {
    if (this == &other) return *this;
    hardware = other.hardware;
    delta_count = other.delta_count;
    repeat_count = other.repeat_count;
    continuous.store(other.continuous.load());
    copySegmentsFrom(other);
    return *this;
}

// Unlike move construction, this leaves the ownership of both objects as it was.
Vcmd& Vcmd::operator=(Vcmd&& other) noexcept {
    if (this == &other) return *this;
    hardware = other.hardware;
    delta_count = other.delta_count;
    repeat_count = other.repeat_count;
    continuous.store(other.continuous.load());
    freeSegments();
    segments = std::move(other.segments);
    segment_count = std::exchange(other.segment_count, 0);
    return *this;
}

Vcmd::~Vcmd() = default;

void Vcmd::freeSegments() {
    if (segments) {
        for (int i = 0; i < segment_count; ++i) segments[i].reset();
    }
    segment_count = 0;
}

void Vcmd::copySegmentsFrom(const Vcmd& other) {
    freeSegments();
    if (!segments) segments = std::make_unique<std::unique_ptr<VcmdSegment>[]>(max_segments);
    for (int i = 0; i < other.segment_count; ++i) segments[i] = std::make_unique<VcmdSegment>(*other.segments[i]);
    // Set last, so that an allocation that throws in the loop leaves a count of 0 rather than one
    // covering empty slots.
    segment_count = other.segment_count;
}

bool Vcmd::appendConverted(const VcmdSegment& segment) {
    if (segment_count >= max_segments) return false;
    if (!segments) segments = std::make_unique<std::unique_ptr<VcmdSegment>[]>(max_segments);
    segments[segment_count] = std::make_unique<VcmdSegment>(segment);
    ++segment_count;
    return true;
}

namespace {

// A split first ramp keeps one step fewer; the caller's count is not
// checked yet, so the lowest count stays as it is (verify refuses it).
int one_step_fewer(int steps) { return steps == std::numeric_limits<int>::min() ? steps : steps - 1; }

}  // namespace

// A ramp in first place takes two slots: ten steps up from V become a set at V, then a ramp of
// nine steps starting 4 lsb above V.
bool Vcmd::appendSegment(const pelmora_stimulus_segment& record) {
    if (segment_count >= max_segments) return false;
    if (segment_count == 0 && record.type == PELMORA_SEGMENT_RAMP) {
        // A stimulus begins with a set segment: the ramp's first step becomes one.
        pelmora_stimulus_segment first = record;
        first.type = PELMORA_SEGMENT_SET;
        first.value_delta = 0.0;
        first.ramp_steps = 0;
        appendConverted(VcmdSegment::fromSegment(hardware, first));
        pelmora_stimulus_segment rest = record;
        // A ramp of one step leaves 0 here, which check() refuses as an invalid step count.
        rest.ramp_steps = one_step_fewer(record.ramp_steps);
        // Has to match the fixed step of 4 codes that convert_record() gives plain ramps, or the
        // first step would differ from the rest.
        const double step = 4 * props_of(hardware).stimulus_value_lsb;
        rest.value = record.value + (record.value_delta > 0 ? step : -step);
        return appendConverted(VcmdSegment::fromSegment(hardware, rest));
    }
    return appendConverted(VcmdSegment::fromSegment(hardware, record));
}

// Splits a leading ramp as appendSegment() does, but with the record's own signed step: 5 steps of
// 0.02 V from 0.1 V become a set at 0.1 V and a ramp of 4 steps from 0.12 V. Both parts carry the
// record's digital outputs and slew.
bool Vcmd::appendSegmentEx(const pelmora_stimulus_segment_ex& record) {
    if (segment_count >= max_segments) return false;
    if (segment_count == 0 && record.type == PELMORA_SEGMENT_RAMP) {
        pelmora_stimulus_segment_ex first = record;
        first.type = PELMORA_SEGMENT_SET;
        first.value_delta = 0.0;
        first.ramp_steps = 0;
        appendConverted(VcmdSegment::fromSegmentEx(hardware, first));
        pelmora_stimulus_segment_ex rest = record;
        rest.ramp_steps = one_step_fewer(record.ramp_steps);
        rest.value = record.value + record.value_delta;
        return appendConverted(VcmdSegment::fromSegmentEx(hardware, rest));
    }
    return appendConverted(VcmdSegment::fromSegmentEx(hardware, record));
}

// Goes through the extended record because the plain conversion would set the digital outputs and
// slew to 0.
bool Vcmd::addSegment(int kind, double volts, double seconds, unsigned digital_out, int slew) {
    if (kind != SEGMENT_SET) return false;
    pelmora_stimulus_segment_ex record{};
    record.type = PELMORA_SEGMENT_SET;
    record.value = volts;
    record.duration = seconds;
    record.digital_out = static_cast<int>(digital_out);
    record.slew = slew;
    return appendSegmentEx(record);
}

// Null when i is out of range. The stimulus keeps ownership of the segment, so the pointer must
// not be used after clear() or an assignment to the stimulus.
VcmdSegment* Vcmd::getSegment(int i) {
    return (i < 0 || i >= segment_count) ? nullptr : segments[i].get();
}

const VcmdSegment* Vcmd::getSegment(int i) const {
    return (i < 0 || i >= segment_count) ? nullptr : segments[i].get();
}

// Forgets the hardware as well, so a new one has to be set before segments are appended; ownership
// is left as it is.
void Vcmd::clear() {
    freeSegments();
    hardware = nullptr;
    delta_count = 1;
    repeat_count = 1;
    continuous.store(false);
}

// A negative delta_index counts all delta iterations times the repeats; otherwise one pass of that
// iteration is counted. Seconds are summed and rounded once: two segments of 1.4 ms at a 1 ms
// period give 2.8, hence 3 samples, where rounding each would give 2.
std::uint64_t Vcmd::getSampleCount(double sample_period, int delta_index) const {
    double total = 0.0;
    for (int s = 0; s < segment_count; ++s) {
        if (delta_index < 0) {
            for (int i = 0; i < delta_count; ++i) total += segments[s]->getDuration(i);
        } else {
            total += segments[s]->getDuration(delta_index);
        }
    }
    if (delta_index < 0) total *= repeat_count;
    if (!(sample_period > 0.0)) return 0;
    const std::int64_t count = round_half_up(total / sample_period);
    // A negative total, possible when shrinking durations have not been verified, counts as no
    // samples.
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

// ---------------------------------------------------------------------------
// Verification. The throw-site lines are fixed so that traces keep naming the
// same places.

void Vcmd::verify() const {
    const pelmora_hw_props& p = props_of(hardware);
    const auto fail = [](int line, int code) {
        qdu::throw_traced(__FILE__, line, "verify", static_cast<PELMORA_ERRNUM>(code));
    };
    // The count tests come first because the later ones index the first and last segment and use
    // delta_count - 1 as an iteration.
    if (segment_count < 1 || segment_count > p.max_stimulus_segments)
        fail(1054, PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    if (delta_count < 1 || delta_count > p.stimulus_delta_count_max) fail(1057, PELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT);
    if (repeat_count < 1 || repeat_count > p.stimulus_repeat_count_max)
        fail(1060, PELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT);
    if (segments[0]->kind != SEGMENT_SET || segments[segment_count - 1]->kind != SEGMENT_SET)
        fail(1064, PELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE);
    for (int s = 0; s < segment_count; ++s) {
        if (const int c0 = segments[s]->check(0)) fail(1070, c0);
        // Levels and durations of a set segment change linearly with the iteration, so if the
        // first and the last are in range, those between are too.
        const int cn = segments[s]->check(delta_count - 1);
        // The first iteration has passed by now, so a bad level or duration in the last is blamed
        // on the delta. With 200 ticks, a change of -50 and 5 iterations, the last has 0 ticks: an
        // invalid duration delta.
        if (cn == PELMORA_ERR_STIMULUS_INVALID_VALUE) fail(1075, PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA);
        if (cn == PELMORA_ERR_STIMULUS_INVALID_DURATION) fail(1078, PELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA);
        if (cn != 0) fail(1081, cn);
    }
}

// ---------------------------------------------------------------------------
// Ownership. Trace messages may be written while ownership_mutex is held
// (the trace lock nests inside it, never the other way round).

void Vcmd::claim_ownership(int channel_count, bool exclusive, const std::string& name) {
    // An exclusive claim needs the stimulus free, even of the calling thread's own claim. A shared
    // claim with channels succeeds when it is free or already held by this thread. A count of 0
    // without exclusive changes only the recorded name.
    std::lock_guard<std::mutex> lock(ownership_mutex);
    qdu::trace_message(__FILE__, 1101, "claim_ownership", channel_count, exclusive, "new = (" + name + ")",
                       "old = (" + owner_name + ")");
    // Recorded before any check: a refused claim leaves its name for the trace.
    owner_name = name;
    if (exclusive && owned.load()) {
        qdu::throw_traced(__FILE__, 1107, "claim_ownership", PELMORA_ERR_DEVICE_CONTENTION);
    }
    const std::thread::id self = std::this_thread::get_id();
    if (channel_count > 0 || exclusive) {
        if (!owned.load() || owner_thread == self) {
            owned.store(true);
            owner_thread = self;
            // Once exclusive, a claim stays so through later shared claims of the same thread,
            // until it is released.
            claimed_exclusive = claimed_exclusive || exclusive;
            owner_channel_count = channel_count;
            return;
        }
    }
    if (channel_count != 0) {
        qdu::throw_traced(__FILE__, 1126, "claim_ownership", PELMORA_ERR_DEVICE_CONTENTION);
    }
}

// The caller holds ownership_mutex. An exclusive claim yields only to force. owner_thread keeps
// its old value, which claim_ownership() ignores while owned is false.
void Vcmd::releaseLocked(bool force) {
    qdu::trace_message(__FILE__, 1135, "clear_ownership", force, owner_name);
    if (force || !claimed_exclusive) {
        owned.store(false);
        claimed_exclusive = false;
    }
}

int Vcmd::clear_ownership(bool force) {
    std::lock_guard<std::mutex> lock(ownership_mutex);
    releaseLocked(force);
    return 0;
}

// With a count of 2 the first call only lowers it and the second releases the claim. An exclusive
// claim outlives the count and needs clear_ownership(true).
void Vcmd::decrement_channel_ownership() {
    std::lock_guard<std::mutex> lock(ownership_mutex);
    qdu::trace_message(__FILE__, 1155, "decrement_channel_ownership", owner_channel_count, owner_name);
    --owner_channel_count;
    if (owner_channel_count > 0) return;
    releaseLocked(false);
}

bool Vcmd::get_is_owned() const {
    // Read once so that the traced and the returned answer agree; the lock below is for
    // owner_name.
    const bool result = owned.load();
    std::lock_guard<std::mutex> lock(ownership_mutex);
    qdu::trace_message(__FILE__, 1149, "get_is_owned", result, owner_name);
    return result;
}

// ---------------------------------------------------------------------------
// Device encodings

namespace {

constexpr int kTableEntries = 64;  // entries per page of tables A and B

// The value shifted up one bit, with bit 0 set for a positive slew: 3 gives 7, 0 gives 0, -1 gives
// 0xFE.
std::uint32_t slew_byte(int slew) {
    const std::uint32_t s = static_cast<std::uint32_t>(slew);
    return (s * 2 + (slew > 0 ? 1 : 0)) & 0xFF;
}

// Korval Plus wires the two low slew bits the other way round.
int device_slew(const Hardware* hw, int slew) {
    if (model_of(hw) != PELMORA_HW_MODEL_KORVAL_PLUS) return slew;
    // Swaps bits 0 and 1 and drops the rest: 1 becomes 2, 2 becomes 1, 3 stays 3.
    return ((slew & 1) << 1) | ((slew >> 1) & 1);
}

// Holds the low parts of the fields; table_b_segment() writes the rest. A ramp up from code 0x812
// with 100 steps of 5 ticks gives 12 38 59 01: shape 3 sits in bits 4 and 5 of the second byte,
// the step count splits into 0 (low two bits) and 25, the ticks into 1 and 1.
void table_a_segment(std::vector<unsigned char>& out, const VcmdSegment& s) {
    if (is_ramp(s.kind)) {
        const std::uint32_t shape = s.kind == SEGMENT_RAMP_UP ? 3 : 2;
        put_entry(out, bits(s.value_code, 0, 8), bits(s.value_code, 8, 4) | shape << 4 | bits(s.ramp_steps, 0, 2) << 6,
                  bits(s.ramp_steps, 2, 6) | bits(s.duration_ticks, 0, 2) << 6, bits(s.duration_ticks, 2, 8));
    } else {
        // Only the low 16 bits of the ticks fit here: of 70000 = 0x11170 this entry takes 70 11
        // and table B the remaining 01 00.
        put_entry(out, bits(s.value_code, 0, 8), bits(s.value_code, 8, 4), bits(s.duration_ticks, 0, 8),
                  bits(s.duration_ticks, 8, 8));
    }
}

void table_a_delta(std::vector<unsigned char>& out, const VcmdSegment& s) {
    // A ramp's value_delta_code is its step size, not a change per iteration, so it must not reach
    // the delta page.
    if (is_ramp(s.kind)) return put_entry(out, 0, 0, 0, 0);
    put_entry(out, bits(s.value_delta_code, 0, 8), bits(s.value_delta_code, 8, 4), bits(s.duration_delta_ticks, 0, 8),
              bits(s.duration_delta_ticks, 8, 8));
}

void table_b_segment(std::vector<unsigned char>& out, const VcmdSegment& s) {
    const std::uint32_t digital = s.digital_out & 0xFF;
    const std::uint32_t slew = slew_byte(device_slew(s.hardware, s.slew));
    if (is_ramp(s.kind)) {
        // Adds step count bits 8 to 13 and tick bits 10 to 15, for which table A has no room.
        // 0x1234 steps of 0x0C05 ticks with step code 4 end in 24 0D.
        put_entry(out, digital, slew, bits(s.value_delta_code, 0, 4) | bits(s.ramp_steps, 8, 4) << 4,
                  bits(s.ramp_steps, 12, 2) | bits(s.duration_ticks, 10, 6) << 2);
    } else {
        put_entry(out, digital, slew, bits(s.duration_ticks, 16, 8), bits(s.duration_ticks, 24, 8));
    }
}

void table_b_delta(std::vector<unsigned char>& out, const VcmdSegment& s) {
    if (is_ramp(s.kind)) return put_entry(out, 0, 0, 0, 0);
    put_entry(out, s.digital_out & 0xFF, slew_byte(s.slew), bits(s.duration_delta_ticks, 16, 8),
              bits(s.duration_delta_ticks, 24, 8));
}

using EntryWriter = void (*)(std::vector<unsigned char>&, const VcmdSegment&);

// Four pages of 64 four-byte entries: segments, deltas, segments again, zeros.
void encode_table(std::vector<unsigned char>& out, const Vcmd& vcmd, EntryWriter segment_entry,
                  EntryWriter delta_entry) {
    // The result has a fixed size of 1024 bytes and an entry's place is its segment index, so
    // unused places are filled with zeros rather than left out.
    out.clear();
    out.reserve(4 * 4 * kTableEntries);
    const int n = std::min(vcmd.getSegmentCount(), kTableEntries);
    for (EntryWriter page : {segment_entry, delta_entry, segment_entry}) {
        for (int i = 0; i < kTableEntries; ++i) {
            if (i < n) {
                page(out, *vcmd.getSegment(i));
            } else {
                put_entry(out, 0, 0, 0, 0);
            }
        }
    }
    out.insert(out.end(), 4 * kTableEntries, 0);
}

constexpr std::int64_t kHoldMax = 0x3FFFFFFF;

// One level of the word stream: a value record, then hold records for the
// remaining ticks.
void stream_level(std::vector<unsigned char>& out, std::int64_t code, std::int64_t ticks, std::uint32_t digital) {
    if (ticks <= 0) return;
    // The top four bits of this first word stay 0, which sets a value record apart from a hold
    // (0x4000) and the end word (0x8000).
    put_le16(out, bits(code, 0, 12));
    // Digital outputs are split: the upper four bits go out as they are, the lower four negated.
    // For 0x21 the two words are 0x2000 and 0xF000.
    put_le16(out, bits(digital, 4, 4) << 12);
    put_le16(out, ((0u - 16u * digital) & 0xFF) << 8);
    std::int64_t rest = ticks - 1;
    while (rest > kHoldMax - 1) {
        put_le16(out, 0x4000 + bits(kHoldMax, 16, 14));
        put_le16(out, bits(kHoldMax, 0, 16));
        rest -= kHoldMax;
    }
    if (rest > 1) {
        const std::int64_t k = rest - 1;
        put_le16(out, 0x4000 + bits(k, 16, 14));
        put_le16(out, bits(k, 0, 16));
    }
}

}  // namespace

void Vcmd::encodeTableA(std::vector<unsigned char>& out) const {
    encode_table(out, *this, table_a_segment, table_a_delta);
}

void Vcmd::encodeTableB(std::vector<unsigned char>& out) const {
    encode_table(out, *this, table_b_segment, table_b_delta);
}

// Segments whose low 16 tick bits are 0 are skipped and nothing is padded, so the length varies.
// The first pass only sizes the reservation. Entries have the layout of a set segment in table A.
void Vcmd::encodeCompactTable(std::vector<unsigned char>& out) const {
    int entries = 0;
    for (int i = 0; i < segment_count; ++i) {
        if (bits(segments[i]->duration_ticks, 0, 16) != 0) ++entries;
    }
    out.clear();
    out.reserve(4 * static_cast<std::size_t>(entries));
    for (int i = 0; i < segment_count; ++i) {
        const VcmdSegment& s = *segments[i];
        if (bits(s.duration_ticks, 0, 16) == 0) continue;
        put_entry(out, bits(s.value_code, 0, 8), bits(s.value_code, 8, 4), bits(s.duration_ticks, 0, 8),
                  bits(s.duration_ticks, 8, 8));
    }
}

// Writes out the levels with repeats outermost, then delta iterations, then segments. Without
// with_deltas only the base iteration is sent. A stimulus without segments gives empty output,
// without even the end word.
void Vcmd::encodeForStream(std::vector<unsigned char>& out, bool with_repeats, bool with_deltas,
                           double offset_volts) const {
    out.clear();
    if (segment_count == 0) return;
    // As a difference of two codes the offset carries the model's sign and no zero code: with an
    // lsb of 0.01 V, 0.1 V on a reversed model is 2038 - 2048 = -10.
    const std::int64_t offset =
        static_cast<std::int64_t>(volts_to_code(hardware, offset_volts)) - volts_to_code(hardware, 0.0);
    const int repeats = with_repeats ? repeat_count : 1;
    const int iterations = with_deltas ? delta_count : 1;
    for (int r = 0; r < repeats; ++r) {
        for (int j = 0; j < iterations; ++j) {
            for (int i = 0; i < segment_count; ++i) {
                const VcmdSegment& s = *segments[i];
                if (s.kind == SEGMENT_SET) {
                    stream_level(out, s.value_code + static_cast<std::int64_t>(j) * s.value_delta_code + offset,
                                 set_ticks(s, j), s.digital_out);
                } else if (is_ramp(s.kind)) {
                    // Codes fall as levels rise on the stream's reversed convention.
                    const std::int64_t code_step = s.value_delta_code;
                    const std::int64_t step = s.kind == SEGMENT_RAMP_UP ? -code_step : code_step;
                    std::int64_t m = s.value_code + offset;
                    // The start level is the first step: three steps of 4 codes up from 2048 give
                    // 2048, 2044, 2040. Ramps do not change with j.
                    for (int k = 0; k < s.ramp_steps; ++k) {
                        stream_level(out, m, s.duration_ticks, s.digital_out);
                        m += step;
                    }
                }
            }
        }
    }
    put_le16(out, 0x8000);
}

}  // namespace DariduzUVO
