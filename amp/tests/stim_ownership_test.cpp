// Ownership of a stimulus on one thread: every transition of the claim
// protocol, and what copies carry.
#include <sstream>
#include <string>
#include <vector>

#include "qdu_trace.h"
#include "stim_fixture.h"

using DariduzUVO::Vcmd;
using stim_test::StimHardware;

namespace {

// Exclusive and Plain both call claim_ownership and differ in its second argument; Release and
// ForcedRelease both call clear_ownership, with false and true.
enum class Op { Exclusive, Plain, Release, ForcedRelease, Decrement };

// Only the two claims read count, so the other operations carry 0. owned_after is checked even
// when the claim is refused, which pins down that a refusal leaves an owned stimulus owned.
struct Step {
    Op op;
    int count;         // channel count of a claim
    bool refused;      // the claim throws PELMORA_ERR_DEVICE_CONTENTION
    bool owned_after;  // get_is_owned() after the step
};

// Performs one step and turns a thrown PELMORA_ERRNUM into the return value, 0 for a normal
// return, so a refusal can be compared like any other result. It does not read refused or
// owned_after; checking those is left to the caller.
int run(Vcmd& v, const Step& s) {
    try {
        switch (s.op) {
            case Op::Exclusive: v.claim_ownership(s.count, true, "test(0)"); break;
            case Op::Plain: v.claim_ownership(s.count, false, "test(0)"); break;
            // A release reports through its return value, so that is checked here; a mismatch is
            // non-fatal and the remaining steps still run.
            case Op::Release: EXPECT_EQ(v.clear_ownership(false), 0); break;
            case Op::ForcedRelease: EXPECT_EQ(v.clear_ownership(true), 0); break;
            case Op::Decrement: v.decrement_channel_ownership(); break;
        }
    } catch (PELMORA_ERRNUM e) {
        return e;
    }
    return 0;
}

}  // namespace

// All rows run on one thread, so a refusal here comes from the kind of claim already held and not
// from a foreign thread.
TEST(StimOwnership, TransitionsOnOneThread) {
    // A count is replaced, not added to: a plain claim of 3 followed by one of 1 is freed by a
    // single decrement, where a sum of 4 would need four. Under an exclusive claim the count may
    // reach 0 and the stimulus stays owned until a forced release.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"free: exclusive claim; a plain release leaves it, a forced one frees it",
         {{Op::Exclusive, 0, false, true}, {Op::Release, 0, false, true}, {Op::ForcedRelease, 0, false, false}}},
        {"free: plain claim; a plain release frees it",
         {{Op::Plain, 2, false, true}, {Op::Release, 0, false, false}}},
        {"free: plain claim for no channels has no effect", {{Op::Plain, 0, false, false}}},
        {"plain: the last of its channels frees it",
         {{Op::Plain, 3, false, true},
          {Op::Decrement, 0, false, true},
          {Op::Decrement, 0, false, true},
          {Op::Decrement, 0, false, false}}},
        {"plain: a plain claim on the same thread replaces the count",
         {{Op::Plain, 3, false, true}, {Op::Plain, 1, false, true}, {Op::Decrement, 0, false, false}}},
        {"plain: a forced release frees it", {{Op::Plain, 3, false, true}, {Op::ForcedRelease, 0, false, false}}},
        {"plain: an exclusive claim is refused",
         {{Op::Plain, 1, false, true}, {Op::Exclusive, 0, true, true}, {Op::Decrement, 0, false, false}}},
        {"exclusive: a second exclusive claim on the same thread is refused",
         {{Op::Exclusive, 0, false, true}, {Op::Exclusive, 0, true, true}, {Op::ForcedRelease, 0, false, false}}},
        {"exclusive: its count reaching 0 leaves it owned",
         {{Op::Exclusive, 2, false, true},
          {Op::Decrement, 0, false, true},
          {Op::Decrement, 0, false, true},
          {Op::ForcedRelease, 0, false, false}}},
        {"exclusive: plain claims on the same thread nest inside it",
         {{Op::Exclusive, 0, false, true},
          {Op::Plain, 2, false, true},
          {Op::Decrement, 0, false, true},
          {Op::Decrement, 0, false, true},
          {Op::Release, 0, false, true},
          {Op::ForcedRelease, 0, false, false}}},
        {"a forced release ends the exclusive mark: the next plain claim is plain again",
         {{Op::Exclusive, 0, false, true},
          {Op::ForcedRelease, 0, false, false},
          {Op::Plain, 1, false, true},
          {Op::Release, 0, false, false}}},
        {"releases of a free stimulus change nothing",
         {{Op::Decrement, 0, false, false},
          {Op::Decrement, 0, false, false},
          {Op::Release, 0, false, false},
          {Op::Plain, 0, false, false},
          {Op::Exclusive, 0, false, true}}},
    };
    for (const auto& c : cases) {
        // Each row gets its own hardware and stimulus, so a claim left over from one row cannot
        // change the next.
        StimHardware hw(9);
        Vcmd v(&hw);
        EXPECT_FALSE(v.get_is_owned());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // The rows share these two checks, so the name and step index are what locate a
            // failure. The checks are non-fatal, so one wrong step may bring further failures
            // later in its row.
            EXPECT_EQ(run(v, s), s.refused ? PELMORA_ERR_DEVICE_CONTENTION : 0) << c.name << ", step " << i;
            EXPECT_EQ(v.get_is_owned(), s.owned_after) << c.name << ", step " << i;
        }
    }
}

