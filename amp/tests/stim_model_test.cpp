// Stimulus model: rounding, code conventions, record conversions, the
// container and verification.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "stim_fixture.h"

using DariduzUVO::round_half_up;
using DariduzUVO::round_half_up_int;
using DariduzUVO::SEGMENT_RAMP_DOWN;
using DariduzUVO::SEGMENT_RAMP_UP;
using DariduzUVO::SEGMENT_SET;
using DariduzUVO::Vcmd;
using DariduzUVO::VcmdSegment;
using stim_test::set_record;
using stim_test::set_record_ex;
using stim_test::StimHardware;
using stim_test::verify_code;

namespace {

// Checks the stimulus model from caller record to verified Vcmd. Records go in through the append
// and from-record functions, become level codes and 10 us ticks, and are read back as records,
// codes or sample counts. The verification tests build a small Vcmd per case and compare the code
// that verify() throws. Segments keep a pointer to their hardware, so each test declares hw first.
// kLsb repeats the volts per code set in StimHardware, and the two must change together.
constexpr double kLsb = 0.000125;

// step_seconds is the time of one step, not of the ramp. Reading back gives the whole: 10 steps of
// 0.001 s return as 0.01 s.
pelmora_stimulus_segment_ex ramp_record_ex(double volts, double step_volts, int steps, double step_seconds) {
    pelmora_stimulus_segment_ex r{};
    r.type = PELMORA_SEGMENT_RAMP;
    r.value = volts;
    r.value_delta = step_volts;
    r.ramp_steps = steps;
    r.duration = step_seconds;
    return r;
}

// The same ramp in the plain form. That conversion uses step_volts for the direction only and
// takes the step size from hw_props, so 0.001 V gives step code 4 here and 8 in the extended form.
pelmora_stimulus_segment ramp_record(double volts, double step_volts, int steps, double step_seconds) {
    pelmora_stimulus_segment r{};
    r.type = PELMORA_SEGMENT_RAMP;
    r.value = volts;
    r.value_delta = step_volts;
    r.ramp_steps = steps;
    r.duration = step_seconds;
    return r;
}

// The record type is a parameter so that the same numbers can go through both forms. Iteration i
// plays volts + i x value_delta for seconds + i x duration_delta.
template <typename Record>
Record delta_record(double volts, double value_delta, double seconds, double duration_delta) {
    Record r{};
    r.type = PELMORA_SEGMENT_DELTA;
    r.value = volts;
    r.value_delta = value_delta;
    r.duration = seconds;
    r.duration_delta = duration_delta;
    return r;
}

}  // namespace

