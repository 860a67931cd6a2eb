/*
 * Binds a library handle to local copies of its properties and ties the acquisition thread's life
 * to it. setHandle takes in every new or re-read handle: it either copies the properties and gives
 * the interface to the thread, or installs the fixed fallback values with handle -1. On
 * destruction the thread ends first and an owned handle is closed after it. Several devices are
 * joined beforehand by open_amplifier_rows, whose list goes to close_units_with so that the parts
 * close after the interface.
 */
#include "acquisition/amp_interface.h"

#include <QString>

#include <algorithm>
#include <cwchar>

namespace {

// wcsncpy writes no terminator when the text fills the whole count, so the last element is set by
// hand; longer text is cut.
void copy_text(wchar_t (&field)[PELMORA_TEXT_SIZE], const wchar_t* text) {
    std::wcsncpy(field, text, PELMORA_TEXT_SIZE - 1);
    field[PELMORA_TEXT_SIZE - 1] = L'\0';
}

// wcsnlen stops at the end of the array, so a field filled completely, without a terminator, is
// not read past its end.
QString from_field(const wchar_t (&field)[PELMORA_TEXT_SIZE]) {
    return QString::fromWCharArray(field, static_cast<int>(wcsnlen(field, PELMORA_TEXT_SIZE)));
}

}  // namespace

AmpInterface::AmpInterface(int h, ProgramSettings* s, bool owns)
    : QObject(nullptr), settings(s), owns_handle(owns), acquire_thread(s) {
    setHandle(h);
}

AmpInterface::~AmpInterface() {
    if (acquire_thread.isRunning()) acquire_thread.setStop(true);
    acquire_thread.wait();  // also once ended: what the thread did becomes visible here
    if (owns_handle) {
        pelmora_finalize_to_file(handle, "suspend.info");
        pelmora_finalize(handle);
    }
}

void AmpInterface::fallbackProperties(pelmora_hw_props& p, pelmora_hw_props_ex_01& x) {
    copy_text(p.device_name, L"Amp=NA");
    copy_text(p.serial_number, L"Serial=NA");
    p.hwvers = 0;
    p.nchans = 16;
    p.nslots = 0;
    p.nsources = 4;
    p.ngains = 10;
    p.ncslows = 4;
    p.n_utility_dacs = 16;
    p.nstimuli = 16;
    p.max_stimulus_segments = 100;
    p.supports_async_stimulus = true;
    p.supports_oscope = false;
    p.supports_vcmd = true;
    p.stimulus_value_min = -5.0;
    p.stimulus_value_max = 5.0;
    p.stimulus_value_lsb = 0.001;
    p.stimulus_ramp_step_size = 1e-6;
    p.supports_icmd = false;
    p.stimulus_segment_duration_max = 10000.0;
    p.stimulus_segment_duration_lsb = 1e-6;
    p.stimulus_delta_count_max = 100;
    p.stimulus_repeat_count_max = 100;
    p.stimulus_ramp_steps_max = 127;
    p.supports_zap = true;
    p.zap_value_min = -1.0;
    p.zap_value_max = 1.0;
    p.zap_value_lsb = 0.0001;
    p.supports_bessel = true;
    p.bessel_value_min = 0;
    p.bessel_value_max = 255;
    p.utility_dac_min = 0.0;
    p.utility_dac_max = 5.0;
    p.utility_dac_lsb = 0.0;
    p.sample_period_min = 2.5e-5;
    p.sample_period_max = 0.025;
    p.sample_period_lsb = 2.5e-5;
    p.bits_per_sample = 16;
    p.user_config_count = 0;
    copy_text(p.user_config_name, L"Config=NA");

    copy_text(x.acquisition_units, L"A");
    copy_text(x.stimulus_units, L"V");
    x.stimulus_fine_min = 0.0;
    x.stimulus_fine_max = 16.0;
    x.supports_hpf = true;
    x.hpf_value_min = 0;
    x.hpf_value_max = 4;
    x.supports_stimulus_select = false;
    x.supports_stimulus_steer = false;
    x.reserved_a = 0;
    x.reserved_b = 0;
    x.reserved_c = 1;
    x.reserved_d = 16;  // quantities the dynamic monitor can follow
    x.trigger_debounce_min = 0.0;
    x.trigger_debounce_max = 1.0;
    x.trigger_debounce_lsb = 1e-6;
    x.iclamp_config = true;
    x.vclamp_config = true;
}

