// A pair's start against its units' calibrations, procedures and refusals,
// and against a stop or a closing of the pair, in every order.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "bounded_wait.h"
#include "hardware_pair.h"

namespace DariduzUVO::apitest {
namespace {

// A unit that holds, until the test lets it go, the call named by hold_at
// ("calibrate", "procedure" or "start"), and notes a start that reaches it
// while it calibrates. refuse_start makes its start fail as a busy board's does.
class HeldUnit : public ApiAmp {
public:
    using ApiAmp::ApiAmp;

    int calibrateAll() override {
        holdIf("calibrate");
        return PELMORA_ERR_OK;
    }
    void autoOffset(double, int) override { holdIf("procedure"); }
    void startAcquire(int multiplier, bool continuous, bool a, bool b, bool c, bool d) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (held == "calibrate") started_while_calibrating = true;
        }
        holdIf("start");
        if (refuse_start) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
        ApiAmp::startAcquire(multiplier, continuous, a, b, c, d);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Until the call named by where holds.
    void waitHeld(const std::string& where) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held == where; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::string hold_at = "calibrate";
    std::string held;
    bool released = false;
    bool started_while_calibrating = false;
    bool refuse_start = false;

private:
    void holdIf(const char* where) {
        std::unique_lock<std::mutex> lock(mutex);
        if (hold_at != where) return;
        held = where;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        held.clear();
    }
};

// What the test waits for: the start's return or its wait for a unit.
std::mutex event_mutex;
std::condition_variable event;
const Hardware* waited_for = nullptr;
bool start_returned = false;

void noteWait(const Hardware& unit) {
    std::lock_guard<std::mutex> lock(event_mutex);
    waited_for = &unit;
    event.notify_all();
}

class PairStart : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        family.make = [](const FakeHardwareOptions& o) { return std::make_unique<HeldUnit>(o); };
        a = open(0);
        b = open(1);
        ASSERT_EQ(pelmora_initialize_pair(&pair, a, b), PELMORA_ERR_OK);
        unit_a = static_cast<HeldUnit*>(&api::checkHandle(a));
        unit_b = static_cast<HeldUnit*>(&api::checkHandle(b));
        waited_for = nullptr;
        start_returned = false;
        HardwarePair::unit_wait_probe = noteWait;
    }
    void TearDown() override {
        // Whatever failed, every held call ends and every thread is joined.
        for (HeldUnit* unit : {unit_a, unit_b})
            if (unit) unit->release();
        for (std::thread* t : {&held_call, &start})
            if (t->joinable()) t->join();
        HardwarePair::unit_wait_probe = nullptr;
        ApiTest::TearDown();
    }
    // Starts the pair on its own thread; its code goes to started.
    void startPair() {
        start = std::thread([this] {
            const int code = pelmora_acquire_start(pair, 1, true, false, false, false);
            std::lock_guard<std::mutex> lock(event_mutex);
            started = code;
            start_returned = true;
            event.notify_all();
        });
    }
    // Calibrates unit B on its own thread and lets the pair's start wait for it.
    void startPairWhileUnitBCalibrates() {
        held_call = std::thread([this] { held_code = pelmora_calibrate_all(b); });
        unit_b->waitHeld("calibrate");
        startPair();
        std::unique_lock<std::mutex> lock(event_mutex);
        event.wait(lock, [] { return waited_for != nullptr || start_returned; });
        ASSERT_FALSE(start_returned) << "the pair started while unit B calibrated, code " << started;
        ASSERT_EQ(waited_for, unit_b);
    }
    size_t starts(HeldUnit* unit) { return unit->acquire_starts.size(); }
    // Neither unit has been started, and neither streams.
    void expectNeitherUnitStarted() {
        for (HeldUnit* unit : {unit_a, unit_b}) {
            EXPECT_EQ(starts(unit), 0u) << (unit == unit_a ? "unit A" : "unit B");
            EXPECT_FALSE(unit->isAcquiring()) << (unit == unit_a ? "unit A" : "unit B");
        }
    }

    int a = -1, b = -1, pair = -1;
    HeldUnit* unit_a = nullptr;
    HeldUnit* unit_b = nullptr;
    std::thread held_call, start;
    int held_code = -1, started = -1;
};

// Unit B calibrates: the pair's start waits for it and reaches neither unit
// before the calibration has ended; then both units stream.
TEST_F(PairStart, WaitsForAUnitThatCalibrates) {
    startPairWhileUnitBCalibrates();
    unit_b->release();
    held_call.join();
    start.join();
    EXPECT_EQ(held_code, PELMORA_ERR_OK);
    EXPECT_EQ(started, PELMORA_ERR_OK);
    EXPECT_FALSE(unit_b->started_while_calibrating);
    for (HeldUnit* unit : {unit_a, unit_b}) {
        EXPECT_EQ(starts(unit), 1u);
        EXPECT_TRUE(unit->isAcquiring());
    }
    EXPECT_EQ(pelmora_acquire_stop(pair), PELMORA_ERR_OK);
}