// The nearest integer, halves up, on both sides of zero: a negative value
// that is already whole stays as it is.
TEST(StimRounding, RoundsToTheNearestWithHalvesUp) {
    // Halves go towards plus infinity, so -1.5 gives -1 and -0.5 gives 0, where std::round would
    // give -2 and -1. NaN becomes 0. Values beyond int64 stop at its ends, because a direct cast
    // of them is undefined.
    const struct {
        double in;
        std::int64_t out;
    } cases[] = {{2.5, 3},   {2.4999, 2},  {-2.7, -3}, {-0.4, 0},  {-0.5, 0},   {-1.5, -1},
                 {-2.0, -2}, {-40.0, -40}, {-2.3, -2}, {-0.6, -1}, {0.0, 0},    {std::nan(""), 0},
                 {1e300, std::numeric_limits<std::int64_t>::max()},
                 {-1e300, std::numeric_limits<std::int64_t>::min()}};
    for (const auto& c : cases) EXPECT_EQ(round_half_up(c.in), c.out) << c.in;
    // 1e12 fits int64 but not int32, so the int version has to saturate at its own limits and not
    // cut down a 64-bit result.
    EXPECT_EQ(round_half_up_int(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(round_half_up_int(-1e12), std::numeric_limits<std::int32_t>::min());
}

TEST(StimConventions, VoltsToCodeAndBackPerModel) {
    // On model 9, 0.1 V is 800 codes above the zero code: 2048 + 800 = 2848. Reversed models
    // subtract, so 0.01 V is 2048 - 80 = 1968, and those with zero at 512 give 512 - 80 = 432.
    // Model 2 appears twice because supports_vcmd decides its direction.
    const struct {
        int model;
        bool supports_vcmd;
        double volts;
        int code;
        double readback;
    } cases[] = {
        {9, true, 0.1, 2848, 0.1},         {9, true, -0.1, 1248, -0.1},
        {1, true, 0.01, 2128, 0.01},       {7, true, 0.01, 2128, 0.01},
        {2, false, 0.01, 2128, 0.01},      {2, true, 0.01, 1968, 0.01},
        {10, true, 0.01, 1968, 0.01},      {10, true, -0.01, 2128, -0.01},
        {3, true, 0.01, 432, 0.01},        {4, true, 0.01, 432, 0.01},
        {5, true, -0.01, 592, -0.01},      {6, true, 0.0, 512, 0.0},
        {8, true, 0.01, 432, 0.01},
    };
    for (const auto& c : cases) {
        StimHardware hw(c.model, c.supports_vcmd);
        VcmdSegment s;
        // The conversion depends on the model and the volts per code, so the segment needs its
        // hardware before setValue().
        s.hardware = &hw;
        s.setValue(c.volts);
        EXPECT_EQ(s.getValueCode(), c.code) << "model " << c.model << " " << c.volts << " V";
        // Every input is a whole number of codes, so the way back is exact but for floating-point
        // error and needs no allowance for rounding.
        EXPECT_NEAR(s.getValue(0), c.readback, 1e-12) << "model " << c.model << " " << c.volts << " V";
    }
}

// value_delta is the change of the output level per delta iteration on every
// model and in both record forms: its code takes the sign of the model's code
// convention, as a level does. Reversed models (3, 4, 5, 6, 8, 10, and 2 with
// the voltage command) store the negated code; plain ones (1, 7, 9, and 2
// without) the code itself.
const struct ModelCase {
    int model;
    bool supports_vcmd;
    int code_of_plus_10mV;  // round_half_up(+-80.0)
} kEveryModel[] = {
    {1, true, 80},  {2, true, -80}, {2, false, 80}, {3, true, -80}, {4, true, -80}, {5, true, -80},
    {6, true, -80}, {7, true, 80},  {8, true, -80}, {9, true, 80},  {10, true, -80},
};

TEST(StimRecords, DeviceDeltaCodesFollowTheCodeConvention) {
    for (const ModelCase& m : kEveryModel) {
        SCOPED_TRACE(testing::Message() << "model " << m.model << (m.supports_vcmd ? "" : " without vcmd"));
        StimHardware hw(m.model, m.supports_vcmd);
        // 0.01 V is 80 codes. The two records hold the same numbers, so a difference between the
        // results comes from the conversion.
        const auto plain = delta_record<pelmora_stimulus_segment>(0.05, 0.01, 0.01, 0.0);
        const auto ex = delta_record<pelmora_stimulus_segment_ex>(0.05, 0.01, 0.01, 0.0);
        const VcmdSegment from_plain = VcmdSegment::fromSegment(&hw, plain);
        const VcmdSegment from_ex = VcmdSegment::fromSegmentEx(&hw, ex);
        EXPECT_EQ(from_plain.value_delta_code, m.code_of_plus_10mV);
        EXPECT_EQ(from_ex.value_delta_code, m.code_of_plus_10mV);
        // The device level of the next iteration rises by (about) 10 mV.
        for (const VcmdSegment* s : {&from_plain, &from_ex}) {
            EXPECT_GT(s->getValue(1), s->getValue(0));
            // Level and change are each rounded to whole codes, so the difference may be one code
            // off. The extra hundredth covers floating-point error.
            EXPECT_NEAR(s->getValue(1) - s->getValue(0), 0.01, 1.01 * kLsb);
        }
    }
}

// Set through either record form, read back through either: value_delta
// keeps its sign (within one code of rounding), on every model.
TEST(StimRecords, ValueDeltaKeepsItsSignAcrossBothRecordForms) {
    for (const ModelCase& m : kEveryModel) {
        // These are 80, 300 and 4 codes in size, so none rounds to 0 and loses the sign compared
        // below.
        for (double vd : {0.01, -0.01, 0.0375, -0.0005}) {
            SCOPED_TRACE(testing::Message() << "model " << m.model << (m.supports_vcmd ? "" : " without vcmd")
                                            << ", value_delta " << vd);
            StimHardware hw(m.model, m.supports_vcmd);
            Vcmd set_plain(&hw), set_ex(&hw);
            ASSERT_TRUE(set_plain.appendSegment(delta_record<pelmora_stimulus_segment>(0.05, vd, 0.01, 0.002)));
            ASSERT_TRUE(set_ex.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(0.05, vd, 0.01, 0.002)));
            // Each Vcmd is read back in both forms, which covers all four pairs of writer and
            // reader. A sign turned in just one form shows up in the mixed pairs.
            for (const Vcmd* v : {&set_plain, &set_ex}) {
                const VcmdSegment* s = v->getSegment(0);
                pelmora_stimulus_segment back{};
                pelmora_stimulus_segment_ex back_ex{};
                s->toSegment(back);
                s->toSegmentEx(back_ex);
                for (const double got : {back.value_delta, back_ex.value_delta}) {
                    EXPECT_EQ(got > 0, vd > 0);
                    EXPECT_NEAR(got, vd, 1.01 * kLsb);
                }
                EXPECT_EQ(back.type, PELMORA_SEGMENT_DELTA);
                EXPECT_EQ(back_ex.type, PELMORA_SEGMENT_DELTA);
                EXPECT_NEAR(back.duration_delta, 0.002, 1e-12);
                EXPECT_EQ(back.ramp_steps, 0);
                EXPECT_NEAR(s->getValue(1) - s->getValue(0), vd, 1.01 * kLsb);  // as played
            }
        }
    }
}

// Caller values at the ends of the integer range are computed without
// overflow: a first ramp of INT_MIN steps, delta codes saturated at either end.
TEST(StimRecords, ExtremeCallerValuesStayDefined) {
    constexpr int kIntMin = std::numeric_limits<int>::min();
    for (const ModelCase& m : kEveryModel) {
        SCOPED_TRACE(testing::Message() << "model " << m.model << (m.supports_vcmd ? "" : " without vcmd"));
        StimHardware hw(m.model, m.supports_vcmd);

        Vcmd plain(&hw), ex(&hw);
        // Splitting a first ramp takes one step off its count. INT_MIN - 1 would overflow, so the
        // count has to stay at INT_MIN.
        ASSERT_TRUE(plain.appendSegment(ramp_record(0.0, 0.001, kIntMin, 0.001)));
        ASSERT_TRUE(ex.appendSegmentEx(ramp_record_ex(0.0, 0.001, kIntMin, 0.001)));
        for (Vcmd* v : {&plain, &ex}) {
            ASSERT_EQ(v->getSegmentCount(), 2);
            EXPECT_EQ(v->getSegment(1)->ramp_steps, kIntMin);
            // A ramp in last place is a fault of its own. The closing set segment leaves the step
            // count as the one to report.
            ASSERT_TRUE(v->appendSegment(set_record(0.0, 0.01)));
            EXPECT_EQ(verify_code(*v), PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT);
        }

        // 1e6 V is 8e9 codes, past the int32 end of 2147483647; 1e300 V is past int64 as well.
        for (double vd : {1e300, -1e300, 1e6, -1e6}) {
            Vcmd v(&hw);
            ASSERT_TRUE(v.appendSegment(delta_record<pelmora_stimulus_segment>(0.0, vd, 0.01, 0.0)));
            ASSERT_TRUE(v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(0.0, vd, 0.01, 0.0)));
            EXPECT_EQ(verify_code(v), 0);  // one delta iteration never applies the change
            for (int i = 0; i < 2; ++i) {
                pelmora_stimulus_segment back{};
                pelmora_stimulus_segment_ex back_ex{};
                v.getSegment(i)->toSegment(back);
                v.getSegment(i)->toSegmentEx(back_ex);
                for (const double got : {back.value_delta, back_ex.value_delta}) {
                    // A wrapped code could be large and still have the wrong sign, so sign and
                    // size are checked separately.
                    EXPECT_EQ(got > 0, vd > 0) << vd;
                    EXPECT_GE(std::fabs(got), 2147483647.0 * kLsb) << vd;  // saturated, not wrapped
                }
            }
            std::vector<unsigned char> out;
            // The encoders have to take the saturated codes too. Only the size after
            // encodeTableA() is compared, not the contents.
            v.encodeForStream(out, true, true, 0.0);
            v.encodeTableA(out);
            EXPECT_EQ(out.size(), 1024u);
        }
    }
}

