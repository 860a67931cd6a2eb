// Ownership of a stimulus across threads: the owner is recorded per thread.
#include <atomic>
#include <thread>
#include <vector>

#include "stim_fixture.h"

using DariduzUVO::Vcmd;
using stim_test::StimHardware;

namespace {

// Runs f on a new thread and returns the error code it threw, or 0.
template <typename F>
int on_other_thread(F f) {
    // The exception has to be caught inside the thread, since one that leaves a thread function
    // ends the process. join() makes the write to code visible here, so no atomic is needed.
    int code = -1;
    std::thread t([&] {
        try {
            f();
            code = 0;
        } catch (PELMORA_ERRNUM e) {
            code = e;
        }
    });
    t.join();
    return code;
}

}  // namespace

TEST(StimOwnershipThreads, ClaimsFromAnotherThreadCollide) {
    // The first claim is made on the test's own thread, the second on another. Plain and exclusive
    // claims collide in every pairing, but a plain claim for no channels passes and must leave the
    // running count alone.
    const struct {
        const char* name;
        bool first_exclusive;
        int first_count;
        bool second_exclusive;
        int second_count;
        int code;
    } cases[] = {
        {"plain over plain", false, 2, false, 1, PELMORA_ERR_DEVICE_CONTENTION},
        {"plain over exclusive", true, 0, false, 1, PELMORA_ERR_DEVICE_CONTENTION},
        {"exclusive over plain", false, 2, true, 0, PELMORA_ERR_DEVICE_CONTENTION},
        {"exclusive over exclusive", true, 0, true, 0, PELMORA_ERR_DEVICE_CONTENTION},
        {"plain for no channels over plain", false, 2, false, 0, 0},
    };
    for (const auto& c : cases) {
        StimHardware hw(9);
        Vcmd v(&hw);
        v.claim_ownership(c.first_count, c.first_exclusive, "first(0)");
        EXPECT_EQ(on_other_thread([&] { v.claim_ownership(c.second_count, c.second_exclusive, "second(0)"); }),
                  c.code)
            << c.name;
        // The first claim is untouched: its channel count still runs.
        EXPECT_TRUE(v.get_is_owned()) << c.name;
        // Only a plain claim has a count to run down. It was made for 2 channels, so ownership
        // must outlast the first decrement and end with the second.
        if (!c.first_exclusive) {
            v.decrement_channel_ownership();
            EXPECT_TRUE(v.get_is_owned()) << c.name;
            v.decrement_channel_ownership();
            EXPECT_FALSE(v.get_is_owned()) << c.name;
        }
    }
}

TEST(StimOwnershipThreads, OwnerThreadMayReclaimAndOthersMayRelease) {
    StimHardware hw(9);
    Vcmd v(&hw);
    v.claim_ownership(3, false, "startStimulus(0)");
    EXPECT_EQ(on_other_thread([&] { v.claim_ownership(1, false, "startStimulus(0)"); }),
              PELMORA_ERR_DEVICE_CONTENTION);
    // The new count replaces the old one. Were it added, 5 channels would still be open after the
    // two decrements below.
    v.claim_ownership(2, false, "startStimulus(0)");  // same thread: the count becomes 2
    // Channel ends arrive on the acquisition threads.
    std::thread a([&] { v.decrement_channel_ownership(); });
    std::thread b([&] { v.decrement_channel_ownership(); });
    a.join();
    b.join();
    EXPECT_FALSE(v.get_is_owned());
    // Now free, another thread can claim it.
    EXPECT_EQ(on_other_thread([&] { v.claim_ownership(1, false, "startStimulus(0)"); }), 0);
    EXPECT_TRUE(v.get_is_owned());
}

TEST(StimOwnershipThreads, OneOfManyRacingExclusiveClaimsWins) {
    StimHardware hw(9);
    Vcmd v(&hw);
    constexpr int kThreads = 8;
    std::atomic<int> winners{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The threads spin until go is set, so that the claims meet instead of each being over
        // before the next thread starts.
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            try {
                // The winner keeps its claim, so the other seven are refused in whatever order
                // they run.
                v.claim_ownership(0, true, "autoOffset(0)");
                ++winners;
            } catch (PELMORA_ERRNUM e) {
                EXPECT_EQ(e, PELMORA_ERR_DEVICE_CONTENTION);
                ++refused;
            }
            (void)v.get_is_owned();
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    EXPECT_TRUE(v.get_is_owned());
    // The claim was made on one of the joined threads, yet this thread can clear it.
    v.clear_ownership(true);
    EXPECT_FALSE(v.get_is_owned());
}
