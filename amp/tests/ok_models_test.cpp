// Model identification and property tables of the FPGA amplifiers.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "src/hardware_opal_kelly/hardware_opal_kelly_models.h"

using namespace DariduzUVO;

namespace {

// What one identity must produce. A slot count of 0 marks a model without board slots, and limit
// is checked with both signs, as the upper and the lower end of the fine stimulus range.
struct Expected {
    int model;
    int nchans;
    int nslots;
    double limit;
};

// Every allowed (board type, flags) pair and what it must give.
const std::map<std::pair<int, int>, Expected>& allowed() {
    // Built once, on the first call, and returned by reference, so an iterator from one call may
    // be compared with end() from another.
    static const std::map<std::pair<int, int>, Expected> table = [] {
        std::map<std::pair<int, int>, Expected> t;
        t[{1, 1}] = {5, 1, 0, 0.0075};
        t[{1, 2}] = {5, 2, 0, 0.0075};
        t[{1, 128}] = {5, 2, 0, 0.0075};
        t[{2, 1}] = {1, 8, 0, 0.001875};
        t[{2, 128}] = {1, 8, 0, 0.0009375};
        // Flags 137 and 141 are left out on purpose: 137 has a limit eight times as large and its
        // own entry below, and 141 is valid with type 9 alone.
        for (int f : {1, 2, 3, 4, 128, 129, 130, 131, 132, 133, 134, 135, 136, 138, 139, 140, 142})
            t[{3, f}] = {2, 16, 0, 0.001875};
        t[{3, 137}] = {2, 16, 0, 0.015};
        for (int f : {1, 2, 3, 128, 129}) t[{4, f}] = {3, 128, 8, 0.0075};
        t[{4, 4}] = {3, 128, 8, 0.06};
        // Two slots instead of eight, still 16 channels each: 2 * 16 = 32.
        t[{4, 130}] = {3, 32, 2, 0.0075};
        t[{5, 1}] = {4, 128, 8, 0.0075};
        t[{5, 128}] = {4, 96, 6, 0.0075};
        t[{5, 129}] = {4, 16, 1, 0.0075};
        for (int f : {1, 2, 3}) t[{6, f}] = {6, 384, 8, 0.0075};
        // One slot of 48 channels, against 8 * 48 = 384 above, and twice the limit.
        for (int f : {129, 130}) t[{6, f}] = {6, 48, 1, 0.015};
        for (int f : {1, 2}) t[{7, f}] = {8, 256, 8, 0.0075};
        for (int f : {128, 129}) t[{7, f}] = {8, 64, 2, 0.0075};
        for (int f : {1, 2, 128, 129}) t[{8, f}] = {9, 67, 0, 0.03};
        // A second board type that gives model 2, but with 4 channels instead of 16, so the model
        // number alone does not settle the channel count.
        t[{9, 141}] = {2, 4, 0, 0.001875};
        return t;
    }();
    return table;
}

// Builds exactly two bytes, so a type or flags of 0 stays in the string instead of ending it.
// Flags above 127 are negative where char is signed, and identifyModel must still report them as
// 128 to 255.
std::string deviceId(int type, int flags) { return std::string{char(type), char(flags)}; }

TEST(OkModelsTest, EveryBoardTypeAndFlagsByteIdentifiesAsTheTableSays) {
    // Covers all flags bytes for the types 0 to 10, so pairs missing from the table are tested as
    // refusals.
    for (int type = 0; type <= 10; ++type) {
        for (int flags = 0; flags <= 255; ++flags) {
            SCOPED_TRACE("type " + std::to_string(type) + " flags " + std::to_string(flags));
            // Starting from -1 shows that a refusal sets both outputs to 0 and does not merely
            // leave them alone.
            int model = -1, variant = -1;
            const int result = identifyModel("X000000001", deviceId(type, flags), model, variant);
            auto it = allowed().find({type, flags});
            // isValidVariant and identifyModel are held to the same table, so a new variant has to
            // be added to both.
            EXPECT_EQ(isValidVariant(type, flags), it != allowed().end());
            if (it == allowed().end()) {
                EXPECT_EQ(result, PELMORA_ERR_DEVICE_OPEN_FAILED);
                EXPECT_EQ(model, 0);
                EXPECT_EQ(variant, 0);
                continue;
            }
            ASSERT_EQ(result, 0);
            EXPECT_EQ(model, it->second.model);
            EXPECT_EQ(variant, flags);
            // Zeroed for each pair, because buildProperties can leave a field as it was, as the
            // unknown model in a later test shows.
            pelmora_hw_props p{};
            pelmora_hw_props_ex_01 ex{};
            OpalKellyLayout layout;
            buildProperties(model, variant, 0, "X000000001", p, ex, layout);
            EXPECT_EQ(p.hw_model, it->second.model);
            EXPECT_EQ(p.nchans, it->second.nchans);
            EXPECT_EQ(p.nslots, it->second.nslots);
            EXPECT_DOUBLE_EQ(ex.stimulus_fine_max, it->second.limit);
            EXPECT_DOUBLE_EQ(ex.stimulus_fine_min, -it->second.limit);
            // The models that start and stop each stimulus by its command
            // word, and those whose frames carry headers that mark starts.
            const int m = it->second.model;
            // The two sets differ in model 5 alone, which has stimulus words but no frame headers.
            // Models 1 and 2 have neither.
            EXPECT_EQ(layout.stimulusWords, m == 3 || m == 4 || m == 5 || m == 6 || m == 8 || m == 9);
            EXPECT_EQ(layout.frameHeaders, m == 3 || m == 4 || m == 6 || m == 8 || m == 9);
            if (it->second.nslots > 0) {
                EXPECT_EQ(static_cast<int>(layout.boardSlots.size()), it->second.nslots);
                // For example, 48 channels per board in 8 slots make 384.
                EXPECT_EQ(layout.channelsPerBoard * it->second.nslots, it->second.nchans);
            }
        }
    }
}

TEST(OkModelsTest, EmptyOrShortDeviceIdIsRefused) {
    int model = -1, flags = -1;
    EXPECT_EQ(identifyModel("X000000001", "", model, flags), PELMORA_ERR_DEVICE_OPEN_FAILED);
    // One byte carries a type but no flags, so even the valid type 3 is refused.
    EXPECT_EQ(identifyModel("X000000001", std::string(1, char(3)), model, flags), PELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_EQ(model, 0);
    EXPECT_EQ(flags, 0);
}

TEST(OkModelsTest, ForcedSerialsDecideWithoutTheDeviceId) {
    // The three counts checked at the end add up to 6 + 2 + 2 = 10, so no serial may force any
    // other pair.
    ASSERT_EQ(forcedSerials().size(), 10u);
    std::map<std::pair<int, int>, int> counts;
    for (const ForcedSerial& f : forcedSerials()) {
        EXPECT_EQ(std::string(f.serial).size(), 10u);
        int model = -1, flags = -1;
        // An empty device id is refused for an ordinary serial, so success here comes from the
        // serial alone.
        EXPECT_EQ(identifyModel(f.serial, "", model, flags), 0) << f.serial;
        EXPECT_EQ(model, f.model);
        EXPECT_EQ(flags, f.flags);
        ++counts[{model, flags}];
    }
    // Flags 0 can be reached only through a forced serial, as the table of device ids has no such
    // entry.
    EXPECT_EQ((counts[{1, 0}]), 6);
    EXPECT_EQ((counts[{1, 128}]), 2);
    EXPECT_EQ((counts[{4, 128}]), 2);
    // A forced Gorlande has the slots of flags 128.
    pelmora_hw_props p{};
    pelmora_hw_props_ex_01 ex{};
    OpalKellyLayout layout;
    buildProperties(4, 128, 0, "PLGR128001", p, ex, layout);
    // Six slots of 16 channels. The default slot checked below, 7, is not one of the six.
    EXPECT_EQ(p.nchans, 96);
    EXPECT_EQ(layout.boardSlots, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(layout.defaultBoardSlot, 7);
}

TEST(OkModelsTest, PropertiesOfModelsAndVariants) {
    // The same structures are reused for one model after another, so each call must overwrite what
    // the previous model left in the fields checked here.
    pelmora_hw_props p{};
    pelmora_hw_props_ex_01 ex{};
    OpalKellyLayout layout;
    buildProperties(PELMORA_HW_MODEL_OBRIVAN, 1, 0, "OB00000001", p, ex, layout);
    EXPECT_EQ(std::wstring(p.device_name), L"Obrivan");
    EXPECT_EQ(std::wstring(ex.acquisition_units), L"V");
    EXPECT_EQ(p.ncslows, 0);
    EXPECT_EQ(p.stimulus_ramp_steps_max, 16383);
    EXPECT_TRUE(ex.supports_stimulus_steer);
    EXPECT_FALSE(ex.supports_stimulus_select);
    EXPECT_EQ(ex.slew_count, 4);
    EXPECT_DOUBLE_EQ(p.stimulus_segment_duration_max, 42949.67295);
    EXPECT_FALSE(layout.stimulusStartWorkaround);

    buildProperties(PELMORA_HW_MODEL_KORVAL_PLUS, 128, 0, "KP00000001", p, ex, layout);
    EXPECT_EQ(p.bits_per_sample, 14);
    EXPECT_EQ(p.ngains, 2);
    EXPECT_FALSE(p.supports_bessel);
    EXPECT_EQ(std::wstring(p.serial_number), L"KP00000001");

    buildProperties(PELMORA_HW_MODEL_MERIDO, 3, 0, "ME00000001", p, ex, layout);
    // Twice the period of flags 1, which samples every 50e-6 s.
    EXPECT_DOUBLE_EQ(p.sample_period_min, 0.0001);
    EXPECT_TRUE(layout.stimulusStartWorkaround);
    EXPECT_EQ(layout.channelsPerBoard, 48);

    buildProperties(PELMORA_HW_MODEL_GORLANDE, 1, 0, "GO00000001", p, ex, layout);
    EXPECT_DOUBLE_EQ(p.utility_dac_max, 1.0);
    EXPECT_EQ(p.nstimuli, 16);

    // An unknown model keeps the channel count it finds, hence the recognisable 5, while the name,
    // the stimulus count of 16 left by the Gorlande and the layout flags are replaced.
    p.nchans = 5;
    buildProperties(12, 0, 0, "UN00000001", p, ex, layout);
    EXPECT_EQ(std::wstring(p.device_name), L"Unknown Amp");
    EXPECT_EQ(p.nchans, 5);
    EXPECT_EQ(p.nstimuli, 0);
    EXPECT_FALSE(layout.stimulusWords);
    EXPECT_FALSE(layout.frameHeaders);
}

TEST(OkModelsTest, UserConfigurationsOfZukAndKorvalPlus) {
    pelmora_hw_props p{};
    pelmora_hw_props_ex_01 ex{};
    OpalKellyLayout layout;
    // The third argument selects the user configuration. Configuration 1 cuts the 128 channels to
    // 16, two for each of the eight slots.
    buildProperties(PELMORA_HW_MODEL_ZUK, 3, 1, "ZU00000001", p, ex, layout);
    EXPECT_EQ(std::wstring(p.user_config_name), L"Turbo");
    EXPECT_EQ(p.user_config_count, 2);
    EXPECT_EQ(p.nchans, 16);
    EXPECT_DOUBLE_EQ(p.sample_period_min, 1.0 / 480000);
    // Going back to configuration 0 in the same structures must restore the name and the full
    // channel count.
    buildProperties(PELMORA_HW_MODEL_ZUK, 3, 0, "ZU00000001", p, ex, layout);
    EXPECT_EQ(std::wstring(p.user_config_name), L"Default");
    EXPECT_EQ(p.nchans, 128);

    // Current clamp swaps the units: volts are acquired and amperes are the stimulus, so the fine
    // limit below is a current.
    buildProperties(PELMORA_HW_MODEL_KORVAL_PLUS, 140, 2, "KP00000001", p, ex, layout);
    EXPECT_EQ(std::wstring(p.user_config_name), L"IClamp");
    EXPECT_EQ(p.user_config_count, 3);
    EXPECT_EQ(std::wstring(ex.acquisition_units), L"V");
    EXPECT_EQ(std::wstring(ex.stimulus_units), L"A");
    EXPECT_TRUE(p.supports_icmd);
    EXPECT_FALSE(p.supports_vcmd);
    EXPECT_DOUBLE_EQ(ex.stimulus_fine_max, 9.375e-11);
}

}  // namespace
