// Exported functions of PelmoraAmp: automatic procedures, calibration
// switches and offsets, calibration files, artifact templates.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <string>

#include "api_frame.h"
#include "pelmora_amp.h"
#include "src/stimulus/stimulus.h"

using namespace DariduzUVO;

namespace {

// Returns the hardware behind h once index is known to name one of its stimuli. A negative index
// is refused before the handle is looked up, so -1 with a bad handle reports the stimulus; the
// upper bound has to wait for the device. With 4 stimuli, 0 to 3 pass and 4 fails. The caller
// passes its own __func__, so the failure carries the name of the exported function, not of this
// helper.
Hardware& withStimulus(int h, int index, const char* function) {
    if (index < 0) api::fail(__LINE__, function, PELMORA_ERR_INVALID_STIMULUS);
    Hardware& hw = api::checkHandle(h);
    if (index >= hw.getStimulusCount()) api::fail(__LINE__, function, PELMORA_ERR_INVALID_STIMULUS);
    return hw;
}

// Here the handle comes first for both bounds, so a bad handle is reported ahead of a bad channel.
// With 8 channels only 0 to 7 pass: a negative number is refused and cannot be used to mean all
// channels.
Hardware& withChannel(int h, int channel, const char* function) {
    Hardware& hw = api::checkHandle(h);
    if (channel < 0 || channel >= hw.getChannelCount()) api::fail(__LINE__, function, PELMORA_ERR_INVALID_CHANNEL);
    return hw;
}

// A measuring procedure cannot run beside a protocol acquisition or on a
// stimulus that is held.
void checkCanMeasure(Hardware& hw, int index, const char* function) {
    // Continuous acquisition does not count as a protocol, so it does not block a measurement. The
    // stimulus is looked up by index without another range test, so callers run withStimulus
    // first.
    const bool protocol_running = hw.isAcquiring() && !hw.isAcquireContinuous();
    if (protocol_running || hw.getStimulus(index).get_is_owned())
        api::fail(__LINE__, function, PELMORA_ERR_DEVICE_CONTENTION);
}

// The longest template a channel can use: the samples of the longest segment
// at the shortest sample period.
int artifactLimit(const Hardware& hw) {
    // The quotient is a count of samples: a longest segment of 10 at a period of 4 gives 2.5.
    const double n = hw.hw_props.stimulus_segment_duration_max / hw.hw_props.sample_period_min;
    // Written as !(n > 0.0) so that NaN is caught together with zero and negative values; isfinite
    // then catches the infinity from a zero period. A limit of 0 leaves an empty template as the
    // one size that pelmora_auto_artifact_set accepts.
    if (!(n > 0.0) || !std::isfinite(n)) return 0;
    // A partial sample counts as a whole one and one more is added, so 2.5 becomes 3 + 1 = 4. The
    // cap is applied while the number is still a double, because converting a double beyond the
    // range of int is undefined.
    return static_cast<int>(std::min(std::ceil(n) + 1.0, static_cast<double>(std::numeric_limits<int>::max())));
}

}  // namespace

