// Closing an amplifier, or a pair, whose start waits for a trigger that never
// comes, through the built library: the close ends the wait as a stop does,
// the start reports the closed handle, and no board is left streaming.
//
// The Nixo's start does not wait: it arms the device, which waits for the
// trigger by itself, and returns at once. Its row checks only that a Nixo left
// armed for a trigger that never comes closes (0) and that its handle is gone
// afterwards; there is no waiting call for the close to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "okapi_rig.h"
#include "support/bounded_wait.h"

namespace {

struct Case {
    const char* name;
    std::vector<const char*> serials;  // one board, or the two units of a pair
    bool nixo;                         // the Nixo: its start arms the device and returns at once
};

// Every row's devices, listed once for the process.
const char* const kDevices =
    "fpga serial=TRIG0001 type=4 flags=130\n"
    "fpga serial=TRIG0002 type=1 flags=2\n"
    "fpga serial=TRIG0003 type=3 flags=1\n"
    "fpga serial=TRIG0004 type=3 flags=1\n"
    "fpga serial=TRIG0005 type=3 flags=1\n"
    "nixo serial=NXTRIG01 product=3\n";

const Case kCases[] = {
    {"Zuk130", {"TRIG0001"}, false},
    {"Salvine", {"TRIG0002"}, false},
    {"KorvalPlus", {"TRIG0003"}, false},
    {"KorvalPlusPair", {"TRIG0004", "TRIG0005"}, false},
    {"Nixo", {"NXTRIG01"}, true},
};

class CloseWaitingStart : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        // However the test ends, the trigger comes and every thread is joined.
        for (const char* serial : GetParam().serials) pelmoraSim_Set(serial, "trigger", 1);
        if (starter.joinable()) starter.join();
        if (closer.joinable()) closer.join();
        if (pair >= 0) pelmora_finalize(pair);
        for (int h : units)
            if (h >= 0) pelmora_finalize(h);
    }
    std::vector<int> units;
    int pair = -1;
    std::atomic<int> start_code{-1};
    std::atomic<int> close_code{-1};
    std::atomic<bool> close_returned{false};
    std::thread starter, closer;
};

TEST_P(CloseWaitingStart, CloseEndsTheWaitForTheTrigger) {
    const Case& c = GetParam();
    okapi_rig::useDevices("okapi_close_trigger_", kDevices);
    for (const char* serial : c.serials) {
        int h = -1;
        okapi_rig::openDevice(serial, c.nixo, 0, &h);
        units.push_back(h);
        ASSERT_GE(h, 0);
    }
    if (units.size() == 2) {
        ASSERT_EQ(pelmora_initialize_pair(&pair, units[0], units[1]), PELMORA_ERR_OK);
    }
    const int target = pair >= 0 ? pair : units[0];

    starter = std::thread([this, target] {
        start_code = pelmora_acquire_start(target, 1, true, false, false, true);
    });
    if (c.nixo) {
        starter.join();
        ASSERT_EQ(start_code.load(), PELMORA_ERR_OK);
    } else {
        // The (first) board has started and waits for its trigger.
        ASSERT_TRUE(pelmora_test::spinUntil([&] { return pelmoraSim_Get(c.serials[0], "streaming") == 1.0; }));
    }

    closer = std::thread([this, target] {
        close_code = pelmora_finalize(target);
        close_returned = true;
    });
    const bool closed = pelmora_test::spinUntil([&] { return close_returned.load(); });
    if (!closed) {
        ADD_FAILURE() << "the close waited for the start's trigger";
        for (const char* serial : c.serials) pelmoraSim_Set(serial, "trigger", 1);
    }
    closer.join();
    EXPECT_EQ(close_code.load(), PELMORA_ERR_OK);
    (pair >= 0 ? pair : units[0]) = -1;
    if (c.nixo) {
        pelmora_hw_props props{};
        EXPECT_EQ(pelmora_get_hw_props(target, &props), PELMORA_ERR_BAD_HANDLE);
        return;
    }
    starter.join();
    EXPECT_EQ(start_code.load(), PELMORA_ERR_BAD_HANDLE);

    for (const char* serial : c.serials) EXPECT_EQ(pelmoraSim_Get(serial, "streaming"), 0.0) << serial;
    // The units of a closed pair stay open, idle, and start again.
    if (units.size() == 2) {
        for (int h : units) EXPECT_EQ(pelmora_acquire_stop(h), PELMORA_ERR_OK);
        ASSERT_EQ(pelmora_acquire_start(units[1], 1, true, false, false, false), PELMORA_ERR_OK);
        EXPECT_EQ(pelmoraSim_Get(c.serials[1], "streaming"), 1.0);
        EXPECT_EQ(pelmora_acquire_stop(units[1]), PELMORA_ERR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CloseWaitingStart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
