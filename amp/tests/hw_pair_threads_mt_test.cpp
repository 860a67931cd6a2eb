// HardwarePair operations that run on both units at once: both run at the
// same time, the call returns only after both finished, and a failure on
// either worker reaches the caller after both were joined.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hw_pair_fixture.h"

namespace DariduzUVO {
namespace {

using pairtest::thrownCode;
using pairtest::Unit;

// Two parties meet when both are inside at the same time; a party that waits
// in vain gives up after a generous limit instead of hanging the test.
class Meeting {
public:
    bool meet() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        ready.notify_all();
        return ready.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    int arrived = 0;
};

// A one-shot flag that a thread can wait for.
class Signal {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            value = true;
        }
        changed.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return value; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
};

class ThreadedUnit : public Unit {
public:
    using Unit::Unit;

    void stopAcquire() override {
        worker = std::this_thread::get_id();
        if (during_stop) during_stop();
        finished.store(true);
    }
    void setVcmd(const Vcmd& vcmd, int index) override {
        std::lock_guard<std::mutex> lock(mutex);
        received_vcmd = &vcmd;
        received_segments = vcmd.getSegmentCount();
        received_index = index;
        worker = std::this_thread::get_id();
        met = meeting ? meeting->meet() : false;
    }

    std::function<void()> during_stop;
    Meeting* meeting = nullptr;
    std::atomic<bool> finished{false};
    std::atomic<bool> met{false};
    std::atomic<std::thread::id> worker{};
    const Vcmd* received_vcmd = nullptr;
    int received_segments = -1;
    int received_index = -1;
};

TEST(PairThreads, BothUnitsRunAtOnceAndTheCallReturnsAfterBoth) {
    ThreadedUnit a("A", 8, 1), b("B", 16, 2);
    HardwarePair pair(3, &a, &b);
    Meeting meeting;
    a.during_stop = [&] { a.met = meeting.meet(); };
    b.during_stop = [&] { b.met = meeting.meet(); };

    pair.stopAcquire();
    EXPECT_TRUE(a.met.load());  // each saw the other inside: they overlapped
    EXPECT_TRUE(b.met.load());
    EXPECT_TRUE(a.finished.load());
    EXPECT_TRUE(b.finished.load());
    EXPECT_NE(a.worker.load(), std::this_thread::get_id());
    EXPECT_NE(b.worker.load(), std::this_thread::get_id());
    EXPECT_NE(a.worker.load(), b.worker.load());
}

TEST(PairThreads, AFailureOnAWorkerIsReportedAfterBothFinished) {
    struct Case {
        const char* name;
        int code_a, code_b, expected;
    };
    const std::vector<Case> cases = {
        {"unit A fails", PELMORA_ERR_HW_BUFFER_OVERFLOW, 0, PELMORA_ERR_HW_BUFFER_OVERFLOW},
        {"unit B fails", 0, PELMORA_ERR_INTERNAL, PELMORA_ERR_INTERNAL},
        {"both fail: unit A's code", PELMORA_ERR_HW_BUFFER_OVERFLOW, PELMORA_ERR_INTERNAL,
         PELMORA_ERR_HW_BUFFER_OVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadedUnit a("A", 8, 1), b("B", 16, 2);
        HardwarePair pair(3, &a, &b);
        Signal a_done;
        // The failing side fails at once; the other finishes only after that,
        // so a call that returned early would find it unfinished.
        auto fail = [](int code) { qdu::throw_traced(__FILE__, __LINE__, "stopAcquire", PELMORA_ERRNUM(code)); };
        a.during_stop = [&] {
            a_done.set();
            if (c.code_a) fail(c.code_a);
        };
        b.during_stop = [&] {
            EXPECT_TRUE(a_done.wait());
            if (c.code_b) fail(c.code_b);
        };
        EXPECT_EQ(thrownCode([&] { pair.stopAcquire(); }), c.expected);
        EXPECT_EQ(a.finished.load(), c.code_a == 0);
        EXPECT_EQ(b.finished.load(), c.code_b == 0);
        EXPECT_NE(b.worker.load(), std::thread::id());  // unit B ran in every case
    }
}

TEST(PairThreads, EachWorkerGetsItsOwnCopyOfTheStimulus) {
    ThreadedUnit a("A", 8, 1), b("B", 16, 2);
    HardwarePair pair(3, &a, &b);
    Meeting meeting;
    a.meeting = &meeting;
    b.meeting = &meeting;
    Vcmd stimulus(&a);
    ASSERT_TRUE(stimulus.addSegment(1, 0.01, 0.1, 0, 0));
    ASSERT_TRUE(stimulus.addSegment(1, -0.02, 0.2, 0, 0));

    pair.setVcmd(stimulus, 1);
    EXPECT_TRUE(a.met.load());
    EXPECT_TRUE(b.met.load());
    EXPECT_EQ(a.received_segments, 2);
    EXPECT_EQ(b.received_segments, 2);
    EXPECT_EQ(a.received_index, 1);
    EXPECT_EQ(b.received_index, 1);
    EXPECT_NE(a.received_vcmd, &stimulus);
    EXPECT_NE(b.received_vcmd, &stimulus);
    EXPECT_NE(a.received_vcmd, b.received_vcmd);
}

TEST(PairThreads, ArtifactUpdateRunsUnitAOnAWorkerAndUnitBOnTheCaller) {
    Unit a("A", 8, 1), b("B", 16, 2);
    HardwarePair pair(3, &a, &b);
    EXPECT_EQ(pair.autoArtifactUpdate(0, 0.1, 0.01, 0.1, 2, 0), 0);
    EXPECT_NE(a.artifact_thread, std::this_thread::get_id());
    EXPECT_EQ(b.artifact_thread, std::this_thread::get_id());

    // A failure of either side comes back after unit A's worker was joined.
    for (Unit* failing : {&a, &b}) {
        a.fail_operation = b.fail_operation = "";
        failing->fail_operation = "autoArtifactUpdate";
        failing->fail_code = PELMORA_ERR_DEVICE_CONTENTION;
        EXPECT_EQ(thrownCode([&] { pair.autoArtifactUpdate(0, 0.1, 0.01, 0.1, 2, 0); }),
                  PELMORA_ERR_DEVICE_CONTENTION)
            << failing->name;
    }
}

}  // namespace
}  // namespace DariduzUVO