// The pair streams: a calibration of unit B is refused and the stream goes on.
TEST_F(PairStart, AUnitOfAStreamingPairRefusesToCalibrate) {
    ASSERT_EQ(pelmora_acquire_start(pair, 1, true, false, false, false), PELMORA_ERR_OK);
    unit_b->release();  // a calibration that got through would end at once
    EXPECT_EQ(pelmora_calibrate_all(b), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(api::checkHandle(b).isAcquiring());
    EXPECT_EQ(waited_for, nullptr);
    EXPECT_EQ(pelmora_acquire_stop(pair), PELMORA_ERR_OK);
}

// A stop of the pair while its start waits for unit B: the start returns
// having started neither unit, also once the calibration ends.
TEST_F(PairStart, StopEndsAStartThatWaitsForAUnit) {
    startPairWhileUnitBCalibrates();
    EXPECT_EQ(pelmora_acquire_stop(pair), PELMORA_ERR_OK);
    unit_b->release();
    held_call.join();
    start.join();
    EXPECT_EQ(started, PELMORA_ERR_OK);
    expectNeitherUnitStarted();
}

// A stop of the pair while unit B starts: unit B's start completes, then the
// pair's start stops both units again.
TEST_F(PairStart, StopWhileUnitBStartsLeavesNeitherStreaming) {
    unit_b->hold_at = "start";
    startPair();
    unit_b->waitHeld("start");
    EXPECT_EQ(pelmora_acquire_stop(pair), PELMORA_ERR_OK);
    unit_b->release();
    start.join();
    EXPECT_EQ(started, PELMORA_ERR_OK);
    for (HeldUnit* unit : {unit_a, unit_b}) EXPECT_FALSE(unit->isAcquiring());
}

// Unit B refuses its start (its board is busy): unit A, started first, is
// stopped again; the pair reports unit B's refusal, and a later start runs both.
TEST_F(PairStart, ARefusedStartLeavesBothUnitsIdle) {
    unit_b->refuse_start = true;
    EXPECT_EQ(pelmora_acquire_start(pair, 1, true, false, false, false), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(starts(unit_a), 1u);
    for (HeldUnit* unit : {unit_a, unit_b}) EXPECT_FALSE(unit->isAcquiring());
    unit_b->refuse_start = false;
    ASSERT_EQ(pelmora_acquire_start(pair, 1, true, false, false, false), PELMORA_ERR_OK);
    for (HeldUnit* unit : {unit_a, unit_b}) EXPECT_TRUE(unit->isAcquiring());
    EXPECT_EQ(pelmora_acquire_stop(pair), PELMORA_ERR_OK);
}

// An automatic procedure, on a unit's handle or on the pair's, and the pair's
// start exclude each other: whichever comes second is refused and changes
// nothing; the first one completes.
TEST_F(PairStart, ProcedureAndStartRefuseEachOther) {
    struct Case {
        const char* name;
        bool procedure_first;
        bool on_pair;  // the procedure runs on the pair's handle, else on unit B's
    };
    const Case cases[] = {
        {"start during unit B's procedure", true, false},
        {"start during the pair's procedure", true, true},
        {"unit B's procedure during the start", false, false},
        {"the pair's procedure during the start", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (HeldUnit* unit : {unit_a, unit_b}) {
            std::lock_guard<std::mutex> lock(unit->mutex);
            unit->hold_at = c.procedure_first ? "procedure" : "start";
            unit->released = false;
            unit->acquire_starts.clear();
        }
        const int procedure_handle = c.on_pair ? pair : b;
        auto procedure = [&] { return pelmora_auto_offset(procedure_handle, 0.0, 0); };
        if (c.procedure_first) {
            held_call = std::thread([&] { held_code = procedure(); });
            unit_b->waitHeld("procedure");
            EXPECT_EQ(pelmora_acquire_start(pair, 1, true, false, false, false), PELMORA_ERR_DEVICE_CONTENTION);
            expectNeitherUnitStarted();
            for (HeldUnit* unit : {unit_a, unit_b}) unit->release();
            held_call.join();
            EXPECT_EQ(held_code, PELMORA_ERR_OK);
        } else {
            startPair();
            unit_a->waitHeld("start");
            EXPECT_EQ(procedure(), PELMORA_ERR_DEVICE_CONTENTION);
            for (HeldUnit* unit : {unit_a, unit_b}) unit->release();
            start.join();
            EXPECT_EQ(started, PELMORA_ERR_OK);
            for (HeldUnit* unit : {unit_a, unit_b}) EXPECT_TRUE(unit->isAcquiring());
            EXPECT_EQ(pelmora_acquire_stop(pair), PELMORA_ERR_OK);
        }
        // Neither blocks the other once it has ended.
        for (HeldUnit* unit : {unit_a, unit_b}) unit->hold_at.clear();
        EXPECT_EQ(procedure(), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_acquire_start(pair, 1, true, false, false, false), PELMORA_ERR_OK);
        EXPECT_EQ(pelmora_acquire_stop(pair), PELMORA_ERR_OK);
    }
}

// Closing the pair while its start waits for unit B: the close returns, the
// start reports the closed handle, and the units stay open and idle.
TEST_F(PairStart, ClosingThePairEndsAStartThatWaitsForAUnit) {
    startPairWhileUnitBCalibrates();
    auto closer = std::async(std::launch::async, [this] { return pelmora_finalize(pair); });
    const bool closed = pelmora_test::spinUntil(
        [&] { return closer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!closed) ADD_FAILURE() << "the close waited for the unit's calibration";
    unit_b->release();
    EXPECT_EQ(closer.get(), PELMORA_ERR_OK);
    held_call.join();
    start.join();
    EXPECT_EQ(started, PELMORA_ERR_BAD_HANDLE);
    expectNeitherUnitStarted();
    pair = -1;
}

}  // namespace
}  // namespace DariduzUVO::apitest
