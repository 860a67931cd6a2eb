// Auto scale end to end on every FPGA model, the voltage amplifier included.
#include "okapi_auto_fixture.h"

using namespace okapi_auto;

// The scale the library reports is in amperes per count, so multiplying it by a gain's feedback
// resistance must give back the ADC's volts per count. The 0 V baseline is taken before and after
// to show that the procedure leaves it where it was.
TEST_P(OkAuto, AutoScaleMeasuresEveryGain) {
    const Model& m = GetParam();
    if (m.voltage) GTEST_SKIP() << "a voltage amplifier";
    open("");
    headAtGain(m.gain);
    const auto before = baseline();
    ASSERT_EQ(pelmora_auto_scale(h, true, 0), PELMORA_ERR_OK);
    expectRegistersInRange();
    double worst = 0;
    for (int g = 0; g < int(m.gains.size()); ++g) {
        ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
        for (int ch : channels) {
            double scale = 0;
            ASSERT_EQ(pelmora_acquire_i2d_scale(h, ch, &scale), PELMORA_ERR_OK);
            // For example, 95.2e6 ohm and 5 V / 32768 = 152.6 uV per count make the expected scale
            // about 1.6 pA per count, a ratio of 1.
            const double ratio = scale * m.gains[std::size_t(g)] / kVoltsPerCount;
            EXPECT_NEAR(ratio, 1.0, m.scale_tolerance) << "gain " << g << " channel " << ch;
            worst = std::max(worst, std::fabs(ratio - 1));
        }
    }
    // The loop ends at the last gain; the baselines compare only at the gain of the first one.
    ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, m.gain), PELMORA_ERR_OK);
    const auto after = baseline();
    for (std::size_t i = 0; i < channels.size(); ++i)
        EXPECT_NEAR(after[i], before[i], 1.0 + 6 * meanNoise(channels[i], m.gains[std::size_t(m.gain)]))
            << "channel " << channels[i];
    std::printf("%s: scales within %.3f %% of the truth\n", m.name, 100 * worst);
}

// The Obrivan reads potentials through its resistor stages: the alternate
// auto scale measures each gain through the stimulus loopback, and a stimulus
// steered to a channel drives that channel's input alone.
TEST_P(OkAuto, VoltageAmplifierScaleAndSteering) {
    const Model& m = GetParam();
    if (!m.voltage) GTEST_SKIP() << "a current amplifier";
    open("");
    ASSERT_EQ(pelmora_auto_scale(h, true, 0), PELMORA_ERR_OK);
    // One entry per gain index, in the order of the model's gain list.
    const double base[] = {255, 28, 13, 6, 2, 1, 1}, gain[] = {1, 255, 255, 244, 218, 199, 255};
    for (int g = 0; g < int(m.gains.size()); ++g) {
        ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, g), PELMORA_ERR_OK);
        // Index 1 gives (255 + 28) / 28 = 10.107; the nominal 10 would miss by 1 %, twice the
        // tolerance.
        const double truth = (gain[g] + base[g]) / base[g];  // the stages' own gain, not the nominal factor
        for (int ch : channels) {
            double scale = 0;
            ASSERT_EQ(pelmora_acquire_i2d_scale(h, ch, &scale), PELMORA_ERR_OK);
            EXPECT_NEAR(scale * truth / kVoltsPerCount, 1.0, m.scale_tolerance) << "gain " << g << " channel " << ch;
        }
    }
    // At the lowest gain the 0.1 V step stays far below the 5 V full scale; the highest, 256,
    // would clip it.
    ASSERT_EQ(pelmora_chan_set_gain(h, 0x8000, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_source(h, 0x8000, 0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_stimulus_steer(h, 0, 5, true), PELMORA_ERR_OK);
    // record() reads whatever this member lists: index 1 is the steered channel, 0 and 2 its
    // neighbours.
    channels = {4, 5, 6};
    const auto x = record(0.0, {{0.0, 0.05}, {0.1, 0.05}});
    // Both levels last equally long, so the step falls at the midpoint; the means skip ten samples
    // after each edge.
    const std::size_t half = x[1].size() / 2;
    // 0.1 V times 256/255 is about 658 counts.
    const double step_counts = 0.1 * (1 + 1 / 255.0) / kVoltsPerCount;
    EXPECT_NEAR(mean(x[1], half + 10, x[1].size()) - mean(x[1], 10, half), step_counts, 0.01 * step_counts);
    for (std::size_t i : {std::size_t(0), std::size_t(2)})
        EXPECT_NEAR(mean(x[i], half + 10, x[i].size()), mean(x[i], 10, half), 1.0) << "channel " << channels[i];
}

INSTANTIATE_TEST_SUITE_P(Models, OkAuto, ::testing::ValuesIn(kModels), modelName);
