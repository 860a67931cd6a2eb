/*
 * Builds property copies from an amplifier handle or from fixed fallback values, and derives the
 * display unit from the stimulus LSB. valueScale() and prefixedUnit() give si_prefix() the same
 * argument, so number and unit text agree.
 */
#include "protocols/amp_properties.h"

#include <algorithm>
#include <cwchar>

#include "shell/helpers.h"

namespace {
void copy_text(wchar_t* dst, const wchar_t* src) {
    // wcsncpy writes no terminator when src fills the whole count, so the last element is set by
    // hand.
    std::wcsncpy(dst, src, PELMORA_TEXT_SIZE - 1);
    dst[PELMORA_TEXT_SIZE - 1] = L'\0';
}
}  // namespace

AmpProperties AmpProperties::fallback() {
    AmpProperties a;
    pelmora_hw_props& p = a.props;
    p.nstimuli = 16;
    p.supports_async_stimulus = true;
    p.sample_period_min = 0.000025;
    p.stimulus_value_min = -5.0;
    p.stimulus_value_max = 5.0;
    p.stimulus_value_lsb = 0.001;
    p.stimulus_segment_duration_max = 10000.0;
    p.stimulus_segment_duration_lsb = 0.000001;
    p.supports_icmd = false;
    copy_text(a.props_ex.acquisition_units, L"A");
    copy_text(a.props_ex.stimulus_units, L"V");
    a.props_ex.stimulus_fine_min = 0.0;
    a.props_ex.stimulus_fine_max = 16.0;
    a.props_ex.slew_count = 0;
    return a;
}

AmpProperties AmpProperties::fromHandle(int h) {
    AmpProperties a;
    // Both records must be read; if the second fails, the filled first one is dropped with a.
    if (h < 0 || pelmora_get_hw_props(h, &a.props) != PELMORA_ERR_OK ||
        pelmora_get_hw_props_ex_01(h, &a.props_ex) != PELMORA_ERR_OK)
        return fallback();
    a.valid = true;
    a.handle = h;
    return a;
}

double AmpProperties::valueScale() const { return si_prefix(10 * props.stimulus_value_lsb).scale; }

std::string AmpProperties::prefixedUnit() const {
    // The length is bounded by the array, so a field without a terminator is not read past its
    // end.
    const std::size_t n = std::min<std::size_t>(wcsnlen(props_ex.stimulus_units, PELMORA_TEXT_SIZE), PELMORA_TEXT_SIZE);
    return si_prefix(10 * props.stimulus_value_lsb).prefix +
           wstring_to_string(std::wstring(props_ex.stimulus_units, n));
}

std::string AmpProperties::unitText() const { return "(" + prefixedUnit() + ")"; }
