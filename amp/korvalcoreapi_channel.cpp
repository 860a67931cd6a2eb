// Exported functions of PelmoraAmp: channel settings and filter value
// conversions. Every check lives in the Hardware operation.
#include <cmath>

#include "api_frame.h"
#include "pelmora_amp.h"

using namespace DariduzUVO;

// The pattern for most functions here: only the handle is resolved at this level, and the code
// that the Hardware operation returns goes straight back to the caller. Channel and gain reach
// ChannelSetGain unchanged, so a new rule about them belongs there.
PELMORA_API int pelmora_chan_set_gain(int h, int channel, int g) {
    API_TRACE("h, channel, g", h, channel, g);
    API_TRY
        return api::checkHandle(h).ChannelSetGain(channel, g);
    API_CATCH(h)
}

// Goes to an operation of its own, separate from ChannelSetGain and ChannelSetGain2, so the three
// setters can differ in the values they accept.
PELMORA_API int pelmora_chan_set_gain1(int h, int channel, int g) {
    API_TRACE("h, channel, g", h, channel, g);
    API_TRY
        return api::checkHandle(h).ChannelSetGain1(channel, g);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_set_gain2(int h, int channel, int g) {
    API_TRACE("h, channel, g", h, channel, g);
    API_TRY
        return api::checkHandle(h).ChannelSetGain2(channel, g);
    API_CATCH(h)
}

// The output pointer is handed on without being read or tested here. ChannelGetGain both judges it
// and fills it, and its return code says whether g holds a result.
PELMORA_API int pelmora_chan_get_gain(int h, int chan, int* g) {
    API_TRACE("h, chan, g", h, chan, g);
    API_TRY
        return api::checkHandle(h).ChannelGetGain(chan, g);
    API_CATCH(h)
}

// Reads through the counterpart of ChannelSetGain1, not through ChannelGetGain.
PELMORA_API int pelmora_chan_get_gain1(int h, int chan, int* g) {
    API_TRACE("h, chan, g", h, chan, g);
    API_TRY
        return api::checkHandle(h).ChannelGetGain1(chan, g);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_gain2(int h, int chan, int* g) {
    API_TRACE("h, chan, g", h, chan, g);
    API_TRY
        return api::checkHandle(h).ChannelGetGain2(chan, g);
    API_CATCH(h)
}

// src is a plain int at this level; no enumeration narrows it, so ChannelSetSource has to judge
// the number.
PELMORA_API int pelmora_chan_set_source(int h, int chan, int src) {
    API_TRACE("h, chan, src", h, chan, src);
    API_TRY
        return api::checkHandle(h).ChannelSetSource(chan, src);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_source(int h, int chan, int* src) {
    API_TRACE("h, chan, src", h, chan, src);
    API_TRY
        return api::checkHandle(h).ChannelGetSource(chan, src);
    API_CATCH(h)
}

// Ties a channel to a stimulus by index. Unlike the automatic procedures, which test the index in
// withStimulus, this leaves both numbers to ChannelSetStimulus.
PELMORA_API int pelmora_chan_set_stimulus(int h, int chan, int index) {
    API_TRACE("h, chan, index", h, chan, index);
    API_TRY
        return api::checkHandle(h).ChannelSetStimulus(chan, index);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_stimulus(int h, int chan, int* index) {
    API_TRACE("h, chan, index", h, chan, index);
    API_TRY
        return api::checkHandle(h).ChannelGetStimulus(chan, index);
    API_CATCH(h)
}

// value is the integer filter setting, not a frequency. pelmora_bessel_freq2value turns kHz into
// such a setting and pelmora_bessel_value2freq turns it back.
PELMORA_API int pelmora_chan_set_bessel(int h, int channel, int value) {
    API_TRACE("h, channel, value", h, channel, value);
    API_TRY
        return api::checkHandle(h).ChannelSetBessel(channel, value);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_bessel(int h, int channel, int* value) {
    API_TRACE("h, channel, value", h, channel, value);
    API_TRY
        return api::checkHandle(h).ChannelGetBessel(channel, value);
    API_CATCH(h)
}

// Takes an integer setting as well, but its conversions, pelmora_hpf_freq2value and
// pelmora_hpf_value2freq, work in Hz where the Bessel pair works in kHz.
PELMORA_API int pelmora_chan_set_hpf(int h, int channel, int value) {
    API_TRACE("h, channel, value", h, channel, value);
    API_TRY
        return api::checkHandle(h).ChannelSetHPF(channel, value);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_hpf(int h, int channel, int* value) {
    API_TRACE("h, channel, value", h, channel, value);
    API_TRY
        return api::checkHandle(h).ChannelGetHPF(channel, value);
    API_CATCH(h)
}

// Writes one register of one channel with the value taken as given. pelmora_chan_set_pct shares
// the same operation and differs only in the last argument.
PELMORA_API int pelmora_chan_set(int h, PELMORA_REGISTER r, int chan, double value) {
    API_TRACE("h, r, chan, value", h, r, chan, value);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // NaN and infinity are stopped here, before ChannelSetReg has to compare the value with
        // any range. The handle is resolved first, so a bad handle is reported ahead of a bad
        // value.
        API_REQUIRE_FINITE(value);
        // false means that value is not a percentage. Swapping this flag with the one in
        // pelmora_chan_set_pct would still compile and silently change the meaning of every value.
        return hw.ChannelSetReg(r, chan, value, false);
    API_CATCH(h)
}

// The flag must match the setter's: a value written by pelmora_chan_set is read back here, one
// written by pelmora_chan_set_pct is read back by pelmora_chan_get_pct.
PELMORA_API int pelmora_chan_get(int h, PELMORA_REGISTER r, int chan, double* value) {
    API_TRACE("h, r, chan, value", h, r, chan, value);
    API_TRY
        return api::checkHandle(h).ChannelGetReg(r, chan, value, false);
    API_CATCH(h)
}

// The same write with the value given as a percentage. Only finiteness is tested here, so 150 or
// -5 passes this level and is left to ChannelSetReg.
PELMORA_API int pelmora_chan_set_pct(int h, PELMORA_REGISTER r, int chan, double value) {
    API_TRACE("h, r, chan, value", h, r, chan, value);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        API_REQUIRE_FINITE(value);
        return hw.ChannelSetReg(r, chan, value, true);
    API_CATCH(h)
}

// Reads the same register as pelmora_chan_get, with the flag asking for a percentage.
PELMORA_API int pelmora_chan_get_pct(int h, PELMORA_REGISTER r, int chan, double* value) {
    API_TRACE("h, r, chan, value", h, r, chan, value);
    API_TRY
        return api::checkHandle(h).ChannelGetReg(r, chan, value, true);
    API_CATCH(h)
}

// Switches a register on or off through an operation separate from the value, so no value has to
// be given. A bool needs no finiteness test.
PELMORA_API int pelmora_chan_set_enable(int h, PELMORA_REGISTER r, int chan, bool value) {
    API_TRACE("h, r, chan, value", h, r, chan, value);
    API_TRY
        return api::checkHandle(h).ChannelSetRegEnable(r, chan, value);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_enable(int h, PELMORA_REGISTER r, int chan, bool* value) {
    API_TRACE("h, r, chan, value", h, r, chan, value);
    API_TRY
        return api::checkHandle(h).ChannelGetRegEnable(r, chan, value);
    API_CATCH(h)
}

// Digital leak has its own value and enable operations and does not go through PELMORA_REGISTER.
// This sets the value only; pelmora_chan_set_digital_leak_enable sets the switch.
PELMORA_API int pelmora_chan_set_digital_leak(int h, int channel, double digital_leak) {
    API_TRACE("h, channel, digital_leak", h, channel, digital_leak);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        API_REQUIRE_FINITE(digital_leak);
        return hw.ChannelSetDigitalLeak(channel, digital_leak);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_digital_leak(int h, int channel, double* digital_leak) {
    API_TRACE("h, channel, digital_leak", h, channel, digital_leak);
    API_TRY
        return api::checkHandle(h).ChannelGetDigitalLeak(channel, digital_leak);
    API_CATCH(h)
}

// Carries no leak value, so the amount has to be set by a separate call.
PELMORA_API int pelmora_chan_set_digital_leak_enable(int h, int channel, bool enable) {
    API_TRACE("h, channel, enable", h, channel, enable);
    API_TRY
        return api::checkHandle(h).ChannelSetDigitalLeakEnable(channel, enable);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_digital_leak_enable(int h, int channel, bool* enable) {
    API_TRACE("h, channel, enable", h, channel, enable);
    API_TRY
        return api::checkHandle(h).ChannelGetDigitalLeakEnable(channel, enable);
    API_CATCH(h)
}

// Current clamp and the command voltage, below, have separate switches; this call passes on only
// the first.
PELMORA_API int pelmora_chan_set_iclamp_enable(int h, int channel, bool enable) {
    API_TRACE("h, channel, enable", h, channel, enable);
    API_TRY
        return api::checkHandle(h).ChannelSetIClampEnable(channel, enable);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_iclamp_enable(int h, int channel, bool* enable) {
    API_TRACE("h, channel, enable", h, channel, enable);
    API_TRY
        return api::checkHandle(h).ChannelGetIClampEnable(channel, enable);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_set_vcmd_enable(int h, int channel, bool enable) {
    API_TRACE("h, channel, enable", h, channel, enable);
    API_TRY
        return api::checkHandle(h).ChannelSetVcmdEnable(channel, enable);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_vcmd_enable(int h, int channel, bool* enable) {
    API_TRACE("h, channel, enable", h, channel, enable);
    API_TRY
        return api::checkHandle(h).ChannelGetVcmdEnable(channel, enable);
    API_CATCH(h)
}

// Whether the device has this feature can be asked beforehand with
// pelmora_chan_get_boost_enable_supported.
PELMORA_API int pelmora_chan_set_boost_enable(int h, int channel, bool enable) {
    API_TRACE("h, channel, enable", h, channel, enable);
    API_TRY
        return api::checkHandle(h).ChannelSetBoostEnable(channel, enable);
    API_CATCH(h)
}

PELMORA_API int pelmora_chan_get_boost_enable(int h, int channel, bool* enable) {
    API_TRACE("h, channel, enable", h, channel, enable);
    API_TRY
        return api::checkHandle(h).ChannelGetBoostEnable(channel, enable);
    API_CATCH(h)
}

// Takes no channel: the answer holds for the device as a whole.
PELMORA_API int pelmora_chan_get_boost_enable_supported(int h, bool* supported) {
    API_TRACE("h, supported", h, supported);
    API_TRY
        return api::checkHandle(h).ChannelGetBoostEnableSupported(supported);
    API_CATCH(h)
}

// The setter's result is not used, so success is returned explicitly; a failure can reach the
// caller only as an exception.
PELMORA_API int pelmora_telegraph_enable(int h, bool enable) {
    API_TRACE("h, enable", h, enable);
    API_TRY
        api::checkHandle(h).setTelegraphEnable(enable);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// besselValue2Freq returns the frequency itself and not an error code, so the null test has to be
// made here, and a refused value can only be signalled by an exception. In that case kHz keeps its
// old content.
PELMORA_API int pelmora_bessel_value2freq(int h, int value, double* kHz) {
    API_TRACE("h, value, kHz", h, value, kHz);
    API_TRY
        if (!kHz) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *kHz = api::checkHandle(h).besselValue2Freq(value);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_bessel_freq2value(int h, double kHz, int* value) {
    API_TRACE("h, kHz, value", h, kHz, value);
    API_TRY
        if (!value) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        // The handle is resolved before the frequency is judged, so a bad handle wins over a bad
        // frequency. The test below is written as !(kHz > 0.0) so that it refuses NaN as well as 0
        // and -1; isfinite is then needed only for positive infinity.
        Hardware& hw = api::checkHandle(h);
        // No corner frequency stands for 0 Hz or less.
        if (!(kHz > 0.0) || !std::isfinite(kHz)) API_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        *value = hw.besselFreq2Value(kHz);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_hpf_value2freq(int h, int value, double* Hz) {
    API_TRACE("h, value, Hz", h, value, Hz);
    API_TRY
        if (!Hz) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *Hz = api::checkHandle(h).hpfValue2Freq(value);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// The inverse of pelmora_hpf_value2freq, with a looser test than the Bessel conversion.
PELMORA_API int pelmora_hpf_freq2value(int h, double Hz, int* value) {
    API_TRACE("h, Hz, value", h, Hz, value);
    API_TRY
        if (!value) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        Hardware& hw = api::checkHandle(h);
        // Only NaN and infinity are refused: 0 Hz and negative numbers go on to hpfFreq2Value,
        // whereas pelmora_bessel_freq2value turns them away.
        API_REQUIRE_FINITE(Hz);
        *value = hw.hpfFreq2Value(Hz);
        return PELMORA_ERR_OK;
    API_CATCH(h)
}
