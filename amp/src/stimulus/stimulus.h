// Stimulus model of PelmoraAmp: segments in DAC codes and clock ticks, the
// stimulus container with its verification, its ownership by the library's
// users, and its encodings for the devices.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelmora_amp.h"

namespace DariduzUVO {

class Hardware;

// Add 0.5, then round down: the nearest integer, halves up (2.5 gives 3,
// -2.5 gives -2, -2.7 gives -3). Every conversion from volts and seconds to
// codes and ticks uses it, so that a level of either sign plays its nearest code.
// Saturates at the range of the result; NaN gives 0.
std::int64_t round_half_up(double value);

// round_half_up, saturated to the 32-bit fields of a segment.
std::int32_t round_half_up_int(double value);

enum VcmdSegmentKind : int {
    SEGMENT_SET = 1,        // a level held for a duration
    SEGMENT_RAMP_UP = 2,    // equal steps up from value_code
    SEGMENT_RAMP_DOWN = 3,  // equal steps down from value_code
};

// One segment of a stimulus, in DAC codes and ticks of the stimulus clock of
// its amplifier. A plain record, copied word for word.
struct VcmdSegment {
    Hardware* hardware = nullptr;  // whose properties the conversions read; not owned
    VcmdSegmentKind kind = SEGMENT_SET;
    std::int32_t duration_ticks = 0;        // for a ramp: one step
    std::int32_t duration_delta_ticks = 0;  // per delta iteration (set segments)
    std::int32_t value_code = 0;            // for a ramp: its first step
    std::int32_t value_delta_code = 0;      // set: per delta iteration; ramp: per step (>= 0)
    std::int32_t ramp_steps = 0;
    std::uint32_t digital_out = 0;  // bit i = digital output i
    std::int32_t slew = 0;          // slew-rate choice index

    void setValue(double volts);
    // Level in volts at delta iteration i (for a ramp: its start moved by i steps).
    double getValue(int i) const;
    int getValueCode() const { return value_code; }
    // Seconds at delta iteration i; a ramp gives its whole duration.
    double getDuration(int i) const;
    // A set segment; the delta fields and ramp_steps keep what they held.
    void assignSet(Hardware* hw, double volts, double seconds, unsigned digital_out, int slew);

    static VcmdSegment fromSegment(Hardware* hw, const pelmora_stimulus_segment& record);
    static VcmdSegment fromSegmentEx(Hardware* hw, const pelmora_stimulus_segment_ex& record);
    void toSegment(pelmora_stimulus_segment& record) const;
    void toSegmentEx(pelmora_stimulus_segment_ex& record) const;

    // 0, or the stimulus error code of delta iteration i.
    int check(int i) const;
};

// One stimulus of an amplifier: up to 256 segments, played delta_count times
// with per-iteration changes, the whole repeated repeat_count times.
class Vcmd {
public:
    static constexpr int max_segments = 256;

    explicit Vcmd(Hardware* hardware = nullptr);
    // Copies the stimulus and owned / claimed_exclusive / owner_channel_count;
    // the copy gets its own mutex, no owner thread and an empty owner name.
    Vcmd(const Vcmd& other);
    // Takes everything over, ownership included; the source is left empty
    // and free, with its own mutex, so its ownership calls stay safe.
    Vcmd(Vcmd&& other) noexcept;
    // Takes over the stimulus; the target's ownership stays as it was.
    Vcmd& operator=(const Vcmd& other);
    Vcmd& operator=(Vcmd&& other) noexcept;
    ~Vcmd();

    // False, and nothing changes, when 256 segments are held.
    bool appendSegment(const pelmora_stimulus_segment& record);
    bool appendSegmentEx(const pelmora_stimulus_segment_ex& record);
    // Only kind SEGMENT_SET; false for any other kind or a full stimulus.
    bool addSegment(int kind, double volts, double seconds, unsigned digital_out, int slew);

    int getSegmentCount() const { return segment_count; }
    VcmdSegment* getSegment(int i);
    const VcmdSegment* getSegment(int i) const;
    Hardware* getHardware() const { return hardware; }

    void setContinuous(bool value) { continuous.store(value); }
    bool isContinuous() const { return continuous.load(); }

    // Samples of one delta iteration, or of the whole stimulus (all iterations
    // and repeats) when delta_index < 0.
    std::uint64_t getSampleCount(double sample_period, int delta_index) const;

    // Returns normally or throws a PELMORA_ERR_STIMULUS_ code; changes nothing.
    void verify() const;

    // Frees the segments and forgets the hardware; counts back to 1, not
    // continuous. Ownership is untouched.
    void clear();

    // Ownership: users claim a stimulus before they change or play it.
    // Throws PELMORA_ERR_DEVICE_CONTENTION when the claim collides.
    void claim_ownership(int channel_count, bool exclusive, const std::string& owner_name);
    // Ends a plain claim; an exclusive claim ends only when forced. Returns 0.
    int clear_ownership(bool force);
    // One channel of a plain claim has finished; the last one releases.
    void decrement_channel_ownership();
    bool get_is_owned() const;

    // Device encodings; each empties (or resizes) out first. They read the
    // stimulus and its hardware only and check nothing: verify first.
    void encodeTableA(std::vector<unsigned char>& out) const;
    void encodeTableB(std::vector<unsigned char>& out) const;
    void encodeCompactTable(std::vector<unsigned char>& out) const;
    void encodeForStream(std::vector<unsigned char>& out, bool with_repeats, bool with_deltas,
                         double offset_volts) const;

    int delta_count = 1;   // set directly by its users
    int repeat_count = 1;  // set directly by its users

private:
    void copySegmentsFrom(const Vcmd& other);
    void freeSegments();
    bool appendConverted(const VcmdSegment& segment);
    void releaseLocked(bool force);  // caller holds ownership_mutex

    Hardware* hardware = nullptr;
    std::unique_ptr<std::unique_ptr<VcmdSegment>[]> segments;  // max_segments entries
    int segment_count = 0;
    std::atomic<bool> continuous{false};

    mutable std::mutex ownership_mutex;  // each object's own; never moved
    std::atomic<bool> owned{false};
    std::thread::id owner_thread;
    bool claimed_exclusive = false;
    int owner_channel_count = 0;
    std::string owner_name;  // trace text; guarded by ownership_mutex
};

}  // namespace DariduzUVO