TEST(StimRecords, SetSegmentWithoutDeltasReadsBackAsType0) {
    StimHardware hw(9);
    pelmora_stimulus_segment_ex back{};
    VcmdSegment::fromSegmentEx(&hw, set_record_ex(-0.1, 0.02, 0x5A, 3)).toSegmentEx(back);
    // With value_delta and duration_delta both 0 the segment reads back as a set record, not as a
    // delta record with empty deltas.
    EXPECT_EQ(back.type, PELMORA_SEGMENT_SET);
    EXPECT_NEAR(back.value, -0.1, 1e-12);
    EXPECT_NEAR(back.duration, 0.02, 1e-12);
    EXPECT_EQ(back.value_delta, 0.0);
    EXPECT_EQ(back.digital_out, 0x5A);
    EXPECT_EQ(back.slew, 3);
}

TEST(StimRecords, RampReadsBackWithItsDirectionAndWholeDuration) {
    StimHardware hw(9);
    for (double step : {0.0005, -0.0005}) {
        Vcmd v(&hw);
        // The leading set segment keeps the ramp whole. In first place it would be split and read
        // back with 9 steps.
        ASSERT_TRUE(v.appendSegmentEx(set_record_ex(0.0, 0.01)));
        ASSERT_TRUE(v.appendSegmentEx(ramp_record_ex(0.05, step, 10, 0.001)));
        const VcmdSegment* ramp = v.getSegment(1);
        EXPECT_EQ(ramp->kind, step > 0 ? SEGMENT_RAMP_UP : SEGMENT_RAMP_DOWN);
        // The step code is a magnitude, 0.0005 / 0.000125 = 4 in both directions. The sign lives
        // in kind, and toSegmentEx() has to join the two again.
        EXPECT_EQ(ramp->value_delta_code, 4);
        // The ticks are those of one step: 0.001 s / 10 us = 100. Ten such steps give the 0.01 s
        // read back below.
        EXPECT_EQ(ramp->duration_ticks, 100);
        pelmora_stimulus_segment_ex back{};
        ramp->toSegmentEx(back);
        EXPECT_EQ(back.type, PELMORA_SEGMENT_RAMP);
        EXPECT_EQ(back.ramp_steps, 10);
        EXPECT_NEAR(back.value, 0.05, 1e-12);
        EXPECT_NEAR(back.value_delta, step, 1e-12);
        EXPECT_NEAR(back.duration, 0.01, 1e-12);  // the whole ramp
        EXPECT_EQ(back.duration_delta, 0.0);
    }
}

