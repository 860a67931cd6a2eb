// Exported functions of PelmoraAmp: acquisition control and acquisition data.
#include <cstdint>
#include <sstream>
#include <string>

#include "api_frame.h"
#include "pelmora_amp.h"

using namespace DariduzUVO;

namespace {

// Returns the hardware of h once channel is known to lie in 0..getChannelCount()-1. A negative
// channel is refused before the handle is looked at, so channel -1 on a closed handle gives
// PELMORA_ERR_INVALID_CHANNEL and not a handle error. The caller passes its own __func__, so that
// the failure names the exported function rather than this helper.
Hardware& withChannel(int h, int channel, const char* function) {
    if (channel < 0) api::fail(__LINE__, function, PELMORA_ERR_INVALID_CHANNEL);
    Hardware& hw = api::checkHandle(h);
    if (channel >= hw.getChannelCount()) api::fail(__LINE__, function, PELMORA_ERR_INVALID_CHANNEL);
    return hw;
}

// The smallest multiplier is 1; 0 and negative values are refused here, before the hardware is
// asked to start anything.
void checkMultiplier(int sample_period_multiplier, const char* function) {
    if (sample_period_multiplier < 1) api::fail(__LINE__, function, PELMORA_ERR_INVALID_SAMPLE_PERIOD);
}

// "thread_id = <id>\tpelmora_acquire_start_stimuli(h, [i,j], start, continuous, m);"
void traceStartStimuli(int h, const int* indices, int count, bool start, bool continuous, int multiplier) {
    if (!api::tracing()) return;
    std::ostringstream line = qdu::text_stream();
    line << "thread_id = " << qdu::thread_id_text() << "\tpelmora_acquire_start_stimuli(" << h << ", [";
    // A null array prints as an empty list, since the trace is written before the arguments are
    // checked. Indices {0, 2} print as [0,2]: the comma is left out before the first.
    for (int i = 0; indices && i < count; ++i) line << (i ? "," : "") << indices[i];
    line << "], " << qdu::value_text(start) << ", " << qdu::value_text(continuous) << ", " << multiplier << ");\n";
    std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex);
    // Tested again under the lock, because tracing may have been switched off since the check at
    // the top. The flush hands the line over before the call goes on, so it is not lost if the
    // process then dies.
    if (qdu::trace_file.is_open()) qdu::trace_file << line.str() << std::flush;
}

}  // namespace

