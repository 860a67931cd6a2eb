/*
 * Checks the arithmetic and text formatting behind the step scan, the seal test and the membrane
 * test, without windows or an amplifier. Most tests run a table of inputs against exact texts or
 * values worked out by hand, in volts, amperes, ohms and seconds. The sweep tests share a store of
 * samples and result stores that grow from one call to the next, so their calls must come in sweep
 * order. Input that cannot be measured, such as an empty window, a missing value or a bad period,
 * has an agreed result in each function: NaN, zero, dashes or no verdict.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "acquisition/capture_data.h"
#include "acquisition/stats_thread.h"
#include "tools/step_scan_math.h"

using namespace step_scan;
using membrane_test::segment;

// The window is half open: positions 1 to 4 average the samples 2, 3 and 4. An empty or reversed
// window gives NaN, not zero, which could pass for a measured current.
TEST(StepScanMath, WindowMeanOverRangeEmptyAndBeyondStore)
{
    const std::vector<float> s{1, 2, 3, 4, 5, 6};
    EXPECT_FLOAT_EQ(windowMean(s, 1, 4), 3.0f);
    EXPECT_FLOAT_EQ(windowMean(s, 0, 6), 3.5f);
    EXPECT_TRUE(std::isnan(windowMean(s, 3, 3)));
    EXPECT_TRUE(std::isnan(windowMean(s, 4, 2)));
    // Only the part the store holds is averaged; nothing is read past it.
    EXPECT_FLOAT_EQ(windowMean(s, 4, 100), 5.5f);
    // A negative start is moved to 0, leaving samples 1 and 2 with a mean of 1.5.
    EXPECT_FLOAT_EQ(windowMean(s, -5, 2), 1.5f);
    EXPECT_TRUE(std::isnan(windowMean(s, 10, 20)));
    EXPECT_TRUE(std::isnan(windowMean({}, 0, 4)));

    // Long windows of every length modulo four keep a float's precision: a
    // current of 1 nA keeps its femtoamperes of noise.
    std::vector<float> big(200003);
    // 1 nA plus up to 0.999 pA in a scattered but repeatable order. Being the same on each run, a
    // failure can be reproduced.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = 1e-9f + static_cast<float>((i * 7919) % 1000) * 1e-15f;
    // The starts and ends combine to lengths with each remainder modulo four, plus short windows
    // of 9, 8 and 6 samples.
    for (long long first : {0LL, 1LL, 3LL})
        for (long long end : {200003LL, 200002LL, 200001LL, 200000LL, 9LL}) {
            // The reference is summed in long double. A running float total would near 2e-4, where
            // neighbouring floats lie about 1.5e-11 apart, more than the whole noise added here.
            long double sum = 0;
            for (long long i = first; i < end; ++i)
                sum += big[static_cast<std::size_t>(i)];
            EXPECT_FLOAT_EQ(windowMean(big, first, end), static_cast<float>(sum / (end - first))) << first << " " << end;
        }
}

// Truncation goes toward zero, yet a quotient that misses a whole number by rounding error alone
// counts as that number.
TEST(StepScanMath, SampleIndexTruncatesAndRejectsBadPeriods)
{
    struct Case {
        double seconds, period;
        int index;
    };
    // 0.10001 s at 50 µs is 2000.2 periods and gives 2000, while 0.099999 s is 1999.98 and must
    // stay 1999. The correction for rounding error therefore has to be far smaller than 0.02 of a
    // period. Periods of zero or less, NaN and a quotient too large for an int all give index 0.
    const Case cases[] = {
        {0.10001, 5e-5, 2000},
        {0.1, 25e-6, 4000},
        {0.099999, 5e-5, 1999},
        {-0.10001, 5e-5, -2000},
        // Whole numbers of periods whose quotient falls just short in doubles.
        {0.3, 5e-5, 6000},
        {0.36, 5e-5, 7200},
        {0.36, 25e-6, 14400},
        {0.15, 5e-5, 3000},
        {1.0, 4e-5, 25000},
        {0.02, 4e-5, 500},
        {-0.3, 5e-5, -6000},
        {0.0, 5e-5, 0},
        {0.1, 0, 0},
        {0.1, -1, 0},
        {1e300, 1e-9, 0},
        {std::nan(""), 5e-5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sampleIndex(c.seconds, c.period), c.index) << c.seconds << " s at " << c.period << " s";
}

// Each call appends one mean per channel. The x values for all sweeps and the reference line
// through the first two means are there once two sweeps are done.
TEST(StepScanMath, SweepsGiveStepVoltagesAndReferenceLinePerChannel)
{
    CaptureData store(2), r(2), rx(2), rl(2);
    // Room for four sweeps of ten samples, of which the first two are filled below.
    store.samples[0] = SampleVector(40, 0.0f);
    store.samples[1] = SampleVector(40, 0.0f);
    // Channel 0: means 1.0 nA then 1.5 nA; channel 1: -2 nA then -1 nA.
    for (int i = 0; i < 10; ++i) {
        store.samples[0][i] = 1e-9f;
        store.samples[0][10 + i] = 1.5e-9f;
        store.samples[1][i] = -2e-9f;
        store.samples[1][10 + i] = -1e-9f;
    }
    IVSweep s;
    s.sweeps = 4;
    s.x0 = 0.0 + -0.08;
    s.dx = 0.01;
    for (int k = 0; k < 2; ++k) {
        // The sweeps are passed in order, because a mean is appended to the results and not
        // written to a given place.
        s.sweep = k;
        s.first = 10 * k;
        s.end = 10 * k + 10;
        processSweep(store, r, rx, rl, 2, s);
    }
    // Two sweeps give two results, whereas the x values already cover all four planned sweeps.
    ASSERT_EQ(r.samples[0].size(), 2u);
    ASSERT_EQ(rx.samples[1].size(), 4u);
    const float xs[] = {-0.08f, -0.07f, -0.06f, -0.05f};
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 4; ++k)
            EXPECT_FLOAT_EQ(rx.samples[c][k], xs[k]);
    // The line carries on the rise between the first two means. Channel 0 goes from 1 to 1.5 nA
    // and so on to 2 and 2.5 nA; channel 1 rises by 1 nA per step and passes through zero.
    const float line0[] = {1e-9f, 1.5e-9f, 2e-9f, 2.5e-9f};
    const float line1[] = {-2e-9f, -1e-9f, 0.0f, 1e-9f};
    for (int k = 0; k < 4; ++k) {
        // An absolute tolerance, since one expected value is 0 and a relative comparison would
        // refuse the slightest rounding error there.
        EXPECT_NEAR(rl.samples[0][k], line0[k], 1e-15);
        EXPECT_NEAR(rl.samples[1][k], line1[k], 1e-15);
    }
    // A later sweep adds a point and leaves x and line alone.
    s.sweep = 2;
    // The third sweep reads the first window again, so its means lie off the line: channel 1 gives
    // -2 nA where the line has 0. A line fitted anew would show it.
    s.first = 0;
    s.end = 10;
    processSweep(store, r, rx, rl, 2, s);
    EXPECT_EQ(r.samples[1].size(), 3u);
    EXPECT_FLOAT_EQ(r.samples[1][2], -2e-9f);
    EXPECT_NEAR(rl.samples[0][3], 2.5e-9f, 1e-15);
}

// 300 channels are asked for while each store holds one. The surplus channels have to be skipped
// before any store is indexed, and channel 0 still gets its mean of 1.5.
TEST(StepScanMath, SweepWithMoreChannelsThanStoresStaysInside)
{
    CaptureData store(1), r(1), rx(1), rl(1);
    store.samples[0] = {1, 2};
    IVSweep s;
    s.sweeps = 2;
    s.end = 2;
    processSweep(store, r, rx, rl, 300, s);
    EXPECT_FLOAT_EQ(r.samples[0][0], 1.5f);
}

TEST(StepScanMath, SweepShapeSumsSegmentsAndCollectsDeltas)
{
    // The duration delta of 5 s is set on each segment, so adding it anywhere would throw the
    // length off by seconds.
    auto seg = [](int type, double value, double delta, double duration, int ramp_steps) {
        pelmora_stimulus_segment_ex s{};
        s.type = type;
        s.value = value;
        s.value_delta = delta;
        s.duration = duration;
        s.duration_delta = 5;  // never enters the sweep length
        s.ramp_steps = ramp_steps;
        return s;
    };
    // The type 2 segment lasts 30 stairs of 1 ms, and the type 7 segment of 1 s adds nothing to
    // the length. That makes 0.01 + 0.02 + 0.03 + 0.01 = 0.07 s.
    const SweepShape shape = sweepShape({seg(0, 0, 0, 0.01, 0), seg(1, -0.08, 0.01, 0.02, 0),
                                         seg(2, 0, 0.001, 0.001, 30), seg(7, 0, 0, 1, 0),
                                         seg(1, 0.02, -0.005, 0.01, 0)});
    EXPECT_NEAR(shape.window_length, 0.01 + 0.02 + 0.03 + 0.01, 1e-12);
    // The start values and steps come from the type 1 segments, in their order. The ramp's own
    // value delta is the height of a stair and stays out.
    EXPECT_EQ(shape.delta_initials, (std::vector<double>{-0.08, 0.02}));
    EXPECT_EQ(shape.delta_steps, (std::vector<double>{0.01, -0.005}));
}

// Two markers give a window in rising order, however they were placed. With none, one or three the
// window falls back to 0 to 0.1 s.
TEST(StepScanMath, MarkerWindowNeedsExactlyTwoMarkers)
{
    using W = std::pair<double, double>;
    EXPECT_EQ(markerWindow({0.05, 0.02}), W(0.02, 0.05));
    EXPECT_EQ(markerWindow({0.02, 0.05}), W(0.02, 0.05));
    for (const auto& m : {std::vector<double>{}, {0.3}, {0.1, 0.2, 0.3}})
        EXPECT_EQ(markerWindow(m), W(0.0, 0.1));
}

TEST(StepScanMath, TestPulseIsHoldingPulseHolding)
{
    const auto segs = testPulse(0.0, 0.04, -0.02, 0.04);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_DOUBLE_EQ(segs[1].value, -0.02);
    // The step is relative to the holding level: -0.06 V with a step of -0.02 V gives a pulse at
    // -0.08 V, and the last segment returns to -0.06 V.
    const auto shifted = testPulse(-0.06, 0.01, -0.02, 0.03);
    EXPECT_DOUBLE_EQ(shifted[0].value, -0.06);
    EXPECT_DOUBLE_EQ(shifted[1].value, -0.08);
    EXPECT_DOUBLE_EQ(shifted[1].duration, 0.03);
    EXPECT_DOUBLE_EQ(shifted[2].value, -0.06);
    for (const auto& s : shifted) {
        EXPECT_EQ(s.type, 0);
        EXPECT_EQ(s.value_delta, 0);
        EXPECT_EQ(s.ramp_steps, 0);
    }
}

// Megohms are cut toward zero, not rounded, and right-aligned in seven places: 12.9 gives 12 and
// -3.5 gives -3. A number of eight digits widens the text and is not shortened.
TEST(StepScanMath, ResistanceTexts)
{
    const struct {
        double ohms;
        const char* text;
    } cases[] = {
        {12.9e6, "     12MOhms"}, {0.4e6, "      0MOhms"}, {-3.5e6, "     -3MOhms"},
        {1.5e12, "1500000MOhms"}, {12345678.9e6, "12345678MOhms"},
        // What the channels cannot give (a potential under a voltage step).
        {NAN, "          --"}, {INFINITY, "          --"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resistanceText(c.ohms), c.text) << c.ohms;
    // Channels count from 0 in the code and from 1 in the text. Index 99999 becomes 100000, one
    // digit wider than its column, and pushes the rest of the line along.
    EXPECT_EQ(resistanceLine(0, 12.7e6), "Ch     1:      12MOhms");
    EXPECT_EQ(resistanceLine(99999, 1e6), "Ch 100000:       1MOhms");
}

// A value equal to either limit is outside, and NaN is outside as well. The limit texts are in
// megohms; blanks around the number are accepted, and a text that holds no number gives 0.
TEST(StepScanMath, LimitsAreStrictAndTextsParse)
{
    EXPECT_TRUE(withinLimits(5e6, 1e6, 10e6));
    EXPECT_FALSE(withinLimits(1e6, 1e6, 10e6));
    EXPECT_FALSE(withinLimits(10e6, 1e6, 10e6));
    EXPECT_FALSE(withinLimits(NAN, 1e6, 10e6));
    EXPECT_DOUBLE_EQ(limitOhms("2.5"), 2.5e6);
    EXPECT_DOUBLE_EQ(limitOhms(" 1000 "), 1e9);
    EXPECT_DOUBLE_EQ(limitOhms("abc"), 0);
    EXPECT_DOUBLE_EQ(limitOhms(""), 0);
}

TEST(StepScanMath, VacuumOutputFollowsLineBetweenPoints)
{
    const struct {
        double r;
        double v;
    } cases[] = {{5e6, 1.0}, {10e6, 1.0}, {55e6, 3.0}, {100e6, 5.0}, {200e6, 5.0}};
    // Halfway between the points, 55 MΩ gives 1 + 0.5 * 4 = 3 V; beyond either point the output
    // stays at that point's voltage. Each case is repeated with the points swapped, since their
    // order must not matter.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(vacuumOutput(c.r, 10e6, 1.0, 100e6, 5.0), c.v) << c.r;
        EXPECT_DOUBLE_EQ(vacuumOutput(c.r, 100e6, 5.0, 10e6, 1.0), c.v) << c.r;
    }
    // Equal resistances: high above, low at or below, no division by zero.
    EXPECT_DOUBLE_EQ(vacuumOutput(20e6, 10e6, 1.0, 10e6, 5.0), 5.0);
    EXPECT_DOUBLE_EQ(vacuumOutput(10e6, 10e6, 1.0, 10e6, 5.0), 1.0);
}

TEST(StepScanMath, TableCellsGiveValueBlankPrefixAndUnit)
{
    // Three significant digits and the prefix that fits. 999.7 kOhm rounds up to 1000 and so has
    // to move on to "1 MOhm". Beyond the largest prefix, 1e24, the number itself takes an
    // exponent, as 3e30 shows.
    const struct {
        double value;
        const char* unit;
        const char* text;
    } cases[] = {
        {407.2e6, "Ohm", "407 MOhm"},     {12.7e6, "Ohm", "12.7 MOhm"},    {0.4e6, "Ohm", "400 kOhm"},
        {-3.5e6, "Ohm", "-3.5 MOhm"},     {1.5e12, "Ohm", "1.5 TOhm"},     {999.7e3, "Ohm", "1 MOhm"},
        {1e6, "Ohm", "1 MOhm"},           {5e-6, "V", "5 \u00b5V"},        {0.0123, "A", "12.3 mA"},
        {0, "Ohm", "0 Ohm"},              {2.5, "Ohm", "2.5 Ohm"},         {3e30, "Ohm", "3e+06 YOhm"},
        // What the channels cannot give (a potential under a voltage step).
        {NAN, "Ohm", "n/a"},              {-INFINITY, "Ohm", "n/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quantityText(c.value, c.unit), c.text) << c.value;
    EXPECT_EQ(resistanceCell(407.2e6), "407 MOhm");
}

// A measured value outside its limits fails the channel even if another value is missing. Without
// such a failure a single missing value leaves the channel with no verdict, and a pass needs all
// three values within limits.
TEST(StepScanMath, VerdictsLeaveOutWhatTheChannelsCannotGive)
{
    const Limits hole{1e6, 10e6}, seal{1e9, 1e12}, whole{10e6, 1e9};
    using V = Verdict;
    EXPECT_EQ(judge(5e6, 1e6, 10e6), V::pass);
    EXPECT_EQ(judge(10e6, 1e6, 10e6), V::fail);
    EXPECT_EQ(judge(NAN, 1e6, 10e6), V::none);
    EXPECT_EQ(judge(INFINITY, 1e6, 10e6), V::none);
    // Read column by column. The third channel has no first value and a good second one, but its 5
    // MΩ lies below the 10 MΩ lower limit of the last list, so it fails.
    const auto v = verdicts({5e6, NAN, NAN, 20e6, 5e6}, {2e9, NAN, 2e9, NAN, 2e9}, {20e6, NAN, 5e6, 20e6, 20e6},
                            hole, seal, whole);
    // All within; none given; one missing and one outside (a real failure);
    // one outside, one missing; all within.
    EXPECT_EQ(v, (std::vector<V>{V::pass, V::none, V::fail, V::fail, V::pass}));
    // The second channel passes both values it has, but the first is missing, so it gets no
    // verdict and not a pass.
    EXPECT_EQ(verdicts({5e6, NAN}, {2e9, 2e9}, {20e6, 20e6}, hole, seal, whole), (std::vector<V>{V::pass, V::none}));
    // Positions present in all three lists only; a limit itself fails.
    EXPECT_EQ(verdicts({5e6, 5e6, 10e6, 5e6}, {2e9, 2e9, 2e9}, {20e6, 1e9, 20e6}, hole, seal, whole),
              (std::vector<V>{V::pass, V::fail, V::fail}));
    EXPECT_TRUE(verdicts({}, {1}, {1}, hole, seal, whole).empty());
}

// A step's level takes the prefix that fits it, while the values below have a fixed scale, pA for
// amperes and mV for volts. A unit that is neither, like "NA", is left unscaled.
TEST(StepScanMath, NumbersAndHeadersAsDefaultStream)
{
    const struct {
        double level;
        const char* level_unit;
        const char* value_unit;
        const char* header;
    } headers[] = {
        {-0.08, "V", "A", "-80 mV\n(pA)"},      {0.0125, "V", "A", "12.5 mV\n(pA)"},
        {-0.08, "V", "V", "-80 mV\n(mV)"},      {-1e-10, "A", "V", "-100 pA\n(mV)"},
        {2, "NA", "V", "2 NA\n(mV)"},
    };
    for (const auto& h : headers)
        EXPECT_EQ(stepHeader(h.level, h.level_unit, h.value_unit), h.header) << h.level << h.level_unit;
    // 1.234567e-10 A is shown as picoamperes, with the six significant digits of a default stream.
    EXPECT_EQ(tableValue(1.234567e-10f, "A"), "123.457");
    EXPECT_EQ(tableValue(-0.015f, "V"), "-15");
    EXPECT_EQ(tableValue(2.5f, "NA"), "2.5");
    EXPECT_EQ(formatNumber(1.234567e-10), "1.23457e-10");
    EXPECT_EQ(formatNumber(-0.08), "-0.08");
    EXPECT_EQ(resultsTextName("20261214_093000"), "20261214_093000_IV_results.txt");
}

// A taken name gets a counter between its time stamp and its ending, starting at 2 and rising
// until the name is free. A file with the same stem but another extension does not count as taken.
TEST(StepScanMath, ResultsNamesNeverReplaceAnEarlierFile)
{
    const QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    struct Case {
        std::vector<std::string> existing;
        std::string name;
    };
    const std::vector<Case> cases = {
        {{}, "20261214_093000_IV_results.txt"},
        {{"20261214_093000_IV_results.txt"}, "20261214_093000_2_IV_results.txt"},
        {{"20261214_093000_IV_results.txt", "20261214_093000_2_IV_results.txt"}, "20261214_093000_3_IV_results.txt"},
        {{"20261214_093000_IV_results.csv"}, "20261214_093000_IV_results.txt"},
    };
    for (const Case& c : cases) {
        // All cases share one folder, so the files of the case before are removed first; otherwise
        // its names would still count as taken.
        for (const auto& e : std::filesystem::directory_iterator(folder)) std::filesystem::remove(e.path());
        // The temporary stream closes at the end of the statement, so the file exists before a
        // free name is looked for.
        for (const std::string& name : c.existing) std::ofstream(folder + "/" + name) << "earlier";
        EXPECT_EQ(freeResultsName(folder, "20261214_093000", "_IV_results.txt"), c.name);
    }
}

TEST(StepScanMath, ResultsTextFileLayout)
{
    // The second line names the steps' and the values' units of the board.
    const struct {
        const char* x_unit;
        const char* y_unit;
        const char* units_line;
    } cases[] = {{"V", "A", "V\tA\tV\tA\t\n"}, {"V", "V", "V\tV\tV\tV\t\n"}, {"A", "V", "A\tV\tA\tV\t\n"}};
    for (const auto& c : cases) {
        std::ostringstream out;
        writeResultsHeader(out, 2, c.x_unit, c.y_unit);
        writeResultsLine(out, {-0.08, -0.08}, {1.234567e-10, -2e-9});
        // Each channel takes two columns, its step and its value, and each line ends with a tab
        // before the line break. Whoever reads these files by column depends on that layout.
        EXPECT_EQ(out.str(), "Ch. \t1\tCh. \t2\t\n" + std::string(c.units_line) +
                                 "-0.08\t1.23457e-10\t-0.08\t-2e-09\t\n");
    }
}

TEST(StepScanMath, ResultsCsvStopsAtFirstIncompleteStep)
{
    CaptureData r(2), rx(2);
    rx.samples[0] = {-0.08f, -0.07f, -0.06f};
    rx.samples[1] = {-0.08f, -0.07f, -0.06f};
    r.samples[0] = {1.0f, 2.0f, 3.0f};
    // Channel 1 lacks the third step. The rows must stop after the second, although channel 0 has
    // a value for the third and five steps are asked for.
    r.samples[1] = {4.0f, 5.0f};
    std::ostringstream out;
    writeResultsCsv(out, r, rx, 2, 5);
    EXPECT_EQ(out.str(), "blablah\tasdfff\t\nChan. 0\t\tChan. 1\t\t\n"
                         "-0.08\t1\t-0.08\t4\t\n-0.07\t2\t-0.07\t5\t\n");
}

// The store a scan may take is held against the memory free now, not the
// computer's total.
TEST(StepScanMath, AvailableMemoryIsTheMemAvailableLine)
{
    // The line counts in units of 1024 bytes: 2000000 kB is 2048000000 bytes. A missing line, a
    // line without a number and another unit give 0, which allows a scan no memory.
    const struct Case {
        const char* text;
        std::uint64_t bytes;
    } cases[] = {
        {"MemTotal:       24000000 kB\nMemFree:         1000000 kB\nMemAvailable:    2000000 kB\n", 2048000000ull},
        {"MemAvailable: 0 kB\n", 0},
        {"MemTotal:       24000000 kB\nMemFree:         1000000 kB\n", 0},
        {"MemAvailable:\n", 0},
        {"MemAvailable: 12 MB\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(availableMemory(in), c.bytes) << c.text;
    }
    // The call without a stream reads the running machine, so no exact figure can be expected,
    // just more than nothing.
    EXPECT_GT(availableMemory(), 0u);
}

// A scan's pages are taken as it writes them: what it may take leaves a
// quarter of the free memory, and never less than the reserve, to the rest.
TEST(StepScanMath, AScanLeavesPartOfTheFreeMemoryToTheRest)
{
    constexpr std::uint64_t GB = 1000000000ull;
    // The larger of a quarter and the reserve is held back. At twice the reserve a quarter would
    // be only half of it, so the full reserve is kept. At or below the reserve the limit is 0,
    // where an unsigned subtraction would wrap to a huge number. The last case would overflow if
    // the amount were multiplied by three before dividing.
    const struct Case {
        std::uint64_t available, limit;
    } cases[] = {
        {16 * GB, 12 * GB},
        {4 * GB, 3 * GB},
        {scan_memory_reserve * 2, scan_memory_reserve},
        {scan_memory_reserve + 1, 1},
        {scan_memory_reserve, 0},
        {1000, 0},
        {0, 0},
        {UINT64_MAX, UINT64_MAX - UINT64_MAX / 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scanMemoryLimit(c.available), c.limit) << c.available;
}

TEST(SealTestMath, PositionsTruncate)
{
    // Segments shorter than 4000 samples measure their second half, away
    // from the step's transient.
    const struct {
        // At 4 µs a level of 0.1 s has 25000 samples, and measuring starts 2000 before the end of
        // the first two levels, at 23000 and 48000. At 50 µs a level has 2000 samples, so the
        // starts are 1000 and 3000; at 0.1 ms the half level leaves a length of just 500.
        double p;
        // 11999, 5999 and 2999 are cut from quotients that fall just below a whole number in
        // doubles. Unlike the step scan's sample index, this count is not corrected. A tiny period
        // is held to the largest count allowed.
        int n, i0, i1, length;
    } cases[] = {{4e-6, 75000, 23000, 48000, 1000},
                 {25e-6, 11999, 2000, 6000, 1000},
                 {50e-6, 5999, 1000, 3000, 1000},
                 {1e-4, 2999, 500, 1500, 500},
                 {0, 0, 0, 0, 0},
                 {-1, 0, 0, 0, 1000},
                 {1e-12, seal_test::max_samples, 2000000000, 2000000000, 1000}};
    for (const auto& c : cases) {
        const auto p = seal_test::positions(c.p);
        EXPECT_EQ(p.n, c.n) << c.p;
        EXPECT_EQ(p.i0, c.i0) << c.p;
        EXPECT_EQ(p.i1, c.i1) << c.p;
        // For periods of zero or less the length is not compared; the positions and the count must
        // be 0 there.
        if (c.p > 0) {
            EXPECT_EQ(p.length, c.length) << c.p;
        }
    }
}

// The window runs from 70 % to 95 % of the first delta segment. After a level of 0.02 s, a segment
// of 0.02 s gives 0.02 + 0.014 = 0.034 s to 0.02 + 0.019 = 0.039 s. Without a delta segment it is
// empty, from 0 to 0.
TEST(StepScanMath, WindowWithoutMarkersSitsOnTheSettledDeltaSegment)
{
    auto seg = [](int type, double duration, int steps = 0) { return segment(type, 0, 0, duration, steps); };
    const struct {
        std::vector<pelmora_stimulus_segment_ex> segments;
        double start, end;
    } cases[] = {
        {{seg(0, 0.02), seg(1, 0.02), seg(0, 0.02)}, 0.034, 0.039},
        // A ramp lasts its steps; only the first delta segment counts.
        {{seg(2, 0.001, 10), seg(1, 0.1), seg(1, 0.5)}, 0.08, 0.105},
        {{seg(0, 0.02), seg(0, 0.02)}, 0.0, 0.0},
        {{}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const auto [start, end] = step_scan::settledWindow(c.segments);
        EXPECT_NEAR(start, c.start, 1e-12);
        EXPECT_NEAR(end, c.end, 1e-12);
    }
    // Index 1 lies past the single duration given, which must yield the empty window and no read
    // beyond the list.
    EXPECT_EQ(step_scan::deltaSegmentWindow({0.01}, 1), std::make_pair(0.0, 0.0));
}

// The mean covers up to 1000 samples from the given start and is bounded by both the count read
// and the buffer's size.
TEST(SealTestMath, BlockMeanStaysWithinSamplesRead)
{
    std::vector<short> buf(3000, 0);
    for (int i = 1000; i < 2000; ++i)
        buf[i] = 100;
    EXPECT_DOUBLE_EQ(seal_test::blockMean(buf, 3000, 1000), 100.0);
    // Samples 500 to 1499 are half zeros and half hundreds, hence 50.
    EXPECT_DOUBLE_EQ(seal_test::blockMean(buf, 3000, 500), 50.0);
    EXPECT_DOUBLE_EQ(seal_test::blockMean(buf, 1500, 1000), 100.0);  // only what was read
    EXPECT_DOUBLE_EQ(seal_test::blockMean(buf, 3000, -500), 0.0);
    EXPECT_TRUE(std::isnan(seal_test::blockMean(buf, 0, 0)));
    EXPECT_TRUE(std::isnan(seal_test::blockMean(buf, 3000, 5000)));
    // The count claims more than the buffer holds. A start at 3500 lies within the count but
    // outside the 3000 samples there are, so the result must be NaN.
    EXPECT_TRUE(std::isnan(seal_test::blockMean(buf, 9000, 3500)));
}

// Three levels of 0.1 s make 0.3 s in all, the length from which the sample positions above are
// derived.
TEST(SealTestMath, PulseIsHundredMillivoltStep)
{
    const auto s = seal_test::testPulse();
    ASSERT_EQ(s.size(), 3u);
    const double values[] = {0, 0.1, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(s[i].value, values[i]);
        EXPECT_DOUBLE_EQ(s[i].duration, 0.1);
    }
}

TEST(MembraneTestMath, PeriodsAndFrequencyLabels)
{
    // Fifteen entries match the slider's positions 0 to 14. Positions outside are moved to the
    // nearest end, so -3 reads as 0 and 99 as 14.
    EXPECT_EQ(membrane_test::periods().size(), 15u);
    const struct {
        int position;
        const char* label;
    } cases[] = {{0, "5 Hz"}, {7, "50 Hz"}, {14, "1333.33 Hz"}, {-3, "5 Hz"}, {99, "1333.33 Hz"}};
    for (const auto& c : cases)
        EXPECT_EQ(membrane_test::frequencyLabel(c.position).toStdString(), c.label);
}

TEST(MembraneTestMath, SquareAndTriangleWaves)
{
    // Volts go in here, and the pulse is relative to the holding level: -0.02 and -0.04 give -0.06
    // V. At position 7 the pulse lasts 0.02 s, with half of that at the holding level on either
    // side.
    const auto sq = membrane_test::squareWave(-0.02, -0.04, membrane_test::period(7));
    ASSERT_EQ(sq.size(), 3u);
    const double values[] = {-0.02, -0.06, -0.02}, durations[] = {0.01, 0.02, 0.01};
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(sq[i].value, values[i]);
        EXPECT_DOUBLE_EQ(sq[i].duration, durations[i]);
        EXPECT_EQ(sq[i].type, 0);
    }
    // Takes its holding level in millivolts, unlike the square wave, which takes volts.
    const auto tri = membrane_test::triangleWave(-20);
    ASSERT_EQ(tri.size(), 4u);
    // Each ramp starts where the one before ends: 100 stairs of 1 mV lead from -0.02 to 0.08 V,
    // 200 down to -0.12 V and 100 back to -0.02 V, where the last segment holds.
    const struct {
        int type;
        double value, delta;
        int steps;
    } expect[] = {{2, -0.02, 0.001, 100}, {2, 0.08, -0.001, 200}, {2, -0.12, 0.001, 100}, {0, -0.02, 0, 0}};
    double total = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tri[i].type, expect[i].type);
        EXPECT_NEAR(tri[i].value, expect[i].value, 1e-12);
        EXPECT_DOUBLE_EQ(tri[i].value_delta, expect[i].delta);
        EXPECT_EQ(tri[i].ramp_steps, expect[i].steps);
        // The durations here are those of a single stair, so they are multiplied by the number of
        // stairs. The last segment has none and counts once.
        total += tri[i].duration * std::max(tri[i].ramp_steps, 1);
    }
    EXPECT_NEAR(total, 0.12, 1e-12);
}

// A cell of C and R under the triangle as the library reports it (a level,
// then ramps up, down and up): C back from the ramps' plateaus, whatever R.
TEST(MembraneTestMath, TriangleCapacitanceFromRampPlateaus)
{
    auto seg = [](int type, double value, double step, int steps, double duration) {
        return segment(type, value, step, duration, steps);
    };
    const double h = -0.02, period = 50e-6;
    // In this form a ramp's duration covers all its stairs, 99 * 0.25 ms for the first, in
    // contrast to the wave built for playing.
    const pelmora_stimulus_segment_ex triangle[] = {
        seg(0, h, 0, 0, 0.00025), seg(2, h + 0.001, 0.001, 99, 99 * 0.00025),
        seg(2, h + 0.1, 0.001, 200, 0.05), seg(2, h - 0.1, 0.001, 100, 0.025)};
    // At 100 MΩ the resistive current reaches about 0.8 nA, well above the capacitive 0.132 nA. It
    // has to cancel between the rising and falling ramps for the capacitance to come out the same
    // at each resistance.
    for (const double r : {100e6, 500e6, 2e9}) {
        const double c = 33e-12;
        std::vector<float> samples;
        // 1 mV stairs of 0.25 ms; the capacitive current flows as a mean.
        for (int i = 0; i < 2400; ++i) {
            // Times are taken in the middle of a sample, so none lies on the edge of a stair,
            // where rounding could put it on either side.
            const double t = (i + 0.5) * period;
            const double steps = std::floor(t / 0.00025);
            double v = h, slope = 0;
            // 1 mV per 0.25 ms is 4 V/s, and 33 pF at that slope carries 132 pA. The sign turns
            // with the ramp, while the resistive part follows the voltage.
            if (t >= 0.00025 && t < 0.025) v = h + 0.001 * steps, slope = 4;
            else if (t >= 0.025 && t < 0.075) v = h + 0.1 - 0.001 * (steps - 100), slope = -4;
            else if (t >= 0.075 && t < 0.1) v = h - 0.1 + 0.001 * (steps - 300), slope = 4;
            samples.push_back(static_cast<float>(v / r + c * slope));
        }
        EXPECT_NEAR(triangle_capacitance(samples, triangle, 4, period), c, 0.01 * c) << r;
        // Too few samples for the falling ramp's window.
        samples.resize(static_cast<std::size_t>(0.03 / period));
        EXPECT_TRUE(std::isnan(triangle_capacitance(samples, triangle, 4, period)));
    }
    // A step wave has no pair of ramps.
    const pelmora_stimulus_segment_ex square[] = {seg(0, h, 0, 0, 0.01), seg(0, h - 0.04, 0, 0, 0.02),
                                                  seg(0, h, 0, 0, 0.01)};
    // With no rising and falling ramp to compare, the result is NaN, even though there are samples
    // enough.
    EXPECT_TRUE(std::isnan(triangle_capacitance(std::vector<float>(1000, 0.f), square, 3, period)));
}

TEST(MembraneTestMath, ReadOutsKeepFourSignificantDigits)
{
    // Trailing zeros are kept so that four significant digits are shown: 7 gives "7.000" and 0.042
    // gives "0.04200". From 1000 up the value is rounded to a whole number and no digit before the
    // point is dropped, so 123456 stays as it is. NaN and infinity give dashes.
    const struct {
        double value;
        const char* text;
    } cases[] = {{35.3581, "35.36"}, {512.34, "512.3"}, {1234.6, "1235"}, {123456.0, "123456"},
                 {0.042, "0.04200"},  {7.0, "7.000"},   {-2.5, "-2.500"}, {0.0, "0.000"},
                 {NAN, "--"},         {INFINITY, "--"}};
    for (const auto& c : cases)
        EXPECT_EQ(membrane_test::readout(c.value), c.text) << c.value;
}
