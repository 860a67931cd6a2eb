// The Nixo property tables: hardware versions and user configurations.
#include <gtest/gtest.h>

#include "src/hardware_nixo/hardware_nixo.h"

using namespace DariduzUVO;

namespace {

// Holds what fillPropertyTables returns through its references. Everything starts at zero, so a
// value the tables leave unset compares as 0, not as leftover memory.
struct Props {
    pelmora_hw_props p{};
    pelmora_hw_props_ex_01 x{};
    int oversampling = 0, revision = 0, code = 0;
};

// Calls the static table code directly, so no device has to be opened. The serial number goes in
// as text and is expected back unchanged.
Props fill(int variant, int index) {
    Props r;
    HardwareNixo::fillPropertyTables(PELMORA_HW_MODEL_NIXO, variant, index, L"616263", r.p, r.x, r.oversampling,
                                     r.revision, r.code);
    return r;
}

}  // namespace

TEST(NixoConfigTables, ConfigurationsByVersion) {
    struct Case {
        int variant, index;
        const wchar_t* name;
        int count, nsources, ngains, code, revision;
        bool vcmd, telegraph, vclamp;
        double lsb, min, max;
        const wchar_t* stimulusUnits;
    };
    // The limits are -2047 and +2048 steps of lsb: 0.000125 V gives -0.255875 V and 0.256 V. The
    // I=0 row has no stimulus, so all three are zero. The last two rows, an index past the end and
    // a version without configurations, expect code 0 with a count of 0.
    const Case cases[] = {
        {5, 0, L"External Vcmd", 7, 3, 5, 9, 2, true, true, true, 0.000125, -0.255875, 0.256, L"V"},
        {10, 7, L"VFollow", 8, 2, 7, 8, 2, false, true, false, 0.000125, -0.255875, 0.256, L"NA"},
        {10, 0, L"VClamp Boost (+/-255mV)", 8, 3, 9, 10, 2, true, true, true, 0.000125, -0.255875, 0.256, L"V"},
        {7, 2, L"I=0", 6, 3, 5, 3, 2, false, false, false, 0.0, 0.0, 0.0, L"A"},
        {4, 6, L"IClamp (+/-25.5nA)", 9, 3, 5, 6, 1, false, false, false, 1.25e-11, -2.55875e-8, 2.56e-8, L"A"},
        {3, 1, L"VClamp (+/-2.048V)", 9, 3, 5, 1, 0, true, false, true, 0.001, -2.047, 2.048, L"V"},
        {6, 9, L"VClamp (+/-255mV)", 0, 3, 5, 0, 2, true, true, true, 0.000125, -0.255875, 0.256, L"V"},
        {200, 0, L"VClamp (+/-255mV)", 0, 3, 5, 0, 2, true, false, true, 0.000125, -0.255875, 0.256, L"V"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.variant << " index " << c.index);
        const Props r = fill(c.variant, c.index);
        EXPECT_EQ(std::wstring(r.p.user_config_name), c.name);
        EXPECT_EQ(r.p.user_config_count, c.count);
        EXPECT_EQ(r.p.nsources, c.nsources);
        EXPECT_EQ(r.p.ngains, c.ngains);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.revision, c.revision);
        EXPECT_EQ(r.p.supports_vcmd, c.vcmd);
        EXPECT_EQ(r.x.supports_telegraph, c.telegraph);
        EXPECT_EQ(r.x.vclamp_config, c.vclamp);
        EXPECT_DOUBLE_EQ(r.p.stimulus_value_lsb, c.lsb);
        EXPECT_DOUBLE_EQ(r.p.stimulus_value_min, c.min);
        EXPECT_DOUBLE_EQ(r.p.stimulus_value_max, c.max);
        EXPECT_EQ(std::wstring(r.x.stimulus_units), c.stimulusUnits);
        // Common to every configuration.
        EXPECT_EQ(r.p.nchans, 1);
        EXPECT_EQ(r.p.nstimuli, 1);
        EXPECT_EQ(r.p.max_stimulus_segments, 64);
        EXPECT_DOUBLE_EQ(r.p.sample_period_min, 25e-6);
        EXPECT_EQ(r.p.bits_per_sample, 16);
        EXPECT_EQ(std::wstring(r.p.device_name), L"Pelmora Nixo");
        EXPECT_EQ(std::wstring(r.p.serial_number), L"616263");
        EXPECT_EQ(r.oversampling, 1);
        // This count depends on the version alone: version 10 expects 9 even at index 7, where
        // ngains is 7.
        EXPECT_EQ(r.x.gain1_count, c.variant == 10 ? 9 : 5);
        EXPECT_DOUBLE_EQ(r.x.trigger_debounce_lsb, 1.0 / 255.0);
    }
}

TEST(NixoConfigTables, FineRangesAndLimits) {
    // The fine range is fifteen steps each way: 15 * 0.000125 V here, and 15 * 0.001 V for
    // configuration 1 below.
    EXPECT_DOUBLE_EQ(fill(3, 8).x.stimulus_fine_max, 0.001875);  // VFollow
    EXPECT_DOUBLE_EQ(fill(3, 8).x.stimulus_fine_min, -0.001875);
    EXPECT_DOUBLE_EQ(fill(3, 1).x.stimulus_fine_min, -0.015);
    const Props r = fill(3, 0);
    // This is 2^36 - 1 sample periods of 25 us, one period short of 1717986.9184 s.
    EXPECT_DOUBLE_EQ(r.p.stimulus_segment_duration_max, 1717986.918375);
    // The lowest zap value is -2047/2048, and the utility DAC divides 5 V into 1023 steps.
    EXPECT_DOUBLE_EQ(r.p.zap_value_min, -0.99951171875);
    EXPECT_DOUBLE_EQ(r.p.utility_dac_lsb, 5.0 / 1023.0);
}

TEST(NixoConfigTables, MapUserConfig) {
    int count = -1;
    EXPECT_EQ(HardwareNixo::mapUserConfig(8, 2, count), 12);
    EXPECT_EQ(count, 7);
    // Index 7 is the first one past the seven configurations. The returned 0 is also a valid code,
    // so only the count of 0 tells a caller that the mapping failed.
    EXPECT_EQ(HardwareNixo::mapUserConfig(8, 7, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(HardwareNixo::mapUserConfig(11, 0, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(HardwareNixo::mapUserConfig(5, -1, count), 0);
    EXPECT_EQ(count, 0);
}
