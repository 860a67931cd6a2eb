// Nixo configuration tables: hardware versions, user configurations and the
// properties each gives; user-configuration switching, boost, gain-dependent
// capacitor discharge, slew and source labels.
#include <algorithm>
#include <array>
#include <cmath>

#include "qdu_util.h"
#include "src/acquisition/acquisition_channel.h"
#include "src/hardware_nixo/hardware_nixo.h"
#include "src/stimulus/stimulus.h"

namespace DariduzUVO {

namespace {

// The row's place in kConfigs must equal its code, because fillPropertyTables indexes the table
// with the code and does not search for it. A new row therefore goes at the end, with the next
// code.
struct ConfigRow {
    int code;
    const wchar_t* name;
    int nsources;
    int ngains;  // 9 instead on hardware version 10 where widened
    bool widenedOnVersion10;
    bool vcmd;
    bool icmd;
    // Step and limits are in the stimulus unit, and the range is one step longer upwards: code 1
    // runs from -2047 to +2048 steps of 0.001, giving -2.047 to 2.048. Code 3 commands nothing and
    // has zeros throughout.
    double lsb;
    double min;
    double max;
    const wchar_t* measuredUnits;
    const wchar_t* stimulusUnits;
    double fineLimit;  // the +-15 step range
    bool vclamp;
};

// clang-format off
constexpr ConfigRow kConfigs[] = {
    // code name                          src gains wide  vcmd   icmd   lsb        min            max        meas  stim  fine        vclamp
    { 0, L"VClamp (+/-255mV)",             3, 5, true,  true,  false, 0.000125,  -0.255875,     0.256,     L"A", L"V",  15*0.000125, true},
    { 1, L"VClamp (+/-2.048V)",            3, 5, true,  true,  false, 0.001,     -2.047,        2.048,     L"A", L"V",  15*0.001,    true},
    { 2, L"VClamp (+/-4.096V)",            3, 5, true,  true,  false, 0.002,     -4.094,        4.096,     L"A", L"V",  15*0.002,    true},
    { 3, L"I=0",                           3, 5, false, false, false, 0.0,       0.0,           0.0,       L"V", L"A",  0.0,         false},
    { 4, L"IClamp (+/-255pA)",             3, 5, false, false, true,  1.25e-13,  -2.55875e-10,  2.56e-10,  L"V", L"A",  15*1.25e-13, false},
    { 5, L"IClamp (+/-2.55nA)",            3, 5, false, false, true,  1.25e-12,  -2.55875e-9,   2.56e-9,   L"V", L"A",  15*1.25e-12, false},
    { 6, L"IClamp (+/-25.5nA)",            3, 5, false, false, true,  1.25e-11,  -2.55875e-8,   2.56e-8,   L"V", L"A",  15*1.25e-11, false},
    { 7, L"IClamp (VClamp Loopback)",      3, 5, false, false, true,  6.25e-12,  -1.279375e-8,  1.28e-8,   L"V", L"A",  15*6.25e-12, false},
    { 8, L"VFollow",                       2, 7, false, false, false, 0.000125,  -0.255875,     0.256,     L"V", L"NA", 0.001875,    false},
    { 9, L"External Vcmd",                 3, 5, false, true,  false, 0.000125,  -0.255875,     0.256,     L"A", L"V",  15*0.000125, true},
    {10, L"VClamp Boost (+/-255mV)",       3, 5, true,  true,  false, 0.000125,  -0.255875,     0.256,     L"A", L"V",  15*0.000125, true},
    {11, L"VClamp Boost (+/-2.048V)",      3, 5, true,  true,  false, 0.001,     -2.047,        2.048,     L"A", L"V",  15*0.001,    true},
    {12, L"VClamp Boost (+/-4.096V)",      3, 5, true,  true,  false, 0.002,     -4.094,        4.096,     L"A", L"V",  15*0.002,    true},
};
// clang-format on

struct VersionRow {
    int version;
    // The position in the list is the user configuration index that callers pass, and the value
    // there is a row of kConfigs. On version 5, index 0 gives code 9 and index 1 gives code 0.
    std::initializer_list<int> codes;  // configuration code of each user configuration
    int revisionClass;
    bool telegraph;
    int gain1Count;
};

const VersionRow kVersions[] = {
    {3, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, false, 5},
    {4, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 1, false, 5},
    {5, {9, 0, 1, 3, 4, 5, 6}, 2, true, 5},
    {6, {0, 1, 2, 3, 4, 5, 6}, 2, true, 5},
    {7, {0, 1, 3, 4, 5, 6}, 2, false, 5},
    {8, {10, 11, 12, 3, 4, 5, 6}, 2, true, 5},
    {9, {10, 11, 12, 3, 4, 5, 6}, 2, true, 5},
    {10, {10, 11, 12, 3, 4, 5, 6, 8}, 2, true, 9},
};
// Stands in for a version with no row. Its empty list makes mapUserConfig report a count of 0, so
// after fillPropertyTables has used it, setUserConfig refuses every index.
constexpr VersionRow kOtherVersion{0, {}, 2, false, 5};

const VersionRow& versionOf(int variant) {
    for (const VersionRow& v : kVersions)
        if (v.version == variant) return v;
    return kOtherVersion;
}

bool isBoostCode(int code) { return code >= 10 && code <= 12; }

// Indexed by slew index. The length must stay equal to the slew_count of 4 that fillPropertyTables
// reports.
constexpr const wchar_t* kSlewLabels[] = {L" 0.01uF", L" 0.33uF", L"10.00uF", L"10.33uF"};

}  // namespace

// An index outside the version's list is not an error here: it returns code 0 with count 0. Code 0
// is also a real configuration, so only the count tells the two apart. Version 7 with index 2
// gives code 3 and count 6; with index 6 it gives code 0 and count 0.
int HardwareNixo::mapUserConfig(int variant, int index, int& count) {
    const VersionRow& v = versionOf(variant);
    const int n = int(v.codes.size());
    if (index < 0 || index >= n) {
        count = 0;
        return 0;
    }
    count = n;
    return *(v.codes.begin() + index);
}

// Works from its arguments and the constant tables alone, so it serves both to look at a
// configuration (getUserConfig) and to switch to it (setUserConfig, which passes the live members
// as outputs).
void HardwareNixo::fillPropertyTables(int model, int variant, int index, const std::wstring& serial,
                                      pelmora_hw_props& p, pelmora_hw_props_ex_01& x, int& oversampling,
                                      int& revision_class, int& config_code) {
    // setUserConfig passes structures still filled for the previous configuration, so both are
    // cleared before anything is set.
    p = pelmora_hw_props{};
    x = pelmora_hw_props_ex_01{};
    p.hw_model = static_cast<PELMORA_HW_MODEL>(model);
    copy_wstring(L"Pelmora Nixo", p.device_name, PELMORA_TEXT_SIZE);
    copy_wstring(serial.c_str(), p.serial_number, PELMORA_TEXT_SIZE);
    p.hwvers = 0xFFFF;  // as getHWVersion reports
    p.nchans = 1;
    p.nslots = 0;
    p.ncslows = 4;
    p.n_utility_dacs = 4;
    p.nstimuli = 1;
    p.max_stimulus_segments = 64;
    p.supports_async_stimulus = true;
    p.supports_oscope = false;
    p.stimulus_ramp_step_size = 0.001;
    // The count is 2^36 - 1 steps of 25 microseconds, about 1.72 million seconds or nearly 20
    // days.
    p.stimulus_segment_duration_max = 68719476735.0 * 25e-6;
    p.stimulus_segment_duration_lsb = 2.5e-5;
    p.stimulus_delta_count_max = 255;
    p.stimulus_repeat_count_max = 127;
    p.stimulus_ramp_steps_max = 256;
    p.supports_zap = true;
    // doZap counts its code downwards from the maximum in these steps: amplitude 1.0 gives 0, 0.0
    // gives 2048 and the minimum gives 4095.
    p.zap_value_min = -2047.0 / 2048.0;
    p.zap_value_max = 1.0;
    p.zap_value_lsb = 1.0 / 2048.0;
    p.supports_bessel = true;
    p.bessel_value_min = 0;
    p.bessel_value_max = 255;
    p.utility_dac_min = 0.0;
    p.utility_dac_max = 5.0;
    p.utility_dac_lsb = 5.0 / 1023.0;
    // Both limits are equal, so the device has one sample period, 25 microseconds (40 kHz). Longer
    // periods come from the multiplier given to startAcquire.
    p.sample_period_min = 2.5e-5;
    p.sample_period_max = 2.5e-5;
    p.sample_period_lsb = 1e-6;
    p.bits_per_sample = 16;

    const VersionRow& v = versionOf(variant);
    revision_class = v.revisionClass;
    x.supports_telegraph = v.telegraph;
    x.gain1_count = v.gain1Count;

    int count = 0;
    const int code = mapUserConfig(variant, index, count);
    config_code = code;
    p.user_config_count = count;
    const ConfigRow& c = kConfigs[code];
    copy_wstring(c.name, p.user_config_name, PELMORA_TEXT_SIZE);
    p.nsources = c.nsources;
    // On version 10, code 10 gets 9 gains, while code 4 keeps its 5 and code 8 its 7, as neither
    // row is marked as widened.
    p.ngains = (c.widenedOnVersion10 && variant == 10) ? 9 : c.ngains;
    p.supports_vcmd = c.vcmd;
    p.supports_icmd = c.icmd;
    p.stimulus_value_lsb = c.lsb;
    p.stimulus_value_min = c.min;
    p.stimulus_value_max = c.max;

    copy_wstring(c.measuredUnits, x.acquisition_units, PELMORA_TEXT_SIZE);
    copy_wstring(c.stimulusUnits, x.stimulus_units, PELMORA_TEXT_SIZE);
    x.slew_count = 4;
    x.stimulus_fine_min = -c.fineLimit;
    x.stimulus_fine_max = c.fineLimit;
    x.supports_hpf = false;
    x.hpf_value_min = 0;
    x.hpf_value_max = 0;
    x.supports_stimulus_select = true;
    x.supports_stimulus_steer = false;
    x.trigger_debounce_min = 0.0;
    x.trigger_debounce_max = 1.0;
    // triggerInModeWord divides the delay by this step and truncates, so a delay of 0.5 becomes
    // 127 steps. The longest delay, 1.0, is 255 steps, the most its 8 bits hold.
    x.trigger_debounce_lsb = 1.0 / 255.0;
    x.iclamp_config = false;
    x.vclamp_config = c.vclamp;
    copy_wstring(L"VClamp Gain", x.gain1_title, PELMORA_TEXT_SIZE);
    x.gain2_count = 5;
    copy_wstring(L"IClamp Gain", x.gain2_title, PELMORA_TEXT_SIZE);
    oversampling = 1;
}

// Fills local structures, so the active configuration stays untouched, and either pointer may be
// null. An index out of range still returns PELMORA_ERR_OK, with the properties of code 0 and a
// user_config_count of 0.
int HardwareNixo::getUserConfig(int index, pelmora_hw_props* props, pelmora_hw_props_ex_01* props_ex) {
    pelmora_hw_props p{};
    pelmora_hw_props_ex_01 x{};
    int oversampling = 0, revision = 0, config = 0;
    fillPropertyTables(model, variant_flags, index, usb.serialNumber, p, x, oversampling, revision, config);
    if (props) *props = p;
    if (props_ex) *props_ex = x;
    return PELMORA_ERR_OK;
}

// Rebuilds the state whose size or content depends on the configuration. user_config and hw_props
// must already be those of the new configuration, since they select the calibration and give all
// the sizes. Stored stimuli, holding levels and channels are discarded.
void HardwareNixo::resetConfigurationState() {
    const auto c = static_cast<std::size_t>(user_config);
    // The size of the offsets table guards all four tables, so they must have equal lengths.
    // Without an entry for this configuration, the active values stay as they were.
    if (c < calibration_offsets.size()) {
        active_offsets = calibration_offsets[c];
        active_scales = calibration_scales[c];
        active_leaks = calibration_leaks[c];
        active_stimulus_offsets = calibration_stimulus_offsets[c];
    }
    const auto nchans = static_cast<std::size_t>(std::max(0, hw_props.nchans));
    const auto ngains = static_cast<std::size_t>(std::max(0, hw_props.ngains));
    const auto nstimuli = static_cast<std::size_t>(std::max(0, hw_props.nstimuli));
    boost_table.assign(nchans, std::vector<BoostSetting>(ngains));
    gain_resistances.assign(ngains, 1.0);
    offset_adjust_modes.assign(nchans, 0);
    offset_adjust_factors.assign(nchans, 0.0);
    vcmds.clear();
    for (std::size_t i = 0; i < nstimuli; ++i) vcmds.emplace_back(this);
    holdValues.assign(nstimuli, 0.0);
    {
        // startStimulus and stopStimulus look up the driven channels under this same lock.
        // Stimulus 0 drives every channel, and the one entry beyond nstimuli stays empty.
        std::lock_guard<std::mutex> lock(channel_map_mutex);
        stimulus2chan_map.assign(nstimuli + 1, {});
        for (std::size_t ch = 0; ch < nchans; ++ch) stimulus2chan_map[0].insert(int(ch));
    }
    // The new channels are built aside, so that parser.channelsMutex is held only for the exchange
    // and its holder finds either the old set or the complete new one. Pointers to the old
    // channels are invalid afterwards.
    std::vector<AcquisitionChannel> fresh;
    fresh.reserve(nchans);
    for (std::size_t ch = 0; ch < nchans; ++ch) {
        fresh.emplace_back(this);
        fresh.back().channel = int(ch);
        fresh.back().setDiscardCount(2);
    }
    std::lock_guard<std::mutex> lock(parser.channelsMutex);
    channels = std::move(fresh);
}

void HardwareNixo::applyCalibrationSwitches() {
    applyCalibrationOffsets(auto_calibrate_enabled);
    setAutoScaleEnable(auto_scale_enabled);
    applyStimulusDacCalibration(icmd_calibration_enabled);
}

// The order matters: the property tables come first, then the state sized from them, then the
// registers, and last the stimuli and gains, which need all three. A bad index is refused by
// return value before anything changes.
int HardwareNixo::setUserConfig(int index) {
    if (index < 0 || index >= hw_props.user_config_count) return PELMORA_ERR_INVALID_CHOICE;
    user_config = index;
    int oversampling = 0;
    fillPropertyTables(model, variant_flags, index, usb.serialNumber, hw_props, hw_props_ex, oversampling,
                       board_class, config_code);
    sample_rate_factor = oversampling;
    resetConfigurationState();
    int reg11 = 0;
    // Codes 4, 5, 6 and 8 need a 1 in register 11. The boost codes take the remembered boost
    // switch, so it carries over a change of configuration, and the others, code 7 included, get
    // 0.
    if (config_code == 4 || config_code == 5 || config_code == 6 || config_code == 8) reg11 = 1;
    if (isBoostCode(config_code)) reg11 = boostEnabled ? 1 : 0;
    registers.resetAll();
    registers.build();
    // Register 11 is held at 0 while the rebuilt registers are reset and the voltage command is
    // switched on. It gets its final value only after that.
    sendAmpReg(11, 0, L"AD_ADDR");
    registers.resetAll();
    // The configurations with a voltage command switch it on with the code 1,
    // which the flag reads back as off: switched on through the flag, it
    // reads as on, as after opening.
    if (HWReg* vcmd = registers.vcmd_en ? registers.vcmd_en->getHWReg() : nullptr; vcmd && vcmd->defaultRaw != 0)
        ChannelSetVcmdEnable(ALL_CHANNELS, true);
    sendAmpReg(11, reg11, L"AD_ADDR");
    applyCalibrationSwitches();
    // Each stimulus starts as three segments at level 0. setVcmd also stops the stimulus and marks
    // the stream as not loaded, so the next startAcquire encodes and loads this one.
    Vcmd standard(this);
    for (int i = 0; i < 3; ++i) standard.addSegment(SEGMENT_SET, 0.0, 0.1, 0, 0);
    for (int s = 0; s < hw_props.nstimuli; ++s) setVcmd(standard, s);
    for (int ch = 0; ch < hw_props.nchans; ++ch) setGainIndex(ch, 0, true);
    loadCustomAmpConfig();
    applyBoostSettings(ALL_CHANNELS);
    return PELMORA_ERR_OK;
}

// The capacitor discharge follows the gain, so its registers are written at each call, whatever
// apply says. config_code must be current, which is why setUserConfig sets gains only after
// filling the tables.
void HardwareNixo::setGainIndex(int channel, int index, bool apply) {
    Hardware::setGainIndex(channel, index, apply);
    // Only the highest of five gains on version 5 qualifies. Of the codes named, that version's
    // list holds just 0 and 1, which are its user configurations 1 and 2.
    const bool longDischarge =
        index == 4 && variant_flags == 5 && (config_code == 0 || config_code == 1 || config_code == 2 || config_code == 7);
    // The timing is written before the discharge is switched on, but after it is switched off, so
    // the short period is not set while the discharge is enabled.
    if (longDischarge) {
        setCapDischargeTiming(3600);
        sendAmpReg(17, 1, L"Cap Discharge Enable");
    } else {
        sendAmpReg(17, 0, L"Cap Discharge Enable");
        setCapDischargeTiming(1800);
    }
}

// The counter reset and the discharge period get the same value, and the pulse is a tenth of it by
// integer division: 3600 gives 360 and 1800 gives 180.
void HardwareNixo::setCapDischargeTiming(int period) {
    sendAmpReg(14, 0, L"Downsample Window");
    sendAmpReg(13, period, L"Systick Reset Counter");
    sendAmpReg(18, period, L"Cap Discharge Period");
    sendAmpReg(19, period / 10, L"Cap Discharge Pulse");
}

// The answer is for the active configuration, not for the device: version 10 supports boost in
// user configurations 0 to 2 and not in the rest.
int HardwareNixo::ChannelGetBoostEnableSupported(bool* supported) {
    if (!supported) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    *supported = isBoostCode(config_code);
    return PELMORA_ERR_OK;
}

// Outside the boost configurations the request is dropped with PELMORA_ERR_OK and the remembered
// switch keeps its value. Version 8 switches boost through register 11, versions 9 and 10 through
// the channel's boost_en flag. The switch is remembered only after the write, so a write that
// throws leaves it as it was.
int HardwareNixo::ChannelSetBoostEnable(int channel, bool enable) {
    checkChannel(channel, true);
    if (!isBoostCode(config_code)) return PELMORA_ERR_OK;
    if (variant_flags == 8) {
        sendAmpReg(11, enable ? 1 : 0, L"AD_ADDR");
        boostEnabled = enable;
    } else if (variant_flags == 9 || variant_flags == 10) {
        if (registers.boost_en) registers.boost_en->setValue(channel, enable ? 1 : 0);
        boostEnabled = enable;
    }
    return PELMORA_ERR_OK;
}

// Reports the switch remembered on the host, one for the whole device, without asking the device
// or checking that the configuration has boost.
int HardwareNixo::ChannelGetBoostEnable(int channel, bool* enable) {
    checkChannel(channel, true);
    if (!enable) QDU_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
    *enable = boostEnabled;
    return PELMORA_ERR_OK;
}

// An unknown index gives a placeholder text, whereas getSourceLabel throws for one.
const wchar_t* HardwareNixo::getSlewLabel(int index) {
    if (index < 0 || index >= int(std::size(kSlewLabels))) return L"N/A";
    return kSlewLabels[index];
}

// The number of sources depends on the configuration, 2 for code 8 and 3 for the others, so an
// index can become invalid after a switch. The pointer refers to the stored string and holds only
// while source_labels is unchanged.
const wchar_t* HardwareNixo::getSourceLabel(int index) {
    if (index < 0 || index >= hw_props.nsources || std::size_t(index) >= source_labels.size())
        QDU_THROW(PELMORA_ERR_INVALID_CHOICE);
    return source_labels[std::size_t(index)].c_str();
}

}  // namespace DariduzUVO
