// An acquisition start that waits for the channels while a calibration or a
// switch of user configuration holds them, on one amplifier and on a pair's
// handle: a stop made meanwhile ends the start before the held call has ended,
// and no device is started; without a stop the start goes on once the call
// has ended. The held call is held by its amplifier until the test lets it go.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "hardware_pair.h"

namespace DariduzUVO::apitest {
namespace {

// Generous: the events come within milliseconds; the bound only keeps a fault
// from hanging the test.
constexpr std::chrono::seconds kEventBound{60};

// Once armed, holds its calibration and its switch of user configuration
// until released.
class HeldAmp : public ApiAmp {
public:
    using ApiAmp::ApiAmp;

    int calibrateAll() override {
        hold();
        return PELMORA_ERR_OK;
    }
    int setUserConfig(int n) override {
        hold();
        return ApiAmp::setUserConfig(n);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kEventBound, [&] { return held; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
    bool released = false;

private:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed) return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
};

// The start's wait for the channels, and its return.
std::mutex event_mutex;
std::condition_variable event;
const Hardware* waited_on = nullptr;
bool start_returned = false;

void noteWait(const Hardware& hw) {
    std::lock_guard<std::mutex> lock(event_mutex);
    waited_on = &hw;
    event.notify_all();
}

struct Case {
    const char* name;
    bool pair;                            // the pair's handle, else unit A's
    std::function<int(int)> rebuild;      // the call that holds the channels
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"CalibrationOfOneAmplifier", false, [](int h) { return pelmora_calibrate_all(h); }},
    {"ConfigurationSwitchOfOneAmplifier", false, [](int h) { return pelmora_user_config_set(h, 1); }},
    {"CalibrationOfAPair", true, [](int h) { return pelmora_calibrate_all(h); }},
    {"ConfigurationSwitchOfAPair", true, [](int h) { return pelmora_user_config_set(h, 1); }},
};

class StartBehindRebuild : public ApiTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        family.make = [](const FakeHardwareOptions& o) { return std::make_unique<HeldAmp>(o); };
        a = open(0);
        b = open(1);
        unit_a = static_cast<HeldAmp*>(&api::checkHandle(a));
        unit_b = static_cast<HeldAmp*>(&api::checkHandle(b));
        if (GetParam().pair) {
            ASSERT_EQ(pelmora_initialize_pair(&pair, a, b), PELMORA_ERR_OK);
        }
        target = GetParam().pair ? pair : a;
        waited_on = nullptr;
        start_returned = false;
        Hardware::channel_wait_probe = noteWait;
    }
    void TearDown() override {
        // However the test ends, the held calls end and every thread is joined.
        for (HeldAmp* unit : {unit_a, unit_b})
            if (unit) unit->release();
        for (std::thread* t : {&rebuilding, &start})
            if (t->joinable()) t->join();
        Hardware::channel_wait_probe = nullptr;
        ApiTest::TearDown();
    }

    // Runs the case's call on its own thread, held inside unit A, then a start
    // on another thread, which waits for the channels.
    void startBehindTheHeldCall() {
        for (HeldAmp* unit : {unit_a, unit_b}) {
            std::lock_guard<std::mutex> lock(unit->mutex);
            unit->armed = true;
        }
        rebuilding = std::thread([this] { rebuild_code = GetParam().rebuild(target); });
        ASSERT_TRUE(unit_a->waitHeld()) << "the call never reached unit A";
        start = std::thread([this] {
            const int code = pelmora_acquire_start(target, 1, true, false, false, false);
            std::lock_guard<std::mutex> lock(event_mutex);
            start_code = code;
            start_returned = true;
            event.notify_all();
        });
        std::unique_lock<std::mutex> lock(event_mutex);
        ASSERT_TRUE(event.wait_for(lock, kEventBound, [] { return waited_on != nullptr || start_returned; }))
            << "the start neither waited nor returned";
        ASSERT_FALSE(start_returned) << "the start went past the held call, code " << start_code;
        ASSERT_EQ(waited_on, &api::checkHandle(target));
    }
    size_t deviceStarts() { return unit_a->acquire_starts.size() + unit_b->acquire_starts.size(); }

    int a = -1, b = -1, pair = -1, target = -1;
    HeldAmp* unit_a = nullptr;
    HeldAmp* unit_b = nullptr;
    std::thread rebuilding, start;
    int rebuild_code = -1, start_code = -1;
};

TEST_P(StartBehindRebuild, AStopEndsTheWaitingStart) {
    ASSERT_NO_FATAL_FAILURE(startBehindTheHeldCall());
    EXPECT_EQ(pelmora_acquire_stop(target), PELMORA_ERR_OK);
    {
        // The start returns while the call still holds the channels.
        std::unique_lock<std::mutex> lock(event_mutex);
        EXPECT_TRUE(event.wait_for(lock, kEventBound, [] { return start_returned; }))
            << "the stopped start still waits for the held call";
    }
    unit_a->release();
    unit_b->release();
    rebuilding.join();
    start.join();
    EXPECT_EQ(rebuild_code, PELMORA_ERR_OK);
    // As a start that a stop met in its trigger wait, or in a pair's wait for a unit.
    EXPECT_EQ(start_code, PELMORA_ERR_OK);
    EXPECT_EQ(deviceStarts(), 0u) << "a device was started after the stop";
    EXPECT_FALSE(unit_a->isAcquiring());
    EXPECT_FALSE(unit_b->isAcquiring());
    // A later start runs.
    ASSERT_EQ(pelmora_acquire_start(target, 1, true, false, false, false), PELMORA_ERR_OK);
    EXPECT_TRUE(unit_a->isAcquiring());
    EXPECT_EQ(pelmora_acquire_stop(target), PELMORA_ERR_OK);
}

TEST_P(StartBehindRebuild, WithoutAStopTheStartGoesOnAfterTheCall) {
    ASSERT_NO_FATAL_FAILURE(startBehindTheHeldCall());
    unit_a->release();
    unit_b->release();
    rebuilding.join();
    start.join();
    EXPECT_EQ(rebuild_code, PELMORA_ERR_OK);
    EXPECT_EQ(start_code, PELMORA_ERR_OK);
    for (HeldAmp* unit : {unit_a, unit_b}) {
        if (!GetParam().pair && unit == unit_b) continue;
        EXPECT_EQ(unit->acquire_starts.size(), 1u);
        EXPECT_TRUE(unit->isAcquiring());
    }
    EXPECT_EQ(pelmora_acquire_stop(target), PELMORA_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Calls, StartBehindRebuild, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace DariduzUVO::apitest
