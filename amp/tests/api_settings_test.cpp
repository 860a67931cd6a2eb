// Properties, user configurations, labels, direct writes, channel settings
// and filter conversions through the exported functions: what reaches the
// amplifier and what comes back to the caller.
#include <cmath>

#include "api_fixture.h"

namespace DariduzUVO::apitest {
namespace {

using Settings = ApiTest;

// The call fills in the version numbers and leaves the description alone. The expected version is
// written out here, so it has to change along with the library's.
TEST_F(Settings, LibraryPropsKeepTheCallersDescription) {
    pelmora_lib_props props{};
    std::wcscpy(props.description, L"caller's text");
    ASSERT_EQ(pelmora_get_lib_props(&props), PELMORA_ERR_OK);
    EXPECT_EQ(props.v_maj, 0);
    EXPECT_EQ(props.v_min, 119);
    EXPECT_EQ(props.v_dot, 54);
    EXPECT_EQ(std::wstring(props.description), L"caller's text");
}

TEST_F(Settings, APairTakesItsExtendedPropsAndConfigurationsFromItsFirstUnit) {
    setDevices({4, 6});
    const int a = open(0), b = open(1);
    // Different counts show which unit answers: 3 can only come from the first, while 5 would be
    // the second's.
    amp(a).hw_props_ex.gain1_count = 3;
    amp(b).hw_props_ex.gain1_count = 5;
    int p = -1;
    ASSERT_EQ(pelmora_initialize_pair(&p, a, b), PELMORA_ERR_OK);
    pelmora_hw_props_ex_01 ex{};
    ASSERT_EQ(pelmora_get_hw_props_ex_01(p, &ex), PELMORA_ERR_OK);
    EXPECT_EQ(ex.gain1_count, 3);

    pelmora_hw_props d{};
    ASSERT_EQ(pelmora_user_config_get(p, 1, &d), PELMORA_ERR_OK);
    EXPECT_EQ(d.nchans, 5);  // the first unit alone, in configuration 1
    int current = -1;
    EXPECT_EQ(pelmora_user_config_get_current(p, &current), PELMORA_ERR_NOT_IMPLEMENTED);
    // The refused call has not touched the output. The current configuration is read and set
    // through a unit's own handle, which goes on working while the unit is part of a pair.
    EXPECT_EQ(current, -1);
    ASSERT_EQ(pelmora_user_config_set(a, 1), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_user_config_get_current(a, &current), PELMORA_ERR_OK);
    EXPECT_EQ(current, 1);
}

// Neither case is an error: the call returns OK and marks the register as unsupported. A number
// that is no register gets "N/A" and zero ranges, whereas a known register without a role on this
// model still gets usable defaults, 256 divisions and a maximum of 1.0.
TEST_F(Settings, RegisterPropsOfAMissingRoleAndOfAnUnknownRegister) {
    const int h = open(0);
    struct Case {
        PELMORA_REGISTER r;
        const wchar_t* label;
        const wchar_t* units;
        int divisions;
        double v_max;
    };
    const Case cases[] = {
        {static_cast<PELMORA_REGISTER>(13), L"N/A", L"N/A", 0, 0.0},
        {PELMORA_REG_LEAK_FINE, L"", L"--", 256, 1.0},  // no such role on this model
    };
    for (const Case& c : cases) {
        pelmora_reg_props props{};
        ASSERT_EQ(pelmora_get_reg_props(h, c.r, &props), PELMORA_ERR_OK);
        EXPECT_EQ(std::wstring(props.label), c.label);
        EXPECT_EQ(std::wstring(props.units), c.units);
        EXPECT_FALSE(props.supported);
        EXPECT_FALSE(props.can_be_disabled);
        EXPECT_EQ(props.v_divisions, c.divisions);
        EXPECT_EQ(props.v_max, c.v_max);
    }
}

TEST_F(Settings, LabelsPointIntoTheAmplifiersOwnTexts) {
    const int h = open(0);
    const wchar_t* label = nullptr;
    ASSERT_EQ(pelmora_get_gain_label(h, 3, &label), PELMORA_ERR_OK);
    // Compares addresses, not texts: the caller gets a pointer to the amplifier's own string and
    // no copy. It must not be freed, and it holds only as long as that string exists unchanged.
    EXPECT_EQ(label, amp(h).gain_labels[3].c_str());
    ASSERT_EQ(pelmora_get_source_label(h, 0, &label), PELMORA_ERR_OK);
    EXPECT_EQ(std::wstring(label), L"None");
    ASSERT_EQ(pelmora_get_slew_label(h, 0, &label), PELMORA_ERR_OK);
    EXPECT_EQ(std::wstring(label), L" 0.01uF");

    const int b = open(1);
    int p = -1;
    ASSERT_EQ(pelmora_initialize_pair(&p, h, b), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_get_slew_label(p, 0, &label), PELMORA_ERR_NOT_IMPLEMENTED);
}

// Direct writes go to the hardware without updating the value that the library keeps for a
// register, so a later read through the register returns what it did before.
TEST_F(Settings, DirectWritesGoPastTheRegisterTable) {
    const int h = open(0);
    ApiAmp& hw = amp(h);
    hw.variant_flags = 0x81;
    int config = -1;
    ASSERT_EQ(pelmora_debug_get_amp_config(h, &config), PELMORA_ERR_OK);
    EXPECT_EQ(config, 0x81);

    // Two different start values, so that outputs which were never filled cannot compare as equal.
    double before = -1, after = -2;
    ASSERT_EQ(pelmora_chan_get(h, PELMORA_REG_CFAST, 1, &before), PELMORA_ERR_OK);
    // Drops the writes recorded so far; the comparison below expects exactly the three that
    // follow, in their order.
    hw.clear();
    ASSERT_EQ(pelmora_debug_write_hw(h, 1, 0x22, 0x1234), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_debug_write_i2c(h, ALL, 0x40, 7), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_debug_write_amp(h, 11, 3), PELMORA_ERR_OK);
    using W = FakeHardware::Write;
    using Bus = FakeHardware::Bus;
    // ALL reaches the bus as one write and is not split into one for each channel. The amplifier
    // register has no channel, so its entry carries -1.
    EXPECT_EQ(hw.writes, (std::vector<W>{{Bus::Reg, 1, 0x22, 0x1234, L"User"},
                                         {Bus::I2C, ALL, 0x40, 7, L"User"},
                                         {Bus::AmpReg, -1, 11, 3, L"User"}}));
    ASSERT_EQ(pelmora_chan_get(h, PELMORA_REG_CFAST, 1, &after), PELMORA_ERR_OK);
    EXPECT_EQ(after, before);

    const int b = open(1);
    int p = -1;
    ASSERT_EQ(pelmora_initialize_pair(&p, h, b), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_debug_write_hw(p, 0, 1, 2), PELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(pelmora_debug_write_amp(p, 1, 2), PELMORA_ERR_NOT_IMPLEMENTED);
    // Unlike the direct writes, this query works on a pair and gives the flags set on its first
    // unit above.
    ASSERT_EQ(pelmora_debug_get_amp_config(p, &config), PELMORA_ERR_OK);
    EXPECT_EQ(config, 0x81);
}

TEST_F(Settings, ChannelSettingsReachTheAddressedChannels) {
    const int h = open(0);
    ASSERT_EQ(pelmora_chan_set_gain(h, ALL, 2), PELMORA_ERR_OK);
    // Set after ALL, so that channel 3 differs from the others and a read of the wrong channel
    // shows.
    ASSERT_EQ(pelmora_chan_set_gain(h, 3, 1), PELMORA_ERR_OK);
    int g = -1;
    ASSERT_EQ(pelmora_chan_get_gain(h, ALL, &g), PELMORA_ERR_OK);  // reads channel 0
    EXPECT_EQ(g, 2);
    ASSERT_EQ(pelmora_chan_get_gain(h, 3, &g), PELMORA_ERR_OK);
    EXPECT_EQ(g, 1);

    // The range of a register: its maximum plus half a step passes.
    pelmora_reg_props cfast{};
    ASSERT_EQ(pelmora_get_reg_props(h, PELMORA_REG_CFAST, &cfast), PELMORA_ERR_OK);
    ASSERT_TRUE(cfast.supported);
    // A value is accepted if it still rounds to the top step: 0.49 of a step above the maximum
    // does, 0.51 would round to the step beyond it and is refused.
    EXPECT_EQ(pelmora_chan_set(h, PELMORA_REG_CFAST, 2, cfast.v_max + cfast.v_lsb * 0.49), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_chan_set(h, PELMORA_REG_CFAST, 2, cfast.v_max + cfast.v_lsb * 0.51),
              PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    double v = 0;
    ASSERT_EQ(pelmora_chan_get(h, PELMORA_REG_CFAST, 2, &v), PELMORA_ERR_OK);
    // The refused value has changed nothing, and the accepted one reads back as the maximum and
    // not as the slightly larger number that was passed.
    EXPECT_NEAR(v, cfast.v_max, cfast.v_lsb / 2);

    for (bool on : {true, false}) {
        // Starts as the opposite of the expected state, so a getter that writes nothing fails the
        // check.
        bool read = !on;
        ASSERT_EQ(pelmora_chan_set_enable(h, PELMORA_REG_RSERIES, 1, on), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_chan_get_enable(h, PELMORA_REG_RSERIES, 1, &read), PELMORA_ERR_OK);
        EXPECT_EQ(read, on);
    }
    double leak = 0;
    ASSERT_EQ(pelmora_chan_set_digital_leak(h, ALL, 2.5e-9), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_get_digital_leak(h, 3, &leak), PELMORA_ERR_OK);
    // Exact equality is meant: the leak comes back as the number that was passed, not rounded to a
    // step as a register's value is.
    EXPECT_EQ(leak, 2.5e-9);

    EXPECT_EQ(pelmora_telegraph_enable(h, true), PELMORA_ERR_OK);
    EXPECT_TRUE(amp(h).telegraph_enabled);
    ASSERT_EQ(reports.size(), 1u);  // the value out of range only
    EXPECT_EQ(reports[0].code, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

// Every tested value, both ends of the range 0 to 255 included, must survive the way to a
// frequency and back exactly, so the way back may not lose a step to rounding.
TEST_F(Settings, BesselConversionsInvertEachOther) {
    const int h = open(0);
    for (int value : {0, 1, 100, 254, 255}) {
        double khz = 0;
        int back = -1;
        ASSERT_EQ(pelmora_bessel_value2freq(h, value, &khz), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_bessel_freq2value(h, khz, &back), PELMORA_ERR_OK);
        EXPECT_EQ(back, value);
    }
    int value = -1;
    // Higher frequencies have lower values. One far above the range ends at 0 and does not go
    // negative.
    ASSERT_EQ(pelmora_bessel_freq2value(h, 1e6, &value), PELMORA_ERR_OK);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(pelmora_bessel_freq2value(h, 0.01, &value), PELMORA_ERR_OK);
    // At the low end nothing is limited: the conversion returns OK with a value past 255, and only
    // setting that value on a channel refuses it. A caller has to expect such a result.
    EXPECT_GT(value, 255);
    EXPECT_EQ(pelmora_chan_set_bessel(h, 0, value), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

}  // namespace
}  // namespace DariduzUVO::apitest