TEST(StimRecords, FirstRampIsSplitIntoASetSegmentAndTheRest) {
    StimHardware hw(9);
    // Each ramp has 10 steps from 0.1 V, code 2848. The first step becomes a set segment at 2848,
    // and the other 9 start one step further on. The plain form steps by stimulus_ramp_step_size,
    // 4 codes, so 0.001 V starts the rest at 2852 and -0.001 V at 2844. The extended form uses its
    // own 0.001 V, 8 codes, and starts at 2856.
    const struct {
        const char* name;
        std::function<bool(Vcmd&)> append;
        int ramp_code;
        int step_code;
        int kind;
    } cases[] = {
        {"plain", [](Vcmd& v) { return v.appendSegment(ramp_record(0.1, 0.001, 10, 0.001)); }, 2852, 4,
         SEGMENT_RAMP_UP},
        {"plain, zero step", [](Vcmd& v) { return v.appendSegment(ramp_record(0.1, 0.0, 10, 0.001)); }, 2844, 4,
         SEGMENT_RAMP_UP},
        {"plain, down", [](Vcmd& v) { return v.appendSegment(ramp_record(0.1, -0.001, 10, 0.001)); }, 2844, 4,
         SEGMENT_RAMP_DOWN},
        {"extended", [](Vcmd& v) { return v.appendSegmentEx(ramp_record_ex(0.1, 0.001, 10, 0.001)); }, 2856, 8,
         SEGMENT_RAMP_UP},
    };
    for (const auto& c : cases) {
        Vcmd v(&hw);
        ASSERT_TRUE(c.append(v)) << c.name;
        ASSERT_EQ(v.getSegmentCount(), 2) << c.name;
        const VcmdSegment* first = v.getSegment(0);
        EXPECT_EQ(first->kind, SEGMENT_SET) << c.name;
        EXPECT_EQ(first->value_code, 2848) << c.name;
        EXPECT_EQ(first->duration_ticks, 100) << c.name;
        EXPECT_EQ(first->value_delta_code, 0) << c.name;
        const VcmdSegment* rest = v.getSegment(1);
        EXPECT_EQ(rest->kind, c.kind) << c.name;
        EXPECT_EQ(rest->ramp_steps, 9) << c.name;
        EXPECT_EQ(rest->value_code, c.ramp_code) << c.name;
        EXPECT_EQ(rest->value_delta_code, c.step_code) << c.name;
        EXPECT_EQ(rest->duration_ticks, 100) << c.name;
    }
    // A ramp anywhere else is appended unchanged.
    Vcmd v(&hw);
    // With a set segment in front, the ramp keeps all 10 steps and its own start code 2848.
    v.appendSegment(set_record(0.0, 0.01));
    v.appendSegment(ramp_record(0.1, 0.001, 10, 0.001));
    ASSERT_EQ(v.getSegmentCount(), 2);
    EXPECT_EQ(v.getSegment(1)->ramp_steps, 10);
    EXPECT_EQ(v.getSegment(1)->value_code, 2848);
}

