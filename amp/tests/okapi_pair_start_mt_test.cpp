// A pair's start while a unit runs an automatic procedure, through the built
// library: the start is refused and touches neither unit, and the procedure,
// held inside its probe by its board, completes once the board goes on; then
// the pair starts and both boards stream.
//
// Whether unit A was touched is read from its board's journal, not from its
// stream: on the models with frame headers the acquisition's start word is a
// deferred write, so a board started a moment ago may not stream yet, while
// the acquisition's set-up (its first step, trigger 0x42 bit 15, written at
// once) is journaled before the start returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "okapi_rig.h"
#include "support/bounded_wait.h"

namespace {

struct Case {
    const char* name;
    const char* unit_a;
    const char* unit_b;
    std::function<int(int)> procedure;  // on a handle
};

// Every row's boards, listed once for the process.
const char* const kDevices =
    "fpga serial=PSTART01 type=3 flags=1\n"
    "fpga serial=PSTART02 type=3 flags=1\n"
    "fpga serial=PSTART03 type=4 flags=130\n"
    "fpga serial=PSTART04 type=4 flags=130\n";

const Case kCases[] = {
    {"KorvalPlusAutoOffset", "PSTART01", "PSTART02", [](int h) { return pelmora_auto_offset(h, 50, 0); }},
    {"Zuk130AutoComp", "PSTART03", "PSTART04",
     [](int h) {
         return pelmora_auto_comp(h, 0.0, 0.01, 0.01, 0.01, false, false, true, false, false, false, false, false, 0.0,
                                  1, 0);
     }},
};

// Whether the board's journal holds the acquisition's set-up.
bool acquisitionSetUp(const char* serial) {
    std::vector<char> text(1 << 22);
    const size_t n = pelmoraSim_Journal(serial, text.data(), text.size());
    return std::string(text.data(), std::min(n, text.size())).find("trigger 0x42 bit 15") != std::string::npos;
}

class PairStartDuringProcedure : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        // However the test ends, the board goes on and every thread is joined.
        hold.reset();
        if (procedure.joinable()) procedure.join();
        if (pair >= 0) pelmora_finalize(pair);
        for (int h : {a, b})
            if (h >= 0) pelmora_finalize(h);
    }
    int a = -1, b = -1, pair = -1;
    std::unique_ptr<okapi_rig::BoardHold> hold;
    std::thread procedure;
    std::atomic<int> procedure_code{-1};
};

TEST_P(PairStartDuringProcedure, StartIsRefusedAndTouchesNeitherUnit) {
    const Case& c = GetParam();
    okapi_rig::useDevices("okapi_pair_start_", kDevices);
    okapi_rig::openDevice(c.unit_a, false, 0, &a);
    okapi_rig::openDevice(c.unit_b, false, 0, &b);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(pelmora_initialize_pair(&pair, a, b), PELMORA_ERR_OK);

    // Unit B's procedure probes a board that stops delivering after 16 rows.
    hold = std::make_unique<okapi_rig::BoardHold>(c.unit_b, 16);
    procedure = std::thread([this, &c] { procedure_code = c.procedure(b); });
    ASSERT_TRUE(pelmora_test::spinUntil([&] { return pelmoraSim_Get(c.unit_b, "streaming") == 1.0; }));

    pelmoraSim_ClearJournal(c.unit_a);
    EXPECT_EQ(pelmora_acquire_start(pair, 1, true, false, false, false), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_FALSE(acquisitionSetUp(c.unit_a)) << "unit A was started";
    EXPECT_EQ(pelmoraSim_Get(c.unit_a, "streaming"), 0.0) << "unit A streams";

    hold.reset();
    procedure.join();
    EXPECT_EQ(procedure_code.load(), PELMORA_ERR_OK);
    // Once the procedure has ended, the pair starts: both boards stream once
    // their deferred start words have gone out.
    ASSERT_EQ(pelmora_acquire_start(pair, 1, true, false, false, false), PELMORA_ERR_OK);
    for (const char* serial : {c.unit_a, c.unit_b}) {
        EXPECT_TRUE(pelmora_test::spinUntil([&] { return pelmoraSim_Get(serial, "streaming") == 1.0; }))
            << serial << " does not stream";
    }
    EXPECT_EQ(pelmora_acquire_stop(pair), PELMORA_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, PairStartDuringProcedure, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
