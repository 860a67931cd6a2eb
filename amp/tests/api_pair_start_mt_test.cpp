// A pair's start against a calibration of one of its units, in both orders.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api_fixture.h"
#include "hardware_pair.h"

namespace DariduzUVO::apitest {
namespace {

// A unit whose calibration holds until the test lets it go, and which notes
// a start that reaches it while it calibrates.
class HeldUnit : public ApiAmp {
public:
    using ApiAmp::ApiAmp;

    int calibrateAll() override {
        std::unique_lock<std::mutex> lock(mutex);
        calibrating = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        calibrating = false;
        return PELMORA_ERR_OK;
    }
    void startAcquire(int multiplier, bool continuous, bool a, bool b, bool c, bool d) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (calibrating) started_while_calibrating = true;
        }
        ApiAmp::startAcquire(multiplier, continuous, a, b, c, d);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool calibrating = false;
    bool released = false;
    bool started_while_calibrating = false;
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
        unit_b = static_cast<HeldUnit*>(&api::checkHandle(b));
        waited_for = nullptr;
        start_returned = false;
        HardwarePair::unit_wait_probe = noteWait;
    }
    void TearDown() override {
        // Whatever failed, the calibration ends and every thread is joined.
        if (unit_b) unit_b->release();
        for (std::thread* t : {&calibration, &start})
            if (t->joinable()) t->join();
        HardwarePair::unit_wait_probe = nullptr;
        ApiTest::TearDown();
    }

    int a = -1, b = -1, pair = -1;
    HeldUnit* unit_b = nullptr;
    std::thread calibration, start;
};

// Unit B calibrates: the pair's start waits for it and reaches neither unit
// before the calibration has ended; then both units stream.
TEST_F(PairStart, WaitsForAUnitThatCalibrates) {
    int calibrated = -1, started = -1;
    calibration = std::thread([&] { calibrated = pelmora_calibrate_all(b); });
    {
        std::unique_lock<std::mutex> lock(unit_b->mutex);
        unit_b->changed.wait(lock, [&] { return unit_b->calibrating; });
    }
    start = std::thread([&] {
        const int code = pelmora_acquire_start(pair, 1, true, false, false, false);
        std::lock_guard<std::mutex> lock(event_mutex);
        started = code;
        start_returned = true;
        event.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(event_mutex);
        event.wait(lock, [] { return waited_for != nullptr || start_returned; });
        EXPECT_FALSE(start_returned) << "the pair started while unit B calibrated, code " << started;
        EXPECT_EQ(waited_for, unit_b);
    }
    unit_b->release();
    calibration.join();
    start.join();
    EXPECT_EQ(calibrated, PELMORA_ERR_OK);
    EXPECT_EQ(started, PELMORA_ERR_OK);
    EXPECT_FALSE(unit_b->started_while_calibrating);
    for (int h : {a, b}) {
        EXPECT_EQ(static_cast<ApiAmp&>(api::checkHandle(h)).acquire_starts.size(), 1u) << "handle " << h;
        EXPECT_TRUE(api::checkHandle(h).isAcquiring()) << "handle " << h;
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

}  // namespace
}  // namespace DariduzUVO::apitest
