// Bessel and high-pass conversions between register values and corner
// frequencies, and the gain-scale listener of the two-stage gain boards.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_hardware.h"
#include "thrown_code.h"
#include "registers.h"
#include "src/acquisition/acquisition_channel.h"

namespace DariduzUVO {
namespace {

using testing::FakeHardware;
constexpr int ALL = 0x8000;

using pelmora_test::thrownCode;

// An amplifier whose table has (or lacks) the sixth Bessel stage.
void buildBessel(FakeHardware& hw, bool six_stages) {
    hw.registers.build();
    if (six_stages)
        hw.registers.add(hw.registers.bessel_f,
                         new RegisterDouble(&hw, 0, 255, new I2CReg(&hw, L"besselF", 0x07, 64), "", L"kHz"));
}

TEST(BesselConversion, ValuesAndFrequenciesBothWays) {
    struct Case {
        bool six_stages;
        int value;
        double khz;
    };
    const Case to_freq[] = {
        {true, 0, 77.82637936762153},
        {false, 0, 144.68631436980547},
        {true, 255, 0.3871959172518484},
        {false, 255, 0.7198324098000274},
    };
    for (const Case& c : to_freq) {
        FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA});
        buildBessel(hw, c.six_stages);
        EXPECT_NEAR(hw.besselValue2Freq(c.value), c.khz, 1e-12 * c.khz) << c.six_stages << " " << c.value;
    }
    const Case to_value[] = {
        {true, 98, 1.0}, {false, 183, 1.0}, {true, 9, 10.0}, {false, 17, 10.0},
        {true, 0, 500.0},            // above the value-0 corner: 0, not negative
        {false, 0, 144.68631436980547},
        {false, 266, 0.69},          // below the value-255 corner: not clamped
        {false, -185, -1.0},         // negative frequencies give negative values
    };
    for (const Case& c : to_value) {
        FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA});
        buildBessel(hw, c.six_stages);
        EXPECT_EQ(hw.besselFreq2Value(c.khz), c.value) << c.six_stages << " " << c.khz;
    }
    // Round trip over the whole code range.
    FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA});
    buildBessel(hw, true);
    for (int v = 0; v <= 255; ++v) EXPECT_EQ(hw.besselFreq2Value(hw.besselValue2Freq(v)), v) << v;
}

TEST(BesselConversion, ValuesOutsideTheCodeRangeFail) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA});
    buildBessel(hw, false);
    for (int v : {256, -1, std::numeric_limits<int>::min()})
        EXPECT_EQ(thrownCode([&] { hw.besselValue2Freq(v); }), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE) << v;
}

// Frequencies whose code lies beyond int (0 kHz, next to 0, NaN) saturate
// instead of overflowing the conversion, so a channel still refuses them.
TEST(BesselConversion, FrequenciesWithoutAnIntCodeSaturate) {
    constexpr int HIGHEST = std::numeric_limits<int>::max();
    constexpr int LOWEST = std::numeric_limits<int>::min();
    struct Case {
        bool six_stages;
        double khz;
        int value;
    };
    const Case cases[] = {
        {false, 0.0, HIGHEST},
        {true, 0.0, HIGHEST},
        {false, 1e-12, HIGHEST},
        {true, std::numeric_limits<double>::denorm_min(), HIGHEST},
        {false, std::nan(""), HIGHEST},
        {false, -0.0, LOWEST},
        {true, -1e-12, LOWEST},
        {false, 1e-3, 184474},  // far below the range, still within int
        {true, 1e-3, 99227},
    };
    for (const Case& c : cases) {
        FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA});
        buildBessel(hw, c.six_stages);
        EXPECT_EQ(hw.besselFreq2Value(c.khz), c.value) << c.six_stages << " " << c.khz;
    }
}

TEST(HighPassConversion, ObrivanCornersBothWays) {
    FakeHardware hw({.model = PELMORA_HW_MODEL_OBRIVAN});
    const std::pair<int, double> corners[] = {{0, 0.1}, {1, 1.0}, {2, 10.0}, {3, 100.0}, {4, 0.0}, {-1, 0.0}};
    for (auto [value, hz] : corners) EXPECT_DOUBLE_EQ(hw.hpfValue2Freq(value), hz) << value;
    const std::pair<double, int> frequencies[] = {
        {0.0, 0}, {0.54, 0}, {0.55, 1}, {5.4999, 1}, {5.5, 2}, {54.9, 2}, {55.0, 3}, {1e6, 3},
        {std::nan(""), 3},
    };
    for (auto [hz, value] : frequencies) EXPECT_EQ(hw.hpfFreq2Value(hz), value) << hz;
}

TEST(HighPassConversion, OtherModelsHaveNoHighPassFilter) {
    for (int model : {PELMORA_HW_MODEL_KORVAL, PELMORA_HW_MODEL_NIXO, PELMORA_HW_MODEL_VESKA}) {
        FakeHardware hw({.model = model});
        EXPECT_EQ(thrownCode([&] { hw.hpfValue2Freq(1); }), PELMORA_ERR_NOT_SUPPORTED) << model;
        EXPECT_EQ(thrownCode([&] { hw.hpfFreq2Value(1.0); }), PELMORA_ERR_NOT_SUPPORTED) << model;
    }
}

// Two-stage gain boards: the four stage potentiometers sit in the
// compensation roles, and the listener turns them into the channel's scale.
TEST(GainScaleListener, ScaleFollowsTheStagePotentiometers) {
    for (int variant : {1, 2, 3}) {
        SCOPED_TRACE(variant);
        FakeHardware hw({.model = PELMORA_HW_MODEL_VESKA, .variant_flags = variant, .nchans = 2});
        Registers& r = hw.registers;
        r.build();
        auto pot = [&](DoubleRole& role, const wchar_t* name, int address) {
            r.add(role, new RegisterDouble(&hw, 0, 255, new I2CReg(&hw, name, address, 0), "", L""));
        };
        pot(r.cfast, L"S1 Base", 0x30);
        pot(r.cslow_a, L"S1 Gain", 0x31);
        pot(r.cslow_b, L"S2 Base", 0x32);
        pot(r.cslow_c, L"S2 Gain", 0x33);
        for (DoubleRole* role : {&r.cfast, &r.cslow_a, &r.cslow_b, &r.cslow_c}) r.connect(*role, &Registers::updateGainScale);

        r.cslow_a->setValue(1, 9.0);   // g1
        r.cslow_b->setValue(1, 4.0);   // b2
        r.cslow_c->setValue(1, 12.0);  // g2
        hw.clear();
        r.cfast->setValue(1, 0.0);  // a stage-1 base of 0 is moved to 1
        const double unit = 5.0 / 32768.0;
        const double scale1 = unit * (1.0 / (9.0 + 1.0)) * (4.0 / (12.0 + 4.0));
        const double scale2 = unit * 1.0 / (9.0 + 1.0);
        if (variant == 3) {
            EXPECT_DOUBLE_EQ(hw.channels[1].i2dScale.load(), 1.0);
            EXPECT_DOUBLE_EQ(r.cfast->getValue(1), 0.0);
        } else {
            EXPECT_DOUBLE_EQ(r.cfast->getValue(1), 1.0);
            EXPECT_DOUBLE_EQ(hw.channels[1].i2dScale.load(), variant == 1 ? scale1 : scale2);
            EXPECT_DOUBLE_EQ(hw.channels[0].i2dScale.load(), 1.0);  // another channel: untouched
        }
    }
}

}  // namespace
}  // namespace DariduzUVO
