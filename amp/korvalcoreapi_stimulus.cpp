// Exported functions of PelmoraAmp: stimuli, holding levels, slew, steering,
// zap, streaming and the stimulus callback.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api_frame.h"
#include "pelmora_amp.h"
#include "src/stimulus/stimulus.h"

using namespace DariduzUVO;

namespace {

// A stimulus holds at most this many segments; more records are refused
// without reading them.
constexpr int record_limit = Vcmd::max_segments + 1;

// Limits how many records the trace is given, since it runs before the helper has looked at the
// count. A count of 1000000 is cut to record_limit.
template <typename Segment>
qdu::trace_array<Segment> traced(const Segment* segments, int count) {
    return {segments, std::min(count, record_limit)};
}

// These overloads let the templates below serve both record layouts: the type of the record picks
// the Vcmd or VcmdSegment method. A further layout needs one append and one convert, plus the four
// fields requireFiniteRecord reads.
bool append(Vcmd& v, const pelmora_stimulus_segment& record) { return v.appendSegment(record); }
bool append(Vcmd& v, const pelmora_stimulus_segment_ex& record) { return v.appendSegmentEx(record); }
void convert(const VcmdSegment& s, pelmora_stimulus_segment& record) { s.toSegment(record); }
void convert(const VcmdSegment& s, pelmora_stimulus_segment_ex& record) { s.toSegmentEx(record); }

// Finds the hardware for h and guarantees an index from 0 to nstimuli - 1. The parameter function
// is the __func__ of the exported caller, handed to api::fail so that the failure carries that
// name and not the helper's.
Hardware& withStimulus(int h, int index, const char* function) {
    // A negative index can be refused without the hardware, so it is reported ahead of a bad
    // handle; the upper bound needs hw_props and has to wait.
    if (index < 0) api::fail(__LINE__, function, PELMORA_ERR_INVALID_STIMULUS);
    Hardware& hw = api::checkHandle(h);
    if (index >= hw.hw_props.nstimuli) api::fail(__LINE__, function, PELMORA_ERR_INVALID_STIMULUS);
    return hw;
}

// Refuses a record with a NaN or infinite number, before anything converts it,
// with the code of the field.
template <typename Segment>
void requireFiniteRecord(const Segment& record, const char* function) {
    // The fields are tested in a fixed order, so a record with several bad numbers reports the
    // first: value, then value_delta, duration and duration_delta.
    if (!std::isfinite(record.value)) api::fail(__LINE__, function, PELMORA_ERR_STIMULUS_INVALID_VALUE);
    if (!std::isfinite(record.value_delta)) api::fail(__LINE__, function, PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA);
    if (!std::isfinite(record.duration)) api::fail(__LINE__, function, PELMORA_ERR_STIMULUS_INVALID_DURATION);
    if (!std::isfinite(record.duration_delta))
        api::fail(__LINE__, function, PELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA);
}

// The stimulus of the records with its counts, verified. Records beyond what
// a stimulus holds make the segment count invalid.
template <typename Segment>
Vcmd buildStimulus(Hardware& hw, const Segment* segments, int segment_count, int delta_count, int repeat_count,
                   const char* function) {
    // Works on a local Vcmd, so a failure at any step leaves the stored stimulus alone. A
    // segment_count of zero or less reads no records and leaves the verdict to verify().
    Vcmd v(&hw);
    // Reading one record more than a stimulus holds is enough for append to refuse it, and it
    // bounds the reads from the caller's array. If max_segments were 100, a count of 250 would
    // read 101 records.
    const int count = std::min(segment_count, record_limit);
    // Runs over all the records before the first append, so a NaN in any record that is read is
    // reported in preference to a wrong segment count.
    for (int i = 0; i < count; ++i) requireFiniteRecord(segments[i], function);
    bool refused = false;
    for (int i = 0; i < count; ++i) refused |= !append(v, segments[i]);
    // This compares the count as the caller gave it, not the shortened one, with the limit of this
    // hardware, which may be lower than what a Vcmd can hold.
    if (refused || segment_count > hw.hw_props.max_stimulus_segments)
        api::fail(__LINE__, function, PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    v.delta_count = delta_count;
    v.repeat_count = repeat_count;
    // The counts must be set before this call, because verify() checks the stimulus as a whole,
    // and the delta and repeat counts are part of it.
    v.verify();
    return v;
}

// Claims the stored stimulus, builds and verifies a new one from the records, then hands it to
// setVcmd. Since setVcmd comes last, refused records never reach it.
template <typename Segment>
int pelmora_stimulus_set_helper(const char* function, int h, const Segment* segments, int segment_count,
                                int delta_count, int repeat_count, int index) {
    API_TRY
        if (!segments) api::fail(__LINE__, function, PELMORA_ERR_ARGUMENT_POINTER_NULL);
        Hardware& hw = withStimulus(h, index, function);
        Vcmd& stored = hw.getStimulus(index);
        // The text names the claimant; for index 2 it reads "setVcmd(2)".
        stored.claim_ownership(0, true, "setVcmd(" + std::to_string(index) + ")");
        // The claim ends with the call, whatever happens after it.
        struct Release {
            // The guard is created only after claim_ownership has returned. If the claim itself
            // throws, no guard exists and nothing is released, so a claim held by another caller
            // is not cleared by mistake.
            Vcmd& v;
            ~Release() { v.clear_ownership(true); }
        } release{stored};
        const Vcmd v = buildStimulus(hw, segments, segment_count, delta_count, repeat_count, function);
        hw.setVcmd(v, index);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Copies up to segments_max records out and reports the full stored count. With 5 segments stored
// and room for 3, the caller gets 3 records and *segments_in_stimulus is 5. A null segments is
// accepted when segments_max is 0 or less, which lets a caller ask for the count first and then
// allocate.
template <typename Segment>
int pelmora_stimulus_get_helper(const char* function, int h, Segment* segments, int segments_max,
                                int* segments_in_stimulus, int* delta_count, int* repeat_count, int index) {
    API_TRY
        if (!segments_in_stimulus || !delta_count || !repeat_count || (!segments && segments_max > 0))
            api::fail(__LINE__, function, PELMORA_ERR_RETURN_POINTER_NULL);
        Hardware& hw = withStimulus(h, index, function);
        // Taking one copy means that the count, the records and the delta and repeat counts are
        // all read from the same object.
        const Vcmd v(hw.getStimulus(index));
        const int stored = v.getSegmentCount();
        // The clamp turns a negative segments_max into 0 and keeps a large one from asking for
        // segments that are not stored.
        std::vector<Segment> records(static_cast<std::size_t>(std::clamp(segments_max, 0, stored)));
        // Conversion goes into a temporary vector, so an exception on the way leaves the caller's
        // buffer and the three counts untouched.
        for (std::size_t i = 0; i < records.size(); ++i) convert(*v.getSegment(static_cast<int>(i)), records[i]);
        // With no records this copies nothing, which is why segments may be null here.
        std::copy(records.begin(), records.end(), segments);
        *segments_in_stimulus = stored;
        *delta_count = v.delta_count;
        *repeat_count = v.repeat_count;
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

void checkSamplePeriod(double sample_period, const char* function) {
    // Written as a negated comparison because NaN fails every comparison: !(NaN > 0.0) is true, so
    // NaN is refused along with zero and negative periods. isfinite then catches positive
    // infinity.
    if (!(sample_period > 0.0) || !std::isfinite(sample_period))
        api::fail(__LINE__, function, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

// The samples of the records at sample_period; 0 after a reported failure.
template <typename Segment>
unsigned long long pelmora_stimulus_sample_count_helper(const char* function, int h, const Segment* segments,
                                                        int segment_count, int delta_count, int repeat_count,
                                                        double sample_period) {
    // A plain try takes the place of API_TRY and API_CATCH because the result is a count and not
    // an error code. The failure is reported under h, and the caller sees 0.
    try {
        if (!segments) api::fail(__LINE__, function, PELMORA_ERR_ARGUMENT_POINTER_NULL);
        Hardware& hw = api::checkHandle(h);
        checkSamplePeriod(sample_period, function);
        // The records pass the same checks as in pelmora_stimulus_set_helper, so a stimulus
        // refused there for its records or counts is not counted here either. Nothing is claimed
        // or stored.
        const Vcmd v = buildStimulus(hw, segments, segment_count, delta_count, repeat_count, function);
        return v.getSampleCount(sample_period, -1);
    } catch (...) {
        api::report_current_exception(h);
        return 0;
    }
}

int saturated(unsigned long long count) {
    // The comparison is made in unsigned long long, before the cast, so the cast cannot overflow.
    // With a 32-bit int, 3000000000 becomes 2147483647. The explicit template argument is needed
    // because the two operands differ in type.
    return static_cast<int>(std::min<unsigned long long>(count, std::numeric_limits<int>::max()));
}

}  // namespace

PELMORA_API int pelmora_stimulus_set(int h, const pelmora_stimulus_segment* segments, int segment_count,
                                     int delta_count, int repeat_count, int index) {
    // traced() puts the records themselves into the trace, where the get functions pass only the
    // pointer, as their buffer is still to be filled.
    API_TRACE("h, expanded_segments, delta_count, repeat_count, index", h, traced(segments, segment_count),
              delta_count, repeat_count, index);
    // The record type selects the helper instance, and __func__ must be passed from here, because
    // inside the helper it would give the helper's name.
    return pelmora_stimulus_set_helper(__func__, h, segments, segment_count, delta_count, repeat_count, index);
}

PELMORA_API int pelmora_stimulus_set_ex(int h, const pelmora_stimulus_segment_ex* segments, int segment_count,
                                        int delta_count, int repeat_count, int index) {
    API_TRACE("h, expanded_segments, delta_count, repeat_count, index", h, traced(segments, segment_count),
              delta_count, repeat_count, index);
    return pelmora_stimulus_set_helper(__func__, h, segments, segment_count, delta_count, repeat_count, index);
}

PELMORA_API int pelmora_stimulus_get(int h, pelmora_stimulus_segment* segments, int segments_max,
                                     int* segments_in_stimulus, int* delta_count, int* repeat_count, int index) {
    API_TRACE("h, segments, segments_max, segments_in_stimulus", h, segments, segments_max, segments_in_stimulus);
    return pelmora_stimulus_get_helper(__func__, h, segments, segments_max, segments_in_stimulus, delta_count,
                                       repeat_count, index);
}

PELMORA_API int pelmora_stimulus_get_ex(int h, pelmora_stimulus_segment_ex* segments, int segments_max,
                                        int* segments_in_stimulus, int* delta_count, int* repeat_count, int index) {
    API_TRACE("h, segments, segments_max, segments_in_stimulus", h, segments, segments_max, segments_in_stimulus);
    return pelmora_stimulus_get_helper(__func__, h, segments, segments_max, segments_in_stimulus, delta_count,
                                       repeat_count, index);
}

PELMORA_API unsigned long long pelmora_stimulus_sample_count(int h, const pelmora_stimulus_segment* segments,
                                                             int segment_count, int delta_count, int repeat_count,
                                                             double sample_period) {
    API_TRACE("h, segments, segment_count, delta_count, repeat_count, sample_period", h, segments, segment_count,
              delta_count, repeat_count, sample_period);
    return pelmora_stimulus_sample_count_helper(__func__, h, segments, segment_count, delta_count, repeat_count,
                                                sample_period);
}

PELMORA_API unsigned long long pelmora_stimulus_sample_count_ex(int h, const pelmora_stimulus_segment_ex* segments,
                                                                int segment_count, int delta_count,
                                                                int repeat_count, double sample_period) {
    API_TRACE("h, segments, segment_count, delta_count, repeat_count, sample_period", h, segments, segment_count,
              delta_count, repeat_count, sample_period);
    return pelmora_stimulus_sample_count_helper(__func__, h, segments, segment_count, delta_count, repeat_count,
                                                sample_period);
}

// The partial counts give the first sweep: one delta iteration, no repeats.
PELMORA_API int pelmora_stimulus_sample_count_partial(int h, const pelmora_stimulus_segment* segments,
                                                      int segment_count, int delta_iteration, double sample_period) {
    API_TRACE("h, segments, segment_count, delta_iteration, sample_period", h, segments, segment_count,
              delta_iteration, sample_period);
    // The count is computed in unsigned long long and saturated to fit the int result, so a very
    // long sweep gives the largest int and not a negative number. A failure still gives 0.
    return saturated(pelmora_stimulus_sample_count_helper(__func__, h, segments, segment_count, 1, 1, sample_period));
}

PELMORA_API int pelmora_stimulus_sample_count_partial_ex(int h, const pelmora_stimulus_segment_ex* segments,
                                                         int segment_count, int delta_iteration,
                                                         double sample_period) {
    API_TRACE("h, segments, segment_count, delta_iteration, sample_period", h, segments, segment_count,
              delta_iteration, sample_period);
    return saturated(pelmora_stimulus_sample_count_helper(__func__, h, segments, segment_count, 1, 1, sample_period));
}

// Counts a stimulus already held by the hardware, so no records are passed or verified. As in the
// helper for records, a failure is reported and gives 0.
PELMORA_API unsigned long long pelmora_stimulus_index_sample_count(int h, int index, double sample_period) {
    API_TRACE("h, index, sample_period", h, index, sample_period);
    try {
        Hardware& hw = api::checkHandle(h);
        // The handle comes first here, so a bad handle is reported ahead of a negative index, the
        // reverse of withStimulus.
        if (index < 0 || index >= hw.hw_props.nstimuli) API_THROW(PELMORA_ERR_INVALID_STIMULUS);
        checkSamplePeriod(sample_period, __func__);
        return hw.getStimulusSampleCount(index, sample_period);
    } catch (...) {
        api::report_current_exception(h);
        return 0;
    }
}

PELMORA_API int pelmora_stimulus_set_hold(int h, double value, int index) {
    API_TRACE("h, value, index", h, value, index);
    API_TRY
        Hardware& hw = withStimulus(h, index, __func__);
        // Has to precede the range test: NaN and infinity would fail that test too, but as values
        // out of range.
        API_REQUIRE_FINITE(value);
        // Both limits inclusive, widened by 1e-14 V; NaN is outside.
        const bool inside = value + 1e-14 >= hw.hw_props.stimulus_value_min &&
                            value - 1e-14 <= hw.hw_props.stimulus_value_max;
        // With limits of -1 and 1, a value of 1 + 5e-15 passes and 1 + 2e-14 is refused. The
        // margin absorbs rounding in a value the caller computed.
        if (!inside) API_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        // The value goes on as given; one that passed only through the margin is not pulled back
        // to the limit.
        hw.setStimulusHold(value, index);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// The code returned by setSlew is the result of the call, so a refusal can arrive as a return
// value as well as through API_CATCH.
PELMORA_API int pelmora_stimulus_set_slew(int h, int choice, int index) {
    API_TRACE("h, choice, index", h, choice, index);
    API_TRY
        return api::checkHandle(h).setSlew(choice, index);
    API_CATCH(h)
}

// steerStimulus gives no code that is used here: a normal return counts as success, and a failure
// has to arrive as an exception.
PELMORA_API int pelmora_stimulus_steer(int h, int stimulus_index, int destination_index, bool enable) {
    API_TRACE("h, stimulus_index, destination_index, enable", h, stimulus_index, destination_index, enable);
    API_TRY
        api::checkHandle(h).steerStimulus(stimulus_index, destination_index, enable);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_stimulus_zap(int h, double duration, double amplitude, int* channel_list, int channel_count) {
    API_TRACE("h, duration, amplitude, channel_list, channel_count", h, duration, amplitude, channel_list,
              channel_count);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        API_REQUIRE_FINITE(duration, amplitude);
        // A list names each channel at most once.
        if (channel_count < 0 || channel_count > hw.getChannelCount()) API_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        // Null is accepted for an empty list only, since the loop below then reads nothing.
        if (channel_count > 0 && !channel_list) API_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
        // The whole list is checked before doZap starts, so one bad entry stops the call before
        // any channel is zapped. With 4 channels, {0, 4} is refused because of the 4.
        for (int i = 0; i < channel_count; ++i) {
            if (channel_list[i] < 0 || channel_list[i] >= hw.getChannelCount()) API_THROW(PELMORA_ERR_INVALID_CHANNEL);
        }
        // The order of the two numbers changes here: the export takes duration and then amplitude,
        // doZap takes amplitude first. Both are doubles, so the compiler would not notice a swap.
        hw.doZap(amplitude, duration, channel_list, channel_count);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

namespace {

// Shared by the two streaming calls that take samples. A size of 0 is allowed, with or without a
// buffer; a negative size is refused first, whatever data is.
void checkStream(const short* data, int size, const char* function) {
    if (size < 0) api::fail(__LINE__, function, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    if (size > 0 && !data) api::fail(__LINE__, function, PELMORA_ERR_ARGUMENT_POINTER_NULL);
}

}  // namespace

PELMORA_API int pelmora_stimulus_stream_initialize(int h, short* data, int size) {
    API_TRACE("h, data, size", h, data, size);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // Follows checkHandle, so a bad handle is reported ahead of a bad buffer.
        checkStream(data, size, __func__);
        hw.stimulusStreamInitialize(data, size);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_stimulus_stream_write(int h, short* data, int size) {
    API_TRACE("h, data, size", h, data, size);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        checkStream(data, size, __func__);
        hw.stimulusStreamWrite(data, size);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_stimulus_stream_end(int h) {
    API_TRACE("h", h);
    API_TRY
        api::checkHandle(h).stimulusStreamEnd();
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_stimulus_set_callback(int h, pelmora_stimulus_callback f) {
    API_TRACE("h, f", h, f);
    API_TRY
        api::checkHandle(h).stimulus_callback.store(f);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}