TEST(StimVcmd, HoldsAtMost256Segments) {
    StimHardware hw(9);
    // The fixture allows 64, which verify() would hold against this stimulus. Appending does not
    // look at this limit, only at the container's own 256.
    hw.hw_props.max_stimulus_segments = 256;
    Vcmd v(&hw);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(v.appendSegment(set_record(0.001 * (i % 100), 0.001))) << i;
    // All three ways in must refuse segment 257 and leave the others alone. The refused ones last
    // 0.5 s, 50000 ticks, so an overwritten last segment would no longer show the 100 ticks
    // checked below.
    EXPECT_FALSE(v.appendSegment(set_record(0.15, 0.5)));
    EXPECT_FALSE(v.appendSegmentEx(ramp_record_ex(0.15, 0.001, 3, 0.5)));
    EXPECT_FALSE(v.addSegment(SEGMENT_SET, 0.15, 0.5, 0, 0));
    EXPECT_EQ(v.getSegmentCount(), 256);
    EXPECT_EQ(v.getSegment(255)->duration_ticks, 100);
    // An index outside the segments gives a null pointer, at either end, so a caller with an
    // unchecked index must test the result.
    EXPECT_EQ(v.getSegment(256), nullptr);
    EXPECT_EQ(v.getSegment(-1), nullptr);
    EXPECT_EQ(verify_code(v), 0);
    // verify() reads the limit when it is called, so lowering it after the segments are in is
    // enough to make it fail.
    hw.hw_props.max_stimulus_segments = 255;
    EXPECT_EQ(verify_code(v), PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
}

TEST(StimVcmd, AddSegmentAcceptsOnlySetSegments) {
    StimHardware hw(9);
    Vcmd v(&hw);
    // Ramps have to come in through records. A refused call returns false and adds nothing, which
    // the count of 1 below confirms.
    EXPECT_FALSE(v.addSegment(SEGMENT_RAMP_UP, 0.1, 0.1, 0, 0));
    EXPECT_FALSE(v.addSegment(0, 0.1, 0.1, 0, 0));
    EXPECT_TRUE(v.addSegment(SEGMENT_SET, 0.1, 0.1, 0x3, 2));
    ASSERT_EQ(v.getSegmentCount(), 1);
    const VcmdSegment* s = v.getSegment(0);
    EXPECT_EQ(s->value_code, 2848);
    // 0.1 s at 10 us per tick.
    EXPECT_EQ(s->duration_ticks, 10000);
    EXPECT_EQ(s->digital_out, 0x3u);
    EXPECT_EQ(s->slew, 2);
}

TEST(StimVcmd, CopiesAndClear) {
    StimHardware hw(9);
    Vcmd a(&hw);
    a.addSegment(SEGMENT_SET, 0.1, 0.1, 0, 0);
    a.addSegment(SEGMENT_SET, 0.0, 0.1, 0, 0);
    // 3, 2 and true all differ from the values after clear() (1, 1 and false), so a setting lost
    // in copying would show.
    a.delta_count = 3;
    a.repeat_count = 2;
    a.setContinuous(true);

    Vcmd b(a);
    a.getSegment(0)->value_code = 1;  // deep copies
    EXPECT_EQ(b.getSegmentCount(), 2);
    EXPECT_EQ(b.getSegment(0)->value_code, 2848);
    // The segments are copied but the hardware is shared: the copy points at the same hw, which
    // must outlive both.
    EXPECT_EQ(b.getSegment(0)->hardware, &hw);
    EXPECT_EQ(b.delta_count, 3);
    EXPECT_EQ(b.repeat_count, 2);
    EXPECT_TRUE(b.isContinuous());

    Vcmd c(&hw);
    // The target already holds a segment of 20000 ticks, so the assignment has to replace the old
    // contents, not add to them.
    c.addSegment(SEGMENT_SET, 0.0, 0.2, 0, 0);
    c = b;
    Vcmd& alias = c;
    // An assignment that dropped its own segments before copying would leave c empty here.
    c = alias;  // self-assignment changes nothing
    EXPECT_EQ(c.getSegmentCount(), 2);
    EXPECT_EQ(c.getSegment(1)->duration_ticks, 10000);

    c.clear();
    EXPECT_EQ(c.getSegmentCount(), 0);
    // clear() also lets go of the hardware. The sample count must then come out as 0 without
    // looking up a tick length.
    EXPECT_EQ(c.getHardware(), nullptr);
    EXPECT_EQ(c.delta_count, 1);
    EXPECT_EQ(c.repeat_count, 1);
    EXPECT_FALSE(c.isContinuous());
    EXPECT_EQ(c.getSampleCount(1e-4, -1), 0u);
}

TEST(StimVcmd, SampleCount) {
    StimHardware hw(9);
    Vcmd v(&hw);
    EXPECT_EQ(v.getSampleCount(1e-4, -1), 0u);
    v.appendSegment(delta_record<pelmora_stimulus_segment>(0.0, 0.0, 0.01, 0.001));
    // -1 asks for the whole stimulus, with all delta iterations and repeats; another index asks
    // for that iteration alone. 0.01 s at 0.1 ms per sample is 100 samples, and iteration 2 lasts
    // 10 + 2 x 1 ms, or 120 samples.
    EXPECT_EQ(v.getSampleCount(1e-4, -1), 100u);
    EXPECT_EQ(v.getSampleCount(1e-4, 2), 120u);  // iteration 2 though delta_count is 1
    v.appendSegmentEx(ramp_record_ex(0.0, 0.0005, 10, 0.001));  // 10 ms in every iteration
    v.delta_count = 3;
    v.repeat_count = 2;
    // (10 + 11 + 12 ms of the set segment + 3 x 10 ms of the ramp) x 2 repeats
    EXPECT_EQ(v.getSampleCount(1e-4, -1), 1260u);
    // Iteration 1 is 11 ms of the set segment and 10 ms of the ramp, 210 samples. A single
    // iteration is not multiplied by repeat_count.
    EXPECT_EQ(v.getSampleCount(1e-4, 1), 210u);
    // A zero sample interval gives 0 instead of a division by zero.
    EXPECT_EQ(v.getSampleCount(0.0, -1), 0u);
}

namespace {

// build gets the hardware as well as the Vcmd, so a case can change a limit before verify() reads
// it.
struct VerifyCase {
    const char* name;
    std::function<void(StimHardware&, Vcmd&)> build;
    int code;
};

void check_verify_cases(int model, const std::vector<VerifyCase>& cases) {
    for (const auto& c : cases) {
        // New objects for each case keep a changed limit or count from reaching the next one.
        StimHardware hw(model);
        Vcmd v(&hw);
        c.build(hw, v);
        EXPECT_EQ(verify_code(v), c.code) << c.name;
    }
}

// A 10 ms segment that breaks no rule at its default level, used as filler so that a case has just
// the fault it sets up.
void hold(Vcmd& v, double volts = 0.0) { v.appendSegmentEx(set_record_ex(volts, 0.01)); }

}  // namespace

TEST(StimVerify, EveryStimulusErrorCode) {
    check_verify_cases(9, {
        {"valid", [](StimHardware&, Vcmd& v) { hold(v); }, 0},
        {"no segments", [](StimHardware&, Vcmd&) {}, PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT},
        {"65 segments, 64 allowed",
         [](StimHardware&, Vcmd& v) {
             for (int i = 0; i < 65; ++i) hold(v);
         },
         PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT},
        {"delta count 0", [](StimHardware&, Vcmd& v) { hold(v); v.delta_count = 0; },
         PELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT},
        {"delta count above max", [](StimHardware&, Vcmd& v) { hold(v); v.delta_count = 101; },
         PELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT},
        {"repeat count 0", [](StimHardware&, Vcmd& v) { hold(v); v.repeat_count = 0; },
         PELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT},
        {"repeat count above max", [](StimHardware&, Vcmd& v) { hold(v); v.repeat_count = 101; },
         PELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT},
        {"last segment a ramp",
         [](StimHardware&, Vcmd& v) {
             // The ramp itself is within all limits; only its place at the end is at fault, as a
             // set segment has to follow it.
             hold(v);
             v.appendSegmentEx(ramp_record_ex(0.0, 0.0005, 10, 0.001));
         },
         PELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE},
        {"first segment a ramp",
         [](StimHardware&, Vcmd& v) {
             hold(v);
             hold(v);
             // Appending a ramp first would split it into a set segment and the rest, so the kind
             // is changed in place. The second segment keeps this one from being the last as well.
             v.getSegment(0)->kind = SEGMENT_RAMP_DOWN;
         },
         PELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE},
        {"unknown kind",
         [](StimHardware&, Vcmd& v) {
             hold(v);
             hold(v);
             hold(v);
             // The middle position keeps the rules for the first and last segment out of play. An
             // unknown kind is reported as a duration fault.
             v.getSegment(1)->kind = static_cast<DariduzUVO::VcmdSegmentKind>(7);
         },
         PELMORA_ERR_STIMULUS_INVALID_DURATION},
        {"zero duration", [](StimHardware&, Vcmd& v) { v.appendSegment(set_record(0.0, 0.0)); },
         PELMORA_ERR_STIMULUS_INVALID_DURATION},
        {"duration above max", [](StimHardware&, Vcmd& v) { v.appendSegment(set_record(0.0, 1.5)); },
         PELMORA_ERR_STIMULUS_INVALID_DURATION},
        {"duration at max", [](StimHardware&, Vcmd& v) { v.appendSegment(set_record(0.0, 1.0)); }, 0},
        {"level at max", [](StimHardware&, Vcmd& v) { hold(v, 0.2); }, 0},
        {"level at min", [](StimHardware&, Vcmd& v) { hold(v, -0.2); }, 0},
        {"level one lsb above max", [](StimHardware&, Vcmd& v) { hold(v, 0.2 + kLsb); },
         PELMORA_ERR_STIMULUS_INVALID_VALUE},
        {"final duration 0",
         [](StimHardware&, Vcmd& v) {
             // In the last of 3 iterations 10 ms - 2 x 6 ms falls below zero, so no duration is
             // left to play. The first iteration is fine, which is why the error names the delta.
             v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(0.0, 0.0, 0.01, -0.006));
             v.delta_count = 3;
         },
         PELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA},
        {"final duration above max",
         [](StimHardware&, Vcmd& v) {
             // 0.9 s passes alone, but 0.9 + 2 x 0.1 = 1.1 s is over the limit of 1 s.
             v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(0.0, 0.0, 0.9, 0.1));
             v.delta_count = 3;
         },
         PELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA},
        {"final level above max",
         [](StimHardware&, Vcmd& v) {
             // The final iteration reaches 0.15 + 2 x 0.03 = 0.21 V. With 3 iterations the delta
             // is applied twice, not three times.
             v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(0.15, 0.03, 0.01, 0.0));
             v.delta_count = 3;
         },
         PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA},
        {"final level at max",
         [](StimHardware&, Vcmd& v) {
             // 0.15 + 2 x 0.025 = 0.2 V lands exactly on the limit, which is still allowed.
             v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(0.15, 0.025, 0.01, 0.0));
             v.delta_count = 3;
         },
         0},
        {"delta count 1 checks iteration 0 only",
         [](StimHardware&, Vcmd& v) {
             // A second iteration would reach 0.25 V and last 0 ms. With a delta count of 1 it is
             // never played, so neither counts.
             v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(0.15, 0.1, 0.01, -0.01));
         },
         0},
        {"first ramp of one step leaves 0 steps",
         [](StimHardware&, Vcmd& v) {
             // The split turns the only step into the set segment, which leaves a ramp of 1 - 1 =
             // 0 steps.
             v.appendSegmentEx(ramp_record_ex(0.0, 0.0005, 1, 0.001));
             hold(v);
         },
         PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT},
        {"ramp steps above max",
         [](StimHardware& hw, Vcmd& v) {
             hw.hw_props.stimulus_ramp_steps_max = 50;
             hold(v);
             v.appendSegmentEx(ramp_record_ex(0.0, 0.0005, 51, 0.001));
             hold(v);
         },
         PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT},
        {"ramp ends above max",
         [](StimHardware&, Vcmd& v) {
             hold(v);
             v.appendSegmentEx(ramp_record_ex(0.15, 0.0005, 200, 0.001));  // ends at 0.25 V
             hold(v);
         },
         PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE},
        {"ramp down ends below min",
         [](StimHardware&, Vcmd& v) {
             hold(v);
             // -0.15 V - 101 x 0.0005 V = -0.2005 V. A hundred steps would end at -0.2 V, exactly
             // on the limit.
             v.appendSegmentEx(ramp_record_ex(-0.15, -0.0005, 101, 0.001));
             hold(v);
         },
         PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE},
        {"ramp start moved past max in the final iteration",
         [](StimHardware&, Vcmd& v) {
             hold(v);
             // Every delta iteration moves the start of a ramp by its step code. The first one
             // runs from 0.19 to 0.195 V and passes; by the last, 1520 codes have become 1520 +
             // 116 = 1636.
             v.appendSegmentEx(ramp_record_ex(0.19, 0.0005, 10, 0.001));
             hold(v);
             v.delta_count = 30;  // start moves 29 x 4 codes to 0.2045 V
         },
         PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA},
        {"ramp end moved past max in the final iteration",
         [](StimHardware&, Vcmd& v) {
             hold(v);
             // The start moves 11 x 4 = 44 codes, or 0.0055 V, and the 90 steps add 0.045 V. Start
             // and end are checked apart and have different error codes.
             v.appendSegmentEx(ramp_record_ex(0.15, 0.0005, 90, 0.001));
             hold(v);
             v.delta_count = 12;  // start 0.1555 V passes, end 0.2005 V does not
         },
         PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE},
    });
}