void AmpInterface::setHandle(int h) {
    handle = h;
    int result = pelmora_get_hw_props(h, &hw_props);
    // Asked only when the first query succeeded; a failure of either one replaces both copies with
    // the fallback values.
    if (result == 0) result = pelmora_get_hw_props_ex_01(h, &hw_props_ex_01);
    if (result != 0) {
        valid = false;
        handle = -1;
        fallbackProperties(hw_props, hw_props_ex_01);
        return;
    }
    valid = true;
    // Bits already there keep their value and added channels start enabled: going from 8 to 16
    // channels keeps bits 0 to 7 and sets 8 to 15.
    channel_enabled.resize(std::clamp(hw_props.nchans, 0, capture_max_channels), true);
    acquire_thread.setAmp(this);
    pelmora_telegraph_enable(h, true);
}

std::string AmpInterface::getAmpDescription() const {
    // The text is Latin-1, whereas the unit strings below are UTF-8.
    return (from_field(hw_props.device_name) + " (" + from_field(hw_props.serial_number) + ")").toLatin1().toStdString();
}

std::string AmpInterface::acquisitionUnits() const {
    const std::string units = from_field(hw_props_ex_01.acquisition_units).toStdString();
    return units.empty() ? "A" : units;
}

std::string AmpInterface::stimulusUnits() const {
    const std::string units = from_field(hw_props_ex_01.stimulus_units).toStdString();
    return units.empty() ? "V" : units;
}

void AmpInterface::ampOrConfigChangedOutside() {
    // A failed re-read turns handle into -1. The signal goes out either way, so a receiver has to
    // look at valid.
    setHandle(handle);
    emit ampOrConfigChanged();
}

// Pairs level by level in row order. Three rows give a, b, c; the first pass makes d from a and b
// and carries c over, the second makes e from d and c, so units is a, b, c, d, e and handle is e.
// No rows give code 0 with handle -1.
int open_amplifier_rows(const std::vector<int>& rows, int& handle, std::vector<int>& units) {
    handle = -1;
    units.clear();
    auto fail = [&](int code) {
        for (auto it = units.rbegin(); it != units.rend(); ++it) pelmora_finalize(*it);
        units.clear();
        return code;
    };
    std::vector<int> level;
    for (int row : rows) {
        int h = -1;
        const int code = pelmora_initialize(&h, row);
        if (code != 0) return fail(code);
        level.push_back(h);
        units.push_back(h);
    }
    while (level.size() > 1) {
        std::vector<int> next;
        for (std::size_t k = 0; k + 1 < level.size(); k += 2) {
            int h = -1;
            const int code = pelmora_initialize_pair(&h, level[k], level[k + 1]);
            if (code != 0) return fail(code);
            next.push_back(h);
            units.push_back(h);
        }
        // The odd one out moves up unpaired. It is already in units and is not listed again, so it
        // is closed only once.
        if (level.size() % 2 == 1) next.push_back(level.back());
        level = std::move(next);
    }
    if (!level.empty()) handle = level.front();
    return 0;
}

// destroyed is emitted by the QObject base destructor, after the AmpInterface destructor has
// closed an owned handle, so the top pair goes before its parts. With units a, b, c, d, e the
// order is d, c, b, a. A single amplifier leaves nothing to connect.
void close_units_with(AmpInterface* amp, std::vector<int> units) {
    if (!units.empty()) units.pop_back();  // the interface's own handle
    if (units.empty()) return;
    QObject::connect(amp, &QObject::destroyed, [units] {
        for (auto it = units.rbegin(); it != units.rend(); ++it) pelmora_finalize(*it);
    });
}
