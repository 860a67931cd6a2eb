/*
 * Runs AcquireNotificationThread on a real thread and checks which records reach the sample and
 * stimulus callbacks, in what order and with what values. The callbacks append to one shared list,
 * which each test empties first. Records are posted from the test's thread, and an end record must
 * be among them for the join to return. The list is read after that join, which is why it needs no
 * lock.
 */
#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "acq_fixture.h"
#include "src/acquisition/acquire_notification_thread.h"

using namespace acq_test;
using DariduzUVO::AcquireNotificationThread;

namespace {

// What the callbacks saw; written only on the notification thread and read
// after it has been joined.
struct Seen {
    std::vector<std::tuple<char, int, int, uint64_t>> calls;  // kind, handle, index, value
};
Seen seen;

void onSamples(int handle, int channel, unsigned samples) { seen.calls.emplace_back('A', handle, channel, samples); }
void onStimulus(int handle, int stimulus, unsigned long long sample) { seen.calls.emplace_back('S', handle, stimulus, sample); }

}  // namespace

TEST(AcqNotificationMt, DeliversInOrderUntilTheEndRecordAndNoneAfterTheJoin) {
    seen = {};
    AcqHardware hw;
    hw.setAcquireCallback(onSamples);
    hw.stimulus_callback = onStimulus;
    AcquireNotificationThread notifications(hw);
    notifications.post(AcquireNotificationThread::samples(0, 99));  // left over from an earlier run
    // Without this the stale record would come first, as {'A', 7, 0, 99}.
    notifications.clear();

    // std::ref makes the thread run this very object; std::thread would otherwise copy its
    // callable, and the posts would go elsewhere.
    std::thread thread(std::ref(notifications));
    notifications.post({AcquireNotificationThread::samples(3, 1024), AcquireNotificationThread::samples(3, 452)});
    // The sample index, 21474836487, needs more than 32 bits; cut to 32 it would arrive as 7.
    notifications.post(AcquireNotificationThread::stimulusStart(2, (uint64_t(5) << 32) + 7));
    notifications.post({AcquireNotificationThread::samples(1, 10), AcquireNotificationThread::end(),
                        AcquireNotificationThread::samples(2, 11)});  // behind the end: still delivered
    thread.join();

    EXPECT_FALSE(notifications.isRunning());
    EXPECT_EQ(notifications.queued(), 0u);
    const std::vector<std::tuple<char, int, int, uint64_t>> expect = {
        {'A', 7, 3, 1024}, {'A', 7, 3, 452}, {'S', 7, 2, (uint64_t(5) << 32) + 7}, {'A', 7, 1, 10}, {'A', 7, 2, 11}};
    EXPECT_EQ(seen.calls, expect);
}

TEST(AcqNotificationMt, RecordsWithoutACallbackAreConsumedSilently) {
    seen = {};
    AcqHardware hw;
    AcquireNotificationThread notifications(hw);
    std::thread thread(std::ref(notifications));
    notifications.post({AcquireNotificationThread::samples(0, 5), AcquireNotificationThread::stimulusStart(0, 1),
                        AcquireNotificationThread::end()});
    thread.join();
    EXPECT_TRUE(seen.calls.empty());
    EXPECT_EQ(notifications.queued(), 0u);
}

TEST(AcqNotificationMt, ServesOneRunAfterAnother) {
    seen = {};
    AcqHardware hw;
    hw.setAcquireCallback(onSamples);
    AcquireNotificationThread notifications(hw);
    for (int run = 0; run < 3; ++run) {
        // The same object serves all three runs, so it is cleared before each new thread starts,
        // not after the join.
        notifications.clear();
        std::thread thread(std::ref(notifications));
        notifications.post(AcquireNotificationThread::samples(run, 1));
        notifications.post(AcquireNotificationThread::end());
        thread.join();
    }
    ASSERT_EQ(seen.calls.size(), 3u);
    for (int run = 0; run < 3; ++run) EXPECT_EQ(std::get<2>(seen.calls[size_t(run)]), run);
}