TEST(StimVerify, RejectsWhatTheDeviceEncodingWouldCut) {
    // 70000 ticks are 0.7 s, below the 1 s limit in hw_props, so only the width of a table field
    // can rule them out.
    const auto set_ticks = [](int ticks) {
        return [ticks](StimHardware&, Vcmd& v) { v.appendSegmentEx(set_record_ex(0.0, ticks * 1e-5)); };
    };
    // The record's step_volts sets the step code to be stored, while verify() works out the end
    // level from stimulus_ramp_step_size. At 1e-6 V, 20000 steps climb just 0.02 V, so the level
    // limits stay out of the way and the field widths decide.
    const auto ramp = [](int steps, int step_ticks, double step_volts) {
        return [=](StimHardware& hw, Vcmd& v) {
            hw.hw_props.stimulus_ramp_step_size = 1e-6;  // keep the end level inside the limits
            hold(v);
            v.appendSegmentEx(ramp_record_ex(0.0, step_volts, steps, step_ticks * 1e-5));
            hold(v);
        };
    };
    // Compact table (16-bit durations).
    check_verify_cases(1, {
        {"70000 ticks", set_ticks(70000), PELMORA_ERR_STIMULUS_INVALID_DURATION},
        {"65536 ticks", set_ticks(65536), PELMORA_ERR_STIMULUS_INVALID_DURATION},
        {"65535 ticks", set_ticks(65535), 0},
        {"70000 ticks in the final iteration",
         [](StimHardware&, Vcmd& v) {
             // Iteration 0 has 60000 ticks, which fit into 16 bits; iteration 1 has 70000, which
             // do not. The fault belongs to the delta, hence its error code.
             v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(0.0, 0.0, 0.6, 0.1));
             v.delta_count = 2;
         },
         PELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA},
    });
    // Tables A and B: 32-bit set durations, 14-bit step counts, 16-bit step
    // durations, 4-bit step codes, 12-bit delta codes.
    check_verify_cases(9, {
        {"70000 ticks", set_ticks(70000), 0},
        {"16383 steps", ramp(16383, 1, 0.0005), 0},
        {"16384 steps", ramp(16384, 1, 0.0005), PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT},
        {"20000 steps", ramp(20000, 1, 0.0005), PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT},
        {"65535-tick step", ramp(1, 65535, 0.0005), 0},
        {"70000-tick step", ramp(1, 70000, 0.0005), PELMORA_ERR_STIMULUS_INVALID_DURATION},
        {"step code 15", ramp(10, 10, 15 * kLsb), 0},
        {"step code 16", ramp(10, 10, 16 * kLsb), PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA},
        // -0.19 V + 2047 or 2100 codes stays inside the level limits
        {"delta code 2047",
         [](StimHardware&, Vcmd& v) {
             // 2047 is the largest positive value of a signed 12-bit field. Two iterations are
             // needed for the delta to be applied at all.
             v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(-0.19, 2047 * kLsb, 0.01, 0.0));
             v.delta_count = 2;
         },
         0},
        {"delta code 2100",
         [](StimHardware&, Vcmd& v) {
             v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(-0.19, 2100 * kLsb, 0.01, 0.0));
             v.delta_count = 2;
         },
         PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA},
        {"delta code 2100, one iteration",
         [](StimHardware&, Vcmd& v) {
             // The same delta is too wide for its field, but with the default delta count of 1 it
             // is never applied and so not refused.
             v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(-0.19, 2100 * kLsb, 0.01, 0.0));
         },
         0},
    });
    // The word stream holds any duration and step count.
    check_verify_cases(10, {
        {"70000 ticks", set_ticks(70000), 0},
        {"70000-tick step", ramp(1, 70000, 0.0005), 0},
        {"20000 steps of a level step 0", ramp(20000, 1, 0.0), 0},  // every step's code fits its field
    });
}

