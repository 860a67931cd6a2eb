// Exported functions of PelmoraAmp: software filter, diagnostics and system
// monitor, utility outputs.
#include <cmath>
#include <vector>

#include "api_frame.h"
#include "pelmora_amp.h"
#include "qdu_util.h"

using namespace DariduzUVO;

namespace {

// The channels divide by the sum of the integer taps (1000 x each tap,
// truncated): a kernel whose taps sum to 0 there has no output.
void checkKernel(const std::vector<double>& kernel, const char* function) {
    // An empty kernel has no sum to judge and passes, so what it means is left to swFilterSet.
    if (kernel.empty()) return;
    long long sum = 0;
    for (double tap : kernel) {
        // Has to come before the conversion below, because casting NaN or infinity to an integer
        // is undefined.
        if (!std::isfinite(tap)) api::fail(__LINE__, function, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        // The cast drops the fraction toward zero, and each tap is cut before it is added. Four
        // taps of 0.25 give 4 x 250 = 1000, but two taps of 0.0009 give 0 + 0 and are refused
        // although their real sum is not zero.
        sum += static_cast<long long>(tap * 1000.0);
    }
    // Also catches taps that cancel: 0.5 and -0.5 give 500 - 500 = 0. A negative sum passes.
    if (sum == 0) api::fail(__LINE__, function, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

}  // namespace

// The pointer and the upper size limit are judged before the handle, the taps themselves after it.
// A size of 0 is valid even with a null pointer and yields an empty kernel.
PELMORA_API int pelmora_sw_filter_set(int h, double* kernel, int kernel_size, int channel) {
    API_TRACE("h, kernel, kernel_size", h, kernel, kernel_size);
    API_TRY
        if (kernel_size > 0 && !kernel) API_THROW(PELMORA_ERR_ARGUMENT_POINTER_NULL);
        // No more taps than the channels' filter takes; nothing larger is copied.
        if (kernel_size > max_kernel_taps) API_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        // The taps are the library's own from here on; a negative size fails
        // the copy as a standard exception.
        const std::vector<double> taps = kernel_size > 0 ? std::vector<double>(kernel, kernel + kernel_size)
                                                         : std::vector<double>(static_cast<std::size_t>(kernel_size));
        Hardware& hw = api::checkHandle(h);
        // Checks the copy, not the caller's array, so what was checked is exactly what swFilterSet
        // receives.
        checkKernel(taps, __func__);
        hw.swFilterSet(taps, channel);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_sw_filter_set_box(int h, int width, int channel) {
    API_TRACE("h, width", h, width);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // Generated taps go through the same check as the caller's own: a tap below 0.001 in size
        // becomes 0 after scaling, so a kernel made only of such taps is refused.
        const std::vector<double> taps = make_box_kernel(width);
        checkKernel(taps, __func__);
        hw.swFilterSet(taps, channel);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_sw_filter_set_lanczos(int h, double width, int quality, int channel) {
    API_TRACE("h, width, quality", h, width, quality);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // Guards make_lanczos_kernel, which would otherwise compute taps from a NaN or infinite
        // width. quality is an int and is passed on as given.
        API_REQUIRE_FINITE(width);
        const std::vector<double> taps = make_lanczos_kernel(width, quality);
        checkKernel(taps, __func__);
        hw.swFilterSet(taps, channel);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Switches the filter without touching its taps; those are set by the three functions above.
PELMORA_API int pelmora_sw_filter_enable(int h, bool enable, int channel) {
    API_TRACE("h, enable", h, enable);
    API_TRY
        api::checkHandle(h).swFilterEnable(enable, channel);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_sw_filter_auto_downsample(int h, bool enable, int channel) {
    API_TRACE("h, enable", h, enable);
    API_TRY
        api::checkHandle(h).swFilterAutoDownsample(enable, channel);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_diagnostics_run(int h, int* pass_count, int* fail_count) {
    API_TRACE("h, pass_count, fail_count", h, pass_count, fail_count);
    API_TRY
        if (!pass_count || !fail_count) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        // Both counts are collected in locals and handed over together after the run, so a run
        // that fails leaves both of the caller's variables as they were.
        int passes = 0, failures = 0;
        api::checkHandle(h).DiagnosticsRun(&passes, &failures);
        *pass_count = passes;
        *fail_count = failures;
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// The caller gets a pointer to the text and supplies no buffer. Messages are picked by index, with
// passes and failures numbered separately; pelmora_diagnostics_run gives the two counts.
PELMORA_API int pelmora_diagnostics_get_pass(int h, int pass_index, const wchar_t** msg) {
    API_TRACE("h, pass_index, msg", h, pass_index, msg);
    API_TRY
        if (!msg) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        api::checkHandle(h).DiagnosticsGetPass(pass_index, msg);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_diagnostics_get_failure(int h, int fail_index, const wchar_t** msg) {
    API_TRACE("h, fail_index, msg", h, fail_index, msg);
    API_TRY
        if (!msg) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        api::checkHandle(h).DiagnosticsGetFailure(fail_index, msg);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_system_monitor_run(int h, int* result_count, int* results_per_controller,
                                           int* results_per_slot) {
    API_TRACE("h, result_count, results_per_controller, results_per_slot", h, result_count, results_per_controller,
              results_per_slot);
    API_TRY
        // Refused for every family, not only those that test the pointers.
        if (!result_count || !results_per_controller || !results_per_slot)
            API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        // Writes straight into the caller's variables, without the locals that
        // pelmora_diagnostics_run uses, so after a failure their content is whatever
        // SystemMonitorRun left there.
        api::checkHandle(h).SystemMonitorRun(result_count, results_per_controller, results_per_slot);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_system_monitor_get(int h, int result_index, pelmora_system_monitor_result* result) {
    API_TRACE("h, result_index, result", h, result_index, result);
    API_TRY
        if (!result) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        api::checkHandle(h).SystemMonitorGet(result_index, result);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Unlike pelmora_system_monitor_get, info is not tested here and reaches
// SystemMonitorDynamicEnumerateGet as given.
PELMORA_API int pelmora_system_monitor_dynamic_enumerate_get(int h, int monitor_index,
                                                             pelmora_system_monitor_result* info) {
    API_TRACE("h, monitor_index, info", h, monitor_index, info);
    API_TRY
        api::checkHandle(h).SystemMonitorDynamicEnumerateGet(monitor_index, info);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_system_monitor_dynamic_set(int h, int monitor_index) {
    API_TRACE("h, monitor_index", h, monitor_index);
    API_TRY
        api::checkHandle(h).SystemMonitorDynamicSet(monitor_index);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_utility_set_stimulus(int h, int channel, int stimulus_index) {
    API_TRACE("h, channel, stimulus_index", h, channel, stimulus_index);
    API_TRY
        if (channel < 0) API_THROW(PELMORA_ERR_INVALID_CHANNEL);
        // A negative channel has already been refused without needing the device; the upper bound
        // needs its channel count. With 8 channels, outputs 0 to 7 pass and use slots 8 to 15.
        Hardware& hw = api::checkHandle(h);
        // Utility output u lives in slot nchans + u of 128; there is no
        // all-channels slot.
        if (channel >= hw.getChannelCount() || channel >= 128) API_THROW(PELMORA_ERR_INVALID_CHANNEL);
        // Both stimulus tests follow the channel tests, so when both numbers are bad the channel
        // is the one reported.
        if (stimulus_index < 0) API_THROW(PELMORA_ERR_INVALID_STIMULUS);
        if (stimulus_index >= hw.getStimulusCount()) API_THROW(PELMORA_ERR_INVALID_STIMULUS);
        hw.setUtilityStimulus(channel, stimulus_index);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// The index is not limited here; setTriggerOut receives it as given.
PELMORA_API int pelmora_utility_trigger_out(int h, int index) {
    API_TRACE("h, index", h, index);
    API_TRY
        api::checkHandle(h).setTriggerOut(index);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_utility_dac_set(int h, double value, int index) {
    API_TRACE("h, value, index", h, value, index);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // Stops NaN and infinity before they reach the output. The range of value, and index, are
        // left to setUtilityDAC.
        API_REQUIRE_FINITE(value);
        hw.setUtilityDAC(value, index);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}
