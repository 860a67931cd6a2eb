// The inputs a headstage switches between: what each one measures, its noise,
// and the settling between acquisitions.
#include <gtest/gtest.h>

#include <cmath>

#include "input_sources.h"

using namespace pelmora::sim;

namespace {

constexpr double kPeriod = 25e-6;

double meanOf(InputSources& in, double command, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += in.step(command);
    return sum / n;
}

CellParams quietSeal() {
    CellParams p;
    p.kind = CellKind::Sealed;
    p.seal = 1e9;
    p.noise_rms = 0;
    return p;
}

}  // namespace

TEST(InputSources, EachInputCarriesItsOwnCurrent) {
    struct Case {
        int source;
        double amps_per_volt;  // steady current per volt of command
    };
    const Case cases[] = {{0, 0.0}, {1, 1e-9}, {2, 1 / kModelResistorOhm}, {3, 1e-9}};
    for (const Case& c : cases) {
        InputSources in(quietSeal(), 7);
        in.setSamplePeriod(kPeriod);
        HeadstageSettings hs;
        hs.feedback_ohm = 1e12;  // resistor noise far below the currents compared
        hs.offset_amp = 2e-12;
        in.setHeadstage(hs);
        in.select(c.source);
        meanOf(in, 0.05, 100);
        EXPECT_NEAR(meanOf(in, 0.05, 1000), 2e-12 + 0.05 * c.amps_per_volt, 2e-13) << "source " << c.source;
    }
}

TEST(InputSources, WithoutTheCellOnlyResistorNoiseRemains) {
    InputSources in(CellParams{}, 3);
    in.setSamplePeriod(kPeriod);
    HeadstageSettings hs;
    hs.feedback_ohm = 5e9;
    in.setHeadstage(hs);
    for (int source : {0, 2}) {
        in.select(source);
        const int n = 40000;
        double sum = 0, squares = 0;
        for (int i = 0; i < n; ++i) {
            const double x = in.step(0.0);
            sum += x;
            squares += x * x;
        }
        const double rms = std::sqrt(squares / n - (sum / n) * (sum / n));
        EXPECT_NEAR(rms / in.noise(source, 5e9), 1.0, 0.05) << "source " << source;
    }
    EXPECT_NEAR(in.noise(0, 5e9), thermalNoise(1 / 5e9, kPeriod), 1e-20);
    EXPECT_GT(in.noise(2, 5e9), 5 * in.noise(0, 5e9));  // 110 MOhm is far noisier than 5 GOhm
    EXPECT_EQ(in.noise(1, 5e9), CellParams{}.noise_rms);
}

// A whole cell whose clamp moved between acquisitions has charged its
// membrane by the time the next one starts.
TEST(InputSources, SettlingCatchesUpOnTheTimeBetweenAcquisitions) {
    CellParams p;
    p.noise_rms = 0;
    auto firstSample = [&](double idle_seconds) {
        InputSources in(p, 1);
        in.setSamplePeriod(kPeriod);
        in.setHeadstage(HeadstageSettings{});
        meanOf(in, 0.0, 200);
        HeadstageSettings moved;
        moved.jp_volt = 0.05;  // a JP change written while no acquisition runs
        in.setHeadstage(moved);
        in.settle(idle_seconds, 0.0);
        return in.step(0.0);
    };
    const double steady = 0.05 / (p.seal) + 0.05 / (p.rs + p.rm);
    EXPECT_GT(firstSample(0.0), 10 * steady);             // the membrane still charging
    EXPECT_NEAR(firstSample(0.05), steady, 0.01 * steady);  // settled
    EXPECT_NEAR(firstSample(100.0), steady, 0.01 * steady);  // long idle times are capped, still settled
}