// Despite its name, unused_stimulus_index must be a valid index: it is range checked and handed to
// autoOffset.
PELMORA_API int pelmora_auto_offset(int h, double jp_delta, int unused_stimulus_index) {
    API_TRACE("h, jp_delta, unused_stimulus_index", h, jp_delta, unused_stimulus_index);
    API_TRY
        Hardware& hw = withStimulus(h, unused_stimulus_index, __func__);
        API_REQUIRE_FINITE(jp_delta);
        // Arguments are checked before the claim, so a bad one is refused without claiming the
        // device. The claim object lives to the end of the block and so spans the whole of
        // autoOffset.
        const ActivityClaim procedure(hw, Hardware::Activity::Procedure);
        hw.autoOffset(jp_delta, unused_stimulus_index);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Runs the scale procedure or switches it off, depending on enable. The stimulus index is checked
// in both cases, so switching off needs a valid one too.
PELMORA_API int pelmora_auto_scale(int h, bool enable, int unused_stimulus_index) {
    API_TRACE("h, enable, unused_stimulus_index", h, enable, unused_stimulus_index);
    API_TRY
        Hardware& hw = withStimulus(h, unused_stimulus_index, __func__);
        // A calibration that fails leaves the scales as they were.
        if (enable) {
            // The claim is declared before calibrateAsOneUnit and destroyed after it, so it is
            // still held while a failed calibration is being undone.
            const ActivityClaim procedure(hw, Hardware::Activity::Procedure);
            hw.calibrateAsOneUnit([&] { hw.autoScale(true, unused_stimulus_index); });
        } else {
            // Switching off takes no claim and is not wrapped as one unit.
            hw.autoScale(false, unused_stimulus_index);
        }
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Sets the switch alone: unlike pelmora_auto_scale it takes no stimulus index, makes no claim and
// does not call autoScale.
PELMORA_API int pelmora_auto_scale_enable(int h, bool enable) {
    API_TRACE("h, enable", h, enable);
    API_TRY
        api::checkHandle(h).setAutoScaleEnable(enable);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// The pointer is tested before the handle, so a null pointer is reported even when the handle is
// bad too. The caller's variable is written only after the getter has returned, so a failure
// leaves it as it was.
PELMORA_API int pelmora_auto_scale_enable_get(int h, bool* enable) {
    API_TRACE("h, enable", h, enable);
    API_TRY
        if (!enable) API_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
        *enable = api::checkHandle(h).getAutoScaleEnable();
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Both directions use the same three steps. Only switching on goes through the contention check,
// the claim and the all-or-nothing wrapper.
PELMORA_API int pelmora_auto_calibrate(int h, bool enable, int unused_stimulus_index) {
    API_TRACE("h, enable, unused_stimulus_index", h, enable, unused_stimulus_index);
    API_TRY
        Hardware& hw = withStimulus(h, unused_stimulus_index, __func__);
        // The order matters: the first step passes false whatever the caller asked for, and only
        // the last two carry enable. Capturing by reference is fine because the lambda runs before
        // this function returns.
        auto calibrate = [&] {
            hw.autoCalibrateAll(false, unused_stimulus_index);
            hw.autoCalibrateFinish(enable, unused_stimulus_index);
            hw.autoCalibrateAll(enable, unused_stimulus_index);
        };
        // With enable false all three steps receive false. This path is not refused here while a
        // protocol is running or the stimulus is held.
        if (!enable) {
            calibrate();
            return PELMORA_ERR_OK;
        }
        // A refused measurement leaves the stored offsets as they were; a
        // failed one leaves the offsets and their switch as they were.
        checkCanMeasure(hw, unused_stimulus_index, __func__);
        // Comes after checkCanMeasure, so a refused measurement never makes the claim.
        const ActivityClaim procedure(hw, Hardware::Activity::Procedure);
        hw.calibrateAsOneUnit(calibrate);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Changes only the switch; the three-step sequence of pelmora_auto_calibrate is not run.
PELMORA_API int pelmora_auto_calibrate_enable(int h, bool enable) {
    API_TRACE("h, enable", h, enable);
    API_TRY
        api::checkHandle(h).setAutoCalibrateEnable(enable);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_auto_calibrate_enable_get(int h, bool* enable) {
    API_TRACE("h, enable", h, enable);
    API_TRY
        if (!enable) API_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
        *enable = api::checkHandle(h).getAutoCalibrateEnable();
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Stores one offset for one channel. withChannel limits the channel to existing ones, while the
// offset itself goes on to setAutoCalibrateOffset without a range test here.
PELMORA_API int pelmora_auto_calibrate_set(int h, int channel, int offset) {
    API_TRACE("h, channel, offset", h, channel, offset);
    API_TRY
        withChannel(h, channel, __func__).setAutoCalibrateOffset(channel, offset);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_auto_calibrate_get(int h, int channel, int* offset) {
    API_TRACE("h, channel, offset", h, channel, offset);
    API_TRY
        if (!offset) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        // The getter fills a local, which is copied out only after it returns, so a bad channel or
        // a failing read leaves the caller's variable untouched.
        int value = 0;
        withChannel(h, channel, __func__).getAutoCalibrateOffset(channel, &value);
        *offset = value;
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_calibrate_all(int h) {
    API_TRACE("h", h);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // Kept in a named local so that it lives until the function returns. It is made before
        // calibrateAsOneUnit starts and destroyed after it ends, so it also spans the undoing of a
        // failed calibration.
        const auto rebuild = api::rebuildChannels(hw);  // it passes through every user configuration
        // A calibration that fails changes nothing, every channel's settings included.
        hw.calibrateAsOneUnit([&] { hw.calibrateAll(); });
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// A null folder name is reported with the standard-exception code, and before the handle is looked
// at. The file name has no test here; saveCalibrationFile receives it as given.
PELMORA_API int pelmora_calibrate_save(int h, const char* foldername, const char* filename) {
    API_TRACE("h, foldername, filename", h, foldername, filename);
    API_TRY
        if (!foldername) API_THROW(PELMORA_ERR_STD_EXCEPTION);
        api::checkHandle(h).saveCalibrationFile(foldername, filename);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Treats its two names as pelmora_calibrate_save does: the folder must not be null, the file name
// is passed on as given.
PELMORA_API int pelmora_calibrate_load(int h, const char* foldername, const char* filename) {
    API_TRACE("h, foldername, filename", h, foldername, filename);
    API_TRY
        if (!foldername) API_THROW(PELMORA_ERR_STD_EXCEPTION);
        Hardware& hw = api::checkHandle(h);
        hw.loadCalibrationFile(foldername, filename);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Runs autoCompensate with one flag for each part of the compensation. The flags are neighbouring
// bools that the compiler cannot tell apart, so their order here and in the call below must stay
// the same.
PELMORA_API int pelmora_auto_comp(int h, double v_hold, double t_hold, double v_step, double t_step, bool leak,
                                  bool digital_leak, bool cfast, bool cslow_a, bool cslow_b, bool cslow_c,
                                  bool cslow_d, bool artifact, double bias, int iterations, int stimulus_index) {
    API_TRY
        Hardware& hw = withStimulus(h, stimulus_index, __func__);
        // Only the floating-point arguments need this test; iterations is passed on without a
        // range check here.
        API_REQUIRE_FINITE(v_hold, t_hold, v_step, t_step, bias);
        const ActivityClaim procedure(hw, Hardware::Activity::Procedure);
        hw.autoCompensate(v_hold, t_hold, v_step, t_step, leak, digital_leak, cfast, cslow_a, cslow_b, cslow_c,
                            cslow_d, artifact, bias, iterations, stimulus_index);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// The channel is not limited here, unlike in pelmora_auto_calibrate_set; setOffsetAdjustMode
// receives it as given.
PELMORA_API int pelmora_auto_comp_offset_adjust_mode_set(int h, int channel, PELMORA_OFFSET_ADJUST_MODE mode) {
    API_TRACE("h, mode", h, mode);
    API_TRY
        api::checkHandle(h).setOffsetAdjustMode(channel, mode);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_auto_comp_offset_adjust_mode_get(int h, int channel, PELMORA_OFFSET_ADJUST_MODE* mode) {
    API_TRACE("h, mode", h, mode);
    API_TRY
        if (!mode) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *mode = static_cast<PELMORA_OFFSET_ADJUST_MODE>(api::checkHandle(h).getOffsetAdjustMode(channel));
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Checks and claims as pelmora_auto_comp does, but returns the code from autoArtifactUpdate
// itself, so a result other than PELMORA_ERR_OK can reach the caller without an exception.
PELMORA_API int pelmora_auto_artifact_update(int h, double v_hold, double t_hold, double v_step, double t_step,
                                             int iterations, int unused_stimulus_index) {
    API_TRACE("h, v_hold, t_hold, v_step, t_step, iterations, unused_stimulus_index", h, v_hold, t_hold, v_step,
              t_step, iterations, unused_stimulus_index);
    API_TRY
        Hardware& hw = withStimulus(h, unused_stimulus_index, __func__);
        API_REQUIRE_FINITE(v_hold, t_hold, v_step, t_step);
        const ActivityClaim procedure(hw, Hardware::Activity::Procedure);
        return hw.autoArtifactUpdate(v_hold, t_hold, v_step, t_step, iterations, unused_stimulus_index);
    API_CATCH(h)
}

// Only sets the switch for a valid stimulus, so no claim is made even when enabling.
PELMORA_API int pelmora_auto_artifact_enable(int h, bool enable, int stimulus_index) {
    API_TRACE("h, enable, stimulus_index", h, enable, stimulus_index);
    API_TRY
        withStimulus(h, stimulus_index, __func__).autoArtifactEnable(enable, stimulus_index);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_auto_artifact_set(int h, int channel, double* artifact, int size) {
    API_TRACE("h, channel, artifact, size", h, channel, artifact, size);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // Refused even when size is 0, so clearing a template still needs a non-null pointer.
        if (!artifact) API_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
        // Must come before requireFinite, which reads size elements from the caller's array. If
        // artifactLimit gives 2001, sizes 0 to 2001 pass, and -1 and 2002 are refused.
        if (size < 0 || size > artifactLimit(hw)) API_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        api::requireFinite(__LINE__, __func__, artifact, size);
        hw.autoArtifactSet(channel, artifact, size);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Copies a template into the caller's array. pelmora_auto_artifact_get_size gives the length to
// allocate beforehand; max_size tells autoArtifactGet how much room there is.
PELMORA_API int pelmora_auto_artifact_get(int h, int channel, double* artifact, int max_size, int* actual_size) {
    API_TRACE("h, channel, max_size, actual_size", h, channel, max_size, actual_size);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        if (!artifact || !actual_size) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        hw.autoArtifactGet(channel, artifact, max_size, actual_size);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_auto_artifact_get_size(int h, int channel, int* size) {
    API_TRACE("h, channel, size", h, channel, size);
    API_TRY
        if (!size) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *size = api::checkHandle(h).autoArtifactGetSize(channel);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// As with the size query, the result is stored only after the lookup has succeeded.
PELMORA_API int pelmora_auto_artifact_get_capacitance(int h, int channel, double* capacitance) {
    API_TRACE("h, channel, capacitance", h, channel, capacitance);
    API_TRY
        if (!capacitance) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *capacitance = api::checkHandle(h).autoArtifactGetCapacitance(channel);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_auto_artifact_decay_start(int h, double time_fraction) {
    API_TRACE("h, time_fraction", h, time_fraction);
    API_TRY
        if (api::tracing()) {
            // The line is built completely before the lock is taken, so other threads wait only
            // for the write and lines from different threads do not mix.
            std::ostringstream line = qdu::text_stream();
            line << "thread_id = " << qdu::thread_id_text() << "\tpelmora_auto_artifact_decay_start(" << h << ", "
                 << qdu::value_text(time_fraction) << ");\n";
            // The file is tested for being open under the same mutex that guards the write, so the
            // two cannot be separated by another holder of the lock.
            std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex);
            if (qdu::trace_file.is_open()) qdu::trace_file << line.str() << std::flush;
        }
        // Every call marks its place, as the other failures do.
        qdu::write_throw_site("korvalcoreapi", __LINE__, __func__);
        Hardware& hw = api::checkHandle(h);
        API_REQUIRE_FINITE(time_fraction);
        const int r = hw.autoArtifactDecayStart(time_fraction);
        // A failure code is thrown instead of returned, so it leaves through API_CATCH like the
        // failures of the checks above.
        if (r != PELMORA_ERR_OK) throw static_cast<PELMORA_ERRNUM>(r);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// No work is done and the handle is not checked first: each call reports
// PELMORA_ERR_NOT_IMPLEMENTED against h and returns what report_error gives.
PELMORA_API int pelmora_auto_frequency_boost_filter(int h, int lpf_width, int stimulus) {
    API_TRACE("h, lpf_width, stimulus", h, lpf_width, stimulus);
    return api::report_error(h, PELMORA_ERR_NOT_IMPLEMENTED);
}
