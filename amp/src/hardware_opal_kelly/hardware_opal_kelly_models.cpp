/*
 * Turns the identity of an FPGA amplifier board into a model code and flags, then fills the
 * property records and slot layout that describe that model. Identification looks for the serial
 * number in a forced list first and otherwise checks two identifier bytes against a table of
 * allowed ranges. Properties are built in layers, each overwriting the one before: common values,
 * the model's row, a few per-model adjustments, then the variant rows matching the flags. Channel
 * totals and the fine stimulus limit are derived last, because variants may change what they
 * depend on. The tables are constant; results go only to the caller's objects.
 */
#include "src/hardware_opal_kelly/hardware_opal_kelly_models.h"

#include <algorithm>
#include <cwchar>
#include <functional>
#include <initializer_list>

namespace DariduzUVO {

namespace {

// ---- Identification ---------------------------------------------------------------------

struct BoardType {
    // Looked up by the first identifier byte. Two types may share a model: 3 and 9 both give
    // Korval Plus, but flags 141 is accepted only with type 9.
    int type;
    int model;
    std::vector<std::pair<int, int>> flags;  // allowed ranges, inclusive
};

const std::vector<BoardType>& boardTypes() {
    static const std::vector<BoardType> table = {
        {1, PELMORA_HW_MODEL_SALVINE, {{1, 2}, {128, 128}}},
        {2, PELMORA_HW_MODEL_KORVAL, {{1, 1}, {128, 128}}},
        {3, PELMORA_HW_MODEL_KORVAL_PLUS, {{1, 4}, {128, 140}, {142, 142}}},
        {4, PELMORA_HW_MODEL_ZUK, {{1, 4}, {128, 130}}},
        {5, PELMORA_HW_MODEL_GORLANDE, {{1, 1}, {128, 129}}},
        {6, PELMORA_HW_MODEL_MERIDO, {{1, 3}, {129, 130}}},
        {7, PELMORA_HW_MODEL_BELNOR, {{1, 2}, {128, 129}}},
        {8, PELMORA_HW_MODEL_OBRIVAN, {{1, 2}, {128, 129}}},
        {9, PELMORA_HW_MODEL_KORVAL_PLUS, {{141, 141}}},
    };
    return table;
}

// The pointer refers into the static table, so it stays valid after the call; an unlisted type
// gives nullptr.
const BoardType* boardType(int type) {
    for (const BoardType& t : boardTypes())
        if (t.type == type) return &t;
    return nullptr;
}

// ---- Property tables --------------------------------------------------------------------

constexpr double STEPS15 = -1.0;  // limit of 15 stimulus steps

// Base values of a model before its variant rows run. A literal limit does not follow a later
// change of lsb, whereas STEPS15 does.
struct ModelRow {
    int model;
    const wchar_t* name;
    int nchans;  // per board when perBoard
    // When set, nchans is also copied to channelsPerBoard. For Zuk it is false, so the layout
    // keeps its default of 16 per board, and 16 * 8 slots gives the 128 listed here.
    bool perBoard;
    int nsources, ngains, nstimuli;
    bool async, zap, bessel;
    double lsb, min, max, limit;
    bool words, headers;  // OpalKellyLayout::stimulusWords, frameHeaders
};

const ModelRow MODELS[] = {
    // model                          name                     nchans perBoard src gains stim async  zap   bessel lsb       min        max       limit     words  headers
    {PELMORA_HW_MODEL_KORVAL,      L"Pelmora Korval",      8,  false, 4, 4, 1,  false, true,  true,  0.000125, -0.256,    0.255875, 0.001875, false, false},
    {PELMORA_HW_MODEL_KORVAL_PLUS, L"Pelmora Korval Plus", 16, false, 3, 4, 1,  false, true,  true,  0.000125, -0.255875, 0.256,    0.001875, false, false},
    {PELMORA_HW_MODEL_ZUK,         L"Pelmora Zuk",         128, false, 3, 3, 1, true,  true,  false, 0.0005,   -0.2555,   0.256,    STEPS15,  true,  true},
    {PELMORA_HW_MODEL_GORLANDE,    L"Pelmora Gorlande",    16, true,  3, 3, 16, true,  true,  true,  0.0005,   -0.2555,   0.256,    STEPS15,  true,  true},
    {PELMORA_HW_MODEL_SALVINE,     L"Pelmora Salvine",     2,  false, 3, 4, 2,  true,  false, true,  0.0005,   -0.2555,   0.256,    0.0075,   true,  false},
    {PELMORA_HW_MODEL_MERIDO,      L"Pelmora Merido",      48, true,  3, 2, 1,  false, true,  false, 0.0005,   -0.2555,   0.256,    STEPS15,  true,  true},
    {PELMORA_HW_MODEL_BELNOR,      L"Pelmora Belnor",      32, true,  3, 2, 1,  false, true,  false, 0.0005,   -0.2555,   0.256,    STEPS15,  true,  true},
    {PELMORA_HW_MODEL_OBRIVAN,     L"Obrivan",             67, false, 2, 7, 2,  true,  false, true,  0.002,    -4.094,    4.096,    STEPS15,  true,  true},
};

// What the variant rows may change.
struct Build {
    // References to the caller's records, so a variant's changes land directly in the output.
    pelmora_hw_props& p;
    pelmora_hw_props_ex_01& ex;
    OpalKellyLayout& layout;
    // Either a value in stimulus units or STEPS15, which is resolved only after the variants have
    // run.
    double limit;
    int userConfig;
};

// Longer text is cut. wcsncpy writes no terminator when the source fills the count, so the last
// element is set by hand.
void text(wchar_t (&field)[PELMORA_TEXT_SIZE], const wchar_t* value) {
    std::wcsncpy(field, value, PELMORA_TEXT_SIZE - 1);
    field[PELMORA_TEXT_SIZE - 1] = L'\0';
}

// Replaces the whole list; for slotted models its length later decides nslots and nchans.
void slots(Build& b, std::initializer_list<int> list) { b.layout.boardSlots.assign(list); }

// Leaves the ramp step and b.limit alone, so a caller that changes lsb must also set those where
// they should scale with it.
void stimulusRange(Build& b, double lsb, double min, double max) {
    b.p.stimulus_value_lsb = lsb;
    b.p.stimulus_value_min = min;
    b.p.stimulus_value_max = max;
}

// Zuk boards with two user configurations: "Default" and "Turbo".
void zukConfigurations(Build& b) {
    b.p.user_config_count = 2;
    b.p.ngains = 10;
    b.p.supports_bessel = true;
    b.p.bessel_value_max = 255;
    // Any value other than 1 selects the default configuration, whose name was already set with
    // the common values.
    if (b.userConfig == 1) {
        text(b.p.user_config_name, L"Turbo");
        // The total follows from the slots: with eight slots Turbo gives 2 * 8 = 16 channels and
        // the default 16 * 8 = 128; with two slots they give 4 and 32.
        b.layout.channelsPerBoard = 2;
        b.p.sample_period_min = 1.0 / 480000;
        b.p.sample_period_max = 0.001;
    } else {
        b.layout.channelsPerBoard = 16;
        b.p.sample_period_min = 0.00005;
    }
}

// Korval Plus boards with "VClamp", "I=0" and "IClamp".
void korvalPlusClampConfigurations(Build& b) {
    b.p.user_config_count = 3;
    // Configurations 1 and 2 differ only in name. Any value other than 1 or 2 falls back to
    // VClamp.
    const bool iclamp = b.userConfig == 1 || b.userConfig == 2;
    text(b.p.user_config_name, b.userConfig == 1 ? L"I=0" : b.userConfig == 2 ? L"IClamp" : L"VClamp");
    text(b.ex.acquisition_units, iclamp ? L"V" : L"A");
    text(b.ex.stimulus_units, iclamp ? L"A" : L"V");
    b.p.ngains = iclamp ? 1 : 4;
    // The earlier layers enabled voltage command and vclamp_config for this model, so both members
    // of each pair are written here to keep them opposite.
    b.p.supports_vcmd = !iclamp;
    b.p.supports_icmd = iclamp;
    b.ex.iclamp_config = iclamp;
    b.ex.vclamp_config = !iclamp;
    if (iclamp) {
        // Both modes span -2047 to 2048 steps, with a ramp step of 4 steps and a limit of 15: here
        // 15 * 6.25e-12 = 9.375e-11.
        stimulusRange(b, 6.25e-12, -1.279375e-8, 1.28e-8);
        b.p.stimulus_ramp_step_size = 2.5e-11;
        b.limit = 9.375e-11;
    } else {
        stimulusRange(b, 0.000125, -0.255875, 0.256);
        b.p.stimulus_ramp_step_size = 0.0005;
        b.limit = 0.001875;
    }
}

// Changes for one model, applied when the board's flags equal one of the listed values. Flags
// without a row, such as 1 on Korval Plus, keep the model's values.
struct VariantRow {
    int model;
    std::vector<int> flags;
    std::function<void(Build&)> apply;
};

const std::vector<VariantRow>& variants() {
    static const std::vector<VariantRow> table = {
        {PELMORA_HW_MODEL_KORVAL, {128}, [](Build& b) {
             // Halving the step while keeping -2048 to 2047 steps halves the range; the limit is a
             // literal for this model, so it is restated as 15 * 0.0000625.
             stimulusRange(b, 0.0000625, -0.128, 0.1279375);
             b.limit = 0.0009375;
         }},
        {PELMORA_HW_MODEL_KORVAL_PLUS, {128, 131, 132, 133, 134, 138}, [](Build& b) {
             b.p.supports_bessel = false;
             b.p.ncslows = 1;
             b.p.ngains = 2;
             b.p.bits_per_sample = 14;
         }},
        {PELMORA_HW_MODEL_KORVAL_PLUS, {135}, [](Build& b) {
             b.p.ncslows = 3;
             b.p.ngains = 3;
         }},
        {PELMORA_HW_MODEL_KORVAL_PLUS, {137}, [](Build& b) {
             stimulusRange(b, 0.001, -2.047, 2.048);
             b.p.stimulus_ramp_step_size = 0.004;
             b.limit = 0.015;
             b.ex.slew_count = 4;
         }},
        {PELMORA_HW_MODEL_KORVAL_PLUS, {140}, korvalPlusClampConfigurations},
        {PELMORA_HW_MODEL_KORVAL_PLUS, {141}, [](Build& b) { b.p.nchans = 4; }},
        {PELMORA_HW_MODEL_KORVAL_PLUS, {142}, [](Build& b) {
             b.p.ngains = 7;
             // Reads the step size the model row has already stored, 0.000125, which gives 0.0005.
             b.p.stimulus_ramp_step_size = 4 * b.p.stimulus_value_lsb;
             b.limit = STEPS15;
         }},
        {PELMORA_HW_MODEL_ZUK, {2, 129}, [](Build& b) {
             b.p.supports_bessel = true;
             // The model row has no Bessel filter and so left this maximum at 0; enabling the
             // filter has to restore it.
             b.p.bessel_value_max = 255;
         }},
        {PELMORA_HW_MODEL_ZUK, {3}, [](Build& b) {
             zukConfigurations(b);
             slots(b, {0, 1, 2, 3, 4, 5, 6, 7});
         }},
        {PELMORA_HW_MODEL_ZUK, {130}, [](Build& b) {
             zukConfigurations(b);
             slots(b, {0, 1});
         }},
        {PELMORA_HW_MODEL_ZUK, {4}, [](Build& b) {
             stimulusRange(b, 0.004, -2.044, 2.048);
             b.p.supports_bessel = true;
             b.p.bessel_value_max = 255;
             b.limit = 0.06;
         }},
        {PELMORA_HW_MODEL_GORLANDE, {128}, [](Build& b) {
             // Six boards of 16 channels give 96 channels; channels beyond them map to slot 7.
             slots(b, {1, 2, 3, 4, 5, 6});
             b.layout.defaultBoardSlot = 7;
         }},
        {PELMORA_HW_MODEL_GORLANDE, {129}, [](Build& b) {
             slots(b, {0});
             b.layout.defaultBoardSlot = 1;
         }},
        {PELMORA_HW_MODEL_SALVINE, {1}, [](Build& b) { b.p.nchans = 1; }},
        {PELMORA_HW_MODEL_MERIDO, {129, 130}, [](Build& b) {
             stimulusRange(b, 0.001, -0.511, 0.512);
             slots(b, {0});
             b.limit = 0.015;
         }},
        {PELMORA_HW_MODEL_MERIDO, {2}, [](Build& b) { b.p.ncslows = 1; }},
        {PELMORA_HW_MODEL_MERIDO, {3}, [](Build& b) {
             b.p.ncslows = 1;
             b.p.sample_period_min = 0.0001;
         }},
        {PELMORA_HW_MODEL_BELNOR, {1, 2}, [](Build& b) { b.p.ncslows = 1; }},
        {PELMORA_HW_MODEL_BELNOR, {128, 129}, [](Build& b) {
             slots(b, {0, 1});
             b.p.ncslows = 1;
             b.p.bits_per_sample = 14;
         }},
    };
    return table;
}

// Models whose channel count is the number of slots times the channels per board, rather than the
// count in their row.
bool slotted(int model) {
    return model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_GORLANDE || model == PELMORA_HW_MODEL_MERIDO ||
           model == PELMORA_HW_MODEL_BELNOR;
}

}  // namespace

// An unknown type is rejected, and so is flags 0, since no range in the table includes it.
bool isValidVariant(int type, int flags) {
    const BoardType* t = boardType(type);
    if (!t) return false;
    for (auto [low, high] : t->flags)
        if (flags >= low && flags <= high) return true;
    return false;
}

// Entries are taken as they stand, without the range check. Flags 0 for Korval can therefore come
// only from this list, and it selects no variant row.
const std::vector<ForcedSerial>& forcedSerials() {
    static const std::vector<ForcedSerial> list = {
        {"PLKV000001", PELMORA_HW_MODEL_KORVAL, 0},     {"PLKV000002", PELMORA_HW_MODEL_KORVAL, 0},
        {"PLKV000003", PELMORA_HW_MODEL_KORVAL, 0},     {"PLKV000004", PELMORA_HW_MODEL_KORVAL, 0},
        {"PLKV000005", PELMORA_HW_MODEL_KORVAL, 0},     {"PLKV000006", PELMORA_HW_MODEL_KORVAL, 0},
        {"PLKV128001", PELMORA_HW_MODEL_KORVAL, 128},   {"PLKV128002", PELMORA_HW_MODEL_KORVAL, 128},
        {"PLGR128001", PELMORA_HW_MODEL_GORLANDE, 128}, {"PLGR128002", PELMORA_HW_MODEL_GORLANDE, 128},
    };
    return list;
}

int identifyModel(const std::string& serial, const std::string& deviceId, int& model, int& flags) {
    model = 0;
    flags = 0;
    for (const ForcedSerial& f : forcedSerials()) {
        if (serial == f.serial) {
            model = f.model;
            flags = f.flags;
            return PELMORA_ERR_OK;
        }
    }
    // The cast through unsigned char keeps bytes of 128 and above positive; where char is signed,
    // 128 would otherwise become -128 and miss its range. A missing byte counts as 0, which the
    // check below refuses.
    const int type = deviceId.size() > 0 ? static_cast<unsigned char>(deviceId[0]) : 0;
    const int byte1 = deviceId.size() > 1 ? static_cast<unsigned char>(deviceId[1]) : 0;
    if (!isValidVariant(type, byte1)) return PELMORA_ERR_DEVICE_OPEN_FAILED;
    // The lookup cannot give nullptr here, because isValidVariant has just found the same type.
    // Bytes 3 and 135, for example, give Korval Plus with flags 135.
    model = boardType(type)->model;
    flags = byte1;
    return PELMORA_ERR_OK;
}

void buildProperties(int model, int flags, int userConfig, const std::string& serial, pelmora_hw_props& p,
                     pelmora_hw_props_ex_01& ex, OpalKellyLayout& layout) {
    // Read before the reset, since an unknown model keeps the caller's channel count. The caller
    // must therefore pass p with nchans already initialized.
    const int keptChannels = p.nchans;
    p = pelmora_hw_props{};
    ex = pelmora_hw_props_ex_01{};
    layout = OpalKellyLayout{};
    Build b{p, ex, layout, 0.0, userConfig};

    // Common values.
    p.hw_model = static_cast<PELMORA_HW_MODEL>(model);
    // Copies at most PELMORA_TEXT_SIZE - 1 characters and relies on the reset above for the
    // terminating zero. The unsigned cast avoids sign extension of bytes above 127.
    for (size_t i = 0; i < serial.size() && i < PELMORA_TEXT_SIZE - 1; ++i)
        p.serial_number[i] = static_cast<wchar_t>(static_cast<unsigned char>(serial[i]));
    p.user_config_count = 1;
    text(p.user_config_name, L"Default");
    p.supports_bessel = true;
    p.bessel_value_max = 255;
    p.bits_per_sample = 16;
    p.stimulus_segment_duration_lsb = 0.0001;
    // 65535 steps of 0.0001, the largest 16-bit count.
    p.stimulus_segment_duration_max = 6.5535;
    p.ncslows = 4;
    p.stimulus_delta_count_max = 255;
    p.stimulus_repeat_count_max = 127;
    p.stimulus_ramp_steps_max = 256;
    p.sample_period_min = 0.00005;
    p.sample_period_max = 0.001;
    p.sample_period_lsb = 0.000001;
    p.stimulus_ramp_step_size = 0.001;
    p.utility_dac_max = 5.0;
    p.utility_dac_lsb = 5.0 / 255;
    p.n_utility_dacs = 8;
    layout.boardSlots = {0, 1, 2, 3, 4, 5, 6, 7};
    // The same four models as in slotted(); a change to one set does not carry over to the other.
    layout.stimulusStartWorkaround = model == PELMORA_HW_MODEL_ZUK || model == PELMORA_HW_MODEL_GORLANDE ||
                                     model == PELMORA_HW_MODEL_MERIDO || model == PELMORA_HW_MODEL_BELNOR;
    text(ex.acquisition_units, L"A");
    text(ex.stimulus_units, L"V");
    ex.supports_stimulus_select = true;
    ex.trigger_debounce_max = 1.0;
    ex.trigger_debounce_lsb = 0.01;
    text(ex.gain1_title, L"N/A");
    text(ex.gain2_title, L"N/A");

    // The model's values.
    const ModelRow* row = nullptr;
    for (const ModelRow& r : MODELS)
        if (r.model == model) row = &r;
    if (row) {
        text(p.device_name, row->name);
        p.nchans = row->nchans;
        if (row->perBoard) layout.channelsPerBoard = row->nchans;
        p.nsources = row->nsources;
        p.ngains = row->ngains;
        p.nstimuli = row->nstimuli;
        p.max_stimulus_segments = 64;
        p.supports_vcmd = true;
        p.supports_async_stimulus = row->async;
        if (row->zap) {
            p.supports_zap = true;
            p.zap_value_min = -1;
            // 127 steps of 1/128; the minimum of -1 is -128 steps.
            p.zap_value_max = 0.9921875;
            p.zap_value_lsb = 0.0078125;
        }
        // Must come before the variants, some of which turn the filter on again and set their own
        // maximum.
        if (!row->bessel) p.bessel_value_max = 0;
        p.supports_bessel = row->bessel;
        stimulusRange(b, row->lsb, row->min, row->max);
        b.limit = row->limit;
        layout.stimulusWords = row->words;
        layout.frameHeaders = row->headers;
    } else {
        text(p.device_name, L"Unknown Amp");
        p.nchans = keptChannels;
    }
    if (model == PELMORA_HW_MODEL_KORVAL_PLUS) {
        p.stimulus_ramp_step_size = 0.0005;
        ex.vclamp_config = true;
    }
    if (model == PELMORA_HW_MODEL_GORLANDE) {
        // The maximum and the step change together, so the range stays at 255 steps.
        p.utility_dac_max = 1.0;
        p.utility_dac_lsb = 1.0 / 255;
    }
    if (model == PELMORA_HW_MODEL_MERIDO || model == PELMORA_HW_MODEL_BELNOR || model == PELMORA_HW_MODEL_OBRIVAN) {
        p.stimulus_segment_duration_lsb = 0.00001;
        // 4294967295 steps of 0.00001, the largest 32-bit count.
        p.stimulus_segment_duration_max = 42949.67295;
    }
    if (model == PELMORA_HW_MODEL_OBRIVAN) {
        p.ncslows = 0;
        p.stimulus_ramp_steps_max = 16383;
        text(ex.acquisition_units, L"V");
        ex.slew_count = 4;
        ex.supports_hpf = true;
        ex.hpf_value_max = 3;
        ex.supports_stimulus_select = false;
        ex.supports_stimulus_steer = true;
        ex.reserved_b = 63;
        ex.reserved_c = 1;
        ex.reserved_d = 16;
    }

    // The variant's values.
    for (const VariantRow& v : variants())
        if (v.model == model && std::find(v.flags.begin(), v.flags.end(), flags) != v.flags.end()) v.apply(b);

    // Runs after the variants because they may change the slots or the channels per board, and it
    // replaces the nchans from the row: a Belnor with flags 128 has 32 * 2 = 64 channels.
    if (slotted(model)) {
        p.nslots = static_cast<int>(layout.boardSlots.size());
        p.nchans = layout.channelsPerBoard * p.nslots;
    }
    // Uses the final step size, so Obrivan gets 15 * 0.002 = 0.03. The exact comparison works
    // because STEPS15 is only ever copied, not computed.
    const double limit = b.limit == STEPS15 ? 15 * p.stimulus_value_lsb : b.limit;
    ex.stimulus_fine_max = limit;
    ex.stimulus_fine_min = -limit;
}

// A model added to MODELS also needs a case here, or it gets nullptr like an unknown code.
const char* bitFileOf(int model) {
    switch (model) {
    case PELMORA_HW_MODEL_KORVAL: return "korval.bit";
    case PELMORA_HW_MODEL_KORVAL_PLUS: return "korvalplus.bit";
    case PELMORA_HW_MODEL_ZUK: return "zuk.bit";
    case PELMORA_HW_MODEL_GORLANDE: return "gorlande.bit";
    case PELMORA_HW_MODEL_SALVINE: return "salvine.bit";
    case PELMORA_HW_MODEL_MERIDO: return "merido.bit";
    case PELMORA_HW_MODEL_BELNOR: return "belnor.bit";
    case PELMORA_HW_MODEL_OBRIVAN: return "obrivan.bit";
    default: return nullptr;
    }
}

}  // namespace DariduzUVO
