// Exported functions of PelmoraAmp: library and amplifier properties, user
// configurations, labels and direct register writes.
#include "api_frame.h"
#include "hardware_pair.h"
#include "pelmora_amp.h"

using namespace DariduzUVO;

namespace {

// A pair has no extended properties of its own: its first unit's stand for it.
const pelmora_hw_props_ex_01& extendedProps(Hardware& hw) {
    // A pair leads to its unit_a, and the call repeats until it reaches hardware that is not a
    // pair, so a pair nested as unit_a would resolve too. The result refers to the member inside
    // that unit, so a caller that needs it for longer has to copy it, as
    // pelmora_get_hw_props_ex_01 does.
    if (auto* pair = dynamic_cast<HardwarePair*>(&hw)) return extendedProps(*pair->unit_a);
    return hw.hw_props_ex;
}

}  // namespace

// Needs no open device: there is no handle argument, and -1 takes its place in API_CATCH. The
// three fields together read as 0.119.54.
PELMORA_API int pelmora_get_lib_props(pelmora_lib_props* props) {
    API_TRACE("props", props);
    API_TRY
        if (!props) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        props->v_maj = 0;
        props->v_min = 119;
        props->v_dot = 54;
        return PELMORA_ERR_OK;
    API_CATCH(-1)
}

PELMORA_API int pelmora_get_hw_props(int h, pelmora_hw_props* hwprops) {
    API_TRACE("h, hwprops", h, hwprops);
    // The null test stands ahead of API_TRY and the handle check, so a null pointer is what gets
    // reported even when h is bad as well.
    if (!hwprops) return api::report_error(h, PELMORA_ERR_RETURN_POINTER_NULL);
    API_TRY
        *hwprops = api::checkHandle(h).hw_props;
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_get_hw_props_ex_01(int h, pelmora_hw_props_ex_01* hwprops_ex_01) {
    API_TRACE("h, hwprops_ex_01", h, hwprops_ex_01);
    if (!hwprops_ex_01) return api::report_error(h, PELMORA_ERR_RETURN_POINTER_NULL);
    API_TRY
        *hwprops_ex_01 = extendedProps(api::checkHandle(h));
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// Unlike pelmora_user_config_set, this hands back the code of getUserConfig as its own result
// instead of throwing it.
PELMORA_API int pelmora_user_config_get(int h, int user_config, pelmora_hw_props* description) {
    API_TRACE("h, user_config, description", h, user_config, description);
    API_TRY
        if (!description) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        Hardware& hw = api::checkHandle(h);
        // The copy starts from the caller's own contents, so *description is read as well as
        // written and must be initialised before the call.
        pelmora_hw_props props = *description;
        // getUserConfig also takes a place for extended properties; this export has no parameter
        // for them, so they are dropped.
        pelmora_hw_props_ex_01 scratch{};
        const int r = hw.getUserConfig(user_config, &props, &scratch);
        // Copying back only on success leaves the caller's structure as it was when the
        // configuration is refused.
        if (r == PELMORA_ERR_OK) *description = props;
        return r;
    API_CATCH(h)
}

PELMORA_API int pelmora_user_config_get_current(int h, int* user_config) {
    API_TRACE("h, user_config", h, user_config);
    API_TRY
        if (!user_config) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *user_config = api::checkHandle(h).getUserConfigCurrent();
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_user_config_set(int h, int user_config) {
    API_TRACE("h, user_config", h, user_config);
    API_TRY
        Hardware& hw = api::checkHandle(h);
        // The named object lives to the end of the block, so it is still there while setUserConfig
        // runs and is destroyed on the throwing path too. It must be created before the change;
        // without a name it would be gone before setUserConfig started.
        const auto rebuild = api::rebuildChannels(hw);
        const int r = hw.setUserConfig(user_config);
        // The returned code becomes an exception here, so a refusal takes the same way out through
        // API_CATCH as a bad handle.
        if (r != PELMORA_ERR_OK) API_THROW(static_cast<PELMORA_ERRNUM>(r));
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_get_reg_props(int h, PELMORA_REGISTER r, pelmora_reg_props* regprops) {
    API_TRACE("h, r, regprops", h, r, regprops);
    API_TRY
        return api::checkHandle(h).GetRegProps(r, regprops);
    API_CATCH(h)
}

// The index name is a macro parameter so that the trace text shows it: adjacent literals join to
// "h, gain_index, label". The label text is not copied; the caller receives the very pointer that
// the Hardware method returns.
#define LABEL_EXPORT(export_name, index_name, operation)                                  \
    PELMORA_API int export_name(int h, int index_name, const wchar_t** label) {            \
        API_TRACE("h, " #index_name ", label", h, index_name, label);                     \
        API_TRY                                                                            \
            if (!label) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);                        \
            *label = api::checkHandle(h).operation(index_name);                            \
            return PELMORA_ERR_OK;                                                         \
        API_CATCH(h)                                                                       \
    }

LABEL_EXPORT(pelmora_get_gain_label, gain_index, getGainLabel)
LABEL_EXPORT(pelmora_get_gain1_label, gain_index, getGain1Label)
LABEL_EXPORT(pelmora_get_gain2_label, gain_index, getGain2Label)
LABEL_EXPORT(pelmora_get_source_label, source_index, getSourceLabel)
LABEL_EXPORT(pelmora_get_slew_label, slew_index, getSlewLabel)

#undef LABEL_EXPORT

PELMORA_API int pelmora_debug_get_amp_config(int h, int* config) {
    API_TRY
        if (!config) API_THROW(PELMORA_ERR_RETURN_POINTER_NULL);
        *config = api::checkHandle(h).variant_flags;
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

// The three debug writes differ in their target call, and each passes the tag L"User" along with
// the values as given. pelmora_debug_write_amp takes no channel.
PELMORA_API int pelmora_debug_write_i2c(int h, int channel, int address, int value) {
    API_TRY
        api::checkHandle(h).sendI2C(channel, address, value, L"User");
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_debug_write_hw(int h, int channel, int address, int value) {
    API_TRY
        api::checkHandle(h).sendReg(channel, address, value, L"User");
        return PELMORA_ERR_OK;
    API_CATCH(h)
}

PELMORA_API int pelmora_debug_write_amp(int h, int address, int value) {
    API_TRY
        api::checkHandle(h).sendAmpReg(address, value, L"User");
        return PELMORA_ERR_OK;
    API_CATCH(h)
}
