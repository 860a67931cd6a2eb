// Auto compensation end to end on every FPGA model: a sealed pipette and a whole cell.
#include "okapi_auto_fixture.h"

using namespace okapi_auto;

// Sealed pipettes: the steady step current is the seal's, the transient the
// pipette capacitance's, which CFast takes up; the 0 V baseline stays.
TEST_P(OkAuto, AutoCompFindsLeakAndCfast) {
    const Model& m = GetParam();
    if (m.voltage) GTEST_SKIP() << "a voltage amplifier";
    open("cell=sealed seal=400e6 cpip=8e-12");
    headAtGain(m.gain);
    const double v_step = 0.004, t = 0.01;
    const int n = int(std::lround(t / period)), cycles = 10;
    const auto base_before = baseline();
    const auto before = record(0.0, stepTrain(0.0, v_step, t, cycles));
    ASSERT_EQ(pelmora_auto_comp(h, 0.0, t, v_step, t, m.leak_unit > 0, false, true, false, false, false, false, false,
                                0.0, cycles, 0),
              PELMORA_ERR_OK);
    expectRegistersInRange();
    const auto after = record(0.0, stepTrain(0.0, v_step, t, cycles));
    const auto base_after = baseline();
    sim::CellParams base;
    base.kind = sim::CellKind::Sealed;
    base.seal = 400e6;
    base.cpip = 8e-12;
    double shrink = 1e9, leak_off = 0, cfast_off = 0;  // worst distances, in register steps
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int ch = channels[i];
        const sim::CellParams own = sim::defaultCellParams(local(ch)), first = sim::defaultCellParams(0);
        const double seal = base.seal * own.seal / first.seal, cpip = base.cpip * own.cpip / first.cpip;
        if (m.leak_unit > 0) {
            const pelmora_reg_props leak = props(PELMORA_REG_LEAK);
            const double lsb = (leak.v_max - leak.v_min) / 255;
            EXPECT_NEAR(reg(PELMORA_REG_LEAK, ch), 1 / seal / m.leak_unit, 2 * lsb) << "channel " << ch;
            leak_off = std::max(leak_off, std::fabs(reg(PELMORA_REG_LEAK, ch) - 1 / seal / m.leak_unit) / lsb);
        }
        EXPECT_NEAR(reg(PELMORA_REG_CFAST, ch), cpip * 1e12, 2 * m.cfast_lsb) << "channel " << ch;
        cfast_off = std::max(cfast_off, std::fabs(reg(PELMORA_REG_CFAST, ch) - cpip * 1e12) / m.cfast_lsb);
        const double peak_before = transientPeak(before[i], n, n, cycles);
        const double peak_after = transientPeak(after[i], n, n, cycles);
        EXPECT_GE(peak_before, 10 * peak_after) << "channel " << ch;
        shrink = std::min(shrink, peak_before / std::max(peak_after, 1e-9));
        // The JP is at 0: the leak subtraction moves nothing at 0 V.
        EXPECT_NEAR(base_after[i], base_before[i], 1.0 + 6 * meanNoise(ch, m.gains[std::size_t(m.gain)]))
            << "channel " << ch;
    }
    std::printf("%s: sealed transient shrinks %.1fx or more; leak within %.2f, CFast within %.2f steps\n", m.name,
                shrink, leak_off, cfast_off);
}

// A whole cell: CFast with the slow capacitances takes up the transient, on
// every channel at least tenfold (the simulated Nixo's figure).
TEST_P(OkAuto, AutoCompShrinksTheWholeCellTransient) {
    const Model& m = GetParam();
    if (m.voltage) GTEST_SKIP() << "a voltage amplifier";
    ASSERT_NO_FATAL_FAILURE(open(""));
    if (!props(PELMORA_REG_CSLOW_A).supported) GTEST_SKIP() << "no slow capacitance";
    headAtGain(m.gain);
    const double v_step = 0.004, t = 0.01;
    const int n = int(std::lround(t / period)), cycles = 10;
    const auto before = record(0.0, stepTrain(0.0, v_step, t, cycles));
    ASSERT_EQ(pelmora_auto_comp(h, 0.0, t, v_step, t, m.leak_unit > 0, false, true, true, true, true, true, false, 0.0,
                                cycles, 0),
              PELMORA_ERR_OK);
    expectRegistersInRange();
    const auto after = record(0.0, stepTrain(0.0, v_step, t, cycles));
    double shrink = 1e9;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const double peak_before = transientPeak(before[i], n, n, cycles);
        const double peak_after = transientPeak(after[i], n, n, cycles);
        EXPECT_GE(peak_before, 10 * peak_after) << "channel " << channels[i];
        shrink = std::min(shrink, peak_before / std::max(peak_after, 1e-9));
    }
    std::printf("%s: whole-cell transient shrinks %.1fx or more\n", m.name, shrink);
}