TEST(StimOwnership, CopiesCarryTheClaimButNotItsThread) {
    StimHardware hw(9);
    Vcmd original(&hw);
    // The segment gives the moves something visible to carry: the target must end with 1 segment
    // and the source with 0.
    original.addSegment(DariduzUVO::SEGMENT_SET, 0.0, 0.1, 0, 0);
    original.claim_ownership(2, false, "startStimulus(0)");

    Vcmd copy(original);
    EXPECT_TRUE(copy.get_is_owned());
    // The copy has no owner thread, so even this thread collides with it.
    EXPECT_EQ(run(copy, {Op::Plain, 1, true, true}), PELMORA_ERR_DEVICE_CONTENTION);
    // Decrementing does not depend on the owner thread: it works on the copy although a claim from
    // this very thread was just refused.
    copy.decrement_channel_ownership();
    copy.decrement_channel_ownership();  // the carried count of 2
    EXPECT_FALSE(copy.get_is_owned());
    // Using up the copy's count leaves the original claimed, so the two counts are independent
    // after the copy.
    EXPECT_TRUE(original.get_is_owned());

    // Moving keeps everything, the owner thread included.
    Vcmd moved(std::move(copy));
    // The copy was already free when it was moved, so this second move is the one that shows a
    // claim travelling.
    Vcmd moved_owned(std::move(original));
    EXPECT_TRUE(moved_owned.get_is_owned());
    // The copy refused this same plain claim; that it succeeds here shows the owner thread came
    // along with the move.
    EXPECT_EQ(run(moved_owned, {Op::Plain, 1, false, true}), 0);
    EXPECT_EQ(moved_owned.getSegmentCount(), 1);

    // The moved-from stimuli are empty and free, and every ownership call on
    // them still works.
    for (Vcmd* left : {&copy, &original}) {
        EXPECT_EQ(left->getSegmentCount(), 0);
        EXPECT_FALSE(left->get_is_owned());
        EXPECT_EQ(run(*left, {Op::Exclusive, 1, false, true}), 0);
        EXPECT_EQ(run(*left, {Op::Release, 0, false, true}), 0);
        EXPECT_EQ(run(*left, {Op::ForcedRelease, 0, false, false}), 0);
        // One decrement must free this claim, which works only if the forced release before it
        // also removed the exclusive mark.
        EXPECT_EQ(run(*left, {Op::Plain, 1, false, true}), 0);
        left->decrement_channel_ownership();
        EXPECT_FALSE(left->get_is_owned());
        EXPECT_TRUE(left->addSegment(DariduzUVO::SEGMENT_SET, 0.0, 0.1, 0, 0));
    }
    EXPECT_TRUE(moved_owned.get_is_owned());  // untouched by the calls on its source
}

