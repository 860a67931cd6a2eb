// Misuse of every export: bad handles, null pointers, bad channels and
// indexes, out-of-range values. Each call returns its code, reports it at
// most once, writes none of its out-parameters and does not crash.
#include <cstring>
#include <climits>
#include <functional>
#include <limits>
#include <set>

#include "api_fixture.h"

namespace DariduzUVO::apitest {
namespace {

// Out-parameters with recognisable contents; a refused call leaves them so.
struct Outs {
    // Three different values, because some calls fill several integers at once, such as the three
    // counts of pelmora_system_monitor_run. Each one is compared with its own start value.
    int i = -777;
    int i2 = -778;
    int i3 = -779;
    // Receives sample counts. It is the one field that a failed read may set, to 0; the table
    // entries for the reads put 777 back in that case.
    unsigned u = 777;
    double d = -777.0;
    // Serves both ways: as the buffer for samples and offsets, and as input for filter taps and
    // artifact values. It has eight elements, so rows that pass it with a size of 65537 or INT_MAX
    // rely on the size being refused before any element is read.
    double ds[8] = {-1, -2, -3, -4, -5, -6, -7, -8};
    // A bool written by the library would leave 0 or 1 here, so 0x5A cannot survive any write. The
    // field is a byte and not a bool because 0x5A is not a valid bool value to read.
    unsigned char b = 0x5A;  // stands for a bool the library must not write
    // Buffers for the integer and the float read. The calls ask for at most one sample, so eight
    // elements leave room to spare.
    short s[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
    float f[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
    unsigned long long ts = 777;
    // Takes the label and message pointers. The check compares the characters, not the address, so
    // the pointer must always lead to a terminated string.
    const wchar_t* text = L"untouched";
    // The five records have no initialisers of their own; the constructor body fills them byte by
    // byte.
    pelmora_hw_props props;
    pelmora_hw_props_ex_01 ex;
    pelmora_reg_props reg;
    pelmora_lib_props lib;
    pelmora_system_monitor_result result;

    // Runs after the member initialisers. Filling each record with memset also sets its padding
    // bytes, which an ordinary initialiser could leave undefined; only then is a memcmp of two
    // such records meaningful.
    Outs() {
        std::memset(&props, 0xA5, sizeof props);
        std::memset(&ex, 0xA5, sizeof ex);
        std::memset(&reg, 0xA5, sizeof reg);
        std::memset(&lib, 0xA5, sizeof lib);
        std::memset(&result, 0xA5, sizeof result);
    }
    // Hands the byte to exports that want a bool pointer. It is meant for writing through only:
    // reading 0x5A as a bool would be undefined, so untouched() looks at the byte b itself.
    bool* bp() { return reinterpret_cast<bool*>(&b); }

    // Compares with a newly built object instead of repeating the start values, so the two cannot
    // drift apart. A new field must be added here as well, or writes to it go unnoticed. A write
    // of the very value a field already holds cannot be seen.
    bool untouched() const {
        const Outs fresh;
        return i == fresh.i && i2 == fresh.i2 && i3 == fresh.i3 && u == fresh.u && d == fresh.d &&
               std::memcmp(ds, fresh.ds, sizeof ds) == 0 && b == fresh.b &&
               std::memcmp(s, fresh.s, sizeof s) == 0 && std::memcmp(f, fresh.f, sizeof f) == 0 &&
               ts == fresh.ts && std::wstring(text) == L"untouched" &&
               std::memcmp(&props, &fresh.props, sizeof props) == 0 && std::memcmp(&ex, &fresh.ex, sizeof ex) == 0 &&
               std::memcmp(&reg, &fresh.reg, sizeof reg) == 0 && std::memcmp(&lib, &fresh.lib, sizeof lib) == 0 &&
               std::memcmp(&result, &fresh.result, sizeof result) == 0;
    }
};

using Call = std::function<int(int h, Outs& o)>;

// Three segments of 0.01 each with the values 0, 0.1 and 0. At a sampling period of 1e-4 a segment
// has 100 samples, which gives the 300 that the sample count test expects. Tests copy this array
// before changing it.
const pelmora_stimulus_segment records[3] = {{0, 0.0, 0.0, 0.01, 0.0, 0}, {0, 0.1, 0.0, 0.01, 0.0, 0},
                                             {0, 0.0, 0.0, 0.01, 0.0, 0}};
// The same three segments in the extended layout, which has two more fields, both 0 here. The
// extended functions must therefore give the same 300 samples.
const pelmora_stimulus_segment_ex records_ex[3] = {{0, 0.0, 0.0, 0.01, 0.0, 0, 0, 0},
                                                   {0, 0.1, 0.0, 0.01, 0.0, 0, 0, 0},
                                                   {0, 0.0, 0.0, 0.01, 0.0, 0, 0, 0}};
// Holds two channels, both valid on an amplifier with four. The rows that pass it with a count of
// 5 or INT_MAX expect the count to be refused before the list is read past its end.
int zap_list[2] = {0, 1};
// Every ordered comparison with NaN is false, so a check of the form "below the minimum or above
// the maximum" lets it through. That is why NaN has rows of its own beside the ordinary
// out-of-range values.
const double nan = std::numeric_limits<double>::quiet_NaN();
// Infinity does fail an ordinary range check, but it passes a test that looks for NaN only, so the
// rows use both, and inf with either sign.
const double inf = std::numeric_limits<double>::infinity();

// The valid records with one number of the middle record replaced.
template <typename Field>
int setWith(int h, Field pelmora_stimulus_segment::*field, Field value) {
    // A local copy, because the shared records are constant and also serve the calls that must
    // succeed.
    pelmora_stimulus_segment r[3] = {records[0], records[1], records[2]};
    // The field is chosen by a pointer to member, so one helper covers all four numbers. The
    // middle record is changed because a check of the first or the last record alone would then
    // miss it.
    r[1].*field = value;
    // The rest of the call is valid: three segments, one repeat, stimulus 0. The code therefore
    // depends on the replaced number alone: 513 for duration, 514 for value, 515 for
    // duration_delta and 516 for value_delta.
    return pelmora_stimulus_set(h, r, 3, 1, 1, 0);
}
// Eight samples, matching the size of 8 that the stream calls pass with it. The row with a size of
// -4 uses it too, so that only the size is wrong.
short stream[8] = {};
// The two stimulus indexes that the open amplifier has. Index 2 is the first invalid one.
const int stimuli[2] = {0, 1};
// These two callbacks do nothing: the tests only need non-null functions of the right type to
// register.
void onSamples(int, int, unsigned) {}
void onStimulus(int, int, unsigned long long) {}

// One table row serves two tests: with a bad handle the call must give 3, and on the open
// amplifier it must succeed unless its name is on the list of operations that are not available
// there.
struct Export {
    // Shown in failure messages and looked up in that list, so the spelling must be the same in
    // both places.
    const char* name;
    Call call;  // with arguments that are valid on an open amplifier
};

// Every export that takes a handle, called with otherwise valid arguments.
// clang-format off
const std::vector<Export> handle_exports = {
    {"error_set_callback", [](int h, Outs&) { return pelmora_error_set_callback(h, recordReport); }},
    {"finalize", [](int h, Outs&) { return pelmora_finalize(h); }},
    {"finalize_to_file", [](int h, Outs&) { return pelmora_finalize_to_file(h, "x.state"); }},
    {"get_hw_props", [](int h, Outs& o) { return pelmora_get_hw_props(h, &o.props); }},
    {"get_hw_props_ex_01", [](int h, Outs& o) { return pelmora_get_hw_props_ex_01(h, &o.ex); }},
    {"user_config_get", [](int h, Outs& o) { return pelmora_user_config_get(h, 0, &o.props); }},
    {"user_config_get_current", [](int h, Outs& o) { return pelmora_user_config_get_current(h, &o.i); }},
    {"user_config_set", [](int h, Outs&) { return pelmora_user_config_set(h, 0); }},
    {"get_reg_props", [](int h, Outs& o) { return pelmora_get_reg_props(h, PELMORA_REG_CFAST, &o.reg); }},
    {"get_gain_label", [](int h, Outs& o) { return pelmora_get_gain_label(h, 0, &o.text); }},
    {"get_gain1_label", [](int h, Outs& o) { return pelmora_get_gain1_label(h, 0, &o.text); }},
    {"get_gain2_label", [](int h, Outs& o) { return pelmora_get_gain2_label(h, 0, &o.text); }},
    {"get_source_label", [](int h, Outs& o) { return pelmora_get_source_label(h, 0, &o.text); }},
    {"get_slew_label", [](int h, Outs& o) { return pelmora_get_slew_label(h, 0, &o.text); }},
    {"debug_get_amp_config", [](int h, Outs& o) { return pelmora_debug_get_amp_config(h, &o.i); }},
    {"debug_write_i2c", [](int h, Outs&) { return pelmora_debug_write_i2c(h, 0, 1, 2); }},
    {"debug_write_hw", [](int h, Outs&) { return pelmora_debug_write_hw(h, 0, 1, 2); }},
    {"debug_write_amp", [](int h, Outs&) { return pelmora_debug_write_amp(h, 1, 2); }},
    {"chan_set_gain", [](int h, Outs&) { return pelmora_chan_set_gain(h, 0, 1); }},
    {"chan_set_gain1", [](int h, Outs&) { return pelmora_chan_set_gain1(h, 0, 1); }},
    {"chan_set_gain2", [](int h, Outs&) { return pelmora_chan_set_gain2(h, 0, 1); }},
    {"chan_get_gain", [](int h, Outs& o) { return pelmora_chan_get_gain(h, 0, &o.i); }},
    {"chan_get_gain1", [](int h, Outs& o) { return pelmora_chan_get_gain1(h, 0, &o.i); }},
    {"chan_get_gain2", [](int h, Outs& o) { return pelmora_chan_get_gain2(h, 0, &o.i); }},
    {"chan_set_source", [](int h, Outs&) { return pelmora_chan_set_source(h, 0, 1); }},
    {"chan_get_source", [](int h, Outs& o) { return pelmora_chan_get_source(h, 0, &o.i); }},
    {"chan_set_stimulus", [](int h, Outs&) { return pelmora_chan_set_stimulus(h, 0, 0); }},
    {"chan_get_stimulus", [](int h, Outs& o) { return pelmora_chan_get_stimulus(h, 0, &o.i); }},
    {"chan_set_bessel", [](int h, Outs&) { return pelmora_chan_set_bessel(h, 0, 5); }},
    {"chan_get_bessel", [](int h, Outs& o) { return pelmora_chan_get_bessel(h, 0, &o.i); }},
    {"chan_set_hpf", [](int h, Outs&) { return pelmora_chan_set_hpf(h, 0, 1); }},
    {"chan_get_hpf", [](int h, Outs& o) { return pelmora_chan_get_hpf(h, 0, &o.i); }},
    {"chan_set", [](int h, Outs&) { return pelmora_chan_set(h, PELMORA_REG_CFAST, 0, 0.0); }},
    {"chan_get", [](int h, Outs& o) { return pelmora_chan_get(h, PELMORA_REG_CFAST, 0, &o.d); }},
    {"chan_set_pct", [](int h, Outs&) { return pelmora_chan_set_pct(h, PELMORA_REG_CFAST, 0, 10.0); }},
    {"chan_get_pct", [](int h, Outs& o) { return pelmora_chan_get_pct(h, PELMORA_REG_CFAST, 0, &o.d); }},
    {"chan_set_enable", [](int h, Outs&) { return pelmora_chan_set_enable(h, PELMORA_REG_JP, 0, true); }},
    {"chan_get_enable", [](int h, Outs& o) { return pelmora_chan_get_enable(h, PELMORA_REG_JP, 0, o.bp()); }},
    {"chan_set_digital_leak", [](int h, Outs&) { return pelmora_chan_set_digital_leak(h, 0, 1e-9); }},
    {"chan_get_digital_leak", [](int h, Outs& o) { return pelmora_chan_get_digital_leak(h, 0, &o.d); }},
    {"chan_set_digital_leak_enable", [](int h, Outs&) { return pelmora_chan_set_digital_leak_enable(h, 0, true); }},
    {"chan_get_digital_leak_enable", [](int h, Outs& o) { return pelmora_chan_get_digital_leak_enable(h, 0, o.bp()); }},
    {"chan_set_iclamp_enable", [](int h, Outs&) { return pelmora_chan_set_iclamp_enable(h, 0, true); }},
    {"chan_get_iclamp_enable", [](int h, Outs& o) { return pelmora_chan_get_iclamp_enable(h, 0, o.bp()); }},
    {"chan_set_vcmd_enable", [](int h, Outs&) { return pelmora_chan_set_vcmd_enable(h, 0, true); }},
    {"chan_get_vcmd_enable", [](int h, Outs& o) { return pelmora_chan_get_vcmd_enable(h, 0, o.bp()); }},
    {"chan_set_boost_enable", [](int h, Outs&) { return pelmora_chan_set_boost_enable(h, 0, true); }},
    {"chan_get_boost_enable", [](int h, Outs& o) { return pelmora_chan_get_boost_enable(h, 0, o.bp()); }},
    {"chan_get_boost_enable_supported", [](int h, Outs& o) { return pelmora_chan_get_boost_enable_supported(h, o.bp()); }},
    {"telegraph_enable", [](int h, Outs&) { return pelmora_telegraph_enable(h, true); }},
    {"bessel_value2freq", [](int h, Outs& o) { return pelmora_bessel_value2freq(h, 10, &o.d); }},
    {"bessel_freq2value", [](int h, Outs& o) { return pelmora_bessel_freq2value(h, 10.0, &o.i); }},
    {"hpf_value2freq", [](int h, Outs& o) { return pelmora_hpf_value2freq(h, 1, &o.d); }},
    {"hpf_freq2value", [](int h, Outs& o) { return pelmora_hpf_freq2value(h, 1.0, &o.i); }},
    {"stimulus_set", [](int h, Outs&) { return pelmora_stimulus_set(h, records, 3, 1, 1, 0); }},
    {"stimulus_set_ex", [](int h, Outs&) { return pelmora_stimulus_set_ex(h, records_ex, 3, 1, 1, 1); }},
    {"stimulus_get", [](int h, Outs& o) { return pelmora_stimulus_get(h, nullptr, 0, &o.i, &o.i2, &o.i3, 0); }},
    {"stimulus_get_ex", [](int h, Outs& o) { return pelmora_stimulus_get_ex(h, nullptr, 0, &o.i, &o.i2, &o.i3, 1); }},
    {"stimulus_set_hold", [](int h, Outs&) { return pelmora_stimulus_set_hold(h, 0.01, 0); }},
    {"stimulus_set_slew", [](int h, Outs&) { return pelmora_stimulus_set_slew(h, 0, 0); }},
    {"stimulus_steer", [](int h, Outs&) { return pelmora_stimulus_steer(h, 0, 1, true); }},
    {"stimulus_zap", [](int h, Outs&) { return pelmora_stimulus_zap(h, 0.002, 0.1, zap_list, 2); }},
    {"stimulus_stream_initialize", [](int h, Outs&) { return pelmora_stimulus_stream_initialize(h, stream, 8); }},
    {"stimulus_stream_write", [](int h, Outs&) { return pelmora_stimulus_stream_write(h, stream, 8); }},
    {"stimulus_stream_end", [](int h, Outs&) { return pelmora_stimulus_stream_end(h); }},
    {"stimulus_set_callback", [](int h, Outs&) { return pelmora_stimulus_set_callback(h, onStimulus); }},
    {"acquire_start", [](int h, Outs&) { return pelmora_acquire_start(h, 1, true, false, false, false); }},
    {"acquire_start_stimulus", [](int h, Outs&) { return pelmora_acquire_start_stimulus(h, 1, true, false, 1); }},
    {"acquire_start_stimuli", [](int h, Outs&) { return pelmora_acquire_start_stimuli(h, stimuli, 2, true, false, 1); }},
    {"acquire_stop", [](int h, Outs&) { return pelmora_acquire_stop(h); }},
    {"acquire_stop_stimulus", [](int h, Outs&) { return pelmora_acquire_stop_stimulus(h, 1, false); }},
    {"acquire_set_trigger_in_mode", [](int h, Outs&) { return pelmora_acquire_set_trigger_in_mode(h, true, 0.01); }},
    {"acquire_enable_channel", [](int h, Outs&) { return pelmora_acquire_enable_channel(h, 1, true); }},
    {"acquire_samples_available", [](int h, Outs& o) { return pelmora_acquire_samples_available(h, 0, &o.u); }},
    {"acquire_read_clip_detect", [](int h, Outs& o) { return pelmora_acquire_read_clip_detect(h, 0, o.bp()); }},
    {"acquire_i2d_scale", [](int h, Outs& o) { return pelmora_acquire_i2d_scale(h, 0, &o.d); }},
    {"acquire_set_buffer_size", [](int h, Outs&) { return pelmora_acquire_set_buffer_size(h, 1000); }},
    {"acquire_enable_auto_zero", [](int h, Outs&) { return pelmora_acquire_enable_auto_zero(h, ALL, true, 10); }},
    {"acquire_set_offsets", [](int h, Outs&) {
         // The call passes no length, so the array has to cover whatever the library reads for
         // gain 0. All offsets are 0, a valid input.
         double offs[8] = {};
         return pelmora_acquire_set_offsets(h, 0, offs);
     }},
    {"acquire_get_offsets", [](int h, Outs& o) {
         // A local array receives the offsets, again without a length in the call.
         double offs[8] = {};
         const int r = pelmora_acquire_get_offsets(h, 0, offs);
         // On success elements 0 to 3 are copied to ds[4] to ds[7], replacing the start values -5
         // to -8. A refusal skips the copy, so ds keeps all its start values.
         if (r == PELMORA_ERR_OK) std::copy(offs, offs + 4, o.ds + 4);  // only the bad-handle calls keep o
         return r;
     }},
    {"acquire_set_callback", [](int h, Outs&) { return pelmora_acquire_set_callback(h, onSamples, 100); }},
    {"auto_offset", [](int h, Outs&) { return pelmora_auto_offset(h, 0.0, 0); }},
    {"auto_scale", [](int h, Outs&) { return pelmora_auto_scale(h, false, 0); }},
    {"auto_scale_enable", [](int h, Outs&) { return pelmora_auto_scale_enable(h, false); }},
    {"auto_scale_enable_get", [](int h, Outs& o) { return pelmora_auto_scale_enable_get(h, o.bp()); }},
    {"auto_calibrate", [](int h, Outs&) { return pelmora_auto_calibrate(h, false, 0); }},
    {"auto_calibrate_enable", [](int h, Outs&) { return pelmora_auto_calibrate_enable(h, false); }},
    {"auto_calibrate_enable_get", [](int h, Outs& o) { return pelmora_auto_calibrate_enable_get(h, o.bp()); }},
    {"auto_calibrate_set", [](int h, Outs&) { return pelmora_auto_calibrate_set(h, 0, 3); }},
    {"auto_calibrate_get", [](int h, Outs& o) { return pelmora_auto_calibrate_get(h, 0, &o.i); }},
    {"calibrate_all", [](int h, Outs&) { return pelmora_calibrate_all(h); }},
    {"calibrate_save", [](int h, Outs&) { return pelmora_calibrate_save(h, ".", "a.cal"); }},
    {"calibrate_load", [](int h, Outs&) { return pelmora_calibrate_load(h, ".", "a.cal"); }},
    {"auto_comp", [](int h, Outs&) { return pelmora_auto_comp(h, 0, 0.01, 0.01, 0.01, 1, 0, 1, 0, 0, 0, 0, 0, 0.1, 1, 0); }},
    {"auto_comp_offset_adjust_mode_set", [](int h, Outs&) {
         // Channel 0 and a named mode are valid, so with a bad handle nothing but the handle can
         // cause the refusal.
         return pelmora_auto_comp_offset_adjust_mode_set(h, 0, PELMORA_OFFSET_ADJUST_MODE_1);
     }},
    {"auto_comp_offset_adjust_mode_get", [](int h, Outs& o) {
         // The mode is received in o.i instead of a local variable, so that untouched() also sees
         // a write by a refused call.
         return pelmora_auto_comp_offset_adjust_mode_get(h, 0, reinterpret_cast<PELMORA_OFFSET_ADJUST_MODE*>(&o.i));
     }},
    {"auto_artifact_update", [](int h, Outs&) { return pelmora_auto_artifact_update(h, 0, 0.01, 0.01, 0.01, 1, 0); }},
    {"auto_artifact_enable", [](int h, Outs&) { return pelmora_auto_artifact_enable(h, true, 0); }},
    {"auto_artifact_set", [](int h, Outs& o) { return pelmora_auto_artifact_set(h, 0, o.ds, 0); }},
    {"auto_artifact_get", [](int h, Outs& o) { return pelmora_auto_artifact_get(h, 0, o.ds, 0, &o.i); }},
    {"auto_artifact_get_size", [](int h, Outs& o) { return pelmora_auto_artifact_get_size(h, 0, &o.i); }},
    {"auto_artifact_get_capacitance", [](int h, Outs& o) { return pelmora_auto_artifact_get_capacitance(h, 0, &o.d); }},
    {"auto_artifact_decay_start", [](int h, Outs&) { return pelmora_auto_artifact_decay_start(h, 0.5); }},
    {"sw_filter_set", [](int h, Outs&) {
         // The taps add up to 1. The sum matters: the misuse row with 0.5 and -0.5, which add up
         // to 0, is refused with code 10.
         double taps[3] = {0.25, 0.5, 0.25};
         return pelmora_sw_filter_set(h, taps, 3, 0);
     }},
    {"sw_filter_set_box", [](int h, Outs&) { return pelmora_sw_filter_set_box(h, 3, ALL); }},
    {"sw_filter_set_lanczos", [](int h, Outs&) { return pelmora_sw_filter_set_lanczos(h, 4.0, 2, 1); }},
    {"sw_filter_enable", [](int h, Outs&) { return pelmora_sw_filter_enable(h, true, ALL); }},
    {"sw_filter_auto_downsample", [](int h, Outs&) { return pelmora_sw_filter_auto_downsample(h, true, ALL); }},
    {"diagnostics_run", [](int h, Outs& o) { return pelmora_diagnostics_run(h, &o.i, &o.i2); }},
    {"diagnostics_get_pass", [](int h, Outs& o) { return pelmora_diagnostics_get_pass(h, 0, &o.text); }},
    {"diagnostics_get_failure", [](int h, Outs& o) { return pelmora_diagnostics_get_failure(h, 0, &o.text); }},
    {"system_monitor_run", [](int h, Outs& o) { return pelmora_system_monitor_run(h, &o.i, &o.i2, &o.i3); }},
    {"system_monitor_get", [](int h, Outs& o) { return pelmora_system_monitor_get(h, 0, &o.result); }},
    {"system_monitor_dynamic_enumerate_get", [](int h, Outs& o) {
         // This operation is on the list of those the fake does not offer, so it runs with bad
         // handles only. The handle check must come before the refusal of the operation, or the
         // result would not be 3.
         return pelmora_system_monitor_dynamic_enumerate_get(h, 0, &o.result);
     }},
    {"system_monitor_dynamic_set", [](int h, Outs&) { return pelmora_system_monitor_dynamic_set(h, 0); }},
    {"utility_set_stimulus", [](int h, Outs&) { return pelmora_utility_set_stimulus(h, 0, 1); }},
    {"utility_trigger_out", [](int h, Outs&) { return pelmora_utility_trigger_out(h, 0); }},
    {"utility_dac_set", [](int h, Outs&) { return pelmora_utility_dac_set(h, 0.5, 0); }},
    {"acquire_read_i", [](int h, Outs& o) {
         // Asks for zero samples, so the call can succeed on an amplifier that has acquired
         // nothing, while all its pointers are valid.
         const int r = pelmora_acquire_read_i(h, 0, 0, o.s, &o.u, &o.ts, o.bp());
         // A failed read may set the count to 0. Putting 777 back accepts exactly that write; any
         // other count stays and makes untouched() fail. The data, the time stamp and the flag get
         // no such exception.
         if (r != PELMORA_ERR_OK && o.u == 0) o.u = Outs().u;  // a failed read reports 0 samples
         return r;
     }},
    {"acquire_read_f", [](int h, Outs& o) {
         // The float variant follows the same contract as the integer one, with o.f as its buffer.
         const int r = pelmora_acquire_read_f(h, 0, 0, o.f, &o.u, &o.ts, o.bp());
         if (r != PELMORA_ERR_OK && o.u == 0) o.u = Outs().u;  // a failed read reports 0 samples
         return r;
     }},
    {"acquire_read_d", [](int h, Outs& o) {
         // The double variant writes into o.ds, the field that other rows use as input; each call
         // gets a fresh Outs, so the rows do not disturb each other.
         const int r = pelmora_acquire_read_d(h, 0, 0, o.ds, &o.u, &o.ts, o.bp());
         if (r != PELMORA_ERR_OK && o.u == 0) o.u = Outs().u;  // a failed read reports 0 samples
         return r;
     }},
};

// A row is one wrong call with all that is expected of it. Only one thing should be wrong in each
// call, because the code shows which check fired first. Rows that combine a wrong argument with a
// bad handle are made by the test itself, guided by before_handle.
struct Misuse {
    // Appears in failure messages only, so it may be any text that leads back to the row.
    const char* name;
    Call call;     // on the open amplifier (4 channels, 2 stimuli, 4 gains, 4 sources)
    // Written as a number, which pins the values that callers see. In the table 3 is a bad handle,
    // 4 a channel, 5 a stimulus, 10 a number out of range and 259 a device index. A null output
    // pointer gives 8 and a null input pointer 9, except in three rows: "set offsets null" gives
    // 8, and "scale_enable_get null" and "calibrate_enable_get null" give 9.
    int code;
    // When false, the test demands that no report arrives. This holds for functions without a
    // handle, but also for "user_config_get 2" and "user_config_get -1", which give code 6
    // silently.
    bool reported;      // through the amplifier's callback
    // True where the argument is checked before the handle. The test then repeats the call on
    // handle -5 and expects the same code without a report. False claims nothing about that case:
    // the row is simply not repeated.
    bool before_handle; // also the code when the handle is bad as well
    // Where set, the report gives the cause naming this instead of the code's message.
    const wchar_t* cause_names = nullptr;
};

// Pairs of rows show where a check sits. A stimulus of -1 is wrong on any amplifier and is refused
// before the handle is looked up, while stimulus 2 is wrong only because this one has two, so the
// handle comes first. The channel rows of the acquisition calls follow the same pattern with -1
// and 4. The channel settings do not: there even channel -1 is marked as not checked before the
// handle.
const std::vector<Misuse> misuses = {
    // handle-less functions report nothing
    {"lib props null", [](int, Outs&) { return pelmora_get_lib_props(nullptr); }, 8, false, true},
    {"enumerate null", [](int, Outs&) { return pelmora_enumerate(nullptr); }, 8, false, true},
    {"enumerate_get null", [](int, Outs&) { return pelmora_enumerate_get(0, nullptr); }, 8, false, true},
    {"enumerate_get index", [](int, Outs& o) { return pelmora_enumerate_get(2, &o.props); }, 259, false, true},
    {"initialize null", [](int, Outs&) { return pelmora_initialize(nullptr, 0); }, 8, false, true},
    {"initialize index", [](int, Outs& o) { return pelmora_initialize(&o.i, 2); }, 259, false, true},
    {"pair null", [](int h, Outs&) { return pelmora_initialize_pair(nullptr, h, 1); }, 8, false, true},
    {"pair itself", [](int h, Outs& o) { return pelmora_initialize_pair(&o.i, h, h); }, 3, false, true},
    {"pair closed unit", [](int h, Outs& o) { return pelmora_initialize_pair(&o.i, h, 5); }, 3, false, true},
    {"from_file null handle", [](int, Outs&) { return pelmora_initialize_from_file(nullptr, "a"); }, 8, false, true},
    {"from_file null name", [](int, Outs& o) { return pelmora_initialize_from_file(&o.i, nullptr); }, 9, false, true},
    {"finalize_to_file null name", [](int h, Outs&) { return pelmora_finalize_to_file(h, nullptr); }, 9, true, false},
    // properties, configurations, labels
    {"hw_props null", [](int h, Outs&) { return pelmora_get_hw_props(h, nullptr); }, 8, true, true},
    {"hw_props_ex null", [](int h, Outs&) { return pelmora_get_hw_props_ex_01(h, nullptr); }, 8, true, true},
    {"user_config_get 2", [](int h, Outs& o) { return pelmora_user_config_get(h, 2, &o.props); }, 6, false, false},
    {"user_config_get -1", [](int h, Outs& o) { return pelmora_user_config_get(h, -1, &o.props); }, 6, false, false},
    {"user_config_get null", [](int h, Outs&) { return pelmora_user_config_get(h, 0, nullptr); }, 8, true, true},
    {"user_config_get_current null", [](int h, Outs&) { return pelmora_user_config_get_current(h, nullptr); }, 8, true, true},
    {"user_config_set 2", [](int h, Outs&) { return pelmora_user_config_set(h, 2); }, 6, true, false},
    {"reg_props null", [](int h, Outs&) { return pelmora_get_reg_props(h, PELMORA_REG_LEAK, nullptr); }, 8, true, false},
    {"gain label null", [](int h, Outs&) { return pelmora_get_gain_label(h, 0, nullptr); }, 8, true, true},
    {"gain label ngains", [](int h, Outs& o) { return pelmora_get_gain_label(h, 4, &o.text); }, 6, true, false},
    {"gain label -1", [](int h, Outs& o) { return pelmora_get_gain_label(h, -1, &o.text); }, 6, true, false},
    {"gain1 label 0", [](int h, Outs& o) { return pelmora_get_gain1_label(h, 0, &o.text); }, 6, true, false},
    {"gain2 label null", [](int h, Outs&) { return pelmora_get_gain2_label(h, 0, nullptr); }, 8, true, true},
    {"source label nsources", [](int h, Outs& o) { return pelmora_get_source_label(h, 4, &o.text); }, 6, true, false},
    {"slew label null", [](int h, Outs&) { return pelmora_get_slew_label(h, 0, nullptr); }, 8, true, true},
    {"amp config null", [](int h, Outs&) { return pelmora_debug_get_amp_config(h, nullptr); }, 8, true, true},
    // channel settings
    {"set_gain channel nchans", [](int h, Outs&) { return pelmora_chan_set_gain(h, 4, 0); }, 4, true, false},
    {"set_gain channel -1", [](int h, Outs&) { return pelmora_chan_set_gain(h, -1, 0); }, 4, true, false},
    {"set_gain ngains", [](int h, Outs&) { return pelmora_chan_set_gain(h, 0, 4); }, 6, true, false},
    {"set_gain1 channel", [](int h, Outs&) { return pelmora_chan_set_gain1(h, 4, 0); }, 4, true, false},
    {"set_gain2 channel", [](int h, Outs&) { return pelmora_chan_set_gain2(h, 0x8001, 0); }, 4, true, false},
    {"get_gain null", [](int h, Outs&) { return pelmora_chan_get_gain(h, 0, nullptr); }, 8, true, false},
    {"get_gain channel", [](int h, Outs& o) { return pelmora_chan_get_gain(h, 4, &o.i); }, 4, true, false},
    {"get_gain1 channel", [](int h, Outs& o) { return pelmora_chan_get_gain1(h, 4, &o.i); }, 4, true, false},
    {"get_gain2 null", [](int h, Outs&) { return pelmora_chan_get_gain2(h, 0, nullptr); }, 8, true, false},
    {"set_source nsources", [](int h, Outs&) { return pelmora_chan_set_source(h, 0, 4); }, 6, true, false},
    {"set_source channel", [](int h, Outs&) { return pelmora_chan_set_source(h, 4, 0); }, 4, true, false},
    {"get_source null", [](int h, Outs&) { return pelmora_chan_get_source(h, 0, nullptr); }, 8, true, false},
    {"set_stimulus nstimuli", [](int h, Outs&) { return pelmora_chan_set_stimulus(h, 0, 2); }, 5, true, false},
    {"set_stimulus unsupported", [](int h, Outs&) { return pelmora_chan_set_stimulus(h, 0, 1); }, 2, true, false},
    {"get_stimulus channel", [](int h, Outs& o) { return pelmora_chan_get_stimulus(h, 4, &o.i); }, 4, true, false},
    {"set_bessel 256", [](int h, Outs&) { return pelmora_chan_set_bessel(h, 0, 256); }, 10, true, false},
    {"set_bessel -1", [](int h, Outs&) { return pelmora_chan_set_bessel(h, ALL, -1); }, 10, true, false},
    {"get_bessel null", [](int h, Outs&) { return pelmora_chan_get_bessel(h, 0, nullptr); }, 8, true, false},
    {"set_hpf -1", [](int h, Outs&) { return pelmora_chan_set_hpf(h, 0, -1); }, 10, true, false},
    {"get_hpf channel", [](int h, Outs& o) { return pelmora_chan_get_hpf(h, 4, &o.i); }, 4, true, false},
    {"set register 13", [](int h, Outs&) { return pelmora_chan_set(h, static_cast<PELMORA_REGISTER>(13), 0, 0.0); }, 2, true, false},
    {"set out of range", [](int h, Outs&) { return pelmora_chan_set(h, PELMORA_REG_CFAST, 0, 1e9); }, 10, true, false},
    {"set channel", [](int h, Outs&) { return pelmora_chan_set(h, PELMORA_REG_CFAST, 4, 0.0); }, 4, true, false},
    {"get register 13", [](int h, Outs& o) { return pelmora_chan_get(h, static_cast<PELMORA_REGISTER>(13), 0, &o.d); }, 2, true, false},
    {"get null", [](int h, Outs&) { return pelmora_chan_get(h, PELMORA_REG_CFAST, 0, nullptr); }, 8, true, false},
    {"set_pct register 13", [](int h, Outs&) { return pelmora_chan_set_pct(h, static_cast<PELMORA_REGISTER>(13), 0, 1.0); }, 2, true, false},
    {"get_pct channel", [](int h, Outs& o) { return pelmora_chan_get_pct(h, PELMORA_REG_CFAST, -1, &o.d); }, 4, true, false},
    {"set_enable cfast", [](int h, Outs&) { return pelmora_chan_set_enable(h, PELMORA_REG_CFAST, 0, true); }, 2, true, false},
    {"get_enable leak fine", [](int h, Outs& o) { return pelmora_chan_get_enable(h, PELMORA_REG_LEAK_FINE, 0, o.bp()); }, 2, true, false},
    {"get_enable null", [](int h, Outs&) { return pelmora_chan_get_enable(h, PELMORA_REG_JP, 0, nullptr); }, 8, true, false},
    {"set_digital_leak channel", [](int h, Outs&) { return pelmora_chan_set_digital_leak(h, 4, 0.0); }, 4, true, false},
    {"set_digital_leak NaN", [](int h, Outs&) { return pelmora_chan_set_digital_leak(h, 0, nan); }, 10, true, false},
    {"set_digital_leak -inf", [](int h, Outs&) { return pelmora_chan_set_digital_leak(h, ALL, -inf); }, 10, true, false},
    {"set NaN", [](int h, Outs&) { return pelmora_chan_set(h, PELMORA_REG_CFAST, 0, nan); }, 10, true, false},
    {"set_pct inf", [](int h, Outs&) { return pelmora_chan_set_pct(h, PELMORA_REG_CFAST, 0, inf); }, 10, true, false},
    {"get_digital_leak all", [](int h, Outs& o) { return pelmora_chan_get_digital_leak(h, ALL, &o.d); }, 4, true, false},
    {"get_digital_leak null", [](int h, Outs&) { return pelmora_chan_get_digital_leak(h, ALL, nullptr); }, 8, true, false},
    {"set_digital_leak_enable channel", [](int h, Outs&) { return pelmora_chan_set_digital_leak_enable(h, -1, true); }, 4, true, false},
    {"get_digital_leak_enable all", [](int h, Outs& o) { return pelmora_chan_get_digital_leak_enable(h, ALL, o.bp()); }, 4, true, false},
    {"set_iclamp channel", [](int h, Outs&) { return pelmora_chan_set_iclamp_enable(h, 4, true); }, 4, true, false},
    {"get_iclamp null", [](int h, Outs&) { return pelmora_chan_get_iclamp_enable(h, 0, nullptr); }, 8, true, false},
    {"set_vcmd channel", [](int h, Outs&) { return pelmora_chan_set_vcmd_enable(h, 4, true); }, 4, true, false},
    {"get_vcmd channel", [](int h, Outs& o) { return pelmora_chan_get_vcmd_enable(h, 4, o.bp()); }, 4, true, false},
    {"set_boost channel", [](int h, Outs&) { return pelmora_chan_set_boost_enable(h, 4, true); }, 4, true, false},
    {"get_boost null", [](int h, Outs&) { return pelmora_chan_get_boost_enable(h, 0, nullptr); }, 8, true, false},
    {"boost supported null", [](int h, Outs&) { return pelmora_chan_get_boost_enable_supported(h, nullptr); }, 8, true, false},
    // filter conversions
    {"bessel_value2freq null", [](int h, Outs&) { return pelmora_bessel_value2freq(h, 0, nullptr); }, 8, true, true},
    {"bessel_value2freq 256", [](int h, Outs& o) { return pelmora_bessel_value2freq(h, 256, &o.d); }, 10, true, false},
    {"bessel_value2freq -1", [](int h, Outs& o) { return pelmora_bessel_value2freq(h, -1, &o.d); }, 10, true, false},
    {"bessel_freq2value null", [](int h, Outs&) { return pelmora_bessel_freq2value(h, 1.0, nullptr); }, 8, true, true},
    {"bessel_freq2value 0 Hz", [](int h, Outs& o) { return pelmora_bessel_freq2value(h, 0.0, &o.i); }, 10, true, false},
    {"bessel_freq2value negative", [](int h, Outs& o) { return pelmora_bessel_freq2value(h, -3.0, &o.i); }, 10, true, false},
    {"hpf_value2freq model", [](int h, Outs& o) { return pelmora_hpf_value2freq(h, 1, &o.d); }, 2, true, false},
    {"hpf_freq2value null", [](int h, Outs&) { return pelmora_hpf_freq2value(h, 1.0, nullptr); }, 8, true, true},
    {"hpf_freq2value model", [](int h, Outs& o) { return pelmora_hpf_freq2value(h, 1.0, &o.i); }, 2, true, false},
    // stimuli
    {"set null records", [](int h, Outs&) { return pelmora_stimulus_set(h, nullptr, 3, 1, 1, 0); }, 9, true, true},
    {"set stimulus -1", [](int h, Outs&) { return pelmora_stimulus_set(h, records, 3, 1, 1, -1); }, 5, true, true},
    {"set stimulus nstimuli", [](int h, Outs&) { return pelmora_stimulus_set_ex(h, records_ex, 3, 1, 1, 2); }, 5, true, false},
    {"set no segments", [](int h, Outs&) { return pelmora_stimulus_set(h, records, 0, 1, 1, 0); }, 512, true, false},
    {"set repeats 0", [](int h, Outs&) { return pelmora_stimulus_set(h, records, 3, 1, 0, 0); }, 520, true, false},
    {"get null count", [](int h, Outs& o) { return pelmora_stimulus_get(h, nullptr, 0, nullptr, &o.i2, &o.i3, 0); }, 8, true, true},
    {"get null records", [](int h, Outs& o) { return pelmora_stimulus_get_ex(h, nullptr, 2, &o.i, &o.i2, &o.i3, 0); }, 8, true, true},
    {"get stimulus nstimuli", [](int h, Outs& o) { return pelmora_stimulus_get(h, nullptr, 0, &o.i, &o.i2, &o.i3, 2); }, 5, true, false},
    {"hold stimulus -1", [](int h, Outs&) { return pelmora_stimulus_set_hold(h, 0.0, -1); }, 5, true, true},
    {"hold out of range", [](int h, Outs&) { return pelmora_stimulus_set_hold(h, 1.5, 0); }, 10, true, false},
    {"zap channel", [](int h, Outs&) {
         // The first entry is valid and only the second is not a channel, so a check of the first
         // entry alone would let the list pass.
         int list[2] = {0, 0x8000};
         // The duration and amplitude are those of the valid zap call, which leaves the list as
         // the only cause of code 4.
         return pelmora_stimulus_zap(h, 0.002, 0.1, list, 2);
     }, 4, true, false},
    {"zap null list", [](int h, Outs&) { return pelmora_stimulus_zap(h, 0.002, 0.1, nullptr, 1); }, 9, true, false},
    {"zap more channels than the amplifier", [](int h, Outs&) { return pelmora_stimulus_zap(h, 0.002, 0.1, zap_list, 5); }, 10, true, false},
    {"zap INT_MAX channels", [](int h, Outs&) { return pelmora_stimulus_zap(h, 0.002, 0.1, zap_list, INT_MAX); }, 10, true, false},
    {"zap NaN amplitude", [](int h, Outs&) { return pelmora_stimulus_zap(h, 0.002, nan, zap_list, 2); }, 10, true, false},
    {"zap infinite duration", [](int h, Outs&) { return pelmora_stimulus_zap(h, inf, 0.1, zap_list, 2); }, 10, true, false},
    {"set value -inf", [](int h, Outs&) { return setWith(h, &pelmora_stimulus_segment::value, -inf); }, 514, true, false},
    {"set value -1e300", [](int h, Outs&) { return setWith(h, &pelmora_stimulus_segment::value, -1e300); }, 514, true, false},
    {"set value NaN", [](int h, Outs&) { return setWith(h, &pelmora_stimulus_segment::value, nan); }, 514, true, false},
    {"set value delta inf", [](int h, Outs&) { return setWith(h, &pelmora_stimulus_segment::value_delta, inf); }, 516, true, false},
    {"set duration NaN", [](int h, Outs&) { return setWith(h, &pelmora_stimulus_segment::duration, nan); }, 513, true, false},
    {"set duration delta -inf", [](int h, Outs&) { return setWith(h, &pelmora_stimulus_segment::duration_delta, -inf); }, 515, true, false},
    {"hold NaN", [](int h, Outs&) { return pelmora_stimulus_set_hold(h, nan, 0); }, 10, true, false},
    {"stream null data", [](int h, Outs&) { return pelmora_stimulus_stream_write(h, nullptr, 4); }, 9, true, false},
    {"stream negative size", [](int h, Outs&) { return pelmora_stimulus_stream_initialize(h, stream, -4); }, 10, true, false},
    // acquisition control
    {"start multiplier 0", [](int h, Outs&) { return pelmora_acquire_start(h, 0, true, false, false, false); }, 768, true, false},
    {"start_stimulus -1", [](int h, Outs&) { return pelmora_acquire_start_stimulus(h, -1, true, false, 1); }, 5, true, true},
    {"start_stimulus multiplier", [](int h, Outs&) { return pelmora_acquire_start_stimulus(h, 0, true, false, 0); }, 768, true, false},
    {"start_stimuli null", [](int h, Outs&) { return pelmora_acquire_start_stimuli(h, nullptr, 1, true, false, 1); }, 9, true, true},
    {"start_stimuli index", [](int h, Outs&) {
         // Stimulus 1 exists and 2 is one past the last, so each entry has to be checked before
         // the acquisition starts.
         const int list[2] = {1, 2};
         // The count of 2 matches the list and the multiplier 1 is valid. A null list gives 9
         // instead and is refused even before the handle.
         return pelmora_acquire_start_stimuli(h, list, 2, true, false, 1);
     }, 5, true, false},
    {"stop_stimulus -1", [](int h, Outs&) { return pelmora_acquire_stop_stimulus(h, -1, false); }, 5, true, true},
    {"stop_stimulus nstimuli", [](int h, Outs&) { return pelmora_acquire_stop_stimulus(h, 2, false); }, 5, true, false},
    {"trigger debounce NaN", [](int h, Outs&) { return pelmora_acquire_set_trigger_in_mode(h, true, nan); }, 10, true, false},
    {"trigger debounce inf", [](int h, Outs&) { return pelmora_acquire_set_trigger_in_mode(h, false, inf); }, 10, true, false},
    {"enable_channel -1", [](int h, Outs&) { return pelmora_acquire_enable_channel(h, -1, true); }, 4, true, true},
    {"enable_channel nchans", [](int h, Outs&) { return pelmora_acquire_enable_channel(h, 4, true); }, 4, true, false},
    // acquisition data
    {"available -1", [](int h, Outs& o) { return pelmora_acquire_samples_available(h, -1, &o.u); }, 4, true, true},
    {"available all", [](int h, Outs& o) { return pelmora_acquire_samples_available(h, ALL, &o.u); }, 4, true, false},
    {"available null", [](int h, Outs&) { return pelmora_acquire_samples_available(h, 0, nullptr); }, 8, true, false},
    {"read null actual", [](int h, Outs& o) { return pelmora_acquire_read_i(h, 0, 1, o.s, nullptr, &o.ts, o.bp()); }, 8, true, true},
    {"read channel all", [](int h, Outs& o) {
         // ALL is accepted by settings such as the gain, but a read needs one single channel, so
         // it gives code 4 here.
         const int r = pelmora_acquire_read_d(h, ALL, 1, o.ds, &o.u, &o.ts, o.bp());
         // The result is not tested first, as it is in the table of valid calls, because this call
         // is expected to fail in any case.
         if (o.u == 0) o.u = Outs().u;  // a failed read reports 0 samples
         return r;
     }, 4, true, false},
    {"read null data", [](int h, Outs& o) {
         // One sample is requested, so the null buffer would really be written to. The refusal
         // gives 8, the code for a null output pointer.
         const int r = pelmora_acquire_read_f(h, 0, 1, nullptr, &o.u, &o.ts, o.bp());
         if (o.u == 0) o.u = Outs().u;
         return r;
     }, 8, true, false},
    {"read null flag", [](int h, Outs& o) {
         // The last pointer, the flag, is required like the buffer. The row for a null count
         // differs in one point: that pointer is checked before the handle, this one is not marked
         // so.
         const int r = pelmora_acquire_read_i(h, 0, 1, o.s, &o.u, &o.ts, nullptr);
         if (o.u == 0) o.u = Outs().u;
         return r;
     }, 8, true, false},
    {"read negative count", [](int h, Outs& o) {
         // A negative count must be refused as a number out of range (10). Turned into an unsigned
         // size it would become a huge request for a buffer of eight elements.
         const int r = pelmora_acquire_read_i(h, 0, -1, o.s, &o.u, &o.ts, o.bp());
         if (o.u == 0) o.u = Outs().u;
         return r;
     }, 10, true, false},
    {"clip null", [](int h, Outs&) { return pelmora_acquire_read_clip_detect(h, 0, nullptr); }, 8, true, true},
    {"clip all", [](int h, Outs& o) { return pelmora_acquire_read_clip_detect(h, ALL, o.bp()); }, 4, true, false},
    {"scale -1", [](int h, Outs& o) { return pelmora_acquire_i2d_scale(h, -1, &o.d); }, 4, true, true},
    {"scale null", [](int h, Outs&) { return pelmora_acquire_i2d_scale(h, 1, nullptr); }, 8, true, false},
    {"auto zero window", [](int h, Outs&) { return pelmora_acquire_enable_auto_zero(h, ALL, true, 0); }, 10, true, false},
    {"auto zero channel", [](int h, Outs&) { return pelmora_acquire_enable_auto_zero(h, 4, true, 5); }, 4, true, false},
    {"set offsets null", [](int h, Outs&) { return pelmora_acquire_set_offsets(h, 0, nullptr); }, 8, true, true},
    {"get offsets null", [](int h, Outs&) { return pelmora_acquire_get_offsets(h, 0, nullptr); }, 8, true, true},
    {"get offsets gain", [](int h, Outs& o) { return pelmora_acquire_get_offsets(h, 4, o.ds); }, 6, true, false},
    // automatic procedures and calibration
    {"auto_offset -1", [](int h, Outs&) { return pelmora_auto_offset(h, 0.0, -1); }, 5, true, true},
    {"auto_scale nstimuli", [](int h, Outs&) { return pelmora_auto_scale(h, true, 2); }, 5, true, false},
    {"scale_enable_get null", [](int h, Outs&) { return pelmora_auto_scale_enable_get(h, nullptr); }, 9, true, true},
    {"calibrate_enable_get null", [](int h, Outs&) { return pelmora_auto_calibrate_enable_get(h, nullptr); }, 9, true, true},
    {"calibrate_get null", [](int h, Outs&) { return pelmora_auto_calibrate_get(h, 0, nullptr); }, 8, true, true},
    {"calibrate_set channel", [](int h, Outs&) { return pelmora_auto_calibrate_set(h, 4, 1); }, 4, true, false},
    {"calibrate_load missing", [](int h, Outs&) { return pelmora_calibrate_load(h, ".", "none.cal"); }, 15, true, false, L"none.cal"},
    {"auto_comp -1", [](int h, Outs&) { return pelmora_auto_comp(h, 0, 0.01, 0.01, 0.01, 1, 0, 1, 0, 0, 0, 0, 0, 0.1, 1, -1); }, 5, true, true},
    {"mode get null", [](int h, Outs&) { return pelmora_auto_comp_offset_adjust_mode_get(h, 0, nullptr); }, 8, true, true},
    {"mode set channel", [](int h, Outs&) { return pelmora_auto_comp_offset_adjust_mode_set(h, 4, PELMORA_OFFSET_ADJUST_MODE_1); }, 4, true, false},
    {"artifact_update nstimuli", [](int h, Outs&) { return pelmora_auto_artifact_update(h, 0, 0.01, 0.01, 0.01, 1, 2); }, 5, true, false},
    {"artifact_enable -1", [](int h, Outs&) { return pelmora_auto_artifact_enable(h, true, -1); }, 5, true, true},
    {"artifact_set null", [](int h, Outs&) { return pelmora_auto_artifact_set(h, 0, nullptr, 3); }, 9, true, false},
    {"artifact_set negative", [](int h, Outs& o) { return pelmora_auto_artifact_set(h, 0, o.ds, -1); }, 10, true, false},
    {"artifact_set INT_MAX", [](int h, Outs& o) { return pelmora_auto_artifact_set(h, 0, o.ds, INT_MAX); }, 10, true, false},
    {"artifact_set NaN value", [](int h, Outs&) {
         // The first value is valid and the second is NaN, so the check has to go through all
         // values and not stop at the first.
         double values[2] = {0.5, nan};
         return pelmora_auto_artifact_set(h, 0, values, 2);
     }, 10, true, false},
    {"artifact decay NaN", [](int h, Outs&) { return pelmora_auto_artifact_decay_start(h, nan); }, 10, true, false},
    {"artifact decay inf", [](int h, Outs&) { return pelmora_auto_artifact_decay_start(h, inf); }, 10, true, false},
    {"auto_offset NaN", [](int h, Outs&) { return pelmora_auto_offset(h, nan, 0); }, 10, true, false},
    {"auto_comp inf step", [](int h, Outs&) { return pelmora_auto_comp(h, 0, 0.01, inf, 0.01, 1, 0, 1, 0, 0, 0, 0, 0, 0.1, 1, 0); }, 10, true, false},
    {"artifact_update NaN hold", [](int h, Outs&) { return pelmora_auto_artifact_update(h, 0, nan, 0.01, 0.01, 1, 0); }, 10, true, false},
    {"artifact_get null size", [](int h, Outs& o) { return pelmora_auto_artifact_get(h, 0, o.ds, 3, nullptr); }, 8, true, false},
    {"artifact_get_size null", [](int h, Outs&) { return pelmora_auto_artifact_get_size(h, 0, nullptr); }, 8, true, true},
    {"artifact capacitance null", [](int h, Outs&) { return pelmora_auto_artifact_get_capacitance(h, 0, nullptr); }, 8, true, true},
    // software filter, diagnostics, monitor, utility outputs
    {"filter null taps", [](int h, Outs&) { return pelmora_sw_filter_set(h, nullptr, 3, 0); }, 9, true, true},
    {"filter negative size", [](int h, Outs& o) { return pelmora_sw_filter_set(h, o.ds, -1, 0); }, 16, true, true},
    {"filter zero sum", [](int h, Outs&) {
         // 0.5 and -0.5 are both ordinary numbers; it is their sum of 0 that is refused. The
         // handle is looked up before this check, unlike the checks for a null pointer or a bad
         // size.
         double taps[2] = {0.5, -0.5};
         return pelmora_sw_filter_set(h, taps, 2, 0);
     }, 10, true, false},
    {"filter INT_MAX taps", [](int h, Outs& o) { return pelmora_sw_filter_set(h, o.ds, INT_MAX, 0); }, 10, true, true},
    {"filter 65537 taps", [](int h, Outs& o) { return pelmora_sw_filter_set(h, o.ds, 65537, 0); }, 10, true, true},
    {"lanczos NaN width", [](int h, Outs&) { return pelmora_sw_filter_set_lanczos(h, nan, 2, 0); }, 10, true, false},
    {"hpf_freq2value NaN", [](int h, Outs& o) { return pelmora_hpf_freq2value(h, nan, &o.i); }, 10, true, false},
    {"utility dac NaN", [](int h, Outs&) { return pelmora_utility_dac_set(h, nan, 0); }, 10, true, false},
    {"filter channel", [](int h, Outs&) { return pelmora_sw_filter_set_lanczos(h, 4.0, 2, 4); }, 4, true, false},
    {"filter enable channel", [](int h, Outs&) { return pelmora_sw_filter_enable(h, true, 0x8001); }, 4, true, false},
    {"diagnostics null", [](int h, Outs& o) { return pelmora_diagnostics_run(h, &o.i, nullptr); }, 8, true, true},
    {"diagnostics pass null", [](int h, Outs&) { return pelmora_diagnostics_get_pass(h, 0, nullptr); }, 8, true, true},
    {"diagnostics failure null", [](int h, Outs&) { return pelmora_diagnostics_get_failure(h, 0, nullptr); }, 8, true, true},
    {"monitor null", [](int h, Outs& o) { return pelmora_system_monitor_run(h, &o.i, &o.i2, nullptr); }, 8, true, true},
    {"monitor get null", [](int h, Outs&) { return pelmora_system_monitor_get(h, 0, nullptr); }, 8, true, true},
    {"monitor get index", [](int h, Outs& o) { return pelmora_system_monitor_get(h, 5, &o.result); }, 6, true, false},
    {"utility stimulus -1", [](int h, Outs&) { return pelmora_utility_set_stimulus(h, -1, 0); }, 4, true, true},
    {"utility stimulus all", [](int h, Outs&) { return pelmora_utility_set_stimulus(h, ALL, 0); }, 4, true, false},
    {"utility stimulus index", [](int h, Outs&) { return pelmora_utility_set_stimulus(h, 0, 2); }, 5, true, false},
};
// clang-format on

class Misuses : public ApiTest {
protected:
    // Leaves one open amplifier and one closed entry for each test. The table relies on these
    // numbers: handle 5 must stay unopened for the row "pair closed unit".
    void SetUp() override {
        ApiTest::SetUp();
        // The first opening in an empty table gets handle 0.
        h = open(0);
        // A closed slot: handle 1 opened and closed again; handle 5 never opened.
        closed = open(1);
        // If closing fails, this ends SetUp with a fatal failure and the test body does not run,
        // since the tests would otherwise call a live amplifier as if it were closed.
        ASSERT_EQ(pelmora_finalize(closed), PELMORA_ERR_OK);
    }
    // Both handles start as -1, a value that is refused everywhere, until SetUp has opened the
    // amplifiers.
    int h = -1;
    int closed = -1;
};

TEST_F(Misuses, EveryExportRefusesABadHandleWith3AndWritesNothing) {
    for (const Export& e : handle_exports) {
        // Three ways to be bad: below the range, the first number past the last handle 1023, and a
        // number in range whose entry is empty. The last one needs a look into the table, not only
        // a comparison.
        for (int bad : {-1, 1024, closed}) {
            // A new object for each call, so that a write by one export is not blamed on the next.
            Outs o;
            EXPECT_EQ(e.call(bad, o), PELMORA_ERR_BAD_HANDLE) << e.name << " on " << bad;
            // The return code alone would not show a function that stores a result first and
            // checks the handle afterwards.
            EXPECT_TRUE(o.untouched()) << e.name << " on " << bad;
        }
    }
    // Checked once after all calls. The open amplifier h has a callback, and a failure on another
    // handle must not reach it.
    EXPECT_TRUE(reports.empty());
}

// All rows run on the same open amplifier, one after another. This works because each call is
// refused: a row that succeeded could change the state that later rows depend on, or close the
// handle.
TEST_F(Misuses, EachMisuseGivesItsCodeOneReportAndNoOutput) {
    for (const Misuse& m : misuses) {
        // Forgets the reports of the row before, so that the counts below belong to this row
        // alone.
        reports.clear();
        Outs o;
        EXPECT_EQ(m.call(h, o), m.code) << m.name;
        // Also run for rows that pass no output at all; there it passes without proving anything.
        EXPECT_TRUE(o.untouched()) << m.name;
        // Some messages are built for the occasion and name their cause, as with the file name
        // "none.cal". For these the text is only searched for that name, while the handle and code
        // are still compared exactly.
        if (m.reported && m.cause_names) {
            // Fatal, because the next lines read reports[0], which does not exist when nothing was
            // reported. It ends the whole loop, so the rows after a failing one are not run.
            ASSERT_EQ(reports.size(), 1u) << m.name;
            EXPECT_EQ(reports[0].h, h) << m.name;
            EXPECT_EQ(reports[0].code, m.code) << m.name;
            EXPECT_NE(reports[0].message.find(m.cause_names), std::wstring::npos) << m.name;
        } else if (m.reported) {
            // The expected text comes from pelmora_error_message, so a row needs only its number.
            // Comparing whole vectors checks the count, the handle, the code and the text in one
            // step and cannot read past the end.
            EXPECT_EQ(reports, (std::vector<Report>{{h, m.code, pelmora_error_message(static_cast<PELMORA_ERRNUM>(m.code))}}))
                << m.name;
        } else {
            EXPECT_TRUE(reports.empty()) << m.name;
        }
        // Shows the order of the two checks: with both the argument and the handle wrong, the
        // result must still be the argument's code and not 3.
        if (m.before_handle) {
            // A second object, because the first has already been through a call.
            Outs bad;
            // The first call may have left its report, which would hide whether this one reports
            // as well.
            reports.clear();
            // -5 is never a handle. Functions that take no handle ignore it and simply run the
            // same misuse a second time.
            EXPECT_EQ(m.call(-5, bad), m.code) << m.name << " with a bad handle";
            EXPECT_TRUE(bad.untouched()) << m.name;
            // Without an open amplifier there is no callback to reach, so even rows marked as
            // reported must stay silent here.
            EXPECT_TRUE(reports.empty()) << m.name;
        }
    }
}

// Without this test a wrong argument in the first table could go unnoticed, because a bad handle
// gives 3 whatever the other arguments are.
TEST_F(Misuses, TheValidCallsOfTheTableSucceedOnTheOpenAmplifier) {
    // Guards the table above: its calls fail only because of the bad handle.
    const std::set<std::string> unsupported_here = {"finalize", "finalize_to_file", "get_gain1_label",
                                                    "get_gain2_label",
                                                    "hpf_value2freq", "hpf_freq2value", "chan_set_stimulus",
                                                    "chan_set_gain1", "chan_set_gain2",
                                                    // device operations the fake has no driver for
                                                    "stimulus_set_slew", "stimulus_steer", "stimulus_stream_initialize",
                                                    "stimulus_stream_write", "stimulus_stream_end", "calibrate_load",
                                                    "system_monitor_dynamic_enumerate_get",
                                                    "system_monitor_dynamic_set", "utility_trigger_out",
                                                    "utility_dac_set", "diagnostics_get_pass",
                                                    "diagnostics_get_failure",
                                                    // automatic procedures that need an acquiring device
                                                    "auto_offset", "auto_comp", "auto_artifact_update",
                                                    "calibrate_all",
                                                    // artifact templates: operations still to come
                                                    "auto_artifact_enable", "auto_artifact_set", "auto_artifact_get",
                                                    "auto_artifact_get_size", "auto_artifact_get_capacitance"};
    // The calls share one amplifier and run in table order, so each sees the state the earlier
    // ones left: stimulus 0 is defined before it is read back, and the acquisition calls start
    // before they stop. Moving rows can change the result. The first row registers recordReport
    // again, so reports are still recorded for the check at the end.
    for (const Export& e : handle_exports) {
        // Closing has to be skipped because each later call would then give 3. The other names are
        // skipped as not available on this amplifier; they are not called at all, so nothing is
        // claimed about the code they would return.
        if (unsupported_here.count(e.name)) continue;
        Outs o;
        // Not fatal, so one run lists all the rows that fail.
        EXPECT_EQ(e.call(h, o), PELMORA_ERR_OK) << e.name;
    }
    // A call could return OK and still have reported something on its way; this catches it.
    EXPECT_TRUE(reports.empty());
}

// These functions return the count itself and have no room for a code, so 0 stands for failure and
// the report is the only place where the cause can be found.
TEST_F(Misuses, SampleCountsGiveZeroAfterAReportedFailure) {
    using Count = std::function<unsigned long long(int h)>;
    // Five functions with different argument lists, wrapped into one type that needs only the
    // handle. The partial variants are cast to the common result type.
    const std::vector<std::pair<const char*, Count>> counts = {
        {"sample_count", [](int h) { return pelmora_stimulus_sample_count(h, records, 3, 1, 1, 1e-4); }},
        {"sample_count_ex", [](int h) { return pelmora_stimulus_sample_count_ex(h, records_ex, 3, 1, 1, 1e-4); }},
        {"partial", [](int h) { return static_cast<unsigned long long>(pelmora_stimulus_sample_count_partial(h, records, 3, 0, 1e-4)); }},
        {"partial_ex", [](int h) { return static_cast<unsigned long long>(pelmora_stimulus_sample_count_partial_ex(h, records_ex, 3, 0, 1e-4)); }},
        {"index", [](int h) { return pelmora_stimulus_index_sample_count(h, 0, 1e-4); }},
    };
    // The "index" entry counts the stimulus stored in the amplifier, not records passed with the
    // call, so stimulus 0 has to be set first. The other four do not depend on this line.
    ASSERT_EQ(pelmora_stimulus_set(h, records, 3, 1, 1, 0), PELMORA_ERR_OK);
    for (const auto& [name, count] : counts) {
        // 3 segments × 0.01 / 1e-4 = 300. With one repeat and no deltas, all five ways of counting
        // must agree.
        EXPECT_EQ(count(h), 300u) << name;
        // A bad handle also gives 0, although the records and the period are valid.
        for (int bad : {-1, 1024, closed}) EXPECT_EQ(count(bad), 0u) << name << " on " << bad;
    }
    // Neither the good calls nor those on bad handles may report. The failures that do report
    // follow below.
    EXPECT_TRUE(reports.empty());

    // Like a Misuse row, but the code is expected in the report, because the call itself can only
    // return 0.
    struct Case {
        const char* name;
        Count count;
        int code;
    };
    // All of these run on the open amplifier. A period of 0 or below gives 10, as no number of
    // samples fits it; the other codes are those that the stimulus functions give for the same
    // mistakes: 9 for null records, 512 for no segments and 5 for stimulus 2 of two.
    const std::vector<Case> cases = {
        {"null records", [](int h) { return pelmora_stimulus_sample_count(h, nullptr, 3, 1, 1, 1e-4); }, 9},
        {"period 0", [](int h) { return pelmora_stimulus_sample_count_ex(h, records_ex, 3, 1, 1, 0.0); }, 10},
        {"negative period", [](int h) { return static_cast<unsigned long long>(pelmora_stimulus_sample_count_partial(h, records, 3, 0, -1e-4)); }, 10},
        {"no segments", [](int h) { return pelmora_stimulus_sample_count(h, records, 0, 1, 1, 1e-4); }, 512},
        {"index nstimuli", [](int h) { return pelmora_stimulus_index_sample_count(h, 2, 1e-4); }, 5},
        {"index period", [](int h) { return pelmora_stimulus_index_sample_count(h, 0, 0.0); }, 10},
    };
    for (const Case& c : cases) {
        // Needed for each case, since the check below expects exactly one report.
        reports.clear();
        EXPECT_EQ(c.count(h), 0u) << c.name;
        // Fatal because reports[0] is read next. More than one report would mean that a failure is
        // announced twice on its way out.
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].code, c.code) << c.name;
    }
}

}  // namespace
}  // namespace DariduzUVO::apitest
