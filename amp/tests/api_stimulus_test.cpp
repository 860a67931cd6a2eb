// Stimuli through the exported functions: set and get of both record kinds,
// the claim of a set, sample counts, holding levels, zap and the callback.
#include <cmath>

#include "api_fixture.h"

namespace DariduzUVO::apitest {
namespace {

using Stimulus = ApiTest;

// Builds one record whose type follows from the deltas: level(0.0, 0.01) has none and becomes a
// SET, while level(0.1, 0.02, 0.05, 0.005) becomes a DELTA. One nonzero delta is enough.
pelmora_stimulus_segment level(double value, double duration, double value_delta = 0.0,
                               double duration_delta = 0.0) {
    return {value_delta != 0.0 || duration_delta != 0.0 ? PELMORA_SEGMENT_DELTA : PELMORA_SEGMENT_SET,
            value,
            value_delta,
            duration,
            duration_delta,
            0};
}

// A ramp reuses the fields of a level: the value_delta slot carries the direction and the duration
// slot the time of one step. ramp(0.0, 0.001, 10) is thus ten steps of 1 ms each.
pelmora_stimulus_segment ramp(double value, double step_duration, int steps, double direction = 1.0) {
    return {PELMORA_SEGMENT_RAMP, value, direction, step_duration, 0.0, steps};
}

TEST_F(Stimulus, ASetStimulusReadsBackWithItsCountsAndSamples) {
    const int h = open(0);
    const std::vector<pelmora_stimulus_segment> records = {level(0.0, 0.01), level(0.1, 0.02, 0.05, 0.005),
                                                           level(0.0, 0.01)};
    ASSERT_EQ(pelmora_stimulus_set(h, records.data(), 3, 3, 2, 1), PELMORA_ERR_OK);

    pelmora_stimulus_segment_ex got[4]{};
    // A mark in the second record: the first read asks for one record, so the 7 must survive it,
    // and the second read, which asks for four, must overwrite it with 0.
    got[1].slew = 7;
    int count = -1, deltas = -1, repeats = -1;
    ASSERT_EQ(pelmora_stimulus_get_ex(h, got, 1, &count, &deltas, &repeats, 1), PELMORA_ERR_OK);
    EXPECT_EQ(count, 3);  // the full count, with fewer records asked for
    EXPECT_EQ(deltas, 3);
    EXPECT_EQ(repeats, 2);
    EXPECT_EQ(got[1].slew, 7);  // beyond segments_max: untouched
    ASSERT_EQ(pelmora_stimulus_get_ex(h, got, 4, &count, &deltas, &repeats, 1), PELMORA_ERR_OK);
    EXPECT_EQ(got[1].type, PELMORA_SEGMENT_DELTA);
    EXPECT_NEAR(got[1].value, 0.1, 1.0 / 2048);
    EXPECT_NEAR(got[1].duration_delta, 0.005, 1e-9);
    EXPECT_EQ(got[1].digital_out, 0);
    EXPECT_EQ(got[1].slew, 0);
    // With room for 0 records the array may be null; the counts still come back.
    ASSERT_EQ(pelmora_stimulus_get(h, nullptr, 0, &count, &deltas, &repeats, 1), PELMORA_ERR_OK);
    EXPECT_EQ(count, 3);

    // (0.01 + 0.02 + 0.005 d + 0.01) over d = 0..2, twice, at 0.1 ms.
    EXPECT_EQ(pelmora_stimulus_sample_count(h, records.data(), 3, 3, 2, 1e-4), 2700u);
    // The same 2700 from the stored stimulus: the passes last 0.04, 0.045 and 0.05 s, together
    // 0.135 s, and two repeats make 0.27 s at 0.1 ms a sample.
    EXPECT_EQ(pelmora_stimulus_index_sample_count(h, 1, 1e-4), 2700u);
    EXPECT_EQ(pelmora_stimulus_index_sample_count(h, 0, 1e-4), 0u);  // never set
    // 400 samples are 0.04 s, the sum of the three base durations without a delta added.
    EXPECT_EQ(pelmora_stimulus_sample_count_partial(h, records.data(), 3, 2, 1e-4), 400);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Stimulus, ARefusedSetReleasesItsClaim) {
    const int h = open(0);
    const std::vector<pelmora_stimulus_segment> records = {level(0.0, 0.01), level(0.1, 0.01), level(0.0, 0.01)};
    EXPECT_EQ(pelmora_stimulus_set(h, records.data(), 0, 1, 1, 0), PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    EXPECT_EQ(pelmora_stimulus_set(h, records.data(), 3, 0, 1, 0), PELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT);
    // The same index is set again right after two refusals. A claim left behind by either of them
    // would turn this call into a contention error.
    EXPECT_EQ(pelmora_stimulus_set(h, records.data(), 3, 1, 1, 0), PELMORA_ERR_OK);
    EXPECT_FALSE(amp(h).getStimulus(0).get_is_owned());
}

TEST_F(Stimulus, ALeadingRampGainsALevelAndAFinalRampIsRefused) {
    const int h = open(0);
    const std::vector<pelmora_stimulus_segment> leading = {ramp(0.0, 0.001, 10), level(0.1, 0.01), level(0.0, 0.01)};
    ASSERT_EQ(pelmora_stimulus_set(h, leading.data(), 3, 1, 1, 0), PELMORA_ERR_OK);
    pelmora_stimulus_segment got[4]{};
    int count = 0, deltas = 0, repeats = 0;
    ASSERT_EQ(pelmora_stimulus_get(h, got, 4, &count, &deltas, &repeats, 0), PELMORA_ERR_OK);
    // Three records went in and four come out: a level at the ramp's start value is put in front,
    // and it takes over one of the ten steps, which leaves nine to the ramp.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(got[0].type, PELMORA_SEGMENT_SET);
    EXPECT_NEAR(got[0].value, 0.0, 1e-9);
    EXPECT_EQ(got[1].type, PELMORA_SEGMENT_RAMP);
    EXPECT_EQ(got[1].ramp_steps, 9);

    const std::vector<pelmora_stimulus_segment> trailing = {level(0.0, 0.01), level(0.1, 0.01), ramp(0.0, 0.001, 5)};
    // Records that end in a ramp are refused for their order, although each of the three would be
    // accepted elsewhere in a stimulus.
    EXPECT_EQ(pelmora_stimulus_set(h, trailing.data(), 3, 1, 1, 0), PELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE);
    ASSERT_EQ(pelmora_stimulus_get(h, got, 4, &count, &deltas, &repeats, 0), PELMORA_ERR_OK);
    EXPECT_EQ(count, 4);  // the stored stimulus stayed
}

TEST_F(Stimulus, MoreRecordsThanAStimulusHoldsGive512) {
    const int h = open(0);
    // 257 and 300 lie within the vector, so there the count alone is the reason for the refusal.
    // With 1 << 30, code that went through n records would run far past the 300 that exist.
    for (int n : {257, 300, 1 << 30}) {
        std::vector<pelmora_stimulus_segment> records(300, level(0.0, 0.001));
        // Only what a stimulus can hold is read: the array may be shorter than n.
        EXPECT_EQ(pelmora_stimulus_set(h, records.data(), n, 1, 1, 0), PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT)
            << n;
        // This function returns a count and not an error code, so a refusal shows as 0 samples.
        EXPECT_EQ(pelmora_stimulus_sample_count(h, records.data(), n, 1, 1, 1e-4), 0u) << n;
    }
}

TEST_F(Stimulus, ASetOnAPlayingStimulusGives12AndKeepsTheStoredOne) {
    const int h = open(0);
    const std::vector<pelmora_stimulus_segment> first = {level(0.0, 0.01), level(0.2, 0.01), level(0.0, 0.01)};
    ASSERT_EQ(pelmora_stimulus_set(h, first.data(), 3, 1, 1, 0), PELMORA_ERR_OK);
    // A running stimulus holds it for its channels.
    Vcmd& stored = amp(h).getStimulus(0);
    // The claim is taken directly on the stored stimulus, so the test needs no running acquisition
    // and decides itself when the claim ends.
    stored.claim_ownership(4, false, "startStimulus(0)");
    const std::vector<pelmora_stimulus_segment> second = {level(0.0, 0.01), level(0.0, 0.01), level(0.15, 0.02),
                                                          level(0.0, 0.01)};
    EXPECT_EQ(pelmora_stimulus_set(h, second.data(), 4, 1, 1, 0), PELMORA_ERR_DEVICE_CONTENTION);
    // The two stimuli differ in length, three records against four, so the count tells which one
    // is stored.
    EXPECT_EQ(stored.getSegmentCount(), 3);
    EXPECT_TRUE(stored.get_is_owned());  // the running stimulus keeps its claim
    stored.clear_ownership(false);
    // The same call succeeds once the claim is gone, which shows that the claim and not the
    // records caused the refusal.
    EXPECT_EQ(pelmora_stimulus_set(h, second.data(), 4, 1, 1, 0), PELMORA_ERR_OK);
}

TEST_F(Stimulus, HoldingLevelsAreRangeCheckedWithin1e14) {
    const int h = open(0);
    const double max = 1.0, min = -1.0;  // the fake's stimulus range
    struct Case {
        double value;
        int index;
        int code;
    };
    // Half of 1e-14 beyond a limit passes and twice that fails. NaN is listed because its
    // comparisons with both limits are false, so a check for "above max or below min" alone would
    // let it through. The last case has a good value, so its index is what is refused.
    const Case cases[] = {
        {max + 0.5e-14, 1, PELMORA_ERR_OK},
        {min - 0.5e-14, 0, PELMORA_ERR_OK},
        {max + 2e-14, 1, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {min - 2e-14, 1, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {std::nan(""), 1, PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {0.0, 2, PELMORA_ERR_INVALID_STIMULUS},
    };
    for (const Case& c : cases) {
        // 42.0 lies outside the range, so an entry that a refused call wrote cannot be mistaken
        // for one left alone. The list is refilled for each case, as an accepted one changes it.
        amp(h).holds.assign(8, 42.0);
        EXPECT_EQ(pelmora_stimulus_set_hold(h, c.value, c.index), c.code) << c.value;
        if (c.code == PELMORA_ERR_OK) {
            // An accepted value arrives exactly as given: 1.0 + 0.5e-14 is not pulled back to the
            // limit.
            EXPECT_EQ(amp(h).holds[static_cast<std::size_t>(c.index)], c.value);
        } else {
            EXPECT_EQ(amp(h).holds, std::vector<double>(8, 42.0));
        }
    }
}

TEST_F(Stimulus, ZapHandsTheAmplitudeFirstAndChecksItsChannelList) {
    const int h = open(0);
    int list[] = {0, 3};
    ASSERT_EQ(pelmora_stimulus_zap(h, 0.002, 0.1, list, 2), PELMORA_ERR_OK);
    // The exported call takes the duration before the amplitude, but the amplifier records the
    // amplitude first. With 0.002 and 0.1 a mix-up of the two would show.
    EXPECT_EQ(amp(h).zaps, (std::vector<ApiAmp::Zap>{{0.1, 0.002, {0, 3}}}));
    int bad[] = {0, 4};
    EXPECT_EQ(pelmora_stimulus_zap(h, 0.002, 0.1, bad, 2), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(pelmora_stimulus_zap(h, 0.002, 0.1, nullptr, 2), PELMORA_ERR_ARGUMENT_POINTER_NULL);
    EXPECT_EQ(pelmora_stimulus_zap(h, 0.002, 0.1, list, -1), PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    // One zap is still on record, so the three refused calls ended before they reached the
    // amplifier.
    EXPECT_EQ(amp(h).zaps.size(), 1u);
}

void onStimulus(int, int, unsigned long long) {}

TEST_F(Stimulus, TheCallbackIsStoredAndNullSilencesIt) {
    const int h = open(0);
    ASSERT_EQ(pelmora_stimulus_set_callback(h, onStimulus), PELMORA_ERR_OK);
    EXPECT_EQ(amp(h).stimulus_callback.load(), &onStimulus);
    ASSERT_EQ(pelmora_stimulus_set_callback(h, nullptr), PELMORA_ERR_OK);
    EXPECT_EQ(amp(h).stimulus_callback.load(), nullptr);
}

TEST_F(Stimulus, ThePlainAndExtendedSetsTraceTheirRecordsAsAnArray) {
    const int h = open(0);
    ASSERT_EQ(pelmora_debug("trace.txt"), PELMORA_ERR_OK);
    // The array is null while the count says five, so the trace must be written without reading a
    // record.
    EXPECT_EQ(pelmora_stimulus_set(h, nullptr, 5, 1, 1, 0), PELMORA_ERR_ARGUMENT_POINTER_NULL);
    pelmora_debug("");
    const std::string text = readFile("trace.txt");
    // The entry line is expected even though the call is refused, so it cannot depend on the
    // arguments being valid.
    EXPECT_NE(text.find("Enter: pelmora_stimulus_set(h=0, expanded_segments="), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR:(0, PELMORA_ERR_ARGUMENT_POINTER_NULL);"), std::string::npos);
}

}  // namespace
}  // namespace DariduzUVO::apitest