// Unlike copy construction, assignment takes the segments of the source and keeps the claim state
// of the target, whether that is claimed or free.
TEST(StimOwnership, AssignmentAndClearLeaveTheTargetsClaim) {
    StimHardware hw(9);
    Vcmd stored(&hw);
    stored.claim_ownership(0, true, "setVcmd(0)");
    Vcmd incoming(&hw);
    incoming.addSegment(DariduzUVO::SEGMENT_SET, 0.05, 0.1, 0, 0);

    stored = incoming;
    EXPECT_TRUE(stored.get_is_owned());
    EXPECT_EQ(stored.getSegmentCount(), 1);
    // The source is empty and unclaimed, so a claim taken over from it would show up as a lost one
    // here.
    stored = Vcmd(&hw);
    EXPECT_TRUE(stored.get_is_owned());
    stored.clear();
    EXPECT_TRUE(stored.get_is_owned());
    // The refusal shows that the claim is still enforced after two assignments and a clear, not
    // merely reported.
    EXPECT_EQ(run(stored, {Op::Exclusive, 0, true, true}), PELMORA_ERR_DEVICE_CONTENTION);

    // Assigning a claimed stimulus does not claim the target.
    Vcmd target(&hw);
    // stored is still owned at this point, so a false result below means the claim was left behind
    // and not that there was none to take.
    target = stored;
    EXPECT_FALSE(target.get_is_owned());
}

// Collects the trace of a short claim history in a string, then looks for the expected entries in
// their order.
TEST(StimOwnership, TraceNamesTheClaimants) {
    std::ostringstream trace;
    qdu::set_trace_stream(&trace);
    StimHardware hw(9);
    Vcmd v(&hw);
    v.claim_ownership(0, true, "autoOffset(0)");
    EXPECT_EQ(run(v, {Op::Exclusive, 0, true, true}), PELMORA_ERR_DEVICE_CONTENTION);
    // Called for its trace entry alone; the result is not needed.
    v.get_is_owned();
    v.claim_ownership(1, false, "startStimulus(0)");
    v.decrement_channel_ownership();
    // The stream is a local object, so it is uninstalled before it goes out of scope. This happens
    // ahead of the ASSERT below, which can leave the test early.
    qdu::set_trace_stream(nullptr);

    const std::string text = trace.str();
    const std::string file = "amp/src/stimulus/stimulus.cpp, ";
    // The two values after claim_ownership are its count and exclusive arguments: 0, 1 for the
    // exclusive claims and 1, 0 for the plain one.
    const char* expected[] = {
        "1101, claim_ownership, 0, 1, new = (autoOffset(0)), old = ()\n",
        "1101, claim_ownership, 0, 1, new = (test(0)), old = (autoOffset(0))\n",
        "1107, claim_ownership, throwing from here",
        // the refused claimant is now named as the owner
        "1149, get_is_owned, 1, test(0)\n",
        "1101, claim_ownership, 1, 0, new = (startStimulus(0)), old = (test(0))\n",
        "1155, decrement_channel_ownership, 1, startStimulus(0)\n",
        "1135, clear_ownership, 0, startStimulus(0)\n",
    };
    std::size_t at = 0;
    for (const char* line : expected) {
        // Searching from the last match enforces the order while allowing other trace entries in
        // between.
        const std::size_t found = text.find(file + line, at);
        // This has to be fatal: after a miss, found + 1 would wrap to 0 and the next search would
        // restart at the top of the text.
        ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << text;
        at = found + 1;
    }
    // The exclusive claim survives the plain release of its nested plain claim.
    EXPECT_TRUE(v.get_is_owned());
}