// The channel settings panel's call (every capacitance register, no leak, a
// -20 mV step of 20 ms, five cycles) on a whole cell, from no compensation, at
// every gain: the transient left is at most a quarter of the one before and
// keeps its sign (or is within 5 % of it), also where the uncompensated probes
// clip the ADC. Where the recording before clips, a reversed remainder is
// weighed against the cell's whole transient: the one at the gain below,
// scaled by the ratio of their feedback resistances.
TEST_P(OkAuto, AutoCompAtEveryGainKeepsTheTransientsSign) {
    const Model& m = GetParam();
    if (m.voltage) GTEST_SKIP() << "a voltage amplifier";
    ASSERT_NO_FATAL_FAILURE(open(""));
    const double v_step = -0.02, t = 0.02;
    const int n = int(std::lround(t / period)), cycles = 5;
    const PELMORA_REGISTER capacitances[] = {PELMORA_REG_CFAST, PELMORA_REG_CSLOW_A, PELMORA_REG_CSLOW_B,
                                             PELMORA_REG_CSLOW_C, PELMORA_REG_CSLOW_D};
    std::vector<double> whole(channels.size(), 0.0);  // unclipped transient magnitude per channel
    for (int g = 0; g < int(m.gains.size()); ++g) {
        SCOPED_TRACE("gain " + std::to_string(g));
        for (PELMORA_REGISTER r : capacitances)
            if (props(r).supported)
                for (int ch : channels) ASSERT_EQ(pelmora_chan_set_pct(h, r, ch, 0.0), PELMORA_ERR_OK);
        headAtGain(g);
        const auto before = record(0.0, stepTrain(0.0, v_step, t, cycles));
        ASSERT_EQ(pelmora_auto_comp(h, 0.0, t, v_step, t, false, false, true, true, true, true, true, false, 0.0,
                                    cycles, 0),
                  PELMORA_ERR_OK);
        expectRegistersInRange();
        const auto after = record(0.0, stepTrain(0.0, v_step, t, cycles));
        double b_lo = 1e9, b_hi = -1e9, a_lo = 1e9, a_hi = -1e9, c_lo = 1e9, c_hi = -1e9;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const double b = signedTransientPeak(before[i], n, n, cycles);
            const double a = signedTransientPeak(after[i], n, n, cycles);
            EXPECT_LE(std::fabs(a), std::fabs(b) / 4) << "channel " << channels[i] << ": " << b << " -> " << a;
            whole[i] = std::max(std::fabs(b), g > 0 ? whole[i] * m.gains[g] / m.gains[g - 1] : 0.0);
            EXPECT_TRUE(a * b >= 0 || std::fabs(a) <= 0.05 * whole[i])
                << "channel " << channels[i] << ": " << b << " (whole " << whole[i] << ") -> " << a;
            b_lo = std::min(b_lo, b), b_hi = std::max(b_hi, b), a_lo = std::min(a_lo, a), a_hi = std::max(a_hi, a);
            int gain = -1;  // probes at a wider range leave the gain as it was
            EXPECT_EQ(pelmora_chan_get_gain(h, channels[i], &gain), PELMORA_ERR_OK);
            EXPECT_EQ(gain, g) << "channel " << channels[i];
            const double cfast = reg(PELMORA_REG_CFAST, channels[i]);
            c_lo = std::min(c_lo, cfast), c_hi = std::max(c_hi, cfast);
        }
        std::printf("%s gain %d: transient %.0f..%.0f -> %.0f..%.0f counts, CFast %.1f..%.1f pF\n", m.name, g, b_lo,
                    b_hi, a_lo, a_hi, c_lo, c_hi);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, OkAuto, ::testing::ValuesIn(kModels), modelName);