PELMORA_API int pelmora_acquire_start(int h, int sample_period_multiplier, bool continuous, bool start_stimuli,
                                      bool continuous_stimuli, bool start_on_trigger) {
    API_TRACE("h, sample_period_multiplier, continuous, start_stimuli, continuous_stimuli, start_on_trigger", h,
              sample_period_multiplier, continuous, start_stimuli, continuous_stimuli, start_on_trigger);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // Refused before a running acquisition is touched.
        checkMultiplier(sample_period_multiplier, __func__);
        api::checkNotStoppingOwnCallback(hw, __func__);
        // A stop made while the start waits for the channels (behind a
        // calibration or a switch of user configuration) ends the start, which
        // then returns as one that a stop met in its trigger wait does.
        const std::uint64_t stops_before = hw.stopCount();
        // Waits for the channels unless the stop count has moved on from stops_before. The count
        // must be read before this wait: read afterwards, it would already include a stop made
        // during the wait, and the acquisition would start in spite of it.
        const auto channels = hw.useChannelsUnlessStopped(stops_before);
        if (!channels.owns_lock()) return PELMORA_ERR_OK;
        const ActivityClaim starting(hw, Hardware::Activity::Start);
        hw.startAcquire(sample_period_multiplier, continuous, start_stimuli, continuous_stimuli, start_on_trigger,
                        false);
        // A stop that came in before the device was started, and so found
        // nothing to stop, ends the acquisition now.
        if (hw.stopCount() != stops_before && hw.isAcquiring()) hw.stopAcquire();
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_start_stimulus(int h, int stimulus_index, bool start, bool continuous,
                                               int sample_period_multiplier) {
    API_TRACE("h, stimulus_index, start, continuous, sample_period_multiplier", h, stimulus_index, start, continuous,
              sample_period_multiplier);
    API_TRY
        if (stimulus_index < 0) API_THROW(PELMORA_ERR_INVALID_STIMULUS);
        if (stimulus_index >= api::checkHandle(h).getStimulusCount()) API_THROW(PELMORA_ERR_INVALID_STIMULUS);
        checkMultiplier(sample_period_multiplier, __func__);
        api::checkHandle(h).startStimulus(&stimulus_index, 1, start, continuous, sample_period_multiplier, false);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_start_stimuli(int h, const int* stimulus_indices, int count, bool start,
                                              bool continuous, int sample_period_multiplier) {
    traceStartStimuli(h, stimulus_indices, count, start, continuous, sample_period_multiplier);
    API_TRY
        if (count > 0 && !stimulus_indices) API_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
        // All indices are checked before any stimulus is started, so a bad one at the end starts
        // nothing: with 4 stimuli, {0, 1, 9} fails at i = 2 and stimuli 0 and 1 stay as they were.
        // Repeated indices are passed on as given.
        for (int i = 0; i < count; ++i) {
            if (stimulus_indices[i] < 0) API_THROW(PELMORA_ERR_INVALID_STIMULUS);
            if (stimulus_indices[i] >= api::checkHandle(h).getStimulusCount()) API_THROW(PELMORA_ERR_INVALID_STIMULUS);
        }
        checkMultiplier(sample_period_multiplier, __func__);
        // A negative count is passed on as 0. For a count of 0 or less the loop above has not run,
        // so this is where the handle is first checked.
        api::checkHandle(h).startStimulus(stimulus_indices, count < 0 ? 0 : count, start, continuous,
                                          sample_period_multiplier, false);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_stop(int h) {
    API_TRACE("h", h);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        api::checkNotStoppingOwnCallback(hw, __func__);
        // Noted before stopAcquire and even when nothing is running: a start that still waits for
        // the channels, or has not yet reached the device, compares the stop count and ends
        // itself. It comes after the callback check, so a refused stop does not cancel a start.
        hw.noteStop();
        hw.stopAcquire();
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_stop_stimulus(int h, int stimulus_index, bool continuous) {
    API_TRACE("h, stimulus_index, continuous", h, stimulus_index, continuous);
    API_TRY
        if (stimulus_index < 0) API_THROW(PELMORA_ERR_INVALID_STIMULUS);
        Hardware& hw = api::checkHandle(h);
        if (stimulus_index >= hw.getStimulusCount()) API_THROW(PELMORA_ERR_INVALID_STIMULUS);
        hw.stopStimulus(stimulus_index, continuous);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_set_trigger_in_mode(int h, bool active_high, double debounce_delay) {
    API_TRACE("h, active_high, debounce_delay", h, active_high, debounce_delay);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // NaN makes every ordered comparison false and could slip past a range test further on, so
        // the delay has to be finite before the hardware gets it.
        API_REQUIRE_FINITE(debounce_delay);
        hw.setTriggerInMode(active_high, debounce_delay);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_enable_channel(int h, int channel, bool enable) {
    API_TRACE("h, channel, enable", h, channel, enable);
    API_TRY
        if (channel < 0) API_THROW(PELMORA_ERR_INVALID_CHANNEL);
        Hardware& hw = api::checkHandle(h);
        // ALL_CHANNELS is accepted even when it lies above the last channel. This depends on the
        // constant not being negative, because negative channels have already been refused.
        if (channel >= hw.getChannelCount() && channel != Hardware::ALL_CHANNELS) API_THROW(PELMORA_ERR_INVALID_CHANNEL);
        hw.enableChannel(channel, enable);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_samples_available(int h, int chan, unsigned int* samples_available) {
    API_TRACE("h, chan, samples_available", h, chan, samples_available);
    API_TRY
        Hardware& hw = withChannel(h, chan, __func__);
        if (!samples_available) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *samples_available = hw.getSamplesAvailable(chan);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

namespace {

// The three reads differ only in the sample type. On a failure the count
// delivered is 0; the reads never span two blocks.
template <typename Sample, typename Read>
int readSamples(const char* function, int h, int chan, int requested_samples, Sample* data,
                unsigned int* actual_samples, unsigned long long* first_sample_timestamp, bool* last_sample_flag,
                Read read) {
    // Written out instead of using API_TRY and API_CATCH, because the handler must also clear the
    // caller's count.
    try {
        if (!actual_samples) api::fail(__LINE__, function, PELMORA_ERR_RETURN_POINTER_NULL);
        Hardware& hw = api::checkHandle(h);
        if (chan < 0 || chan >= hw.getChannelCount()) api::fail(__LINE__, function, PELMORA_ERR_INVALID_CHANNEL);
        if (!data || !first_sample_timestamp || !last_sample_flag)
            api::fail(__LINE__, function, PELMORA_ERR_RETURN_POINTER_NULL);
        // A negative count would overrun the caller's buffer as an unsigned one.
        if (requested_samples < 0) api::fail(__LINE__, function, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        // Carries the caller's value in and the result out. The copy is needed because
        // std::uint64_t may be unsigned long, whose pointer does not convert to unsigned long
        // long*; it also leaves the caller's timestamp unchanged if the read throws.
        std::uint64_t timestamp = *first_sample_timestamp;
        // Held for the whole read. The argument checks come first, so a call with bad arguments
        // fails without waiting for the channels.
        const auto channels = api::useChannels(hw);
        *actual_samples = read(hw, chan, data, requested_samples, &timestamp, last_sample_flag);
        *first_sample_timestamp = timestamp;
        return PELMORA_ERR_OK;
    } catch (...) {
        // The failure may be the null count pointer itself, so it is tested before the count is
        // cleared.
        if (actual_samples) *actual_samples = 0;
        return api::report_current_exception(h);
    }
}

}  // namespace

// Expands to a whole exported function, so __func__ gives readSamples the exported name. The
// operation is a member name pasted into the lambda, which gives the template one call shape for
// differently typed methods of Hardware. The lambda captures nothing; what it needs comes in as
// arguments.
#define READ_EXPORT(export_name, Sample, operation)                                                            \
    PELMORA_API int export_name(int h, int chan, int requested_samples, Sample* data, unsigned int* actual_samples, \
                                unsigned long long* first_sample_timestamp, bool* last_sample_flag) {          \
        API_TRACE("h, chan, requested_samples, data, actual_samples, first_sample_timestamp, last_sample_flag", h, \
                  chan, requested_samples, data, actual_samples, first_sample_timestamp, last_sample_flag);     \
        return readSamples(__func__, h, chan, requested_samples, data, actual_samples, first_sample_timestamp,  \
                           last_sample_flag,                                                                   \
                           [](Hardware& hw, int c, Sample* d, int n, std::uint64_t* ts, bool* last) {          \
                               return hw.operation(c, d, n, ts, last);                                         \
                           });                                                                                 \
    }

// The sample type must be the one the named method fills, since the caller's buffer is passed on
// without conversion.
READ_EXPORT(pelmora_acquire_read_i, short, acquireReadI)
READ_EXPORT(pelmora_acquire_read_f, float, acquireReadF)
READ_EXPORT(pelmora_acquire_read_d, double, acquireReadD)

#undef READ_EXPORT

PELMORA_API int pelmora_acquire_read_clip_detect(int h, int chan, bool* clipping_detected) {
    API_TRACE("h, chan, clipping_detected", h, chan, clipping_detected);
    API_TRY
        if (!clipping_detected) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *clipping_detected = api::checkHandle(h).readClipDetect(chan);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_i2d_scale(int h, int chan, double* scale) {
    API_TRACE("h, chan, scale", h, chan, scale);
    API_TRY
        Hardware& hw = withChannel(h, chan, __func__);
        if (!scale) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *scale = hw.getI2DScale(chan);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_set_buffer_size(int h, unsigned int samples_per_chan) {
    API_TRACE("h, samples_per_chan", h, samples_per_chan);
    API_TRY
        api::checkHandle(h).setBufferSize(samples_per_chan);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_enable_auto_zero(int h, int channel, bool enable, int window_size) {
    API_TRACE("h, channel, enable, window_size", h, channel, enable, window_size);
    API_TRY
        api::checkHandle(h).enableAutoZero(channel, enable, window_size);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

namespace {

void checkGain(Hardware& hw, int g, const char* function) {
    // Gains are numbered from 0: with 4 gains, 0 to 3 pass and 4 fails with
    // PELMORA_ERR_INVALID_CHOICE.
    if (g < 0 || g >= hw.getGainCount()) api::fail(__LINE__, function, PELMORA_ERR_INVALID_CHOICE);
}

}  // namespace

PELMORA_API int pelmora_acquire_set_offsets(int h, int g, double* offs) {
    API_TRACE("h, g, offs", h, g, offs);
    // Reported directly, because the exception frame starts only below. A null pointer therefore
    // takes precedence over a bad handle or gain.
    if (!offs) return api::report_error(h, PELMORA_ERR_RETURN_POINTER_NULL);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        checkGain(hw, g, __func__);
        // setAcquireOffsets can return an error number instead of throwing; turning a nonzero one
        // into an exception sends both kinds of failure through API_CATCH.
        if (const int r = hw.setAcquireOffsets(g, offs)) API_THROW(static_cast<PELMORA_ERRNUM>(r));
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_get_offsets(int h, int g, double* offs) {
    API_TRACE("h, g, offs", h, g, offs);
    API_TRY
        if (!offs) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        Hardware& hw = api::checkHandle(h);
        checkGain(hw, g, __func__);
        if (const int r = hw.getAcquireOffsets(g, offs)) API_THROW(static_cast<PELMORA_ERRNUM>(r));
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_acquire_set_callback(int h, pelmora_acquire_callback f, unsigned int samples_per_callback) {
    API_TRACE("h, f", h, f);
    API_TRY
        api::checkHandle(h).setAcquireCallback(f);
        // Set second, so the callback is already installed when the interval is handed over; an
        // exception from here is reported with f in place.
        api::checkHandle(h).setAcquireCallbackInterval(static_cast<int>(samples_per_callback));
        return PELMORA_ERR_OK;
    API_CATCH(h)
}