TEST(StimVerify, ThrowSiteNamesTheVerifyLine) {
    StimHardware hw(9);
    Vcmd v(&hw);
    v.appendSegmentEx(delta_record<pelmora_stimulus_segment_ex>(0.15, 0.03, 0.01, 0.0));
    v.delta_count = 3;
    // The throw site is written to stderr during verify(), so capturing has to start before the
    // call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(verify_code(v), PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA);
    const std::string err = testing::internal::GetCapturedStderr();
    // 1075 is the line of the throw in stimulus.cpp. An edit above it there moves the number, and
    // this text has to follow.
    EXPECT_NE(err.find("src/stimulus/stimulus.cpp, 1075, verify, throwing from here"), std::string::npos) << err;
    // verify changes nothing
    EXPECT_EQ(v.getSegmentCount(), 1);
    EXPECT_EQ(v.delta_count, 3);
}

TEST(StimVerify, EncodingLimitsKeepTheOrderOfTheChecks) {
    // A segment with two faults reports the one checked first: duration, level,
    // step count, end level.
    const auto ramp = [](double start, double step_volts, int steps, int step_ticks, double step_size) {
        // step_size is a parameter here because a case that needs the end level as its second
        // fault must use a real step, while the others keep the end out of the way.
        return [=](StimHardware& hw, Vcmd& v) {
            hw.hw_props.stimulus_ramp_step_size = step_size;
            hold(v);
            v.appendSegmentEx(ramp_record_ex(start, step_volts, steps, step_ticks * 1e-5));
            hold(v);
        };
    };
    // 0.7 s is too long for the 16-bit duration field and 0.25 V is above the 0.2 V limit. The
    // duration is checked first, so its code is the one thrown.
    check_verify_cases(1, {
        {"70000 ticks above the level limit",
         [](StimHardware&, Vcmd& v) { v.appendSegmentEx(set_record_ex(0.25, 0.7)); },
         PELMORA_ERR_STIMULUS_INVALID_DURATION},
    });
    // The first ramp has a step too long for 16 bits and starts at 0.25 V. The second has more
    // than 16383 steps and would end at 20000 x 0.0005 = 10 V. In both the earlier check wins.
    check_verify_cases(9, {
        {"70000-tick step above the level limit", ramp(0.25, 0.0005, 1, 70000, 1e-6),
         PELMORA_ERR_STIMULUS_INVALID_DURATION},
        {"20000 steps ending above the level limit", ramp(0.0, 0.0005, 20000, 1, 0.0005),
         PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT},
    });
}

