// Hardware: the error callback switched on and off by one thread while another
// reports errors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_hardware.h"

namespace DariduzUVO {
namespace {

using testing::FakeHardware;

std::atomic<int> g_calls{0};

void countError(int, int, const wchar_t*) { g_calls.fetch_add(1, std::memory_order_relaxed); }

TEST(HardwareErrorsMt, CallbackSwitchedOffWhileReportingIsNeverCalledAsNull) {
    FakeHardware hw;
    g_calls = 0;
    constexpr int ROUNDS = 200000;
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};

    std::thread toggler([&] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < ROUNDS; ++i) {
            hw.setErrorCallback(&countError);
            hw.setErrorCallback(nullptr);
        }
    });
    int reported = 0;
    std::thread reporter([&] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < ROUNDS; ++i)
            if (hw.reportError(PELMORA_ERR_INTERNAL)) ++reported;
    });
    while (ready.load() < 2) std::this_thread::yield();
    go = true;
    toggler.join();
    reporter.join();

    // Every report that claims a callback ran called it exactly once.
    EXPECT_EQ(g_calls.load(), reported);
    EXPECT_FALSE(hw.reportError(PELMORA_ERR_INTERNAL));  // left switched off
}

}  // namespace
}  // namespace DariduzUVO
