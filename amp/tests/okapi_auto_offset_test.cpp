// Auto offset and the input-offset calibration end to end on every FPGA model.
#include "okapi_auto_fixture.h"

using namespace okapi_auto;

// Auto offset nulls each channel's standing current at 0 V through its JP:
// within a count, or half a JP step where a step moves more.
TEST_P(OkAuto, AutoOffsetNullsTheBaseline) {
    const Model& m = GetParam();
    open("vj=0.004");
    headAtGain(m.offset_gain);
    const double ohm = m.gains[std::size_t(m.offset_gain)];
    const auto before = baseline();
    ASSERT_EQ(pelmora_auto_offset(h, 50, 0), m.offset_code);
    expectRegistersInRange();
    if (!m.offset_acts) return;
    const auto after = baseline();
    const pelmora_reg_props jp = props(PELMORA_REG_JP);
    int moved = 0;
    double worst = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int ch = channels[i];
        const sim::CellParams cell = sim::defaultCellParams(local(ch));
        const double per_mv = 1e-3 * (1 / cell.seal + 1 / (cell.rs + cell.rm)) * ohm / kVoltsPerCount;
        const double step = per_mv * (jp.v_max - jp.v_min) / 255;
        moved += std::fabs(before[i]) > 3;
        EXPECT_LE(std::fabs(after[i]), std::max(1.0, step / 2) + 4 * meanNoise(ch, ohm)) << "channel " << ch;
        worst = std::max(worst, std::fabs(after[i]));
    }
    EXPECT_GT(moved, int(channels.size()) / 2);  // most channels started well away from zero
    std::printf("%s: offset residual within %.2f counts\n", m.name, worst);
}

// The calibration offsets are the input offsets of every gain, within a count;
// with them on, the open input reads 0 at 0 V.
TEST_P(OkAuto, AutoCalibrateMeasuresEveryInputOffset) {
    const Model& m = GetParam();
    if (m.voltage) GTEST_SKIP() << "a voltage amplifier";
    open("");
    ASSERT_EQ(pelmora_auto_calibrate(h, true, 0), PELMORA_ERR_OK);
    expectRegistersInRange();
    double worst = 0;
    for (int g = 0; g < int(m.gains.size()); ++g) {
        const double r = m.gains[std::size_t(g)];
        ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
        for (int ch : channels) {
            // Within a count, and the noise of the 0.09 s reading (source 0 reads the cell).
            const double noise = meanNoise(ch, r) * std::sqrt(0.1 / 0.09);
            int offset = 0;
            ASSERT_EQ(pelmora_auto_calibrate_get(h, ch, &offset), PELMORA_ERR_OK);
            const double truth = sim::inputOffset(local(ch), 0, g, 0, r) * r / kVoltsPerCount;
            // The stored offset is the mean of samples the ADC rounded, rounded to the nearest count.
            EXPECT_GE(offset, truth - 0.5 - 4 * noise) << "gain " << g << " channel " << ch;
            EXPECT_LE(offset, truth + 0.5 + 4 * noise) << "gain " << g << " channel " << ch;
            worst = std::max(worst, std::fabs(offset - truth));
        }
    }
    ASSERT_EQ(pelmora_chan_set_source(h, 0x8000, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, m.gain), PELMORA_ERR_OK);
    const auto zero = baseline();
    for (std::size_t i = 0; i < channels.size(); ++i)
        EXPECT_LE(std::fabs(zero[i]), 1.0 + 4 * meanNoise(channels[i], m.gains[std::size_t(m.gain)]))
            << "channel " << channels[i];
    std::printf("%s: calibration offsets within %.2f counts of the truth\n", m.name, worst);
}

INSTANTIATE_TEST_SUITE_P(Models, OkAuto, ::testing::ValuesIn(kModels), modelName);