TEST(StimVerify, StreamRampStepsMustFitTheCodeField) {
    // The word stream writes every step's code (12 bits; codes fall as the
    // level rises). Step code 40 from 2048: 52 steps end at 8 or 4088, 53 at
    // -32 or 4128, which the stream would wrap around.
    const auto ramp = [](double step_volts, int steps) {
        // The last code written lies one step less than the step count away from the start: 52
        // steps reach 51 x 40 = 2040 codes, giving 8 or 4088, both within 0 to 4095. One more step
        // makes it 2080.
        return [=](StimHardware& hw, Vcmd& v) {
            hw.hw_props.stimulus_ramp_step_size = 1e-6;  // the property's step keeps the end inside
            hold(v);
            v.appendSegmentEx(ramp_record_ex(0.0, step_volts, steps, 1e-5));
            hold(v);
        };
    };
    check_verify_cases(10, {
        {"up, 52 steps", ramp(40 * kLsb, 52), 0},
        {"up, 53 steps", ramp(40 * kLsb, 53), PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE},
        {"down, 52 steps", ramp(-40 * kLsb, 52), 0},
        {"down, 53 steps", ramp(-40 * kLsb, 53), PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE},
    });
    // A model without a stream encoding takes the same ramp.
    check_verify_cases(7, {{"up, 53 steps", ramp(40 * kLsb, 53), 0}});
}
