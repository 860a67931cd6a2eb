// Stopping an FPGA acquisition from several threads at once through the
// library interface: every stop returns, and a stop racing a restart never
// waits on the acquisition that the restart has just begun.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "frontpanel_sim.h"
#include "pelmora_amp.h"
#include "temp_paths.h"

namespace {

const char* SERIAL = "KPSTOP0001";
const char* ZUK = "ZUSTOP0130";  // two user configurations: 32 and 4 channels

// Gives each test a running simulator with two devices and an open handle on the first. The order
// in the setup matters: the configuration is written and its path exported before the reload, and
// the devices are enumerated before one is opened by index.
class StopFromThreads : public ::testing::Test {
protected:
    void SetUp() override {
        const auto path = pelmora_test::tempPath("okapi_stop_");
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the reload. The order of its lines matches the indices opened: SERIAL
        // is 0, ZUK is 1.
        std::ofstream(path) << "fpga serial=" << SERIAL << " type=3 flags=1 signal=ramp\n"
                            << "fpga serial=" << ZUK << " type=4 flags=130\n";
        ::setenv("PELMORA_SIM_CONFIG", path.c_str(), 1);
        ASSERT_EQ(pelmoraSim_Reload(), 0) << pelmoraSim_LastError();
        int count = 0;
        ASSERT_EQ(pelmora_enumerate(&count), 0);
        ASSERT_EQ(count, 2);
        ASSERT_EQ(pelmora_initialize(&h, 0), 0);
        ASSERT_EQ(pelmoraSim_Set(SERIAL, "speed", 400), 0);
    }
    void TearDown() override {
        if (h >= 0) pelmora_finalize(h);
    }
    // Stays negative until a device is opened, so the teardown finalizes nothing after a setup
    // that failed early.
    int h = -1;
};

TEST_F(StopFromThreads, TwoSimultaneousStopsBothReturn) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), 0);
        // Neither thread passes the latch until both have arrived, so the two stops start close
        // together. A latch is single use, hence a new one for each round.
        std::latch go(2);
        std::atomic<int> results[2] = {-1, -1};
        auto stopper = [&](int k) {
            go.arrive_and_wait();
            results[k] = pelmora_acquire_stop(h);
        };
        std::thread a(stopper, 0), b(stopper, 1);
        // Both joins come before the assertions: a failing ASSERT returns at once, and destroying
        // a joinable thread would terminate the program.
        a.join();
        b.join();
        ASSERT_EQ(results[0].load(), 0) << "round " << round;
        ASSERT_EQ(results[1].load(), 0) << "round " << round;
        ASSERT_EQ(pelmoraSim_Get(SERIAL, "streaming"), 0.0) << "round " << round;
    }
}

TEST_F(StopFromThreads, StopsRacingRestartsLeaveNoAcquisitionBehind) {
    std::latch go(2);
    std::thread restarts([&] {
        go.arrive_and_wait();
        // Starts may follow one another with no stop between them, and each must still return 0.
        for (int i = 0; i < 30; ++i) EXPECT_EQ(pelmora_acquire_start(h, 1, true, false, false, false), 0);
    });
    std::thread stops([&] {
        go.arrive_and_wait();
        for (int i = 0; i < 30; ++i) EXPECT_EQ(pelmora_acquire_stop(h), 0);
    });
    restarts.join();
    stops.join();
    // The last restart may have come after the last stop, so a stream may rightly still be running
    // here.
    ASSERT_EQ(pelmora_acquire_stop(h), 0);
    EXPECT_EQ(pelmoraSim_Get(SERIAL, "streaming"), 0.0);
}

TEST_F(StopFromThreads, UserConfigurationSwitchWaitsForTheAcquisitionToStop) {
    int zuk = -1;
    ASSERT_EQ(pelmora_initialize(&zuk, 1), 0);
    ASSERT_EQ(pelmoraSim_Set(ZUK, "speed", 400), 0);
    ASSERT_EQ(pelmora_acquire_start(zuk, 1, true, false, false, false), 0);
    // The channel records stay as the running threads know them.
    EXPECT_EQ(pelmora_user_config_set(zuk, 1), PELMORA_ERR_DEVICE_CONTENTION);
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_get_hw_props(zuk, &props), 0);
    EXPECT_EQ(props.nchans, 32);
    ASSERT_EQ(pelmora_acquire_stop(zuk), 0);
    ASSERT_EQ(pelmora_user_config_set(zuk, 1), 0);
    ASSERT_EQ(pelmora_get_hw_props(zuk, &props), 0);
    EXPECT_EQ(props.nchans, 4);
    // The device must also stream with the 4 channels of its new configuration.
    ASSERT_EQ(pelmora_acquire_start(zuk, 1, true, false, false, false), 0);
    ASSERT_EQ(pelmora_acquire_stop(zuk), 0);
    EXPECT_EQ(pelmora_finalize(zuk), 0);
}

}  // namespace
